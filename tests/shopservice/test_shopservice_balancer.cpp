// The pelvanto-service executable behind a load balancer: Debian's HAProxy in front of two
// instances on one PostgreSQL store, and a peer that speaks the PROXY protocol itself. The bounds
// count the clients the balancer names, never the balancer; nobody else can name a client; and an
// instance that dies leaves the rotation with only its requests in flight lost.
#include "ServiceChild.h"

#include "support/TestTlsCertificate.h"

#include <QProcess>
#include <QTemporaryDir>

#include <openssl/ssl.h>
#include <sys/prctl.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <thread>

using namespace pelvanto;
using namespace pelvanto::test;

namespace {

// HAProxy in the foreground on free loopback ports: a frontend in front of the instances (servers
// "a", "b", ...), each health-checked on /healthz, and a statistics page that tells their state.
class Haproxy
{
public:
    // serverOptions go on every server line (send-proxy-v2, ...), backendLines into the backend.
    Haproxy(const std::vector<int>& instances, const std::string& serverOptions,
            const std::string& backendLines, const std::string& defaultsLines = {})
        : m_port(FreeLoopbackPort()), m_statsPort(FreeLoopbackPort())
    {
        std::string servers;
        for (std::size_t i = 0; i < instances.size(); ++i)
            servers += "    server " + std::string(1, char('a' + i)) +
                       " 127.0.0.1:" + std::to_string(instances[i]) + " check inter 100ms fall 2 rise 2 " +
                       serverOptions + "\n";
        const std::string config = "global\n"
                                   "    maxconn 2000\n"
                                   "defaults\n"
                                   "    mode http\n"
                                   "    timeout connect 500ms\n"
                                   "    timeout client 30s\n"
                                   "    timeout server 30s\n"
                                   "    timeout check 1s\n"
                                   "    retries 3\n"
                                   "    option redispatch 1\n" +
                                   defaultsLines +
                                   "frontend shops\n"
                                   "    bind 127.0.0.1:" +
                                   std::to_string(m_port) +
                                   "\n"
                                   "    default_backend instances\n"
                                   "backend instances\n"
                                   "    balance roundrobin\n"
                                   "    option httpchk GET /healthz\n"
                                   "    http-check expect status 200\n" +
                                   backendLines + servers +
                                   "listen stats\n"
                                   "    bind 127.0.0.1:" +
                                   std::to_string(m_statsPort) +
                                   "\n"
                                   "    mode http\n"
                                   "    stats enable\n"
                                   "    stats uri /stats\n";
        const QString path = m_dir.filePath(QStringLiteral("haproxy.cfg"));
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly) ||
            file.write(config.data(), qint64(config.size())) != qint64(config.size()))
            return;
        file.close();
        m_process.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
        m_process.setProcessChannelMode(QProcess::MergedChannels);
        m_process.setStandardOutputFile(m_dir.filePath(QStringLiteral("haproxy.log")));
        m_process.start(QStringLiteral("haproxy"), {QStringLiteral("-db"), QStringLiteral("-f"), path});
        m_process.waitForStarted(10000);
    }
    ~Haproxy()
    {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.kill();
            m_process.waitForFinished(10000);
        }
    }
    int port() const { return m_port; }
    // What HAProxy wrote, and the servers' states: for a failure's message.
    QByteArray log() const
    {
        QFile file(m_dir.filePath(QStringLiteral("haproxy.log")));
        QByteArray text = file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
        text += m_process.state() == QProcess::Running
                    ? "(running)"
                    : "(not running: " + m_process.errorString().toUtf8() + ")";
        for (const auto& [server, state] : states())
            text += QByteArray(" ") + server.c_str() + "=" + state.c_str();
        return text;
    }
    // Each server's state as the statistics say ("UP", "DOWN", "UP 1/2", ...); empty when the page
    // does not answer.
    std::map<std::string, std::string> states() const
    {
        std::map<std::string, std::string> result;
        // HTTP/1.0: the page comes whole, not in chunks.
        const std::string answer = RawRequest(m_statsPort, "GET /stats;csv HTTP/1.0\r\n\r\n");
        if (answer.rfind("HTTP/1.0 200 ", 0) != 0 && answer.rfind("HTTP/1.1 200 ", 0) != 0)
            return result;
        std::istringstream lines(answer);
        std::string line;
        while (std::getline(lines, line)) {
            std::vector<std::string> fields;
            std::istringstream cells(line);
            std::string cell;
            while (std::getline(cells, cell, ','))
                fields.push_back(cell);
            // pxname, svname, ..., status is the 18th field.
            if (fields.size() > 17 && fields[0] == "instances" && fields[1] != "BACKEND")
                result[fields[1]] = fields[17];
        }
        return result;
    }
    // Waits (at most a minute) until every named server is in the state.
    bool waitFor(const std::vector<std::string>& servers, const std::string& state) const
    {
        const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
        while (std::chrono::steady_clock::now() < until) {
            const auto now = states();
            if (std::all_of(servers.begin(), servers.end(), [&](const std::string& s) {
                    const auto found = now.find(s);
                    return found != now.end() && found->second == state;
                }))
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

private:
    QTemporaryDir m_dir;
    int m_port;
    int m_statsPort;
    QProcess m_process;
};

std::string InstallationId(int n)
{
    char text[17];
    std::snprintf(text, sizeof text, "%016x", 0xb0000 + n);
    return text;
}

std::string HandshakeRequest(const std::string& installation, const std::string& extraHeaders = {})
{
    return "GET " + SignedTarget(shopservice::ShopService::HandshakePath(), installation) +
           " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" + extraHeaders + "\r\n";
}

// Whether a raw handshake answer admitted the installation (its data names where to fetch).
bool Admitted(const std::string& answer)
{
    const auto json = AnswerJson(answer);
    return json.is_object() && json["data"].is_array() && !json["data"].empty() &&
           json["data"][0].contains("main");
}

// A PROXY protocol version 2 header naming an IPv4 client.
std::string ProxyV2(const std::string& client)
{
    std::string h("\r\n\r\n\0\r\nQUIT\n", 12);
    h += '\x21'; // version 2, PROXY
    h += '\x11'; // TCP over IPv4
    h += '\0';
    h += '\x0c';
    in_addr source{};
    ::inet_pton(AF_INET, client.c_str(), &source);
    h.append(reinterpret_cast<const char*>(&source), 4);
    h.append("\x7f\x00\x00\x01", 4);
    h.append("\xd4\x31\x1f\x90", 4);
    return h;
}

// A metric's value in a /metrics text (0 when it is not there).
double MetricValue(const std::string& text, const std::string& name)
{
    const auto at = text.find("\n" + name + " ");
    return at == std::string::npos ? 0 : std::atof(text.c_str() + at + name.size() + 2);
}

std::string MetricsOf(int port)
{
    return Exchange(port, "GET", "/metrics").body;
}

// One request over TLS (the test certificate trusted) from the source address; the whole answer.
std::string TlsRequest(int port, const std::string& source, const std::string& request)
{
    std::string answer;
    SSL_CTX* context = SSL_CTX_new(TLS_client_method());
    SSL_CTX_load_verify_locations(
        context, TestTlsCertificate::instance().certificatePath().toLocal8Bit().constData(), nullptr);
    SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
    SSL* ssl = SSL_new(context);
    const int s = ConnectFrom(port, source);
    timeval wait{20, 0};
    ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    if (s >= 0 && SSL_set_fd(ssl, s) == 1 && SSL_connect(ssl) == 1 &&
        SSL_write(ssl, request.data(), int(request.size())) == int(request.size())) {
        char buffer[4096];
        int n = 0;
        while ((n = SSL_read(ssl, buffer, sizeof buffer)) > 0)
            answer.append(buffer, std::size_t(n));
    }
    SSL_free(ssl);
    SSL_CTX_free(context);
    if (s >= 0)
        ::close(s);
    return answer;
}

} // namespace

class ShopServiceBalancerTest : public QObject
{
    Q_OBJECT

private slots:
    void balancerNamesTheClients_data()
    {
        QTest::addColumn<std::string>("serverOptions");
        QTest::addColumn<std::string>("backendLines");
        QTest::addColumn<std::string>("counter");
        QTest::newRow("PROXY v2") << std::string("send-proxy-v2") << std::string()
                                  << std::string("pelvanto_forwarded_clients_total{by=\"proxy_protocol\"}");
        QTest::newRow("PROXY v1") << std::string("send-proxy") << std::string()
                                  << std::string("pelvanto_forwarded_clients_total{by=\"proxy_protocol\"}");
        QTest::newRow("X-Forwarded-For")
            << std::string() << std::string("    option forwardfor\n")
            << std::string("pelvanto_forwarded_clients_total{by=\"x_forwarded_for\"}");
    }
    // Two instances behind HAProxy: each client (a loopback address of its own) has its own
    // registrations, counted by each instance, and the access log names the client. Counting the
    // balancer instead, the second client would find the bound used up by the first.
    void balancerNamesTheClients()
    {
        QFETCH(std::string, serverOptions);
        QFETCH(std::string, backendLines);
        QFETCH(std::string, counter);
        QTemporaryDir dir;
        const std::string database = StoreWith(true, dir, SpreadShops(10, 3));
        QVERIFY2(!database.empty(), PostgresServer::Instance().error().c_str());
        const QString conf = WriteServiceConfig(dir, "registrations_per_minute = 3\n"
                                                     "trusted_proxies = 127.0.0.1\n"
                                                     "access_log = on\n");
        ServiceChild a(database, {"--config", conf});
        ServiceChild b(database, {"--config", conf});
        QVERIFY(a.port() > 0 && b.port() > 0);
        Haproxy proxy({a.port(), b.port()}, serverOptions, backendLines);
        QVERIFY2(proxy.waitFor({"a", "b"}, "UP"), proxy.log().constData());
        // Round robin: five of ten new installations reach each instance, and each admits three.
        int admitted = 0;
        for (int n = 0; n < 10; ++n)
            admitted += Admitted(RawRequest(proxy.port(), HandshakeRequest(InstallationId(n)), "127.0.0.2"));
        QCOMPARE(admitted, 6);
        // Another client has registrations of its own, wherever the balancer sends it.
        for (int n = 10; n < 14; ++n)
            QVERIFY2(Admitted(RawRequest(proxy.port(), HandshakeRequest(InstallationId(n)), "127.0.0.3")),
                     InstallationId(n).c_str());
        QCOMPARE(int(StoreRows(database, "SELECT id FROM installations").size()), 10);
        // The access logs name the clients; the balancer's own address shows only on its checks.
        const QByteArray logs = a.errors() + b.errors();
        QCOMPARE(logs.count(" 127.0.0.2 GET /newtaobao/admin/domain5.8.php 200"), 10);
        QCOMPARE(logs.count(" 127.0.0.3 GET /newtaobao/admin/domain5.8.php 200"), 4);
        QCOMPARE(logs.count(" 127.0.0.1 GET /newtaobao/"), 0);
        QCOMPARE(logs.count("registration limit"), 4);
        // /metrics counts the requests whose client the balancer named (read directly from each).
        QCOMPARE(MetricValue(MetricsOf(a.port()), counter) + MetricValue(MetricsOf(b.port()), counter), 14.0);
    }

    // A peer that is not trusted names no client: its X-Forwarded-For is ignored (its
    // registrations count for it, whatever it claims), and a PROXY header from it is refused.
    void untrustedPeersNameNoClient()
    {
        QTemporaryDir dir;
        const std::string database = StoreWith(false, dir, SpreadShops(10, 3));
        QVERIFY(!database.empty());
        const QString conf = WriteServiceConfig(dir, "registrations_per_minute = 2\n"
                                                     "trusted_proxies = 127.0.0.9, ::1\n"
                                                     "access_log = on\n");
        ServiceChild service(database, {"--config", conf});
        QVERIFY(service.port() > 0);
        int admitted = 0;
        for (int n = 0; n < 5; ++n)
            admitted +=
                Admitted(RawRequest(service.port(),
                                    HandshakeRequest(InstallationId(n), "X-Forwarded-For: 203.0.113." +
                                                                            std::to_string(n) + "\r\n"),
                                    "127.0.0.2"));
        QCOMPARE(admitted, 2);
        for (const std::string& header :
             {ProxyV2("203.0.113.7"), std::string("PROXY TCP4 203.0.113.7 127.0.0.1 5000 80\r\n")}) {
            const std::string answer =
                RawRequest(service.port(), header + HandshakeRequest(InstallationId(9)), "127.0.0.2");
            QVERIFY2(answer.rfind("HTTP/1.1 400 ", 0) == 0, answer.c_str());
        }
        QCOMPARE(int(StoreRows(database, "SELECT id FROM installations").size()), 2);
        const QByteArray log = service.errors();
        QCOMPARE(log.count(" 127.0.0.2 GET /newtaobao/admin/domain5.8.php 200"), 5);
        QCOMPARE(log.count("203.0.113."), 0);
        QCOMPARE(log.count("proxy header from untrusted peer"), 2);
        QCOMPARE(MetricValue(MetricsOf(service.port()),
                             "pelvanto_forwarded_clients_total{by=\"x_forwarded_for\"}"),
                 0.0);
    }

    // From a trusted peer, the PROXY header names the client before anything else is read: the
    // connection bound counts that client once the header is in (never the proxy), a malformed
    // header closes the connection, and TLS begins after the header.
    void proxyHeaderClientsAreBounded()
    {
        QTemporaryDir dir;
        const std::string database = StoreWith(false, dir, SpreadShops(10, 3));
        QVERIFY(!database.empty());
        const QString conf = WriteServiceConfig(dir, "connections_per_source_per_second = 1\n"
                                                     "trusted_proxies = 127.0.0.2\n"
                                                     "access_log = on\n");
        ServiceChild service(database, {"--config", conf});
        QVERIFY(service.port() > 0);
        const std::string request = "GET /healthz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
        // Burst of two, one a second: of eight connections at once from one client, most are
        // reset; another client behind the same proxy is served.
        constexpr int Attempts = 12;
        std::vector<int> sockets;
        for (int i = 0; i < Attempts; ++i) {
            sockets.push_back(ConnectFrom(service.port(), "127.0.0.2"));
            QVERIFY(sockets.back() >= 0);
        }
        const std::string proxied = ProxyV2("198.51.100.7") + request;
        for (const int s : sockets)
            ::send(s, proxied.data(), proxied.size(), MSG_NOSIGNAL);
        int served = 0;
        for (const int s : sockets)
            served += ReadToEnd(s).rfind("HTTP/1.1 200 ", 0) == 0;
        QVERIFY2(served >= 2 && served < Attempts, std::to_string(served).c_str());
        QVERIFY(RawRequest(service.port(), ProxyV2("198.51.100.8") + request, "127.0.0.2")
                    .rfind("HTTP/1.1 200 ", 0) == 0);
        // The proxy's own connections (a health check without a header, a LOCAL header) are never
        // bounded.
        for (int i = 0; i < 8; ++i) {
            QVERIFY(RawRequest(service.port(), request, "127.0.0.2").rfind("HTTP/1.1 200 ", 0) == 0);
            const std::string local = std::string("\r\n\r\n\0\r\nQUIT\n\x20\x00\x00\x00", 16) + request;
            QVERIFY(RawRequest(service.port(), local, "127.0.0.2").rfind("HTTP/1.1 200 ", 0) == 0);
        }
        // A header that breaks the protocol, and one cut short, end the connection.
        const std::string bad =
            RawRequest(service.port(), "PROXY TCP4 198.51.100.9 nowhere 1 2\r\n" + request, "127.0.0.2");
        QVERIFY2(bad.rfind("HTTP/1.1 400 ", 0) == 0, bad.c_str());
        const int cut = ConnectFrom(service.port(), "127.0.0.2");
        QVERIFY(cut >= 0);
        const std::string half = ProxyV2("198.51.100.9").substr(0, 20);
        ::send(cut, half.data(), half.size(), MSG_NOSIGNAL);
        ::shutdown(cut, SHUT_WR);
        QCOMPARE(ReadToEnd(cut), std::string());
        const QByteArray log = service.errors();
        QVERIFY(log.count(" 198.51.100.7 GET /healthz 200") == served);
        QCOMPARE(log.count(" 198.51.100.8 GET /healthz 200"), 1);
        QCOMPARE(log.count("bad proxy header"), 1);
        const std::string metrics = MetricsOf(service.port());
        QCOMPARE(MetricValue(metrics, "pelvanto_refusals_total{reason=\"connection_rate\"}"),
                 double(Attempts - served));
        QCOMPARE(MetricValue(metrics, "pelvanto_forwarded_clients_total{by=\"proxy_protocol\"}"),
                 double(served + 1));
    }

    // With TLS on the instance, the balancer passes connections through (TCP mode) with the PROXY
    // header in front of the TLS handshake, and checks /healthz over TLS the same way: the service
    // reads the header first, then makes the handshake, and names the client.
    void tlsPassesThroughWithTheClientNamed()
    {
        const auto& certificate = TestTlsCertificate::instance();
        QVERIFY(certificate.isValid());
        QTemporaryDir dir;
        const QString conf = WriteServiceConfig(dir, "trusted_proxies = 127.0.0.1\naccess_log = on\n");
        ServiceChild service(dir.filePath("x.db").toStdString(),
                             {"--config", conf, "--tls-cert", certificate.certificatePath(), "--tls-key",
                              certificate.keyPath()});
        QVERIFY(service.port() > 0);
        Haproxy proxy({service.port()}, "check-ssl verify none send-proxy-v2", {}, "    mode tcp\n");
        QVERIFY2(proxy.waitFor({"a"}, "UP"), proxy.log().constData());
        const std::string answer = TlsRequest(
            proxy.port(), "127.0.0.2", "GET /healthz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
        QVERIFY2(answer.rfind("HTTP/1.1 200 ", 0) == 0, answer.c_str());
        QTRY_COMPARE_WITH_TIMEOUT(service.errors().count(" 127.0.0.2 GET /healthz 200"), 1, 30000);
        // Straight to the instance, a client gets its handshake too: the header is not required.
        QVERIFY(TlsRequest(service.port(), "127.0.0.3",
                           "GET /healthz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
                    .rfind("HTTP/1.1 200 ", 0) == 0);
        QTRY_COMPARE_WITH_TIMEOUT(service.errors().count(" 127.0.0.3 GET /healthz 200"), 1, 30000);
    }

    // The example configuration shipped for operators is one HAProxy takes.
    void shippedConfigurationIsValid()
    {
        QProcess check;
        check.start(QStringLiteral("haproxy"),
                    {QStringLiteral("-c"), QStringLiteral("-f"),
                     QStringLiteral(PELVANTO_SOURCE_DIR "/packaging/haproxy-pelvanto.cfg")});
        QVERIFY(check.waitForFinished(30000));
        QVERIFY2(check.exitCode() == 0, check.readAllStandardError().constData());
    }

    // Under steady load through HAProxy, one instance is killed: HAProxy's checks take it out of
    // rotation, requests that reach it meanwhile are sent to the other, and the only requests that
    // fail are those it was serving when it died.
    void killedInstanceLeavesRotation_data()
    {
        QTest::addColumn<std::string>("defaultsLines");
        QTest::newRow("connection failures retried") << std::string();
        QTest::newRow("empty answers retried") << std::string("    retry-on conn-failure empty-response\n");
    }
    void killedInstanceLeavesRotation()
    {
        QTemporaryDir dir;
        const std::string database = StoreWith(true, dir, SpreadShops(10, 3));
        QVERIFY2(!database.empty(), PostgresServer::Instance().error().c_str());
        const QString conf = WriteServiceConfig(dir, "registrations_per_minute = 0\n"
                                                     "trusted_proxies = 127.0.0.1\n"
                                                     "access_log = off\n");
        ServiceChild a(database, {"--config", conf});
        ServiceChild b(database, {"--config", conf});
        QVERIFY(a.port() > 0 && b.port() > 0);
        QFETCH(std::string, defaultsLines);
        Haproxy proxy({a.port(), b.port()}, "send-proxy-v2", {}, defaultsLines);
        QVERIFY2(proxy.waitFor({"a", "b"}, "UP"), proxy.log().constData());

        using Clock = std::chrono::steady_clock;
        struct Outcome
        {
            Clock::time_point start, end;
            bool ok;
            std::string why;
        };
        constexpr int Clients = 16;
        std::atomic<bool> stop{false};
        std::mutex mutex;
        std::vector<Outcome> outcomes;
        std::vector<std::thread> clients;
        for (int c = 0; c < Clients; ++c) {
            clients.emplace_back([&, c] {
                const std::string who = InstallationId(100 + c);
                // Keep-alive to the balancer, as the program's fetches run behind a proxy.
                httplib::Client client("127.0.0.1", proxy.port());
                client.set_connection_timeout(10, 0);
                client.set_read_timeout(30, 0);
                while (!stop) {
                    const auto start = Clock::now();
                    const auto r = client.Get(SignedTarget(shopservice::ShopService::HandshakePath(), who));
                    Outcome o{start, Clock::now(), false, {}};
                    o.ok = r && r->status == 200 && Admitted("\r\n\r\n" + r->body);
                    if (!o.ok)
                        o.why = r ? std::to_string(r->status) : httplib::to_string(r.error());
                    std::lock_guard lock(mutex);
                    outcomes.push_back(o);
                }
            });
        }
        auto answered = [&] {
            std::lock_guard lock(mutex);
            return outcomes.size();
        };
        QTRY_VERIFY_WITH_TIMEOUT(answered() >= 400, 60000);
        // The kill takes a moment: from the signal until the process is gone (its sockets closed,
        // which with the sanitizers' memory takes some milliseconds) it may still take requests.
        const auto kill = Clock::now();
        a.kill();
        const auto dead = Clock::now();
        const bool down = proxy.waitFor({"a"}, "DOWN");
        const auto outOfRotation = Clock::now();
        // The load goes on for as long again on the instance left.
        const std::size_t atDown = answered();
        QTRY_VERIFY_WITH_TIMEOUT(answered() >= atDown + 400, 60000);
        stop = true;
        for (auto& t : clients)
            t.join();
        QVERIFY2(down, proxy.log().constData());
        std::size_t failed = 0;
        std::size_t afterKill = 0;
        for (const Outcome& o : outcomes) {
            afterKill += o.start >= dead;
            if (o.ok)
                continue;
            ++failed;
            // In flight at the kill: begun before the process was gone, ended after the signal.
            QVERIFY2(o.start < dead && o.end >= kill,
                     ("a request failed that was not in flight at the kill: " + o.why).c_str());
        }
        std::printf("killed one of two instances under %d clients: %zu requests, %zu begun after the kill, "
                    "%zu failed (in flight at the kill, which took %.1f ms); out of rotation after %.0f ms\n",
                    Clients, outcomes.size(), afterKill, failed,
                    std::chrono::duration<double, std::milli>(dead - kill).count(),
                    std::chrono::duration<double, std::milli>(outOfRotation - kill).count());
        QCOMPARE(proxy.states()["b"], std::string("UP"));
    }
};

QTEST_GUILESS_MAIN(ShopServiceBalancerTest)
#include "test_shopservice_balancer.moc"
