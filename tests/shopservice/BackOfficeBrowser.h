#pragma once

#include <httplib.h>

#include <regex>
#include <string>

namespace pelvanto::test {

// A browser of the back office: keeps the session cookie and the form token.
struct Browser
{
    explicit Browser(int port) : client("127.0.0.1", port) { allowForLoad(); }
    // base: "https://127.0.0.1:PORT"; caFile: the certificate the server's must chain to.
    Browser(const std::string& base, const std::string& caFile) : client(base)
    {
        client.set_ca_cert_path(caFile.c_str());
        client.enable_server_certificate_verification(true);
        allowForLoad();
    }
    // The client's own time-outs (5 s to read by default) are shorter than a password check takes
    // under ThreadSanitizer on a loaded machine: a login then read as refused.
    void allowForLoad()
    {
        client.set_connection_timeout(30, 0);
        client.set_read_timeout(60, 0);
        client.set_write_timeout(60, 0);
    }

    httplib::Result post(const std::string& path, httplib::Params form, bool withToken = true)
    {
        if (withToken)
            form.emplace("csrf", csrf);
        return client.Post(path, headers(), form);
    }
    httplib::Result page() { return client.Get("/admin/", headers()); }
    bool login(const std::string& password)
    {
        auto r = client.Post("/admin/login", httplib::Params{{"password", password}});
        if (!r || r->status != 303)
            return false;
        const std::string setCookie = r->get_header_value("Set-Cookie");
        cookie = setCookie.substr(0, setCookie.find(';'));
        auto dashboard = page();
        std::smatch m;
        if (!dashboard ||
            !std::regex_search(dashboard->body, m, std::regex("name=\"csrf\" value=\"([0-9a-f]+)\"")))
            return false;
        csrf = m[1];
        lastSetCookie = setCookie;
        return true;
    }
    // The notice the dashboard shows now ("" for none): shown once after a form, then gone.
    std::string notice()
    {
        const auto r = page();
        std::smatch m;
        if (!r || !std::regex_search(r->body, m, std::regex("<p class=\"notice\">([^<]*)</p>")))
            return {};
        return m[1];
    }
    httplib::Headers headers() const
    {
        return cookie.empty() ? httplib::Headers{} : httplib::Headers{{"Cookie", cookie}};
    }

    httplib::Client client;
    std::string cookie;
    std::string csrf;
    std::string lastSetCookie;
};

} // namespace pelvanto::test
