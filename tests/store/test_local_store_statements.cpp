/*
 * Exercises the statements of LocalStore against a temporary database file that init() makes
 * afresh for each test function and data row, so row ids start at 1 and tests can name them
 * outright. Rows mostly go in through the store() helper and come back through the paging calls or
 * through Listed(), which walks a listing in small batches. Where the store's own reading could
 * hide something, such as column types or rows with another status, a RawDatabase opens the same
 * file with the same password. The last test shares one store between three threads.
 */
#include "store/LocalStore.h"
#include "store/RawDatabase.h"
#include "support/TempStore.h"

#include <QTest>
#include <QThread>

#include <atomic>
#include <memory>

using namespace pelvanto::store;
using pelvanto::store::test::RawDatabase;

namespace {

// Opens both the temporary store and the RawDatabase connections, so the two must keep using the
// same value.
const QString kPassword = QStringLiteral("a1b2c3d4e5");
// Hour, minute and second are single digits on purpose: the stored text must be padded to
// "2018-12-05 09:07:03".
const QDateTime kAdded(QDate(2018, 12, 5), QTime(9, 7, 3));

// Keeps the order of the rows, so comparing the result with a list checks the sorting as well as
// the selection.
QStringList idsOf(const QList<ShopRecord>& rows)
{
    QStringList ids;
    for (const ShopRecord& row : rows)
        ids << row.id;
    return ids;
}

// Rows a listing's batches hold; small, so that the tests' listings span several batches.
constexpr int kBatchRows = 2;

// Every row of a listing, newest first, read batch by batch below the last id of the batch before,
// as the records tab reads it.
QList<ShopRecord> Listed(LocalStore& store, const ShopListing& listing)
{
    QList<ShopRecord> rows;
    // A lower bound of -1 asks for the first batch, with no upper limit on the id.
    qint64 below = -1;
    for (;;) {
        const QList<ShopRecord> batch = store.ListingBatch(listing, below, kBatchRows);
        rows += batch;
        // A batch that isn't full ends the walk. With 4 matching rows the batches hold 2, 2 and 0
        // rows; with 3 they hold 2 and 1. An empty batch returns here too, so last() below isn't
        // reached on an empty list.
        if (batch.size() < kBatchRows)
            return rows;
        below = batch.last().id.toLongLong();
    }
}

using Kind = ShopListing::Kind;

// Takes the date as typed text rather than a QDate, so that reading it, or failing to, is left to
// the store and gets tested with it.
ShopListing OpenedOn(const QString& typedDate)
{
    return {Kind::OpenedOn, {}, {}, typedDate};
}

// Both ends are excluded: to cover 5 and 6 March, pass 4 and 7 March.
ShopListing OpenedBetween(const QDate& after, const QDate& before)
{
    return {Kind::OpenedBetween, after, before, {}};
}

// The bound is midnight at the start of the day, itself excluded: a row added at 00:00:00 is left
// out, one added at 00:00:01 is in.
ShopListing AddedAfter(const QDate& day)
{
    return {Kind::AddedAfter, day, {}, {}};
}

const ShopListing kContacted{Kind::Contacted, {}, {}, {}};
const ShopListing kNotContacted{Kind::NotContacted, {}, {}, {}};

// Both ends are included, and the direction follows from their order: idRange(1, 3) gives 1, 2, 3
// and idRange(3, 1) gives 3, 2, 1. Equal ends give a single id.
QStringList idRange(int from, int to)
{
    QStringList ids;
    for (int id = from; from <= to ? id <= to : id >= to; id += from <= to ? 1 : -1)
        ids << QString::number(id);
    return ids;
}

} // namespace

// Qt Test runs the private slots as tests, with init() and cleanup() around each run. A slot
// ending in _data only fills the table for the test it is named after, so the two names must
// change together.
class LocalStoreStatementsTest : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void closedStoreFailsSilently();
    void settingsRowRoundTrip();
    void shopFieldsReadAsText();
    void uniqueShopIdAndKeeperName_data();
    void uniqueShopIdAndKeeperName();
    void shopIdTexts_data();
    void shopIdTexts();
    void unreadableDatesAreNotStored_data();
    void unreadableDatesAreNotStored();
    void dateFormsAreStored_data();
    void dateFormsAreStored();
    void contactsAreCounted();
    void openingDateQueries();
    void deleteOneOpeningDate();
    void ageOutAndAddedToday();
    void paging();
    void idsAreNeverReused();
    void queriesSelectOnlyStatusZero();
    void textsAreStoredAsTyped();
    void concurrentStoresAndReads();

private:
    // The one date serves as both opening date and opening time, so a text the store can't read in
    // either place makes the call return false. The babyid is derived from the shop id; only the
    // shop id and keeper name have to differ between calls.
    bool store(const QString& shopId, const QString& nick, const QString& date = QStringLiteral("2018-12-5"),
               const QDateTime& added = kAdded)
    {
        return m_store->StoreShop(shopId, QStringLiteral("b") + shopId, nick, date, date, added);
    }
    QString path() const { return m_temp->path(); }

    std::unique_ptr<pelvanto::test::TempStore> m_temp;
    // Borrowed from m_temp, which owns the store; valid only between init() and cleanup().
    LocalStore* m_store = nullptr;
};

void LocalStoreStatementsTest::init()
{
    m_temp = std::make_unique<pelvanto::test::TempStore>(kPassword);
    // A failed check leaves init() at once, before the store is fetched, and Qt Test then skips
    // the test function.
    QVERIFY(m_temp->isReady());
    m_store = &m_temp->store();
    QVERIFY(m_store->isOpen());
}

void LocalStoreStatementsTest::cleanup()
{
    // Cleared before the owner goes, so the pointer doesn't outlive the store it refers to.
    m_store = nullptr;
    m_temp.reset();
}

void LocalStoreStatementsTest::closedStoreFailsSilently()
{
    // Never opened, unlike m_store. Each call has to report failure through its return value,
    // false or an empty result, without needing a connection.
    LocalStore closed;
    QVERIFY(!closed.isOpen());
    const SettingsRow row{};
    QVERIFY(!closed.ReadSettingsRow());
    QVERIFY(!closed.UpdateSettingsRow(row));
    QVERIFY(!closed.InsertSettingsRow(row));
    QVERIFY(!closed.IsShopStored("1"));
    QVERIFY(!closed.StoreShop("1", "", "k", "2018-1-1", "", kAdded));
    QVERIFY(!closed.DeleteAddedBefore(QDate(2018, 1, 1)));
    QVERIFY(!closed.CountContact("1"));
    for (const ShopListing& listing :
         {ShopListing{}, kContacted, kNotContacted, OpenedOn("2018-1-1"),
          OpenedBetween(QDate(2018, 1, 1), QDate(2019, 1, 1)), AddedAfter(QDate(2018, 1, 1))})
        QVERIFY(closed.ListingBatch(listing, -1, 20).isEmpty());
    QVERIFY(closed.FirstPage(20).isEmpty());
    QVERIFY(closed.PageAfter(20, 0).isEmpty());
    QVERIFY(closed.LastPage(20).isEmpty());
    QVERIFY(closed.AllShops().isEmpty());
    QVERIFY(!closed.DeleteShopsOpenedOn("2018-1-1"));
}

void LocalStoreStatementsTest::settingsRowRoundTrip()
{
    // A new file holds no settings row, so reading gives an empty optional rather than a row of
    // defaults.
    QVERIFY(!m_store->ReadSettingsRow());

    const SettingsRow first{
        "3", "C:\\Program Files (x86)\\Google\\Chrome\\Application\\chrome.exe", "1", "5", "0", "3", "0",
        "3", "C:\\Program Files (x86)\\Google\\Chrome\\Application\\chrome.exe", "0", "0"};
    QVERIFY(m_store->InsertSettingsRow(first));
    // With value_or a missing row shows up as a failed comparison against an empty SettingsRow,
    // not as access to an empty optional.
    QCOMPARE(m_store->ReadSettingsRow().value_or(SettingsRow()), first);
    RawDatabase raw(path(), kPassword);
    QCOMPARE(raw.rows(QStringLiteral("select id from cofing")), QList<QStringList>{{"1"}});

    // Differs from the first row in every kind of text that could be altered on the way: a quote,
    // an empty value, "9x" that isn't a number, and Chinese characters in a path.
    const SettingsRow changed{"4",
                              "C:\\it's here\\x.exe",
                              "3",
                              "",
                              "1",
                              "7",
                              "1",
                              "9x",
                              QString::fromUtf8("D:\\浏览器\\b.exe"),
                              "1",
                              "1"};
    QVERIFY(m_store->UpdateSettingsRow(changed));
    QCOMPARE(m_store->ReadSettingsRow().value_or(SettingsRow()), changed);

    // Opening the file again closes the first connection.
    QVERIFY(m_store->OpenDatabase(path(), kPassword));
    QCOMPARE(m_store->ReadSettingsRow().value_or(SettingsRow()), changed);
    // Still one row: the update changed the existing row instead of adding a second, and reopening
    // added none.
    QCOMPARE(raw.rows(QStringLiteral("select count(*) from cofing")), QList<QStringList>{{"1"}});
}

void LocalStoreStatementsTest::shopFieldsReadAsText()
{
    // The unpadded "9:7:3" must come back as "09:07:03", and the date without a time gets
    // midnight.
    QVERIFY(m_store->StoreShop("123456", "", "keeper", "2018-12-5", "2018-12-5 9:7:3", kAdded));
    // The blanks around the id are dropped, and empty dates are accepted; they read back as empty
    // texts.
    QVERIFY(m_store->StoreShop(" -5 ", "b2", "second", "", "", QDateTime(QDate(2019, 1, 2), QTime(23, 0))));

    const QList<ShopRecord> rows = m_store->AllShops();
    QCOMPARE(rows.size(), 2);
    const ShopRecord expectedFirst{"1",
                                   "123456",
                                   "",
                                   "keeper",
                                   "0",
                                   "2018-12-05 00:00:00",
                                   "0",
                                   "2018-12-05 09:07:03",
                                   "2018-12-05 09:07:03"};
    const ShopRecord expectedSecond{"2", "-5", "b2", "second", "0", "", "0", "", "2019-01-02 23:00:00"};
    // AllShops() lists the newest id first, so the shop stored first is at index 1.
    QCOMPARE(rows.at(1), expectedFirst);
    QCOMPARE(rows.at(0), expectedSecond);

    RawDatabase raw(path(), kPassword);
    // The records hold only text, so the column types have to be asked of the file itself: the
    // shop id is kept as an integer, an empty babyid stays text, and an empty opening date becomes
    // null.
    QCOMPARE(
        raw.rows(QStringLiteral("select typeof(shopid), typeof(babyid), typeof(shopdate) from taobaoshop "
                                "order by id")),
        (QList<QStringList>{{"integer", "text", "text"}, {"integer", "text", "null"}}));
}

void LocalStoreStatementsTest::uniqueShopIdAndKeeperName_data()
{
    QTest::addColumn<QString>("shopId");
    QTest::addColumn<QString>("nick");
    QTest::addColumn<bool>("stored");

    QTest::newRow("new id, new keeper") << "200"
                                        << "keeper2" << true;
    QTest::newRow("same id, new keeper") << "100"
                                         << "keeper2" << false;
    // Compared as numbers, " +100" is the stored 100, so a check on the text alone would let this
    // duplicate in.
    QTest::newRow("same id written differently") << " +100"
                                                 << "keeper2" << false;
    // The keeper name alone is enough to refuse a shop, even when its id is new.
    QTest::newRow("second shop of a stored keeper") << "200"
                                                    << "keeper1" << false;
}

void LocalStoreStatementsTest::uniqueShopIdAndKeeperName()
{
    QFETCH(QString, shopId);
    QFETCH(QString, nick);
    QFETCH(bool, stored);

    QVERIFY(store("100", "keeper1"));
    QCOMPARE(store(shopId, nick), stored);
    QCOMPARE(m_store->AllShops().size(), stored ? 2 : 1);
    // Shop 200 is either the row just stored or one that was refused; in the "same id" cases it
    // was never offered. In each case its presence equals the expected result.
    QCOMPARE(m_store->IsShopStored("200"), stored);
    // The last entry is the oldest row: a refused shop must not have replaced or changed it.
    QCOMPARE(m_store->AllShops().last().shopname, QStringLiteral("keeper1"));
}

void LocalStoreStatementsTest::shopIdTexts_data()
{
    QTest::addColumn<QString>("shopId");
    QTest::addColumn<bool>("readable");

    // Readable ids are those of a signed 32-bit integer. Both limits are tested together with the
    // first value past each.
    QTest::newRow("largest") << "2147483647" << true;
    QTest::newRow("smallest") << "-2147483648" << true;
    QTest::newRow("blanks around") << "  42 " << true;
    QTest::newRow("beyond 32 bits") << "2147483648" << false;
    QTest::newRow("far beyond") << "123456789012" << false;
    QTest::newRow("below 32 bits") << "-2147483649" << false;
    QTest::newRow("letters") << "abc" << false;
    QTest::newRow("fraction") << "4.2" << false;
    QTest::newRow("empty") << "" << false;
    QTest::newRow("injection") << "1; delete from taobaoshop" << false;
}

void LocalStoreStatementsTest::shopIdTexts()
{
    QFETCH(QString, shopId);
    QFETCH(bool, readable);

    // This row must survive each case; if an id text were run as SQL, its loss would show in the
    // row counts below.
    QVERIFY(store("1", "canary"));
    QCOMPARE(store(shopId, "nick"), readable);
    QCOMPARE(m_store->IsShopStored(shopId), readable);
    // An id that can't be read makes counting fail, whereas a readable id that no row has does
    // not; contactsAreCounted() covers the latter with 99.
    QCOMPARE(m_store->CountContact(shopId), readable);
    QCOMPARE(m_store->AllShops().size(), readable ? 2 : 1);
    // Only the new shop may have been counted; the canary row stays uncontacted in both cases.
    QCOMPARE(Listed(*m_store, kContacted).size(), readable ? 1 : 0);
    if (readable)
        QCOMPARE(m_store->AllShops().first().shopid, shopId.trimmed());
}

// Each row has exactly one unreadable value, so a refusal can be put down to that value. An empty
// opening time, as in the 30 February row, is acceptable in itself.
void LocalStoreStatementsTest::unreadableDatesAreNotStored_data()
{
    QTest::addColumn<QString>("shopDate");
    QTest::addColumn<QString>("shopTime");
    QTest::addColumn<QDateTime>("added");

    QTest::newRow("opening date is a word") << "soon"
                                            << "2018-3-5 1:2:3" << kAdded;
    QTest::newRow("30 February") << "2018-2-30"
                                 << "" << kAdded;
    QTest::newRow("opening time hour 25") << "2018-3-5"
                                          << "2018-3-5 25:00:00" << kAdded;
    // A time alone is refused as an opening date but accepted as an opening time, as
    // dateFormsAreStored_data() shows.
    QTest::newRow("opening date is a time alone") << "9:07:03"
                                                  << "2018-3-5 9:07:03" << kAdded;
    QTest::newRow("invalid storing time") << "2018-3-5"
                                          << "" << QDateTime();
}

void LocalStoreStatementsTest::unreadableDatesAreNotStored()
{
    QFETCH(QString, shopDate);
    QFETCH(QString, shopTime);
    QFETCH(QDateTime, added);

    // One bad value refuses the whole shop: no row may be left behind with that field blank.
    QVERIFY(!m_store->StoreShop("1", "b", "k", shopDate, shopTime, added));
    QVERIFY(!m_store->IsShopStored("1"));
    QVERIFY(m_store->AllShops().isEmpty());
}

void LocalStoreStatementsTest::dateFormsAreStored_data()
{
    QTest::addColumn<QString>("shopDate");
    QTest::addColumn<QString>("shopTime");
    QTest::addColumn<QString>("storedDate");
    QTest::addColumn<QString>("storedTime");

    // A time without a date is stored on the day 1899-12-30, so "8:05:00" becomes "1899-12-30
    // 08:05:00".
    QTest::newRow("chinese date, time alone") << QString::fromUtf8("2018年12月5日") << "8:05:00"
                                              << "2018-12-05 00:00:00"
                                              << "1899-12-30 08:05:00";
    // The parts are read as year, month, day, so "18/12/5" is 5 December 2018. The fraction of a
    // second is dropped.
    QTest::newRow("two-digit year, T and fraction") << "18/12/5"
                                                    << "2018-12-05T20:05:00.000"
                                                    << "2018-12-05 00:00:00"
                                                    << "2018-12-05 20:05:00";
    QTest::newRow("dots, PM") << "2018.12.5"
                              << "2018/12/5 8:05 PM"
                              << "2018-12-05 00:00:00"
                              << "2018-12-05 20:05:00";
}

void LocalStoreStatementsTest::dateFormsAreStored()
{
    QFETCH(QString, shopDate);
    QFETCH(QString, shopTime);
    QFETCH(QString, storedDate);
    QFETCH(QString, storedTime);

    QVERIFY(m_store->StoreShop("1", "b", "k", shopDate, shopTime, kAdded));
    const QList<ShopRecord> rows = m_store->AllShops();
    QCOMPARE(rows.size(), 1);
    QCOMPARE(rows.first().shopdate, storedDate);
    QCOMPARE(rows.first().shoptime, storedTime);
    // The same form typed into the records tab finds the row.
    QCOMPARE(Listed(*m_store, OpenedOn(shopDate)).size(), 1);
}

void LocalStoreStatementsTest::contactsAreCounted()
{
    QVERIFY(store("1", "a"));
    QVERIFY(store("2", "b"));
    QVERIFY(store("3", "c"));
    QVERIFY(m_store->CountContact("2"));
    QVERIFY(m_store->CountContact("2"));
    QVERIFY(m_store->CountContact(" 3"));
    // No shop 99 is stored, yet the call succeeds: changing no row isn't a failure.
    QVERIFY(m_store->CountContact("99"));

    // Ordered by id, not by number of contacts: shop 3 with one contact comes before shop 2 with
    // two.
    QCOMPARE(idsOf(Listed(*m_store, kContacted)), QStringList({"3", "2"}));
    QCOMPARE(idsOf(Listed(*m_store, kNotContacted)), QStringList({"1"}));
    QCOMPARE(Listed(*m_store, kContacted).last().lianxi, QStringLiteral("2"));
    QCOMPARE(Listed(*m_store, kContacted).first().lianxi, QStringLiteral("1"));
}

void LocalStoreStatementsTest::openingDateQueries()
{
    QVERIFY(store("1", "a", "2018-3-4"));
    QVERIFY(store("2", "b", "2018-3-5"));
    QVERIFY(store("3", "c", "2018/03/05 0:0:0"));
    // The only row with a time of day other than midnight; it separates matching a moment from
    // matching a day.
    QVERIFY(store("4", "d", "2018-3-6 23:59:59"));
    QVERIFY(store("5", "e", "2018-03-15"));
    QVERIFY(store("6", "f", "2018-3-7"));
    QVERIFY(store("7", "g", ""));

    QCOMPARE(idsOf(Listed(*m_store, OpenedOn("2018-3-5"))), QStringList({"3", "2"}));
    QCOMPARE(idsOf(Listed(*m_store, OpenedOn(" 2018/3/05 "))), QStringList({"3", "2"}));
    QCOMPARE(idsOf(Listed(*m_store, OpenedOn("2018-3-15"))), QStringList({"5"}));
    // A typed date means midnight of that day, so row 4, at 23:59:59 on 6 March, isn't found by
    // it, though the range below does include it.
    QVERIFY(Listed(*m_store, OpenedOn("2018-3-6")).isEmpty());
    QVERIFY(Listed(*m_store, OpenedOn("not a date")).isEmpty());
    // An empty text finds nothing; in particular it doesn't select row 7, which has no opening
    // date.
    QVERIFY(Listed(*m_store, OpenedOn("")).isEmpty());

    // The records tab asks for 5 to 6 March as (4 March, 7 March), both ends excluded.
    QCOMPARE(idsOf(Listed(*m_store, OpenedBetween(QDate(2018, 3, 4), QDate(2018, 3, 7)))),
             QStringList({"4", "3", "2"}));
    // Row 7 is missing even from this wide range, because a row without an opening date lies in no
    // range.
    QCOMPARE(idsOf(Listed(*m_store, OpenedBetween(QDate(2018, 3, 1), QDate(2018, 4, 1)))),
             QStringList({"6", "5", "4", "3", "2", "1"}));
    // The lower end is 31 December of the year 99. Opening dates are stored as text, and an
    // unpadded "99-12-31" would sort after "2018-03-04" and lose row 1. Row 2 is left out because
    // the upper end is excluded.
    QCOMPARE(idsOf(Listed(*m_store, OpenedBetween(QDate(100, 1, 1).addDays(-1), QDate(2018, 3, 5)))),
             QStringList({"1"}));
    QVERIFY(Listed(*m_store, OpenedBetween(QDate(2018, 3, 7), QDate(2018, 3, 4))).isEmpty());
    QVERIFY(Listed(*m_store, OpenedBetween(QDate(), QDate(2018, 3, 4))).isEmpty());
}

void LocalStoreStatementsTest::deleteOneOpeningDate()
{
    QVERIFY(store("1", "a", "2018-3-4"));
    QVERIFY(store("2", "b", "2018-3-5"));
    QVERIFY(store("3", "c", "2018-03-05"));
    QVERIFY(store("4", "d", "2018-3-15"));

    // An unreadable date fails and deletes nothing, as the count of 4 below confirms.
    QVERIFY(!m_store->DeleteShopsOpenedOn("yesterday"));
    QCOMPARE(m_store->AllShops().size(), 4);
    QVERIFY(m_store->DeleteShopsOpenedOn("2018-3-5"));
    QCOMPARE(idsOf(m_store->AllShops()), QStringList({"4", "1"}));
    // Deleting the same date again finds no row and still succeeds; false is kept for a date that
    // can't be read or a closed store.
    QVERIFY(m_store->DeleteShopsOpenedOn("2018-3-5"));
    QCOMPARE(m_store->AllShops().size(), 2);
}

void LocalStoreStatementsTest::ageOutAndAddedToday()
{
    // The first three rows lie one second before, exactly at, and one second after midnight on 1
    // January 2016, the bound used below. Row 5 is older than row 1 despite its higher id, so age
    // has to come from the storing time.
    QVERIFY(store("1", "a", "2015-1-1", QDateTime(QDate(2015, 12, 31), QTime(23, 59, 59))));
    QVERIFY(store("2", "b", "2015-1-1", QDateTime(QDate(2016, 1, 1), QTime(0, 0, 0))));
    QVERIFY(store("3", "c", "2015-1-1", QDateTime(QDate(2016, 1, 1), QTime(0, 0, 1))));
    QVERIFY(store("4", "d", "2015-1-1", QDateTime(QDate(2016, 1, 6), QTime(9, 5, 7))));
    QVERIFY(store("5", "e", "2015-1-1", QDateTime(QDate(2015, 11, 30), QTime(12, 0))));

    QCOMPARE(idsOf(Listed(*m_store, AddedAfter(QDate(2016, 1, 1)))), QStringList({"4", "3"}));
    QCOMPARE(idsOf(Listed(*m_store, AddedAfter(QDate(2016, 1, 6)))), QStringList({"4"}));
    QVERIFY(Listed(*m_store, AddedAfter(QDate(2016, 1, 7))).isEmpty());

    QVERIFY(m_store->DeleteAddedBefore(QDate(2016, 1, 1)));
    // Rows 1 and 5 are gone. Row 2, stored exactly at midnight, counts neither as before the day
    // nor as after it, so it survives here though AddedAfter left it out.
    QCOMPARE(idsOf(m_store->AllShops()), QStringList({"4", "3", "2"}));
    // An invalid date is refused without deleting any row.
    QVERIFY(!m_store->DeleteAddedBefore(QDate()));
    QCOMPARE(m_store->AllShops().size(), 3);
}

void LocalStoreStatementsTest::paging()
{
    // Shop ids run from 1001 to 1045 while row ids run from 1 to 45, so a page that went by shop
    // id would not match.
    for (int i = 1; i <= 45; ++i)
        QVERIFY(store(QString::number(1000 + i), QStringLiteral("keeper%1").arg(i)));

    QCOMPARE(idsOf(m_store->FirstPage(20)), idRange(1, 20));
    QCOMPARE(idsOf(m_store->PageAfter(20, 20)), idRange(21, 40));
    QCOMPARE(idsOf(m_store->PageAfter(20, 40)), idRange(41, 45));
    QVERIFY(m_store->PageAfter(20, 45).isEmpty());
    // Steps back from the last page: 45 less its 5 rows, less a page of 20, less 1 is 19, so the
    // page holds ids 20 to 39.
    QCOMPARE(idsOf(m_store->PageAfter(20, 45 - 5 - 20 - 1)), idRange(20, 39));
    // The bound works out at -2, below the lowest id, which gives the same rows as the first page.
    QCOMPARE(idsOf(m_store->PageAfter(20, 39 - 20 - 20 - 1)), idRange(1, 20));
    // The last page comes newest first, unlike FirstPage() and PageAfter(), which ascend.
    QCOMPARE(idsOf(m_store->LastPage(20)), idRange(45, 26));
    QCOMPARE(idsOf(m_store->PageAfter(20, 26)), idRange(27, 45));
    QCOMPARE(m_store->AllShops().size(), 45);
    QCOMPARE(idsOf(m_store->LastPage(100)), idRange(45, 1));

    // A page size of zero or less must give no rows. SQLite takes a negative LIMIT as no limit at
    // all, so passing -1 straight through would return the whole table.
    QVERIFY(m_store->FirstPage(0).isEmpty());
    QVERIFY(m_store->LastPage(-1).isEmpty());
    QVERIFY(m_store->PageAfter(-1, 0).isEmpty());
}

void LocalStoreStatementsTest::idsAreNeverReused()
{
    QVERIFY(store("1", "a", "2018-1-1"));
    QVERIFY(store("2", "b", "2018-1-2"));
    // Removes the row with the highest id, the case in which a plain SQLite rowid would be given
    // out again: the next shop must get 3, not 2.
    QVERIFY(m_store->DeleteShopsOpenedOn("2018-1-2"));
    QVERIFY(store("3", "c", "2018-1-3"));
    QCOMPARE(idsOf(m_store->AllShops()), QStringList({"3", "1"}));
}

void LocalStoreStatementsTest::queriesSelectOnlyStatusZero()
{
    // Both shops match every listing queried below, by contact, opening date and storing time, so
    // that status is the only thing that can tell them apart.
    QVERIFY(m_store->StoreShop("1", "", "a", "2018-3-5", "", QDateTime(QDate(2018, 3, 6), QTime(10, 0))));
    QVERIFY(m_store->StoreShop("2", "", "b", "2018-3-5", "", QDateTime(QDate(2018, 3, 6), QTime(10, 0))));
    QVERIFY(m_store->CountContact("1"));
    QVERIFY(m_store->CountContact("2"));
    RawDatabase raw(path(), kPassword);
    // Set through the raw connection, since the row has to change behind the store's back.
    QCOMPARE(raw.exec(QStringLiteral("update taobaoshop set status = 1 where id = 1")), SQLITE_OK);

    const QStringList visible{"2"};
    QCOMPARE(idsOf(m_store->AllShops()), visible);
    QCOMPARE(idsOf(Listed(*m_store, kContacted)), visible);
    QCOMPARE(idsOf(m_store->FirstPage(20)), visible);
    QCOMPARE(idsOf(m_store->PageAfter(20, 0)), visible);
    QCOMPARE(idsOf(m_store->LastPage(20)), visible);
    QCOMPARE(idsOf(Listed(*m_store, OpenedOn("2018-3-5"))), visible);
    QCOMPARE(idsOf(Listed(*m_store, OpenedBetween(QDate(2018, 3, 4), QDate(2018, 3, 6)))), visible);
    QCOMPARE(idsOf(Listed(*m_store, AddedAfter(QDate(2018, 3, 6)))), visible);
    // Resets both rows, so the hidden one would also qualify as not contacted if status were
    // ignored.
    QCOMPARE(raw.exec(QStringLiteral("update taobaoshop set lianxi = 0")), SQLITE_OK);
    QCOMPARE(idsOf(Listed(*m_store, kNotContacted)), visible);
}

void LocalStoreStatementsTest::textsAreStoredAsTyped()
{
    // Texts that would break or change a statement if pasted into it: both kinds of quotes, a
    // closing bracket with a second statement, a backslash, the LIKE wildcards and a parameter
    // mark.
    const QStringList nicks{QStringLiteral("o'brien"), QStringLiteral("say \"hi\""),
                            QStringLiteral("x'); delete from taobaoshop; --"),
                            QString::fromUtf8("张三的小店"), QStringLiteral("back\\slash %_ ?1")};
    for (int i = 0; i < nicks.size(); ++i)
        QVERIFY(m_store->StoreShop(QString::number(i + 1), nicks.at(i), nicks.at(i), "", "", kAdded));

    // The first page ascends by id, which is the order of storing, so row i belongs to
    // nicks.at(i).
    const QList<ShopRecord> rows = m_store->FirstPage(20);
    QCOMPARE(rows.size(), nicks.size());
    for (int i = 0; i < nicks.size(); ++i) {
        QCOMPARE(rows.at(i).shopname, nicks.at(i));
        QCOMPARE(rows.at(i).babyid, nicks.at(i));
    }
}

void LocalStoreStatementsTest::concurrentStoresAndReads()
{
    constexpr int kPerWriter = 150;
    // The threads only count failures, and the test's own thread compares the total at the end: a
    // QCOMPARE inside a lambda would merely return from that lambda.
    std::atomic<int> failures{0};
    std::atomic<bool> writing{true};

    const auto writer = [this, &failures](int base) {
        for (int i = 0; i < kPerWriter; ++i) {
            const QString id = QString::number(base + i);
            // Each shop must be absent before it is stored and visible straight after, whatever
            // the other threads are doing.
            if (m_store->IsShopStored(id) || !store(id, QStringLiteral("k") + id) ||
                !m_store->IsShopStored(id))
                ++failures;
        }
    };
    // Nothing is deleted during this test, so each read must hold at least as many rows as the one
    // before, with ids strictly falling and the storing time complete. A bad read is counted once
    // and then left.
    const auto reader = [this, &failures, &writing] {
        qsizetype lastSize = 0;
        while (writing.load()) {
            const QList<ShopRecord> rows = m_store->AllShops();
            if (rows.size() < lastSize)
                ++failures;
            lastSize = rows.size();
            for (qsizetype i = 0; i < rows.size(); ++i) {
                if (rows.at(i).addtime != QLatin1String("2018-12-05 09:07:03") ||
                    (i > 0 && rows.at(i).id.toLongLong() >= rows.at(i - 1).id.toLongLong())) {
                    ++failures;
                    break;
                }
            }
        }
    };

    // With 150 shops each, the writers use ids 10000 to 10149 and 20000 to 20149. Neither ids nor
    // keeper names overlap, so no store may be refused as a duplicate.
    std::unique_ptr<QThread> first(QThread::create(writer, 10000));
    std::unique_ptr<QThread> second(QThread::create(writer, 20000));
    std::unique_ptr<QThread> reading(QThread::create(reader));
    reading->start();
    first->start();
    second->start();
    // Waits at most two minutes, so a deadlock in the store fails the test instead of hanging it.
    QVERIFY(first->wait(QDeadlineTimer(120000)));
    QVERIFY(second->wait(QDeadlineTimer(120000)));
    // Cleared only once both writers are done, so reads go on throughout the writing; the reader's
    // loop ends on nothing else.
    writing = false;
    QVERIFY(reading->wait(QDeadlineTimer(120000)));

    QCOMPARE(failures.load(), 0);
    // Asks for 310 rows where 300 are expected, so that surplus rows would show in the count.
    const QList<ShopRecord> rows = m_store->FirstPage(2 * kPerWriter + 10);
    QCOMPARE(rows.size(), 2 * kPerWriter);
    // Which writer got which id is open, but together they must have taken 1 to 300 without a gap.
    QCOMPARE(idsOf(rows), idRange(1, 2 * kPerWriter));
}

// Runs with a QCoreApplication, so no display is needed. The .moc file is included after it
// because the Q_OBJECT class is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(LocalStoreStatementsTest)
#include "test_local_store_statements.moc"
