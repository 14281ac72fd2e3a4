#include "store/LocalStore.h"
#include "store/RawDatabase.h"
#include "store/StoreQueue.h"
#include "store/WriteJournal.h"
#include "support/TempStore.h"

#include <QElapsedTimer>
#include <QFileInfo>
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

SettingsRow Row(const QString& first)
{
    SettingsRow row;
    row.fill(QStringLiteral("0"));
    row[0] = first;
    return row;
}

QString Lianxi(LocalStore& store, const QString& shopId)
{
    for (const ShopRecord& shop : store.AllShops())
        if (shop.shopid == shopId)
            return shop.lianxi;
    return QStringLiteral("<none>");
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
        queue.write(StoreWrite::SaveSettings(Row(QStringLiteral("old"))), &context, record(QStringLiteral("old row")));
        queue.write(StoreWrite::CountContact(QStringLiteral("1")));
        queue.write(StoreWrite::CountContact(QStringLiteral("1")));
        queue.write(StoreWrite::SaveSettings(Row(QStringLiteral("new"))), &context, record(QStringLiteral("new row")));
        queue.write(
            [](LocalStore& store) {
                bool lockedOut = false;
                const bool ok = store.DeleteShopsOpenedOn(QStringLiteral("2019-3-1"), &lockedOut);
                return OutcomeOf(ok, lockedOut);
            },
            &context, record(QStringLiteral("delete")));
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

    // Closing with the file still held neither waits for the lock nor drops what waits: it stays
    // in the journal beside the store, and the next start writes it before anything new, each
    // write once. A start that still finds the file held keeps it waiting until the lock goes.
    void closingKeepsWhatWaitsForTheNextStart()
    {
        RawDatabase other(m_path, Password);
        QCOMPARE(other.exec(QStringLiteral("begin immediate")), SQLITE_OK);
        const QString journalPath = WriteJournal::PathBeside(m_path);
        QElapsedTimer closing;
        {
            StoreQueue queue(*m_store, std::make_unique<WriteJournal>(m_path, Password));
            queue.write(StoreWrite::CountContact(QStringLiteral("2")));
            queue.write(StoreWrite::SaveSettings(Row(QStringLiteral("typed"))));
            queue.write(StoreWrite::StoreShop(QStringLiteral("4"), QStringLiteral("44"), QStringLiteral("n4"),
                                              QStringLiteral("2019-3-2"), {}, QDateTime(QDate(2019, 3, 2), QTime(8, 0))));
            QTRY_COMPARE_WITH_TIMEOUT(queue.waitingWrites(), 3, 3 * LocalStore::BusyTimeoutMs);
            QCOMPARE(queue.waitingShops(), 1);
            QVERIFY(queue.isShopPending(QStringLiteral("4")));
            // One more while the file is known to be held: it joins without a wait of its own.
            queue.write(StoreWrite::CountContact(QStringLiteral("2")));
            closing.start();
        }
        // The close does not wait out the busy time-out (the program must end at once).
        QVERIFY2(closing.elapsed() < LocalStore::BusyTimeoutMs, qPrintable(QString::number(closing.elapsed())));
        QVERIFY(QFileInfo::exists(journalPath));
        QCOMPARE(WriteJournal(m_path, Password).load().size(), 4);
        // The journal is as closed as the store: without the key it is not even readable.
        QVERIFY(WriteJournal(m_path, QStringLiteral("9876543210")).load().isEmpty());

        // Started again with the file still held: the kept writes wait, and say so.
        {
            StoreQueue queue(*m_store, std::make_unique<WriteJournal>(m_path, Password));
            QTRY_COMPARE_WITH_TIMEOUT(queue.waitingWrites(), 4, 3 * LocalStore::BusyTimeoutMs);
            QVERIFY(queue.isShopPending(QStringLiteral("4")));
        }
        QCOMPARE(other.exec(QStringLiteral("rollback")), SQLITE_OK);
        QCOMPARE(Lianxi(*m_store, QStringLiteral("2")), QStringLiteral("0"));

        // Started again with the file free: everything goes in, once, in order.
        {
            StoreQueue queue(*m_store, std::make_unique<WriteJournal>(m_path, Password));
            // A new settings row given at once comes after the kept one, and wins.
            queue.write(StoreWrite::SaveSettings(Row(QStringLiteral("newer"))));
            QVERIFY(queue.waitUntilIdle());
            QTRY_COMPARE(queue.waitingWrites(), 0);
        }
        QCOMPARE(Lianxi(*m_store, QStringLiteral("2")), QStringLiteral("2"));
        QCOMPARE(Lianxi(*m_store, QStringLiteral("4")), QStringLiteral("0"));
        QCOMPARE((*m_store->ReadSettingsRow())[0], QStringLiteral("newer"));
        QVERIFY(!QFileInfo::exists(journalPath));
        // A further start finds nothing to write again.
        {
            StoreQueue queue(*m_store, std::make_unique<WriteJournal>(m_path, Password));
            QVERIFY(queue.waitUntilIdle());
        }
        QCOMPARE(Lianxi(*m_store, QStringLiteral("2")), QStringLiteral("2"));
    }

    // A settings row that waited and was then replaced by a newer one that went through never
    // comes back from the journal at the next start.
    void aReplacedSettingsRowNeverComesBack()
    {
        RawDatabase other(m_path, Password);
        {
            QCOMPARE(other.exec(QStringLiteral("begin immediate")), SQLITE_OK);
            StoreQueue queue(*m_store, std::make_unique<WriteJournal>(m_path, Password));
            queue.write(StoreWrite::SaveSettings(Row(QStringLiteral("old"))));
            QTRY_COMPARE_WITH_TIMEOUT(queue.waitingWrites(), 1, 3 * LocalStore::BusyTimeoutMs);
            QCOMPARE(other.exec(QStringLiteral("rollback")), SQLITE_OK);
            queue.write(StoreWrite::SaveSettings(Row(QStringLiteral("new"))));
            QVERIFY(queue.waitUntilIdle());
            QTRY_COMPARE(queue.waitingWrites(), 0);
        }
        QVERIFY(!QFileInfo::exists(WriteJournal::PathBeside(m_path)));
        {
            StoreQueue queue(*m_store, std::make_unique<WriteJournal>(m_path, Password));
            QVERIFY(queue.waitUntilIdle());
        }
        QCOMPARE((*m_store->ReadSettingsRow())[0], QStringLiteral("new"));
    }

    // A write applied with its journal id counts once, however often it is applied again (the
    // process died between the store's commit and the journal's removal).
    void aJournalledWriteAppliesOnce()
    {
        const StoreWrite contact = StoreWrite::CountContact(QStringLiteral("3"));
        QCOMPARE(m_store->Apply(contact, QStringLiteral("id-1")), WriteOutcome::Written);
        QCOMPARE(m_store->Apply(contact, QStringLiteral("id-1")), WriteOutcome::Written);
        QCOMPARE(m_store->Apply(contact, QStringLiteral("id-2")), WriteOutcome::Written);
        QCOMPARE(Lianxi(*m_store, QStringLiteral("3")), QStringLiteral("2"));
        // A shop whose keeper is stored already fails for good, and its id is used up.
        const StoreWrite sameKeeper = StoreWrite::StoreShop(QStringLiteral("9"), {}, QStringLiteral("n1"),
                                                            QStringLiteral("2019-3-1"), {}, QDateTime::currentDateTime());
        QCOMPARE(m_store->Apply(sameKeeper, QStringLiteral("id-3")), WriteOutcome::Failed);
        QCOMPARE(m_store->AllShops().size(), 3);
    }

private:
    std::unique_ptr<pelvanto::test::TempStore> m_temp;
    QString m_path;
    LocalStore* m_store = nullptr;
};

QTEST_GUILESS_MAIN(StoreQueueTest)
#include "test_storequeue.moc"
