#pragma once

#include "shopservice/settings/ServiceSettings.h"

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace httplib {
class Server;
struct Request;
struct Response;
} // namespace httplib

namespace pelvanto::shopservice {

class ShopStore;
class TimeZone;

// The web back office under /admin/, the page the program's fifth tab shows: teams and their
// installations, shops delivered per installation and day, and the message the next handshake
// shows. Closed unless the configuration holds admin_password_hash; a login sets a random session
// cookie (HttpOnly, SameSite=Strict, and Secure over TLS), every form carries the session's own
// token, and a post that another site made a browser send (by Origin and Sec-Fetch-Site, against
// public_origin or the listener's scheme and Host) is refused before anything is counted. Failed
// logins from one source are counted before the password is even checked, so that a burst of
// parallel guesses has no more tries than a sequence, and past a few each makes the source wait
// longer for its next try (at most two minutes): a delay, never a lock-out. Password checks (slow
// on purpose) run at most a few at once, with a short queue; past it a login is answered "busy".
// Every page forbids framing, sniffing, referrers to other sites and anything but its own inline
// style; over TLS it asks for TLS only (Strict-Transport-Security).
class BackOffice
{
public:
    BackOffice(ShopStore& store, const ServiceSettings& settings, std::shared_ptr<const TimeZone> zone);
    // overTls: the server speaks TLS, so the session cookie is Secure.
    void install(httplib::Server& server, bool overTls);

    // Text made safe for HTML element content and attribute values.
    static std::string Escape(const std::string& text);

private:
    struct Session
    {
        std::string csrfToken;
        std::chrono::steady_clock::time_point expires;
        std::string flash; // the notice the next page shows once (a key of the notices)
    };
    struct Failures
    {
        int count = 0;    // failed logins, forgotten ten minutes after the last try
        int checking = 0; // logins whose password is being checked now
        std::chrono::steady_clock::time_point last;    // the last try
        std::chrono::steady_clock::time_point nextTry; // no try is checked before it
    };
    enum class Check
    {
        Right,
        Wrong,
        Busy, // too many checks running and waiting
    };

    // The session of the request's cookie, or nullptr. Call with m_mutex held.
    Session* sessionOf(const httplib::Request& request, std::string* token = nullptr);
    bool checkForm(const httplib::Request& request, httplib::Response& response);
    void page(const httplib::Request& request, httplib::Response& response);
    void login(const httplib::Request& request, httplib::Response& response);
    void logout(const httplib::Request& request, httplib::Response& response);
    void post(const httplib::Request& request, httplib::Response& response, const std::string& action);
    void confirmDelete(const httplib::Request& request, httplib::Response& response);
    // 303 to the dashboard, whose next showing in this session says notice (a key) once.
    void redirect(const httplib::Request& request, httplib::Response& response, const std::string& notice);
    std::string loginPage(const std::string& notice) const;
    // Takes a try for the source, or says why not: 429 with how long to wait, or 503; call with
    // m_mutex held.
    int reserveTry(const std::string& source, std::chrono::steady_clock::time_point now,
                   std::chrono::steady_clock::duration& wait);
    // Whether a post comes from the back office's own pages, not from another site's.
    bool fromOwnPage(const httplib::Request& request) const;
    Check checkPassword(const std::string& password);
    // search: what is searched; asked: what the field shows (a search refused is not run).
    std::string dashboard(const std::string& csrfToken, const std::string& notice, const std::string& search,
                          const std::string& asked, long long page);

    ShopStore& m_store;
    const ServiceSettings& m_settings;
    std::shared_ptr<const TimeZone> m_zone;
    bool m_secureCookie = false;
    std::mutex m_mutex;
    std::map<std::string, Session> m_sessions;
    std::map<std::string, Failures> m_failures; // by source (an address, an IPv6 /64)
    std::mutex m_checksMutex;
    std::condition_variable m_checkDone;
    int m_checksRunning = 0;
    int m_checksWaiting = 0;
};

} // namespace pelvanto::shopservice
