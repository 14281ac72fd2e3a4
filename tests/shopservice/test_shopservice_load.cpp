// The pelvanto-service executable under load: a thousand clients at once, and clients that hold
// connections without finishing a request or without reading the answer.
#include "ServiceChild.h"

#include <QFile>
#include <QScopeGuard>
#include <QTemporaryDir>

#include <netinet/in.h>
#include <netinet/tcp.h>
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

    // Three hundred connections that send their request a byte every half second (more than the
    // service has descriptors for), and six that ask for big answers but never read them, against
    // a service of eight workers: a normal client is served all along, the held connections are
    // cut after the request timeout, and threads and descriptors stay within bounds.
    void slowClientsDoNotStarveOthers()
    {
        QTemporaryDir dir;
        const std::string database = dir.filePath("shops.db").toStdString();
        {
            std::string error;
            auto store = shopservice::OpenStore(database, error);
            QVERIFY2(store, error.c_str());
            std::vector<shopservice::Shop> shops;
            for (int i = 1; i <= 3000; ++i)
                shops.push_back(MakeShop(i, i % 7, i % 24));
            QCOMPARE(store->importShops(shops, error), 3000);
        }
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

    // A burst of connections, each with a whole request, while every worker is held up: the
    // service takes on no more of them than its share of the descriptors, and answers them all
    // once its workers are free; the rest wait in the backlog, none is refused or cut.
    void burstWaitsInBacklog()
    {
        QTemporaryDir dir;
        const std::string database = dir.filePath("shops.db").toStdString();
        const QString conf =
            WriteServiceConfig(dir, "worker_threads = 2\nrequest_timeout_seconds = 2\naccess_log = off\n");
        QVERIFY(!conf.isEmpty());
        constexpr int FileLimit = 160;
        ServiceChild service(database, {"--config", conf}, FileLimit);
        QVERIFY(service.port() > 0);
        const int idleFiles = service.openFiles();
        ServiceSampler sampler(service);

        std::vector<int> sockets;
        const auto closeAll = qScopeGuard([&] {
            for (const int s : sockets)
                ::close(s);
        });
        // Two posts whose bodies never come: each keeps a worker reading until the request timeout.
        const std::string stalled = "POST /admin/login HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n";
        for (int i = 0; i < 2; ++i) {
            const int s = Connect(service.port());
            QVERIFY(s >= 0);
            sockets.push_back(s);
            QCOMPARE(::send(s, stalled.data(), stalled.size(), MSG_NOSIGNAL), ssize_t(stalled.size()));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200)); // both workers are reading
        constexpr int Burst = 200;
        const std::string request = "GET /healthz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
        std::vector<int> burst;
        for (int i = 0; i < Burst; ++i) {
            const int s = Connect(service.port());
            QVERIFY(s >= 0);
            sockets.push_back(s);
            burst.push_back(s);
            QCOMPARE(::send(s, request.data(), request.size(), MSG_NOSIGNAL), ssize_t(request.size()));
        }
        // Each answer in full, up to the service's close.
        int answered = 0;
        std::string firstFailure;
        for (const int s : burst) {
            timeval wait{15, 0};
            ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
            std::string got;
            char buffer[4096];
            ssize_t n = 0;
            while ((n = ::recv(s, buffer, sizeof buffer, 0)) > 0)
                got.append(buffer, std::size_t(n));
            if (got.rfind("HTTP/1.1 200 OK\r\n", 0) == 0 && n == 0)
                ++answered;
            else if (firstFailure.empty())
                firstFailure = (n < 0 ? std::string(std::strerror(errno)) + " after " : std::string()) +
                               std::to_string(got.size()) + " bytes";
        }
        sampler.stop();
        QVERIFY2(answered == Burst,
                 (std::to_string(answered) + " answered; first failure: " + firstFailure).c_str());
        // Connections may hold 120 of the 160 descriptors.
        QVERIFY2(sampler.mostFiles() <= FileLimit - 20,
                 (std::to_string(sampler.mostFiles()) + " open at most, " + std::to_string(idleFiles) +
                  " at the start")
                     .c_str());
    }

    void requestsInPieces_data()
    {
        // steps: "send:TEXT" or "wait:MS"; \n in TEXT stands for CRLF.
        QTest::addColumn<QStringList>("steps");
        QTest::addColumn<int>("answers");
        QTest::addColumn<bool>("closedBy"); // the service closes the connection by itself
        const QString request = QStringLiteral("send:GET /healthz HTTP/1.1\nHost: x\n\n");
        QTest::newRow("head in three pieces")
            << QStringList{"send:GET /hea", "wait:300", "send:lthz HTTP/1.1\nHo", "wait:300",
                           "send:st: x\n\n"}
            << 1 << false;
        QTest::newRow("two requests in one packet")
            << QStringList{"send:GET /healthz HTTP/1.1\nHost: x\n\nGET /healthz HTTP/1.1\nHost: x\n\n"} << 2
            << false;
        QTest::newRow("next request after a pause")
            << QStringList{request, "wait:700", request} << 2 << false;
        QTest::newRow("idle connection closed after the answer") << QStringList{request} << 1 << true;
        QTest::newRow("unfinished head cut")
            << QStringList{"send:GET /healthz HTTP/1.1\nHost: x\n"} << 0 << true;
        QTest::newRow("connection: close")
            << QStringList{"send:GET /healthz HTTP/1.1\nHost: x\nConnection: close\n\n"} << 1 << true;
    }

    // Requests that arrive in pieces, back to back or after pauses are all answered on their
    // connection; a connection is closed only when it has sat idle, left its request unfinished
    // past the request timeout, or asked for it.
    void requestsInPieces()
    {
        QFETCH(QStringList, steps);
        QFETCH(int, answers);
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
        // Read until the service closes the connection: for 3.5 s where it should (the idle timeout
        // of 2 s and the request timeout of 1 s with room to spare), else for 1 s, within which an
        // answered connection stays open.
        const auto window = std::chrono::milliseconds(closedBy ? 3500 : 1000);
        std::string got;
        bool closed = false;
        timeval wait{0, 100 * 1000};
        ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
        const auto start = std::chrono::steady_clock::now();
        while (!closed && std::chrono::steady_clock::now() - start < window) {
            char buffer[4096];
            const ssize_t n = ::recv(s, buffer, sizeof buffer, 0);
            if (n > 0)
                got.append(buffer, std::size_t(n));
            else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK))
                closed = true;
        }
        ::close(s);
        int answered = 0;
        for (auto at = got.find("HTTP/1.1 200 OK\r\n"); at != std::string::npos;
             at = got.find("HTTP/1.1 200", at + 1))
            ++answered;
        QCOMPARE(answered, answers);
        QCOMPARE(closed, closedBy);
    }
};

QTEST_GUILESS_MAIN(ShopServiceLoadTest)
#include "test_shopservice_load.moc"
