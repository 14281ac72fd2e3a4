// Writes that another program's lock keeps out of the store, as real processes meet them: the
// sqlcipher shell holds the file's write lock while a child (this binary) makes contacts, a
// settings change and fetched shops; the child is closed or killed; later children, with the lock
// gone, take the writes up again and are killed at chosen points between the store and the
// journal. In the end every change is in the store exactly once.

#include "store/LocalStore.h"
#include "store/StoreQueue.h"
#include "store/WriteJournal.h"
#include "support/SqlcipherShell.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

using namespace pelvanto::store;

namespace {

const QString kPassword = QStringLiteral("5f4dcc3b5a");
constexpr char kWriteOption[] = "--write-while-locked";
constexpr char kReplayOption[] = "--take-up";
constexpr int kContactsPerShop = 5;
constexpr int kNewShops = 4;
// Every contact, the settings row and the new shops.
constexpr int kWrites = 2 * kContactsPerShop + 1 + kNewShops;
// The children do not wait the full busy time for a lock the test holds.
constexpr int kChildBusyMs = 300;

SettingsRow TypedRow()
{
    SettingsRow row;
    row.fill(QStringLiteral("0"));
    row[3] = QStringLiteral("9"); // zts: the days box "编辑框7"
    return row;
}

bool WaitFor(const std::function<bool()>& condition, int timeoutMs = 30000)
{
    QElapsedTimer timer;
    timer.start();
    while (!condition()) {
        if (timer.elapsed() > timeoutMs)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(5);
    }
    return true;
}

void Say(const char* line)
{
    std::fputs(line, stdout);
    std::fflush(stdout);
}

// The child that works while the file is held: every write waits, in the journal. Then it says
// "waiting" and either closes (then says "closing") or waits to be killed.
int WriteWhileLocked(const QString& path, bool close)
{
    LocalStore store;
    if (!store.OpenDatabase(path, kPassword))
        return 2;
    store.setBusyWaitMs(kChildBusyMs);
    {
        StoreQueue queue(store, std::make_unique<WriteJournal>(path, kPassword));
        for (int i = 0; i < kContactsPerShop; ++i) {
            queue.write(StoreWrite::CountContact(QStringLiteral("1")));
            queue.write(StoreWrite::CountContact(QStringLiteral("2")));
        }
        queue.write(StoreWrite::SaveSettings(TypedRow()));
        for (int i = 0; i < kNewShops; ++i) {
            const QString id = QString::number(10 + i);
            queue.write(StoreWrite::StoreShop(id, QStringLiteral("77") + id, QStringLiteral("新店") + id,
                                              QStringLiteral("2026-12-17"), QStringLiteral("2026-12-17 08:00:00"),
                                              QDateTime::currentDateTime()));
        }
        if (!WaitFor([&queue] { return queue.waitingWrites() == kWrites; }))
            return 3;
        Say("waiting\n");
        if (!close)
            for (;;)
                ::pause();
        Say("closing\n");
    }
    return 0;
}

// A journal that ends its process right before or right after its removeAt-th removal: the store
// has committed that write then, and the journal still holds it (before) or not (after).
class KillingJournal final : public WriteJournal
{
public:
    KillingJournal(const QString& path, int removeAt, bool before)
        : WriteJournal(path, kPassword), m_removeAt(removeAt), m_before(before)
    {
    }
    bool remove(const QString& id) override
    {
        ++m_removals;
        if (m_removals == m_removeAt && m_before)
            ::raise(SIGKILL);
        const bool removed = WriteJournal::remove(id);
        if (m_removals == m_removeAt && !m_before)
            ::raise(SIGKILL);
        return removed;
    }

private:
    int m_removeAt;
    bool m_before;
    int m_removals = 0;
};

// The child that starts with the file free: it takes up the journal and ends once nothing waits
// (0), unless its journal kills it first.
int TakeUp(const QString& path, int removeAt, bool before)
{
    LocalStore store;
    if (!store.OpenDatabase(path, kPassword))
        return 2;
    StoreQueue queue(store, std::make_unique<KillingJournal>(path, removeAt, before));
    // The journal file goes with its last entry.
    if (!WaitFor([&path] { return !QFileInfo::exists(WriteJournal::PathBeside(path)); }))
        return 3;
    return queue.waitUntilIdle() ? 0 : 4;
}

QString Lianxi(LocalStore& store, const QString& shopId)
{
    for (const ShopRecord& shop : store.AllShops())
        if (shop.shopid == shopId)
            return shop.lianxi;
    return QStringLiteral("<none>");
}

} // namespace

class StoreJournalProcessesTest : public QObject
{
    Q_OBJECT

private slots:
    void everyChangeLandsOnce_data()
    {
        QTest::addColumn<bool>("closed");   // the writing child closes (else it is killed)
        QTest::addColumn<int>("removeAt");  // the taking-up child is killed at this removal (0: not)
        QTest::addColumn<bool>("before");   // right before that removal (else right after)
        QTest::newRow("closed, taken up at once") << true << 0 << false;
        QTest::newRow("killed while waiting, taken up at once") << false << 0 << false;
        QTest::newRow("closed; killed between a contact's commit and its removal") << true << 3 << true;
        QTest::newRow("killed; killed right after a removal") << false << 7 << false;
        QTest::newRow("killed; killed before the settings row's removal") << false << kWrites - kNewShops << true;
        QTest::newRow("closed; killed before the last removal") << true << kWrites << true;
    }

    void everyChangeLandsOnce()
    {
        QFETCH(bool, closed);
        QFETCH(int, removeAt);
        QFETCH(bool, before);

        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString path = dir.filePath(QStringLiteral("shopdata.db"));
        {
            LocalStore store;
            QVERIFY(store.CreateAndOpenDatabase(path, kPassword));
            for (const char* id : {"1", "2", "3"})
                QVERIFY(store.StoreShop(id, {}, QStringLiteral("店主") + id, QStringLiteral("2026-12-1"), {},
                                        QDateTime::currentDateTime()));
        }

        {
            pelvanto::test::StoreWriteLock lock(path, kPassword);
            QVERIFY(lock.isHeld());
            QProcess writer;
            writer.start(QCoreApplication::applicationFilePath(),
                         {QString::fromLatin1(kWriteOption), path, closed ? QStringLiteral("close") : QStringLiteral("wait")});
            QVERIFY(writer.waitForStarted(30000));
            QByteArray said;
            while (!said.contains("waiting\n") && writer.state() == QProcess::Running) {
                writer.waitForReadyRead(1000);
                said += writer.readAllStandardOutput();
            }
            QVERIFY2(said.contains("waiting\n"), said.constData());
            if (!closed)
                ::kill(pid_t(writer.processId()), SIGKILL);
            QVERIFY(writer.waitForFinished(30000));
            if (closed) {
                QCOMPARE(writer.exitStatus(), QProcess::NormalExit);
                QCOMPARE(writer.exitCode(), 0);
            }
            QVERIFY(QFileInfo::exists(WriteJournal::PathBeside(path)));
            // Nothing of it reached the store while the lock was held.
            QCOMPARE(pelvanto::test::StoredShopIds(path, kPassword), QStringList({"1", "2", "3"}));
        }

        if (removeAt > 0) {
            QProcess killed;
            killed.start(QCoreApplication::applicationFilePath(),
                         {QString::fromLatin1(kReplayOption), path, QString::number(removeAt),
                          before ? QStringLiteral("before") : QStringLiteral("after")});
            QVERIFY(killed.waitForFinished(60000));
            QCOMPARE(killed.exitStatus(), QProcess::CrashExit);
        }
        QProcess last;
        last.start(QCoreApplication::applicationFilePath(),
                   {QString::fromLatin1(kReplayOption), path, QStringLiteral("0"), QStringLiteral("after")});
        QVERIFY(last.waitForFinished(60000));
        QCOMPARE(last.exitStatus(), QProcess::NormalExit);
        QCOMPARE(last.exitCode(), 0);

        QVERIFY(!QFileInfo::exists(WriteJournal::PathBeside(path)));
        QCOMPARE(pelvanto::test::IntegrityCheck(path, kPassword), QStringLiteral("ok"));
        LocalStore store;
        QVERIFY(store.OpenDatabase(path, kPassword));
        QCOMPARE(Lianxi(store, QStringLiteral("1")), QString::number(kContactsPerShop));
        QCOMPARE(Lianxi(store, QStringLiteral("2")), QString::number(kContactsPerShop));
        QCOMPARE(Lianxi(store, QStringLiteral("3")), QStringLiteral("0"));
        QCOMPARE(pelvanto::test::StoredShopIds(path, kPassword),
                 QStringList({"1", "2", "3", "10", "11", "12", "13"}));
        QCOMPARE((*store.ReadSettingsRow())[3], QStringLiteral("9"));
        for (int i = 0; i < kNewShops; ++i)
            QCOMPARE(Lianxi(store, QString::number(10 + i)), QStringLiteral("0"));
    }
};

int main(int argc, char* argv[])
{
    if (argc == 4 && std::strcmp(argv[1], kWriteOption) == 0) {
        QCoreApplication application(argc, argv);
        return WriteWhileLocked(QString::fromLocal8Bit(argv[2]), std::strcmp(argv[3], "close") == 0);
    }
    if (argc == 5 && std::strcmp(argv[1], kReplayOption) == 0) {
        QCoreApplication application(argc, argv);
        return TakeUp(QString::fromLocal8Bit(argv[2]), std::atoi(argv[3]), std::strcmp(argv[4], "before") == 0);
    }
    QCoreApplication application(argc, argv);
    StoreJournalProcessesTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_store_journal_processes.moc"
