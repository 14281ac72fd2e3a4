/*
 * Drives InternetReachable against HTTP servers on loopback, so no test depends on an outside
 * network. Each test scripts a LoopbackServer with a handler that returns a Reply, runs one probe,
 * then checks the yes or no and often the request line the server recorded. The tests share the
 * process environment, where the proxy settings live: it is cleared once before the first test,
 * and a test that sets a variable must take it away again before the next one runs.
 */
#include "service/InternetReachable.h"
#include "support/FakePlatform.h"
#include "support/LoopbackServer.h"

#include <QTest>

#include <atomic>

using namespace pelvanto;
using pelvanto::test::LoopbackServer;
using Reply = LoopbackServer::Reply;
using Request = LoopbackServer::Request;

namespace {

const char* const ProxyVariables[] = {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY",
                                      "all_proxy",  "ALL_PROXY",  "no_proxy",    "NO_PROXY"};

void ClearProxyEnvironment()
{
    for (const char* name : ProxyVariables)
        qunsetenv(name);
}

// Sets one environment variable for the lifetime of the object.
class ScopedVariable
{
public:
    ScopedVariable(const char* name, const QByteArray& value) : m_name(name) { qputenv(name, value); }
    ~ScopedVariable() { qunsetenv(m_name); }

private:
    // Keeps the pointer, not a copy, so the name must outlive this object. The destructor unsets
    // the variable rather than restoring an earlier value, which is enough because the environment
    // was cleared first.
    const char* m_name;
};

// Relies on a fresh FakeNetworkStatus reporting a connection; tests that need it otherwise build
// their own.
bool Probe(const QByteArray& url, int timeoutMs = 5000)
{
    test::FakeNetworkStatus network;
    return service::InternetReachable(network, QString::fromLatin1(url), timeoutMs);
}

} // namespace

class InternetReachableTest : public QObject
{
    Q_OBJECT

private slots:
    // The machine running the tests may name a proxy; the probes below talk to loopback directly.
    void initTestCase() { ClearProxyEnvironment(); }

    void anyReplyCounts_data()
    {
        QTest::addColumn<int>("status");
        QTest::newRow("200") << 200;
        QTest::newRow("204") << 204;
        QTest::newRow("301") << 301;
        QTest::newRow("404") << 404;
        QTest::newRow("503") << 503;
    }
    void anyReplyCounts()
    {
        QFETCH(int, status);
        LoopbackServer server([status](const Request&) {
            Reply reply;
            reply.status = status;
            reply.headerLines = {"Location: /elsewhere"};
            reply.body = "page";
            return reply;
        });
        QVERIFY(Probe(server.url("/")));
        // value(0) yields a default request if none arrived, so the comparison fails instead of
        // reading past the end.
        QCOMPARE(server.requests().value(0).requestLine, QByteArray("GET / HTTP/1.1"));
    }

    void slowBodyStillCounts()
    {
        // Headers at once, then 70 kB over about 7 s: longer than the probe's 5 s limit, so only
        // a probe that is content with the headers can say yes.
        LoopbackServer server([](const Request&) {
            Reply reply;
            reply.headerLines = {"Content-Type: text/html; charset=utf-8"};
            reply.body = QByteArray(70 * 1024, 'x');
            reply.bodyChunkBytes = 1024;
            reply.bodyChunkDelayMs = 100;
            return reply;
        });
        QVERIFY(Probe(server.url("/big.html"), 5000));
    }

    void silentOrHungUpServerDoesNotCount()
    {
        LoopbackServer hungUp([](const Request&) {
            Reply reply;
            reply.closeWithoutAnswer = true;
            return reply;
        });
        QVERIFY(!Probe(hungUp.url("/")));
        LoopbackServer silent([](const Request&) {
            Reply reply;
            reply.delayMs = 3000;
            return reply;
        });
        // The answer is due after 3000 ms and the limit is 300 ms, so the wait has to end without
        // one.
        QVERIFY(!Probe(silent.url("/"), 300));
    }

    void noConnectionNoRequest()
    {
        LoopbackServer server;
        test::FakeNetworkStatus network;
        network.connected = false;
        // The server would answer, so the refusal can only come from the network status, and the
        // zero count shows that nothing was sent.
        QVERIFY(!service::InternetReachable(network, QString::fromLatin1(server.url("/")), 5000));
        QCOMPARE(server.requestCount(), 0);
    }

    void refusedPortDoesNotCount()
    {
        QByteArray url;
        {
            LoopbackServer gone;
            // The URL outlives the server: leaving this block closes the port it names.
            url = gone.url("/");
        }
        QVERIFY(!Probe(url));
    }

    void abortEndsTheProbe()
    {
        LoopbackServer silent([](const Request&) {
            Reply reply;
            reply.delayMs = 3000;
            return reply;
        });
        // Set before the call. The reply would come after 3 s, within the 5 s limit, so only the
        // flag can turn the result into a no.
        std::atomic<bool> abort{true};
        test::FakeNetworkStatus network;
        QVERIFY(!service::InternetReachable(network, QString::fromLatin1(silent.url("/")), 5000, &abort));
    }

    void goesThroughTheSystemProxy_data()
    {
        QTest::addColumn<QByteArray>("variable");
        QTest::addColumn<bool>("withScheme");
        QTest::newRow("http_proxy") << QByteArray("http_proxy") << true;
        QTest::newRow("http_proxy without scheme") << QByteArray("http_proxy") << false;
        QTest::newRow("all_proxy") << QByteArray("all_proxy") << true;
        QTest::newRow("ALL_PROXY") << QByteArray("ALL_PROXY") << true;
    }
    void goesThroughTheSystemProxy()
    {
        QFETCH(QByteArray, variable);
        QFETCH(bool, withScheme);
        // A host that cannot resolve: only a proxy can answer for it.
        const QByteArray page = "http://reachability.invalid/probe";
        // Shows that the host fails without a proxy, so the later yes must have come through one.
        QVERIFY(!Probe(page));

        LoopbackServer proxy([](const Request&) {
            Reply reply;
            reply.body = "from the proxy";
            return reply;
        });
        const ScopedVariable set(variable.constData(),
                                 (withScheme ? QByteArray("http://") : QByteArray()) + proxy.hostPort());
        QVERIFY(Probe(page));
        // A proxy is sent the whole URL in the request line, where a direct server sees only the
        // path.
        QCOMPARE(proxy.requests().value(0).requestLine, "GET " + page + " HTTP/1.1");
    }

    void noProxyBypassesTheProxy()
    {
        LoopbackServer proxy;
        LoopbackServer page;
        const ScopedVariable set("http_proxy", "http://" + proxy.hostPort());
        // Both variables are in force at once, and the exception has to win for the loopback
        // address.
        const ScopedVariable except("no_proxy", "127.0.0.1");
        QVERIFY(Probe(page.url("/direct")));
        QCOMPARE(proxy.requestCount(), 0);
        QCOMPARE(page.requests().value(0).requestLine, QByteArray("GET /direct HTTP/1.1"));
    }
};

QTEST_GUILESS_MAIN(InternetReachableTest)
#include "test_internetreachable.moc"
