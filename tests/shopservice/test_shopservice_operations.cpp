// The pelvanto-service executable as an operator runs it: the zone it keeps whatever the host's,
// the settings it refuses to start with.
#include "ServiceChild.h"
#include "support/TestHost.h"

#include <QDateTime>
#include <QFile>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTimeZone>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <thread>

using namespace pelvanto;
using namespace pelvanto::test;

namespace {

// "2019-03-01 08:05:07" as a moment in the zone; invalid when it is no such text.
QDateTime InZone(const std::string& text, const QTimeZone& zone)
{
    QDateTime moment =
        QDateTime::fromString(QString::fromStdString(text), QStringLiteral("yyyy-MM-dd HH:mm:ss"));
    moment.setTimeZone(zone);
    return moment;
}

QString Describe(const std::string& text, const QDateTime& from, const QDateTime& to)
{
    return QString::fromStdString(text) + QStringLiteral(" not between ") + from.toString(Qt::ISODate) +
           QStringLiteral(" and ") + to.toString(Qt::ISODate);
}

// The environment that makes the service's accept() fail as the control file says (see
// AcceptFaults.cpp).
QStringList AcceptFaults(const QString& control)
{
    // The preloaded library comes before a sanitizer's runtime, which would refuse to start.
    const QString asan = qEnvironmentVariable("ASAN_OPTIONS");
    return {QStringLiteral("LD_PRELOAD=" PELVANTO_ACCEPT_FAULTS_LIBRARY),
            QStringLiteral("PELVANTO_TEST_ACCEPT_FAULTS=") + control,
            QStringLiteral("ASAN_OPTIONS=") + (asan.isEmpty() ? QString() : asan + ":") +
                QStringLiteral("verify_asan_link_order=0")};
}

// Sets the accept() faults: on port, error, count times (-1: until lifted). Written whole at once.
bool InjectAcceptFault(const QString& control, int port, const char* error, int count)
{
    const QString part = control + QStringLiteral(".new");
    QFile file(part);
    const QByteArray text = QByteArray::number(port) + " " + error + " " + QByteArray::number(count) + "\n";
    return file.open(QIODevice::WriteOnly) && file.write(text) == text.size() && file.flush() &&
           std::rename(part.toLocal8Bit().constData(), control.toLocal8Bit().constData()) == 0;
}

// The status of one GET to address:port, on a connection of its own made from host (from this
// machine when null); 0 without an answer.
int StatusFrom(const TestHost* host, const std::string& address, int port, const std::string& target)
{
    const int s = host ? host->socket() : ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0)
        return 0;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(std::uint16_t(port));
    ::inet_pton(AF_INET, address.c_str(), &to.sin_addr);
    if (::connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        ::close(s);
        return 0;
    }
    const std::string request = "GET " + target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    ::send(s, request.data(), request.size(), MSG_NOSIGNAL);
    const std::string answer = ReadToEnd(s);
    return answer.size() > 12 ? std::atoi(answer.c_str() + 9) : 0;
}

// The pid of this process's child running the service, 0 when there is none (yet). The kernel
// keeps 15 bytes of a command's name.
pid_t ServiceChildPid()
{
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::ifstream stat(entry.path() / "stat");
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        const auto open = text.find('(');
        const auto close = text.rfind(')');
        int parent = 0;
        char state = 0;
        if (open != std::string::npos && close != std::string::npos &&
            text.substr(open + 1, close - open - 1) == "pelvanto-servic" &&
            std::sscanf(text.c_str() + close + 1, " %c %d", &state, &parent) == 2 && parent == ::getpid())
            return pid_t(std::atoi(name.c_str()));
    }
    return 0;
}

// Whether the process runs (exists and has not ended).
bool Alive(pid_t pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z' &&
           text[close + 2] != 'X';
}

} // namespace

class ShopServiceOperationsTest : public QObject
{
    Q_OBJECT

private slots:
    void keepsItsZoneWhateverTheHosts_data()
    {
        QTest::addColumn<bool>("postgres");
        QTest::addColumn<QString>("hostZone"); // the service's TZ
        QTest::addColumn<QString>("setting");  // time_zone, empty for the default
        QTest::addColumn<QString>("zoneName"); // the zone every date must be in
        for (const bool postgres : {false, true}) {
            const char* store = postgres ? "PostgreSQL" : "SQLite";
            QTest::addRow("%s: UTC host, default zone", store)
                << postgres << "UTC" << QString() << "Asia/Shanghai";
            QTest::addRow("%s: Tokyo host, New York set", store) << postgres << "Asia/Tokyo"
                                                                 << "America/New_York"
                                                                 << "America/New_York";
        }
    }

    // now_time, the day a fetch takes as today (the random-days window), the installation's first
    // and last contact and the delivery's time and day are all in the service's zone, checked
    // against Qt's own zone data, whatever zone the host runs in.
    void keepsItsZoneWhateverTheHosts()
    {
        QFETCH(bool, postgres);
        QFETCH(QString, hostZone);
        QFETCH(QString, setting);
        QFETCH(QString, zoneName);
        const QTimeZone zone(zoneName.toLatin1());
        QVERIFY(zone.isValid());
        QTemporaryDir dir;
        const std::string database = DatabaseFor(postgres, dir);
        QVERIFY(!database.empty());

        // The zone's day changing while the test runs would move "today": then run it again.
        for (int attempt = 0; attempt < 2; ++attempt) {
            const QDate today = QDateTime::currentDateTimeUtc().toTimeZone(zone).date();
            {
                std::string error;
                auto store = shopservice::OpenStore(database, error);
                QVERIFY2(store, error.c_str());
                // Shops of the zone's today and of its yesterday.
                std::vector<shopservice::Shop> shops;
                for (int i = 0; i < 6; ++i) {
                    auto shop = MakeShop(700 + attempt * 10 + i, 0);
                    const QDate day = i < 3 ? today : today.addDays(-1);
                    shop.openTime = day.toString(Qt::ISODate).toStdString() + " 00:30:00";
                    shop.certifiedDate = shop.openTime.substr(0, 10);
                    shops.push_back(shop);
                }
                QCOMPARE(store->importShops(shops, error), 6);
            }
            const QString conf = WriteServiceConfig(
                dir, setting.isEmpty()
                         ? "access_log = off\n"
                         : ("access_log = off\ntime_zone = " + setting.toStdString() + "\n").c_str());
            QVERIFY(!conf.isEmpty());
            ServiceChild service(database, {"--config", conf}, 0, -1, {"TZ=" + hostZone});
            QVERIFY(service.port() > 0);

            char id[17];
            std::snprintf(id, sizeof id, "%016x", 0x2e0 + attempt);
            const QDateTime before = QDateTime::currentDateTimeUtc().addSecs(-1);
            const auto hello = SignedHandshake(service.port(), id);
            // The random-days window of one day: the zone's today alone.
            const auto fetched = SignedFetch(service.port(), id, FilterKeys(ProgramDate(0), 3, 5, 1, "100"));
            const QDateTime after = QDateTime::currentDateTimeUtc().addSecs(1);
            if (after.toTimeZone(zone).date() != today && attempt == 0)
                continue;

            QCOMPARE(hello.status, 200);
            const std::string now = hello.json["data"][0].value("now_time", std::string());
            const QDateTime moment = InZone(now, zone);
            QVERIFY2(moment >= before && moment <= after, qPrintable(Describe(now, before, after)));

            auto ids = RunningService::ShopIds(fetched);
            std::sort(ids.begin(), ids.end());
            const long long first = 700 + attempt * 10;
            QCOMPARE(ids, (std::vector<long long>{first, first + 1, first + 2}));

            const auto contact =
                StoreRows(database, "SELECT first_seen, last_seen FROM installations WHERE id = '" +
                                        std::string(id) + "'");
            QCOMPARE(int(contact.size()), 1);
            for (const std::string& text : contact[0]) {
                const QDateTime at = InZone(text, zone);
                QVERIFY2(at >= before && at <= after, qPrintable(Describe(text, before, after)));
            }
            const auto delivered =
                StoreRows(database, "SELECT delivered_at, day FROM deliveries WHERE installation_id = '" +
                                        std::string(id) + "'");
            QCOMPARE(int(delivered.size()), 3);
            for (const auto& row : delivered) {
                const QDateTime at = InZone(row[0], zone);
                QVERIFY2(at >= before && at <= after, qPrintable(Describe(row[0], before, after)));
                QCOMPARE(QString::fromStdString(row[1]), at.date().toString(Qt::ISODate));
            }
            return;
        }
        QFAIL("the zone's day changed twice during the test");
    }

    void reimportKeepsTheFirstEntryTime_data() { BothStores(); }
    // A shop fed again (corrected name, new state) keeps the moment it was first entered: the
    // 录入时间 order and the back office's history stay true. Its other fields are updated.
    void reimportKeepsTheFirstEntryTime()
    {
        QFETCH(bool, postgres);
        QTemporaryDir dir;
        const std::string database = DatabaseFor(postgres, dir);
        QVERIFY(!database.empty());
        auto feed = [&](const QByteArray& lines) {
            QFile file(dir.filePath(QStringLiteral("feed.jsonl")));
            if (!file.open(QIODevice::WriteOnly) || file.write(lines) != lines.size())
                return -2;
            file.close();
            return RunService({"import", "--database", QString::fromStdString(database), file.fileName()});
        };
        QCOMPARE(feed("{\"shop_id\":51,\"shop_user_nick\":\"店一\",\"shop_add_time\":\"2024-5-1 9:00\","
                      "\"entered_at\":\"2024-5-1 10:00:00\"}\n"
                      "{\"shop_id\":52,\"shop_user_nick\":\"店二\",\"shop_add_time\":\"2024-5-1 9:30\"}\n"),
                 0);
        const auto first = StoreRows(database, "SELECT shop_id, entered_at FROM shops ORDER BY shop_id");
        QCOMPARE(int(first.size()), 2);
        QCOMPARE(first[0][1], std::string("2024-05-01 10:00:00"));
        QCOMPARE(feed("{\"shop_id\":51,\"shop_user_nick\":\"店一改\",\"shop_add_time\":\"2024-5-1 9:00\","
                      "\"entered_at\":\"2024-6-9 10:00:00\"}\n"
                      "{\"shop_id\":52,\"shop_user_nick\":\"店二改\",\"shop_add_time\":\"2024-5-1 9:30\"}\n"),
                 0);
        const auto again =
            StoreRows(database, "SELECT shop_id, entered_at, nick FROM shops ORDER BY shop_id");
        QCOMPARE(int(again.size()), 2);
        QCOMPARE(again[0][1], first[0][1]);
        QCOMPARE(again[1][1], first[1][1]);
        QCOMPARE(again[0][2], std::string("店一改"));
        QCOMPARE(again[1][2], std::string("店二改"));
    }

    void refusesToStartWith_data()
    {
        QTest::addColumn<QString>("listen");
        QTest::addColumn<QString>("settings");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("message"); // in what it writes on standard error
        QTest::newRow("an unknown time zone") << "127.0.0.1:0"
                                              << "time_zone = Asia/Peking\n"
                                              << 2 << "time_zone";
        QTest::newRow("a shoper the program would send unescaped") << "127.0.0.1:0"
                                                                   << "shoper = a&b=c\n"
                                                                   << 2 << "shoper";
        QTest::newRow("a software name with ?") << "127.0.0.1:0"
                                                << "software = 新店宝?\n"
                                                << 2 << "software";
        QTest::newRow("a public host that is a URL") << "127.0.0.1:0"
                                                     << "public_hosts = https://a.example.com/\n"
                                                     << 2 << "public_hosts";
        // Clients would be sent to 0.0.0.0, that is, to their own machine.
        QTest::newRow("every address without public hosts") << "0.0.0.0:0"
                                                            << "" << 1 << "public_hosts";
        QTest::newRow("an outside address without public hosts") << "[::]:0"
                                                                 << "" << 1 << "public_hosts";
    }
    void refusesToStartWith()
    {
        QFETCH(QString, listen);
        QFETCH(QString, settings);
        QFETCH(int, status);
        QFETCH(QString, message);
        QTemporaryDir dir;
        const QString conf = WriteServiceConfig(dir, settings.toUtf8().constData());
        QVERIFY(!conf.isEmpty());
        QByteArray out, err;
        QCOMPARE(RunService({"--listen", listen, "--database", dir.filePath("x.db"), "--config", conf}, &out,
                            &err),
                 status);
        QVERIFY2(err.contains(message.toUtf8()), err.constData());
        QVERIFY(!out.contains("listening"));
    }

    // With public hosts, every address may be listened on; the handshake names those hosts.
    void listensEverywhereWithPublicHosts()
    {
        QTemporaryDir dir;
        const QString conf =
            WriteServiceConfig(dir, "public_hosts = shops.example.com:8443\naccess_log = off\n");
        QVERIFY(!conf.isEmpty());
        QProcess p;
        p.start(QStringLiteral(PELVANTO_SERVICE_EXECUTABLE),
                {"--listen", "0.0.0.0:0", "--database", dir.filePath("x.db"), "--config", conf});
        QVERIFY(p.waitForStarted(10000));
        for (int i = 0; i < 300 && !p.canReadLine(); ++i)
            p.waitForReadyRead(100);
        const QString line = QString::fromUtf8(p.readLine()).trimmed();
        const int port = line.section(QLatin1Char(':'), -1).toInt();
        QVERIFY2(port > 0, qPrintable(line));
        const auto hello = SignedHandshake(port, "00000000000000e1");
        p.terminate();
        QVERIFY(p.waitForFinished(10000));
        QCOMPARE(hello.json["data"][0].value("name", std::string()), std::string("shops.example.com:8443"));
    }

    void healthTellsTheTruth_data()
    {
        QTest::addColumn<bool>("postgres");
        QTest::newRow("SQLite file moved away and back") << false;
        QTest::newRow("PostgreSQL server stopped and started") << true;
    }
    // /healthz answers 200 only while the store answers, 503 while it is gone, and 200 again once
    // it is back, without a restart.
    void healthTellsTheTruth()
    {
        QFETCH(bool, postgres);
        QTemporaryDir dir;
        const std::string database = DatabaseFor(postgres, dir);
        QVERIFY(!database.empty());
        ServiceChild service(database);
        QVERIFY(service.port() > 0);
        QCOMPARE(Exchange(service.port(), "GET", "/healthz").status, 200);
        const std::string away = dir.filePath("away.db").toStdString();
        if (postgres)
            QVERIFY(PostgresServer::Instance().stop());
        else
            std::filesystem::rename(database, away);
        const auto gone = Exchange(service.port(), "GET", "/healthz");
        if (postgres)
            QVERIFY(PostgresServer::Instance().start());
        else
            std::filesystem::rename(away, database);
        QCOMPARE(gone.status, 503);
        QTRY_COMPARE_WITH_TIMEOUT(Exchange(service.port(), "GET", "/healthz").status, 200, 20000);
    }

    void refusesAnAddressInUse_data()
    {
        QTest::addColumn<QString>("holder"); // "service": a running instance; else a bare socket
        QTest::addColumn<bool>("admin");     // the address is the one given to --admin-listen
        QTest::newRow("a running instance's port") << "service" << false;
        QTest::newRow("a socket with SO_REUSEPORT") << "socket" << false;
        QTest::newRow("a running instance's port for the back office") << "service" << true;
    }

    // A second instance on a served address refuses to start and says why; the first goes on
    // alone (both used to say "listening" and share the connections, each with its own history).
    void refusesAnAddressInUse()
    {
        QFETCH(QString, holder);
        QFETCH(bool, admin);
        QTemporaryDir dir;
        std::unique_ptr<ServiceChild> first;
        int held = -1;
        int port = 0;
        if (holder == "service") {
            first = std::make_unique<ServiceChild>(dir.filePath("first.db").toStdString());
            port = first->port();
        } else {
            held = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            const int yes = 1;
            ::setsockopt(held, SOL_SOCKET, SO_REUSEPORT, &yes, sizeof yes);
            ::setsockopt(held, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            socklen_t length = sizeof address;
            QVERIFY(::bind(held, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                    ::listen(held, 16) == 0 &&
                    ::getsockname(held, reinterpret_cast<sockaddr*>(&address), &length) == 0);
            port = ntohs(address.sin_port);
        }
        const auto closeHeld = qScopeGuard([held] {
            if (held >= 0)
                ::close(held);
        });
        QVERIFY(port > 0);
        const QString address = QStringLiteral("127.0.0.1:") + QString::number(port);
        const QString second = dir.filePath(QStringLiteral("second.db"));
        const QStringList arguments =
            admin ? QStringList{"--listen", "127.0.0.1:0", "--admin-listen", address, "--database", second}
                  : QStringList{"--listen", address, "--database", second};
        QByteArray out;
        QByteArray err;
        QCOMPARE(RunService(arguments, &out, &err), 1);
        QVERIFY2(!out.contains("listening"), out.constData());
        const QByteArray why = "pelvanto-service: cannot listen on " + address.toLatin1() +
                               (admin ? " for the back office" : "") + ": " + std::strerror(EADDRINUSE);
        QVERIFY2(err.contains(why), err.constData());
        if (first) {
            for (int i = 0; i < 20; ++i)
                QCOMPARE(SignedHandshake(first->port(), "00000000000000d1").status, 200);
            QVERIFY(first->running());
        }
    }

    void metricsStayLocal_data()
    {
        QTest::addColumn<QString>("setup"); // "", "public" (metrics_public = true), "admin"
        QTest::addColumn<bool>("outside");  // asked from a peer that is not loopback
        QTest::addColumn<int>("status");
        QTest::newRow("beside the protocol, from loopback") << "" << false << 200;
        QTest::newRow("beside the protocol, from outside") << "" << true << 404;
        QTest::newRow("beside the protocol, public, from outside") << "public" << true << 200;
        QTest::newRow("on the back office's listener, from outside") << "admin" << true << 200;
    }

    // Without a back-office listener of its own, /metrics (how busy the service is, why it
    // refuses) answers loopback peers only, unless metrics_public = true; on the back office's
    // listener it answers whoever reaches that.
    void metricsStayLocal()
    {
        QFETCH(QString, setup);
        QFETCH(bool, outside);
        QFETCH(int, status);
        std::unique_ptr<TestHost> host;
        if (outside) {
            host = std::make_unique<TestHost>();
            if (!host->ok())
                QSKIP(("no second host for a peer that is not loopback: " + host->why()).c_str());
        }
        const std::string address = outside ? host->gateway() : "127.0.0.1";
        QTemporaryDir dir;
        const QString conf = WriteServiceConfig(
            dir, setup == "public" ? "public_hosts = shops.example\nmetrics_public = true\n"
                                   : "public_hosts = shops.example\n");
        QStringList extra{"--listen", "0.0.0.0:0", "--config", conf};
        if (setup == "admin")
            extra << "--admin-listen" << "0.0.0.0:0";
        ServiceChild service(dir.filePath("x.db").toStdString(), extra);
        QVERIFY(service.port() > 0 && (setup != "admin" || service.adminPort() > 0));
        const int port = setup == "admin" ? service.adminPort() : service.port();
        QCOMPARE(StatusFrom(host.get(), address, port, "/metrics"), status);
        // The rest of the listener answers everyone.
        QCOMPARE(StatusFrom(host.get(), address, port, "/healthz"), 200);
    }

    // A source that is not loopback opening connections faster than
    // connections_per_source_per_second (twice that in a burst) has the surplus reset at once,
    // before anything is read (or, over TLS, a handshake made); loopback peers are never bounded,
    // and once the source slows down it is served again.
    void newConnectionsPerSourceAreBounded()
    {
        const TestHost host;
        if (!host.ok())
            QSKIP(("no second host for a peer that is not loopback: " + host.why()).c_str());
        QTemporaryDir dir;
        const QString conf =
            WriteServiceConfig(dir, "public_hosts = shops.example\nconnections_per_source_per_second = 5\n"
                                    "access_log = off\n");
        ServiceChild service(dir.filePath("x.db").toStdString(), {"--listen", "0.0.0.0:0", "--config", conf});
        QVERIFY(service.port() > 0);
        auto burst = [&](const TestHost* from, double& seconds) {
            const auto start = std::chrono::steady_clock::now();
            int answered = 0;
            for (int i = 0; i < 40; ++i)
                answered += StatusFrom(from, from ? from->gateway() : "127.0.0.1", service.port(), "/healthz") == 200
                                ? 1
                                : 0;
            seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            return answered;
        };
        double seconds = 0;
        const int outside = burst(&host, seconds);
        // The burst of ten, and five a second while it lasted.
        QVERIFY2(outside >= 10 && outside <= 10 + int(5 * seconds) + 1,
                 (std::to_string(outside) + " answered in " + std::to_string(seconds) + " s").c_str());
        QCOMPARE(burst(nullptr, seconds), 40);
        const auto metrics = Exchange(service.port(), "GET", "/metrics");
        QVERIFY2(metrics.body.find("pelvanto_refusals_total{reason=\"connection_rate\"} " +
                                   std::to_string(40 - outside) + "\n") != std::string::npos,
                 metrics.body.c_str());
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        QCOMPARE(StatusFrom(&host, host.gateway(), service.port(), "/healthz"), 200);
    }

    void listenerRidesOutAcceptErrors_data()
    {
        QTest::addColumn<QString>("error");
        QTest::addColumn<int>("count"); // -1: until the test lifts it
        QTest::newRow("ENOBUFS once") << "ENOBUFS" << 1;
        QTest::newRow("ECONNABORTED five times") << "ECONNABORTED" << 5;
        QTest::newRow("ENFILE twenty times") << "ENFILE" << 20;
        QTest::newRow("EMFILE until descriptors are free again") << "EMFILE" << -1;
    }

    // accept() errors that pass (no buffers, no descriptors, a connection reset before it was
    // taken) do not end the protocol's listener: it pauses and takes connections again, and every
    // request is answered. While it cannot accept, /healthz on the back office's listener answers
    // 503 and names it (one ENOBUFS used to close the listener for good, and the process exited 0).
    void listenerRidesOutAcceptErrors()
    {
        QFETCH(QString, error);
        QFETCH(int, count);
        QTemporaryDir dir;
        const QString control = dir.filePath(QStringLiteral("accept-faults"));
        ServiceChild service(dir.filePath("x.db").toStdString(), {"--admin-listen", "127.0.0.1:0"}, 0, -1,
                             AcceptFaults(control));
        QVERIFY(service.port() > 0 && service.adminPort() > 0);
        QCOMPARE(Exchange(service.adminPort(), "GET", "/healthz").status, 200);
        QVERIFY(InjectAcceptFault(control, service.port(), error.toLatin1().constData(), count));
        const std::string named = "listener 127.0.0.1:" + std::to_string(service.port()) + " not accepting";
        if (count < 0) {
            // A request waits in the backlog meanwhile, and is answered once the fault is lifted.
            RunningService::Reply waiting;
            std::thread client([&] { waiting = SignedHandshake(service.port(), "00000000000000e1"); });
            RunningService::Reply health;
            for (int i = 0; i < 200 && health.status != 503; ++i) {
                health = Exchange(service.adminPort(), "GET", "/healthz");
                if (health.status != 503)
                    std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
            QFile::remove(control);
            client.join();
            QCOMPARE(health.status, 503);
            QVERIFY2(health.body.find(named) != std::string::npos, health.body.c_str());
            QCOMPARE(waiting.status, 200);
        }
        for (int i = 0; i < 30; ++i) {
            const auto reply = SignedHandshake(service.port(), "00000000000000e2");
            QVERIFY2(reply.status == 200, (std::to_string(i) + ": " + reply.failure).c_str());
        }
        // The faults were met (the library counted them down), and the listener is well again.
        QFile left(control);
        QVERIFY(count < 0 || (left.open(QIODevice::ReadOnly) && left.readAll().split(' ').value(2).toInt() == 0));
        QTRY_COMPARE(Exchange(service.adminPort(), "GET", "/healthz").status, 200);
        QVERIFY2(Exchange(service.adminPort(), "GET", "/healthz").body == "ok\n",
                 Exchange(service.adminPort(), "GET", "/healthz").body.c_str());
        QVERIFY(service.running());
        if (error != "ECONNABORTED")
            QVERIFY2(service.errors().contains(("accept on 127.0.0.1:" + std::to_string(service.port()) +
                                                " failed").c_str()),
                     service.errors().constData());
    }

    void lostListenerEndsTheService_data()
    {
        QTest::addColumn<bool>("admin");      // with a back-office listener of its own
        QTest::addColumn<bool>("adminFails"); // the fault is on that one
        QTest::addColumn<QString>("error");
        QTest::newRow("the only listener, EINVAL") << false << false << "EINVAL";
        QTest::newRow("the protocol's beside the back office's, EBADF") << true << false << "EBADF";
        QTest::newRow("the back office's, EINVAL") << true << true << "EINVAL";
    }

    // A listener that ends without a stop request is a failure: the service says which and why,
    // stops the other listener and exits with status 1, so that its service manager restarts it
    // (it used to exit 0, or with a back office stay up with the protocol's port closed).
    void lostListenerEndsTheService()
    {
        QFETCH(bool, admin);
        QFETCH(bool, adminFails);
        QFETCH(QString, error);
        QTemporaryDir dir;
        const QString control = dir.filePath(QStringLiteral("accept-faults"));
        ServiceChild service(dir.filePath("x.db").toStdString(),
                             admin ? QStringList{"--admin-listen", "127.0.0.1:0"} : QStringList{}, 0, -1,
                             AcceptFaults(control));
        QVERIFY(service.port() > 0 && (!admin || service.adminPort() > 0));
        const int port = adminFails ? service.adminPort() : service.port();
        QVERIFY(InjectAcceptFault(control, port, error.toLatin1().constData(), 1));
        const int s = ConnectFrom(port, "127.0.0.1");
        QVERIFY(s >= 0);
        QCOMPARE(service.exitStatus(std::chrono::seconds(30)), 1);
        ::close(s);
        const QByteArray log = service.errors();
        QVERIFY2(log.contains(("accept on 127.0.0.1:" + std::to_string(port) + " failed: " +
                               std::strerror(error == "EBADF" ? EBADF : EINVAL) + "; stopped")
                                  .c_str()),
                 log.constData());
        QVERIFY(!log.contains("pelvanto-service: stopped\n"));
    }

    // /metrics in the Prometheus text format: requests by path and status, the latency histogram,
    // shops delivered, refusals by reason, store errors, open connections.
    void metricsInPrometheusFormat()
    {
        QTemporaryDir dir;
        const std::string database = StoreWith(false, dir, SpreadShops(30, 1));
        QVERIFY(!database.empty());
        ServiceChild service(database);
        QVERIFY(service.port() > 0);
        QCOMPARE(RunningService::ShopIds(SignedFetch(service.port(), "00000000000000d1",
                                                     FilterKeys(ProgramDate(0), 3, 1, 3, "7")))
                     .size(),
                 std::size_t(7));
        QCOMPARE(Exchange(service.port(), "HEAD",
                          SignedTarget(shopservice::ShopService::FetchPath(), "00000000000000d1"))
                     .status,
                 405);
        QCOMPARE(Exchange(service.port(), "GET",
                          std::string(shopservice::ShopService::FetchPath()) +
                              "?ym=00000000000000d1&sign=" + std::string(32, '0') + "&singkey=1")
                     .json["data"]
                     .size(),
                 std::size_t(0));
        QVERIFY(RawRequest(service.port(),
                           "POST /admin/login HTTP/1.1\r\nHost: x\r\nContent-Length: 999999\r\n\r\n")
                    .rfind("HTTP/1.1 413", 0) == 0);
        const auto reply = Exchange(service.port(), "GET", "/metrics");
        QCOMPARE(reply.status, 200);
        QVERIFY(reply.header("Content-Type").rfind("text/plain; version=0.0.4", 0) == 0);
        std::map<std::string, double> values;
        std::set<std::string> typed;
        std::istringstream lines(reply.body);
        std::string line;
        while (std::getline(lines, line)) {
            if (line.rfind("# TYPE ", 0) == 0) {
                typed.insert(line.substr(7, line.find(' ', 7) - 7));
                continue;
            }
            if (line.empty() || line[0] == '#')
                continue;
            const auto space = line.rfind(' ');
            QVERIFY2(space != std::string::npos, line.c_str());
            values[line.substr(0, space)] = std::stod(line.substr(space + 1));
        }
        for (const char* family : {"pelvanto_requests_total", "pelvanto_request_duration_seconds",
                                   "pelvanto_shops_delivered_total", "pelvanto_refusals_total",
                                   "pelvanto_store_errors_total", "pelvanto_open_connections"})
            QVERIFY2(typed.count(family), family);
        QCOMPARE(values["pelvanto_requests_total{path=\"/newtaobao/get.php\",status=\"200\"}"], 2.0);
        QCOMPARE(values["pelvanto_requests_total{path=\"/newtaobao/get.php\",status=\"405\"}"], 1.0);
        QCOMPARE(values["pelvanto_shops_delivered_total"], 7.0);
        QCOMPARE(values["pelvanto_refusals_total{reason=\"wrong_signature\"}"], 1.0);
        QCOMPARE(values["pelvanto_refusals_total{reason=\"method_not_allowed\"}"], 1.0);
        QCOMPARE(values["pelvanto_refusals_total{reason=\"body_too_large\"}"], 1.0);
        QCOMPARE(values["pelvanto_store_errors_total"], 0.0);
        QVERIFY(values["pelvanto_open_connections"] >= 1);
        // Every answer so far is in the histogram, whose buckets only grow.
        QCOMPARE(values["pelvanto_request_duration_seconds_count"], 4.0);
        QCOMPARE(values["pelvanto_request_duration_seconds_bucket{le=\"+Inf\"}"], 4.0);
        QVERIFY(values["pelvanto_request_duration_seconds_bucket{le=\"0.005\"}"] <=
                values["pelvanto_request_duration_seconds_bucket{le=\"10\"}"]);
        // A store gone counts as a store error.
        std::filesystem::rename(database, database + ".away");
        QCOMPARE(Exchange(service.port(), "GET", "/healthz").status, 503);
        std::filesystem::rename(database + ".away", database);
        QVERIFY(Exchange(service.port(), "GET", "/metrics").body.find("pelvanto_store_errors_total 1\n") !=
                std::string::npos);
    }

    void databaseOffTheCommandLine_data()
    {
        QTest::addColumn<QString>("from");
        QTest::newRow("from the environment") << "environment";
        QTest::newRow("from the settings file") << "settings";
        // A unit's default in the environment gives way to the operator's settings.
        QTest::newRow("from the settings, the environment naming another") << "both";
    }
    // The PostgreSQL connection string, password and all, comes from the environment or the
    // settings file: it is on no command line (which every user of the machine can read) and in
    // no log line.
    void databaseOffTheCommandLine()
    {
        QFETCH(QString, from);
        auto& server = PostgresServer::Instance();
        QVERIFY2(server.ok(), server.error().c_str());
        std::string database = server.freshStore();
        QVERIFY(!database.empty());
        // The test server trusts every local login: the password is carried, not needed.
        database.replace(database.find("postgres@"), 9, "postgres:geheim-passwort-7@");
        QTemporaryDir dir;
        const std::string settings =
            "access_log = on\n" + (from == "environment" ? std::string() : "database = " + database + "\n");
        const QString conf = WriteServiceConfig(dir, settings.c_str());
        QProcess p;
        if (from != "settings") {
            QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
            env.insert("PELVANTO_SERVICE_DATABASE",
                       from == "both" ? dir.filePath("elsewhere.db") : QString::fromStdString(database));
            p.setProcessEnvironment(env);
        }
        p.start(QStringLiteral(PELVANTO_SERVICE_EXECUTABLE), {"--listen", "127.0.0.1:0", "--config", conf});
        QVERIFY(p.waitForStarted(10000));
        for (int i = 0; i < 300 && !p.canReadLine(); ++i)
            p.waitForReadyRead(100);
        const int port = QString::fromUtf8(p.readLine()).trimmed().section(QLatin1Char(':'), -1).toInt();
        QVERIFY(port > 0);
        QFile cmdline(QStringLiteral("/proc/%1/cmdline").arg(p.processId()));
        QVERIFY(cmdline.open(QIODevice::ReadOnly));
        QVERIFY(!cmdline.readAll().contains("geheim"));
        QCOMPARE(SignedHandshake(port, "00000000000000d2").status, 200);
        QCOMPARE(
            int(StoreRows(database, "SELECT id FROM installations WHERE id = '00000000000000d2'").size()), 1);
        p.terminate();
        QVERIFY(p.waitForFinished(10000));
        QVERIFY(!p.readAllStandardError().contains("geheim"));
        QVERIFY(!QFile::exists(dir.filePath("elsewhere.db")));
    }

    // A statement waiting for a lock gives up after lock_timeout_seconds: a fetch meeting a table
    // another session holds locked (a maintenance job, a stuck session) is answered 503 then,
    // instead of holding its worker.
    void lockWaitsHaveATimeout()
    {
        auto& server = PostgresServer::Instance();
        QVERIFY2(server.ok(), server.error().c_str());
        QTemporaryDir dir;
        const std::string database = StoreWith(true, dir, SpreadShops(20, 1));
        QVERIFY(!database.empty());
        const QString conf =
            WriteServiceConfig(dir, "lock_timeout_seconds = 1\nrequest_timeout_seconds = 30\n");
        ServiceChild service(database, {"--config", conf});
        QVERIFY(service.port() > 0);
        {
            pqxx::connection other(database);
            pqxx::work maintenance(other);
            maintenance.exec("LOCK TABLE installations IN ACCESS EXCLUSIVE MODE");
            const auto waited =
                SignedFetch(service.port(), "00000000000000d3", FilterKeys(ProgramDate(0), 3, 1, 3, "5"), 20);
            maintenance.abort();
            QCOMPARE(waited.status, 503);
        }
        QVERIFY(service.errors().contains("lock timeout"));
        QCOMPARE(RunningService::ShopIds(SignedFetch(service.port(), "00000000000000d3",
                                                     FilterKeys(ProgramDate(0), 3, 1, 3, "5")))
                     .size(),
                 std::size_t(5));
    }

    // SIGTERM ends the service within the request timeout even while PostgreSQL hangs with
    // requests waiting on it (a frozen server answers nothing and closes nothing).
    void signalsWhileTheStoreOpens_data()
    {
        QTest::addColumn<int>("signal");
        QTest::newRow("SIGHUP (a reload)") << int(SIGHUP);
        QTest::newRow("SIGTERM") << int(SIGTERM);
    }

    // A signal that comes while the service is still opening its store (here: PostgreSQL hangs)
    // waits for the service's own handling instead of killing the process: a reload lets it
    // start and serve, SIGTERM stops it normally once it could. The signals used to be blocked
    // only once the store was open and the demo data filled.
    void signalsWhileTheStoreOpens()
    {
        QFETCH(int, signal);
        auto& server = PostgresServer::Instance();
        QVERIFY2(server.ok(), server.error().c_str());
        QTemporaryDir dir;
        const std::string database = StoreWith(true, dir, SpreadShops(20, 1));
        QVERIFY(!database.empty());
        // Thawed however the test ends, also when the freeze reached only part of the server.
        auto thaw = qScopeGuard([&] { server.thaw(); });
        QVERIFY(server.freeze());
        bool signalled = false;
        bool aliveAfter = false;
        std::thread meanwhile([&] {
            pid_t pid = 0;
            for (int i = 0; i < 200 && pid == 0; ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                pid = ServiceChildPid();
            }
            // Well into its start: the connection to the frozen server waits.
            std::this_thread::sleep_for(std::chrono::seconds(1));
            signalled = pid > 0 && ::kill(pid, signal) == 0;
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            aliveAfter = pid > 0 && Alive(pid);
            server.thaw();
        });
        ServiceChild service(database);
        meanwhile.join();
        thaw.dismiss();
        QVERIFY(signalled);
        QVERIFY2(aliveAfter, "the signal killed the service while it opened its store");
        if (signal == SIGHUP) {
            QVERIFY(service.port() > 0);
            QCOMPARE(SignedHandshake(service.port(), "00000000000000d7").status, 200);
            QVERIFY(service.running());
        } else {
            QCOMPARE(service.exitStatus(std::chrono::seconds(30)), 0);
            QVERIFY2(service.errors().contains("stopping on signal " + QByteArray::number(SIGTERM)),
                     service.errors().constData());
        }
    }

    void sigtermEndsWhilePostgresHangs()
    {
        auto& server = PostgresServer::Instance();
        QVERIFY2(server.ok(), server.error().c_str());
        QTemporaryDir dir;
        const std::string database = StoreWith(true, dir, SpreadShops(20, 1));
        QVERIFY(!database.empty());
        const QString conf = WriteServiceConfig(dir, "request_timeout_seconds = 3\n");
        ServiceChild service(database, {"--config", conf});
        QVERIFY(service.port() > 0);
        QCOMPARE(RunningService::ShopIds(SignedFetch(service.port(), "00000000000000d4",
                                                     FilterKeys(ProgramDate(0), 3, 1, 3, "2")))
                     .size(),
                 std::size_t(2));
        QVERIFY(server.freeze());
        const auto thaw = qScopeGuard([&] { server.thaw(); });
        std::vector<std::thread> waiting;
        std::vector<int> statuses(3, 0);
        for (int i = 0; i < 3; ++i)
            waiting.emplace_back([&, i] {
                statuses[std::size_t(i)] =
                    SignedFetch(service.port(), "00000000000000d4", FilterKeys(ProgramDate(0)), 60).status;
            });
        // The fetches are in: the service has gone quiet, waiting on the frozen server.
        QVERIFY(service.waitUntilIdle(std::chrono::seconds(30)));
        const auto asked = std::chrono::steady_clock::now();
        // The request timeout is 3 s; the rest is room for a loaded machine. Without the bound the
        // service would wait for as long as the database hangs.
        QVERIFY(service.terminate(std::chrono::seconds(20)));
        qInfo("ended %.1f s after SIGTERM",
              std::chrono::duration<double>(std::chrono::steady_clock::now() - asked).count());
        server.thaw();
        for (auto& t : waiting)
            t.join();
        // The fetches in flight were answered by their deadline (the store's statements cancelled,
        // their connections cut when the hung server did not answer), so the service had nothing
        // left to wait for.
        for (const int status : statuses)
            QCOMPARE(status, 503);
        QVERIFY2(service.errors().contains("pelvanto-service: stopped"), service.errors().constData());
    }

    // SIGHUP reopens the log file, as a log rotation needs, and does not end the service.
    void sighupReopensTheLogFile()
    {
        QTemporaryDir dir;
        const QString log = dir.filePath("service.log");
        ServiceChild service(dir.filePath("x.db").toStdString(), {"--log-file", log});
        QVERIFY(service.port() > 0);
        QCOMPARE(Exchange(service.port(), "GET", "/healthz?first").status, 200);
        auto read = [](const QString& path) {
            QFile file(path);
            return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
        };
        QTRY_VERIFY_WITH_TIMEOUT(read(log).contains("GET /healthz 200"), 30000);
        QVERIFY(QFile::rename(log, log + ".1"));
        service.signal(SIGHUP);
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(log), 30000);
        QCOMPARE(Exchange(service.port(), "GET", "/healthz").status, 200);
        QTRY_VERIFY_WITH_TIMEOUT(read(log).contains("GET /healthz 200"), 30000);
        QVERIFY(service.running());
        QCOMPARE(read(log + ".1").count("GET /healthz 200"), 1);
        QVERIFY(!service.errors().contains("GET /healthz"));
    }

    // The settings file the package installs reads, with every setting it shows uncommented: no
    // key there is misspelt or out of date, and each value it gives is one the service takes.
    void shippedSettingsRead()
    {
        QFile file(QStringLiteral(PELVANTO_SOURCE_DIR "/packaging/debian/service.conf"));
        QVERIFY(file.open(QIODevice::ReadOnly));
        QString text = QString::fromUtf8(file.readAll());
        const QRegularExpression setting(QStringLiteral("^#(\\w+ *=)"), QRegularExpression::MultilineOption);
        const int settings = int(text.count(setting));
        QVERIFY(settings >= 10);
        text.replace(setting, QStringLiteral("\\1"));
        shopservice::ServiceSettings read = shopservice::ServiceSettings::Defaults();
        std::string error;
        QVERIFY2(shopservice::ReadSettingsText(text.toStdString(), read, error), error.c_str());
        QCOMPARE(read.backupKeepDays, shopservice::ServiceSettings::Defaults().backupKeepDays);
    }

    void systemdUnitsVerify_data()
    {
        QTest::addColumn<QString>("unit");
        QTest::addColumn<QStringList>("directives");
        QTest::newRow("the service") << "pelvanto-service.service"
                                     << QStringList{"User=pelvanto-service",
                                                    "ProtectSystem=strict",
                                                    "NoNewPrivileges=yes",
                                                    "StateDirectory=pelvanto-service",
                                                    "Restart=on-failure",
                                                    "ExecReload=/bin/kill -HUP $MAINPID",
                                                    "ExecStart=/usr/bin/pelvanto-service "};
        QTest::newRow("the nightly backup")
            << "pelvanto-service-backup.service"
            << QStringList{
                   "Type=oneshot",
                   "User=pelvanto-service",
                   "ProtectSystem=strict",
                   "NoNewPrivileges=yes",
                   "StateDirectory=pelvanto-service",
                   "ExecStart=/usr/bin/pelvanto-service backup --config /etc/pelvanto-service/service.conf "
                   "--folder /var/lib/pelvanto-service/backups"};
        QTest::newRow("the nightly backup's timer")
            << "pelvanto-service-backup.timer"
            << QStringList{"OnCalendar=*-*-* 03:30:00", "Persistent=true", "WantedBy=timers.target"};
    }
    // The systemd units the package installs pass systemd's own checks: their directives parse,
    // and the hardening of each service leaves it "OK" exposed.
    void systemdUnitsVerify()
    {
        QFETCH(QString, unit);
        QFETCH(QStringList, directives);
        const QString packaging = QStringLiteral(PELVANTO_SOURCE_DIR "/packaging/");
        QTemporaryDir dir;
        // All of them side by side, as installed: the timer names the service it starts.
        for (const char* name : {"pelvanto-service.service", "pelvanto-service-backup.service",
                                 "pelvanto-service-backup.timer"}) {
            QFile file(packaging + name);
            QVERIFY(file.open(QIODevice::ReadOnly));
            QByteArray text = file.readAll();
            if (unit == QLatin1String(name)) {
                for (const QString& directive : directives)
                    QVERIFY2(text.contains(directive.toUtf8()), qPrintable(directive));
            }
            // verify looks for the program a service starts: the one just built.
            text.replace("/usr/bin/pelvanto-service", PELVANTO_SERVICE_EXECUTABLE);
            QFile copy(dir.filePath(name));
            QVERIFY(copy.open(QIODevice::WriteOnly) && copy.write(text) == text.size());
        }
        auto run = [](const QStringList& arguments, QByteArray& output) {
            QProcess p;
            p.setProcessChannelMode(QProcess::MergedChannels);
            p.start(QStringLiteral("systemd-analyze"), arguments);
            if (!p.waitForFinished(60000))
                return -1;
            output = p.readAll();
            return p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
        };
        QByteArray output;
        QCOMPARE(run({"verify", "--man=no", dir.filePath(unit)}, output), 0);
        // verify only warns about a directive it cannot parse: any word from it fails the test.
        QVERIFY2(output.trimmed().isEmpty(), output.constData());
        if (unit.endsWith(QLatin1String(".service"))) {
            QCOMPARE(run({"security", "--offline=yes", "--threshold=20", dir.filePath(unit)}, output), 0);
            QVERIFY2(output.contains("OK") || output.contains("SAFE"), output.constData());
        }
    }
};

QTEST_GUILESS_MAIN(ShopServiceOperationsTest)
#include "test_shopservice_operations.moc"
