// The pelvanto-service executable tried as an attacker would: other methods than GET on the
// protocol's paths, forged installations, the back office under guessing and framing.
#include "BackOfficeBrowser.h"
#include "ServiceChild.h"

#include "shopservice/base/PasswordHash.h"
#include "support/TestTlsCertificate.h"

#include <QTemporaryDir>

#include <openssl/ssl.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <thread>

using namespace pelvanto;
using namespace pelvanto::test;

namespace {

// count logins sent at once on connections of their own, from source (each from a source of its
// own, 127.0.0.10 and on, when null); their statuses, in no particular order.
QList<int> Logins(int port, int count, const char* source, bool rightPassword)
{
    const std::string body = rightPassword ? "password=pw" : "password=guess";
    const std::string request = "POST /admin/login HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Type: "
                                "application/x-www-form-urlencoded\r\nContent-Length: " +
                                std::to_string(body.size()) + "\r\n\r\n" + body;
    std::vector<int> sockets;
    for (int i = 0; i < count; ++i) {
        const int s = ConnectFrom(port, source ? source : "127.0.0." + std::to_string(10 + i));
        if (s >= 0)
            sockets.push_back(s);
    }
    // All of them first, then the answers: the service has them all before it has checked one.
    for (const int s : sockets)
        ::send(s, request.data(), request.size(), MSG_NOSIGNAL);
    QList<int> statuses;
    for (const int s : sockets) {
        const std::string answer = ReadToEnd(s);
        statuses.append(answer.size() > 12 ? std::atoi(answer.c_str() + 9) : 0);
    }
    return statuses;
}

// A raw answer taken apart: its status, its header lines (names in lower case) and its body.
struct RawAnswer
{
    int status = 0;
    std::multimap<std::string, std::string> headers;
    std::string body;
};

RawAnswer Parsed(const std::string& answer)
{
    RawAnswer a;
    const auto headEnd = answer.find("\r\n\r\n");
    if (answer.size() < 12 || headEnd == std::string::npos)
        return a;
    a.status = std::atoi(answer.c_str() + 9);
    for (std::size_t at = answer.find("\r\n") + 2; at < headEnd;) {
        const std::size_t end = answer.find("\r\n", at);
        const std::string line = answer.substr(at, end - at);
        const auto colon = line.find(':');
        std::string name = line.substr(0, colon);
        std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
        a.headers.emplace(name, colon == std::string::npos ? "" : line.substr(line.find_first_not_of(' ', colon + 1)));
        at = end + 2;
    }
    a.body = answer.substr(headEnd + 4);
    return a;
}

// One login post from source with extra header lines ("Name: value\r\n" each), taken apart.
RawAnswer Login(int port, const char* source, const std::string& password, const std::string& headers = {})
{
    const std::string body = "password=" + password;
    return Parsed(RawRequest(port,
                             "POST /admin/login HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                 "\r\nConnection: close\r\nContent-Type: application/x-www-form-urlencoded\r\n" +
                                 headers + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body,
                             source));
}

// One request over TLS on a raw socket from loopback, every record sent in pieces of `piece`
// bytes (a pause between them); the plaintext answer, empty when the exchange failed.
std::string TlsInPieces(int port, std::size_t piece, const std::string& request)
{
    SSL_CTX* context = SSL_CTX_new(TLS_client_method());
    SSL_CTX_load_verify_locations(context, TestTlsCertificate::instance().certificatePath().toLocal8Bit().constData(),
                                  nullptr);
    SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
    SSL* ssl = SSL_new(context);
    BIO* in = BIO_new(BIO_s_mem());
    BIO* out = BIO_new(BIO_s_mem());
    SSL_set_bio(ssl, in, out);
    SSL_set_connect_state(ssl);
    const int s = ConnectFrom(port, "127.0.0.1");
    timeval wait{20, 0};
    ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    auto sendOut = [&] {
        char buffer[16 * 1024];
        int n = 0;
        while ((n = BIO_read(out, buffer, int(sizeof buffer))) > 0) {
            for (std::size_t at = 0; at < std::size_t(n); at += piece) {
                ::send(s, buffer + at, std::min(piece, std::size_t(n) - at), MSG_NOSIGNAL);
                if (piece < std::size_t(n))
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }
    };
    auto receive = [&] {
        char buffer[16 * 1024];
        const ssize_t n = ::recv(s, buffer, sizeof buffer, 0);
        return n > 0 && BIO_write(in, buffer, int(n)) == int(n);
    };
    bool established = false;
    for (int i = 0; s >= 0 && i < 200; ++i) {
        const int r = SSL_do_handshake(ssl);
        sendOut();
        if (r == 1) {
            established = true;
            break;
        }
        if (SSL_get_error(ssl, r) != SSL_ERROR_WANT_READ || !receive())
            break;
    }
    std::string answer;
    if (established && SSL_write(ssl, request.data(), int(request.size())) == int(request.size())) {
        sendOut();
        for (;;) {
            char buffer[4096];
            const int n = SSL_read(ssl, buffer, int(sizeof buffer));
            if (n > 0) {
                answer.append(buffer, std::size_t(n));
                continue;
            }
            if (SSL_get_error(ssl, n) != SSL_ERROR_WANT_READ || !receive())
                break;
        }
    }
    SSL_free(ssl);
    SSL_CTX_free(context);
    if (s >= 0)
        ::close(s);
    return answer;
}

} // namespace

class ShopServiceAbuseTest : public QObject
{
    Q_OBJECT

private slots:
    void onlyGetReachesTheProtocol_data() { BothStores(); }

    // Every other method on the handshake and fetch paths gets 405 before anything is recorded:
    // no installation is registered, no shop is handed out (a HEAD on the fetch used to record
    // the deliveries and send no body). The back office keeps its forms.
    void onlyGetReachesTheProtocol()
    {
        QFETCH(bool, postgres);
        QTemporaryDir dir;
        const std::string database = StoreWith(postgres, dir, SpreadShops(40, 3));
        QVERIFY(!database.empty());
        const QString conf = WriteServiceConfig(dir, "access_log = on\n");
        ServiceChild service(database, {"--config", conf});
        QVERIFY(service.port() > 0);
        const std::string who = "00000000000000f1";
        for (const char* method : {"HEAD", "POST", "PUT", "DELETE", "OPTIONS", "PATCH"}) {
            for (const char* path :
                 {shopservice::ShopService::HandshakePath(), shopservice::ShopService::FetchPath()}) {
                const auto reply =
                    Exchange(service.port(), method,
                             SignedTarget(path, who, FilterKeys(ProgramDate(0), 3, 1, 3, "10")), 30, {},
                             std::string(method) == "POST" ? "x=1" : "");
                QVERIFY2(reply.status == 405, (std::string(method) + " " + path + ": " +
                                               std::to_string(reply.status) + " " + reply.failure)
                                                  .c_str());
                QCOMPARE(reply.header("Allow"), std::string("GET"));
            }
        }
        QCOMPARE(int(StoreRows(database, "SELECT id FROM installations").size()), 0);
        QCOMPARE(int(StoreRows(database, "SELECT shop_id FROM deliveries").size()), 0);
        // The same requests as GET do what they do.
        QCOMPARE(SignedHandshake(service.port(), who).status, 200);
        QCOMPARE(RunningService::ShopIds(
                     SignedFetch(service.port(), who, FilterKeys(ProgramDate(0), 3, 1, 3, "10")))
                     .size(),
                 std::size_t(10));
        QCOMPARE(int(StoreRows(database, "SELECT shop_id FROM deliveries").size()), 10);
        // The back office's forms still take POST (closed here: no password is set).
        QCOMPARE(Exchange(service.port(), "POST", "/admin/login", 30, {}, "password=x").status, 403);
    }

    void registrationsPerSourceAreBounded_data() { BothStores(); }

    // One source may register so many new installations a minute; past that, an unknown
    // installation's handshake and fetch answer an empty data array (the log says why), while
    // installations already known and other sources go on as before.
    void registrationsPerSourceAreBounded()
    {
        QFETCH(bool, postgres);
        QTemporaryDir dir;
        const std::string database = StoreWith(postgres, dir, SpreadShops(40, 3));
        QVERIFY(!database.empty());
        const QString conf = WriteServiceConfig(dir, "registrations_per_minute = 5\naccess_log = on\n");
        ServiceChild service(database, {"--config", conf});
        QVERIFY(service.port() > 0);
        auto id = [](int n) {
            char text[17];
            std::snprintf(text, sizeof text, "%016x", 0xf0000 + n);
            return std::string(text);
        };
        auto handshake = [&](const std::string& who, const char* source) {
            return AnswerJson(RawRequest(service.port(),
                                         "GET " +
                                             SignedTarget(shopservice::ShopService::HandshakePath(), who) +
                                             " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
                                         source));
        };
        auto fetch = [&](const std::string& who, const char* source) {
            return AnswerJson(RawRequest(service.port(),
                                         "GET " +
                                             SignedTarget(shopservice::ShopService::FetchPath(), who,
                                                          FilterKeys(ProgramDate(0), 3, 1, 3, "3")) +
                                             " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
                                         source));
        };
        for (int n = 0; n < 5; ++n)
            QVERIFY2(handshake(id(n), "127.0.0.2")["data"][0].contains("main"), id(n).c_str());
        // The sixth new installation from that source learns nothing, and gets no shop.
        const auto refusedHello = handshake(id(5), "127.0.0.2");
        QVERIFY2(refusedHello["data"].is_array() && refusedHello["data"].empty(),
                 refusedHello.dump().c_str());
        const auto refusedFetch = fetch(id(6), "127.0.0.2");
        QVERIFY2(refusedFetch["data"].is_array() && refusedFetch["data"].empty(),
                 refusedFetch.dump().c_str());
        // A known one is served; so is a new one from another source.
        QCOMPARE(fetch(id(0), "127.0.0.2")["data"].size(), std::size_t(3));
        QVERIFY(handshake(id(7), "127.0.0.3")["data"][0].contains("main"));
        QCOMPARE(int(StoreRows(database, "SELECT id FROM installations").size()), 6);
        QCOMPARE(int(StoreRows(database, "SELECT shop_id FROM deliveries").size()), 3);
        // The access log says why, for both refusals.
        QTRY_COMPARE_WITH_TIMEOUT(service.errors().count("registration limit"), 2, 30000);
    }

    // The back office lists installations newest first, a page at a time, with a search by id or
    // team: a flood of forged installations cannot push the real ones out of reach.
    void backOfficeListsInstallationsByPage()
    {
        QFETCH(bool, postgres);
        QTemporaryDir dir;
        const std::string database = DatabaseFor(postgres, dir);
        QVERIFY(!database.empty());
        {
            std::string error;
            auto store = shopservice::OpenStore(database, error);
            QVERIFY2(store, error.c_str());
            QVERIFY(store->createTeam("老客户 50%", error));
            const long long team = store->teams().at(0).id;
            for (int n = 0; n < 120; ++n) {
                char id[17], seen[32];
                std::snprintf(id, sizeof id, "%016x", 0xa000 + n);
                std::snprintf(seen, sizeof seen, "2024-01-%02d %02d:%02d:00", 1 + n / 60, n / 60, n % 60);
                store->touchInstallation(id, seen);
                if (n < 3)
                    QVERIFY(store->assignInstallation(id, team));
            }
        }
        const QString conf = WriteServiceConfig(
            dir, ("access_log = off\nadmin_password_hash = " + shopservice::HashPassword("pw", 1000) + "\n")
                     .c_str());
        ServiceChild service(database, {"--config", conf});
        QVERIFY(service.port() > 0);
        Browser b(service.port());
        QVERIFY(b.login("pw"));
        auto listed = [&](const std::string& query) {
            const auto page = b.client.Get("/admin/" + query, b.headers());
            std::vector<std::string> ids;
            if (!page)
                return ids;
            const std::regex row("<tr><td><code>([0-9a-f]{16})</code>");
            for (auto it = std::sregex_iterator(page->body.begin(), page->body.end(), row);
                 it != std::sregex_iterator(); ++it)
                ids.push_back((*it)[1]);
            return ids;
        };
        const auto first = listed("");
        QCOMPARE(int(first.size()), 50);
        QCOMPARE(first.front(), std::string("000000000000a077")); // the newest
        QCOMPARE(listed("?page=2").front(), std::string("000000000000a045"));
        const auto last = listed("?page=3");
        QCOMPARE(int(last.size()), 20);
        QCOMPARE(last.back(), std::string("000000000000a000")); // the oldest
        // A page past the last (an old link, a typed number) is the last; one below the first,
        // or no number, the first.
        for (const char* past : {"?page=4", "?page=99", "?page=99999999999"})
            QCOMPARE(listed(past), last);
        for (const char* before : {"?page=0", "?page=-1", "?page=x"})
            QCOMPARE(listed(before), first);
        QVERIFY(b.client.Get("/admin/?page=99", b.headers())->body.find("第 3 / 3 页") != std::string::npos);
        // By id, by team name (its "%" a character like any other), and markup shown as text.
        QCOMPARE(listed("?q=a07"),
                 (std::vector<std::string>{"000000000000a077", "000000000000a076", "000000000000a075",
                                           "000000000000a074", "000000000000a073", "000000000000a072",
                                           "000000000000a071", "000000000000a070"}));
        QCOMPARE(int(listed("?q=%E8%80%81%E5%AE%A2%E6%88%B7%2050%25").size()), 3);
        QCOMPARE(int(listed("?q=5_%25").size()), 0);
        // A name taken is told apart from a failure of the store, on either store.
        QCOMPARE(b.post("/admin/teams", {{"name", "老客户 50%"}})->status, 303);
        QCOMPARE(b.notice(), std::string("已有同名的团队。"));
        const auto marked = b.client.Get("/admin/?q=%3Cscript%3E", b.headers());
        QVERIFY(marked && marked->body.find("<script>") == std::string::npos);
        QVERIFY(marked->body.find("&lt;script&gt;") != std::string::npos);
    }
    void backOfficeListsInstallationsByPage_data() { BothStores(); }

    // With a listener of its own, the back office is there alone, and gone from the protocol's.
    void backOfficeOnItsOwnListener()
    {
        QTemporaryDir dir;
        const QString conf = WriteServiceConfig(
            dir, ("access_log = off\nadmin_password_hash = " + shopservice::HashPassword("pw", 1000) + "\n")
                     .c_str());
        ServiceChild service(dir.filePath("x.db").toStdString(),
                             {"--config", conf, "--admin-listen", "127.0.0.1:0"});
        QVERIFY(service.port() > 0 && service.adminPort() > 0 && service.adminPort() != service.port());
        QCOMPARE(Exchange(service.port(), "GET", "/admin/").status, 404);
        QCOMPARE(Exchange(service.port(), "POST", "/admin/login", 30, {}, "password=pw").status, 404);
        QCOMPARE(Exchange(service.adminPort(), "GET",
                          SignedTarget(shopservice::ShopService::HandshakePath(), "00000000000000c1"))
                     .status,
                 404);
        for (const int port : {service.port(), service.adminPort()})
            QCOMPARE(Exchange(port, "GET", "/healthz").status, 200);
        QCOMPARE(SignedHandshake(service.port(), "00000000000000c1").status, 200);
        Browser b(service.adminPort());
        QVERIFY(b.login("pw"));
        QVERIFY(b.page()->body.find("00000000000000c1") != std::string::npos);
    }

    // Over TLS the session cookie is Secure: a browser never sends it over plain HTTP; and
    // browsers are told to come back over TLS only (Strict-Transport-Security).
    void sessionCookieIsSecureOverTls()
    {
        const auto& certificate = TestTlsCertificate::instance();
        QVERIFY(certificate.isValid());
        QTemporaryDir dir;
        const QString conf = WriteServiceConfig(
            dir, ("access_log = off\nadmin_password_hash = " + shopservice::HashPassword("pw", 1000) + "\n")
                     .c_str());
        for (const bool own : {false, true}) {
            QStringList arguments{"--config",   conf,
                                  "--tls-cert", certificate.certificatePath(),
                                  "--tls-key",  certificate.keyPath()};
            if (own)
                arguments << "--admin-listen"
                          << "127.0.0.1:0";
            ServiceChild service(dir.filePath("x.db").toStdString(), arguments);
            QVERIFY(service.port() > 0);
            Browser b("https://127.0.0.1:" + std::to_string(own ? service.adminPort() : service.port()),
                      certificate.certificatePath().toStdString());
            QCOMPARE(b.page()->get_header_value("Strict-Transport-Security"),
                     std::string("max-age=31536000"));
            QVERIFY(b.login("pw"));
            QVERIFY2(b.lastSetCookie.find("; Secure") != std::string::npos, b.lastSetCookie.c_str());
            QVERIFY(b.lastSetCookie.find("HttpOnly") != std::string::npos);
            QCOMPARE(b.page()->get_header_value("Strict-Transport-Security"),
                     std::string("max-age=31536000"));
        }
        // Over plain HTTP it is not (a browser would drop it).
        ServiceChild plain(dir.filePath("x.db").toStdString(), {"--config", conf});
        Browser b(plain.port());
        QVERIFY(b.login("pw"));
        QVERIFY2(b.lastSetCookie.find("Secure") == std::string::npos, b.lastSetCookie.c_str());
        QVERIFY(!b.page()->has_header("Strict-Transport-Security"));
    }

    void tlsHandshakesInPieces_data()
    {
        QTest::addColumn<int>("piece");
        QTest::newRow("a byte at a time") << 1;
        QTest::newRow("seven bytes at a time") << 7;
        QTest::newRow("records whole") << 16 * 1024;
    }

    // Handshakes run on threads of their own, fed whatever records have arrived: clients whose
    // handshake records come in pieces, several at once, all complete their handshake and get
    // their answer.
    void tlsHandshakesInPieces()
    {
        QFETCH(int, piece);
        const auto& certificate = TestTlsCertificate::instance();
        QVERIFY(certificate.isValid());
        QTemporaryDir dir;
        ServiceChild service(dir.filePath("x.db").toStdString(),
                             {"--tls-cert", certificate.certificatePath(), "--tls-key", certificate.keyPath()});
        QVERIFY(service.port() > 0);
        std::vector<std::string> answers(8);
        std::vector<std::thread> clients;
        for (std::size_t i = 0; i < answers.size(); ++i)
            clients.emplace_back([&, i] {
                answers[i] = TlsInPieces(service.port(), std::size_t(piece),
                                         "GET /healthz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
            });
        for (auto& client : clients)
            client.join();
        for (const std::string& answer : answers) {
            QVERIFY2(answer.rfind("HTTP/1.1 200 ", 0) == 0, answer.substr(0, 100).c_str());
            QVERIFY(answer.size() >= 3 && answer.compare(answer.size() - 3, 3, "ok\n") == 0);
        }
    }

    void rangesAreIgnored_data()
    {
        QTest::addColumn<QString>("target");
        QTest::addColumn<QString>("rangeHeaders");
        std::string many = "Range: bytes=0-";
        for (int i = 1; i < 2600; ++i)
            many += ",0-";
        QTest::newRow("fetch, 2,600 whole-body ranges") << "fetch" << QString::fromStdString(many);
        QTest::newRow("metrics, 2,600 whole-body ranges") << "/metrics" << QString::fromStdString(many);
        QTest::newRow("site, one range") << "/" << "Range: bytes=0-9";
        QTest::newRow("site, a suffix range, header in lower case") << "/" << "range: bytes=-5";
        QTest::newRow("site, a range with If-Range") << "/" << "If-Range: \"x\"\r\nRange: bytes=3-4";
        QTest::newRow("site, a folded range header") << "/" << "Range: bytes=0-1,\r\n 2-3,4-5";
        QTest::newRow("site, HEAD with a range") << "HEAD /" << "Range: bytes=0-9";
    }

    // The service never answers with part of a body: whatever ranges a request names, it gets the
    // whole body once, with 200 and no range headers (a list of ranges each repeating the body
    // used to multiply any answer, and a fetch's shops were recorded as delivered all the same).
    void rangesAreIgnored()
    {
        QFETCH(QString, target);
        QFETCH(QString, rangeHeaders);
        QTemporaryDir dir;
        const std::string database = StoreWith(false, dir, SpreadShops(40, 3));
        QVERIFY(!database.empty());
        ServiceChild service(database);
        QVERIFY(service.port() > 0);
        const bool fetch = target == "fetch";
        const bool head = target.startsWith("HEAD ");
        if (head)
            target = target.mid(5);
        const std::string path =
            fetch ? SignedTarget(shopservice::ShopService::FetchPath(), "00000000000000a7",
                                 FilterKeys(ProgramDate(0), 3, 1, 3, "10"))
                  : target.toStdString();
        auto request = [&](const std::string& extra, const char* method = "GET ") {
            return Parsed(RawRequest(service.port(), method + path + " HTTP/1.1\r\nHost: x\r\n" + extra +
                                                         "Connection: close\r\n\r\n"));
        };
        if (head) {
            // A HEAD is told that no ranges are served, and the whole body's length.
            const RawAnswer answer = request(rangeHeaders.toStdString() + "\r\n", "HEAD ");
            QCOMPARE(answer.status, 200);
            QCOMPARE(int(answer.headers.count("content-range")), 0);
            QCOMPARE(int(answer.headers.count("accept-ranges")), 1);
            QCOMPARE(answer.headers.find("accept-ranges")->second, std::string("none"));
            QCOMPARE(answer.headers.find("content-length")->second, std::to_string(request("").body.size()));
            return;
        }
        const RawAnswer ranged = request(rangeHeaders.toStdString() + "\r\n");
        QCOMPARE(ranged.status, 200);
        QCOMPARE(int(ranged.headers.count("content-range")), 0);
        QCOMPARE(int(ranged.headers.count("accept-ranges")), 0);
        QVERIFY(ranged.headers.count("content-type") == 1);
        QVERIFY2(ranged.headers.find("content-type")->second.find("multipart") == std::string::npos,
                 ranged.headers.find("content-type")->second.c_str());
        QCOMPARE(ranged.headers.find("content-length")->second, std::to_string(ranged.body.size()));
        if (fetch) {
            // The ten shops, once each, and exactly they are on record.
            const auto json = nlohmann::json::parse(ranged.body, nullptr, false);
            QVERIFY(json.is_object() && json["data"].is_array());
            QCOMPARE(int(json["data"].size()), 10);
            QCOMPARE(int(StoreRows(database, "SELECT shop_id FROM deliveries").size()), 10);
        } else if (target == "/") {
            QCOMPARE(ranged.body, request("").body);
        } else {
            QVERIFY(ranged.body.find("# TYPE") != std::string::npos);
            QVERIFY(ranged.body.size() < 64 * 1024);
        }
    }

    // One request is one line of the access log, whatever its path holds once decoded: line
    // ends, terminal escapes, NUL, Unicode line separators and C1 controls are written
    // percent-encoded (they used to be written as they were: a path could forge a request line of
    // its own and colour the operator's terminal).
    void accessLogLinesCannotBeForged()
    {
        QTemporaryDir dir;
        const QString conf = WriteServiceConfig(dir, "access_log = on\n");
        ServiceChild service(dir.filePath("x.db").toStdString(), {"--config", conf});
        QVERIFY(service.port() > 0);
        const std::vector<std::pair<std::string, std::string>> paths = {
            // sent, logged
            {"/x%0A2026-12-18T13:00:00.000Z%2010.9.9.9%20GET%20/admin/login%20200%200%200.1ms",
             "/x%0A2026-12-18T13:00:00.000Z%2010.9.9.9%20GET%20/admin/login%20200%200%200.1ms"},
            {"/%1B[31mred%1B[0m%0D", "/%1B[31mred%1B[0m%0D"},
            {"/tab%09and%20space", "/tab%09and%20space"},
            {"/%E2%80%A8line%C2%85next%C2%9B", "/%E2%80%A8line%C2%85next%C2%9B"},
            {"/100%25%7F", "/100%25%7F"},
            {"/%E6%96%B0%E5%BA%97", "/%E6%96%B0%E5%BA%97"},
        };
        for (const auto& [sent, logged] : paths)
            QVERIFY(!RawRequest(service.port(), "GET " + sent + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
                         .empty());
        QTRY_COMPARE(service.errors().count(" GET /"), qsizetype(paths.size()));
        const QByteArray log = service.errors();
        for (const char c : log)
            QVERIFY2(c == '\n' || (static_cast<unsigned char>(c) >= 0x20 && static_cast<unsigned char>(c) < 0x7f),
                     log.toHex(' ').constData());
        for (const auto& [sent, logged] : paths)
            QVERIFY2(log.contains((" GET " + logged + " 404 ").c_str()), (logged + "\n" + log.toStdString()).c_str());
        // Every line of the log is the service's own.
        for (const QByteArray& line : log.split('\n'))
            QVERIFY2(line.isEmpty() || line.startsWith("20") || line.startsWith("pelvanto-service"), line.constData());
        QVERIFY(!log.contains("\n2026-12-18T13:00:00.000Z"));
    }

    void oversizedHeadsAreRefused_data()
    {
        QTest::addColumn<int>("lineBytes");   // the request line's query
        QTest::addColumn<int>("headerBytes"); // an extra header's value
        QTest::addColumn<int>("status");
        QTest::newRow("40 KB of headers") << 0 << 40 * 1024 << 431;
        QTest::newRow("17 KB of headers") << 0 << 17 * 1024 << 431;
        QTest::newRow("a 20 KB request line") << 20 * 1024 << 0 << 414;
        QTest::newRow("15 KB of headers, within the bound") << 0 << 15 * 1000 << 200;
    }

    // A request head over the bound (16 KB) is refused whole, 431 (414 when the request line
    // alone passes it), and the connection closes, so a request sent after it on the connection
    // is not served. It used to be handed on cut at the bound, and served.
    void oversizedHeadsAreRefused()
    {
        QFETCH(int, lineBytes);
        QFETCH(int, headerBytes);
        QFETCH(int, status);
        QTemporaryDir dir;
        const QString conf = WriteServiceConfig(dir, "access_log = on\n");
        ServiceChild service(dir.filePath("x.db").toStdString(), {"--config", conf});
        QVERIFY(service.port() > 0);
        // The headers in lines of 3 KB: the HTTP layer takes no single line over 8 KB.
        std::string headers;
        for (int left = headerBytes, n = 0; left > 0; left -= 3000, ++n)
            headers += "X-Filler-" + std::to_string(n) + ": " + std::string(std::size_t(std::min(left, 3000)), 'b') +
                       "\r\n";
        const std::string first =
            "GET /?" + std::string(std::size_t(lineBytes), 'a') + " HTTP/1.1\r\nHost: x\r\n" + headers + "\r\n";
        const std::string answer =
            RawRequest(service.port(), first + "GET /healthz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
        QVERIFY2(answer.rfind("HTTP/1.1 " + std::to_string(status) + " ", 0) == 0, answer.substr(0, 200).c_str());
        int answers = 0;
        for (auto at = answer.find("HTTP/1.1 "); at != std::string::npos; at = answer.find("HTTP/1.1 ", at + 1))
            ++answers;
        QCOMPARE(answers, status == 200 ? 2 : 1);
        if (status != 200)
            QTRY_VERIFY2(service.errors().contains((" - - " + std::to_string(status) + " 0 0.0ms request ").c_str()),
                         service.errors().constData());
        // The service goes on.
        QCOMPARE(Exchange(service.port(), "GET", "/healthz").status, 200);
    }

    // Forty wrong passwords sent at once from one source: only as many are checked as one after
    // another would be, the rest are refused unchecked and told when to try again. The source
    // waits, it is not locked out: the right password gets in once the wait is over (five
    // failures used to lock the source out for ten minutes).
    void parallelGuessesGetNoMoreTries()
    {
        QTemporaryDir dir;
        const QString conf = WriteServiceConfig(
            dir, ("access_log = off\nadmin_password_hash = " + shopservice::HashPassword("pw", 1000) + "\n")
                     .c_str());
        ServiceChild service(dir.filePath("x.db").toStdString(), {"--config", conf});
        QVERIFY(service.port() > 0);
        const auto statuses = Logins(service.port(), 40, "127.0.0.5", false);
        QCOMPARE(statuses.count(403), 5);
        QCOMPARE(statuses.count(429), 35);
        const RawAnswer early = Login(service.port(), "127.0.0.5", "pw");
        QCOMPARE(early.status, 429);
        QCOMPARE(int(early.headers.count("retry-after")), 1);
        const int wait = std::atoi(early.headers.find("retry-after")->second.c_str());
        QVERIFY2(wait >= 1 && wait <= 120, early.headers.find("retry-after")->second.c_str());
        // Another source is not held up meanwhile.
        QCOMPARE(Login(service.port(), "127.0.0.6", "pw").status, 303);
        std::this_thread::sleep_for(std::chrono::seconds(wait));
        QCOMPARE(Login(service.port(), "127.0.0.5", "pw").status, 303);
        // Each further failure doubles the wait: 1 s after the fifth, 2 s after the sixth, 4 s
        // after the seventh (less what passed since).
        for (int i = 0; i < 5; ++i)
            QCOMPARE(Login(service.port(), "127.0.0.8", "guess").status, 403);
        std::vector<int> waits;
        for (int failure = 6; failure <= 8; ++failure) {
            const RawAnswer refused = Login(service.port(), "127.0.0.8", "guess");
            QCOMPARE(refused.status, 429);
            waits.push_back(std::atoi(refused.headers.find("retry-after")->second.c_str()));
            if (failure == 8)
                break;
            std::this_thread::sleep_for(std::chrono::seconds(waits.back()));
            QCOMPARE(Login(service.port(), "127.0.0.8", "guess").status, 403);
        }
        QCOMPARE(waits.front(), 1);
        QVERIFY2(waits[1] >= waits[0] && waits[2] >= 3, (std::to_string(waits[1]) + " " + std::to_string(waits[2])).c_str());
    }

    void crossSitePostsAreRefusedUncounted_data()
    {
        QTest::addColumn<QString>("publicOrigin");
        QTest::addColumn<QString>("headers"); // {port} stands for the service's port
        QTest::addColumn<bool>("own");        // the post counts as the back office's own
        QTest::newRow("another site's Origin") << "" << "Origin: http://evil.example" << false;
        QTest::newRow("Sec-Fetch-Site cross-site") << "" << "Sec-Fetch-Site: cross-site" << false;
        QTest::newRow("Sec-Fetch-Site same-site") << "" << "Sec-Fetch-Site: same-site" << false;
        QTest::newRow("an opaque Origin") << "" << "Origin: null" << false;
        QTest::newRow("own host, other scheme") << "" << "Origin: https://127.0.0.1:{port}" << false;
        QTest::newRow("own host, other port") << "" << "Origin: http://127.0.0.1:1" << false;
        QTest::newRow("the listener's own origin")
            << "" << "Origin: http://127.0.0.1:{port}\r\nSec-Fetch-Site: same-origin" << true;
        QTest::newRow("typed by the user") << "" << "Sec-Fetch-Site: none" << true;
        QTest::newRow("no browser at all") << "" << "" << true;
        QTest::newRow("the public origin") << "https://admin.example" << "Origin: https://Admin.example" << true;
        QTest::newRow("the listener's origin beside a public one")
            << "https://admin.example" << "Origin: http://127.0.0.1:{port}" << false;
    }

    // A post another site made the operator's browser send (by Origin or Sec-Fetch-Site, against
    // public_origin or the listener's scheme and Host) is refused before anything is counted: any
    // page the operator visited could lock the back office with five such posts. The back
    // office's own posts, and clients that are no browser, go on as before.
    void crossSitePostsAreRefusedUncounted()
    {
        QFETCH(QString, publicOrigin);
        QFETCH(QString, headers);
        QFETCH(bool, own);
        QTemporaryDir dir;
        std::string conf = "access_log = on\nadmin_password_hash = " + shopservice::HashPassword("pw", 1000) + "\n";
        if (!publicOrigin.isEmpty())
            conf += "public_origin = " + publicOrigin.toStdString() + "\n";
        ServiceChild service(dir.filePath("x.db").toStdString(), {"--config", WriteServiceConfig(dir, conf.c_str())});
        QVERIFY(service.port() > 0);
        std::string extra = headers.toStdString();
        for (auto at = extra.find("{port}"); at != std::string::npos; at = extra.find("{port}"))
            extra.replace(at, 6, std::to_string(service.port()));
        if (!extra.empty())
            extra += "\r\n";
        if (own) {
            QCOMPARE(Login(service.port(), "127.0.0.7", "guess", extra).status, 403);
            QCOMPARE(Login(service.port(), "127.0.0.7", "pw", extra).status, 303);
            return;
        }
        for (int i = 0; i < 12; ++i)
            QCOMPARE(Login(service.port(), "127.0.0.7", "guess", extra).status, 403);
        // Refused whatever the password; nothing was counted, so the operator gets in at once.
        QCOMPARE(Login(service.port(), "127.0.0.7", "pw", extra).status, 403);
        QCOMPARE(Login(service.port(), "127.0.0.7", "pw").status, 303);
        QTRY_COMPARE(service.errors().count("POST /admin/login 403 "), qsizetype(13));
        QCOMPARE(service.errors().count("cross-site post"), qsizetype(13));
    }

    // A flood of logins from many sources, each with guesses left, against a slow password hash:
    // only a few checks run at once and a few wait, the rest are answered "busy" at once, so the
    // flood cannot take every core, and the protocol goes on meanwhile.
    void passwordChecksAreBounded()
    {
        QTemporaryDir dir;
        // About a second or more per check, far longer than the flood takes to arrive.
        const std::string hash = shopservice::HashPassword("pw", 2000000);
        const QString conf =
            WriteServiceConfig(dir, ("access_log = off\nadmin_password_hash = " + hash + "\n").c_str());
        ServiceChild service(dir.filePath("x.db").toStdString(), {"--config", conf});
        QVERIFY(service.port() > 0);
        QList<int> statuses;
        std::thread flood([&] { statuses = Logins(service.port(), 40, nullptr, false); });
        const auto meanwhile = SignedHandshake(service.port(), "00000000000000c2");
        flood.join();
        QCOMPARE(meanwhile.status, 200);
        const int atOnce = std::max(1, int(std::thread::hardware_concurrency()) / 2);
        QVERIFY2(statuses.count(403) >= 1 && statuses.count(403) <= atOnce + 4,
                 QByteArray::number(statuses.count(403)).constData());
        QCOMPARE(statuses.count(403) + statuses.count(503), 40);
    }

    // Every back-office answer forbids framing, sniffing and referrers to other sites, and limits
    // what the page may load: the login page, refusals, the dashboard, redirects, the closed back
    // office.
    void everyBackOfficeAnswerIsHardened()
    {
        QTemporaryDir dir;
        const QString conf = WriteServiceConfig(
            dir, ("access_log = off\nadmin_password_hash = " + shopservice::HashPassword("pw", 1000) + "\n")
                     .c_str());
        ServiceChild service(dir.filePath("x.db").toStdString(), {"--config", conf});
        QVERIFY(service.port() > 0);
        Browser b(service.port());
        std::vector<std::pair<std::string, httplib::Result>> answers;
        answers.emplace_back("login page", b.page());
        answers.emplace_back("wrong password",
                             b.client.Post("/admin/login", httplib::Params{{"password", "x"}}));
        answers.emplace_back("form without a session", b.post("/admin/message", {{"message", "x"}}, false));
        answers.emplace_back("login", b.client.Post("/admin/login", httplib::Params{{"password", "pw"}}));
        QVERIFY(b.login("pw"));
        answers.emplace_back("dashboard", b.page());
        answers.emplace_back("delete confirmation",
                             b.client.Get("/admin/teams/delete?team_id=1", b.headers()));
        answers.emplace_back("stale form", b.post("/admin/message", {{"message", "x"}}, false));
        answers.emplace_back("form", b.post("/admin/message", {{"message", "维护"}}));
        answers.emplace_back("bare /admin", b.client.Get("/admin", b.headers()));
        ServiceChild closed(dir.filePath("y.db").toStdString());
        httplib::Client other("127.0.0.1", closed.port());
        answers.emplace_back("closed back office", other.Get("/admin/"));
        for (auto& [what, r] : answers) {
            QVERIFY2(r, what.c_str());
            const std::string csp = r->get_header_value("Content-Security-Policy");
            QVERIFY2(csp.find("default-src 'none'") != std::string::npos &&
                         csp.find("frame-ancestors 'none'") != std::string::npos,
                     (what + ": " + csp).c_str());
            QCOMPARE(r->get_header_value("X-Content-Type-Options"), std::string("nosniff"));
            QCOMPARE(r->get_header_value("Referrer-Policy"), std::string("same-origin"));
            QCOMPARE(r->get_header_value("X-Frame-Options"), std::string("DENY"));
        }
    }
};

QTEST_GUILESS_MAIN(ShopServiceAbuseTest)
#include "test_shopservice_abuse.moc"
