// Fetch throughput and latency of pelvanto-service for 50 installations fetching at once, and the
// share of requests that returned a shop another member of the same team already had (must be 0).
//
//   bench_shopservice [DB]   DB: an SQLite file path (default: a temporary file) or a
//                            postgresql:// connection string
//
// Two service instances share the one store; the installations alternate between them. Each
// installation keeps one connection and fetches 20 shops at a time with team de-duplication on.
//
// Then two runs under pressure, each compared with a run without it in the same process: a burst
// of 1,000 connections opened at once, each doing the handshake and one signed fetch; and a normal
// client's fetch latency while 1,000 connections of each slow kind (heads a byte at a time, bodies
// a byte at a time, answers never read) are held open against a service of 8 workers.
#include "ServiceBench.h"
#include "shopservice/base/Dates.h"
#include "shopservice/DemoData.h"
#include "shopservice/protocol/ShopService.h"
#include "shopservice/base/Signature.h"
#include "shopservice/StoreFactory.h"
#include "shopservice/base/TimeZone.h"

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <netinet/in.h>
#include <set>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace pelvanto::shopservice;
using namespace pelvanto::bench;

namespace {

// Must stay a multiple of TeamSize: Measure makes Installations / TeamSize teams of TeamSize ids,
// and client i reads ids[i]. 50 and 10 give 5 teams and 50 ids; 55 would still give 50 ids, and
// clients 50 to 54 would index past the end.
constexpr int Installations = 50;
constexpr int TeamSize = 10;
constexpr int FetchesEach = 40;

// The steady run's single-instance figures, for the ratios of the runs under pressure.
double SteadyRate = 0;
// Both figures stay 0 until Measure has run with one instance, so main has to run that before
// Burst. While they are 0, Burst prints a ratio of 0.00 instead of dividing by zero.
double SteadyMedianMs = 0;

// Signs with the current time on each call, so a target should be built just before it is sent
// rather than kept for later. The filter goes in front with its own "&": "max=5" gives
// path?max=5&ym=..., while an empty filter gives path?ym=.... Nothing is URL-encoded here, so the
// filter and id must already be fit for a URL.
std::string SignedTarget(const char* path, const std::string& id, const SignatureRule& rule,
                         const std::string& filter = {})
{
    const Signature s = ComputeSignature(std::time(nullptr), id, rule);
    return std::string(path) + "?" + filter + (filter.empty() ? "" : "&") + "ym=" + id + "&sign=" + s.sign +
           "&singkey=" + s.stamp + "&shoper=pelvanto";
}

// One measured run; returns 0 when every request succeeded and no team got a shop twice.
int Measure(const std::string& database, int instances)
{
    std::string error;
    auto storeA = OpenStore(database, error);
    auto storeB = storeA && instances == 2 ? OpenStore(database, error) : nullptr;
    if (!storeA || (instances == 2 && !storeB)) {
        std::fprintf(stderr, "bench_shopservice: %s\n", error.c_str());
        return 1;
    }
    if (FillDemoData(*storeA, Zone().today(), Zone().nowText(), error) < 0) {
        std::fprintf(stderr, "bench_shopservice: demo data: %s\n", error.c_str());
        return 1;
    }
    const long long shops = storeA->shopCount();
    std::string loadAverage;
    if (FILE* f = std::fopen("/proc/loadavg", "r")) {
        char text[64] = {};
        if (std::fgets(text, sizeof text, f))
            loadAverage = std::string(text).substr(0, std::string(text).find(' '));
        std::fclose(f);
    }

    // Five teams of ten; ids unique to this run so a reused database starts fresh.
    std::vector<std::string> ids;
    std::map<std::string, int> teamOf;
    const std::string run = std::to_string(std::time(nullptr) % 100000 * 10 + instances);
    for (int team = 0; team < Installations / TeamSize; ++team) {
        const std::string name = "bench-" + run + "-" + std::to_string(team);
        if (!storeA->createTeam(name, error)) {
            std::fprintf(stderr, "bench_shopservice: %s\n", error.c_str());
            return 1;
        }
        long long teamId = 0;
        for (const Team& t : storeA->teams())
            teamId = t.name == name ? t.id : teamId;
        for (int m = 0; m < TeamSize; ++m) {
            char id[17];
            std::snprintf(id, sizeof id, "%05x%02x%09x", unsigned(std::atoi(run.c_str())), team, unsigned(m));
            ids.push_back(id);
            teamOf[id] = team;
            storeA->touchInstallation(id, Zone().nowText());
            storeA->assignInstallation(id, teamId);
        }
    }

    ServiceSettings settings = ServiceSettings::Defaults();
    settings.accessLog = false;
    ShopService a(*storeA, settings, nullptr);
    ShopService b(instances == 2 ? *storeB : *storeA, settings, nullptr);
    // With one instance, b is a second listener of the same store, like a second port.
    if (!a.bind("127.0.0.1", 0, error) || !b.bind("127.0.0.1", 0, error)) {
        std::fprintf(stderr, "bench_shopservice: %s\n", error.c_str());
        return 1;
    }
    std::thread serveA([&] { a.run(); });
    std::thread serveB([&] { b.run(); });

    std::mutex mutex;
    std::vector<double> latencies;
    std::map<int, std::set<long long>> teamShops; // every shop a team received so far
    long long requests = 0, duplicateRequests = 0, delivered = 0, failed = 0;
    std::atomic<bool> go{false};
    std::vector<std::thread> clients;
    for (int i = 0; i < Installations; ++i) {
        clients.emplace_back([&, i] {
            const std::string& id = ids[i];
            httplib::Client client("127.0.0.1", i % 2 ? b.port() : a.port());
            client.set_keep_alive(true);
            client.set_read_timeout(30, 0);
            while (!go)
                std::this_thread::yield();
            for (int f = 0; f < FetchesEach; ++f) {
                const Signature s = ComputeSignature(std::time(nullptr), id, settings.signature);
                const std::string target = std::string(ShopService::FetchPath()) + "?date=" + ProgramToday() +
                                           "&l=3&ym=" + id + "&system=" + (f % 4 == 3 ? "5" : "1") +
                                           "&tianshu=3&max=20&lock=0&team=1&bb=3&xb=3&sign=" + s.sign +
                                           "&singkey=" + s.stamp + "&shoper=pelvanto";
                const auto start = std::chrono::steady_clock::now();
                const auto reply = client.Get(target);
                const double ms =
                    std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                        .count();
                std::vector<long long> got;
                bool ok = reply && reply->status == 200;
                if (ok) {
                    const auto json = nlohmann::json::parse(reply->body, nullptr, false);
                    ok = json.is_object() && json["data"].is_array();
                    if (ok) {
                        for (const auto& e : json["data"])
                            if (e.contains("shop_id"))
                                got.push_back(e["shop_id"].get<long long>());
                    }
                }
                std::lock_guard lock(mutex);
                ++requests;
                latencies.push_back(ms);
                if (!ok) {
                    ++failed;
                    continue;
                }
                bool duplicate = false;
                auto& seen = teamShops[teamOf[id]];
                for (const long long shop : got)
                    duplicate |= !seen.insert(shop).second;
                duplicateRequests += duplicate;
                delivered += static_cast<long long>(got.size());
            }
        });
    }
    rusage usageBefore{};
    getrusage(RUSAGE_SELF, &usageBefore);
    const auto start = std::chrono::steady_clock::now();
    go = true;
    for (auto& c : clients)
        c.join();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    rusage usageAfter{};
    getrusage(RUSAGE_SELF, &usageAfter);
    auto cpu = [](const rusage& u) {
        return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
    };
    const double cpuSeconds = cpu(usageAfter) - cpu(usageBefore);
    a.stop();
    b.stop();
    serveA.join();
    serveB.join();

    std::sort(latencies.begin(), latencies.end());
    auto percentile = [&](double p) {
        return latencies[std::min(latencies.size() - 1, std::size_t(p * latencies.size()))];
    };
    const bool postgres = database.rfind("postgres", 0) == 0;
    std::printf("\nstore: %s, %lld shops, %s\n", postgres ? "PostgreSQL" : "SQLite", shops,
                instances == 2 ? "2 service instances (own connections) sharing it" : "1 service instance");
    std::printf("%d installations (%d teams of %d) x %d fetches of 20, team de-duplication on\n",
                Installations, Installations / TeamSize, TeamSize, FetchesEach);
    std::printf("requests: %lld in %.2f s = %.0f requests/s; shops delivered: %lld; failed: %lld\n", requests,
                seconds, requests / seconds, delivered, failed);
    std::printf("latency: p50 %.1f ms, p90 %.1f ms, p99 %.1f ms, max %.1f ms\n", percentile(0.50),
                percentile(0.90), percentile(0.99), latencies.back());
    std::printf("CPU per request, clients and service together: %.2f ms (%.2f cores busy of %u; load average "
                "before the run: %s)\n",
                cpuSeconds * 1000 / double(requests), cpuSeconds / seconds,
                std::thread::hardware_concurrency(), loadAverage.c_str());
    std::printf("requests returning a shop a teammate already had: %lld of %lld = %.4f\n", duplicateRequests,
                requests, requests ? double(duplicateRequests) / requests : 0.0);
    if (instances == 1) {
        SteadyRate = requests / seconds;
        SteadyMedianMs = percentile(0.50);
    }
    return duplicateRequests == 0 && failed == 0 ? 0 : 2;
}

// 1,000 connections at once, each the handshake and one fetch of 5 with team de-duplication, for
// 200 installations in 10 teams.
int Burst(const std::string& database)
{
    std::string error;
    auto store = OpenStore(database, error);
    if (!store || FillDemoData(*store, Zone().today(), Zone().nowText(), error) < 0) {
        std::fprintf(stderr, "bench_shopservice: %s\n", error.c_str());
        return 1;
    }
    constexpr int Clients = 1000, TeamCount = 10, Members = 20;
    std::vector<std::string> ids;
    const unsigned run = unsigned(std::time(nullptr) % 100000);
    for (int team = 0; team < TeamCount; ++team) {
        const std::string name = "burst-" + std::to_string(run) + "-" + std::to_string(team);
        store->createTeam(name, error);
        long long teamId = 0;
        for (const Team& t : store->teams())
            teamId = t.name == name ? t.id : teamId;
        for (int m = 0; m < Members; ++m) {
            char id[17];
            std::snprintf(id, sizeof id, "%05x%02x%09x", run, 0x80 + team, unsigned(m));
            ids.push_back(id);
            store->touchInstallation(id, Zone().nowText());
            store->assignInstallation(id, teamId);
        }
    }
    ServiceSettings settings = ServiceSettings::Defaults();
    settings.accessLog = false;
    ShopService service(*store, settings, nullptr);
    if (!service.bind("127.0.0.1", 0, error)) {
        std::fprintf(stderr, "bench_shopservice: %s\n", error.c_str());
        return 1;
    }
    std::thread serving([&] { service.run(); });

    std::mutex mutex;
    std::vector<double> handshakeMs, fetchMs;
    std::map<int, std::set<long long>> teamShops;
    long long failed = 0, duplicates = 0;
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> clients;
    for (int c = 0; c < Clients; ++c) {
        clients.emplace_back([&, c] {
            const int team = c % TeamCount;
            const std::string& id = ids[std::size_t(team * Members + c / TeamCount % Members)];
            httplib::Client client("127.0.0.1", service.port());
            client.set_keep_alive(true);
            client.set_connection_timeout(60, 0);
            client.set_read_timeout(60, 0);
            ++ready;
            while (!go)
                std::this_thread::yield();
            const auto t0 = std::chrono::steady_clock::now();
            const auto hello = client.Get(SignedTarget(ShopService::HandshakePath(), id, settings.signature));
            const auto t1 = std::chrono::steady_clock::now();
            const auto fetch = client.Get(SignedTarget(ShopService::FetchPath(), id, settings.signature,
                                                       "date=" + ProgramToday() + "&l=3&system=1&max=5&team=1"));
            const auto t2 = std::chrono::steady_clock::now();
            std::vector<long long> got;
            const bool ok = hello && hello->status == 200 && fetch && fetch->status == 200;
            if (ok) {
                const auto json = nlohmann::json::parse(fetch->body, nullptr, false);
                if (json.is_object() && json["data"].is_array())
                    for (const auto& e : json["data"])
                        if (e.contains("shop_id"))
                            got.push_back(e["shop_id"].get<long long>());
            }
            std::lock_guard lock(mutex);
            if (!ok) {
                ++failed;
                return;
            }
            handshakeMs.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
            fetchMs.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
            for (const long long shop : got)
                duplicates += !teamShops[team].insert(shop).second;
        });
    }
    while (ready < Clients)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const auto start = std::chrono::steady_clock::now();
    go = true;
    for (auto& c : clients)
        c.join();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    service.stop();
    serving.join();

    const double rate = 2.0 * Clients / seconds;
    std::printf("\nburst: %d connections opened at once, each the handshake and a fetch of 5 (team "
                "de-duplication on)\n",
                Clients);
    std::printf("all done in %.2f s = %.0f requests/s (%.2f x the steady run's rate); failed: %lld; shops a "
                "teammate already had: %lld\n",
                seconds, rate, SteadyRate > 0 ? rate / SteadyRate : 0.0, failed, duplicates);
    std::printf("handshake latency: p50 %.1f ms, p99 %.1f ms, max %.1f ms\n", Percentile(handshakeMs, 0.5),
                Percentile(handshakeMs, 0.99), Percentile(handshakeMs, 1.0));
    std::printf("fetch latency: p50 %.1f ms, p99 %.1f ms, max %.1f ms (p50 %.2f x the steady run's)\n",
                Percentile(fetchMs, 0.5), Percentile(fetchMs, 0.99), Percentile(fetchMs, 1.0),
                SteadyMedianMs > 0 ? Percentile(fetchMs, 0.5) / SteadyMedianMs : 0.0);
    return failed == 0 && duplicates == 0 ? 0 : 2;
}

// A loopback connection to the port; receiveBuffer > 0 shrinks its receive buffer first.
int Connect(int port, int receiveBuffer = 0)
{
    // On success the caller owns the returned descriptor and has to close it. When connecting
    // fails, the socket is closed here and -1 is returned.
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (receiveBuffer > 0)
        ::setsockopt(s, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(std::uint16_t(port));
    if (::connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(s);
        return -1;
    }
    return s;
}

// A normal client's fetch latency on a service of 8 workers, alone and while 1,000 connections
// of each hostile kind are held open: request heads sent a byte every 0.5 s, bodies sent a byte
// every 0.5 s after a whole head, and 100 pipelined requests each whose answers are never read.
int SlowClients(const std::string& database)
{
    constexpr int PerKind = 1000;
    std::string error;
    auto store = OpenStore(database, error);
    if (!store || FillDemoData(*store, Zone().today(), Zone().nowText(), error) < 0) {
        std::fprintf(stderr, "bench_shopservice: %s\n", error.c_str());
        return 1;
    }
    ServiceSettings settings = ServiceSettings::Defaults();
    settings.accessLog = false;
    settings.workerThreads = 8;
    settings.requestTimeoutSeconds = 300; // held, not cut, while the client is measured
    ShopService service(*store, settings, nullptr);
    if (!service.bind("127.0.0.1", 0, error)) {
        std::fprintf(stderr, "bench_shopservice: %s\n", error.c_str());
        return 1;
    }
    std::thread serving([&] { service.run(); });
    long long failed = 0;
    auto fetches = [&](int count) {
        std::vector<double> ms;
        for (int i = 0; i < count; ++i) {
            httplib::Client client("127.0.0.1", service.port());
            client.set_read_timeout(30, 0);
            const auto t0 = std::chrono::steady_clock::now();
            const auto reply =
                client.Get(SignedTarget(ShopService::FetchPath(), "00000000000000b1", settings.signature,
                                        "date=" + ProgramToday() + "&system=5&tianshu=40&max=2"));
            ms.push_back(
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
            failed += !reply || reply->status != 200;
        }
        return ms;
    };
    // Alone before and after, so that a change in the machine's load meanwhile (other builds, the
    // disk) shows in the baseline rather than in the ratio.
    auto alone = fetches(100);

    std::vector<int> heads, bodies, deaf;
    std::string pipelined;
    for (int r = 0; r < 100; ++r)
        pipelined += "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
    const std::string body = "POST /admin/login HTTP/1.1\r\nHost: x\r\nContent-Type: "
                             "application/x-www-form-urlencoded\r\nContent-Length: 9000\r\n\r\n";
    for (int i = 0; i < PerKind && failed == 0; ++i) {
        const int d = Connect(service.port(), 1024);
        failed += d < 0;
        if (d >= 0) {
            deaf.push_back(d);
            ::send(d, pipelined.data(), pipelined.size(), MSG_NOSIGNAL);
        }
    }
    // The service answers the pipelined requests until the deaf clients' sockets are full; wait
    // until this process comes to rest.
    auto cpu = [] {
        rusage u{};
        getrusage(RUSAGE_SELF, &u);
        return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
    };
    for (int quiet = 0, round = 0; quiet < 3 && round < 300; ++round) {
        const double before = cpu();
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        quiet = cpu() - before < 0.02 ? quiet + 1 : 0;
    }
    for (int i = 0; i < PerKind && failed == 0; ++i) {
        const int h = Connect(service.port());
        const int b = Connect(service.port());
        failed += h < 0 || b < 0;
        if (h >= 0)
            heads.push_back(h);
        if (b >= 0) {
            bodies.push_back(b);
            ::send(b, body.data(), body.size(), MSG_NOSIGNAL);
        }
    }
    std::atomic<bool> done{false};
    std::thread dripper([&] {
        const std::string line = "GET /newtaobao/get.php?date=" + ProgramToday() + "&max=5&l=3&system=1&tianshu=3";
        for (std::size_t at = 0; !done; at = (at + 1) % line.size()) {
            for (const int s : heads)
                ::send(s, &line[at], 1, MSG_NOSIGNAL | MSG_DONTWAIT);
            for (const int s : bodies)
                ::send(s, "x", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
            for (int i = 0; i < 10 && !done; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    const auto held = fetches(100);
    done = true;
    dripper.join();
    int cut = 0;
    for (const auto* group : {&heads, &bodies, &deaf}) {
        for (const int s : *group) {
            char byte = 0;
            // A connection the service closed reads as the end (or a reset), a held one as nothing yet.
            const ssize_t n = ::recv(s, &byte, 1, MSG_DONTWAIT | MSG_PEEK);
            cut += n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
            ::close(s);
        }
    }
    const auto after = fetches(100);
    const double before = Percentile(alone, 0.5);
    alone.insert(alone.end(), after.begin(), after.end());
    service.stop();
    serving.join();

    const double ratio = Percentile(alone, 0.5) > 0 ? Percentile(held, 0.5) / Percentile(alone, 0.5) : 0.0;
    std::printf("\nslow clients: a normal client's fetch on a service of 8 workers, alone and beside %d "
                "connections sending their head a byte every 0.5 s, %d sending their body so, and %d never "
                "reading the answers to 100 pipelined requests\n",
                PerKind, PerKind, PerKind);
    std::printf(
        "alone (100 before, 100 after): p50 %.1f ms (%.1f before, %.1f after), max %.1f ms; beside them "
        "(100): p50 %.1f ms, max %.1f ms; ratio of the p50s %.2f (goal <= 2); failed: %lld; slow "
        "connections cut meanwhile: %d\n",
        Percentile(alone, 0.5), before, Percentile(after, 0.5), Percentile(alone, 1.0), Percentile(held, 0.5),
        Percentile(held, 1.0), ratio, failed, cut);
    return failed == 0 ? 0 : 2;
}

} // namespace

int main(int argc, char** argv)
{
    // Both ends of several thousand loopback connections live in this process.
    rlimit files{};
    // Raises the soft limit as far as the hard limit allows, up to 65,536, which needs no
    // privileges. SlowClients alone holds 3,000 connections, about 6,000 descriptors with both
    // ends here, while a common soft limit is 1,024.
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = std::min<rlim_t>(files.rlim_max, 65536);
        ::setrlimit(RLIMIT_NOFILE, &files);
    }
    // Results are combined bit by bit, so a later success cannot hide an earlier failure: 1 is a
    // failed setup, 2 a failed measurement, 3 both.
    int status = 0;
    if (argc > 1) {
        // A store the caller provides (a PostgreSQL connection string): one and two instances.
        status |= Measure(argv[1], 1);
        status |= Measure(argv[1], 2);
        status |= Burst(argv[1]);
        status |= SlowClients(argv[1]);
        return status;
    }
    // Rounds 0 and 1 are Measure with one and two instances, round 2 is Burst and round 3 is
    // SlowClients. Each gets a new database, so shops handed out in one round do not shrink the
    // supply of the next.
    for (int run = 0; run < 4; ++run) {
        // mkdtemp overwrites the X's in place, so this must be a writable array, and a fresh one
        // in each round.
        char pattern[] = "/tmp/bench_shopservice.XXXXXX";
        const std::string dir = mkdtemp(pattern);
        const std::string database = dir + "/shops.db";
        status |= run < 2 ? Measure(database, run + 1) : run == 2 ? Burst(database) : SlowClients(database);
        // Removes the whole directory, including side files SQLite may keep next to the database.
        // The round's function has returned by then, so its stores are already destroyed.
        std::system(("rm -rf '" + dir + "'").c_str());
    }
    return status;
}
