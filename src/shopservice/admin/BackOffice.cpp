#include "shopservice/admin/BackOffice.h"

#include "shopservice/net/ClientSource.h"
#include "shopservice/base/Dates.h"
#include "shopservice/base/Digest.h"
#include "shopservice/net/HttpListener.h"
#include "shopservice/base/PasswordHash.h"
#include "shopservice/store/ShopStore.h"
#include "shopservice/base/TimeZone.h"
#include "shopservice/base/Utf8.h"

#include <httplib.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <map>
#include <sstream>
#include <thread>

namespace pelvanto::shopservice {
namespace {

const char* const CookieName = "pelvanto_admin";
const auto SessionLifetime = std::chrono::hours(12);
// Failed logins a source has before it must wait: then one second before the next try, doubling
// with each failure up to two minutes. A stranger who shares the operator's source (a NAT, a
// proxy) can delay the operator's login that long at most, never lock it out, and a guesser gets
// no more than about 30 tries an hour. Failures are forgotten ten minutes after the last.
const int FreeFailures = 5;
const auto MaxDelay = std::chrono::minutes(2);
const auto FailureWindow = std::chrono::minutes(10);
// Sources whose failures are remembered; past it the one whose last try is oldest is forgotten.
const std::size_t MaxSources = 10000;
// Password checks at once (each takes a core for its while), and logins that may wait for one.
const int ChecksAtOnce = std::max(1, int(std::thread::hardware_concurrency()) / 2);
const int ChecksWaiting = 4;
const char* const HtmlType = "text/html; charset=utf-8";

// Installations per page of the back office; the longest search, team name and message, in
// characters (code points; a field's maxlength counts UTF-16 units, never fewer). A full message
// of Chinese characters, sent as %XX%XX%XX each, stays within the 8 KB cpp-httplib reads of a
// form (beyond it a post gets 413 before the back office sees it).
constexpr long long PageSize = 50;
constexpr std::size_t MaxSearch = 64;
constexpr std::size_t MaxTeamName = 100;
constexpr std::size_t MaxMessage = 800;

// Fixed notices after a form, kept in the session for the one page the redirect shows: a reload
// shows none, and no request text is ever echoed into the page.
const std::map<std::string, std::string> Notices{
    {"message", "启动消息已保存，安装在下次启动时看到它。"},
    {"message-long", "启动消息过长：最多 " + std::to_string(MaxMessage) + " 个字符，未保存。"},
    {"team", "团队已创建。"},
    {"team-empty", "团队名称为空。"},
    {"team-long", "团队名称过长：最多 " + std::to_string(MaxTeamName) + " 个字符。"},
    {"team-exists", "已有同名的团队。"},
    {"team-deleted", "团队已删除，其成员不再属于任何团队。"},
    {"no-team", "没有这个团队。"},
    {"assigned", "安装的团队已更改。"},
    {"assign-failed", "没有这个安装或团队。"},
    {"bad-text", "内容含有无效的字符，未保存。"},
    {"stale", "表单已过期，页面已刷新，请重新操作。"},
    {"failed", "操作失败。"},
};

// The page's head. Laid out for the device's width (a phone's 390 px too): the page itself never
// scrolls sideways; a wide table scrolls inside its own box, fields and the text area shrink to
// fit, and long words break. Style only: the policy runs no script.
std::string Head(const std::string& title)
{
    return "<!DOCTYPE html><html lang=\"zh-CN\"><head><meta charset=\"utf-8\">"
           "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\"><title>" +
           title +
           "</title><style>body{font-family:sans-serif;margin:16px;font-size:14px;overflow-wrap:anywhere}"
           "table{border-collapse:collapse;margin:6px 0}td,th{border:1px solid #bbb;padding:3px 8px}"
           "th{background:#eee}section{margin-bottom:22px}.notice{background:#ffd;padding:6px}"
           ".wide{overflow-x:auto;max-width:100%}input,select,button{max-width:100%;box-sizing:border-box}"
           "textarea{width:100%;max-width:480px;height:60px;box-sizing:border-box}"
           "@media (max-width:600px){body{margin:8px}}</style></head><body>";
}

// How long a source waits for its next try after `failed` failures (tries being checked count).
std::chrono::steady_clock::duration DelayAfter(int failed)
{
    if (failed < FreeFailures)
        return {};
    const int doublings = std::min(failed - FreeFailures, 16);
    return std::min<std::chrono::steady_clock::duration>(std::chrono::seconds(1) * (1LL << doublings), MaxDelay);
}

std::string Lowered(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return char(std::tolower(c)); });
    return text;
}

// Text for a URL's query: unreserved characters as they are, every other byte as %XX.
std::string QueryEscape(const std::string& text)
{
    static const char* const Hex = "0123456789ABCDEF";
    std::string out;
    for (const unsigned char c : text) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
            c == '.' || c == '_' || c == '~') {
            out += char(c);
        } else {
            out += '%';
            out += Hex[c >> 4];
            out += Hex[c & 15];
        }
    }
    return out;
}

// What every back-office answer carries: no framing (clickjacking), no content sniffing, no
// address in a Referer to another site, nothing loaded or run but the page's own inline style,
// forms only to us. The referrer policy is "same-origin", not "no-referrer": under "no-referrer"
// a browser sends its own forms' posts with "Origin: null", and fromOwnPage would refuse them.
// Over TLS, browsers are told to come back only over TLS.
void Harden(httplib::Response& response, bool overTls)
{
    if (overTls)
        response.set_header("Strict-Transport-Security", "max-age=31536000");
    response.set_header("Content-Security-Policy",
                        "default-src 'none'; style-src 'unsafe-inline'; "
                        "form-action 'self'; frame-ancestors 'none'; base-uri 'none'");
    response.set_header("X-Content-Type-Options", "nosniff");
    response.set_header("Referrer-Policy", "same-origin");
    response.set_header("X-Frame-Options", "DENY");
    response.set_header("Cache-Control", "no-store");
}

void Redirect(httplib::Response& response)
{
    response.status = 303;
    response.set_header("Location", "/admin/");
}

// Characters of text as a text area's maxlength counts them: a line break the browser sends as
// CR LF counts once. nullopt for text that is no valid UTF-8.
std::optional<std::size_t> FieldLength(const std::string& text)
{
    auto length = Utf8Length(text);
    for (std::size_t at = text.find("\r\n"); length && at != std::string::npos;
         at = text.find("\r\n", at + 2))
        --*length;
    return length;
}

} // namespace

BackOffice::BackOffice(ShopStore& store, const ServiceSettings& settings,
                       std::shared_ptr<const TimeZone> zone)
    : m_store(store), m_settings(settings), m_zone(std::move(zone))
{
}

std::string BackOffice::Escape(const std::string& text)
{
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        case '\'':
            out += "&#39;";
            break;
        default:
            out += c;
        }
    }
    return out;
}

void BackOffice::install(httplib::Server& server, bool overTls)
{
    m_secureCookie = overTls;
    using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;
    auto hardened = [overTls](Handler handler) {
        return [handler = std::move(handler), overTls](const httplib::Request& q, httplib::Response& r) {
            Harden(r, overTls);
            handler(q, r);
        };
    };
    server.Get("/admin", hardened([](const httplib::Request&, httplib::Response& r) { Redirect(r); }));
    server.Get("/admin/", hardened([this](const httplib::Request& q, httplib::Response& r) { page(q, r); }));
    // Deleting a team asks first, on a page of its own (the policy runs no script for a dialog).
    server.Get("/admin/teams/delete",
               hardened([this](const httplib::Request& q, httplib::Response& r) { confirmDelete(q, r); }));
    // Every form is posted by the back office's own pages: a post another site made the browser
    // send is refused before anything else happens (above all before a login is counted).
    auto ownForm = [this, hardened](Handler handler) {
        return hardened([this, handler = std::move(handler)](const httplib::Request& q, httplib::Response& r) {
            if (fromOwnPage(q)) {
                handler(q, r);
                return;
            }
            HttpListener::Current().note = "cross-site post";
            r.status = 403;
            r.set_content(loginPage("请求来自其他网站，已拒绝。"), HtmlType);
        });
    };
    server.Post("/admin/login", ownForm([this](const httplib::Request& q, httplib::Response& r) { login(q, r); }));
    server.Post("/admin/logout",
                ownForm([this](const httplib::Request& q, httplib::Response& r) { logout(q, r); }));
    for (const char* action : {"message", "teams", "teams/delete", "assign"}) {
        const std::string a = action;
        server.Post("/admin/" + a,
                    ownForm([this, a](const httplib::Request& q, httplib::Response& r) { post(q, r, a); }));
    }
}

BackOffice::Session* BackOffice::sessionOf(const httplib::Request& request, std::string* token)
{
    const std::string cookies = request.get_header_value("Cookie");
    const std::string key = std::string(CookieName) + "=";
    std::size_t pos = 0;
    while ((pos = cookies.find(key, pos)) != std::string::npos) {
        if (pos == 0 || cookies[pos - 1] == ' ' || cookies[pos - 1] == ';')
            break;
        pos += key.size();
    }
    if (pos == std::string::npos)
        return nullptr;
    const std::size_t start = pos + key.size();
    const std::string value = cookies.substr(start, cookies.find(';', start) - start);
    const auto found = m_sessions.find(value);
    if (found == m_sessions.end())
        return nullptr;
    if (found->second.expires < std::chrono::steady_clock::now()) {
        m_sessions.erase(found);
        return nullptr;
    }
    if (token)
        *token = value;
    return &found->second;
}

void BackOffice::page(const httplib::Request& request, httplib::Response& response)
{
    if (m_settings.adminPasswordHash.empty()) {
        response.set_content(
            Head("后台未启用") +
                "<h1>后台未启用</h1><p>服务的配置文件中没有 admin_password_hash。用 "
                "<code>pelvanto-service hash-password</code> 生成一个，写入配置文件后重启服务。</p>"
                "</body></html>",
            HtmlType);
        return;
    }
    std::string csrf, flash;
    {
        std::lock_guard lock(m_mutex);
        Session* session = sessionOf(request);
        if (session) {
            csrf = session->csrfToken;
            flash.swap(session->flash);
        }
    }
    if (csrf.empty()) {
        response.set_content(loginPage({}), HtmlType);
        return;
    }
    const auto found = Notices.find(flash);
    std::string notice = found == Notices.end() ? std::string() : found->second;
    // A search too long or not text is not run (never cut: a cut may split a character); the
    // field keeps it to be shortened.
    const std::string asked = request.get_param_value("q");
    std::string search = asked;
    if (const auto length = Utf8Length(asked); !length || *length > MaxSearch) {
        notice = !length ? "搜索内容含有无效的字符，未搜索。"
                         : "搜索内容过长：最多 " + std::to_string(MaxSearch) + " 个字符，未搜索。";
        search.clear();
    }
    // Pages past the last show the last (dashboard clamps); anything but a number is the first.
    const std::string pageText = request.get_param_value("page");
    long long page = 1;
    if (!pageText.empty() && pageText.find_first_not_of("0123456789") == std::string::npos)
        page = pageText.size() > 9 ? 999999999LL : std::max(1LL, std::stoll(pageText));
    response.set_content(dashboard(csrf, notice, search, asked, page), HtmlType);
}

void BackOffice::redirect(const httplib::Request& request, httplib::Response& response,
                          const std::string& notice)
{
    {
        std::lock_guard lock(m_mutex);
        if (Session* session = sessionOf(request))
            session->flash = notice;
    }
    Redirect(response);
}

void BackOffice::confirmDelete(const httplib::Request& request, httplib::Response& response)
{
    std::string csrf;
    {
        std::lock_guard lock(m_mutex);
        if (const Session* session = sessionOf(request))
            csrf = session->csrfToken;
    }
    if (csrf.empty()) {
        Redirect(response); // the page asks for the password (or says the back office is closed)
        return;
    }
    const std::string idText = request.get_param_value("team_id");
    const auto teams = m_store.teams();
    const auto team = std::find_if(teams.begin(), teams.end(),
                                   [&](const Team& t) { return std::to_string(t.id) == idText; });
    if (team == teams.end()) {
        redirect(request, response, "no-team");
        return;
    }
    response.set_content(
        Head("删除团队") + "<h1>删除团队</h1><p>确定删除团队“" + Escape(team->name) + "”吗？它的 " +
            std::to_string(team->members) +
            " 个成员将不再属于任何团队。</p><form method=\"post\" action=\"/admin/teams/delete\">"
            "<input type=\"hidden\" name=\"csrf\" value=\"" +
            Escape(csrf) + "\"><input type=\"hidden\" name=\"team_id\" value=\"" + std::to_string(team->id) +
            "\"><button>确认删除</button> <a href=\"/admin/\">取消</a></form></body></html>",
        HtmlType);
}

bool BackOffice::fromOwnPage(const httplib::Request& request) const
{
    // Browsers say where a request comes from: Sec-Fetch-Site (same-origin, or none for what the
    // user did alone), and Origin with every post. A client without them (a script, a test) is
    // no browser another site could steer.
    const std::string site = Lowered(request.get_header_value("Sec-Fetch-Site"));
    if (!site.empty() && site != "same-origin" && site != "none")
        return false;
    if (!request.has_header("Origin"))
        return true;
    const std::string origin = Lowered(request.get_header_value("Origin"));
    const std::string own = m_settings.publicOrigin.empty()
                                ? std::string(m_secureCookie ? "https://" : "http://") +
                                      Lowered(request.get_header_value("Host"))
                                : Lowered(m_settings.publicOrigin);
    return origin == own && !request.get_header_value("Host").empty();
}

std::string BackOffice::loginPage(const std::string& notice) const
{
    return Head("企业版后台 登录") + "<h1>企业版后台</h1>" +
           (notice.empty() ? std::string() : "<p class=\"notice\">" + Escape(notice) + "</p>") +
           "<form method=\"post\" action=\"/admin/login\"><label>密码 <input type=\"password\" "
           "name=\"password\" "
           "autocomplete=\"current-password\" autofocus></label> <button "
           "type=\"submit\">登录</button></form></body></html>";
}

int BackOffice::reserveTry(const std::string& source, std::chrono::steady_clock::time_point now,
                           std::chrono::steady_clock::duration& wait)
{
    auto found = m_failures.find(source);
    if (found == m_failures.end()) {
        if (m_failures.size() >= MaxSources) {
            // Full: the settled source whose last try is oldest is forgotten. Only sources being
            // checked right now (a handful: checks are bounded) cannot be, so there is always room.
            auto forget = m_failures.end();
            for (auto it = m_failures.begin(); it != m_failures.end(); ++it) {
                if (it->second.checking == 0 && (forget == m_failures.end() || it->second.last < forget->second.last))
                    forget = it;
            }
            if (forget == m_failures.end())
                return 503;
            m_failures.erase(forget);
        }
        found = m_failures.emplace(source, Failures{}).first;
    }
    Failures& f = found->second;
    if (f.checking == 0 && now - f.last > FailureWindow)
        f = Failures{};
    if (now < f.nextTry) {
        wait = f.nextTry - now;
        return 429;
    }
    // A try being checked counts as failed until it is known not to be: parallel guesses get no
    // more tries than guesses one after another.
    ++f.checking;
    f.last = now;
    f.nextTry = now + DelayAfter(f.count + f.checking);
    return 0;
}

BackOffice::Check BackOffice::checkPassword(const std::string& password)
{
    {
        std::unique_lock lock(m_checksMutex);
        if (m_checksRunning >= ChecksAtOnce) {
            if (m_checksWaiting >= ChecksWaiting)
                return Check::Busy;
            ++m_checksWaiting;
            m_checkDone.wait(lock, [this] { return m_checksRunning < ChecksAtOnce; });
            --m_checksWaiting;
        }
        ++m_checksRunning;
    }
    const bool right = VerifyPassword(password, m_settings.adminPasswordHash);
    {
        std::lock_guard lock(m_checksMutex);
        --m_checksRunning;
    }
    m_checkDone.notify_one();
    return right ? Check::Right : Check::Wrong;
}

void BackOffice::login(const httplib::Request& request, httplib::Response& response)
{
    if (m_settings.adminPasswordHash.empty()) {
        response.status = 403;
        response.set_content(loginPage("后台未启用。"), HtmlType);
        return;
    }
    const auto now = std::chrono::steady_clock::now();
    const std::string source = SourceOf(ClientAddress(request));
    {
        std::lock_guard lock(m_mutex);
        std::chrono::steady_clock::duration wait{};
        const int refusal = reserveTry(source, now, wait);
        if (refusal != 0) {
            HttpListener::Current().note = refusal == 429 ? "login delayed" : "login busy";
            response.status = refusal;
            if (refusal == 429)
                response.set_header(
                    "Retry-After",
                    std::to_string(std::chrono::ceil<std::chrono::seconds>(wait).count()));
            response.set_content(
                loginPage(refusal == 429 ? "登录失败次数过多，请稍后再试。" : "后台繁忙，请稍后再试。"),
                HtmlType);
            return;
        }
    }
    // The slow hash runs outside the lock so that other pages stay quick.
    const Check check = checkPassword(request.get_param_value("password"));
    {
        std::lock_guard lock(m_mutex);
        Failures& f = m_failures[source];
        --f.checking;
        if (check == Check::Wrong) {
            ++f.count;
        } else {
            // Right, or not checked at all: this try is no failure.
            if (check == Check::Right)
                f.count = 0;
            f.nextTry = std::min(f.nextTry, now + DelayAfter(f.count + f.checking));
        }
        if (f.count == 0 && f.checking == 0)
            m_failures.erase(source);
    }
    if (check != Check::Right) {
        HttpListener::Current().note = check == Check::Busy ? "login busy" : "wrong password";
        response.status = check == Check::Busy ? 503 : 403;
        response.set_content(loginPage(check == Check::Busy ? "后台繁忙，请稍后再试。" : "密码不正确。"),
                             HtmlType);
        return;
    }
    const std::string token = RandomHex(32);
    const std::string csrf = RandomHex(16);
    if (token.empty() || csrf.empty()) {
        response.status = 500;
        response.set_content(loginPage("无法建立会话。"), HtmlType);
        return;
    }
    {
        std::lock_guard lock(m_mutex);
        for (auto it = m_sessions.begin(); it != m_sessions.end();)
            it = it->second.expires < now ? m_sessions.erase(it) : std::next(it);
        m_sessions[token] = {csrf, now + SessionLifetime};
    }
    response.set_header("Set-Cookie", std::string(CookieName) + "=" + token +
                                          "; Path=/admin; HttpOnly; SameSite=Strict; Max-Age=43200" +
                                          (m_secureCookie ? "; Secure" : ""));
    Redirect(response);
}

bool BackOffice::checkForm(const httplib::Request& request, httplib::Response& response)
{
    std::lock_guard lock(m_mutex);
    Session* session = sessionOf(request);
    if (!session) {
        response.status = 403;
        response.set_content(loginPage("请先登录。"), HtmlType);
        return false;
    }
    if (!ConstantTimeEquals(request.get_param_value("csrf"), session->csrfToken)) {
        // A form of an older page (a session since replaced): nothing is done, and the browser is
        // sent to the current page, so that a reload does not post the stale form again.
        HttpListener::Current().note = "stale form";
        session->flash = "stale";
        Redirect(response);
        return false;
    }
    return true;
}

void BackOffice::logout(const httplib::Request& request, httplib::Response& response)
{
    if (!checkForm(request, response))
        return;
    {
        std::lock_guard lock(m_mutex);
        std::string token;
        if (sessionOf(request, &token))
            m_sessions.erase(token);
    }
    response.set_header("Set-Cookie", std::string(CookieName) +
                                          "=; Path=/admin; HttpOnly; SameSite=Strict; Max-Age=0" +
                                          (m_secureCookie ? "; Secure" : ""));
    Redirect(response);
}

void BackOffice::post(const httplib::Request& request, httplib::Response& response, const std::string& action)
{
    if (!checkForm(request, response))
        return;
    auto number = [&](const char* key) {
        const std::string text = request.get_param_value(key);
        if (text.empty() || text.size() > 18 || text.find_first_not_of("0123456789") != std::string::npos)
            return -1LL;
        return std::stoll(text);
    };
    // Text is taken whole or refused, never cut (a cut may split a character, and every
    // installation would be sent the broken text); what is no valid UTF-8 is refused.
    if (action == "message") {
        const std::string text = request.get_param_value("message");
        const auto length = FieldLength(text);
        redirect(request, response,
                 !length                    ? "bad-text"
                 : *length > MaxMessage     ? "message-long"
                 : m_store.setMessage(text) ? "message"
                                            : "failed");
    } else if (action == "teams") {
        const std::string name = request.get_param_value("name");
        const auto length = Utf8Length(name);
        std::string error;
        redirect(request, response,
                 !length                             ? "bad-text"
                 : *length == 0                      ? "team-empty"
                 : *length > MaxTeamName             ? "team-long"
                 : m_store.createTeam(name, error)   ? "team"
                 : error == ShopStore::TeamNameTaken ? "team-exists"
                                                     : "failed");
    } else if (action == "teams/delete") {
        const long long id = number("team_id");
        redirect(request, response, id > 0 && m_store.deleteTeam(id) ? "team-deleted" : "failed");
    } else if (action == "assign") {
        const long long id = number("team_id");
        const bool ok = id >= 0 && m_store.assignInstallation(request.get_param_value("installation"), id);
        redirect(request, response, ok ? "assigned" : "assign-failed");
    }
}

std::string BackOffice::dashboard(const std::string& csrf, const std::string& notice,
                                  const std::string& search, const std::string& asked, long long page)
{
    const std::string token = "<input type=\"hidden\" name=\"csrf\" value=\"" + Escape(csrf) + "\">";
    const auto teams = m_store.teams();
    auto installations = m_store.installations(search, (page - 1) * PageSize, PageSize);
    const long long pages = std::max(1LL, (installations.total + PageSize - 1) / PageSize);
    if (page > pages) {
        // Past the last page (an old link, a typed number): the last page it is.
        page = pages;
        installations = m_store.installations(search, (page - 1) * PageSize, PageSize);
    }
    const std::string fromDay = IsoDate(m_zone->today() - std::chrono::days(13));
    const auto perDay = m_store.deliveriesPerDay(fromDay);

    std::ostringstream html;
    html << Head("企业版后台") << "<h1>" << Escape(m_settings.softwareName) << " 企业版后台</h1>";
    html << "<form method=\"post\" action=\"/admin/logout\">" << token << "<button>退出登录</button></form>";
    if (!notice.empty())
        html << "<p class=\"notice\">" << Escape(notice) << "</p>";

    html << "<section><h2>启动消息</h2><p>每个安装在下次启动时看到一次；留空则不显示。</p>"
         << "<form method=\"post\" action=\"/admin/message\">" << token
         << "<textarea name=\"message\" maxlength=\"" << MaxMessage << "\">" << Escape(m_store.message())
         << "</textarea><br><button>保存消息</button></form></section>";

    html << "<section><h2>团队</h2><div class=\"wide\"><table><tr><th>团队</th><th>成员</th><th></th></tr>";
    for (const Team& team : teams) {
        // The button opens the confirmation page; only its form deletes.
        html << "<tr><td>" << Escape(team.name) << "</td><td>" << team.members
             << "</td><td><form method=\"get\" action=\"/admin/teams/delete\">"
             << "<input type=\"hidden\" name=\"team_id\" value=\"" << team.id
             << "\"><button>删除</button></form></td></tr>";
    }
    html << "</table></div><form method=\"post\" action=\"/admin/teams\">" << token
         << "<input name=\"name\" maxlength=\"" << MaxTeamName
         << "\" placeholder=\"团队名称\"> "
            "<button>新建团队</button></form></section>";

    // Newest first, a page at a time, with a search by installation or team: forged
    // installations in any number cannot push the real ones out of reach.
    html << "<section><h2>安装</h2><form method=\"get\" action=\"/admin/\"><input name=\"q\" maxlength=\""
         << MaxSearch << "\" value=\"" << Escape(asked)
         << "\" placeholder=\"安装编号或团队\"> <button>搜索</button></form><p>共 " << installations.total
         << " 个安装，第 " << page << " / " << pages << " 页";
    auto pageLink = [&](long long to, const char* caption) {
        html << " <a href=\"/admin/?q=" << Escape(QueryEscape(search)) << "&amp;page=" << to << "\">"
             << caption << "</a>";
    };
    if (page > 1)
        pageLink(std::min(page - 1, pages), "上一页");
    if (page < pages)
        pageLink(page + 1, "下一页");
    html << "</p><div class=\"wide\"><table><tr><th>安装</th><th>团队</th><th>首次连接</th><th>最近连接</th>"
            "<th>已提取店铺</th></tr>";
    for (const Installation& i : installations.rows) {
        html << "<tr><td><code>" << Escape(i.id)
             << "</code></td><td><form method=\"post\" action=\"/admin/assign\">" << token
             << "<input type=\"hidden\" name=\"installation\" value=\"" << Escape(i.id)
             << "\"><select name=\"team_id\"><option value=\"0\">（无团队）</option>";
        for (const Team& team : teams) {
            html << "<option value=\"" << team.id << "\"" << (team.id == i.teamId ? " selected" : "") << ">"
                 << Escape(team.name) << "</option>";
        }
        html << "</select> <button>更改</button></form></td><td>" << Escape(i.firstSeen) << "</td><td>"
             << Escape(i.lastSeen) << "</td><td>" << i.delivered << "</td></tr>";
    }
    html << "</table></div></section>";

    html << "<section><h2>每日提取（最近 14 "
            "天）</h2><div class=\"wide\"><table><tr><th>日期</th><th>安装</th><th>店铺数</th></tr>";
    for (const DailyDeliveries& d : perDay) {
        html << "<tr><td>" << Escape(d.day) << "</td><td><code>" << Escape(d.installationId)
             << "</code></td><td>" << d.shops << "</td></tr>";
    }
    html << "</table></div></section></body></html>";
    return html.str();
}

} // namespace pelvanto::shopservice
