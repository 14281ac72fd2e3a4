/*
 * Runs HttpRequest against loopback servers and checks both ends of an exchange: what the server
 * received, and what the caller gets back. The body is the return value, while HttpExchange
 * carries the options in and the completed headers, cookies, raw header block and redirect target
 * out. A failed exchange returns an empty body, and the completed flag tells whether it went
 * through. The URL, user agent and cookie helpers are first tested directly, without a server.
 * Tests build their own servers, so request counts and indexes start from zero in each.
 */
#include "service/HttpRequest.h"
#include "support/LoopbackServer.h"

#include <QtTest>

#include <atomic>
#include <thread>
#include <vector>

using pelvanto::service::DefaultUserAgent;
using pelvanto::service::HttpExchange;
using pelvanto::service::HttpRequest;
using pelvanto::test::LoopbackServer;
using Reply = LoopbackServer::Reply;
using Request = LoopbackServer::Request;

namespace {

// The same text in both encodings. A recoded reply turns these six bytes into the four below, so a
// comparison shows at once whether recoding took place.
const QByteArray ZhongWenUtf8 = "\xE4\xB8\xAD\xE6\x96\x87";
const QByteArray ZhongWenGbk = "\xD6\xD0\xCE\xC4";

// A literal with its embedded zero bytes.
template <qsizetype N> QByteArray Bytes(const char (&text)[N])
{
    // N includes the terminating zero that the compiler adds to a literal: "abc\0def" has N = 8
    // and gives 7 bytes. Building from a plain pointer would stop at the first zero.
    return QByteArray(text, N - 1);
}

// Header lines are given without their CR LF. The server adds a Content-Length line itself unless
// addContentLength is switched off.
Reply TextReply(const QByteArray& body, const QByteArrayList& headerLines = {}, int status = 200)
{
    Reply reply;
    reply.status = status;
    reply.headerLines = headerLines;
    reply.body = body;
    return reply;
}

// The body "moved" lets a test tell the redirect reply itself from the reply of the page it points
// to.
Reply RedirectReply(int status, const QByteArray& location)
{
    return TextReply("moved", {"Location: " + location}, status);
}

// The request's header lines other than the two libcurl always writes itself.
QByteArrayList CallerHeaderLines(const Request& request)
{
    // The order of arrival is kept, because the tests compare the whole list and so also check the
    // order in which HttpRequest writes its lines.
    QByteArrayList lines;
    for (const QByteArray& line : request.headerLines) {
        if (!line.startsWith("Host:") && !line.startsWith("User-Agent:"))
            lines.append(line);
    }
    return lines;
}

// The block HttpRequest leaves in extraHeaders when the caller supplied none. Lines are joined by
// CR LF with none after the last, and the URL goes in unchanged.
QByteArray DefaultHeaderText(const QByteArray& url)
{
    return "Referer: " + url +
           "\r\nAccept: */*\r\nAccept-Language: zh-cn\r\nContent-Type: application/x-www-form-urlencoded";
}

} // namespace

// Qt Test calls these slots in the order of declaration and runs X_data first to fill the table
// for X. The QFETCH and QTEST names have to match the column names set there.
class TestHttpRequest : public QObject
{
    Q_OBJECT

private slots:
    void splitsUrls_data();
    void splitsUrls();
    void choosesUserAgent_data();
    void choosesUserAgent();
    void mergesCookies_data();
    void mergesCookies();

    void sendsPathAndDefaultHeaders_data();
    void sendsPathAndDefaultHeaders();
    void keepsCallerHeadersAndCompletesThem();
    void postsBodies_data();
    void postsBodies();
    void followsRedirects_data();
    void followsRedirects();
    void leavesRedirectToCallerWhenAsked();
    void givesUpOnEndlessRedirects();
    void followsHttpToHttps();
    void refusesHttpsToHttp_data();
    void refusesHttpsToHttp();
    void talksTlsWithTheTestCa();
    void refusesACertificateForAnotherName_data();
    void refusesACertificateForAnotherName();
    void readsAndMergesCookies();
    void keepsNoCookiesBetweenCalls();
    void recodesUtf8Replies_data();
    void recodesUtf8Replies();
    void leavesBodyAsReceivedWhenAsked();
    void cutsBodyAtZeroByte();
    void dropsOversizeHeaderBlock_data();
    void dropsOversizeHeaderBlock();
    void goesThroughProxy();

    void survivesBadReplies_data();
    void survivesBadReplies();
    void returnsWholeHugeBody();
    void refusesBodiesOverTheCallersLimit_data();
    void refusesBodiesOverTheCallersLimit();
    void returnsEmptyWhenRefused();
    void returnsEmptyAfterTotalTimeout();
    void refusesOddUrls_data();
    void refusesOddUrls();
    void refusesControlBytesAnywhereInTheUrl_data();
    void refusesControlBytesAnywhereInTheUrl();
    void logsFailuresOnlyWhenEnabled();
    void sendsVeryLongPath();
    void runsOnManyThreads();
    void abandonsWhenAborted();
};

void TestHttpRequest::splitsUrls_data()
{
    QTest::addColumn<QByteArray>("url");
    QTest::addColumn<bool>("secure");
    QTest::addColumn<QByteArray>("host");
    QTest::addColumn<int>("port");
    QTest::addColumn<QByteArray>("path");

    // Without a scheme the URL counts as plain http, and everything up to the first slash is the
    // host.
    QTest::newRow("no scheme") << QByteArray("host/path?x=1") << false << QByteArray("host") << 80
                               << QByteArray("/path?x=1");
    // The host is lower-cased, "Host" to "host", but the path is not; a later row checks the path
    // on its own.
    QTest::newRow("https with port") << QByteArray("https://Host:8443/a") << true << QByteArray("host")
                                     << 8443 << QByteArray("/a");
    QTest::newRow("no path") << QByteArray("http://host") << false << QByteArray("host") << 80
                             << QByteArray("/");
    QTest::newRow("https default port")
        << QByteArray("HTTPS://Host") << true << QByteArray("host") << 443 << QByteArray("/");
    QTest::newRow("path keeps its case") << QByteArray("HTTP://Example.COM/A/B?Q=Z") << false
                                         << QByteArray("example.com") << 80 << QByteArray("/A/B?Q=Z");
    // "h" is also the first letter of the scheme. Looking for the host's text from the start of
    // the URL would find offset 0 instead of 7 and cut the path in the wrong place.
    QTest::newRow("host inside the scheme")
        << QByteArray("http://h/x") << false << QByteArray("h") << 80 << QByteArray("/x");
    // The same trap with a port: "tp:" already occurs at offset 2, inside "http:".
    QTest::newRow("host tp") << QByteArray("http://tp:81/x?y") << false << QByteArray("tp") << 81
                             << QByteArray("/x?y");
    // A colon with no digits after it means the scheme's default port and is not an error.
    QTest::newRow("empty port") << QByteArray("http://host:/a") << false << QByteArray("host") << 80
                                << QByteArray("/a");
    // 99999 is above 65535 and is reported as -1, while host and path are still split off.
    // refusesOddUrls checks that such a URL is not sent.
    QTest::newRow("port out of range")
        << QByteArray("http://host:99999/a") << false << QByteArray("host") << -1 << QByteArray("/a");
    QTest::newRow("fragment stays") << QByteArray("http://host/a#f") << false << QByteArray("host") << 80
                                    << QByteArray("/a#f");
    // Splitting does not fail on empty input: it gives the defaults with an empty host, and
    // HttpRequest refuses that later.
    QTest::newRow("empty") << QByteArray() << false << QByteArray() << 80 << QByteArray("/");
    QTest::newRow("colons") << QByteArray(":::") << false << QByteArray() << 80 << QByteArray("/");
}

void TestHttpRequest::splitsUrls()
{
    QFETCH(QByteArray, url);
    const auto target = pelvanto::service::SplitHttpUrl(url);
    QTEST(target.secure, "secure");
    QTEST(target.host, "host");
    QTEST(target.port, "port");
    QTEST(target.path, "path");
}

void TestHttpRequest::choosesUserAgent_data()
{
    QTest::addColumn<QByteArray>("extraHeaders");
    QTest::addColumn<QByteArray>("agent");

    QTest::newRow("none") << QByteArray() << QByteArray(DefaultUserAgent);
    QTest::newRow("other lines only") << QByteArray("X-A: 1\r\nX-B: 2") << QByteArray(DefaultUserAgent);
    QTest::newRow("last line") << QByteArray("X-A: 1\r\nUser-Agent: Agent/1.0") << QByteArray("Agent/1.0");
    // The header name matches in any case, and the spaces on both sides of the value are dropped
    // while the one inside it stays.
    QTest::newRow("any case, trimmed")
        << QByteArray("X-A: 1\r\nuser-agent:   Spaced Agent  \r\nX-B: 2") << QByteArray("Spaced Agent");
    // DefaultUserAgent stands in when there is no User-Agent line at all. A line with a blank
    // value takes another path and yields "first", the value of X-A.
    QTest::newRow("empty value falls back to the first line's value")
        << QByteArray("X-A: first\r\nUser-Agent:  \r\nX-B: 2") << QByteArray("first");
}

void TestHttpRequest::choosesUserAgent()
{
    QFETCH(QByteArray, extraHeaders);
    QTEST(pelvanto::service::HttpUserAgent(extraHeaders), "agent");
}

void TestHttpRequest::mergesCookies_data()
{
    QTest::addColumn<QByteArray>("sent");
    QTest::addColumn<QByteArray>("received");
    QTest::addColumn<QByteArray>("merged");

    // Received cookies come first in their own order, then the sent ones whose name was not
    // received: a=0 gives way to a=1, b=2 is new, and c=3 is kept at the end.
    QTest::newRow("received win, sent kept")
        << QByteArray("a=0;c=3") << QByteArray("a=1;b=2") << QByteArray("a=1; b=2; c=3");
    // The value "deleted" is an instruction and not a value to store: it removes the sent c=3 and
    // does not appear in the result itself.
    QTest::newRow("deleted removes") << QByteArray("a=0;c=3") << QByteArray("a=1;c=deleted")
                                     << QByteArray("a=1");
    QTest::newRow("nothing received") << QByteArray("a=0;c=3") << QByteArray() << QByteArray("a=0; c=3");
    QTest::newRow("nothing sent") << QByteArray() << QByteArray("a=1") << QByteArray("a=1");
    QTest::newRow("exact duplicates once")
        << QByteArray("x=1;x=1;y=2") << QByteArray() << QByteArray("x=1; y=2");
    // "A" and "a" are different names, so neither replaces the other and the received one goes
    // first.
    QTest::newRow("names are case-sensitive")
        << QByteArray("A=0") << QByteArray("a=1") << QByteArray("a=1; A=0");
    // An item without "=" counts as a name, so the sent "flag" is replaced by the received
    // "flag=1" instead of standing beside it.
    QTest::newRow("item without value")
        << QByteArray("flag;a=0") << QByteArray("flag=1") << QByteArray("flag=1; a=0");
    QTest::newRow("empty items dropped")
        << QByteArray("a=0;;") << QByteArray(";b=2") << QByteArray("b=2; a=0");
}

void TestHttpRequest::mergesCookies()
{
    QFETCH(QByteArray, sent);
    QFETCH(QByteArray, received);
    QTEST(pelvanto::service::MergeCookies(sent, received), "merged");
}

void TestHttpRequest::sendsPathAndDefaultHeaders_data()
{
    // "HP" stands for the server's host:port, "PORT" for its port alone.
    QTest::addColumn<QByteArray>("url");
    QTest::addColumn<QByteArray>("requestLine");
    QTest::addColumn<QByteArray>("hostHeader");

    QTest::newRow("plain") << QByteArray("http://HP/a?b=c") << QByteArray("GET /a?b=c HTTP/1.1")
                           << QByteArray("HP");
    QTest::newRow("no scheme") << QByteArray("HP/path?x=1") << QByteArray("GET /path?x=1 HTTP/1.1")
                               << QByteArray("HP");
    QTest::newRow("host only") << QByteArray("HP") << QByteArray("GET / HTTP/1.1") << QByteArray("HP");
    QTest::newRow("no path") << QByteArray("http://HP") << QByteArray("GET / HTTP/1.1") << QByteArray("HP");
    QTest::newRow("upper-case scheme")
        << QByteArray("HTTP://HP/Mixed/Case") << QByteArray("GET /Mixed/Case HTTP/1.1") << QByteArray("HP");
    // Neither the needless escape %61 nor the broken ones %A and %zz may be decoded, repaired or
    // escaped again.
    QTest::newRow("escapes as given")
        << QByteArray("http://HP/p?n=%E6%97%BA%61&m=%A&o=%zz")
        << QByteArray("GET /p?n=%E6%97%BA%61&m=%A&o=%zz HTTP/1.1") << QByteArray("HP");
    // The spaces go out raw, so the request line has more than three words; escaping them as %20
    // would fail this row.
    QTest::newRow("spaces as given") << QByteArray("http://HP/a b?c=d e")
                                     << QByteArray("GET /a b?c=d e HTTP/1.1") << QByteArray("HP");
    QTest::newRow("GBK bytes as given")
        << QByteArray("http://HP/\xD6\xD0?q=\xCE\xC4") << QByteArray("GET /\xD6\xD0?q=\xCE\xC4 HTTP/1.1")
        << QByteArray("HP");
    // libcurl removes "/./" and "/../" from a path unless told to leave it alone, so this row
    // fails if that default takes effect.
    QTest::newRow("dot segments and slashes")
        << QByteArray("http://HP//a/../b/./c") << QByteArray("GET //a/../b/./c HTTP/1.1") << QByteArray("HP");
    // HTTP clients normally keep the fragment to themselves; here it is part of the path and is
    // sent.
    QTest::newRow("fragment") << QByteArray("http://HP/a#frag") << QByteArray("GET /a#frag HTTP/1.1")
                              << QByteArray("HP");
    QTest::newRow("odd characters") << QByteArray("http://HP/a\"<>{}|^`\\")
                                    << QByteArray("GET /a\"<>{}|^`\\ HTTP/1.1") << QByteArray("HP");
    // This row needs a name under localhost to resolve to the loopback address. The Host header
    // must then carry that name and not the address.
    QTest::newRow("shop host on localhost")
        << QByteArray("shop7.localhost:PORT/x") << QByteArray("GET /x HTTP/1.1")
        << QByteArray("shop7.localhost:PORT");
}

void TestHttpRequest::sendsPathAndDefaultHeaders()
{
    QFETCH(QByteArray, url);
    QFETCH(QByteArray, requestLine);
    QFETCH(QByteArray, hostHeader);
    LoopbackServer server([](const Request&) { return TextReply("fine"); });
    QVERIFY(server.isListening());
    const QByteArray port = QByteArray::number(server.port());
    // The placeholders are filled in the URL as well as in the expected Host value, since the port
    // is not known before the server runs. The filled-in url also serves as the expected Referer
    // below.
    url.replace("HP", server.hostPort()).replace("PORT", port);
    hostHeader.replace("HP", server.hostPort()).replace("PORT", port);

    HttpExchange exchange;
    QCOMPARE(HttpRequest(url, exchange), QByteArray("fine"));

    const QList<Request> requests = server.requests();
    // Exactly one request: no retry and no probe beforehand.
    QCOMPARE(requests.size(), 1);
    QCOMPARE(requests[0].requestLine, requestLine);
    QCOMPARE(requests[0].header("Host"), hostHeader);
    QCOMPARE(requests[0].headers("User-Agent"), QByteArrayList{QByteArray(DefaultUserAgent)});
    // The Referer is the URL exactly as given: not lower-cased, no scheme added.
    const QByteArrayList expected = {"Referer: " + url, "Accept: */*", "Accept-Language: zh-cn",
                                     "Content-Type: application/x-www-form-urlencoded"};
    QCOMPARE(CallerHeaderLines(requests[0]), expected);
    // The completed block is written back for the caller. The default User-Agent was sent but is
    // not added here, whereas one supplied by the caller stays in the block, as the next test
    // shows.
    QCOMPARE(exchange.extraHeaders, DefaultHeaderText(url));
    QVERIFY(exchange.rawHeaders.startsWith("HTTP/1.1 200 OK\r\n"));
}

void TestHttpRequest::keepsCallerHeadersAndCompletesThem()
{
    LoopbackServer server([](const Request&) { return TextReply("ok"); });
    const QByteArray url = server.url("/h");
    HttpExchange exchange;
    // Accept is given and must not be doubled; Referer, Accept-Language and Content-Type are
    // missing and must be appended after the caller's lines, in that order.
    exchange.extraHeaders = "User-Agent: Agent/1.0\r\nAccept: text/html\r\nX-Token: 7";
    QCOMPARE(HttpRequest(url, exchange), QByteArray("ok"));

    const QByteArray completed =
        "User-Agent: Agent/1.0\r\nAccept: text/html\r\nX-Token: 7\r\nReferer: " + url +
        "\r\nAccept-Language: zh-cn\r\nContent-Type: application/x-www-form-urlencoded";
    QCOMPARE(exchange.extraHeaders, completed);
    const Request request = server.requests().value(0);
    // The list must have a single entry: the agent is taken out of the caller's block for sending,
    // and a second copy from the block itself would show here.
    QCOMPARE(request.headers("User-Agent"), QByteArrayList{"Agent/1.0"});
    QCOMPARE(request.headers("Accept"), QByteArrayList{"text/html"});
    const QByteArrayList expected = {"Accept: text/html", "X-Token: 7", "Referer: " + url,
                                     "Accept-Language: zh-cn",
                                     "Content-Type: application/x-www-form-urlencoded"};
    QCOMPARE(CallerHeaderLines(request), expected);
}

void TestHttpRequest::postsBodies_data()
{
    QTest::addColumn<QByteArray>("bodyText");
    QTest::addColumn<QByteArray>("bodyBytes");
    QTest::addColumn<QByteArray>("sent");

    QTest::newRow("text") << QByteArray("a=1&b=2") << QByteArray() << QByteArray("a=1&b=2");
    // Five bytes including a zero and 0xFF: the body must go out by its length, not as text that
    // ends at the zero. When bodyBytes is filled, bodyText is ignored.
    QTest::newRow("bytes win over text") << QByteArray("ignored")
                                         << Bytes("x\0y\xFF"
                                                  "z")
                                         << Bytes("x\0y\xFF"
                                                  "z");
    // An empty post is still a POST and still announces Content-Length: 0.
    QTest::newRow("empty") << QByteArray() << QByteArray() << QByteArray();
    QTest::newRow("large") << QByteArray(2000000, 'q') << QByteArray() << QByteArray(2000000, 'q');
}

void TestHttpRequest::postsBodies()
{
    QFETCH(QByteArray, bodyText);
    QFETCH(QByteArray, bodyBytes);
    QFETCH(QByteArray, sent);
    LoopbackServer server(
        [](const Request& request) { return TextReply("got " + QByteArray::number(request.body.size())); });
    HttpExchange exchange;
    // 1 selects POST; the redirect rows below use 0 for GET.
    exchange.method = 1;
    exchange.bodyText = bodyText;
    exchange.bodyBytes = bodyBytes;
    QCOMPARE(HttpRequest(server.url("/post"), exchange), "got " + QByteArray::number(sent.size()));

    const Request request = server.requests().value(0);
    QCOMPARE(request.requestLine, QByteArray("POST /post HTTP/1.1"));
    QCOMPARE(request.body, sent);
    QCOMPARE(request.header("Content-Length"), QByteArray::number(sent.size()));
    QCOMPARE(request.headers("Content-Type"), QByteArrayList{"application/x-www-form-urlencoded"});
    // libcurl asks for permission with "Expect: 100-continue" before large posts. The header must
    // be suppressed, which the row of 2000000 bytes puts to the test.
    QVERIFY(request.headers("Expect").isEmpty());
    // After the call bodyBytes holds what was sent, even when the caller filled in just bodyText.
    QCOMPARE(exchange.bodyBytes, sent);
}

void TestHttpRequest::followsRedirects_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<int>("method");
    QTest::addColumn<QByteArray>("secondRequestLine");

    QTest::newRow("302 GET") << 302 << 0 << QByteArray("GET /final?x=1 HTTP/1.1");
    QTest::newRow("301 GET") << 301 << 0 << QByteArray("GET /final?x=1 HTTP/1.1");
    QTest::newRow("302 POST becomes GET") << 302 << 1 << QByteArray("GET /final?x=1 HTTP/1.1");
    QTest::newRow("303 POST becomes GET") << 303 << 1 << QByteArray("GET /final?x=1 HTTP/1.1");
    // Of the statuses tried here, 307 is the one that keeps the method; after 302 and 303 the POST
    // becomes a GET.
    QTest::newRow("307 POST stays POST") << 307 << 1 << QByteArray("POST /final?x=1 HTTP/1.1");
}

void TestHttpRequest::followsRedirects()
{
    QFETCH(int, status);
    QFETCH(int, method);
    QFETCH(QByteArray, secondRequestLine);
    LoopbackServer server([status](const Request& request) {
        if (request.target.startsWith("/start"))
            return Reply(RedirectReply(status, "/final?x=1"));
        return TextReply("arrived", {"Content-Type: text/plain"});
    });
    HttpExchange exchange;
    exchange.method = method;
    exchange.bodyText = "k=v";
    QCOMPARE(HttpRequest(server.url("/start"), exchange), QByteArray("arrived"));

    const QList<Request> requests = server.requests();
    QCOMPARE(requests.size(), 2);
    QCOMPARE(requests[1].requestLine, secondRequestLine);
    // The final response alone is reported; it has no Location, so the raw block is the target.
    QCOMPARE(exchange.rawHeaders,
             QByteArray("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 7\r\n\r\n"));
    QCOMPARE(exchange.redirectTarget, exchange.rawHeaders);
}

void TestHttpRequest::leavesRedirectToCallerWhenAsked()
{
    // The spaces around the address must be trimmed from redirectTarget. The address stays
    // relative, as the server wrote it, and is not joined to the request's URL.
    LoopbackServer server([](const Request&) { return RedirectReply(302, " /elsewhere?a=1 "); });
    HttpExchange exchange;
    exchange.noRedirect = true;
    QCOMPARE(HttpRequest(server.url("/start"), exchange), QByteArray("moved"));
    QCOMPARE(server.requestCount(), 1);
    QCOMPARE(exchange.redirectTarget, QByteArray("/elsewhere?a=1"));
    QVERIFY(exchange.rawHeaders.startsWith("HTTP/1.1 302 Found\r\n"));
}

void TestHttpRequest::givesUpOnEndlessRedirects()
{
    LoopbackServer server([](const Request&) { return RedirectReply(302, "/again"); });
    QCOMPARE(HttpRequest(server.url("/again")), QByteArray());
    // The first request plus 20 followed redirects make 21. The next redirect ends the exchange
    // with an empty result, not with the last "moved" body.
    QCOMPARE(server.requestCount(), 21);
}

void TestHttpRequest::followsHttpToHttps()
{
    LoopbackServer secure([](const Request&) { return TextReply("secret"); }, LoopbackServer::Transport::Tls);
    QVERIFY(secure.isListening());
    // The TLS server has to exist first, because the plain server's redirect needs its address,
    // port included.
    const QByteArray target = secure.url("/secure?q=1");
    LoopbackServer plain([target](const Request&) { return RedirectReply(302, target); });

    HttpExchange exchange;
    // The test authority has to be named here, since the server's certificate is not accepted
    // without it, as talksTlsWithTheTestCa shows.
    exchange.caInfoPath = LoopbackServer::caCertificatePath();
    QCOMPARE(HttpRequest(plain.url("/go"), exchange), QByteArray("secret"));
    QCOMPARE(plain.requests().value(0).requestLine, QByteArray("GET /go HTTP/1.1"));
    QCOMPARE(secure.requests().value(0).requestLine, QByteArray("GET /secure?q=1 HTTP/1.1"));
}

void TestHttpRequest::refusesHttpsToHttp_data()
{
    QTest::addColumn<QByteArray>("firstLocation");
    QTest::addColumn<QByteArray>("secondLocation");

    // PLAIN stands for the plain server's address, SECURE for the TLS server's.
    QTest::newRow("https to http") << QByteArray("http://PLAIN/final") << QByteArray();
    QTest::newRow("scheme in capitals") << QByteArray("HTTP://PLAIN/final") << QByteArray();
    // The first hop is allowed and the second is not, so the rule has to hold along the whole
    // chain and not just for the first Location.
    QTest::newRow("https to https to http") << QByteArray("/middle") << QByteArray("http://PLAIN/final");
    // The middle hop goes to the same server as localhost, so the rule is also tried after a
    // change of host name.
    QTest::newRow("https to https under another host name to http")
        << QByteArray("https://SECURE/middle") << QByteArray("http://PLAIN/final");
}

void TestHttpRequest::refusesHttpsToHttp()
{
    QFETCH(QByteArray, firstLocation);
    QFETCH(QByteArray, secondLocation);
    LoopbackServer plain([](const Request&) { return TextReply("downgraded"); });
    // The handler captures both locations by reference. It therefore sends the addresses filled in
    // below, which is in time because no request is made before that.
    LoopbackServer secure(
        [&](const Request& request) {
            return RedirectReply(302, request.target == "/middle" ? secondLocation : firstLocation);
        },
        LoopbackServer::Transport::Tls);
    QVERIFY(secure.isListening());
    // Both servers must be running before their ports can be written into the locations. An empty
    // second location has nothing to replace and stays empty.
    for (QByteArray* location : {&firstLocation, &secondLocation}) {
        location->replace("PLAIN", plain.hostPort());
        location->replace("SECURE", "localhost:" + QByteArray::number(secure.port()));
    }

    HttpExchange exchange;
    exchange.caInfoPath = LoopbackServer::caCertificatePath();
    QCOMPARE(HttpRequest(secure.url("/start"), exchange), QByteArray());
    QVERIFY(!exchange.completed);
    // An empty result alone would not be enough: the plain request must not leave at all, since it
    // would already carry the URL unencrypted.
    QCOMPARE(plain.requestCount(), 0);
    // With no second location the first redirect is already the forbidden one, so one request is
    // seen. Otherwise /start and /middle are both answered before the refusal.
    QCOMPARE(secure.requestCount(), secondLocation.isEmpty() ? 1 : 2);
}

void TestHttpRequest::talksTlsWithTheTestCa()
{
    LoopbackServer server([](const Request&) { return TextReply("tls body"); },
                          LoopbackServer::Transport::Tls);
    QVERIFY(!LoopbackServer::caCertificatePath().isEmpty());
    // The capitals and the escape %41 check that the rules for unchanged paths and Referers hold
    // over TLS too.
    const QByteArray url = "HTTPS://" + server.hostPort() + "/t?x=%41";

    HttpExchange trusted;
    trusted.caInfoPath = LoopbackServer::caCertificatePath();
    QCOMPARE(HttpRequest(url, trusted), QByteArray("tls body"));
    QCOMPARE(server.requests().value(0).requestLine, QByteArray("GET /t?x=%41 HTTP/1.1"));
    QCOMPARE(server.requests().value(0).header("Referer"), url);

    // Without the test authority the certificate is not accepted. The count stays at 1, so the
    // request was not sent before that check.
    HttpExchange untrusted;
    QCOMPARE(HttpRequest(url, untrusted), QByteArray());
    QCOMPARE(server.requestCount(), 1);
}

// The test certificate names localhost and 127.0.0.1 only: a trusted chain for another name is
// refused before any request leaves.
void TestHttpRequest::refusesACertificateForAnotherName_data()
{
    QTest::addColumn<QByteArray>("host");
    QTest::addColumn<bool>("accepted");
    QTest::newRow("name in the certificate") << QByteArray("localhost") << true;
    QTest::newRow("address in the certificate") << QByteArray("127.0.0.1") << true;
    // The chain is good and the address is right, so this row can fail on the name alone.
    QTest::newRow("other name on the same address") << QByteArray("shop1.localhost") << false;
}

void TestHttpRequest::refusesACertificateForAnotherName()
{
    QFETCH(QByteArray, host);
    QFETCH(bool, accepted);
    LoopbackServer server([](const Request&) { return TextReply("tls body"); },
                          LoopbackServer::Transport::Tls);
    HttpExchange exchange;
    exchange.caInfoPath = LoopbackServer::caCertificatePath();
    const QByteArray url = "https://" + host + ':' + QByteArray::number(server.port()) + "/t";
    QCOMPARE(HttpRequest(url, exchange), accepted ? QByteArray("tls body") : QByteArray());
    QCOMPARE(exchange.completed, accepted);
    // For the refused name the count is zero: the connection is given up during the TLS handshake,
    // before the path or headers are sent.
    QCOMPARE(server.requestCount(), accepted ? 1 : 0);

    // The name itself reaches the loopback server: only the certificate stands in the way.
    LoopbackServer plain([](const Request&) { return TextReply("plain body"); });
    QCOMPARE(HttpRequest("http://" + host + ':' + QByteArray::number(plain.port()) + "/t"),
             QByteArray("plain body"));
}

void TestHttpRequest::readsAndMergesCookies()
{
    // The server's handler reads this list by reference, so assigning new lines between two calls
    // changes the next reply.
    QByteArrayList cookieLines = {"Set-Cookie: a=1; path=/", "Set-Cookie: b=2; path=/"};
    LoopbackServer server([&cookieLines](const Request&) { return TextReply("c", cookieLines); });

    HttpExchange plain;
    HttpRequest(server.url("/c"), plain);
    QCOMPARE(plain.receivedCookies, QByteArray("a=1; b=2"));
    QVERIFY(server.requests().value(0).headers("Cookie").isEmpty());

    HttpExchange supplied;
    supplied.sendCookies = QByteArray("a=0; c=3");
    HttpRequest(server.url("/c"), supplied);
    QCOMPARE(server.requests().value(1).headers("Cookie"), QByteArrayList{"a=0; c=3"});
    // The merge as in mergesCookies, now through a whole exchange: a=1 replaces a=0, b=2 is new,
    // and c=3 survives. The result can be passed to the next call as it is.
    QCOMPARE(supplied.sendCookies.value_or("none"), QByteArray("a=1; b=2; c=3"));
    // The separator depends on the caller: ";" without a space when sendCookies was supplied, "; "
    // when it was not, as in the first exchange above.
    QCOMPARE(supplied.receivedCookies, QByteArray("a=1;b=2"));
    // The Cookie line is appended last and shows what was sent, not the merged value.
    QVERIFY(supplied.extraHeaders.endsWith("\r\nCookie: a=0; c=3"));

    // c is removed by its "deleted" value. The lower-case "set-cookie" line is not recognised, so
    // whole=9 must be missing from the result.
    cookieLines = {"Set-Cookie: a=1; path=/", "Set-Cookie: c=deleted; expires=Thu, 01 Jan 1970 00:00:00 GMT",
                   "set-cookie: whole=9"};
    HttpExchange deleted;
    deleted.sendCookies = QByteArray("a=0; c=3");
    HttpRequest(server.url("/c"), deleted);
    QCOMPARE(deleted.sendCookies.value_or("none"), QByteArray("a=1"));

    // A header that merely contains "Set-Cookie" adds an empty item; a bare cookie counts whole.
    cookieLines = {"X-Set-Cookie-Count: 2", "Set-Cookie: solo=9"};
    HttpExchange odd;
    HttpRequest(server.url("/c"), odd);
    QCOMPARE(odd.receivedCookies, QByteArray("; solo=9"));

    HttpExchange empty;
    // Set but empty is not the same as unset: no Cookie header is sent, yet afterwards sendCookies
    // still holds a value, an empty one, and value_or does not give "none".
    empty.sendCookies = QByteArray();
    cookieLines = {};
    HttpRequest(server.url("/c"), empty);
    QVERIFY(server.requests().value(4).headers("Cookie").isEmpty());
    QCOMPARE(empty.sendCookies.value_or("none"), QByteArray());
}

void TestHttpRequest::keepsNoCookiesBetweenCalls()
{
    // The server sets its cookie in all four replies. The second and fourth requests would carry
    // session=42 if cookies outlived a call, and the fourth also checks that own=1 from the third
    // is forgotten.
    LoopbackServer server([](const Request&) { return TextReply("k", {"Set-Cookie: session=42; path=/"}); });
    HttpRequest(server.url("/one"));
    HttpRequest(server.url("/two"));
    HttpExchange supplied;
    supplied.sendCookies = QByteArray("own=1");
    HttpRequest(server.url("/three"), supplied);
    HttpRequest(server.url("/four"));
    const QList<Request> requests = server.requests();
    QCOMPARE(requests.size(), 4);
    QVERIFY(requests[1].headers("Cookie").isEmpty());
    QCOMPARE(requests[2].headers("Cookie"), QByteArrayList{"own=1"});
    QVERIFY(requests[3].headers("Cookie").isEmpty());
}

void TestHttpRequest::recodesUtf8Replies_data()
{
    QTest::addColumn<QByteArrayList>("headerLines");
    QTest::addColumn<QByteArray>("prefix");
    QTest::addColumn<bool>("recoded");

    QTest::newRow("header in capitals")
        << QByteArrayList{"Content-Type: text/html; charset=UTF-8"} << QByteArray("<p>") << true;
    // The charset need not be in Content-Type: a mention in another header line is enough, in any
    // mix of capitals.
    QTest::newRow("any header mentions it") << QByteArrayList{"X-Note: Utf-8 inside"} << QByteArray() << true;
    QTest::newRow("body marker at the start") << QByteArrayList{} << QByteArray("utf-8;") << true;
    // 498 spaces put the "u" at byte 499, counted from 1, the last place where the marker counts.
    // One more space, as in the next row, and the body is left alone.
    QTest::newRow("body marker starts at byte 499")
        << QByteArrayList{} << QByteArray(498, ' ') + "utf-8" << true;
    QTest::newRow("body marker starts at byte 500")
        << QByteArrayList{} << QByteArray(499, ' ') + "utf-8" << false;
    // In the body the marker counts in lower case only, unlike in the headers.
    QTest::newRow("body marker in capitals") << QByteArrayList{} << QByteArray("charset=UTF-8 ") << false;
    QTest::newRow("header names another charset")
        << QByteArrayList{"Content-Type: text/html; charset=gbk"} << QByteArray() << false;
}

void TestHttpRequest::recodesUtf8Replies()
{
    QFETCH(QByteArrayList, headerLines);
    QFETCH(QByteArray, prefix);
    QFETCH(bool, recoded);
    LoopbackServer server([&](const Request&) { return TextReply(prefix + ZhongWenUtf8, headerLines); });
    // The prefixes are plain ASCII and read the same in both encodings, so just the last part of
    // the expected body changes.
    QCOMPARE(HttpRequest(server.url("/t")), prefix + (recoded ? ZhongWenGbk : ZhongWenUtf8));
}

void TestHttpRequest::leavesBodyAsReceivedWhenAsked()
{
    LoopbackServer server([](const Request&) {
        // The byte order mark, the header and the text all point to UTF-8, and still nothing may
        // be recoded or removed. The cut at the zero byte applies even so: "after" is missing from
        // the expected body.
        return TextReply("\xEF\xBB\xBF<p>utf-8 " + ZhongWenUtf8 + Bytes("\0after"),
                         {"Content-Type: text/html; Charset=UTF-8"});
    });
    HttpExchange exchange;
    exchange.recodeUtf8 = false;
    QCOMPARE(HttpRequest(server.url("/t"), exchange), "\xEF\xBB\xBF<p>utf-8 " + ZhongWenUtf8);
    QVERIFY(exchange.completed);
}

void TestHttpRequest::cutsBodyAtZeroByte()
{
    LoopbackServer server([](const Request&) { return TextReply(Bytes("abc\0def")); });
    QCOMPARE(HttpRequest(server.url("/z")), QByteArray("abc"));
}

void TestHttpRequest::dropsOversizeHeaderBlock_data()
{
    // The block is "HTTP/1.1 200 OK\r\n" (17) + the padding line + the fixed lines below + CR LF.
    QTest::addColumn<int>("blockSize");
    QTest::addColumn<bool>("delivered");

    // A block of 4999 bytes is still kept and one of 5000 is dropped, so the size has to be exact
    // to the byte.
    QTest::newRow("4999 bytes") << 4999 << true;
    QTest::newRow("5000 bytes") << 5000 << false;
    QTest::newRow("60000 bytes") << 60000 << false;
}

void TestHttpRequest::dropsOversizeHeaderBlock()
{
    QFETCH(int, blockSize);
    QFETCH(bool, delivered);
    const QByteArrayList fixed = {"Location: /next", "Set-Cookie: a=1; path=/",
                                  "Content-Type: text/plain; charset=utf-8", "Content-Length: 6"};
    // 17 for the status line and 2 for the empty line that ends the block; the loop adds the fixed
    // lines with their CR LF, 102 bytes, which makes 121.
    qsizetype fixedSize = 17 + 2;
    for (const QByteArray& line : fixed)
        fixedSize += line.size() + 2;
    // The 9 are "X-Pad: " (7) and the line's CR LF (2). For a block of 4999 that leaves 4999 - 121
    // - 9 = 4869 filler bytes.
    const QByteArray padding = "X-Pad: " + QByteArray(blockSize - fixedSize - 9, 'p');
    QByteArrayList lines = {padding};
    lines += fixed;
    LoopbackServer server([&](const Request&) {
        Reply reply = TextReply(ZhongWenUtf8, lines);
        // The fixed lines already contain a Content-Length; one added by the server would make the
        // block larger than calculated.
        reply.addContentLength = false;
        return reply;
    });

    HttpExchange exchange;
    const QByteArray body = HttpRequest(server.url("/big"), exchange);
    if (delivered) {
        QCOMPARE(exchange.rawHeaders.size(), blockSize);
        // Location is reported although the status is 200 and there was no redirect to follow.
        QCOMPARE(exchange.redirectTarget, QByteArray("/next"));
        QCOMPARE(exchange.receivedCookies, QByteArray("a=1"));
        QCOMPARE(body, ZhongWenGbk);
    } else {
        QCOMPARE(exchange.rawHeaders, QByteArray());
        QCOMPARE(exchange.redirectTarget, QByteArray());
        QCOMPARE(exchange.receivedCookies, QByteArray());
        // The body still arrives when the block is dropped. The charset went with the headers,
        // though, so there is nothing left to ask for recoding and the UTF-8 bytes stay.
        QCOMPARE(body, ZhongWenUtf8);
    }
}

void TestHttpRequest::goesThroughProxy()
{
    LoopbackServer proxy([](const Request&) { return TextReply("via proxy"); });
    HttpExchange exchange;
    exchange.proxy = proxy.hostPort();
    // Names under .invalid do not resolve, so a reply can have come through the proxy and no other
    // way. For a proxy the request line carries the whole URL.
    QCOMPARE(HttpRequest("http://shop7.invalid:8080/a?b=1", exchange), QByteArray("via proxy"));
    const Request request = proxy.requests().value(0);
    QCOMPARE(request.requestLine, QByteArray("GET http://shop7.invalid:8080/a?b=1 HTTP/1.1"));
    QCOMPARE(request.header("Host"), QByteArray("shop7.invalid:8080"));

    // The proxy text serves http only ("http=" + proxy): an https request goes direct.
    LoopbackServer secure([](const Request&) { return TextReply("direct"); }, LoopbackServer::Transport::Tls);
    HttpExchange direct;
    direct.proxy = proxy.hostPort();
    direct.caInfoPath = LoopbackServer::caCertificatePath();
    QCOMPARE(HttpRequest(secure.url("/s"), direct), QByteArray("direct"));
    QCOMPARE(proxy.requestCount(), 1);

    // An https= entry after the proxy serves https requests through a tunnel.
    LoopbackServer unused;
    HttpExchange tunnelled;
    tunnelled.proxy = unused.hostPort() + ";https=" + proxy.hostPort();
    tunnelled.caInfoPath = LoopbackServer::caCertificatePath();
    // The body is not checked, because this proxy is an ordinary test server that builds no
    // tunnel. The CONNECT line it receives is what matters.
    HttpRequest(secure.url("/s"), tunnelled);
    // The proxy has already counted the first exchange of this test, so the CONNECT is its second
    // request and stands at index 1.
    QVERIFY(proxy.waitForRequests(2, 5000));
    QCOMPARE(proxy.requests().value(1).requestLine, "CONNECT " + secure.hostPort() + " HTTP/1.1");
}

void TestHttpRequest::survivesBadReplies_data()
{
    QTest::addColumn<QByteArray>("raw");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QByteArray>("rawHeaders");

    QTest::newRow("arbitrary bytes") << Bytes("\x00\xFF\xFE garbage \x01\r\n\r\nmore") << QByteArray()
                                     << QByteArray();
    // The empty line that ends a header block never comes, so not even the status line is
    // reported.
    QTest::newRow("status line only") << QByteArray("HTTP/1.1 200 OK\r\n") << QByteArray() << QByteArray();
    // The connection ends after 5 of the 100 announced bytes. The partial body is thrown away, but
    // the header block had arrived whole and stays available.
    QTest::newRow("body shorter than announced")
        << QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nshort") << QByteArray()
        << QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n");
    // Without a length or chunks, the close of the connection is the regular end of the body, so
    // this reply counts as complete.
    QTest::newRow("body ends with the connection")
        << QByteArray("HTTP/1.1 200 OK\r\n\r\nuntil close") << QByteArray("until close")
        << QByteArray("HTTP/1.1 200 OK\r\n\r\n");
    // Line ends are normalised in rawHeaders: bare LF comes back as CR LF, so callers can split
    // the block in one way.
    QTest::newRow("bare line feeds") << QByteArray("HTTP/1.1 200 OK\nX-A: 1\nContent-Length: 2\n\nok")
                                     << QByteArray("ok")
                                     << QByteArray("HTTP/1.1 200 OK\r\nX-A: 1\r\nContent-Length: 2\r\n\r\n");
    // "zz" is not a hexadecimal chunk size, so the body fails at its first byte while the headers
    // remain.
    QTest::newRow("broken chunks")
        << QByteArray("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n") << QByteArray()
        << QByteArray("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
    // A 302 with no address cannot be followed and is handed over like an ordinary reply.
    QTest::newRow("redirect without location")
        << QByteArray("HTTP/1.1 302 Found\r\nContent-Length: 1\r\n\r\nx") << QByteArray("x")
        << QByteArray("HTTP/1.1 302 Found\r\nContent-Length: 1\r\n\r\n");
}

void TestHttpRequest::survivesBadReplies()
{
    QFETCH(QByteArray, raw);
    QFETCH(QByteArray, rawHeaders);
    Reply reply;
    // raw is sent as it stands, without the status line and headers the server would otherwise
    // compose.
    reply.raw = raw;
    LoopbackServer server([reply](const Request&) { return reply; });
    HttpExchange exchange;
    QTEST(HttpRequest(server.url("/bad"), exchange), "body");
    QCOMPARE(exchange.rawHeaders, rawHeaders);
}

void TestHttpRequest::returnsWholeHugeBody()
{
    QByteArray huge(50 * 1024 * 1024, 'x');
    // A changing letter every 4096 bytes marks the position, so blocks that are lost or swapped
    // show up even where the total size is right.
    for (qsizetype i = 0; i < huge.size(); i += 4096)
        huge[i] = char('a' + (i / 4096) % 26);
    // The exchange uses its default options, so this also checks that 50 MB gets through when the
    // caller sets no body limit.
    LoopbackServer server([&huge](const Request&) { return TextReply(huge); });
    const QByteArray body = HttpRequest(server.url("/huge"));
    QCOMPARE(body.size(), huge.size());
    QVERIFY(body == huge);
}

// A caller that knows how large a sound reply can be gets nothing for a longer one, whether
// its length is announced, unknown until the close, or sent in chunks.
void TestHttpRequest::refusesBodiesOverTheCallersLimit_data()
{
    QTest::addColumn<QByteArray>("framing");
    QTest::addColumn<int>("bodyBytes");
    QTest::addColumn<bool>("taken");
    // This has to match maxBodyBytes in the test below; the rows on either side of the limit
    // depend on it.
    constexpr int limit = 100000;
    for (const char* framing : {"length", "close", "chunked"}) {
        QTest::addRow("%s, at the limit", framing) << QByteArray(framing) << limit << true;
        QTest::addRow("%s, one byte over", framing) << QByteArray(framing) << limit + 1 << false;
        QTest::addRow("%s, 20 MB over", framing) << QByteArray(framing) << limit + 20 * 1024 * 1024 << false;
    }
}

void TestHttpRequest::refusesBodiesOverTheCallersLimit()
{
    QFETCH(QByteArray, framing);
    QFETCH(int, bodyBytes);
    QFETCH(bool, taken);
    const QByteArray body(bodyBytes, 'x');
    LoopbackServer server([&](const Request&) {
        LoopbackServer::Reply reply;
        if (framing == "length") {
            // The server announces the length here, so the limit can be applied before the body
            // arrives; in the other two framings the size emerges as the bytes come in.
            reply.body = body;
        } else if (framing == "close") {
            reply.raw = "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + body;
        } else {
            reply.raw = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
            // 100000 bytes become 12 chunks of 8192 and a last one of 1696, whose sizes are
            // written in hexadecimal as 2000 and 6a0.
            for (qsizetype at = 0; at < body.size(); at += 8192) {
                const QByteArray piece = body.mid(at, 8192);
                reply.raw += QByteArray::number(piece.size(), 16) + "\r\n" + piece + "\r\n";
            }
            // The chunk of size zero ends the body properly, so an oversize reply is refused for
            // its size and not for being cut short.
            reply.raw += "0\r\n\r\n";
        }
        return reply;
    });
    HttpExchange exchange;
    exchange.maxBodyBytes = 100000;
    const QByteArray received = HttpRequest(server.url("/big"), exchange);
    QCOMPARE(exchange.completed, taken);
    // A body over the limit gives nothing at all, not its first 100000 bytes.
    QCOMPARE(received.size(), taken ? body.size() : 0);
}

void TestHttpRequest::returnsEmptyWhenRefused()
{
    QByteArray url;
    {
        // Opened to obtain a port and closed again at the end of the block, so the connection
        // attempt below finds no listener.
        LoopbackServer closed;
        url = closed.url("/gone");
    }
    HttpExchange exchange;
    // An exchange may be used again: results of an earlier call must be cleared even when the new
    // one gets no reply.
    exchange.rawHeaders = "stale";
    QCOMPARE(HttpRequest(url, exchange), QByteArray());
    QCOMPARE(exchange.rawHeaders, QByteArray());
    QCOMPARE(exchange.redirectTarget, QByteArray());
}

void TestHttpRequest::returnsEmptyAfterTotalTimeout()
{
    LoopbackServer server([](const Request&) {
        Reply reply = TextReply("too late");
        reply.delayMs = 60000;
        return reply;
    });
    HttpExchange exchange;
    exchange.totalTimeoutMs = 300;
    QCOMPARE(HttpRequest(server.url("/slow"), exchange), QByteArray());
    // The request did arrive, so the 300 ms ran out while waiting for the reply and not while
    // connecting.
    QCOMPARE(server.requestCount(), 1);

    LoopbackServer silent([](const Request&) {
        Reply reply;
        // The connection is closed without a single byte, which must end in an empty result just
        // like a timeout.
        reply.closeWithoutAnswer = true;
        return reply;
    });
    QCOMPARE(HttpRequest(silent.url("/silent")), QByteArray());
}

void TestHttpRequest::refusesOddUrls_data()
{
    QTest::addColumn<QByteArray>("url");

    QTest::newRow("empty") << QByteArray();
    QTest::newRow("scheme only") << QByteArray("http://");
    QTest::newRow("secure scheme only") << QByteArray("https://");
    QTest::newRow("colons") << QByteArray(":::");
    // The one row that points at the running server, so the count of zero below proves that the
    // URL was refused and not merely unreachable.
    QTest::newRow("user in host") << QByteArray("http://user@HP/x");
    QTest::newRow("port out of range") << QByteArray("http://127.0.0.1:99999/");
    QTest::newRow("ipv6 literal") << QByteArray("http://[::1]:1/");
    // A host of 70000 characters must be turned down as well, without a crash or a shortened name.
    QTest::newRow("very long host") << "http://" + QByteArray(70000, 'a') + "/";
}

void TestHttpRequest::refusesOddUrls()
{
    QFETCH(QByteArray, url);
    LoopbackServer server([](const Request&) { return TextReply("should not be reached"); });
    url.replace("HP", server.hostPort());
    HttpExchange exchange;
    QCOMPARE(HttpRequest(url, exchange), QByteArray());
    QCOMPARE(server.requestCount(), 0);
}

void TestHttpRequest::refusesControlBytesAnywhereInTheUrl_data()
{
    QTest::addColumn<QByteArray>("url"); // "~" marks where the control byte goes
    QTest::addColumn<char>("byte");

    const QList<QPair<const char*, QByteArray>> places = {
        {"scheme", "ht~tp://HP/p?q=1"},     {"before host", "http://~HP/p?q=1"},
        {"after port", "http://HP~/p?q=1"}, {"path", "http://HP/p~?q=1"},
        {"query", "http://HP/p?q=1~&r=2"},  {"end", "http://HP/p?q=1~"},
        {"no scheme, path", "HP/p~?q=1"},
    };
    // The list takes in both ends of the range below the space, 0 and 0x1f, as well as 0x7f, which
    // lies outside it. With seven places and seven bytes this makes 49 rows.
    const QList<QPair<const char*, char>> bytes = {
        {"NUL", '\0'},   {"TAB", '\t'},  {"LF", '\n'},    {"CR", '\r'},
        {"ESC", '\x1b'}, {"US", '\x1f'}, {"DEL", '\x7f'},
    };
    for (const auto& [placeName, url] : places) {
        for (const auto& [byteName, byte] : bytes)
            QTest::addRow("%s in %s", byteName, placeName) << url << byte;
    }
}

void TestHttpRequest::refusesControlBytesAnywhereInTheUrl()
{
    QFETCH(QByteArray, url);
    QFETCH(char, byte);
    LoopbackServer server([](const Request& request) { return TextReply("reached " + request.target); });
    url.replace("HP", server.hostPort());

    HttpExchange exchange;
    // The replacement is built with an explicit length of 1, because a zero byte passed as a C
    // string would be empty and simply delete the mark. A copy is changed, so url keeps its mark
    // for the check at the end.
    QCOMPARE(HttpRequest(QByteArray(url).replace('~', QByteArray(1, byte)), exchange), QByteArray());
    QVERIFY(!exchange.completed);
    QCOMPARE(server.requestCount(), 0);

    // The same URL without the byte is sent.
    QCOMPARE(HttpRequest(QByteArray(url).replace("~", "")),
             QByteArray("reached /p?q=1") + (url.contains("&r=2") ? "&r=2" : ""));
}

void TestHttpRequest::logsFailuresOnlyWhenEnabled()
{
    if (qEnvironmentVariableIsSet("QT_LOGGING_RULES"))
        QSKIP("QT_LOGGING_RULES overrides the rules this test sets");
    QByteArray url;
    {
        LoopbackServer closed;
        url = closed.url("/gone?ym=0123456789abcdef");
    }
    QStringList messages;
    // A message handler is a plain function pointer and its lambda cannot capture anything, so the
    // list is reached through this static pointer.
    static QStringList* sink = nullptr;
    sink = &messages;
    const QtMessageHandler previous =
        qInstallMessageHandler([](QtMsgType, const QMessageLogContext& context, const QString& message) {
            if (QByteArray(context.category) == "pelvanto.service")
                sink->append(message);
        });

    // With no filter rule set, the failure must leave no message in this category.
    QCOMPARE(HttpRequest(url), QByteArray());
    QCOMPARE(messages.size(), 0);

    QLoggingCategory::setFilterRules(QStringLiteral("pelvanto.service.warning=true"));
    QCOMPARE(HttpRequest(url), QByteArray());
    QCOMPARE(HttpRequest("http://127.0.0.1/a\nb"), QByteArray());
    // Rules and handler are put back before the messages are compared, so a failure reported below
    // goes through the normal handler and not into the list.
    QLoggingCategory::setFilterRules(QString());
    qInstallMessageHandler(previous);

    // One message for each of the two requests made with logging on, in that order; the silent
    // first request adds none.
    QCOMPARE(messages.size(), 2);
    QVERIFY2(messages[0].contains("127.0.0.1"), qPrintable(messages[0]));
    // The query (installation id, signature) never reaches the log.
    QVERIFY2(!messages[0].contains("0123456789abcdef"), qPrintable(messages[0]));
    QVERIFY2(messages[1].contains("control byte"), qPrintable(messages[1]));
}

void TestHttpRequest::sendsVeryLongPath()
{
    LoopbackServer server(
        [](const Request& request) { return TextReply(QByteArray::number(request.target.size())); });
    const QByteArray path = "/" + QByteArray(100000, 'p') + "?q=" + QByteArray(1000, 'v');
    // The server answers with the length it received: 1 + 100000 + 3 + 1000 = 101004. A path cut
    // short anywhere would give a smaller number.
    QCOMPARE(HttpRequest(server.url(path)), QByteArray::number(path.size()));
}

void TestHttpRequest::runsOnManyThreads()
{
    LoopbackServer server([](const Request& request) { return TextReply("echo " + request.target); });
    constexpr int Count = 12;
    // Sized before the threads start, so each writes to an element of its own and the vector never
    // moves its storage meanwhile.
    std::vector<QByteArray> bodies(Count);
    std::vector<std::thread> threads;
    // i is captured by value, since the loop goes on while the threads run. The number in the path
    // shows whether a thread got a reply meant for another.
    for (int i = 0; i < Count; ++i)
        threads.emplace_back([&, i] { bodies[i] = HttpRequest(server.url("/n" + QByteArray::number(i))); });
    // All threads have to be joined before the bodies are read, and before a failing check can
    // leave the function.
    for (std::thread& thread : threads)
        thread.join();
    for (int i = 0; i < Count; ++i)
        QCOMPARE(bodies[i], "echo /n" + QByteArray::number(i));
}

void TestHttpRequest::abandonsWhenAborted()
{
    LoopbackServer server([](const Request&) {
        Reply reply = TextReply("late");
        // The delay keeps the second request waiting long enough for the flag to be raised while
        // it is under way.
        reply.delayMs = 1500;
        return reply;
    });
    // Atomic because the second half sets it from another thread while HttpRequest is reading it.
    // Starting as true covers the first case: the request must not be sent at all.
    std::atomic<bool> abort{true};
    HttpExchange early;
    early.abort = &abort;
    QCOMPARE(HttpRequest(server.url("/early"), early), QByteArray());
    QCOMPARE(server.requestCount(), 0);

    abort = false;
    // Waits until the server has the request, so the abort falls in the middle of the exchange and
    // not before it. If no request came within 10 seconds, the flag would stay down.
    std::thread canceller([&] {
        if (server.waitForRequests(1, 10000))
            abort = true;
    });
    HttpExchange running;
    running.abort = &abort;
    const QByteArray body = HttpRequest(server.url("/running"), running);
    canceller.join();
    QCOMPARE(server.requestCount(), 1);
    // "late" here would mean that the abort was ignored and the reply awaited.
    QCOMPARE(body, QByteArray());
}

// The main without a GUI is enough for network tests. The moc file below is included because a
// class with Q_OBJECT is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(TestHttpRequest)
#include "test_httprequest.moc"
