/*
 * Drives the service's back office over HTTP as a browser would and checks the result twice: in
 * the page or reply, and directly in the service's store. Each test starts a service and a browser
 * of its own; without a password hash in the settings the back office stays closed, with one the
 * login decides. The last test is one long session whose steps build on each other: log in, create
 * a team, assign members, fetch shops, leave a message, delete the team, log out.
 */
#include "BackOfficeBrowser.h"
#include "ServiceFixture.h"

#include "shopservice/PasswordHash.h"

#include <QTest>

using namespace pelvanto;
using pelvanto::test::Browser;
using pelvanto::test::FilterKeys;
using pelvanto::test::MakeShop;
using pelvanto::test::ProgramDate;
using pelvanto::test::RunningService;

namespace {

// Chinese characters and a space, so a login succeeds only if form encoding and hashing leave the
// text's bytes intact.
const std::string Password = "店长的密码 2026";

// The service is given only the hash; tests send the plain Password themselves. All other settings
// keep their defaults.
shopservice::ServiceSettings WithPassword()
{
    auto settings = shopservice::ServiceSettings::Defaults();
    settings.adminPasswordHash = shopservice::HashPassword(Password, 1000);
    return settings;
}

// Both become known to the service through a handshake. An id that never made one, such as
// ffffffffffffffff below, cannot be assigned to a team.
const std::string Alice = "00000000000000a1";
const std::string Bob = "00000000000000b2";

} // namespace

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
        // Posted directly, because login() is only tested for true or false here and the status
        // matters too.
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
        QVERIFY(page->body.find("团队") == std::string::npos);
        for (const char* path : {"/admin/message", "/admin/teams", "/admin/assign", "/admin/teams/delete"}) {
            // The final false leaves out the session's token; nobody has logged in, so there is
            // none to send.
            auto r = b.post(path, {{"message", "x"}, {"name", "x"}}, false);
            QCOMPARE(r->status, 403);
        }
        // A made-up session cookie is no session.
        b.cookie = "pelvanto_admin=" + std::string(64, 'a');
        QCOMPARE(b.post("/admin/message", {{"message", "x"}})->status, 403);
        // A 403 alone would not prove that nothing was written, so the store is checked as well.
        QCOMPARE(s.store().message(), std::string());
        QVERIFY(s.store().teams().empty());
    }

    void wrongPasswordsAreCountedAndThenRefused()
    {
        RunningService s({}, WithPassword());
        Browser b(s.port());
        for (int i = 0; i < 5; ++i) {
            auto r =
                b.client.Post("/admin/login", httplib::Params{{"password", "guess" + std::to_string(i)}});
            QCOMPARE(r->status, 403);
            // A refused login must not hand out a session.
            QVERIFY(r->get_header_value("Set-Cookie").empty());
        }
        // After five failures even the right password waits.
        auto r = b.client.Post("/admin/login", httplib::Params{{"password", Password}});
        // 429 instead of 403 tells the wait apart from a wrong password: guess0 to guess4 got 403,
        // the sixth attempt is held back although it is right.
        QCOMPARE(r->status, 429);
        QVERIFY(r->get_header_value("Set-Cookie").empty());
    }

    void teamsInstallationsDeliveriesAndTheMessage()
    {
        std::vector<shopservice::Shop> shops;
        // Thirty shops are fewer than two fetches of 20 need, which makes the sharing within the
        // team visible further down.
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
        QVERIFY(b.lastSetCookie.find("HttpOnly") != std::string::npos);
        QVERIFY(b.lastSetCookie.find("SameSite=Strict") != std::string::npos);
        auto page = b.page();
        QVERIFY(page->body.find(Alice) != std::string::npos);
        QVERIFY(page->body.find(Bob) != std::string::npos);
        QCOMPARE(page->get_header_value("Cache-Control"), std::string("no-store"));

        // A team whose name is markup shows as text.
        const auto created = b.post("/admin/teams", {{"name", "<script>alert(1)</script>组"}});
        QCOMPARE(created->status, 303);
        // The redirect is followed by hand with the session's headers, since the notice belongs to
        // the address it names.
        page = b.client.Get(created->get_header_value("Location"), b.headers());
        // Checked both ways: the raw markup's absence would also hold if the name were not shown
        // at all.
        QVERIFY(page->body.find("<script>alert(1)") == std::string::npos);
        QVERIFY(page->body.find("&lt;script&gt;alert(1)&lt;/script&gt;组") != std::string::npos);
        QVERIFY(page->body.find("团队已创建") != std::string::npos);
        // Notices are named, never echoed.
        QVERIFY(b.client.Get("/admin/?notice=<b>hi</b>", b.headers())->body.find("<b>hi") ==
                std::string::npos);
        const long long team = s.store().teams().at(0).id;
        // The same name again is turned down, so the store keeps a single team and is empty after
        // the one deletion below.
        QCOMPARE(
            b.post("/admin/teams", {{"name", "<script>alert(1)</script>组"}})->get_header_value("Location"),
            std::string("/admin/?notice=team-exists"));

        // Both join the team: Bob's team fetch then skips Alice's shops.
        for (const auto& who : {Alice, Bob})
            QCOMPARE(
                b.post("/admin/assign", {{"installation", who}, {"team_id", std::to_string(team)}})->status,
                303);
        // The order matters: Alice takes 20 of the 30 shops, so 10 remain for Bob. Without a
        // shared team he would get 20 as well.
        QCOMPARE(
            RunningService::ShopIds(s.fetch(Alice, FilterKeys(ProgramDate(0), 3, 1, 3, "20", 0, 1))).size(),
            std::size_t(20));
        QCOMPARE(
            RunningService::ShopIds(s.fetch(Bob, FilterKeys(ProgramDate(0), 3, 1, 3, "20", 0, 1))).size(),
            std::size_t(10));
        // Loaded again, as the earlier page dates from before the deliveries.
        page = b.page();
        // The day is taken in the service's time zone; near midnight the machine's own date could
        // differ.
        const std::string today = shopservice::IsoDate(test::ServiceZone().today());
        // Matching the whole row ties the count to its day and installation; a lone 20 could come
        // from elsewhere in the page.
        QVERIFY2(page->body.find("<tr><td>" + today + "</td><td><code>" + Alice +
                                 "</code></td><td>20</td></tr>") != std::string::npos,
                 page->body.c_str());
        QVERIFY(page->body.find("<tr><td>" + today + "</td><td><code>" + Bob +
                                "</code></td><td>10</td></tr>") != std::string::npos);
        // Assigning an unknown installation or team fails visibly.
        QCOMPARE(
            b.post("/admin/assign", {{"installation", "ffffffffffffffff"}, {"team_id", std::to_string(team)}})
                ->get_header_value("Location"),
            std::string("/admin/?notice=assign-failed"));
        QCOMPARE(b.post("/admin/assign", {{"installation", Alice}, {"team_id", "999"}})
                     ->get_header_value("Location"),
                 std::string("/admin/?notice=assign-failed"));

        // The message reaches each installation at its next handshake, once.
        QCOMPARE(b.post("/admin/message", {{"message", "今晚 22 点维护"}})->status, 303);
        // Gives the msg of the first data entry, or an empty string when there is none. Each call
        // is a real handshake and so uses up a waiting message.
        auto handshakeMessage = [&](const std::string& who) {
            const auto data =
                s.get(std::string(shopservice::ShopService::HandshakePath()) + "?" + s.signedKeys(who))
                    .json["data"];
            return data[0].value("msg", std::string());
        };
        QCOMPARE(handshakeMessage(Alice), std::string("今晚 22 点维护"));
        QCOMPARE(handshakeMessage(Alice), std::string());

        // A form without the session's token changes nothing.
        QCOMPARE(b.post("/admin/message", {{"message", "伪造"}}, false)->status, 403);
        QCOMPARE(
            b.post("/admin/message", {{"message", "伪造"}, {"csrf", std::string(32, '0')}}, false)->status,
            403);
        // Still the first text: the refused forms did not replace it, and delivery to Alice did
        // not clear it.
        QCOMPARE(s.store().message(), std::string("今晚 22 点维护"));

        // Deleting the team frees its members.
        QCOMPARE(b.post("/admin/teams/delete", {{"team_id", std::to_string(team)}})->status, 303);
        QVERIFY(s.store().teams().empty());
        // A teamId of 0 means no team.
        for (const auto& i : s.store().installations({}, 0, 1000).rows)
            QCOMPARE(i.teamId, 0LL);

        // After logging out the cookie opens nothing.
        QCOMPARE(b.post("/admin/logout", {})->status, 303);
        QCOMPARE(b.post("/admin/message", {{"message", "x"}})->status, 403);
        QVERIFY(b.page()->body.find("type=\"password\"") != std::string::npos);
    }
};

// Runs without a GUI application, so no display is needed.
QTEST_GUILESS_MAIN(ShopServiceBackOfficeTest)
#include "test_shopservice_backoffice.moc"
