#include "store/LocalStore.h"
#include "support/TempStore.h"

#include <QLoggingCategory>
#include <QTemporaryDir>
#include <QTest>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

using namespace pelvanto::store;

// The store as the program shares it: the fetch worker stores shops on its own thread while the
// UI thread pages through the records listings and counts contacts, on one connection to a real
// encrypted file. Every row a store has committed must be visible to the next walk, a walk must
// never see a gap or a half-written row, and no statement may fail.
namespace {

const QString kPassword = QStringLiteral("a1b2c3d4e5");
const QDateTime kAdded(QDate(2018, 12, 5), QTime(9, 7, 3));
constexpr qint64 kFirstShopId = 100000;
constexpr int kPageRows = 40;

constexpr int kShops = 1000;

QString ShopIdFor(qint64 rowId)
{
    return QString::number(kFirstShopId + rowId - 1);
}

// The fields the writer gave the row with this id (lianxi is checked on its own).
bool RowIsWhole(const ShopRecord& row, qint64 rowId)
{
    const QString shopId = ShopIdFor(rowId);
    return row.id == QString::number(rowId) && row.shopid == shopId &&
           row.babyid == QStringLiteral("b") + shopId && row.shopname == QStringLiteral("keeper") + shopId &&
           row.shopdate == QLatin1String("2018-12-05 00:00:00") &&
           row.shoptime == QLatin1String("2018-12-05 09:07:03") && row.status == QLatin1String("0") &&
           row.addtime == QLatin1String("2018-12-05 09:07:03");
}

std::mutex g_loggedMutex;
QStringList g_logged;

void CollectMessage(QtMsgType, const QMessageLogContext& context, const QString& text)
{
    std::lock_guard lock(g_loggedMutex);
    g_logged << QString::fromUtf8(context.category) + QStringLiteral(": ") + text;
}

} // namespace

class LocalStoreThreadsTest : public QObject
{
    Q_OBJECT

private slots:
    void writerWhileReaderWalks_data();
    void writerWhileReaderWalks();
    void callsWaitForTheOpenBeside();
};

void LocalStoreThreadsTest::writerWhileReaderWalks_data()
{
    QTest::addColumn<bool>("newestFirst");
    // "首页" and "下一页": pages of the lowest ids, ascending.
    QTest::newRow("pages") << false;
    // "全部": batches of the listing, newest id first, each below the last id of the one before.
    QTest::newRow("listing batches") << true;
}

void LocalStoreThreadsTest::writerWhileReaderWalks()
{
    QFETCH(bool, newestFirst);
    const int shops = kShops;
    pelvanto::test::TempStore temp(kPassword);
    QVERIFY(temp.isReady());
    LocalStore& store = temp.store();

    {
        std::lock_guard lock(g_loggedMutex);
        g_logged.clear();
    }
    const QtMessageHandler previousHandler = qInstallMessageHandler(CollectMessage);
    QLoggingCategory::setFilterRules(QStringLiteral("pelvanto.store.warning=true"));

    // The writer publishes how many of its shops have been committed; the reader, as the UI
    // thread, reads that before each walk. Halfway the writer waits until a walk that began
    // with half the shops committed has ended, so at least one walk sees the store mid-write.
    std::atomic<int> committed{0};
    std::atomic<bool> halfSeen{false};
    std::atomic<int> writerFailures{0};
    const auto write = [&] {
        const QDate cutoff = kAdded.date().addDays(-30);
        for (int i = 0; i < shops; ++i) {
            const QString shopId = ShopIdFor(i + 1);
            // What a fetch does per new shop: ask, then store; an age-out after every batch.
            if (store.IsShopStored(shopId) ||
                !store.StoreShop(shopId, QStringLiteral("b") + shopId, QStringLiteral("keeper") + shopId,
                                 QStringLiteral("2018-12-5"), QStringLiteral("2018-12-5 9:07:03"), kAdded) ||
                !store.IsShopStored(shopId))
                ++writerFailures;
            committed.store(i + 1);
            if ((i + 1) % 50 == 0 && !store.DeleteAddedBefore(cutoff))
                ++writerFailures;
            if (i + 1 == shops / 2) {
                const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
                while (!halfSeen.load() && std::chrono::steady_clock::now() < giveUp)
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }
    };
    std::thread writer(write);

    const auto walk = [&](QList<ShopRecord>& rows) {
        rows.clear();
        QList<ShopRecord> batch =
            newestFirst ? store.ListingBatch({}, -1, kPageRows) : store.FirstPage(kPageRows);
        while (!batch.isEmpty()) {
            rows += batch;
            const qint64 last = batch.constLast().id.toLongLong();
            if (batch.size() < kPageRows)
                break;
            batch = newestFirst ? store.ListingBatch({}, last, kPageRows) : store.PageAfter(kPageRows, last);
        }
    };

    QList<ShopRecord> rows;
    int walks = 0;
    int midWriteWalks = 0;
    int contacts = 0;
    qsizetype lastCount = 0;
    QString fault;
    for (;;) {
        const int committedBefore = committed.load();
        walk(rows);
        ++walks;
        const qsizetype count = rows.size();
        if (count < committedBefore)
            fault = QStringLiteral("walk %1 saw %2 rows after %3 were committed")
                        .arg(walks)
                        .arg(count)
                        .arg(committedBefore);
        else if (count < lastCount)
            fault =
                QStringLiteral("walk %1 saw %2 rows, the one before %3").arg(walks).arg(count).arg(lastCount);
        for (qsizetype i = 0; fault.isEmpty() && i < count; ++i) {
            // Ids are handed out 1, 2, 3, ... and nothing is deleted: a walk sees an unbroken run.
            const qint64 expectedId = newestFirst ? count - i : i + 1;
            if (!RowIsWhole(rows.at(i), expectedId))
                fault = QStringLiteral("walk %1, row %2: id %3 shop %4 name %5 added %6, expected id %7")
                            .arg(walks)
                            .arg(i)
                            .arg(rows.at(i).id, rows.at(i).shopid, rows.at(i).shopname, rows.at(i).addtime)
                            .arg(expectedId);
        }
        if (!fault.isEmpty())
            break;
        lastCount = count;
        if (count > 0 && count < shops)
            ++midWriteWalks;
        if (committedBefore >= shops / 2)
            halfSeen = true;
        // A contact counted on the UI thread while the worker stores.
        if (count > 0) {
            if (!store.CountContact(ShopIdFor(walks % count + 1))) {
                fault = QStringLiteral("counting a contact failed");
                break;
            }
            ++contacts;
        }
        if (committedBefore == shops)
            break;
    }
    halfSeen = true;
    writer.join();
    walk(rows);

    QLoggingCategory::setFilterRules(QString());
    qInstallMessageHandler(previousHandler);

    QVERIFY2(fault.isEmpty(), qPrintable(fault));
    QCOMPARE(writerFailures.load(), 0);
    QVERIFY2(midWriteWalks > 0, "no walk saw the store while it was being written");
    QCOMPARE(rows.size(), qsizetype(shops));
    int counted = 0;
    for (const ShopRecord& row : rows)
        counted += row.lianxi.toInt();
    QCOMPARE(counted, contacts);
    std::lock_guard lock(g_loggedMutex);
    QVERIFY2(g_logged.isEmpty(), qPrintable(g_logged.join(QLatin1Char('\n'))));
}

// The store is opened (and a new file given its first rows) on a thread of its own while the
// window comes up: whoever uses it first, from any thread, must find it as that work left it, and
// the work's own calls must not wait for themselves.
void LocalStoreThreadsTest::callsWaitForTheOpenBeside()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("shopdata.db"));
    std::mutex latchMutex;
    std::condition_variable latch;
    bool released = false;
    bool openedOwnShop = false;

    LocalStore store;
    store.OpenBeside([&](LocalStore& opening) {
        {
            std::unique_lock lock(latchMutex);
            latch.wait(lock, [&] { return released; });
        }
        openedOwnShop = opening.CreateAndOpenDatabase(path, kPassword) &&
                        opening.StoreShop(QStringLiteral("7"), QString(), QStringLiteral("first"),
                                          QStringLiteral("2018-12-5"), QString(), kAdded);
    });

    // Callers on other threads, started before the file exists, and one on this thread.
    std::atomic<int> callersStarted{0};
    QList<ShopRecord> seenByReader;
    bool storedByWriter = false;
    std::thread reader([&] {
        ++callersStarted;
        seenByReader = store.AllShops();
    });
    std::thread writer([&] {
        ++callersStarted;
        storedByWriter = store.StoreShop(QStringLiteral("8"), QString(), QStringLiteral("second"),
                                         QStringLiteral("2018-12-5"), QString(), kAdded);
    });
    while (callersStarted.load() < 2)
        std::this_thread::yield();
    {
        std::lock_guard lock(latchMutex);
        released = true;
    }
    latch.notify_all();
    QVERIFY(store.isOpen());
    reader.join();
    writer.join();

    QVERIFY(openedOwnShop);
    QVERIFY(storedByWriter);
    QVERIFY(!seenByReader.isEmpty());
    QCOMPARE(seenByReader.last().shopname, QStringLiteral("first"));
    const QList<ShopRecord> all = store.AllShops();
    QCOMPARE(all.size(), 2);
}

QTEST_GUILESS_MAIN(LocalStoreThreadsTest)
#include "test_local_store_threads.moc"
