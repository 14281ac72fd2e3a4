// The pelvanto-service executable under load: a thousand clients at once, and clients that hold
// connections without finishing a request or without reading the answer.
#include "ServiceChild.h"

#include <QFile>
#include <QScopeGuard>
#include <QTemporaryDir>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>

using namespace pelvanto;
using namespace pelvanto::test;

namespace {

// A blocking loopback connection; receiveBuffer > 0 shrinks the socket's receive buffer first.
int Connect(int port, int receiveBuffer = 0)
{
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (receiveBuffer > 0)
        ::setsockopt(s, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(std::uint16_t(port));
    if (::connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(s);
        return -1;
    }
    return s;
}

// True once the service has closed or reset the connection, read from the socket's state, so that
// a client that never reads can tell too.
bool CutByPeer(int s)
{
    tcp_info info{};
    socklen_t length = sizeof info;
    if (::getsockopt(s, IPPROTO_TCP, TCP_INFO, &info, &length) != 0)
        return true;
    return info.tcpi_state != TCP_ESTABLISHED;
}

// The most threads and open descriptors the service process had while a sampler ran.
class ServiceSampler
{
public:
    explicit ServiceSampler(const ServiceChild& service)
        : m_thread([this, &service] {
              while (!m_done) {
                  m_threads = std::max(m_threads.load(), service.status("Threads"));
                  m_files = std::max(m_files.load(), service.openFiles());
                  std::this_thread::sleep_for(std::chrono::milliseconds(20));
              }
          })
    {
    }
    ~ServiceSampler() { stop(); }
    void stop()
    {
        m_done = true;
        if (m_thread.joinable())
            m_thread.join();
    }
    long long mostThreads() const { return m_threads; }
    int mostFiles() const { return m_files; }

private:
    std::atomic<bool> m_done{false};
    std::atomic<long long> m_threads{0};
    std::atomic<int> m_files{0};
    std::thread m_thread;
};

} // namespace

class ShopServiceLoadTest : public QObject
{
    Q_OBJECT

private slots:
    // A thousand connections opened at once, each doing the program's handshake and a signed fetch
    // for one of 200 installations in ten teams: every request is answered, no team gets a shop
    // twice, every shop received is on record, and the service keeps to its worker threads.
    void thousandClientsAtOnce()
    {
        QTemporaryDir dir;
        const std::string database = dir.filePath("shops.db").toStdString();
        std::vector<std::vector<std::string>> teams;
        {
            std::string error;
            auto store = shopservice::OpenStore(database, error);
            QVERIFY2(store, error.c_str());
            std::vector<shopservice::Shop> shops;
            for (int i = 1; i <= 4000; ++i)
                shops.push_back(MakeShop(i, i % 7, i % 24));
            QCOMPARE(store->importShops(shops, error), 4000);
            for (int t = 0; t < 10; ++t) {
                teams.push_back(MakeTeam(*store, "team " + std::to_string(t), 20, 0x1000 + unsigned(t)));
                QCOMPARE(int(teams.back().size()), 20);
            }
        }
        ServiceChild service(database);
        QVERIFY(service.port() > 0);
        ServiceSampler sampler(service);

        constexpr int Clients = 1000;
        std::mutex mutex;
        std::map<int, std::map<long long, int>> teamShops; // team -> shop -> times received
        std::set<std::pair<std::string, long long>> received;
        std::atomic<int> handshakes{0}, fetches{0}, ready{0};
        std::atomic<bool> go{false};
        std::vector<std::string> failures;
        std::vector<std::thread> clients;
        for (int c = 0; c < Clients; ++c) {
            clients.emplace_back([&, c] {
                const int team = c % 10;
                const std::string& who = teams[std::size_t(team)][std::size_t(c / 10 % 20)];
                httplib::Client client("127.0.0.1", service.port());
                client.set_keep_alive(true);
                client.set_connection_timeout(30, 0);
                client.set_read_timeout(60, 0);
                ++ready;
                while (!go)
                    std::this_thread::yield();
                auto fail = [&](const std::string& what) {
                    std::lock_guard lock(mutex);
                    failures.push_back("client " + std::to_string(c) + ": " + what);
                };
                const auto hello = client.Get(SignedTarget(shopservice::ShopService::HandshakePath(), who));
                if (!hello || hello->status != 200) {
                    fail("handshake " +
                         (hello ? std::to_string(hello->status) : httplib::to_string(hello.error())));
                    return;
                }
                const auto json = nlohmann::json::parse(hello->body, nullptr, false);
                if (!json.is_object() || !json["data"].is_array() || json["data"].empty() ||
                    !json["data"][0].contains("main")) {
                    fail("handshake without main");
                    return;
                }
                ++handshakes;
                const auto fetch = client.Get(SignedTarget(shopservice::ShopService::FetchPath(), who,
                                                           FilterKeys(ProgramDate(0), 3, 1, 7, "3", 0, 1)));
                if (!fetch || fetch->status != 200) {
                    fail("fetch " +
                         (fetch ? std::to_string(fetch->status) : httplib::to_string(fetch.error())));
                    return;
                }
                RunningService::Reply reply;
                reply.json = nlohmann::json::parse(fetch->body, nullptr, false);
                const auto ids = RunningService::ShopIds(reply);
                if (ids.size() != 3) {
                    fail("fetch of " + std::to_string(ids.size()) + " shops");
                    return;
                }
                ++fetches;
                std::lock_guard lock(mutex);
                for (const long long id : ids) {
                    ++teamShops[team][id];
                    received.emplace(who, id);
                }
            });
        }
        while (ready < Clients)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        go = true;
        for (auto& client : clients)
            client.join();
        sampler.stop();
        const long long mostThreads = sampler.mostThreads();

        QVERIFY2(failures.empty(),
                 failures.empty()
                     ? ""
                     : (failures.front() + ", " + std::to_string(failures.size()) + " in all").c_str());
        QCOMPARE(handshakes.load(), Clients);
        QCOMPARE(fetches.load(), Clients);
        for (const auto& [team, shops] : teamShops) {
            QCOMPARE(int(shops.size()), 300);
            for (const auto& [shop, times] : shops)
                QVERIFY2(times == 1, ("team " + std::to_string(team) + " got shop " + std::to_string(shop) +
                                      " " + std::to_string(times) + " times")
                                         .c_str());
        }
        const auto recorded = RecordedDeliveries(database);
        for (const auto& pair : received)
            QVERIFY2(recorded.count(pair), (pair.first + "/" + std::to_string(pair.second)).c_str());
        QCOMPARE(recorded.size(), received.size());
        // 64 workers, the listener, the connection gate, the signal watcher.
        QVERIFY2(mostThreads > 0 && mostThreads <= 64 + 6, std::to_string(mostThreads).c_str());
    }

    // A thousand connections of each kind a hostile or broken client opens: request heads sent a
    // byte at a time, bodies sent a byte at a time after a whole head, and pipelined requests whose
    // answers are never read. Against a service of four workers, all three thousand are held open
    // while a normal client fetches, and every one of its fetches is answered: none of them holds a
    // worker (were they to, the four would be taken at once and the client would wait for the
    // minute of the request timeout). The normal client's latency beside them is measured by
    // bench_shopservice.
    void slowClientsOfEveryKind()
    {
        constexpr int PerKind = 1000;
        // Both ends of every connection count against the descriptors of their process.
        rlimit files{};
        QCOMPARE(::getrlimit(RLIMIT_NOFILE, &files), 0);
        const rlim_t wanted = 16384;
        if (files.rlim_cur < wanted) {
            rlimit raised{wanted, std::max(files.rlim_max, wanted)};
            if (::setrlimit(RLIMIT_NOFILE, &raised) != 0) {
                raised = {files.rlim_max, files.rlim_max};
                ::setrlimit(RLIMIT_NOFILE, &raised);
            }
        }
        QCOMPARE(::getrlimit(RLIMIT_NOFILE, &files), 0);
        QVERIFY2(files.rlim_cur >= rlim_t(3 * PerKind + 500), std::to_string(files.rlim_cur).c_str());

        QTemporaryDir dir;
        const std::string database = StoreWith(false, dir, SpreadShops(3000, 7));
        QVERIFY(!database.empty());
        // A request timeout longer than the test: the service must hold the connections, not cut them.
        const QString conf =
            WriteServiceConfig(dir, "worker_threads = 4\nrequest_timeout_seconds = 120\naccess_log = off\n");
        QVERIFY(!conf.isEmpty());
        ServiceChild service(database, {"--config", conf}, int(std::min<rlim_t>(files.rlim_cur, 16384)));
        QVERIFY(service.port() > 0);

        auto fetch = [&] {
            return SignedFetch(service.port(), "00000000000000aa", FilterKeys(ProgramDate(0), 3, 1, 7, "2"),
                               30);
        };
        int failed = 0;
        std::vector<double> alone;
        auto measure = [&](std::vector<double>& into) {
            for (int i = 0; i < 15; ++i) {
                const auto asked = std::chrono::steady_clock::now();
                const auto reply = fetch();
                into.push_back(
                    std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - asked)
                        .count());
                if (reply.status != 200 || RunningService::ShopIds(reply).size() != 2) {
                    qWarning("fetch %d: %d %s", i, reply.status, reply.failure.c_str());
                    ++failed;
                }
            }
        };
        measure(alone);

        // What the dripper sends: declared before the guard that joins it, so it outlives the thread.
        const std::string head =
            "GET /newtaobao/get.php?date=" + ProgramDate(0) + "&max=5&l=3&ym=0123456789abcdef";
        std::vector<int> heads, bodies, deaf;
        std::atomic<bool> done{false};
        std::thread dripper;
        const auto hangUp = qScopeGuard([&] {
            done = true;
            if (dripper.joinable())
                dripper.join();
            for (const auto* group : {&heads, &bodies, &deaf})
                for (const int s : *group)
                    ::close(s);
        });
        const std::string body = "POST /admin/login HTTP/1.1\r\nHost: x\r\nContent-Type: "
                                 "application/x-www-form-urlencoded\r\nContent-Length: 9000\r\n\r\n";
        std::string pipelined;
        for (int r = 0; r < 100; ++r)
            pipelined += "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
        for (int i = 0; i < PerKind; ++i) {
            const int d = Connect(service.port(), 1024);
            QVERIFY(d >= 0);
            deaf.push_back(d);
            QCOMPARE(::send(d, pipelined.data(), pipelined.size(), MSG_NOSIGNAL), ssize_t(pipelined.size()));
        }
        // The service answers the pipelined requests until the answers fill what the deaf clients'
        // sockets hold; then it rests.
        QVERIFY(service.waitUntilIdle(std::chrono::seconds(120)));
        for (int i = 0; i < PerKind; ++i) {
            const int h = Connect(service.port());
            const int b = Connect(service.port());
            QVERIFY(h >= 0 && b >= 0);
            heads.push_back(h);
            bodies.push_back(b);
            QCOMPARE(::send(b, body.data(), body.size(), MSG_NOSIGNAL), ssize_t(body.size()));
        }
        dripper = std::thread([&] {
            for (std::size_t at = 0; !done; at = (at + 1) % head.size()) {
                for (std::size_t i = 0; i < heads.size(); ++i) {
                    ::send(heads[i], &head[at], 1, MSG_NOSIGNAL | MSG_DONTWAIT);
                    ::send(bodies[i], "x", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
                }
                for (int i = 0; i < 10 && !done; ++i)
                    std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
        });
        std::vector<double> beside;
        measure(beside);
        const long long threads = service.status("Threads");
        auto stillOpen = [](const std::vector<int>& sockets) {
            return int(std::count_if(sockets.begin(), sockets.end(), [](int s) { return !CutByPeer(s); }));
        };
        const int openHeads = stillOpen(heads), openBodies = stillOpen(bodies), openDeaf = stillOpen(deaf);
        std::sort(alone.begin(), alone.end());
        std::sort(beside.begin(), beside.end());
        qInfo("normal client's fetch: median %.1f ms alone, %.1f ms beside %d slow heads, "
              "%d slow bodies and %d unread answers",
              alone[alone.size() / 2], beside[beside.size() / 2], openHeads, openBodies, openDeaf);
        QCOMPARE(failed, 0);
        QCOMPARE(openHeads, PerKind);
        QCOMPARE(openBodies, PerKind);
        QCOMPARE(openDeaf, PerKind);
        // Four workers, the listener, the connection loop, the signal watcher, the main thread.
        QVERIFY2(threads > 0 && threads <= 4 + 6, std::to_string(threads).c_str());
    }

    // Three hundred connections that send their request a byte every half second (more than the
    // service has descriptors for), and six that ask for big answers but never read them, against
    // a service of eight workers: a normal client is served all along, the held connections are
    // cut after the request timeout, and threads and descriptors stay within bounds.
    void slowClientsDoNotStarveOthers()
    {
        QTemporaryDir dir;
        const std::string database = StoreWith(false, dir, SpreadShops(3000, 7));
        QVERIFY(!database.empty());
        const QString conf =
            WriteServiceConfig(dir, "worker_threads = 8\nrequest_timeout_seconds = 2\naccess_log = off\n");
        QVERIFY(!conf.isEmpty());
        constexpr int FileLimit = 256;
        ServiceChild service(database, {"--config", conf}, FileLimit);
        QVERIFY(service.port() > 0);
        const int idleFiles = service.openFiles();
        ServiceSampler sampler(service);

        // Clients that never read: a tiny receive window and four pipelined fetches of 100 shops.
        std::vector<int> deaf;
        for (int i = 0; i < 6; ++i) {
            const int s = Connect(service.port(), 1024);
            QVERIFY(s >= 0);
            char id[17];
            std::snprintf(id, sizeof id, "%016x", 0xdeaf0 + i);
            std::string requests;
            for (int r = 0; r < 4; ++r)
                requests += "GET " +
                            SignedTarget(shopservice::ShopService::FetchPath(), id,
                                         FilterKeys(ProgramDate(0), 3, 5, 7, "100")) +
                            " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
            QCOMPARE(::send(s, requests.data(), requests.size(), MSG_NOSIGNAL), ssize_t(requests.size()));
            deaf.push_back(s);
        }
        // Slowloris: the request line a byte at a time.
        const std::string trickle = "GET /newtaobao/get.php?date=" + ProgramDate(0) + "&max=5&l=3&ym=0123";
        std::vector<int> slow;
        for (int i = 0; i < 300; ++i) {
            const int s = Connect(service.port());
            QVERIFY(s >= 0);
            slow.push_back(s);
        }
        std::atomic<bool> done{false};
        std::thread dripper([&] {
            for (std::size_t at = 0; !done; at = (at + 1) % trickle.size()) {
                for (const int s : slow)
                    ::send(s, &trickle[at], 1, MSG_NOSIGNAL | MSG_DONTWAIT);
                for (int i = 0; i < 10 && !done; ++i)
                    std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
        });
        // Also run when a failed check returns early.
        auto hangUp = [&] {
            done = true;
            if (dripper.joinable())
                dripper.join();
            for (const int s : slow)
                ::close(s);
            for (const int s : deaf)
                ::close(s);
            slow.clear();
            deaf.clear();
        };
        const auto hangUpOnReturn = qScopeGuard(hangUp);

        // Meanwhile a normal client fetches every few hundred milliseconds.
        const auto start = std::chrono::steady_clock::now();
        double slowest = 0;
        int served = 0;
        while (std::chrono::steady_clock::now() - start < std::chrono::seconds(7)) {
            const auto asked = std::chrono::steady_clock::now();
            const auto reply =
                SignedFetch(service.port(), "00000000000000aa", FilterKeys(ProgramDate(0), 3, 1, 7, "2"), 10);
            slowest = std::max(
                slowest, std::chrono::duration<double>(std::chrono::steady_clock::now() - asked).count());
            if (reply.status != 200)
                qWarning("fetch %d: %s", served, reply.failure.c_str());
            QCOMPARE(reply.status, 200);
            QCOMPARE(RunningService::ShopIds(reply).size(), std::size_t(2));
            ++served;
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
        }
        qInfo("normal client: %d fetches, slowest %.2f s", served, slowest);
        QVERIFY(served >= 5);

        // Every held connection has been cut: the request timeout is 2 s, and the service may
        // also have made room by closing the longest-waiting ones.
        auto stillOpen = [](const std::vector<int>& sockets) {
            return std::count_if(sockets.begin(), sockets.end(), [](int s) { return !CutByPeer(s); });
        };
        for (int i = 0; i < 100 && (stillOpen(slow) > 0 || stillOpen(deaf) > 0); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        QCOMPARE(stillOpen(deaf), 0L);
        QCOMPARE(stillOpen(slow), 0L);
        hangUp();

        sampler.stop();
        QVERIFY2(sampler.mostThreads() > 0 && sampler.mostThreads() <= 8 + 6,
                 std::to_string(sampler.mostThreads()).c_str());
        // The connections never took the descriptors the service needs for anything else: a
        // database connection, a spill file, a log.
        QVERIFY2(sampler.mostFiles() > idleFiles && sampler.mostFiles() <= FileLimit * 3 / 4 + idleFiles + 4,
                 (std::to_string(sampler.mostFiles()) + " open at most, " + std::to_string(idleFiles) +
                  " at the start")
                     .c_str());
        // The descriptors are given back, and the service still serves.
        for (int i = 0; i < 50 && service.openFiles() > idleFiles + 2; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        QVERIFY2(service.openFiles() <= idleFiles + 2, (std::to_string(service.openFiles()) + " open, " +
                                                        std::to_string(idleFiles) + " at the start")
                                                           .c_str());
        QCOMPARE(
            SignedFetch(service.port(), "00000000000000aa", FilterKeys(ProgramDate(0), 3, 1, 7, "2")).status,
            200);
    }

    // A burst of connections, each with a whole request, while every worker is held up (another
    // program holds the store's write lock): the service takes on no more of them than its share
    // of the descriptors, and answers them all once its workers are free; the rest wait in the
    // backlog, none is refused or cut.
    void burstWaitsInBacklog()
    {
        QTemporaryDir dir;
        const std::string database = StoreWith(false, dir, SpreadShops(1000, 7));
        QVERIFY(!database.empty());
        const QString conf =
            WriteServiceConfig(dir, "worker_threads = 2\nrequest_timeout_seconds = 5\naccess_log = off\n"
                                    "registrations_per_minute = 0\n");
        QVERIFY(!conf.isEmpty());
        constexpr int FileLimit = 160;
        ServiceChild service(database, {"--config", conf}, FileLimit);
        QVERIFY(service.port() > 0);
        const int idleFiles = service.openFiles();
        ServiceSampler sampler(service);

        // The write lock, as another program (an import, a backup) takes it: every fetch waits.
        sqlite3* other = nullptr;
        QCOMPARE(sqlite3_open(database.c_str(), &other), SQLITE_OK);
        const auto closeOther = qScopeGuard([&] { sqlite3_close(other); });
        // The service's write probe holds the lock for a moment every second: wait for it.
        sqlite3_busy_timeout(other, 10000);
        QCOMPARE(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);

        std::vector<int> sockets;
        const auto closeAll = qScopeGuard([&] {
            for (const int s : sockets)
                ::close(s);
        });
        constexpr int Burst = 200;
        for (int i = 0; i < Burst; ++i) {
            const int s = Connect(service.port());
            QVERIFY(s >= 0);
            sockets.push_back(s);
            char id[17];
            std::snprintf(id, sizeof id, "%016x", 0xb0000 + i);
            const std::string request = "GET " +
                                        SignedTarget(shopservice::ShopService::FetchPath(), id,
                                                     FilterKeys(ProgramDate(0), 3, 1, 7, "2")) +
                                        " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
            QCOMPARE(::send(s, request.data(), request.size(), MSG_NOSIGNAL), ssize_t(request.size()));
        }
        // The service holds its share of the connections, then the lock goes.
        for (int i = 0; i < 200 && service.openFiles() < idleFiles + 100; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        const int held = service.openFiles();
        QCOMPARE(sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr), SQLITE_OK);

        // Each answer in full, up to the service's close.
        int answered = 0;
        std::string firstFailure;
        for (const int s : sockets) {
            const std::string got = ReadToEnd(s);
            if (got.rfind("HTTP/1.1 200 OK\r\n", 0) == 0 && got.find("shop_id") != std::string::npos)
                ++answered;
            else if (firstFailure.empty())
                firstFailure = std::to_string(got.size()) + " bytes: " + got.substr(0, 200);
        }
        sockets.clear(); // closed by ReadToEnd
        sampler.stop();
        QVERIFY2(held >= idleFiles + 100, std::to_string(held).c_str());
        QVERIFY2(answered == Burst,
                 (std::to_string(answered) + " answered; first failure: " + firstFailure).c_str());
        // Connections may hold 120 of the 160 descriptors, beside what the service held before
        // them (its store's connections among them).
        QVERIFY2(sampler.mostFiles() <= FileLimit * 3 / 4 + idleFiles + 10,
                 (std::to_string(sampler.mostFiles()) + " open at most, " + std::to_string(idleFiles) +
                  " at the start")
                     .c_str());
    }

    void requestsInPieces_data()
    {
        // steps: "send:TEXT" or "wait:MS"; \n in TEXT stands for CRLF.
        QTest::addColumn<QStringList>("steps");
        QTest::addColumn<QString>("statuses"); // of the answers, in order
        QTest::addColumn<bool>("closedBy");    // the service closes the connection by itself
        const QString request = QStringLiteral("send:GET /healthz HTTP/1.1\nHost: x\n\n");
        QTest::newRow("head in three pieces")
            << QStringList{"send:GET /hea", "wait:300", "send:lthz HTTP/1.1\nHo", "wait:300",
                           "send:st: x\n\n"}
            << "200" << false;
        QTest::newRow("two requests in one packet")
            << QStringList{"send:GET /healthz HTTP/1.1\nHost: x\n\nGET /healthz HTTP/1.1\nHost: x\n\n"}
            << "200 200" << false;
        QTest::newRow("next request after a pause")
            << QStringList{request, "wait:700", request} << "200 200" << false;
        QTest::newRow("idle connection closed after the answer") << QStringList{request} << "200" << true;
        QTest::newRow("unfinished head cut")
            << QStringList{"send:GET /healthz HTTP/1.1\nHost: x\n"} << "" << true;
        QTest::newRow("connection: close")
            << QStringList{"send:GET /healthz HTTP/1.1\nHost: x\nConnection: close\n\n"} << "200" << true;
        // Bodies: served once whole, bounded, framed by their length alone.
        QTest::newRow("body in pieces")
            << QStringList{"send:POST /admin/login HTTP/1.1\nHost: x\nContent-Length: 13\n\npass", "wait:300",
                           "send:word=abcd"}
            << "403" << false;
        QTest::newRow("unfinished body cut")
            << QStringList{"send:POST /admin/login HTTP/1.1\nHost: x\nContent-Length: 13\n\npass"} << ""
            << true;
        QTest::newRow("body over the bound refused at once")
            << QStringList{"send:POST /admin/login HTTP/1.1\nHost: x\nContent-Length: 100000\n\n"} << "413"
            << true;
        QTest::newRow("body in chunks refused")
            << QStringList{"send:POST /admin/login HTTP/1.1\nHost: x\nTransfer-Encoding: "
                           "chunked\n\n5\nhello\n0\n\n"}
            << "411" << true;
        QTest::newRow("two lengths refused")
            << QStringList{"send:POST /admin/login HTTP/1.1\nHost: x\nContent-Length: 5\ncontent-length: "
                           "6\n\nhello!"}
            << "400" << true;
        QTest::newRow("a length that is no number refused")
            << QStringList{"send:POST /admin/login HTTP/1.1\nHost: x\nContent-Length: 5x\n\nhello"} << "400"
            << true;
        QTest::newRow("a body on a GET is skipped, the next request read")
            << QStringList{"send:GET /healthz HTTP/1.1\nHost: x\nContent-Length: 4\n\nabcdGET /healthz "
                           "HTTP/1.1\nHost: x\n\n"}
            << "200 200" << false;
    }

    // Requests that arrive in pieces, back to back or after pauses are all answered on their
    // connection; a connection is closed only when it has sat idle, left its request unfinished
    // past the request timeout, sent a request that cannot be framed, or asked for it.
    void requestsInPieces()
    {
        QFETCH(QStringList, steps);
        QFETCH(QString, statuses);
        QFETCH(bool, closedBy);
        QTemporaryDir dir;
        const std::string database = dir.filePath("pieces.db").toStdString();
        const QString conf = WriteServiceConfig(dir, "request_timeout_seconds = 1\naccess_log = off\n");
        QVERIFY(!conf.isEmpty());
        ServiceChild service(database, {"--config", conf});
        QVERIFY(service.port() > 0);
        const int s = Connect(service.port());
        QVERIFY(s >= 0);
        for (const QString& step : steps) {
            if (step.startsWith("wait:")) {
                std::this_thread::sleep_for(std::chrono::milliseconds(step.mid(5).toInt()));
                continue;
            }
            const std::string text = step.mid(5).replace("\n", "\r\n").toStdString();
            QCOMPARE(::send(s, text.data(), text.size(), MSG_NOSIGNAL), ssize_t(text.size()));
        }
        // Read until the answers expected have come; then, where the service is to close the
        // connection (its timeouts are 1 and 2 s), until it does, else look once, without
        // waiting, whether it is still open. 30 s is room for a loaded machine, not a timing.
        const int expected = statuses.isEmpty() ? 0 : int(statuses.count(QLatin1Char(' '))) + 1;
        auto answers = [](const std::string& text) {
            int n = 0;
            for (auto at = text.find("HTTP/1.1 "); at != std::string::npos;
                 at = text.find("HTTP/1.1 ", at + 1))
                ++n;
            return n;
        };
        std::string got;
        bool closed = false;
        timeval wait{0, 100 * 1000};
        ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
        auto receive = [&](int flags) {
            char buffer[4096];
            const ssize_t n = ::recv(s, buffer, sizeof buffer, flags);
            if (n > 0)
                got.append(buffer, std::size_t(n));
            else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK))
                closed = true;
        };
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!closed && answers(got) < expected && std::chrono::steady_clock::now() < until)
            receive(0);
        while (closedBy && !closed && std::chrono::steady_clock::now() < until)
            receive(0);
        if (!closedBy && !closed)
            receive(MSG_DONTWAIT);
        ::close(s);
        QStringList answered;
        for (auto at = got.find("HTTP/1.1 "); at != std::string::npos; at = got.find("HTTP/1.1 ", at + 1))
            answered.append(QString::fromStdString(got.substr(at + 9, 3)));
        QCOMPARE(answered.join(QLatin1Char(' ')), statuses);
        QCOMPARE(closed, closedBy);
    }
};

QTEST_GUILESS_MAIN(ShopServiceLoadTest)
#include "test_shopservice_load.moc"
