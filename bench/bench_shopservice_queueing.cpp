// What clients wait for beside what /metrics says they waited for, when requests queue for a
// worker: 100 installations fetch at once from a service of 2 workers.
//
//   bench_shopservice_queueing [DB]   DB: an SQLite file path (default: a temporary file)
//
// Each installation keeps one connection and fetches 20 shops at a time, 10 times. The clients time
// each exchange themselves; the service's histogram (pelvanto_request_duration_seconds) is read
// before and after the run, and its share of the run compared with the clients' figures: the
// quantiles as the smallest bucket bound that holds them, and the mean.
#include "ServiceBench.h"
#include "shopservice/DemoData.h"
#include "shopservice/protocol/ShopService.h"
#include "shopservice/base/Signature.h"
#include "shopservice/StoreFactory.h"
#include "shopservice/base/TimeZone.h"

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace pelvanto::shopservice;
using namespace pelvanto::bench;

namespace {

constexpr int Installations = 100;
constexpr int FetchesEach = 10;
constexpr int Workers = 2;

// The histogram as /metrics writes it: cumulative counts by bound ("+Inf" as infinity), sum, count.
struct Histogram
{
    std::map<double, double> buckets;
    double sum = 0;
    double count = 0;
};

Histogram Read(int port)
{
    Histogram h;
    httplib::Client client("127.0.0.1", port);
    const auto reply = client.Get("/metrics");
    if (!reply)
        return h;
    std::istringstream lines(reply->body);
    std::string line;
    const std::string bucket = "pelvanto_request_duration_seconds_bucket{le=\"";
    while (std::getline(lines, line)) {
        const auto space = line.rfind(' ');
        if (space == std::string::npos || line[0] == '#')
            continue;
        const double value = std::atof(line.c_str() + space + 1);
        if (line.rfind(bucket, 0) == 0) {
            const std::string bound = line.substr(bucket.size(), line.find('"', bucket.size()) - bucket.size());
            h.buckets[bound == "+Inf" ? 1e300 : std::atof(bound.c_str())] = value;
        } else if (line.rfind("pelvanto_request_duration_seconds_sum ", 0) == 0) {
            h.sum = value;
        } else if (line.rfind("pelvanto_request_duration_seconds_count ", 0) == 0) {
            h.count = value;
        }
    }
    return h;
}

// The smallest bound whose bucket holds the share p of the run's requests, in ms.
double BucketQuantileMs(const Histogram& before, const Histogram& after, double p)
{
    const double total = after.count - before.count;
    for (const auto& [bound, cumulative] : after.buckets) {
        const auto was = before.buckets.find(bound);
        if (cumulative - (was == before.buckets.end() ? 0 : was->second) >= p * total)
            return bound * 1000;
    }
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    std::string database = argc > 1 ? argv[1] : std::string();
    char folder[] = "/tmp/bench-queueing-XXXXXX";
    if (database.empty()) {
        if (!::mkdtemp(folder))
            return 1;
        database = std::string(folder) + "/shops.db";
    }
    std::string error;
    auto store = OpenStore(database, error);
    if (!store || FillDemoData(*store, Zone().today(), Zone().nowText(), error) < 0) {
        std::fprintf(stderr, "bench_shopservice_queueing: %s\n", error.c_str());
        return 1;
    }
    std::vector<std::string> ids;
    for (int i = 0; i < Installations; ++i) {
        char id[17];
        std::snprintf(id, sizeof id, "%08x%08x", unsigned(std::time(nullptr)), unsigned(i));
        ids.push_back(id);
        store->touchInstallation(id, Zone().nowText());
    }

    ServiceSettings settings = ServiceSettings::Defaults();
    settings.accessLog = false;
    settings.workerThreads = Workers;
    settings.requestTimeoutSeconds = 60;
    ShopService service(*store, settings, nullptr);
    if (!service.bind("127.0.0.1", 0, error)) {
        std::fprintf(stderr, "bench_shopservice_queueing: %s\n", error.c_str());
        return 1;
    }
    std::thread serving([&] { service.run(); });

    std::mutex mutex;
    std::vector<double> latencies;
    int failed = 0;
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> clients;
    for (int i = 0; i < Installations; ++i) {
        clients.emplace_back([&, i] {
            httplib::Client client("127.0.0.1", service.port());
            client.set_keep_alive(true);
            client.set_read_timeout(60, 0);
            ++ready;
            while (!go)
                std::this_thread::yield();
            for (int f = 0; f < FetchesEach; ++f) {
                const Signature s = ComputeSignature(std::time(nullptr), ids[i], settings.signature);
                const std::string target = std::string(ShopService::FetchPath()) + "?date=" + ProgramToday() +
                                           "&l=3&ym=" + ids[i] + "&system=1&tianshu=3&max=20&lock=0&bb=3&xb=3" +
                                           "&sign=" + s.sign + "&singkey=" + s.stamp + "&shoper=pelvanto";
                const auto start = std::chrono::steady_clock::now();
                const auto reply = client.Get(target);
                const double ms =
                    std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
                std::lock_guard lock(mutex);
                latencies.push_back(ms);
                failed += !reply || reply->status != 200;
            }
        });
    }
    while (ready < Installations)
        std::this_thread::yield();
    const Histogram before = Read(service.port());
    const auto start = std::chrono::steady_clock::now();
    go = true;
    for (auto& c : clients)
        c.join();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const Histogram after = Read(service.port());
    service.stop();
    serving.join();

    double clientSum = 0;
    for (const double ms : latencies)
        clientSum += ms;
    // The run's own requests: the /metrics read before the run is in after's figures, not before's.
    const double served = after.count - before.count - 1;
    const double metricsMeanMs = served > 0 ? (after.sum - before.sum) * 1000 / served : 0;
    const double clientMeanMs = latencies.empty() ? 0 : clientSum / double(latencies.size());
    std::printf("load: %d installations, %d fetches each, %d workers; %zu requests in %.2f s, %d failed\n",
                Installations, FetchesEach, Workers, latencies.size(), seconds, failed);
    std::printf("clients:  p50 %.1f ms, p99 %.1f ms, mean %.1f ms\n", Percentile(latencies, 0.5),
                Percentile(latencies, 0.99), clientMeanMs);
    std::printf("/metrics: p50 <= %.0f ms, p99 <= %.0f ms, mean %.1f ms (%.0f requests)\n",
                BucketQuantileMs(before, after, 0.5), BucketQuantileMs(before, after, 0.99), metricsMeanMs,
                served);
    std::printf("mean seen by /metrics / mean seen by clients: %.2f\n",
                clientMeanMs > 0 ? metricsMeanMs / clientMeanMs : 0);
    return failed == 0 ? 0 : 1;
}
