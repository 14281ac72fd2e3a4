// The store as other processes see it: a process killed in the middle of storing shops must leave
// a sound file that holds every row it had committed, and a store made by one user must be
// readable by another who may not write its folder. The test binary runs itself as the child.

#include "store/LocalStore.h"
#include "store/RawDatabase.h"
#include "support/ReachableCopy.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QProcess>
#include <QSet>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <unistd.h>

using namespace pelvanto::store;
using pelvanto::store::test::RawDatabase;

namespace {

const QString kPassword = QStringLiteral("5f4dcc3b5a");
constexpr char kChildOption[] = "--store-shops";
constexpr char kCountOption[] = "--count-shops";
constexpr int kShops = 10000;

// The child: stores kShops shops one by one and writes the id of each committed one to stdout,
// unbuffered, right after its commit.
int storeShopsAndReport(const QString& path)
{
    LocalStore store;
    if (!store.OpenDatabase(path, kPassword))
        return 2;
    const QDateTime added = QDateTime::currentDateTime();
    for (int id = 1; id <= kShops; ++id) {
        const QString n = QString::number(id);
        if (!store.StoreShop(n, QStringLiteral("6") + n, QStringLiteral("店主") + n,
                             QStringLiteral("2019-2-27"), QStringLiteral("2019-2-27 8:05:00"), added)) {
            return 3;
        }
        const QByteArray line = n.toLatin1() + '\n';
        if (::write(STDOUT_FILENO, line.constData(), size_t(line.size())) != line.size())
            return 4;
    }
    return 0;
}

// The child of the other user: prints the number of stored shops, or exits with 2 when the store
// does not open.
int countShops(const QString& path)
{
    LocalStore store;
    if (!store.OpenDatabase(path, kPassword))
        return 2;
    std::printf("%d\n", int(store.AllShops().size()));
    return 0;
}

} // namespace

class LocalStoreProcessesTest : public QObject
{
    Q_OBJECT

private slots:
    void killedWhileStoringKeepsEveryCommittedRow_data()
    {
        QTest::addColumn<int>("killAfter");
        QTest::newRow("right after the start") << 1;
        QTest::newRow("early") << 1500;
        QTest::newRow("late") << 6000;
    }

    void killedWhileStoringKeepsEveryCommittedRow()
    {
        QFETCH(int, killAfter);
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString path = dir.filePath(QStringLiteral("shopdata.db"));
        QVERIFY(LocalStore::CreateDatabase(path, kPassword));

        QProcess child;
        child.setProcessChannelMode(QProcess::SeparateChannels);
        child.start(QCoreApplication::applicationFilePath(), {QString::fromLatin1(kChildOption), path});
        QVERIFY(child.waitForStarted(30000));

        QByteArray output;
        while (output.count('\n') < killAfter && child.state() == QProcess::Running) {
            child.waitForReadyRead(1000);
            output += child.readAllStandardOutput();
        }
        QVERIFY2(child.state() == QProcess::Running, "the child ended before it could be killed");
        ::kill(pid_t(child.processId()), SIGKILL);
        QVERIFY(child.waitForFinished(30000));
        output += child.readAllStandardOutput();
        QCOMPARE(child.exitStatus(), QProcess::CrashExit);

        // Only whole lines are reports; a line cut by the kill is not.
        QSet<QString> reported;
        const QList<QByteArray> lines = output.left(output.lastIndexOf('\n') + 1).split('\n');
        for (const QByteArray& line : lines) {
            if (!line.isEmpty())
                reported.insert(QString::fromLatin1(line));
        }
        QVERIFY(reported.size() >= killAfter);
        QVERIFY2(reported.size() < kShops, "the kill came after the last row");

        // The killed child left its log behind: the reopening below has to recover from it.
        QVERIFY(QFileInfo::exists(path + QStringLiteral("-wal")));
        {
            RawDatabase raw(path, kPassword);
            QCOMPARE(raw.rows(QStringLiteral("pragma integrity_check")), QList<QStringList>{{"ok"}});
        }
        LocalStore store;
        QVERIFY(store.OpenDatabase(path, kPassword));
        QSet<QString> stored;
        for (const ShopRecord& row : store.AllShops())
            stored.insert(row.shopid);
        for (const QString& id : reported)
            QVERIFY2(stored.contains(id), qPrintable(QStringLiteral("committed shop %1 is lost").arg(id)));
        // At most the row whose report the kill cut off is stored without a report.
        QVERIFY(stored.size() <= reported.size() + 1);
        // The file takes new rows after the restart.
        QVERIFY(store.StoreShop(QStringLiteral("99999"), "", QStringLiteral("after"), "", "",
                                QDateTime::currentDateTime()));
    }

    void storeOfAnotherUserCanBeRead()
    {
        // An administrator's run made the store in the program folder; a user who may read the
        // file but not write the folder must still see the history.
        if (::geteuid() != 0 || !QFileInfo::exists(QStringLiteral("/usr/bin/setpriv")))
            QSKIP("needs root and setpriv to run a child as another user");
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString path = dir.filePath(QStringLiteral("shopdata.db"));
        QVERIFY(LocalStore::CreateDatabase(path, kPassword));
        {
            LocalStore store;
            QVERIFY(store.OpenDatabase(path, kPassword));
            for (const char* id : {"1", "2", "3"})
                QVERIFY(
                    store.StoreShop(id, "", QStringLiteral("k") + id, "", "", QDateTime::currentDateTime()));
        }
        const auto readable = QFileDevice::ReadOwner | QFileDevice::ReadGroup | QFileDevice::ReadOther;
        const auto enterable = QFileDevice::ExeOwner | QFileDevice::ExeGroup | QFileDevice::ExeOther;
        QVERIFY(QFile::setPermissions(dir.path(), readable | enterable | QFileDevice::WriteOwner));
        QVERIFY(QFile::setPermissions(path, readable | QFileDevice::WriteOwner));

        // From a copy that user can reach: the build may lie in a folder only its owner can enter.
        pelvanto::test::ReachableCopy reachable;
        const QString program = reachable.copy(QCoreApplication::applicationFilePath(), QStringLiteral("count-child"));
        QVERIFY(!program.isEmpty());
        QProcess child;
        child.start(QStringLiteral("/usr/bin/setpriv"),
                    {"--reuid=65534", "--regid=65534", "--clear-groups", program, QString::fromLatin1(kCountOption), path});
        QVERIFY(child.waitForFinished(30000));
        if (child.exitCode() == 126 || child.exitCode() == 127)
            QSKIP("the test binary cannot be run by another user here");
        QCOMPARE(child.exitStatus(), QProcess::NormalExit);
        QCOMPARE(child.exitCode(), 0);
        QCOMPARE(child.readAllStandardOutput().trimmed(), QByteArray("3"));
    }
};

int main(int argc, char* argv[])
{
    if (argc == 3 && std::strcmp(argv[1], kChildOption) == 0)
        return storeShopsAndReport(QString::fromLocal8Bit(argv[2]));
    if (argc == 3 && std::strcmp(argv[1], kCountOption) == 0)
        return countShops(QString::fromLocal8Bit(argv[2]));
    QCoreApplication application(argc, argv);
    LocalStoreProcessesTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_local_store_processes.moc"
