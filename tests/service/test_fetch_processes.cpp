// The fetch as a program run by a user: killed in the middle of a fetch and started again, and
// run by a user who may not write the store. The test binary runs itself as the child program:
// it opens the store, runs one real fetch against the test's loopback service and writes the
// shop id of every row the window would show to stdout, unbuffered, as the row is shown.

#include "service/FetchWorker.h"
#include "lists/FetchedShop.h"
#include "store/LocalStore.h"
#include "store/StoreQueue.h"
#include "store/WriteJournal.h"
#include "support/FakePlatform.h"
#include "support/LoopbackServer.h"
#include "support/ReachableCopy.h"
#include "support/SqlcipherShell.h"
#include "support/TempStore.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSet>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <cstring>
#include <future>
#include <thread>
#include <unistd.h>

using namespace pelvanto;
using pelvanto::test::LoopbackServer;

namespace {

const QString kPassword = QStringLiteral("5f4dcc3b5a");
constexpr char kChildOption[] = "--fetch";
// Shops stored before the fetch, with ids far above the reply's.
constexpr int kEarlierShops = 3;
constexpr int kEarlierBase = 900000;

QByteArray shopsReply(int count)
{
    QByteArray reply = "{\"data\":[";
    for (int id = 1; id <= count; ++id) {
        if (id != 1)
            reply += ',';
        reply += "{\"shop_id\":\"" + QByteArray::number(id) + "\",\"shop_user_nick\":\"店主" +
                 QByteArray::number(id) +
                 "\",\"shop_add_date\":\"2019-2-27\",\"shop_add_time\":\"2019-2-27 "
                 "8:00:00\",\"babyid\":\"6" +
                 QByteArray::number(id) + "\"}";
    }
    return reply + "]}";
}

class PrintingSink final : public service::FetchSink
{
public:
    void fetchCodes(int, int) override {}
    void addShop(const lists::FetchedShop& shop) override
    {
        const QByteArray line = shop.shopId.toLatin1() + '\n';
        [[maybe_unused]] const ssize_t written =
            ::write(STDOUT_FILENO, line.constData(), size_t(line.size()));
    }
    void serviceInfo(const QString&, const QString&) override {}
    bool askInvalidSignature(const QString&) override { return false; }
};

service::FetchSnapshot snapshotFor(const QString& hostPort, const QString& policy)
{
    service::FetchSnapshot s;
    s.fetchUrlTemplate = QStringLiteral("http://domain/get.php");
    s.serviceHostNames = {hostPort};
    s.dateText = QStringLiteral("2019-3-1");
    s.countText = QStringLiteral("100");
    s.installationId = QStringLiteral("0123456789abcdef");
    s.requestSignature = QStringLiteral("&sign=abc&singkey=123");
    s.dedupeWithLocal = true;
    s.saveToLocal = true;
    s.localDataPolicy = LocalDataRuleFromCode(policy);
    s.today = QDate(2019, 3, 1);
    return s;
}

// The child: one fetch with the store at path. Exits with 2 when the store does not open (the
// program goes on then: its fetch shows rows and stores nothing), else 0.
int fetchOnce(const QString& path, const QString& hostPort, const QString& policy)
{
    int argc = 1;
    char name[] = "fetch-child";
    char* argv[] = {name, nullptr};
    QCoreApplication application(argc, argv);
    store::LocalStore store;
    const bool open = store.OpenDatabase(path, kPassword);
    store::StoreQueue queue(store);
    test::FakeClock clock{QDateTime(QDate(2019, 3, 1), QTime(10, 0, 0))};
    PrintingSink sink;
    service::ServiceConfig config;
    config.totalTimeoutMs = 30000;
    service::FetchWorker worker(snapshotFor(hostPort, policy), config, queue, clock, sink);
    worker.run();
    return open ? 0 : 2;
}

struct Child
{
    // Started under another user (a prefix), the child runs from a copy that user can reach.
    test::ReachableCopy reachable;
    QProcess process;
    QByteArray output;

    void start(const QStringList& prefix, const QString& path, const QString& hostPort, const QString& policy)
    {
        QStringList arguments = prefix;
        const QString program =
            prefix.isEmpty() ? QCoreApplication::applicationFilePath() : arguments.takeFirst();
        if (!prefix.isEmpty())
            arguments.append(reachable.copy(QCoreApplication::applicationFilePath(), QStringLiteral("fetch-child")));
        arguments << QString::fromLatin1(kChildOption) << path << hostPort << policy;
        process.setProcessChannelMode(QProcess::SeparateChannels);
        process.start(program, arguments);
    }
    // Reads until the child has shown at least rows rows or ended.
    void waitForRows(int rows)
    {
        while (output.count('\n') < rows && process.state() == QProcess::Running) {
            process.waitForReadyRead(1000);
            output += process.readAllStandardOutput();
        }
    }
    // The ids of the whole lines written; a line the kill cut off is no report.
    QStringList shownIds()
    {
        output += process.readAllStandardOutput();
        QStringList ids;
        for (const QByteArray& line : output.left(output.lastIndexOf('\n') + 1).split('\n')) {
            if (!line.isEmpty())
                ids.append(QString::fromLatin1(line));
        }
        return ids;
    }
};

QStringList earlierIds()
{
    QStringList ids;
    for (int i = 1; i <= kEarlierShops; ++i)
        ids.append(QString::number(kEarlierBase + i));
    return ids;
}

// Stores the earlier shops, added on addedOn.
void storeEarlierShops(store::LocalStore& store, const QDate& addedOn = QDate(2019, 3, 1))
{
    for (const QString& id : earlierIds())
        store.StoreShop(id, QString(), QStringLiteral("earlier") + id, QStringLiteral("2019-1-1"), QString(),
                        QDateTime(addedOn, QTime(9, 0)));
}

// A store file holding the earlier shops, closed again: the program's processes open it.
QString makeStore(const QTemporaryDir& dir, const QDate& addedOn = QDate(2019, 3, 1))
{
    const QString path = dir.filePath(QStringLiteral("shopdata.db"));
    store::LocalStore store;
    store.CreateAndOpenDatabase(path, kPassword);
    storeEarlierShops(store, addedOn);
    return path;
}

LoopbackServer::Handler answer(const QByteArray& body, int chunkBytes = 0, int chunkDelayMs = 0)
{
    return [=](const LoopbackServer::Request&) {
        LoopbackServer::Reply reply;
        reply.body = body;
        reply.bodyChunkBytes = chunkBytes;
        reply.bodyChunkDelayMs = chunkDelayMs;
        return reply;
    };
}

// Collects the rows of an in-process fetch and stops the worker at one shop until released.
class PausingSink final : public service::FetchSink
{
public:
    explicit PausingSink(QString pauseAt) : m_pauseAt(std::move(pauseAt)) {}
    void fetchCodes(int, int) override {}
    void addShop(const lists::FetchedShop& shop) override
    {
        shown.append(shop.shopId);
        if (shop.shopId == m_pauseAt) {
            reached.set_value();
            resume.get_future().wait();
        }
    }
    void serviceInfo(const QString&, const QString&) override {}
    bool askInvalidSignature(const QString&) override { return false; }

    QStringList shown; // read after the worker ended
    std::promise<void> reached;
    std::promise<void> resume;

private:
    QString m_pauseAt;
};

QStringList ids(int from, int to)
{
    QStringList list;
    for (int i = from; i <= to; ++i)
        list.append(QString::number(i));
    return list;
}

} // namespace

class FetchProcessesTest : public QObject
{
    Q_OBJECT

private slots:
    // The program is killed at some point of a fetch and started again. The file passes its
    // integrity check; every row the window showed is stored, except at most the one whose store
    // the kill interrupted; nothing is stored that was not shown; the earlier shops are intact;
    // and the restarted program's fetch shows exactly the shops not stored yet and stores them.
    void killedMidFetchAndRestarted_data()
    {
        QTest::addColumn<int>("killAfterRows"); // -1: while the reply is still arriving
        QTest::addColumn<QString>("policy");
        QTest::newRow("while the reply arrives") << -1 << "2";
        QTest::newRow("after the first row") << 1 << "2";
        QTest::newRow("early") << 300 << "2";
        QTest::newRow("late") << 2500 << "2";
        // The earlier shops are old enough to be aged out right after the last row.
        QTest::newRow("around the age-out") << 3000 << "1";
    }
    void killedMidFetchAndRestarted()
    {
        QFETCH(int, killAfterRows);
        QFETCH(QString, policy);
        constexpr int shops = 3000;
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const bool ageOut = policy == QLatin1String("1");
        const QString path = makeStore(dir, ageOut ? QDate(2019, 2, 1) : QDate(2019, 3, 1));
        const QByteArray body = shopsReply(shops);
        LoopbackServer service(killAfterRows < 0 ? answer(body, 1000, 200) : answer(body));
        const QString hostPort = QString::fromLatin1(service.hostPort());

        Child child;
        child.start({}, path, hostPort, policy);
        QVERIFY(child.process.waitForStarted(30000));
        if (killAfterRows < 0)
            QVERIFY(service.waitForRequests(1, 30000));
        else
            child.waitForRows(killAfterRows);
        QVERIFY2(child.process.state() == QProcess::Running || killAfterRows == shops,
                 "the child ended before it could be killed");
        ::kill(pid_t(child.process.processId()), SIGKILL);
        QVERIFY(child.process.waitForFinished(30000));
        const QStringList shown = child.shownIds();
        QVERIFY(shown.size() >= qMax(0, killAfterRows));
        if (killAfterRows < shops)
            QVERIFY2(shown.size() < shops, "the kill came after the last row");

        QCOMPARE(test::IntegrityCheck(path, kPassword), QStringLiteral("ok"));
        const QStringList storedList = test::StoredShopIds(path, kPassword);
        const QSet<QString> stored(storedList.begin(), storedList.end());
        const QSet<QString> shownSet(shown.begin(), shown.end());
        for (int i = 0; i + 1 < shown.size(); ++i)
            QVERIFY2(stored.contains(shown[i]),
                     qPrintable(QStringLiteral("shown shop %1 is lost").arg(shown[i])));
        QSet<QString> newlyStored = stored;
        const QStringList earlier = earlierIds();
        const QSet<QString> earlierSet(earlier.begin(), earlier.end());
        newlyStored.subtract(earlierSet);
        QVERIFY2((newlyStored - shownSet).isEmpty(), "a shop is stored that the window never showed");
        // The age-out is one statement: the earlier shops are either all there or all gone.
        const int earlierLeft = int((stored & earlierSet).size());
        QVERIFY2(earlierLeft == kEarlierShops || (ageOut && earlierLeft == 0),
                 qPrintable(QString::number(earlierLeft)));
        if (!ageOut)
            QCOMPARE(earlierLeft, kEarlierShops);

        // Started again: the store opens with the right key and the next fetch completes it.
        service.setHandler(answer(body));
        Child again;
        again.start({}, path, hostPort, policy);
        QVERIFY(again.process.waitForFinished(60000));
        QCOMPARE(again.process.exitCode(), 0);
        QCOMPARE(again.shownIds().size(), shops - int(newlyStored.size()));
        QCOMPARE(test::IntegrityCheck(path, kPassword), QStringLiteral("ok"));
        QCOMPARE(test::StoredShopIds(path, kPassword).size(), shops + (ageOut ? 0 : kEarlierShops));
    }

    // Another program takes the store's write lock in the middle of a fetch and keeps it: the
    // shops stored before stay, the rest are shown and wait to be stored (the fetch waits out the
    // lock once rather than once per shop), a second fetch counts the waiting ones as known, and
    // once the lock goes every shop is stored.
    void storeLockedInTheMiddleOfAFetch()
    {
        test::TempStore temp{kPassword};
        QVERIFY(temp.isReady());
        storeEarlierShops(temp.store());
        const QString& path = temp.path();
        LoopbackServer service(answer(shopsReply(10)));
        store::LocalStore& store = temp.store();
        store::StoreQueue queue(store, std::make_unique<store::WriteJournal>(path, kPassword));
        test::FakeClock clock{QDateTime(QDate(2019, 3, 1), QTime(10, 0, 0))};
        const auto snapshot = snapshotFor(QString::fromLatin1(service.hostPort()), QStringLiteral("1"));

        PausingSink sink(QStringLiteral("4"));
        service::FetchWorker worker(snapshot, {}, queue, clock, sink);
        service::FetchOutcome outcome;
        std::thread thread([&] { outcome = worker.run(); });
        QCOMPARE(sink.reached.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
        auto other = std::make_unique<test::StoreWriteLock>(path, kPassword);
        const bool held = other->isHeld();
        QElapsedTimer elapsed;
        elapsed.start();
        sink.resume.set_value();
        thread.join();
        QVERIFY(held);
        // One busy time-out (5 s), not one for each of the seven shops left.
        QVERIFY2(elapsed.elapsed() < 15000, qPrintable(QString::number(elapsed.elapsed())));
        QCOMPARE(sink.shown, ids(1, 10));
        QCOMPARE(outcome.stored, 3);
        QCOMPARE(outcome.waitingToStore, 7);
        QCOMPARE(test::StoredShopIds(path, kPassword), ids(1, 3) + earlierIds());

        // The same shops again while they wait: de-duplication knows every one of them.
        PausingSink next(QString{});
        service::FetchWorker again(snapshot, {}, queue, clock, next);
        const service::FetchOutcome second = again.run();
        QCOMPARE(next.shown, QStringList());
        QCOMPARE(second.alreadyStored, 10);

        other.reset();
        QTRY_COMPARE_WITH_TIMEOUT(test::StoredShopIds(path, kPassword), ids(1, 10) + earlierIds(), 10000);
        QTRY_COMPARE(queue.waitingWrites(), 0);
        QCOMPARE(test::IntegrityCheck(path, kPassword), QStringLiteral("ok"));
    }

    // A user who may not write the store: the fetch shows every row, stores none, does not wait
    // for each of them, and leaves the file as it was. Run as the unprivileged user "nobody".
    void storeTheUserMayNotWrite_data()
    {
        QTest::addColumn<bool>("readOnlyFile");
        QTest::addColumn<bool>("readOnlyFolder");
        QTest::newRow("read-only file") << true << false;
        QTest::newRow("read-only folder") << false << true;
        QTest::newRow("both") << true << true;
    }
    void storeTheUserMayNotWrite()
    {
        QFETCH(bool, readOnlyFile);
        QFETCH(bool, readOnlyFolder);
        if (::geteuid() != 0 || !QFileInfo::exists(QStringLiteral("/usr/bin/setpriv")))
            QSKIP("needs root and setpriv to run the program as another user");
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString path = makeStore(dir);
        const auto all = QFileDevice::ReadOwner | QFileDevice::ReadGroup | QFileDevice::ReadOther;
        const auto enter = QFileDevice::ExeOwner | QFileDevice::ExeGroup | QFileDevice::ExeOther;
        const auto write = QFileDevice::WriteOwner | QFileDevice::WriteGroup | QFileDevice::WriteOther;
        QVERIFY(QFile::setPermissions(path, readOnlyFile ? all : all | write));
        QVERIFY(QFile::setPermissions(dir.path(), readOnlyFolder ? all | enter : all | enter | write));
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QByteArray bytesBefore = file.readAll();
        file.close();

        LoopbackServer service(answer(shopsReply(20)));
        Child child;
        QElapsedTimer elapsed;
        elapsed.start();
        child.start({QStringLiteral("/usr/bin/setpriv"), QStringLiteral("--reuid=65534"),
                     QStringLiteral("--regid=65534"), QStringLiteral("--clear-groups")},
                    path, QString::fromLatin1(service.hostPort()), QStringLiteral("1"));
        QVERIFY(child.process.waitForFinished(60000));
        if (child.process.exitCode() == 126 || child.process.exitCode() == 127)
            QSKIP("the test binary cannot be run by another user here");
        QCOMPARE(child.process.exitStatus(), QProcess::NormalExit);
        QCOMPARE(child.process.exitCode(), 0); // the store opens: the history can still be read
        QVERIFY2(elapsed.elapsed() < 15000, qPrintable(QString::number(elapsed.elapsed())));
        QCOMPARE(child.shownIds().size(), 20);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll(), bytesBefore);
        file.close();
        QVERIFY(!QFileInfo::exists(path + QStringLiteral("-wal")));

        // The owner's next fetch shows the same shops again and stores them.
        QVERIFY(QFile::setPermissions(dir.path(), all | enter | write));
        QVERIFY(QFile::setPermissions(path, all | write));
        Child owner;
        owner.start({}, path, QString::fromLatin1(service.hostPort()), QStringLiteral("2"));
        QVERIFY(owner.process.waitForFinished(60000));
        QCOMPARE(owner.process.exitCode(), 0);
        QCOMPARE(owner.shownIds().size(), 20);
        QCOMPARE(test::StoredShopIds(path, kPassword).size(), 20 + kEarlierShops);
        QCOMPARE(test::IntegrityCheck(path, kPassword), QStringLiteral("ok"));
    }
};

int main(int argc, char* argv[])
{
    if (argc == 5 && std::strcmp(argv[1], kChildOption) == 0)
        return fetchOnce(QString::fromLocal8Bit(argv[2]), QString::fromLocal8Bit(argv[3]),
                         QString::fromLocal8Bit(argv[4]));
    QCoreApplication application(argc, argv);
    FetchProcessesTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_fetch_processes.moc"
