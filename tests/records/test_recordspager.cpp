/*
 * Drives RecordsPager against a temporary store and checks the rows its list model shows, the
 * paging position left in ProgramState, and the message boxes and online checks it sets off. A
 * test stores shops, makes a pager wired to the fixture's members and clicks. The queries run
 * through the StoreQueue on the store's thread, and the answers come back to the test's thread as
 * posted events. A test therefore has to let those events run, through settle() or drain(), before
 * it looks at the list. The paging position is kept in m_state, not in the list, so paging can go
 * on after the list was cleared.
 */
#include "core/ProgramState.h"
#include "records/RecordsPager.h"
#include "store/LocalStore.h"
#include "store/RawDatabase.h"
#include "store/StoreQueue.h"
#include "support/FakePlatform.h"
#include "support/ScriptedMessageBoxes.h"
#include "support/TempStore.h"
#include "lists/ReportListModel.h"

#include <QSignalSpy>
#include <QTest>

#include <memory>

using namespace pelvanto;
using records::RecordsPager;
using Buttons = platform::MessageBoxes::Buttons;
using Answer = platform::MessageBoxes::Answer;

namespace {

// The records list as "first..last" of the stored ids its rows show (read back from the names,
// which are "n<id>"), or "" when empty.
QString Shown(const lists::ReportListModel& list)
{
    // Without this an empty list would ask for the cells of row 0 and row -1 below.
    if (list.rows() == 0)
        return {};
    // Drops the leading "n", so a row named "n41" gives "41". Just the two end rows are read: a
    // gap or a swap between them does not show in the result.
    auto id = [&list](int row) { return list.cell(row, lists::RecordsColumn::Account).mid(1); };
    return id(0) + QStringLiteral("..") + id(list.rows() - 1);
}

} // namespace

class RecordsPagerTest : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test calls init() before and cleanup() after every test function, and for a data-driven
    // one around each data row, so a row never sees the shops or the paging state of the row
    // before it.
    void init();
    void cleanup();

    // Qt Test pairs a slot with the one of the same name plus "_data": that one fills the table,
    // then the test runs once per row. Renaming one of the two alone breaks the pair.
    void paging_data();
    void paging();
    void rowCells();
    void unboundedListingsArriveInBatches();
    void contactStateListings();
    void addedToday();
    void searchByRange_data();
    void searchByRange();
    void reversedRangeResetsToTheLastThreeDays();
    void searchByEndDate();
    void deleteData_data();
    void deleteData();
    void clearDataKeepsPaging();
    void onlineCheckFollowsAPageWhenAsked();
    void textsShowAsTyped();
    void clicksTakeEffectInOrder();

private:
    // Stores shops with the ids 1..count; shop i opens on 2018-12-(1 + i % 5), is added at
    // 2018-12-05 09:07:03 and is named "n<i>".
    void storeShops(int count);
    // A small batchRows makes an unbounded listing arrive in several pieces even with few shops
    // stored.
    std::unique_ptr<RecordsPager> makePager(int batchRows = RecordsPager::DefaultBatchRows);
    void run(RecordsPager& pager, const QString& steps);
    // Waits until the pager has shown what every click asked for.
    static bool settle(const RecordsPager& pager)
    {
        // qWaitFor keeps processing events while it waits, which lets the store's answers reach
        // the pager. A plain sleep would block this thread and the pager would stay busy. The
        // result is false if it is still busy after 20 seconds.
        return QTest::qWaitFor([&pager] { return !pager.busy(); }, 20000);
    }
    // Waits until the store's thread has run every job given to it, then delivers every answer
    // those jobs posted to this thread: what was still on its way has arrived.
    bool drain()
    {
        // The order matters: an answer is posted by a job, so the queue has to be idle before the
        // posted events are delivered, or a later answer could be missed.
        if (!m_queue->waitUntilIdle())
            return false;
        // Delivers the answers without asking a pager, so this also works when the pager is
        // already destroyed or has given up the listing, where busy() could not tell.
        QCoreApplication::sendPostedEvents();
        return true;
    }

    std::unique_ptr<test::TempStore> m_temp;
    // Not owned: points into m_temp and is valid just as long as m_temp holds its store.
    store::LocalStore* m_store = nullptr;
    // Works on the store inside m_temp, so it has to be destroyed before m_temp.
    std::unique_ptr<store::StoreQueue> m_queue;
    std::unique_ptr<lists::ReportListModel> m_list;
    std::unique_ptr<test::ScriptedMessageBoxes> m_boxes;
    std::unique_ptr<test::FakeClock> m_clock;
    ProgramState m_state;
    // Read through a callback at the time the pager asks, so a test can switch it while a pager
    // exists.
    bool m_autoCheck = false;
    int m_onlineChecks = 0;
};

void RecordsPagerTest::init()
{
    m_temp = std::make_unique<test::TempStore>();
    QVERIFY(m_temp->isReady());
    m_store = &m_temp->store();
    QVERIFY(m_store->EnsureQueryIndexes());
    m_queue = std::make_unique<store::StoreQueue>(*m_store);
    m_list = std::make_unique<lists::ReportListModel>(lists::ReportListModel::RecordsListColumns());
    m_boxes = std::make_unique<test::ScriptedMessageBoxes>();
    // A fixed "now" of 2018-12-06 15:00, one day after the time storeShops() gives as added. The
    // tests for today's additions and for the reset range count from this day.
    m_clock = std::make_unique<test::FakeClock>(QDateTime(QDate(2018, 12, 6), QTime(15, 0)));
    m_state = ProgramState();
    m_state.RecordsPageSize = 20;
    // The state before anything was shown. It differs from 0, which an empty result leaves; with
    // -1 the "next right after startup" row expects 下一页 to show the first page.
    m_state.RecordsRowsShown = -1;
    m_autoCheck = false;
    m_onlineChecks = 0;
}

void RecordsPagerTest::cleanup()
{
    // An answer that was scripted but never asked for fails the test: a box that should have
    // appeared did not.
    QCOMPARE(m_boxes->pending(), 0);
    // The queue goes first, because it uses the store that m_temp owns; m_temp goes last, after
    // the pointer into it is cleared.
    m_queue.reset();
    m_list.reset();
    m_store = nullptr;
    m_temp.reset();
}

void RecordsPagerTest::storeShops(int count)
{
    // One transaction on a second connection: storing row by row would wait for the disk each time.
    store::test::RawDatabase raw(m_temp->path(), m_temp->password());
    QCOMPARE(raw.exec(QStringLiteral("begin")), SQLITE_OK);
    for (int i = 1; i <= count; ++i) {
        // i % 5 is 0 to 4, so the day is 1 to 5 and a single digit after the literal 0 is enough.
        // Shop 7 gets 2018-12-03, shop 10 gets 2018-12-01.
        const QString date = QStringLiteral("2018-12-0%1 00:00:00").arg(1 + i % 5);
        // The shop id is 1000 + i, so that it cannot be mistaken for the stored id i, which the
        // paging goes by. Each arg() call replaces its marker wherever it occurs: i fills both the
        // babyid and the name, the date both shopdate and shoptime.
        QCOMPARE(
            raw.exec(QStringLiteral("insert into taobaoshop (shopid, babyid, shopname, lianxi, shopdate, "
                                    "status, shoptime, addtime) values (%1, 'b%2', 'n%2', 0, '%3', 0, "
                                    "'%3', '2018-12-05 09:07:03')")
                         .arg(1000 + i)
                         .arg(i)
                         .arg(date)),
            SQLITE_OK);
    }
    // Before the commit the pager's own connection would not see these rows.
    QCOMPARE(raw.exec(QStringLiteral("commit")), SQLITE_OK);
}

std::unique_ptr<RecordsPager> RecordsPagerTest::makePager(int batchRows)
{
    // The pager is given the fixture's own objects and callbacks that capture this, so it must not
    // outlive them. The tests keep it in a local variable, which is gone before cleanup() runs.
    return std::make_unique<RecordsPager>(RecordsPager::Dependencies{
        m_state, *m_queue, *m_list, *m_boxes, *m_clock,
        contact::MarketplaceAddresses({QStringLiteral("taobao.com"), {}, {}}), [this] { return m_autoCheck; },
        [this] { ++m_onlineChecks; }, batchRows});
}

// Steps: F 首页, N 下一页, P 上一页, L 尾页, A 全部, C 清除数据.
void RecordsPagerTest::run(RecordsPager& pager, const QString& steps)
{
    for (const QChar step : steps) {
        switch (step.unicode()) {
        case 'F':
            pager.FirstPage();
            break;
        case 'N':
            pager.NextPage();
            break;
        case 'P':
            pager.PreviousPage();
            break;
        case 'L':
            pager.LastPage();
            break;
        case 'A':
            pager.All();
            break;
        case 'C':
            pager.ClearData();
            break;
        default:
            QFAIL("unknown step");
        }
    }
    // The clicks were made one after the other without waiting: each took effect in turn.
    QVERIFY(settle(pager));
}

void RecordsPagerTest::paging_data()
{
    QTest::addColumn<QString>("steps");
    QTest::addColumn<QString>("shown");
    // Compared with both the count in ProgramState and the rows in the list.
    QTest::addColumn<int>("rowsShown");
    QTest::addColumn<QString>("lastId");

    QTest::newRow("first page") << "F"
                                << "1..20" << 20 << "20";
    // The second page starts after the last id of the first: ids above 20, at most 20 of them,
    // give 21..40.
    QTest::newRow("next") << "FN"
                          << "21..40" << 20 << "40";
    QTest::newRow("short last page") << "FNN"
                                     << "41..45" << 5 << "45";
    // The page 41..45 holds 5 rows, fewer than the page size of 20, so there is nothing after it
    // and the third click leaves list and state alone.
    QTest::newRow("next after a short page does nothing") << "FNNN"
                                                          << "41..45" << 5 << "45";
    QTest::newRow("next right after startup") << "N"
                                              << "1..20" << 20 << "20";
    // The previous page follows the shown one exactly: no repeated and no skipped row.
    QTest::newRow("previous from 41..45") << "FNNP"
                                          << "21..40" << 20 << "40";
    QTest::newRow("previous twice from 41..45") << "FNNPP"
                                                << "1..20" << 20 << "20";
    QTest::newRow("previous from the first page stays") << "FP"
                                                        << "1..20" << 20 << "20";
    // The last page runs downwards: 45 comes first and the id remembered as the last one is 26,
    // the smallest on the page.
    QTest::newRow("last page, newest first") << "L"
                                             << "45..26" << 20 << "26";
    // 下一页 goes on upwards from the remembered id 26, so it shows 27..45, which is 19 rows and not
    // a full page.
    QTest::newRow("next after the last page") << "LN"
                                              << "27..45" << 19 << "45";
    // 全部 lists 45 down to 1 and leaves 1 as the last id, so the next page holds the 20 ids above
    // 1, which are 2..21.
    QTest::newRow("all, then next") << "AN"
                                    << "2..21" << 20 << "21";
    // Clearing empties the list but not the remembered id 20, so the next page still starts at 21.
    QTest::newRow("clear, then next continues") << "FCN"
                                                << "21..40" << 20 << "40";
}

void RecordsPagerTest::paging()
{
    QFETCH(QString, steps);
    QFETCH(QString, shown);
    QFETCH(int, rowsShown);
    QFETCH(QString, lastId);

    // 45 shops make two full pages of 20 and a short one of 5.
    storeShops(45);
    auto pager = makePager();
    run(*pager, steps);
    QCOMPARE(Shown(*m_list), shown);
    QCOMPARE(m_state.RecordsRowsShown, rowsShown);
    QCOMPARE(m_state.RecordsLastId, lastId);
    QCOMPARE(m_list->rows(), rowsShown);
    // "ID" is the position on the page.
    for (int row = 0; row < m_list->rows(); ++row)
        QCOMPARE(m_list->cell(row, lists::RecordsColumn::Number), QString::number(row + 1));
}

void RecordsPagerTest::rowCells()
{
    // The dates go in without leading zeros and are expected back padded: 2018-3-5 as 2018-03-05,
    // 7:04:09 as 07:04:09.
    QVERIFY(m_store->StoreShop(QStringLiteral("123"), QStringLiteral("9876"), QStringLiteral("张三"),
                               QStringLiteral("2018-3-5"), QStringLiteral("2018-3-5 7:04:09"),
                               QDateTime(QDate(2018, 12, 5), QTime(9, 7, 3))));
    QVERIFY(m_store->CountContact(QStringLiteral("123")));
    QVERIFY(m_store->CountContact(QStringLiteral("123")));
    auto pager = makePager();
    pager->FirstPage();
    QVERIFY(settle(*pager));
    QCOMPARE(m_list->rows(), 1);
    QStringList cells;
    for (int column = 0; column < m_list->columns(); ++column)
        cells << m_list->cell(0, column);
    // One entry per column, in column order, so adding or moving a column changes this list. The
    // address is built from shop id 123 and the domain given in makePager(), and the two
    // CountContact() calls show as 联系2次.
    const QStringList expected{QStringLiteral("1"),
                               QStringLiteral("张三"),
                               QStringLiteral("https://shop123.taobao.com"),
                               QStringLiteral("2018-03-05"),
                               QString(),
                               QStringLiteral("2018-03-05 07:04:09"),
                               QStringLiteral("联系2次"),
                               QStringLiteral("未访问"),
                               QStringLiteral("2018-12-05 09:07:03"),
                               QStringLiteral("9876")};
    QCOMPARE(cells, expected);
}

void RecordsPagerTest::unboundedListingsArriveInBatches()
{
    storeShops(45);
    auto pager = makePager(7);
    QSignalSpy inserted(m_list.get(), &QAbstractItemModel::rowsInserted);
    pager->All();
    // The first batch, then the rest batch by batch, with nobody looking at the list.
    QVERIFY(settle(*pager));
    QVERIFY(!m_list->isLoading());
    QCOMPARE(m_list->rows(), 45);
    // 45 rows in batches of 7 are six full batches (42 rows) and one of 3, so seven insertions.
    QCOMPARE(inserted.size(), 7);
    QCOMPARE(Shown(*m_list), QStringLiteral("45..1"));
    for (int row = 0; row < m_list->rows(); ++row) {
        QCOMPARE(m_list->cell(row, lists::RecordsColumn::Number), QString::number(row + 1));
        QCOMPARE(m_list->cell(row, lists::RecordsColumn::Account), QStringLiteral("n%1").arg(45 - row));
    }
    // The count and the last id cover the whole listing, not just its first batch: 45 rows, ending
    // at id 1.
    QCOMPARE(m_state.RecordsRowsShown, 45);
    QCOMPARE(m_state.RecordsLastId, QStringLiteral("1"));

    // A new query drops the rest of the old listing (it takes effect right after the listing's
    // first batch is shown).
    pager->All();
    // Clicked without waiting, so the listing before it still has batches to come. If one were
    // added after this page, the list would not end at 20.
    pager->FirstPage();
    QVERIFY(settle(*pager));
    QVERIFY(!m_list->isLoading());
    QCOMPARE(Shown(*m_list), QStringLiteral("1..20"));
    // So does "清除数据".
    pager->All();
    pager->ClearData();
    QVERIFY(settle(*pager));
    QCOMPARE(m_list->rows(), 0);
    // Whatever the store still had to answer for the old listing is answered and delivered.
    QVERIFY(drain());
    QCOMPARE(m_list->rows(), 0);
}

void RecordsPagerTest::contactStateListings()
{
    storeShops(6);
    QVERIFY(m_store->CountContact(QStringLiteral("1002")));
    QVERIFY(m_store->CountContact(QStringLiteral("1005")));
    // With batches of one row, both listings below need more than one batch, so the contact filter
    // has to hold for the later batches too.
    auto pager = makePager(1);
    auto all = [this, &pager] {
        // Gives a text that matches no expected list, so a time-out shows up as itself in the
        // failed comparison.
        if (!settle(*pager))
            return QStringLiteral("<still busy>");
        QStringList names;
        for (int row = 0; row < m_list->rows(); ++row)
            names << m_list->cell(row, lists::RecordsColumn::Account);
        return names.join(u',');
    };
    pager->Contacted();
    // Shop ids 1002 and 1005 belong to the shops named n2 and n5; the newest comes first.
    QCOMPARE(all(), QStringLiteral("n5,n2"));
    pager->NotContacted();
    QCOMPARE(all(), QStringLiteral("n6,n4,n3,n1"));
}

void RecordsPagerTest::addedToday()
{
    storeShops(2); // added on 2018-12-05
    // One second past midnight, the early edge of the clock's day; the two shops from storeShops()
    // were added the day before and must stay out.
    QVERIFY(m_store->StoreShop(QStringLiteral("77"), {}, QStringLiteral("today1"),
                               QStringLiteral("2018-12-1"), {},
                               QDateTime(QDate(2018, 12, 6), QTime(0, 0, 1))));
    QVERIFY(m_store->StoreShop(QStringLiteral("78"), {}, QStringLiteral("today2"),
                               QStringLiteral("2018-12-1"), {}, QDateTime(QDate(2018, 12, 6), QTime(14, 0))));
    auto pager = makePager();
    pager->AddedToday();
    QVERIFY(settle(*pager));
    QCOMPARE(m_list->rows(), 2);
    QCOMPARE(m_list->cell(0, lists::RecordsColumn::Account), QStringLiteral("today2"));
    QCOMPARE(m_list->cell(1, lists::RecordsColumn::Account), QStringLiteral("today1"));
}

void RecordsPagerTest::searchByRange_data()
{
    QTest::addColumn<QString>("start");
    QTest::addColumn<QString>("end");
    QTest::addColumn<QString>("names");

    // Shop i opens on 2018-12-(1 + i % 5): 1->2, 2->3, 3->4, 4->5, 5->1, 6->2, 7->3, 8->4, 9->5, 10->1.
    QTest::newRow("both ends included") << "2018-12-3"
                                        << "2018-12-4"
                                        << "n8,n7,n3,n2";
    QTest::newRow("one day") << "2018-12-1"
                             << "2018-12-1"
                             << "n10,n5";
    QTest::newRow("slashes and leading zeros") << "2018/12/05"
                                               << "2018/12/05"
                                               << "n9,n4";
    QTest::newRow("start no date counts as the earliest") << "abc"
                                                          << "2018-12-1"
                                                          << "n10,n5";
    QTest::newRow("nothing in range") << "2019-1-1"
                                      << "2019-1-31"
                                      << "";
}

void RecordsPagerTest::searchByRange()
{
    QFETCH(QString, start);
    QFETCH(QString, end);
    QFETCH(QString, names);

    storeShops(10);
    auto pager = makePager();
    // A range in the right order is searched as given and nothing is returned; a returned value
    // means that the dates were replaced.
    const auto reset = pager->Search(RecordsPager::SearchMode::Range, start, end);
    QVERIFY(!reset);
    QVERIFY(settle(*pager));
    QStringList shown;
    for (int row = 0; row < m_list->rows(); ++row)
        shown << m_list->cell(row, lists::RecordsColumn::Account);
    QCOMPARE(shown.join(u','), names);
}

void RecordsPagerTest::reversedRangeResetsToTheLastThreeDays()
{
    storeShops(10); // opening dates 2018-12-1 .. 2018-12-5; the clock says 2018-12-6
    auto pager = makePager();
    const auto reset = pager->Search(RecordsPager::SearchMode::Range, QStringLiteral("2018-12-5"),
                                       QStringLiteral("2018-12-1"));
    QVERIFY(reset);
    // The replacement range ends on the clock's day and covers three days counting both ends: 4, 5
    // and 6 December.
    QCOMPARE(reset->start, QStringLiteral("2018-12-4"));
    QCOMPARE(reset->end, QStringLiteral("2018-12-6"));
    QCOMPARE(m_state.RangeStartText, QStringLiteral("2018-12-4"));
    QCOMPARE(m_state.TodayText, QStringLiteral("2018-12-6"));
    QVERIFY(settle(*pager));
    QStringList shown;
    for (int row = 0; row < m_list->rows(); ++row)
        shown << m_list->cell(row, lists::RecordsColumn::Account);
    // Shops 3 and 8 open on the 4th, 4 and 9 on the 5th, and none on the 6th, which shows that the
    // replaced range was searched rather than the reversed one.
    QCOMPARE(shown.join(u','), QStringLiteral("n9,n8,n4,n3"));

    // An end that is no date counts as the earliest date, which the start then lies after.
    QVERIFY(
        pager->Search(RecordsPager::SearchMode::Range, QStringLiteral("2018-12-5"), QStringLiteral("x")));
}

void RecordsPagerTest::searchByEndDate()
{
    storeShops(10);
    auto pager = makePager();
    // The start text is no date, yet it causes no reset: in this mode the start does not count.
    QVERIFY(!pager->Search(RecordsPager::SearchMode::EndDate, QStringLiteral("abc"),
                             QStringLiteral("2018-12-2")));
    QVERIFY(settle(*pager));
    // Two rows, not six: shops 6 and 1 open on 2018-12-2. Shops 5 and 10 open a day earlier and
    // are left out, as 10 would otherwise be in the first row.
    QCOMPARE(Shown(*m_list), QStringLiteral("6..1"));
    QVERIFY(!pager->Search(RecordsPager::SearchMode::EndDate, {}, QStringLiteral("no date")));
    QVERIFY(settle(*pager));
    QCOMPARE(m_list->rows(), 0);
    // An empty result is recorded as 0 rows shown, unlike the -1 from before the first query.
    QCOMPARE(m_state.RecordsRowsShown, 0);
    // Neither radio: nothing happens.
    pager->FirstPage();
    QVERIFY(!pager->Search(RecordsPager::SearchMode::None, {}, QStringLiteral("2018-12-2")));
    QVERIFY(settle(*pager));
    QCOMPARE(Shown(*m_list), QStringLiteral("1..10"));
}

void RecordsPagerTest::deleteData_data()
{
    QTest::addColumn<QString>("date");
    QTest::addColumn<Answer>("confirm");
    QTest::addColumn<QString>("secondTitle"); // empty: no second box
    // Empty beside a title that is not empty: the second box is then checked just for the phrase
    // saying that the date is not valid.
    QTest::addColumn<QString>("secondText");
    QTest::addColumn<int>("left");

    QTest::newRow("confirmed") << "2018-12-2" << Answer::Ok << "操作成功"
                               << "删除2018-12-2记录成功" << 8;
    QTest::newRow("cancelled") << "2018-12-2" << Answer::Cancel << ""
                               << "" << 10;
    // Deleting no row at all is still reported as a success.
    QTest::newRow("a date nobody opened on") << "2017-1-1" << Answer::Ok << "操作成功"
                                             << "删除2017-1-1记录成功" << 10;
    QTest::newRow("no date") << "2018-12-x" << Answer::Ok << "删除数据"
                             << "" << 10;
    QTest::newRow("empty") << "" << Answer::Ok << "删除数据"
                           << "" << 10;
    // The whole text fails as a date, so the quote in it deletes nothing and all 10 shops stay.
    QTest::newRow("sql-looking") << "2018-12-2' or '1'='1" << Answer::Ok << "删除数据"
                                 << "" << 10;
}

void RecordsPagerTest::deleteData()
{
    QFETCH(QString, date);
    QFETCH(Answer, confirm);
    QFETCH(QString, secondTitle);
    QFETCH(QString, secondText);
    QFETCH(int, left);

    storeShops(10);
    auto pager = makePager();
    // Fills the list with 10 rows, so that the check at the end can tell a list left alone from a
    // refreshed one.
    pager->FirstPage();
    // The answers have to be scripted before DeleteData() asks. The confirmation comes first even
    // for a text that is no date; the date is refused after OK.
    m_boxes->expect(Buttons::OkCancel, confirm);
    if (!secondTitle.isEmpty())
        m_boxes->expect(Buttons::Ok, Answer::Ok);
    pager->DeleteData(date);
    QVERIFY(settle(*pager));

    const auto shown = m_boxes->shown();
    QCOMPARE(shown.size(), secondTitle.isEmpty() ? 1 : 2);
    QCOMPARE(shown.at(0).title, QStringLiteral("是否删除本机提取记录"));
    QCOMPARE(shown.at(0).text,
             QStringLiteral("是否删除") + date +
                 QStringLiteral("本地保存数据记录，删除后无法恢复\r\n\r\n【确定】删除，【取消】不删除"));
    if (!secondTitle.isEmpty()) {
        QCOMPARE(shown.at(1).title, secondTitle);
        if (!secondText.isEmpty())
            QCOMPARE(shown.at(1).text, secondText);
        else
            QVERIFY2(shown.at(1).text.contains(QStringLiteral("不是有效的日期")),
                     qPrintable(shown.at(1).text));
    }
    // The list is not refreshed; the store lost exactly that opening date.
    QCOMPARE(m_list->rows(), 10);
    // Shops 1 and 6 open on 2018-12-2, which leaves 8 of the 10 in the confirmed case.
    QCOMPARE(m_store->AllShops().size(), left);
}

void RecordsPagerTest::clearDataKeepsPaging()
{
    storeShops(25);
    auto pager = makePager();
    pager->FirstPage();
    pager->ClearData();
    QVERIFY(settle(*pager));
    QCOMPARE(m_list->rows(), 0);
    QCOMPARE(m_state.RecordsRowsShown, 20);
    QCOMPARE(m_state.RecordsLastId, QStringLiteral("20"));
    // 清除数据 empties the list on screen and deletes nothing from the store.
    QCOMPARE(m_store->AllShops().size(), 25);
}

void RecordsPagerTest::onlineCheckFollowsAPageWhenAsked()
{
    storeShops(3);
    auto pager = makePager(1);
    pager->FirstPage();
    pager->All();
    QVERIFY(settle(*pager));
    QCOMPARE(m_onlineChecks, 0);
    // Set after settle(), so the two queries above were already done while the answer was still
    // no.
    m_autoCheck = true;
    pager->FirstPage();
    pager->All();
    // Once per shown query, not per later batch.
    QVERIFY(settle(*pager));
    // The full listing brings its 3 rows in three batches but counts once, and the first page adds
    // the other.
    QCOMPARE(m_onlineChecks, 2);
    pager->ClearData();
    pager->NextPage(); // a short page is shown: nothing happens
    QVERIFY(settle(*pager));
    QCOMPARE(m_onlineChecks, 2);
}

void RecordsPagerTest::textsShowAsTyped()
{
    // Characters with a meaning in SQL, in markup or in format strings, one character that takes
    // two UTF-16 units, and a long name. All have to come back unchanged.
    const QStringList names{QStringLiteral("x'); drop table taobaoshop; --"),
                            QStringLiteral("a\"b;c&d%41$(id)"), QStringLiteral("店😀"),
                            QString(100, QChar(u'长'))};
    for (int i = 0; i < names.size(); ++i)
        QVERIFY(m_store->StoreShop(QString::number(i + 1), {}, names.at(i), QStringLiteral("2018-12-1"), {},
                                   QDateTime(QDate(2018, 12, 5), QTime(9, 0))));
    auto pager = makePager();
    pager->FirstPage();
    QVERIFY(settle(*pager));
    QCOMPARE(m_list->rows(), names.size());
    for (int i = 0; i < names.size(); ++i)
        QCOMPARE(m_list->cell(i, lists::RecordsColumn::Account), names.at(i));
}

// Clicks made faster than the store answers take effect in the order they were made, each page
// worked out from the one before it; a pager that goes away takes no late answer.
void RecordsPagerTest::clicksTakeEffectInOrder()
{
    // 70 shops keep the third page full (41..60), so going back from it is worked out from a whole
    // page and gives 21..40.
    storeShops(70);
    auto pager = makePager();
    pager->FirstPage();
    pager->NextPage();
    pager->NextPage();
    pager->PreviousPage();
    // The answers are delivered through this thread's event loop, which has not run since the
    // first click, so the pager must still be busy.
    QVERIFY(pager->busy());
    QVERIFY(settle(*pager));
    QCOMPARE(Shown(*m_list), QStringLiteral("21..40"));

    pager->LastPage();
    pager.reset();
    QVERIFY(drain());
    QCOMPARE(Shown(*m_list), QStringLiteral("21..40"));
}

// Runs the tests with a QCoreApplication, which supplies the event handling that settle() and
// drain() need without requiring a display.
QTEST_GUILESS_MAIN(RecordsPagerTest)
#include "test_recordspager.moc"
