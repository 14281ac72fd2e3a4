#pragma once

#include "shopservice/ServiceSettings.h"

#include <chrono>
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
// cookie (HttpOnly, SameSite=Strict), every form carries the session's own token, and repeated
// failed logins from one address are refused for a while.
class BackOffice
{
public:
    BackOffice(ShopStore& store, const ServiceSettings& settings, std::shared_ptr<const TimeZone> zone);
    void install(httplib::Server& server);

    // Text made safe for HTML element content and attribute values.
    static std::string Escape(const std::string& text);

private:
    struct Session
    {
        std::string csrfToken;
        std::chrono::steady_clock::time_point expires;
    };
    struct Failures
    {
        int count = 0;
        std::chrono::steady_clock::time_point since;
    };

    // The session of the request's cookie, or nullptr. Call with m_mutex held.
    Session* sessionOf(const httplib::Request& request, std::string* token = nullptr);
    bool checkForm(const httplib::Request& request, httplib::Response& response);
    void page(const httplib::Request& request, httplib::Response& response);
    void login(const httplib::Request& request, httplib::Response& response);
    void logout(const httplib::Request& request, httplib::Response& response);
    void post(const httplib::Request& request, httplib::Response& response, const std::string& action);
    std::string loginPage(const std::string& notice) const;
    std::string dashboard(const std::string& csrfToken, const std::string& notice, const std::string& search,
                          long long page);

    ShopStore& m_store;
    const ServiceSettings& m_settings;
    std::shared_ptr<const TimeZone> m_zone;
    std::mutex m_mutex;
    std::map<std::string, Session> m_sessions;
    std::map<std::string, Failures> m_failures;
};

} // namespace pelvanto::shopservice
