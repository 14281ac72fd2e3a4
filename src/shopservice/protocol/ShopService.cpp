#include "shopservice/protocol/ShopService.h"

#include "shopservice/protocol/Routes.h"
#include "shopservice/admin/BackOffice.h"
#include "shopservice/net/ClientSource.h"
#include "shopservice/base/Dates.h"
#include "shopservice/protocol/FetchQuery.h"
#include "shopservice/net/HttpListener.h"
#include "shopservice/protocol/Metrics.h"
#include "shopservice/base/QueryString.h"
#include "shopservice/protocol/RegistrationLimit.h"
#include "shopservice/protocol/WriteProbe.h"
#include "shopservice/store/ShopStore.h"
#include "shopservice/base/Signature.h"
#include "shopservice/base/TimeZone.h"
#include "shopservice/base/StoreDeadline.h"

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <functional>
#include <mutex>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>

namespace pelvanto::shopservice {
namespace {

using Json = nlohmann::ordered_json;

// The program recodes a reply from UTF-8 to GBK inside its HTTP routine when the headers name
// "utf-8" in any case, or the body's first 499 bytes hold "utf-8", and then recodes it once more
// itself: a reply that says so arrives garbled. So the charset is never named: not in the
// Content-Type, and not in the body, where a text holding "utf-8" is sent with its dash escaped
// (the same JSON string).
const char* const JsonType = "application/json";

std::string Dump(const Json& reply)
{
    // Imported texts may hold broken UTF-8: send replacement characters rather than fail.
    std::string text = reply.dump(-1, ' ', false, Json::error_handler_t::replace);
    for (std::size_t at = text.find("utf-8"); at != std::string::npos; at = text.find("utf-8", at))
        text.replace(at, 5, "utf\\u002d8");
    return text;
}

std::string ClockMessage(const std::string& now)
{
    return "电脑时间与服务器时间不一致，请求已被拒绝。是否把电脑时间校准为服务器时间 " + now + "？";
}

Json ShopElement(const Shop& shop, const ServiceSettings& settings)
{
    Json e = Json::object();
    e["shop_id"] = shop.shopId;
    e["shop_user_nick"] = shop.nick;
    e["status"] = shop.online ? "在线" : "离线";
    e["shop_add_date"] = shop.certifiedDate;
    e["shop_name"] = shop.shopName;
    e["xiaobao"] = shop.guaranteeText;
    e["baby"] = shop.itemCount;
    e["xinyu"] = shop.credit;
    e["shop_add_time"] = shop.openTime;
    e["babyid"] = shop.babyId;
    e["software"] = settings.softwareName;
    e["shoper"] = settings.shoperValue;
    return e;
}

// A loopback address (127.0.0.0/8, ::1, and 127.0.0.0/8 mapped into IPv6, as a peer of a
// dual-stack listener appears) or "localhost".
bool IsLoopback(const std::string& host)
{
    if (host == "localhost")
        return true;
    in_addr v4{};
    in6_addr v6{};
    if (::inet_pton(AF_INET, host.c_str(), &v4) == 1)
        return (ntohl(v4.s_addr) >> 24) == 127;
    if (::inet_pton(AF_INET6, host.c_str(), &v6) != 1)
        return false;
    return IN6_IS_ADDR_LOOPBACK(&v6) || (IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127);
}

// A request's text as the access log shows it: each byte outside printable ASCII, the space and
// "%" percent-encoded, so that one request is always one line of whole fields. The path arrives
// decoded: written as it is, a "%0A" in it forged a line of its own and a "%1B" reached the
// operator's terminal as an escape.
std::string LogSafe(const std::string& text)
{
    static const char* const Hex = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (const unsigned char c : text) {
        if (c > 0x20 && c < 0x7f && c != '%') {
            out += char(c);
        } else {
            out += '%';
            out += Hex[c >> 4];
            out += Hex[c & 15];
        }
    }
    return out;
}

// Routes are regular expressions: the dots of a path stand for themselves.
std::string Route(const std::string& path)
{
    std::string pattern;
    for (const char c : path) {
        if (c == '.')
            pattern += '\\';
        pattern += c;
    }
    return pattern;
}

// Connections may hold three quarters of the descriptors the process may open, leaving at least
// one per worker (a database connection each) and a few for the store's files and the log.
std::size_t ConnectionBudget(int threads)
{
    rlimit limit{};
    const std::size_t files = ::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY
                                  ? 8192
                                  : std::size_t(limit.rlim_cur);
    const std::size_t reserve = std::max(files / 4, std::size_t(std::max(threads, 0)) + 16);
    return std::max<std::size_t>(24, files > reserve ? files - reserve : 0);
}

// The certificate and key of the settings; null for plain HTTP, and when they cannot be loaded
// (error says why).
std::shared_ptr<TlsCredentials> LoadTls(const ServiceSettings& settings, std::string& error)
{
    if (settings.tlsCertificate.empty() && settings.tlsKey.empty())
        return nullptr;
    if (settings.tlsCertificate.empty() || settings.tlsKey.empty()) {
        error = "TLS needs both a certificate and a key";
        return nullptr;
    }
    return TlsCredentials::Load(settings.tlsCertificate, settings.tlsKey, error);
}

// The back office's own listener, when there is one: a few workers and a small share of the
// connections, taken from the main listener's.
constexpr int AdminThreads = 4;
std::size_t AdminBudget(const ServiceSettings& settings)
{
    return settings.adminHost.empty()
               ? 0
               : std::max<std::size_t>(24, ConnectionBudget(settings.workerThreads) / 16);
}

// The write probe: each write allowed two seconds (less when requests get less).
constexpr std::chrono::seconds ProbeWait{2};
// The handshake's own writes (the installation's last contact, a message seen) and the health
// check's read wait no longer than this: their answers do not depend on them.
constexpr std::chrono::seconds SideWorkWait{1};

// Requests that never wait on the store's writes, served also by the workers kept from the others.
bool NeedsNoWrite(std::string_view path)
{
    return path == "/healthz" || path == "/metrics" || path == ShopService::HandshakePath();
}

HttpListener::Options ListenerOptions(const ServiceSettings& settings,
                                      std::shared_ptr<const TlsCredentials> tls, bool admin,
                                      std::function<void(const std::string&)> notice)
{
    HttpListener::Options options;
    options.threads = admin ? AdminThreads : settings.workerThreads;
    options.requestTimeout = std::chrono::seconds(settings.requestTimeoutSeconds);
    options.idleTimeout = std::chrono::seconds(2);
    options.keepAliveRequests = 100;
    const std::size_t total = ConnectionBudget(settings.workerThreads + (admin ? AdminThreads : 0));
    options.budget = admin ? AdminBudget(settings) : std::max<std::size_t>(24, total - AdminBudget(settings));
    options.tls = std::move(tls);
    options.notice = std::move(notice);
    options.connectionsPerSourcePerSecond = settings.connectionsPerSourcePerSecond;
    options.trustedProxies = settings.trustedProxies;
    options.reserved = NeedsNoWrite;
    return options;
}

} // namespace

struct ShopService::Impl
{
    ShopStore& store;
    ServiceSettings settings;
    // Null when settings.timeZone names no zone: bind() then refuses.
    std::shared_ptr<const TimeZone> zone;
    std::function<void(const std::string&)> log;
    RegistrationLimit registrations;
    std::string setupError; // why bind() refuses
    std::shared_ptr<TlsCredentials> tls; // shared by both listeners
    HttpListener server;
    std::unique_ptr<HttpListener> admin; // the back office's own, when it has one
    int port = 0;
    int adminPort = 0;
    std::unique_ptr<BackOffice> backOffice;
    Metrics metrics;
    WriteProbe probe;

    Impl(ShopStore& s, ServiceSettings c, std::function<void(const std::string&)> l)
        : store(s), settings(std::move(c)), zone(TimeZone::Find(settings.timeZone)), log(std::move(l)),
          registrations(settings.registrationsPerMinute), tls(LoadTls(settings, setupError)),
          server(withTurnedAway(ListenerOptions(settings, tls, false, log)), refusedEarlyHandler()),
          probe(store,
                std::min<std::chrono::milliseconds>(ProbeWait, std::chrono::seconds(settings.requestTimeoutSeconds)),
                [this](const std::string& message) {
                    if (log)
                        log(message);
                })
    {
        if (!settings.adminHost.empty())
            admin = std::make_unique<HttpListener>(withTurnedAway(ListenerOptions(settings, tls, true, log)),
                                                   refusedEarlyHandler());
    }

    // Connections turned away for their source's rate are counted, not logged one by one: a
    // flood would bury the log.
    HttpListener::Options withTurnedAway(HttpListener::Options options)
    {
        options.turnedAway = [this](const std::string&) { metrics.refused("connection rate"); };
        return options;
    }

    ConnectionLoop::Refused refusedEarlyHandler()
    {
        return
            [this](const Connection& c, int status, const char* reason) { refusedEarly(c, status, reason); };
    }

    // What every listener has: the access log and the metrics of each answer, answers to
    // exceptions, /healthz.
    void installCommon(HttpListener& listener)
    {
        listener.set_logger(
            [this](const httplib::Request& q, const httplib::Response& r) { answered(q, r); });
        listener.set_exception_handler(
            [this](const httplib::Request&, httplib::Response& r, std::exception_ptr) {
                if (log)
                    log("request failed with an exception");
                r.status = 500;
                r.set_content(Dump(Json{{"data", Json::array()}}), JsonType);
            });
        listener.Get("/healthz", [this](const httplib::Request& q, httplib::Response& r) { health(q, r); });
    }

    // 200 only while the store answers and every listener takes connections: a load balancer or
    // systemd watchdog then sees the truth. The body names what is wrong.
    void health(const httplib::Request&, httplib::Response& response)
    {
        std::string wrong;
        for (const HttpListener* listener : {&server, admin.get()}) {
            if (listener && !listener->accepting())
                wrong += "listener " + listener->address() + " not accepting\n";
        }
        std::string error;
        bool answers = false;
        {
            const StoreDeadline deadline(
                std::min(requestDeadline(), StoreDeadline::Clock::now() + SideWorkWait));
            answers = store.healthy(error);
        }
        if (!answers) {
            metrics.storeError();
            if (log)
                log("store error: " + error);
            wrong += "store unavailable\n";
        }
        if (writesStalledNow())
            wrong += "store writes not completing\n";
        if (wrong.empty()) {
            response.set_content("ok\n", "text/plain; charset=utf-8");
            return;
        }
        response.status = 503;
        response.set_content(wrong, "text/plain; charset=utf-8");
    }

    Metrics::Listeners listenerFigures() const
    {
        Metrics::Listeners figures;
        const HttpListener* const listeners[] = {&server, admin.get()};
        for (const HttpListener* listener : listeners) {
            if (!listener)
                continue;
            figures.openConnections += listener->connections();
            figures.queuedRequests += listener->queued();
            figures.deadlineCuts += listener->deadlineCuts();
            figures.evictions += listener->evictions();
        }
        return figures;
    }

    // When the store work of the request on this thread must end.
    static StoreDeadline::Clock::time_point requestDeadline() { return HttpListener::Current().deadline; }

    // Writes do not complete (the write probe says so).
    bool writesStalledNow() const { return probe.stalledNow(); }

    // A request the connection loop answered before it reached a worker.
    void refusedEarly(const Connection& c, int status, const char* reason)
    {
        metrics.request("", status, 0);
        metrics.refused(reason);
        if (log && settings.accessLog)
            log(UtcTimestampText(std::chrono::system_clock::now()) + " " + c.clientAddress + " - - " +
                std::to_string(status) + " 0 0.0ms " + reason);
    }

    SignatureVerdict verdict(const QueryString& query, std::string& installationId) const
    {
        installationId = query.text("ym");
        return CheckSignature(query.text("sign"), query.text("singkey"), installationId,
                              std::int64_t(std::time(nullptr)), settings.signature);
    }

    // Whether the request may go on as this installation: a known one always, an unknown one only
    // while its source has registrations left this minute.
    bool admitted(const std::string& installationId, const httplib::Request& request)
    {
        if (store.knowsInstallation(installationId) || registrations.allow(ClientAddress(request)))
            return true;
        HttpListener::Current().note = "registration limit";
        return false;
    }

    Json refusal(const std::string& now) const
    {
        Json e = Json::object();
        e["info"] = "Invalid signature";
        e["msg"] = ClockMessage(now);
        e["now_time"] = now;
        e["software"] = settings.softwareName;
        e["shoper"] = settings.shoperValue;
        return e;
    }

    void handshake(const httplib::Request& request, httplib::Response& response)
    {
        const StoreDeadline deadline(requestDeadline());
        // The query is read from the raw target: a value holding "=" stays whole.
        const QueryString query(request.target);
        std::string installationId;
        const SignatureVerdict v = verdict(query, installationId);
        const std::string now = zone->nowText();
        Json data = Json::array();
        // A digest that is not a genuine client's (another build's multipliers, a damaged id) gets
        // no element: the program then tries its fallback and ends with its own box. Offering to
        // set the clock would be a lie, since no clock makes such a signature valid.
        if (v == SignatureVerdict::WrongDigest)
            HttpListener::Current().note = "wrong signature";
        // Past the source's registrations, an unknown installation learns nothing either.
        if (v != SignatureVerdict::WrongDigest && admitted(installationId, request)) {
            // A genuine client whose clock is off still learns where to fetch, together with the
            // offer to set its clock; its fetches are refused until the clock is right.
            // The answer needs no write: while writes do not complete they are left out (the
            // contact is not recorded, a message waits for a later handshake), else they may
            // take a moment.
            const bool writes = !writesStalledNow();
            if (writes) {
                const StoreDeadline side(std::min(deadline.at(), StoreDeadline::Clock::now() + SideWorkWait));
                store.touchInstallation(installationId, now);
            }
            for (std::size_t i = 0; i < settings.publicHosts.size(); ++i) {
                Json e = i == 0 && v == SignatureVerdict::OutOfTime ? refusal(now) : Json::object();
                if (i == 0) {
                    // The scheme the client reached us by: the program fetches the same way.
                    e["main"] = std::string(server.overTls() ? "https" : "http") + "://domain" + FetchPath();
                    e["now_time"] = now;
                    if (v == SignatureVerdict::Valid && writes) {
                        const StoreDeadline side(
                            std::min(deadline.at(), StoreDeadline::Clock::now() + SideWorkWait));
                        const std::string message = store.takeMessage(installationId);
                        if (!message.empty())
                            e["msg"] = message;
                    }
                }
                e["name"] = settings.publicHosts[i];
                e["software"] = settings.softwareName;
                e["shoper"] = settings.shoperValue;
                data.push_back(std::move(e));
            }
        }
        response.set_content(Dump(Json{{"data", data}}), JsonType);
    }

    void fetch(const httplib::Request& request, httplib::Response& response)
    {
        const StoreDeadline deadline(requestDeadline());
        // The query is read from the raw target: a value holding "=" stays whole.
        const QueryString query(request.target);
        std::string installationId;
        const SignatureVerdict v = verdict(query, installationId);
        const std::string now = zone->nowText();
        if (v != SignatureVerdict::Valid) {
            HttpListener::Current().note = v == SignatureVerdict::OutOfTime ? "clock off" : "wrong signature";
            // Only a genuine signature made at another time is offered the clock.
            const Json data = v == SignatureVerdict::OutOfTime ? Json::array({refusal(now)}) : Json::array();
            response.set_content(Dump(Json{{"data", data}}), JsonType);
            return;
        }
        if (!admitted(installationId, request)) {
            response.set_content(Dump(Json{{"data", Json::array()}}), JsonType);
            return;
        }
        const std::string today = now.substr(0, 10);
        const auto filter = ReadFetchQuery([&](const std::string& key) { return query.value(key); }, today);
        if (!filter.filter) {
            response.status = 400;
            response.set_content(Dump(Json{{"data", Json::array()}, {"error", filter.error}}), JsonType);
            return;
        }
        std::string error;
        const auto shops = store.deliverShops(installationId, *filter.filter, today, now, error);
        if (!error.empty()) {
            // A delivery whose commit may have happened unconfirmed is not sent: its shops count as
            // delivered to this installation (its team's) and go to no one else; the installation
            // gets the next ones on its next fetch.
            if (deadline.outcomeUnknown())
                metrics.unknownOutcome();
            if (deadline.overtime())
                metrics.pastDeadline();
            else
                metrics.storeError();
            if (log)
                log("store error: " + error +
                    (deadline.outcomeUnknown()
                         ? "; delivery outcome unknown: its shops are withheld and count as "
                           "delivered"
                         : ""));
            response.status = 503;
            response.set_content(Dump(Json{{"data", Json::array()},
                                           {"error", deadline.overtime() ? "store did not answer in time"
                                                                         : "store unavailable"}}),
                                 JsonType);
            return;
        }
        metrics.delivered(shops.size());
        Json data = Json::array();
        for (const Shop& shop : shops)
            data.push_back(ShopElement(shop, settings));
        response.set_content(Dump(Json{{"data", data}}), JsonType);
    }

    void site(const httplib::Request&, httplib::Response& response)
    {
        const std::string name = BackOffice::Escape(settings.softwareName);
        response.set_content(
            "<!DOCTYPE html><html lang=\"zh-CN\"><head><meta charset=\"utf-8\"><title>" + name +
                "</title></head><body><h1>" + name +
                "</h1><p>每天为您整理淘宝新开店铺：开店日期、旺旺在线状态、宝贝与消保情况，"
                "团队成员之间不重复。</p><p><a href=\"/admin/\">企业版后台</a></p></body></html>",
            "text/html; charset=utf-8");
    }

    // Each answer, once written: counted, and logged when the access log is on.
    void answered(const httplib::Request& request, const httplib::Response& response)
    {
        const HttpListener::RequestContext& context = HttpListener::Current();
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - context.start).count();
        metrics.request(request.path, response.status, seconds);
        if (context.forwarded != HttpListener::RequestContext::Forwarded::No)
            metrics.forwardedClient(context.forwarded ==
                                            HttpListener::RequestContext::Forwarded::ProxyProtocol
                                        ? "proxy protocol"
                                        : "x-forwarded-for");
        if (!context.note.empty())
            metrics.refused(context.note);
        if (!log || !settings.accessLog)
            return;
        const double ms = seconds * 1000.0;
        char duration[32];
        std::snprintf(duration, sizeof duration, "%.1fms", ms);
        // The path only: the query carries the signature and the installation id.
        log(UtcTimestampText(std::chrono::system_clock::now()) + " " + request.remote_addr + " " +
            LogSafe(request.method) + " " + LogSafe(request.path) + " " + std::to_string(response.status) + " " +
            std::to_string(response.body.size()) + " " + duration +
            (context.note.empty() ? std::string() : " " + context.note));
    }
};

ShopService::ShopService(ShopStore& store, ServiceSettings settings,
                         std::function<void(const std::string&)> log)
    : m_impl(std::make_unique<Impl>(store, std::move(settings), std::move(log)))
{
    Impl& d = *m_impl;
    // A HEAD on the fetch ran the fetch and recorded its deliveries, then sent no body: those shops
    // were lost to the installation. Only GET reaches the handshake and the fetch, before anything
    // is read or recorded.
    d.server.set_pre_routing_handler([](const httplib::Request& q, httplib::Response& r) {
        if (q.method == "GET" || (q.path != HandshakePath() && q.path != FetchPath()))
            return httplib::Server::HandlerResponse::Unhandled;
        HttpListener::Current().note = "method not allowed";
        r.status = 405;
        r.set_header("Allow", "GET");
        r.set_content(Dump(Json{{"data", Json::array()}}), JsonType);
        return httplib::Server::HandlerResponse::Handled;
    });
    d.installCommon(d.server);
    d.server.Get(Route(HandshakePath()),
                 [&d](const httplib::Request& q, httplib::Response& r) { d.handshake(q, r); });
    d.server.Get(Route(FetchPath()),
                 [&d](const httplib::Request& q, httplib::Response& r) { d.fetch(q, r); });
    d.server.Get("/", [&d](const httplib::Request& q, httplib::Response& r) { d.site(q, r); });
    // The back office on a listener of its own (a management network, loopback behind a tunnel)
    // when the operator gives one; else beside the protocol.
    HttpListener& office = d.admin ? *d.admin : d.server;
    if (d.admin)
        d.installCommon(*d.admin);
    // Beside the protocol, /metrics tells any client how busy the service is and why it refuses:
    // there it is for loopback peers (a local scraper, a tunnel) unless the operator opens it.
    const bool metricsForAll = d.admin || d.settings.metricsPublic;
    office.Get("/metrics", [&d, metricsForAll](const httplib::Request& q, httplib::Response& r) {
        if (!metricsForAll && !IsLoopback(q.remote_addr)) {
            r.status = 404;
            return;
        }
        r.set_content(d.metrics.text(d.listenerFigures()), "text/plain; version=0.0.4; charset=utf-8");
    });
    d.backOffice = std::make_unique<BackOffice>(d.store, d.settings, d.zone);
    d.backOffice->install(office, office.overTls());
}

ShopService::~ShopService() = default;

bool ShopService::bind(const std::string& host, int port, std::string& error)
{
    Impl& d = *m_impl;
    if (!d.zone) {
        error = "unknown time zone \"" + d.settings.timeZone + "\"";
        return false;
    }
    if (!d.setupError.empty()) {
        error = d.setupError;
        return false;
    }
    // Without public hosts the handshake names the listening address; on any other than loopback
    // (0.0.0.0 included) that would send clients elsewhere, or to their own loopback.
    if (d.settings.publicHosts.empty() && !IsLoopback(host)) {
        error = "listening on " + host + " needs public_hosts in the settings: the names clients reach it by";
        return false;
    }
    const int bound = d.server.bindTo(host, port);
    if (bound <= 0) {
        error = "cannot listen on " + host + ":" + std::to_string(port) + ": " + d.server.bindError();
        return false;
    }
    d.port = bound;
    if (d.admin) {
        d.adminPort = d.admin->bindTo(d.settings.adminHost, d.settings.adminPort);
        if (d.adminPort <= 0) {
            error = "cannot listen on " + d.settings.adminHost + ":" + std::to_string(d.settings.adminPort) +
                    " for the back office: " + d.admin->bindError();
            return false;
        }
    }
    if (d.settings.publicHosts.empty()) {
        const std::string shown = host.find(':') != std::string::npos ? "[" + host + "]" : host;
        d.settings.publicHosts.push_back(shown + ":" + std::to_string(bound));
    }
    return true;
}

int ShopService::port() const
{
    return m_impl->port;
}

int ShopService::adminPort() const
{
    return m_impl->adminPort;
}

bool ShopService::run(std::string& failure)
{
    Impl& d = *m_impl;
    // Whichever listener fails first says why, and takes the other along.
    std::mutex failed;
    auto serveOne = [&](HttpListener& listener) {
        std::string why;
        if (listener.serve(why))
            return;
        {
            std::lock_guard lock(failed);
            if (failure.empty())
                failure = why;
        }
        stop();
    };
    failure.clear();
    d.probe.rearm();
    std::thread probe([&d] { d.probe.run(); });
    std::thread office;
    if (d.admin)
        office = std::thread([&] { serveOne(*d.admin); });
    serveOne(d.server);
    if (office.joinable())
        office.join();
    d.probe.stop();
    probe.join();
    return failure.empty();
}

bool ShopService::reloadCertificate()
{
    Impl& d = *m_impl;
    if (!d.tls)
        return true;
    std::string error;
    const bool reloaded = d.tls->reload(error);
    if (d.log)
        d.log(reloaded ? "pelvanto-service: TLS certificate reloaded: " + d.tls->current()->summary()
                       : "pelvanto-service: TLS certificate not reloaded, the one in force stays: " + error);
    return reloaded;
}

void ShopService::stop()
{
    Impl& d = *m_impl;
    d.server.stop();
    if (d.admin)
        d.admin->stop();
}

const char* ShopService::FetchPath()
{
    return FetchRoute;
}

const char* ShopService::HandshakePath()
{
    return HandshakeRoute;
}

} // namespace pelvanto::shopservice
