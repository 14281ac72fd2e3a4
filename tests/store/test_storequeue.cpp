#include "store/LocalStore.h"
#include "store/RawDatabase.h"
#include "store/StoreQueue.h"
#include "support/TempStore.h"

#include <QMap>
#include <QSignalSpy>
#include <QTest>
#include <QThread>

#include <atomic>
#include <memory>

using namespace pelvanto::store;
using pelvanto::store::test::RawDatabase;

namespace {

const QString Password = QStringLiteral("0123456789");
constexpr int SettingsKey = 1;

SettingsRow Row(const QString& first)
{
    SettingsRow row;
    row.fill(QStringLiteral("0"));
    row[0] = first;
    return row;
}

std::function<WriteOutcome(LocalStore&)> WriteSettings(const SettingsRow& row)
{
    return [row](LocalStore& store) {
        bool lockedOut = false;
        const bool ok = store.ReadSettingsRow() ? store.UpdateSettingsRow(row, &lockedOut)
                                                : store.InsertSettingsRow(row, &lockedOut);
        return OutcomeOf(ok, lockedOut);
    };
}

std::function<WriteOutcome(LocalStore&)> CountContact(const QString& shopId)
{
    return [shopId](LocalStore& store) {
        bool lockedOut = false;
        const bool ok = store.CountContact(shopId, &lockedOut);
        return OutcomeOf(ok, lockedOut);
    };
}

} // namespace

class StoreQueueTest : public QObject
{
    Q_OBJECT

private slots:
    void init()
    {
        m_temp = std::make_unique<pelvanto::test::TempStore>(Password);
        QVERIFY(m_temp->isReady());
        m_path = m_temp->path();
        m_store = &m_temp->store();
        for (int id = 1; id <= 3; ++id)
            QVERIFY(m_store->StoreShop(QString::number(id), {}, QStringLiteral("n%1").arg(id),
                                       QStringLiteral("2019-3-1"), {},
                                       QDateTime(QDate(2019, 3, 1), QTime(9, 0))));
    }
    void cleanup()
    {
        m_store = nullptr;
        m_temp.reset();
    }

    // Jobs run off the calling thread, one at a time in the order given; their results come back
    // on the calling thread in the same order; an answer for a context that has gone is dropped.
    void resultsComeBackInOrder()
    {
        StoreQueue queue(*m_store);
        QStringList answers;
        std::atomic<int> running{0};
        std::atomic<bool> overlapped{false};
        QThread* const caller = QThread::currentThread();
        auto context = std::make_unique<QObject>();
        for (int i = 0; i < 20; ++i) {
            queue.read(
                [i, &running, &overlapped, caller](LocalStore& store) {
                    overlapped = overlapped || ++running > 1 || QThread::currentThread() == caller;
                    const int rows = int(store.AllShops().size());
                    --running;
                    return QStringLiteral("%1:%2").arg(i).arg(rows);
                },
                i == 7 ? context.get() : nullptr,
                [&answers, caller](QString answer) {
                    QCOMPARE(QThread::currentThread(), caller);
                    answers.append(std::move(answer));
                });
            if (i == 7)
                context.reset();
        }
        QTRY_COMPARE(answers.size(), 19);
        QVERIFY(!overlapped);
        for (int i = 0, answer = 0; i < 20; ++i) {
            if (i == 7)
                continue;
            QCOMPARE(answers.at(answer++), QStringLiteral("%1:3").arg(i));
        }
    }

    // Another connection holds the file's write lock. The writes wait and are counted; a newer
    // settings row replaces the older one; a write given once is reported locked out and not
    // retried; reads go on meanwhile. Once the lock is gone every waiting write goes through,
    // each exactly once.
    void lockedWritesWaitAndGoThrough()
    {
        RawDatabase other(m_path, Password);
        QCOMPARE(other.exec(QStringLiteral("begin immediate")), SQLITE_OK);
        StoreQueue queue(*m_store);
        QSignalSpy waiting(&queue, &StoreQueue::waitingWritesChanged);
        QObject context;
        QMap<QString, WriteOutcome> firstTries;
        auto record = [&firstTries](const QString& what) {
            return [&firstTries, what](WriteOutcome outcome) { firstTries.insert(what, outcome); };
        };
        queue.write(WriteSettings(Row(QStringLiteral("old"))), StoreQueue::Retry::UntilWritten, SettingsKey,
                    &context, record(QStringLiteral("old row")));
        queue.write(CountContact(QStringLiteral("1")), StoreQueue::Retry::UntilWritten);
        queue.write(CountContact(QStringLiteral("1")), StoreQueue::Retry::UntilWritten);
        queue.write(WriteSettings(Row(QStringLiteral("new"))), StoreQueue::Retry::UntilWritten, SettingsKey,
                    &context, record(QStringLiteral("new row")));
        queue.write(
            [](LocalStore& store) {
                bool lockedOut = false;
                const bool ok = store.DeleteShopsOpenedOn(QStringLiteral("2019-3-1"), &lockedOut);
                return OutcomeOf(ok, lockedOut);
            },
            StoreQueue::Retry::Never, 0, &context, record(QStringLiteral("delete")));
        int shopsRead = -1;
        queue.read([](LocalStore& store) { return int(store.AllShops().size()); }, &context,
                   [&shopsRead](int shops) { shopsRead = shops; });

        // The first write and the delete each waited out the busy time-out; the writes after the
        // first joined it without a wait of their own. The old row was replaced by the new one,
        // either before it ran (then it was never tried) or when it came back locked out.
        QTRY_VERIFY_WITH_TIMEOUT(shopsRead == 3, 4 * LocalStore::BusyTimeoutMs);
        QCOMPARE(queue.waitingWrites(), 3);
        QCOMPARE(waiting.last().at(0).toInt(), 3);
        QCOMPARE(firstTries.value(QStringLiteral("new row"), WriteOutcome::Written), WriteOutcome::LockedOut);
        QCOMPARE(firstTries.value(QStringLiteral("delete"), WriteOutcome::Written), WriteOutcome::LockedOut);
        QCOMPARE(firstTries.value(QStringLiteral("old row"), WriteOutcome::LockedOut),
                 WriteOutcome::LockedOut);
        QVERIFY(!m_store->ReadSettingsRow());

        QCOMPARE(other.exec(QStringLiteral("rollback")), SQLITE_OK);
        QTRY_COMPARE_WITH_TIMEOUT(queue.waitingWrites(), 0, 3 * LocalStore::BusyTimeoutMs);
        QCOMPARE(waiting.last().at(0).toInt(), 0);
        QCOMPARE((*m_store->ReadSettingsRow())[0], QStringLiteral("new"));
        for (const ShopRecord& shop : m_store->AllShops())
            QCOMPARE(shop.lianxi,
                     shop.shopid == QLatin1String("1") ? QStringLiteral("2") : QStringLiteral("0"));
        // Nothing waits any more: the old row never comes back.
        QTest::qWait(2 * StoreQueue::RetryIntervalMs);
        QCOMPARE((*m_store->ReadSettingsRow())[0], QStringLiteral("new"));
        QCOMPARE(m_store->AllShops().size(), 3);
    }

    // Closing writes what waits once the file is free again; a file still held when the program
    // closes delays the close by one busy time-out at most.
    void closingWritesWhatWaits()
    {
        RawDatabase other(m_path, Password);
        {
            QCOMPARE(other.exec(QStringLiteral("begin immediate")), SQLITE_OK);
            StoreQueue queue(*m_store);
            queue.write(WriteSettings(Row(QStringLiteral("typed"))), StoreQueue::Retry::UntilWritten,
                        SettingsKey);
            QTRY_COMPARE_WITH_TIMEOUT(queue.waitingWrites(), 1, 3 * LocalStore::BusyTimeoutMs);
            QCOMPARE(other.exec(QStringLiteral("rollback")), SQLITE_OK);
        }
        QCOMPARE((*m_store->ReadSettingsRow())[0], QStringLiteral("typed"));

        QElapsedTimer closing;
        {
            QCOMPARE(other.exec(QStringLiteral("begin immediate")), SQLITE_OK);
            StoreQueue queue(*m_store);
            queue.write(CountContact(QStringLiteral("2")), StoreQueue::Retry::UntilWritten);
            QTRY_COMPARE_WITH_TIMEOUT(queue.waitingWrites(), 1, 3 * LocalStore::BusyTimeoutMs);
            closing.start();
        }
        QVERIFY2(closing.elapsed() < 3 * LocalStore::BusyTimeoutMs,
                 qPrintable(QString::number(closing.elapsed())));
        QCOMPARE(other.exec(QStringLiteral("rollback")), SQLITE_OK);
        for (const ShopRecord& shop : m_store->AllShops())
            QCOMPARE(shop.lianxi, QStringLiteral("0"));
    }

private:
    std::unique_ptr<pelvanto::test::TempStore> m_temp;
    QString m_path;
    LocalStore* m_store = nullptr;
};

QTEST_GUILESS_MAIN(StoreQueueTest)
#include "test_storequeue.moc"
