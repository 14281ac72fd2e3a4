// /metrics of the pelvanto-service executable as a scraper and a dashboard read it: the format
// promtool accepts, bucket bounds as dashboards match them, request times that include the wait
// for a worker, the queue of requests waiting for one, connections cut by a deadline or evicted.
#include "ServiceChild.h"

#include <QProcess>
#include <QScopeGuard>
#include <QTemporaryDir>

#include <netinet/tcp.h>

#include <map>
#include <set>
#include <sstream>
#include <thread>

using namespace pelvanto;
using namespace pelvanto::test;

namespace {

// The samples of /metrics by name with labels, and the families it types ("# TYPE name kind").
struct Scrape
{
    std::string text;
    std::map<std::string, double> values;
    std::map<std::string, std::string> types;
    double operator[](const std::string& sample) const
    {
        const auto found = values.find(sample);
        return found == values.end() ? -1 : found->second;
    }
};

Scrape Read(int port)
{
    Scrape scrape;
    scrape.text = Exchange(port, "GET", "/metrics").body;
    std::istringstream lines(scrape.text);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.rfind("# TYPE ", 0) == 0) {
            const auto space = line.find(' ', 7);
            scrape.types[line.substr(7, space - 7)] = line.substr(space + 1);
            continue;
        }
        const auto space = line.rfind(' ');
        if (line.empty() || line[0] == '#' || space == std::string::npos)
            continue;
        scrape.values[line.substr(0, space)] = std::stod(line.substr(space + 1));
    }
    return scrape;
}

// The latency histogram's bounds as written, in order, without "+Inf".
std::vector<std::string> Bounds(const Scrape& scrape)
{
    std::vector<std::string> bounds;
    std::istringstream lines(scrape.text);
    std::string line;
    const std::string prefix = "pelvanto_request_duration_seconds_bucket{le=\"";
    while (std::getline(lines, line)) {
        if (line.rfind(prefix, 0) != 0)
            continue;
        const std::string bound = line.substr(prefix.size(), line.find('"', prefix.size()) - prefix.size());
        if (bound != "+Inf")
            bounds.push_back(bound);
    }
    return bounds;
}

std::string Bucket(const std::string& bound)
{
    return "pelvanto_request_duration_seconds_bucket{le=\"" + bound + "\"}";
}

int Connect(int port)
{
    return ConnectFrom(port, "127.0.0.1");
}

// True once the service has closed or reset the connection, read from the socket's state.
bool CutByPeer(int s)
{
    tcp_info info{};
    socklen_t length = sizeof info;
    if (::getsockopt(s, IPPROTO_TCP, TCP_INFO, &info, &length) != 0)
        return true;
    return info.tcpi_state != TCP_ESTABLISHED;
}

std::string FetchRequest(const std::string& installation)
{
    return "GET " +
           SignedTarget(shopservice::ShopService::FetchPath(), installation,
                        FilterKeys(ProgramDate(0), 3, 1, 7, "2")) +
           " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
}

} // namespace

class ShopServiceMetricsTest : public QObject
{
    Q_OBJECT

private slots:
    // What a scraper reads passes promtool's own check, each family typed as what it is, and the
    // bucket bounds are written as dashboards match them (le="0.005").
    void promtoolAcceptsTheMetrics()
    {
        QTemporaryDir dir;
        const std::string database = StoreWith(false, dir, SpreadShops(30, 1));
        QVERIFY(!database.empty());
        ServiceChild service(database);
        QVERIFY(service.port() > 0);
        // Traffic of every kind the families count: a delivery, refusals, a request the loop
        // refused itself, a health check.
        QCOMPARE(
            SignedFetch(service.port(), "00000000000000d1", FilterKeys(ProgramDate(0), 3, 1, 3, "7")).status,
            200);
        QCOMPARE(Exchange(service.port(), "GET",
                          std::string(shopservice::ShopService::FetchPath()) +
                              "?ym=00000000000000d1&sign=" + std::string(32, '0') + "&singkey=1")
                     .status,
                 200);
        QVERIFY(RawRequest(service.port(),
                           "POST /admin/login HTTP/1.1\r\nHost: x\r\nContent-Length: 999999\r\n\r\n")
                    .rfind("HTTP/1.1 413", 0) == 0);
        QCOMPARE(Exchange(service.port(), "GET", "/healthz").status, 200);
        const Scrape scrape = Read(service.port());

        QProcess promtool;
        promtool.setProcessChannelMode(QProcess::MergedChannels);
        promtool.start(QStringLiteral("promtool"), {"check", "metrics"});
        QVERIFY(promtool.waitForStarted(30000));
        promtool.write(scrape.text.data(), qint64(scrape.text.size()));
        promtool.closeWriteChannel();
        QVERIFY(promtool.waitForFinished(60000));
        const QByteArray said = promtool.readAll();
        QVERIFY2(promtool.exitCode() == 0 && said.trimmed().isEmpty(), said.constData());

        QCOMPARE(Bounds(scrape), (std::vector<std::string>{"0.005", "0.01", "0.025", "0.05", "0.1", "0.25",
                                                           "0.5", "1", "2.5", "5", "10"}));
        const std::map<std::string, std::string> kinds{
            {"pelvanto_request_duration_seconds", "histogram"},
            {"pelvanto_open_connections", "gauge"},
            {"pelvanto_queued_requests", "gauge"},
            {"pelvanto_connections_deadline_cut_total", "counter"},
            {"pelvanto_connections_evicted_total", "counter"},
        };
        for (const auto& [family, kind] : kinds)
            QCOMPARE(scrape.types.count(family) ? scrape.types.at(family) : std::string("missing"), kind);
        QCOMPARE(scrape["pelvanto_queued_requests"], 0.0);
        QCOMPARE(scrape["pelvanto_connections_deadline_cut_total"], 0.0);
        QCOMPARE(scrape["pelvanto_connections_evicted_total"], 0.0);
    }

    // With both workers that serve fetches held up by the store (another program holds SQLite's
    // write lock), a third fetch waits for a worker: the queue gauge shows it, and its time in the
    // histogram includes that wait, so it lands in a bucket at least as large as the time it was
    // held. Of three workers one is kept for requests that never write (the handshake, /healthz,
    // /metrics), so two serve fetches.
    void queueTimeIsInTheHistogram()
    {
        QTemporaryDir dir;
        const std::string database = StoreWith(false, dir, SpreadShops(100, 7));
        QVERIFY(!database.empty());
        const QString conf = WriteServiceConfig(dir, "worker_threads = 3\nrequest_timeout_seconds = 30\n"
                                                     "access_log = off\nregistrations_per_minute = 0\n");
        QVERIFY(!conf.isEmpty());
        // /metrics on the back office's listener, whose workers are its own.
        ServiceChild service(database, {"--config", conf, "--admin-listen", "127.0.0.1:0"});
        QVERIFY(service.port() > 0 && service.adminPort() > 0);

        sqlite3* other = nullptr;
        QCOMPARE(sqlite3_open(database.c_str(), &other), SQLITE_OK);
        const auto closeOther = qScopeGuard([&] { sqlite3_close(other); });
        // The service's write probe holds the lock for a moment every second: wait for it.
        sqlite3_busy_timeout(other, 10000);
        QCOMPARE(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
        bool locked = true;
        const auto unlock = qScopeGuard([&] {
            if (locked)
                sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
        });

        // Three fetches, each waiting for the lock: two in the workers, one in the queue.
        std::vector<int> sockets;
        const auto closeAll = qScopeGuard([&] {
            for (const int s : sockets)
                ::close(s);
        });
        for (const char* id : {"00000000000000e1", "00000000000000e2", "00000000000000e3"}) {
            const int s = Connect(service.port());
            QVERIFY(s >= 0);
            sockets.push_back(s);
            const std::string request = FetchRequest(id);
            QCOMPARE(::send(s, request.data(), request.size(), MSG_NOSIGNAL), ssize_t(request.size()));
        }
        QTRY_COMPARE_WITH_TIMEOUT(Read(service.adminPort())["pelvanto_queued_requests"], 1.0, 30000);
        const auto queuedSeen = std::chrono::steady_clock::now();
        // Held for a while; the time is measured, not asserted.
        while (std::chrono::steady_clock::now() - queuedSeen < std::chrono::milliseconds(600))
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        QCOMPARE(Read(service.adminPort())["pelvanto_queued_requests"], 1.0);
        const double held =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - queuedSeen).count();
        QCOMPARE(sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr), SQLITE_OK);
        locked = false;

        for (const int s : sockets) {
            const std::string answer = ReadToEnd(s);
            QVERIFY2(answer.rfind("HTTP/1.1 200 OK\r\n", 0) == 0, answer.substr(0, 200).c_str());
        }
        sockets.clear(); // closed by ReadToEnd
        const Scrape scrape = Read(service.adminPort());
        QCOMPARE(scrape["pelvanto_queued_requests"], 0.0);
        QCOMPARE(scrape["pelvanto_requests_total{path=\"/newtaobao/get.php\",status=\"200\"}"], 3.0);
        // The largest bound below the time held: all three fetches were held longer than it, the
        // one in the queue as well as the two in the workers.
        std::string below;
        for (const std::string& bound : Bounds(scrape)) {
            if (std::stod(bound) <= held)
                below = bound;
        }
        QVERIFY2(!below.empty(), std::to_string(held).c_str());
        const double longer = scrape["pelvanto_request_duration_seconds_count"] - scrape[Bucket(below)];
        QVERIFY2(longer >= 3, (std::to_string(longer) + " requests over " + below + " s; held " +
                               std::to_string(held) + " s\n" + scrape.text)
                                  .c_str());
        QVERIFY(scrape["pelvanto_request_duration_seconds_sum"] >= 3 * held);
    }

    // A request that misses its deadline (its head never completes) is counted when its
    // connection is cut; a connection closed after its idle time is not.
    void deadlineCutsAreCounted()
    {
        QTemporaryDir dir;
        const QString conf = WriteServiceConfig(dir, "request_timeout_seconds = 1\n");
        ServiceChild service(dir.filePath("x.db").toStdString(), {"--config", conf});
        QVERIFY(service.port() > 0);
        const int unfinished = Connect(service.port());
        const int idle = Connect(service.port());
        QVERIFY(unfinished >= 0 && idle >= 0);
        const auto closeBoth = qScopeGuard([&] {
            ::close(unfinished);
            ::close(idle);
        });
        const std::string half = "GET /healthz HTTP/1.1\r\nHo";
        const std::string whole = "GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n";
        QCOMPARE(::send(unfinished, half.data(), half.size(), MSG_NOSIGNAL), ssize_t(half.size()));
        QCOMPARE(::send(idle, whole.data(), whole.size(), MSG_NOSIGNAL), ssize_t(whole.size()));
        QTRY_VERIFY_WITH_TIMEOUT(CutByPeer(unfinished) && CutByPeer(idle), 30000);
        const Scrape scrape = Read(service.port());
        QCOMPARE(scrape["pelvanto_connections_deadline_cut_total"], 1.0);
        QCOMPARE(scrape["pelvanto_connections_evicted_total"], 0.0);
    }

    // When descriptors run short, waiting connections make room for newcomers: each is counted
    // as evicted, none as cut by a deadline.
    void evictionsAreCounted()
    {
        QTemporaryDir dir;
        const QString conf = WriteServiceConfig(dir, "worker_threads = 2\nrequest_timeout_seconds = 60\n");
        constexpr int FileLimit = 160;
        ServiceChild service(dir.filePath("x.db").toStdString(), {"--config", conf}, FileLimit);
        QVERIFY(service.port() > 0);
        std::vector<int> sockets;
        const auto closeAll = qScopeGuard([&] {
            for (const int s : sockets)
                ::close(s);
        });
        const std::string half = "GET /healthz HTTP/1.1\r\nHo";
        for (int i = 0; i < 120; ++i) {
            const int s = Connect(service.port());
            QVERIFY(s >= 0);
            sockets.push_back(s);
            QCOMPARE(::send(s, half.data(), half.size(), MSG_NOSIGNAL), ssize_t(half.size()));
        }
        auto cut = [&] {
            int count = 0;
            for (const int s : sockets)
                count += CutByPeer(s);
            return count;
        };
        QTRY_VERIFY_WITH_TIMEOUT(cut() > 0, 30000);
        // Every connection the service cut is one it counted. A scrape's own connection may make
        // room too, before the scrape is answered: the cut are counted after each scrape.
        Scrape scrape;
        int seen = -1;
        for (int i = 0; i < 300; ++i) {
            scrape = Read(service.port());
            seen = cut();
            if (scrape["pelvanto_connections_evicted_total"] == double(seen))
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        QCOMPARE(scrape["pelvanto_connections_evicted_total"], double(seen));
        QCOMPARE(scrape["pelvanto_connections_deadline_cut_total"], 0.0);
    }
};

QTEST_GUILESS_MAIN(ShopServiceMetricsTest)
#include "test_shopservice_metrics.moc"
