/*
 * Starts the service executable as a child process and drives it over loopback with the program's
 * own handshake and fetch classes, so both ends of the protocol are checked together.
 * ServiceProcess learns the child's address from its first output line; Handshake then fills a
 * ProgramState, whose URL template, host names and shoper value go into a FetchSnapshot. A
 * FetchWorker runs on that snapshot, reports to a CollectingSink and stores through a StoreQueue,
 * and the tests compare the sink's rows with the store. The import test leaves the handshake out
 * and fills the snapshot by hand. Signatures carry the current time, so they are made shortly
 * before use.
 */
#include "core/ProgramState.h"
#include "lists/FetchedShop.h"
#include "platform/MessageBoxes.h"
#include "service/FetchWorker.h"
#include "service/JsonDocument.h"
#include "service/RequestSignature.h"
#include "service/ServiceConfig.h"
#include "service/ServiceHandshake.h"
#include "store/LocalStore.h"
#include "store/StoreQueue.h"
#include "store/WriteJournal.h"
#include "support/SqlcipherShell.h"
#include "support/FakePlatform.h"
#include "support/LoopbackServer.h"
#include "support/ScriptedMessageBoxes.h"
#include "support/TempStore.h"
#include "support/TestTlsCertificate.h"

#include <httplib.h>

#include <QDateTime>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <csignal>
#include <set>

using namespace pelvanto;

namespace {

const QString Service = QStringLiteral(PELVANTO_SERVICE_EXECUTABLE);
// Sixteen lower-case hexadecimal digits. The service ties a signature to this id, so a request for
// another installation has to be signed anew.
const QString Installation = QStringLiteral("0123456789abcdef");

// pelvanto-service as a child process on a free loopback port.
class ServiceProcess
{
public:
    // Port 0 lets the system pick a free port. If the child does not start or names no address,
    // hostPort() stays empty, so a test checks it before going on.
    explicit ServiceProcess(const QString& database, const QStringList& extra = {})
    {
        m_process.start(Service, QStringList{"--listen", "127.0.0.1:0", "--database", database} + extra);
        if (!m_process.waitForStarted(10000))
            return;
        // The first line names the address; demo data is made before it.
        for (int i = 0; i < 600 && !m_process.canReadLine(); ++i)
            m_process.waitForReadyRead(100);
        // The loop above waits at most 600 times 100 ms, about a minute. With no line to read the
        // text is empty, the pattern fails and the address stays empty.
        const QString line = QString::fromUtf8(m_process.readLine()).trimmed();
        const auto match =
            QRegularExpression(QStringLiteral("listening on (127\\.0\\.0\\.1:\\d+)$")).match(line);
        if (match.hasMatch())
            m_hostPort = match.captured(1);
    }
    // Also runs when a failed check leaves a test early, so no child outlives its test. A child
    // that has already ended is left alone; a running one gets ten seconds to stop before it is
    // killed.
    ~ServiceProcess()
    {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.terminate();
            if (!m_process.waitForFinished(10000))
                m_process.kill();
        }
    }
    QString hostPort() const { return m_hostPort; }
    QProcess& process() { return m_process; }

private:
    QProcess m_process;
    QString m_hostPort;
};

// Keeps what a FetchWorker reports, in the order of the calls, for checks after run() has
// returned. Use a new sink for each fetch whose rows are counted, since nothing here clears the
// lists.
class CollectingSink final : public service::FetchSink
{
public:
    void fetchCodes(int, int) override {}
    // Stores the row as the shop list shows it, so the tests address columns by number: 1 is the
    // nickname, 2 the online state, 5 the shop id and 8 the shop name.
    void addShop(const lists::FetchedShop& shop) override { rows.append(lists::ShopListCells(shop)); }
    void serviceInfo(const QString& software, const QString& shoper) override
    {
        softwareName = software;
        shoperValue = shoper;
    }
    // Answering false declines the offered clock change, so the refused fetch ends there; the
    // question is kept to be counted.
    bool askInvalidSignature(const QString& message) override
    {
        questions.append(message);
        return false;
    }
    QList<QStringList> rows;
    QStringList questions;
    QString softwareName;
    QString shoperValue;
};

// Takes the time as a parameter so that a test can sign as a client with a wrong clock. The
// multipliers come from the build's configuration, and the result is a piece of query string, not
// a bare digest.
QString SignatureAt(qint64 msSinceEpoch, const QString& installation = Installation)
{
    const auto config = service::ServiceConfig::FromBuild();
    return service::ComputeRequestSignature(msSinceEpoch, installation, config.signatureMultiplier1,
                                            config.signatureMultiplier2);
}

// Writes month and day without leading zeros, as the program does: the fifth of March ends in
// "-3-5", not "-03-05".
QString ProgramToday()
{
    const QDate d = QDate::currentDate();
    return QStringLiteral("%1-%2-%3").arg(d.year()).arg(d.month()).arg(d.day());
}

// The program's startup handshake with config, for Installation signed now; state gets what it
// learns, captions the window captions it sets.
bool Handshake(const service::ServiceConfig& config, ProgramState& state, QStringList* captions = nullptr)
{
    // Id and signature have to be in the state before the call below, which reads both from there.
    state.InstallationId = Installation;
    state.RequestSignature = SignatureAt(QDateTime::currentMSecsSinceEpoch());
    service::JsonDocument document;
    test::ScriptedMessageBoxes boxes;
    test::FakeClock clock;
    // The pointer is captured by value and may be null; captions are then dropped.
    service::HandshakeContext context{boxes, clock, [captions](const QString& c) {
                                          if (captions)
                                              captions->append(c);
                                      }};
    const service::HandshakeResult result =
        service::ServiceHandshake(config, state.InstallationId, state.RequestSignature, document, context);
    // ServiceHandshake only returns its findings; this step carries them into the state that later
    // fetch snapshots are filled from. It also runs for an unanswered result, which the return
    // value tells apart.
    service::ApplyHandshakeResult(result, state);
    return result.answered();
}

// Gives the exit code, or -1 after a crash, a value that cannot be mistaken for the codes 0, 2 and
// 3 the tests expect. Pass out or err only where the text matters; an earlier content is replaced.
int Run(const QStringList& arguments, QByteArray* out = nullptr, QByteArray* err = nullptr)
{
    QProcess p;
    p.start(Service, arguments);
    p.waitForFinished(60000);
    if (out)
        *out = p.readAllStandardOutput();
    if (err)
        *err = p.readAllStandardError();
    return p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
}

} // namespace

// Each slot makes its own temporary directory and database, so the slots do not depend on their
// order.
class ShopServiceProcessTest : public QObject
{
    Q_OBJECT

private slots:
    void helpAndBadArguments()
    {
        QByteArray out;
        QCOMPARE(Run({"--help"}, &out), 0);
        // The word looked for is also the failure message, so a failed run names the option that
        // the help text lacks.
        for (const char* word :
             {"--listen HOST:PORT", "--database DB", "--demo-data", "--config FILE", "import"})
            QVERIFY2(out.contains(word), word);
        QByteArray err;
        // Each of the three calls gets past the check that stopped the one before: first no
        // address, then no database, then a configuration file that does not exist. All of them
        // end with 2 and say why on standard error.
        QCOMPARE(Run({}, nullptr, &err), 2);
        QVERIFY(err.contains("--listen is required"));
        QCOMPARE(Run({"--listen", "127.0.0.1:0"}, nullptr, &err), 2);
        QVERIFY2(err.contains("no database"), err.constData());
        QTemporaryDir dir;
        QCOMPARE(Run({"--listen", "127.0.0.1:0", "--database", dir.filePath("x.db"), "--config",
                      dir.filePath("missing.conf")},
                     nullptr, &err),
                 2);
        QVERIFY(err.contains("missing.conf"));
    }

    // The program's own startup handshake and fetch worker against the real service with demo data.
    void theProgramsClientAgainstTheService()
    {
        QTemporaryDir dir;
        QFile conf(dir.filePath("service.conf"));
        QVERIFY(conf.open(QIODevice::WriteOnly));
        conf.write("software = 新店宝\nshoper = e2e\n");
        // Closing writes the buffered text out; the service reads the file when it starts on the
        // next line.
        conf.close();
        // Declared after dir, so the child is stopped before the directory with its database is
        // removed.
        ServiceProcess service(dir.filePath("service.db"), {"--demo-data", "--config", conf.fileName()});
        QVERIFY2(!service.hostPort().isEmpty(), service.process().readAllStandardError().constData());

        // Startup: the handshake against the primary endpoint.
        auto config = service::ServiceConfig::FromBuild();
        config.primaryHost = service.hostPort();
        {
            // Lives only for this block, while its address stays behind as the fallback host. An
            // answer to the handshake therefore has to come from the primary host.
            test::LoopbackServer gone;
            config.fallbackHost = QString::fromLatin1(gone.hostPort());
        }
        config.totalTimeoutMs = 20000;
        ProgramState state;
        QStringList captions;
        QVERIFY(Handshake(config, state, &captions));
        test::FakeClock clock;
        QCOMPARE(state.FetchUrlTemplate, QStringLiteral("http://domain/newtaobao/get.php"));
        // The configuration file names no public host, so the service gives its listening address,
        // with the port the system picked. The template has only the word "domain" in the host's
        // place, so the fetches depend on this list.
        QCOMPARE(state.ServiceHostNames, QStringList{service.hostPort()});
        QCOMPARE(state.SoftwareName, QStringLiteral("新店宝"));
        QCOMPARE(state.ShoperValue, QStringLiteral("e2e"));
        QVERIFY(!captions.isEmpty());
        QVERIFY(captions.last().startsWith(QStringLiteral("新店宝")));

        // Two fetches of 15 shops opened today or before, with local de-duplication and saving on.
        test::TempStore localStore;
        QVERIFY(localStore.isReady());
        store::LocalStore& local = localStore.store();
        // The queue works on the store object, so it is declared after it and destroyed first.
        store::StoreQueue localQueue(local);
        service::FetchSnapshot snapshot;
        snapshot.fetchUrlTemplate = state.FetchUrlTemplate;
        snapshot.serviceHostNames = state.ServiceHostNames;
        snapshot.installationId = Installation;
        snapshot.shoperValue = state.ShoperValue;
        snapshot.dateText = ProgramToday();
        snapshot.countText = QStringLiteral("15");
        snapshot.randomDaysSetting = QStringLiteral("3");
        snapshot.dedupeWithLocal = true;
        snapshot.saveToLocal = true;
        snapshot.localDataPolicy = LocalDataRule::KeepAll;
        snapshot.today = QDate::currentDate();
        // Kept across both rounds: inserting an id a second time gives false, which catches a shop
        // repeated within a reply as well as one handed out again in the second round.
        std::set<QString> seen;
        for (int round = 0; round < 2; ++round) {
            // Signed anew each round, since the service compares the stamp with its own clock.
            snapshot.requestSignature = SignatureAt(QDateTime::currentMSecsSinceEpoch());
            CollectingSink sink;
            service::FetchWorker worker(snapshot, config, localQueue, clock, sink);
            worker.run();
            QVERIFY(sink.questions.isEmpty());
            QCOMPARE(sink.rows.size(), 15);
            QCOMPARE(sink.softwareName, QStringLiteral("新店宝"));
            for (const QStringList& row : sink.rows) {
                QCOMPARE(row.size(), 14);
                QVERIFY2(!row[1].isEmpty(), "nickname");
                QVERIFY(row[2] == QStringLiteral("在线") || row[2] == QStringLiteral("离线"));
                bool numeric = false;
                // The comparison runs first and sets numeric, which is then read; text that is not
                // a number fails on both counts.
                QVERIFY(row[5].toInt(&numeric) > 0 && numeric);
                QVERIFY2(seen.insert(row[5]).second, qPrintable(row[5]));
                QVERIFY(!row[8].isEmpty());
                // An unlocked fetch fills up from earlier days, and in the first days of January
                // those lie in the previous year.
                QVERIFY(row[12].startsWith(QString::number(QDate::currentDate().year())) ||
                        row[12].startsWith(QString::number(QDate::currentDate().year() - 1)));
            }
        }
        // Two rounds of 15 different shops give 30 records, so none was lost on the way into the
        // store or merged with another.
        QCOMPARE(local.AllShops().size(), 30);

        // A clock an hour off: the service refuses, the program offers the service's time.
        snapshot.requestSignature = SignatureAt(QDateTime::currentMSecsSinceEpoch() - 3600 * 1000);
        // The signature just made is 3600 * 1000 ms, one hour, in the past. The new sink starts
        // empty, so the rows of the two good rounds do not count here.
        CollectingSink refused;
        service::FetchWorker worker(snapshot, config, localQueue, clock, refused);
        worker.run();
        QCOMPARE(refused.rows.size(), 0);
        // Exactly one question: the sink says no, and the worker does not ask again. The store
        // still holds 30 shops afterwards.
        QCOMPARE(refused.questions.size(), 1);
        QVERIFY(refused.questions[0].contains(QString::number(QDate::currentDate().year())));
        QCOMPARE(local.AllShops().size(), 30);
    }

    // Another program holds the local store while a fetch brings 20 shops. The service hands
    // shops to an installation once, so they must not be dropped: they wait to be stored, another
    // installation's fetch of the same shops counts them as known meanwhile, and once the lock is
    // gone they are in the store, where the next fetch's de-duplication finds them.
    void shopsFetchedWhileTheStoreIsHeldAreKept()
    {
        QTemporaryDir dir;
        ServiceProcess service(dir.filePath("service.db"), {"--demo-data"});
        QVERIFY2(!service.hostPort().isEmpty(), service.process().readAllStandardError().constData());
        auto config = service::ServiceConfig::FromBuild();
        config.primaryHost = service.hostPort();
        config.fallbackHost = service.hostPort();
        config.totalTimeoutMs = 20000;
        ProgramState state;
        QVERIFY(Handshake(config, state));
        test::FakeClock clock{QDateTime::currentDateTime()};

        test::TempStore localStore;
        QVERIFY(localStore.isReady());
        // The journal gets the store's own path and password, and the queue takes ownership of it.
        store::StoreQueue queue(localStore.store(),
                                std::make_unique<store::WriteJournal>(localStore.path(), localStore.password()));
        // All fetches in this test ask for the same day and the same count, so a new installation
        // is handed the very shops the first one got. The counts of known shops below rest on
        // that.
        const QDate yesterday = QDate::currentDate().addDays(-1);
        // Runs one whole fetch and returns its outcome once the sink is filled. The signature is
        // made for the installation passed in, because one made for another id is refused.
        auto fetch = [&](const QString& installation, CollectingSink& sink) {
            service::FetchSnapshot snapshot;
            snapshot.fetchUrlTemplate = state.FetchUrlTemplate;
            snapshot.serviceHostNames = state.ServiceHostNames;
            snapshot.installationId = installation;
            snapshot.shoperValue = state.ShoperValue;
            snapshot.requestSignature = SignatureAt(QDateTime::currentMSecsSinceEpoch(), installation);
            snapshot.dateText = QStringLiteral("%1-%2-%3").arg(yesterday.year()).arg(yesterday.month()).arg(yesterday.day());
            snapshot.countText = QStringLiteral("20");
            snapshot.dedupeWithLocal = true;
            snapshot.saveToLocal = true;
            snapshot.localDataPolicy = LocalDataRule::KeepAll;
            snapshot.today = QDate::currentDate();
            return service::FetchWorker(snapshot, config, queue, clock, sink).run();
        };
        QStringList firstIds;
        {
            // Holds the store until the end of this block; the queue can write the waiting shops
            // only after that.
            test::StoreWriteLock lock(localStore.path(), localStore.password());
            QVERIFY(lock.isHeld());
            CollectingSink sink;
            const service::FetchOutcome outcome = fetch(Installation, sink);
            QCOMPARE(outcome.kind, service::FetchOutcome::Kind::Answered);
            QCOMPARE(sink.rows.size(), 20);
            // All 20 are shown and counted as waiting, none as stored: a store that cannot be
            // written does not turn an answered fetch into a failed one.
            QCOMPARE(outcome.waitingToStore, 20);
            QCOMPARE(outcome.stored, 0);
            for (const QStringList& row : sink.rows)
                firstIds.append(row[5]);
            // The same shops, handed to a second installation: known, though not stored yet.
            CollectingSink other;
            const service::FetchOutcome second = fetch(QStringLiteral("fedcba9876543210"), other);
            QCOMPARE(other.rows.size(), 0);
            QCOMPARE(second.alreadyStored, 20);
            // The store can still be read and is empty, so the 20 shops counted as known above
            // were recognised from the queue and not from the store.
            QVERIFY(localStore.store().AllShops().isEmpty());
        }
        // The waiting shops are written some time after the lock is gone, so the count is polled
        // for up to ten seconds instead of being compared once.
        QTRY_COMPARE_WITH_TIMEOUT(localStore.store().AllShops().size(), 20, 10000);
        QStringList stored;
        for (const store::ShopRecord& shop : localStore.store().AllShops())
            stored.append(shop.shopid);
        // The reply and the store may list the shops in different orders. Both id lists are sorted
        // as text, so the comparison still notices a lost, foreign or doubled shop.
        std::sort(stored.begin(), stored.end());
        std::sort(firstIds.begin(), firstIds.end());
        QCOMPARE(stored, firstIds);

        // A third installation is handed the same shops: the store knows them now.
        CollectingSink third;
        QCOMPARE(fetch(QStringLiteral("00112233445566ff"), third).alreadyStored, 20);
        QCOMPARE(third.rows.size(), 0);
        // The first installation gets new ones, stored at once.
        CollectingSink again;
        const service::FetchOutcome next = fetch(Installation, again);
        // The service remembers what this installation had, so it hands out the next 20 shops.
        // With no lock in the way they are stored during the fetch, and 20 + 20 gives the 40
        // below.
        QCOMPARE(again.rows.size(), 20);
        QCOMPARE(next.stored, 20);
        QCOMPARE(localStore.store().AllShops().size(), 40);
    }

    // Served over TLS, the handshake names an https fetch endpoint, and the program, built to speak
    // https to its service, does its handshake and fetches through TLS; a client speaking plain
    // HTTP to that port gets no answer, and takes no worker.
    void theProgramsClientOverTls()
    {
        const auto& certificate = test::TestTlsCertificate::instance();
        QVERIFY(certificate.isValid());
        QTemporaryDir dir;
        ServiceProcess service(
            dir.filePath("service.db"),
            {"--demo-data", "--tls-cert", certificate.certificatePath(), "--tls-key", certificate.keyPath()});
        QVERIFY2(!service.hostPort().isEmpty(), service.process().readAllStandardError().constData());

        auto config = service::ServiceConfig::FromBuild();
        config.scheme = QStringLiteral("https");
        // The client gets the test certificate as its CA file, which lets it verify the service it
        // connects to.
        config.caInfoPath = certificate.certificatePath().toLocal8Bit();
        config.primaryHost = service.hostPort();
        config.fallbackHost = service.hostPort();
        config.totalTimeoutMs = 20000;
        ProgramState state;
        QVERIFY(Handshake(config, state));
        test::FakeClock clock;
        QCOMPARE(state.FetchUrlTemplate, QStringLiteral("https://domain/newtaobao/get.php"));

        // Plain HTTP on the TLS port: no answer, and the service goes on.
        {
            httplib::Client plain("127.0.0.1", service.hostPort().section(QLatin1Char(':'), 1).toInt());
            plain.set_read_timeout(10, 0);
            const auto r = plain.Get("/healthz");
            // No reply at all and an error status both count as refused; only a 200 would mean
            // that plain HTTP was served here.
            QVERIFY(!r || r->status != 200);
        }

        test::TempStore localStore;
        QVERIFY(localStore.isReady());
        store::LocalStore& local = localStore.store();
        store::StoreQueue localQueue(local);
        service::FetchSnapshot snapshot;
        snapshot.fetchUrlTemplate = state.FetchUrlTemplate;
        snapshot.serviceHostNames = state.ServiceHostNames;
        snapshot.installationId = Installation;
        snapshot.shoperValue = state.ShoperValue;
        snapshot.requestSignature = SignatureAt(QDateTime::currentMSecsSinceEpoch());
        snapshot.dateText = ProgramToday();
        snapshot.countText = QStringLiteral("7");
        snapshot.localDataPolicy = LocalDataRule::KeepAll;
        snapshot.today = QDate::currentDate();
        CollectingSink sink;
        service::FetchWorker(snapshot, config, localQueue, clock, sink).run();
        // This fetch follows the plain HTTP attempt, so its 7 rows also show that the service kept
        // working after it.
        QCOMPARE(sink.rows.size(), 7);
    }

    // Two imports into one database, one good and one with a bad line, then a fetch that has to
    // find the good lines of both.
    void importThenServeThenStopOnSigterm()
    {
        QTemporaryDir dir;
        const QString database = dir.filePath("import.db");
        QFile jsonl(dir.filePath("feed.jsonl"));
        QVERIFY(jsonl.open(QIODevice::WriteOnly));
        const QByteArray today = ProgramToday().toUtf8();
        jsonl.write("{\"shop_id\":41,\"shop_user_nick\":\"导入一\",\"shop_add_time\":\"" + today +
                    " 9:00:00\",\"status\":\"在线\",\"baby\":3,\"shop_name\":\"utf-8 小店\"}\n"
                    "{\"shop_id\":42,\"shop_user_nick\":\"导入二\",\"shop_add_time\":\"" +
                    today + " 8:00:00\"}\n");
        jsonl.close();
        QByteArray out;
        // Run returns after the import process has ended, so the file is free when the service
        // opens it later. The second record has only id, nickname and opening time, and that is
        // enough.
        QCOMPARE(Run({"import", "--database", database, jsonl.fileName()}, &out), 0);
        QVERIFY2(out.contains("imported 2 shops"), out.constData());
        QFile csv(dir.filePath("feed.csv"));
        QVERIFY(csv.open(QIODevice::WriteOnly));
        csv.write("shop_id,shop_user_nick,shop_add_time\n43,导入三," + today + " 7:00\nbad,x," + today +
                  "\n");
        csv.close();
        QByteArray err;
        QCOMPARE(Run({"import", "--database", database, csv.fileName()}, &out, &err), 3);
        QVERIFY2(err.contains("line 3"), err.constData());

        ServiceProcess service(database);
        QVERIFY(!service.hostPort().isEmpty());
        const QString signature = SignatureAt(QDateTime::currentMSecsSinceEpoch());
        test::FakeClock clock;
        // No handshake here: the template and the host name are written into the snapshot
        // directly, so the primary host needs no value.
        auto config = service::ServiceConfig::FromBuild();
        config.totalTimeoutMs = 20000;
        service::FetchSnapshot snapshot;
        snapshot.fetchUrlTemplate = QStringLiteral("http://domain/newtaobao/get.php");
        snapshot.serviceHostNames = {service.hostPort()};
        snapshot.installationId = Installation;
        snapshot.requestSignature = signature;
        snapshot.dateText = ProgramToday();
        snapshot.countText = QStringLiteral("10");
        // Only today's shops may come, so 10 are asked for and 3 arrive. Sort code 4 puts the
        // latest opening first: 9:00, 8:00 and 7:00 give 41, 42 and 43.
        snapshot.lockDate = true;
        snapshot.sortCode = 4;
        snapshot.localDataPolicy = LocalDataRule::KeepAll;
        snapshot.today = QDate::currentDate();
        test::TempStore localStore;
        QVERIFY(localStore.isReady());
        store::LocalStore& local = localStore.store();
        store::StoreQueue localQueue(local);
        CollectingSink sink;
        service::FetchWorker(snapshot, config, localQueue, clock, sink).run();
        QCOMPARE(sink.rows.size(), 3);
        QCOMPARE(sink.rows[0][5], QStringLiteral("41"));
        // A text that names the charset arrives intact.
        QCOMPARE(sink.rows[0][8], QStringLiteral("utf-8 小店"));
        QCOMPARE(sink.rows[0][1], QStringLiteral("导入一"));
        QCOMPARE(sink.rows[1][5], QStringLiteral("42"));
        QCOMPARE(sink.rows[2][5], QStringLiteral("43"));

        // SIGTERM: a clean stop, with one access-log line per request and no secret in them.
        QProcess& p = service.process();
        ::kill(pid_t(p.processId()), SIGTERM);
        QVERIFY(p.waitForFinished(10000));
        // A process ended by an unhandled signal is reported as crashed, so a normal exit with
        // code 0 shows that the service caught SIGTERM and shut down by itself.
        QCOMPARE(p.exitStatus(), QProcess::NormalExit);
        QCOMPARE(p.exitCode(), 0);
        const QByteArray log = p.readAllStandardError();
        QVERIFY2(log.contains("GET /newtaobao/get.php 200"), log.constData());
        QVERIFY(log.contains("stopped"));
        // Takes the digest out of the signature text: from "sign=abc&singkey=12" the first section
        // is "abc&singkey" and the second "abc". An empty result would be found in every log, so a
        // failed cut makes the next check fail.
        const QByteArray sign =
            signature.section(QLatin1Char('='), 1, 1).section(QLatin1Char('&'), 0, 0).toLatin1();
        QVERIFY(!log.contains(sign));
        QVERIFY(!log.contains("singkey"));
        QVERIFY(!log.contains(Installation.toLatin1()));
    }
};

QTEST_GUILESS_MAIN(ShopServiceProcessTest)
#include "test_shopservice_process.moc"
