/*
 * Drives the service's admin pages over HTTP as a browser would and checks each answer twice over,
 * in the HTML and in the store behind it. A test starts a RunningService, opens a Browser on its
 * port, logs in where it must, posts forms and then reads s.store() directly. The Browser carries
 * the session cookie and form token from one step to the next, so login comes before the posts
 * that should succeed. Accepted and refused forms alike mostly answer 303, which is why the status
 * is followed by a look at the notice or the store.
 */
#include "BackOfficeBrowser.h"
#include "ServiceFixture.h"

#include "shopservice/base/PasswordHash.h"
#include "shopservice/base/Utf8.h"

#include <QTest>

using namespace pelvanto;
using pelvanto::test::Browser;
using pelvanto::test::FilterKeys;
using pelvanto::test::MakeShop;
using pelvanto::test::ProgramDate;
using pelvanto::test::RunningService;

namespace {

// Non-ASCII text with a space in it, so a login succeeds only if the form's encoding gives back
// exactly the UTF-8 bytes that were hashed.
const std::string Password = "店长的密码 2026";

// Settings for the tests that log in. A service started without them keeps the back office closed
// and answers 403 to a login, as the first test checks.
shopservice::ServiceSettings WithPassword()
{
    auto settings = shopservice::ServiceSettings::Defaults();
    settings.adminPasswordHash = shopservice::HashPassword(Password, 1000);
    return settings;
}

// The two ids differ, and neither is part of the other, so finding one in a page says nothing
// about the other.
const std::string Alice = "00000000000000a1";
const std::string Bob = "00000000000000b2";

// Repeats whole characters, so count is a number of characters and not of bytes: Times("长", 40) is
// 40 characters in 120 bytes.
QByteArray Times(const char* text, int count)
{
    QByteArray out;
    for (int i = 0; i < count; ++i)
        out += text;
    return out;
}

// Escapes every byte, ASCII included, so the result can stand in a query without regard to
// reserved characters. The byte 0xE6 gives 14 and 6, hence "%E6"; 搜 becomes "%E6%90%9C". The loop
// variable is unsigned because a negative char would index outside Hex.
std::string Percent(const std::string& text)
{
    static const char* const Hex = "0123456789ABCDEF";
    std::string out;
    for (const unsigned char c : text)
        out += std::string("%") + Hex[c >> 4] + Hex[c & 15];
    return out;
}

// Signs the keys anew on each call, so a test that shakes hands twice builds the target twice
// instead of keeping it.
std::string HandshakeTarget(const RunningService& s, const std::string& who)
{
    return std::string(shopservice::ShopService::HandshakePath()) + "?" + s.signedKeys(who);
}

} // namespace

// Qt Test runs each private slot as a test; a slot ending in _data fills the table for the slot of
// the same name, which then runs once per row. Tests that need a service start their own, so rows
// and tests don't see each other's teams or messages.
class ShopServiceBackOfficeTest : public QObject
{
    Q_OBJECT

private slots:
    void closedWithoutAPasswordHash()
    {
        RunningService s;
        Browser b(s.port());
        auto page = b.page();
        QVERIFY(page);
        QVERIFY(page->body.find("后台未启用") != std::string::npos);
        QVERIFY(page->body.find("type=\"password\"") == std::string::npos);
        // There is no password that opens it, the empty one included.
        QVERIFY(!b.login(""));
        QVERIFY(!b.login("admin"));
        // Posted past b.login(), which tells only success or failure, to see the status: a closed
        // back office answers 403.
        auto r = b.client.Post("/admin/login", httplib::Params{{"password", ""}});
        QCOMPARE(r->status, 403);
    }

    void everyActionNeedsALogin()
    {
        RunningService s({}, WithPassword());
        Browser b(s.port());
        auto page = b.page();
        QCOMPARE(page->status, 200);
        QVERIFY(page->body.find("type=\"password\"") != std::string::npos);
        // The login page must not show the team section to someone without a session.
        QVERIFY(page->body.find("团队") == std::string::npos);
        for (const char* path : {"/admin/message", "/admin/teams", "/admin/assign", "/admin/teams/delete"}) {
            // One set of fields serves all four paths, and false leaves the form token out.
            // Without a session the answer is 403, unlike the redirect a logged-in browser gets
            // for a stale form.
            auto r = b.post(path, {{"message", "x"}, {"name", "x"}}, false);
            QCOMPARE(r->status, 403);
        }
        // A made-up session cookie is no session.
        b.cookie = "pelvanto_admin=" + std::string(64, 'a');
        QCOMPARE(b.post("/admin/message", {{"message", "x"}})->status, 403);
        // The statuses alone would not show that a refused request wrote nothing, so the store is
        // read as well.
        QCOMPARE(s.store().message(), std::string());
        QVERIFY(s.store().teams().empty());
    }

    // Five wrong guesses each get 403; the sixth attempt gets 429 although its password is right.
    // The missing Set-Cookie shows that no attempt opened a session.
    void wrongPasswordsAreCountedAndThenRefused()
    {
        RunningService s({}, WithPassword());
        Browser b(s.port());
        for (int i = 0; i < 5; ++i) {
            auto r =
                b.client.Post("/admin/login", httplib::Params{{"password", "guess" + std::to_string(i)}});
            QCOMPARE(r->status, 403);
            QVERIFY(r->get_header_value("Set-Cookie").empty());
        }
        // After five failures even the right password waits.
        auto r = b.client.Post("/admin/login", httplib::Params{{"password", Password}});
        QCOMPARE(r->status, 429);
        QVERIFY(r->get_header_value("Set-Cookie").empty());
    }

    // One long story whose steps build on each other: installations must have made contact before
    // they can be assigned, the team must exist before its members fetch, and deletion comes after
    // the checks that need the team.
    void teamsInstallationsDeliveriesAndTheMessage()
    {
        // Thirty shops against fetches of 20, so that a second fetch by the same team can be told
        // from an independent one by its size.
        std::vector<shopservice::Shop> shops;
        for (int i = 1; i <= 30; ++i)
            shops.push_back(MakeShop(i, 0, i % 24));
        RunningService s(shops, WithPassword());
        // Two installations make contact.
        for (const auto& who : {Alice, Bob})
            QCOMPARE(s.get(std::string(shopservice::ShopService::HandshakePath()) + "?" + s.signedKeys(who))
                         .status,
                     200);

        Browser b(s.port());
        QVERIFY(b.login(Password));
        // HttpOnly keeps page scripts from reading the session cookie; SameSite=Strict keeps
        // browsers from sending it with requests that other sites start.
        QVERIFY(b.lastSetCookie.find("HttpOnly") != std::string::npos);
        QVERIFY(b.lastSetCookie.find("SameSite=Strict") != std::string::npos);
        auto page = b.page();
        QVERIFY(page->body.find(Alice) != std::string::npos);
        QVERIFY(page->body.find(Bob) != std::string::npos);
        QCOMPARE(page->get_header_value("Cache-Control"), std::string("no-store"));

        // A team whose name is markup shows as text. After a form the browser is sent to the
        // page, which says what happened once: a reload neither posts again nor repeats it.
        const auto created = b.post("/admin/teams", {{"name", "<script>alert(1)</script>组"}});
        QCOMPARE(created->status, 303);
        QCOMPARE(created->get_header_value("Location"), std::string("/admin/"));
        page = b.client.Get(created->get_header_value("Location"), b.headers());
        QVERIFY(page->body.find("<script>alert(1)") == std::string::npos);
        QVERIFY(page->body.find("&lt;script&gt;alert(1)&lt;/script&gt;组") != std::string::npos);
        QVERIFY(page->body.find("<p class=\"notice\">团队已创建。</p>") != std::string::npos);
        // The page fetched above has already shown the notice, so nothing is left to read.
        QCOMPARE(b.notice(), std::string());
        // Nothing in the address makes a notice, let alone echoes one.
        QVERIFY(b.client.Get("/admin/?notice=<b>hi</b>", b.headers())->body.find("<b>hi") ==
                std::string::npos);
        QCOMPARE(b.client.Get("/admin/?notice=team", b.headers())->body.find("class=\"notice\""),
                 std::string::npos);
        // The redirect carries no id, so it is taken from the store, where this is the only team
        // so far.
        const long long team = s.store().teams().at(0).id;
        // A duplicate name is also answered with 303; only the notice tells it from a created
        // team.
        QCOMPARE(b.post("/admin/teams", {{"name", "<script>alert(1)</script>组"}})->status, 303);
        QCOMPARE(b.notice(), std::string("已有同名的团队。"));

        // Both join the team: Bob's team fetch then skips Alice's shops.
        for (const auto& who : {Alice, Bob})
            QCOMPARE(
                b.post("/admin/assign", {{"installation", who}, {"team_id", std::to_string(team)}})->status,
                303);
        // Alice takes 20 of the 30 shops, which leaves 30 - 20 = 10 for Bob. Were her shops not
        // skipped, he would get 20 as well.
        QCOMPARE(
            RunningService::ShopIds(s.fetch(Alice, FilterKeys(ProgramDate(0), 3, 1, 3, "20", 0, 1))).size(),
            std::size_t(20));
        QCOMPARE(
            RunningService::ShopIds(s.fetch(Bob, FilterKeys(ProgramDate(0), 3, 1, 3, "20", 0, 1))).size(),
            std::size_t(10));
        page = b.page();
        // The day is taken in the service's time zone, since the machine's own date may differ
        // from it around midnight.
        const std::string today = shopservice::IsoDate(test::ServiceZone().today());
        // Matching the whole row ties date, installation and count together; separate searches
        // would also pass with the two counts swapped. On failure the page itself is printed.
        QVERIFY2(page->body.find("<tr><td>" + today + "</td><td><code>" + Alice +
                                 "</code></td><td>20</td></tr>") != std::string::npos,
                 page->body.c_str());
        QVERIFY(page->body.find("<tr><td>" + today + "</td><td><code>" + Bob +
                                "</code></td><td>10</td></tr>") != std::string::npos);
        // Assigning an unknown installation or team fails visibly.
        b.post("/admin/assign", {{"installation", "ffffffffffffffff"}, {"team_id", std::to_string(team)}});
        QCOMPARE(b.notice(), std::string("没有这个安装或团队。"));
        b.post("/admin/assign", {{"installation", Alice}, {"team_id", "999"}});
        QCOMPARE(b.notice(), std::string("没有这个安装或团队。"));

        // The message reaches each installation at its next handshake, once.
        QCOMPARE(b.post("/admin/message", {{"message", "今晚 22 点维护"}})->status, 303);
        // A missing msg reads as an empty string, so "no message" passes whether the key is absent
        // or empty. data is a copy, because the reply it comes from need not outlive the
        // statement.
        auto handshakeMessage = [&](const std::string& who) {
            const auto data =
                s.get(std::string(shopservice::ShopService::HandshakePath()) + "?" + s.signedKeys(who))
                    .json["data"];
            return data[0].value("msg", std::string());
        };
        QCOMPARE(handshakeMessage(Alice), std::string("今晚 22 点维护"));
        QCOMPARE(handshakeMessage(Alice), std::string());

        // A form without the session's token (one of an older page) changes nothing; the
        // browser is sent to the current page with a notice, so a reload posts nothing again.
        for (const auto& form : {httplib::Params{{"message", "伪造"}},
                                 httplib::Params{{"message", "伪造"}, {"csrf", std::string(32, '0')}}}) {
            // With false the Browser adds no token of its own, so the form goes out as written:
            // once with no token, once with a wrong one.
            const auto stale = b.post("/admin/message", form, false);
            QCOMPARE(stale->status, 303);
            QCOMPARE(stale->get_header_value("Location"), std::string("/admin/"));
            QCOMPARE(b.notice(), std::string("表单已过期，页面已刷新，请重新操作。"));
        }
        // Neither stale form replaced the message, and handing it to Alice did not clear it from
        // the store.
        QCOMPARE(s.store().message(), std::string("今晚 22 点维护"));

        // Deleting a team asks first: the button opens a page naming the team and its members,
        // whose form alone deletes it.
        const std::string teamName = "&lt;script&gt;alert(1)&lt;/script&gt;组";
        const auto confirm = b.client.Get("/admin/teams/delete?team_id=" + std::to_string(team), b.headers());
        QCOMPARE(confirm->status, 200);
        QVERIFY2(confirm->body.find("“" + teamName + "”") != std::string::npos, confirm->body.c_str());
        // The two members are Alice and Bob, assigned above.
        QVERIFY(confirm->body.find("它的 2 个成员") != std::string::npos);
        QVERIFY(confirm->body.find("<form method=\"post\" action=\"/admin/teams/delete\">") !=
                std::string::npos);
        QVERIFY(confirm->body.find("value=\"" + b.csrf + "\"") != std::string::npos);
        // Opening the confirmation is a plain GET and must leave the team in place.
        QCOMPARE(s.store().teams().size(), std::size_t(1));
        QVERIFY(
            b.page()->body.find("<form method=\"get\" action=\"/admin/teams/delete\"><input type=\"hidden\" "
                                "name=\"team_id\" value=\"" +
                                std::to_string(team) + "\">") != std::string::npos);
        const auto unknown = b.client.Get("/admin/teams/delete?team_id=999", b.headers());
        QCOMPARE(unknown->status, 303);
        QCOMPARE(b.notice(), std::string("没有这个团队。"));
        // Without a session it leads to the login.
        const auto anonymous = b.client.Get("/admin/teams/delete?team_id=" + std::to_string(team));
        QCOMPARE(anonymous->status, 303);
        QCOMPARE(anonymous->get_header_value("Location"), std::string("/admin/"));
        // Deleting the team frees its members.
        QCOMPARE(b.post("/admin/teams/delete", {{"team_id", std::to_string(team)}})->status, 303);
        QCOMPARE(b.notice(), std::string("团队已删除，其成员不再属于任何团队。"));
        QVERIFY(s.store().teams().empty());
        // A teamId of 0 marks an installation that belongs to no team.
        for (const auto& i : s.store().installations({}, 0, 1000).rows)
            QCOMPARE(i.teamId, 0LL);

        // After logging out the cookie opens nothing.
        QCOMPARE(b.post("/admin/logout", {})->status, 303);
        QCOMPARE(b.post("/admin/message", {{"message", "x"}})->status, 403);
        QVERIFY(b.page()->body.find("type=\"password\"") != std::string::npos);
    }

    // The valid rows cover characters of one to four bytes; the others each break one rule of
    // UTF-8. A single bad sequence makes the whole text invalid, whatever whole characters precede
    // it.
    void utf8Length_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<int>("characters"); // -1: no valid UTF-8
        // Empty text is valid with length 0, which must stay distinct from the -1 of invalid text.
        QTest::newRow("empty") << QByteArray() << 0;
        QTest::newRow("ascii") << QByteArray("team 5%_") << 8;
        QTest::newRow("three-byte characters") << Times("长", 40) << 40;
        QTest::newRow("four-byte characters") << QByteArray("a😀b") << 3;
        QTest::newRow("two-byte character") << QByteArray("é") << 1;
        // These bytes encode U+10FFFF. The row "past U+10FFFF" holds the next value, 0x110000,
        // which must be refused.
        QTest::newRow("the last code point") << QByteArray("\xF4\x8F\xBF\xBF") << 1;
        QTest::newRow("cut inside a character") << QByteArray("搜搜\xE6\x90") << -1;
        // The letter a is written as \x61 because a hex escape takes in every hex digit that
        // follows: "\xE6a" would be read as one oversized escape.
        QTest::newRow("a lead byte before ascii") << QByteArray("\xE6\x61") << -1;
        QTest::newRow("a lone continuation byte") << QByteArray("a\x80") << -1;
        // Decoded loosely, C0 AF gives 0x2F, a slash, which must be written in one byte. The next
        // row spells the same slash in three.
        QTest::newRow("overlong slash") << QByteArray("\xC0\xAF") << -1;
        QTest::newRow("overlong three bytes") << QByteArray("\xE0\x80\xAF") << -1;
        // ED A0 80 would decode to U+D800, a UTF-16 surrogate, which UTF-8 does not allow.
        QTest::newRow("a surrogate") << QByteArray("\xED\xA0\x80") << -1;
        QTest::newRow("past U+10FFFF") << QByteArray("\xF4\x90\x80\x80") << -1;
        QTest::newRow("no such lead byte") << QByteArray("\xFF") << -1;
    }
    void utf8Length()
    {
        QFETCH(QByteArray, text);
        QFETCH(int, characters);
        // The size is passed along, so the length does not depend on a terminating zero.
        const auto length =
            shopservice::Utf8Length(std::string_view(text.constData(), std::size_t(text.size())));
        QCOMPARE(length ? int(*length) : -1, characters);
    }

    // The fields count characters as the browser counts their maxlength (a team name 100, the
    // message 800, a line break once), and text is taken whole or refused with a notice: never
    // cut inside a character, never kept when it is no valid UTF-8, so every installation gets
    // the message whole in its handshake.
    void textIsTakenWholeOrRefused_data()
    {
        QTest::addColumn<QByteArray>("field");
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<QString>("notice");
        QTest::addColumn<bool>("kept");
        const QString created = QStringLiteral("团队已创建。");
        const QString saved = QStringLiteral("启动消息已保存，安装在下次启动时看到它。");
        const QString broken = QStringLiteral("内容含有无效的字符，未保存。");
        // 40 characters are 120 bytes, so a limit of 100 counted in bytes would wrongly refuse
        // this name.
        QTest::newRow("team of 40 长") << QByteArray("name") << Times("长", 40) << created << true;
        QTest::newRow("team of 100 长") << QByteArray("name") << Times("长", 100) << created << true;
        // The limit itself, in characters of four bytes: 400 bytes, still 100 characters.
        QTest::newRow("team of 100 emoji") << QByteArray("name") << Times("😀", 100) << created << true;
        QTest::newRow("team of 101 长") << QByteArray("name") << Times("长", 101)
                                        << QStringLiteral("团队名称过长：最多 100 个字符。") << false;
        QTest::newRow("empty team") << QByteArray("name") << QByteArray() << QStringLiteral("团队名称为空。")
                                    << false;
        QTest::newRow("team cut inside a character")
            << QByteArray("name") << QByteArray("团\xE9\x98") << broken << false;
        QTest::newRow("message of 700 消") << QByteArray("message") << Times("消", 700) << saved << true;
        // 400 + 399 characters and one line break make exactly 800. Counting CR and LF apart would
        // give 801 and a refusal.
        QTest::newRow("message of 800 with a line break")
            << QByteArray("message") << Times("消", 400) + "\r\n" + Times("消", 399) << saved << true;
        QTest::newRow("message of 801 消")
            << QByteArray("message") << Times("消", 801)
            << QStringLiteral("启动消息过长：最多 800 个字符，未保存。") << false;
        // The ten whole characters in front are not saved either: the text is refused, not trimmed
        // to its valid part.
        QTest::newRow("message cut inside a character")
            << QByteArray("message") << Times("消", 10) + "\xE6\xB6" << broken << false;
        QTest::newRow("message with a surrogate")
            << QByteArray("message") << QByteArray("维护\xED\xA0\x80") << broken << false;
    }
    void textIsTakenWholeOrRefused()
    {
        QFETCH(QByteArray, field);
        QFETCH(QByteArray, text);
        QFETCH(QString, notice);
        QFETCH(bool, kept);
        const std::string value = text.toStdString();
        RunningService s({}, WithPassword());
        // This first handshake makes the installation known before the message is saved; the one
        // at the end of the test is then its next and should bring the message.
        QCOMPARE(s.get(HandshakeTarget(s, Alice)).status, 200);
        Browser b(s.port());
        QVERIFY(b.login(Password));
        const bool team = field == "name";
        QCOMPARE(b.post(team ? "/admin/teams" : "/admin/message", {{field.toStdString(), value}})->status,
                 303);
        QCOMPARE(b.notice(), notice.toStdString());
        if (team) {
            const auto teams = s.store().teams();
            QCOMPARE(teams.size(), std::size_t(kept ? 1 : 0));
            if (kept) {
                QCOMPARE(teams[0].name, value);
                QVERIFY(b.page()->body.find("<td>" + value + "</td>") != std::string::npos);
            }
            return;
        }
        // Compared byte for byte, line break included. A refused message leaves the store's
        // message empty, as it was at the start.
        QCOMPARE(s.store().message(), kept ? value : std::string());
        if (kept)
            QVERIFY(b.page()->body.find("maxlength=\"800\">" + value + "</textarea>") != std::string::npos);
        const auto reply = s.get(HandshakeTarget(s, Alice));
        QCOMPARE(reply.status, 200);
        // Utf8Length gives no value for invalid text, so this checks the entire reply and not just
        // the message in it.
        QVERIFY(shopservice::Utf8Length(reply.body));
        QCOMPARE(reply.json["data"][0].value("msg", std::string()), kept ? value : std::string());
    }

    // A search is counted in characters too: 30 搜 (90 bytes) are searched whole; past 64
    // characters, or no valid UTF-8, it is not run, said so, and left in the field to shorten.
    void searchIsCountedInCharacters()
    {
        RunningService s({}, WithPassword());
        for (const auto& who : {Alice, Bob})
            QCOMPARE(s.get(HandshakeTarget(s, who)).status, 200);
        Browser b(s.port());
        QVERIFY(b.login(Password));
        const std::string name = Times("搜", 30).toStdString();
        std::string error;
        QVERIFY(s.store().createTeam(name, error));
        // Only Alice joins the team, so a search for the team's name must list her and leave Bob
        // out.
        QVERIFY(s.store().assignInstallation(Alice, s.store().teams().at(0).id));
        auto search = [&](const std::string& q) { return b.client.Get("/admin/?q=" + q, b.headers())->body; };
        // Takes the notice from a page already in hand, since the same page is also checked for
        // its list and search field. No notice gives an empty string.
        auto noticeOf = [](const std::string& page) {
            std::smatch m;
            return std::regex_search(page, m, std::regex("<p class=\"notice\">([^<]*)</p>"))
                       ? std::string(m[1])
                       : std::string();
        };
        const auto listed = [](const std::string& page, const std::string& who) {
            return page.find("<code>" + who + "</code>") != std::string::npos;
        };

        std::string page = search(Percent(name));
        QVERIFY(listed(page, Alice) && !listed(page, Bob));
        QVERIFY(page.find("共 1 个安装") != std::string::npos);
        QVERIFY(page.find("value=\"" + name + "\"") != std::string::npos);
        QCOMPARE(noticeOf(page), std::string());
        // Exactly 64 characters, 192 bytes, still run: zero hits and no notice mean that the
        // search was made and found nothing.
        page = search(Percent(Times("搜", 64).toStdString()));
        QVERIFY(page.find("共 0 个安装") != std::string::npos);
        QCOMPARE(noticeOf(page), std::string());

        const std::string tooLong = Times("搜", 65).toStdString();
        page = search(Percent(tooLong));
        QCOMPARE(noticeOf(page), std::string("搜索内容过长：最多 64 个字符，未搜索。"));
        // A search that is not run filters nothing, so both installations are listed.
        QVERIFY(listed(page, Alice) && listed(page, Bob));
        QVERIFY(page.find("value=\"" + tooLong + "\"") != std::string::npos);
        // One whole 搜 followed by the first two of its three bytes, written out by hand.
        page = search("%E6%90%9C%E6%90");
        QCOMPARE(noticeOf(page), std::string("搜索内容含有无效的字符，未搜索。"));
        QVERIFY(listed(page, Alice) && listed(page, Bob));
    }
};

// Runs the tests with a QCoreApplication and no GUI. The .moc include after it is needed because a
// class with Q_OBJECT is defined in this .cpp.
QTEST_GUILESS_MAIN(ShopServiceBackOfficeTest)
#include "test_shopservice_backoffice.moc"
