// The pelvanto-service executable when its store stops completing writes: PostgreSQL commits that
// wait for a synchronous standby that is gone, an SQLite file whose lock another process holds,
// and a primary that fails over to its synchronous standby. Every request is answered by its
// deadline, the health check tells, and no shop reaches two members of a team.
#include "ServiceChild.h"

#include <QScopeGuard>
#include <QTemporaryDir>

#include <atomic>
#include <map>
#include <mutex>

using namespace pelvanto;
using namespace pelvanto::test;

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::duration d)
{
    return std::chrono::duration<double>(d).count();
}

// The value of one metric line ("name value") of /metrics; -1 when it is missing.
double Metric(int port, const std::string& name)
{
    const std::string text = Exchange(port, "GET", "/metrics").body;
    const auto at = text.find("\n" + name + " ");
    return at == std::string::npos ? -1 : std::atof(text.c_str() + at + name.size() + 2);
}

// The first of a list of faults, for a message; empty when there is none.
const char* First(const std::vector<std::string>& faults)
{
    return faults.empty() ? "" : faults.front().c_str();
}

std::string InstallationId(unsigned prefix, int n)
{
    char id[17];
    std::snprintf(id, sizeof id, "%08x%08x", prefix, unsigned(n));
    return id;
}

// A fetch's answer and how long it took.
struct TimedReply
{
    RunningService::Reply reply;
    Clock::time_point start;
    Clock::time_point end;
};

TimedReply TimedFetch(int port, const std::string& who, const std::string& keys)
{
    TimedReply r;
    r.start = Clock::now();
    r.reply = SignedFetch(port, who, keys, 120);
    r.end = Clock::now();
    return r;
}

// The team's member ids, made in the store; empty when that failed.
std::vector<std::string> TeamIn(const std::string& database, const std::string& name, int members,
                                unsigned prefix)
{
    std::string error;
    auto store = shopservice::OpenStore(database, error);
    return store ? MakeTeam(*store, name, members, prefix) : std::vector<std::string>{};
}

// What a test's clients received, and how often each shop reached each team.
class Deliveries
{
public:
    void add(int team, const std::string& who, const std::vector<long long>& shops)
    {
        std::lock_guard lock(m_mutex);
        for (const long long shop : shops) {
            if (++m_teamShops[team][shop] > 1)
                m_twice.push_back("team " + std::to_string(team) + " got shop " + std::to_string(shop) +
                                  " again");
            m_pairs.emplace(who, shop);
        }
    }
    std::vector<std::string> twice() const
    {
        std::lock_guard lock(m_mutex);
        return m_twice;
    }
    // Received pairs the store has no record of.
    std::vector<std::string> unrecorded(const std::set<std::pair<std::string, long long>>& recorded) const
    {
        std::lock_guard lock(m_mutex);
        std::vector<std::string> missing;
        for (const auto& pair : m_pairs) {
            if (!recorded.count(pair))
                missing.push_back(pair.first + "/" + std::to_string(pair.second));
        }
        return missing;
    }
    std::size_t size() const
    {
        std::lock_guard lock(m_mutex);
        return m_pairs.size();
    }

private:
    mutable std::mutex m_mutex;
    std::map<int, std::map<long long, int>> m_teamShops;
    std::set<std::pair<std::string, long long>> m_pairs;
    std::vector<std::string> m_twice;
};

// Shops recorded for more than one member of a team, read from the store's deliveries.
std::vector<std::string> SharedWithinTeam(const std::set<std::pair<std::string, long long>>& recorded,
                                          const std::vector<std::string>& team)
{
    std::map<long long, std::string> holder;
    std::vector<std::string> shared;
    const std::set<std::string> members(team.begin(), team.end());
    for (const auto& [who, shop] : recorded) {
        if (!members.count(who))
            continue;
        const auto [it, added] = holder.emplace(shop, who);
        if (!added)
            shared.push_back("shop " + std::to_string(shop) + " recorded for " + it->second + " and " + who);
    }
    return shared;
}

// A primary whose commits wait for the confirmation of its synchronous standby, started for one
// test; ok() says whether both run and the standby confirms.
struct ReplicatedPostgres
{
    static constexpr const char* StandbyName = "standby1";
    std::unique_ptr<PostgresServer> primary = PostgresServer::Own();
    std::unique_ptr<PostgresServer> standby;
    std::string error;

    ReplicatedPostgres()
    {
        if (!primary->ok()) {
            error = primary->error();
            return;
        }
        standby = PostgresServer::StandbyOf(*primary, StandbyName);
        if (!standby->ok()) {
            error = standby->error();
            return;
        }
        if (!primary->requireStandby(StandbyName)) {
            error = "cannot name the synchronous standby";
            return;
        }
        for (int i = 0; i < 600 && !primary->standbyConfirms(StandbyName); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (!primary->standbyConfirms(StandbyName))
            error = "the standby does not confirm commits";
    }
    bool ok() const { return error.empty(); }

    // The same store on both servers, as an operator names it: the writable one of the two.
    static std::string BothHosts(const std::string& store, int primaryPort, int standbyPort)
    {
        const std::string one = "127.0.0.1:" + std::to_string(primaryPort) + "/";
        std::string both = store;
        both.replace(both.find(one), one.size(),
                     "127.0.0.1:" + std::to_string(primaryPort) +
                         ",127.0.0.1:" + std::to_string(standbyPort) + "/");
        return both + "&target_session_attrs=read-write";
    }
    // The store on the standby alone.
    static std::string On(const std::string& store, int fromPort, int toPort)
    {
        std::string on = store;
        const std::string from = ":" + std::to_string(fromPort) + "/";
        on.replace(on.find(from), from.size(), ":" + std::to_string(toPort) + "/");
        return on;
    }
};

} // namespace

class ShopServiceStallTest : public QObject
{
    Q_OBJECT

private slots:
    // The synchronous standby goes away: every commit on the primary waits for it. Fetches more
    // than the workers that may wait on the store all get their 503 (with an error member) by
    // their deadline, while the handshake, /healthz (503, naming the stalled writes) and /metrics
    // still answer. The deliveries whose commits were cut short are not sent and count as
    // delivered: no member of the team gets them afterwards. With the standby back, fetches
    // succeed and /healthz is 200 again.
    void postgresCommitsWaitingForAMissingStandby()
    {
        ReplicatedPostgres pg;
        QVERIFY2(pg.ok(), pg.error.c_str());
        const std::string database = pg.primary->freshStore();
        QVERIFY(!database.empty());
        {
            std::string error;
            auto store = shopservice::OpenStore(database, error);
            QVERIFY2(store, error.c_str());
            QCOMPARE(store->importShops(SpreadShops(400, 1), error), 400);
        }
        const auto team = TeamIn(database, "stalled", 6, 0x5a11);
        QCOMPARE(int(team.size()), 6);
        QTemporaryDir dir;
        const QString config = WriteServiceConfig(dir, "worker_threads = 4\nrequest_timeout_seconds = 8\n");
        ServiceChild service(database, {"--config", config});
        QVERIFY(service.port() > 0);
        const std::string keys = FilterKeys(ProgramDate(0), 3, 1, 3, "5", 0, 1);
        Deliveries received;
        for (const std::string& who : team) {
            const auto r = SignedFetch(service.port(), who, keys);
            QCOMPARE(r.status, 200);
            received.add(0, who, RunningService::ShopIds(r));
        }
        QCOMPARE(Exchange(service.port(), "GET", "/healthz").status, 200);

        QVERIFY(pg.standby->stop());
        const auto stalled = Clock::now();
        std::atomic<int> pending{int(team.size())};
        std::vector<TimedReply> replies(team.size());
        std::vector<std::thread> clients;
        for (std::size_t i = 0; i < team.size(); ++i) {
            clients.emplace_back([&, i] {
                replies[i] = TimedFetch(service.port(), team[i], keys);
                --pending;
            });
        }
        // The health check turns while the fetches wait; so does the handshake still answer.
        QTRY_VERIFY_WITH_TIMEOUT(Exchange(service.port(), "GET", "/healthz").status == 503, 30000);
        const auto healthTurned = Clock::now();
        const auto health = Exchange(service.port(), "GET", "/healthz");
        const auto hello = SignedHandshake(service.port(), team[0]);
        const int pendingAtHandshake = pending.load();
        const double pastDeadlineWhileStalled =
            Metric(service.port(), "pelvanto_requests_past_deadline_total");
        for (auto& c : clients)
            c.join();

        QVERIFY2(health.body.find("store writes not completing") != std::string::npos, health.body.c_str());
        QCOMPARE(hello.status, 200);
        QVERIFY(hello.json.is_object() && hello.json["data"].is_array() && !hello.json["data"].empty() &&
                hello.json["data"][0].contains("main"));
        // Answered while the fetches still waited on the store: they did not take every worker.
        QVERIFY2(pendingAtHandshake > 0, "the handshake was answered only after every fetch");
        QVERIFY(pastDeadlineWhileStalled >= 0);
        double longest = 0;
        for (const auto& r : replies) {
            QCOMPARE(r.reply.status, 503);
            QVERIFY2(r.reply.json.is_object() && r.reply.json.contains("error"), r.reply.body.c_str());
            QVERIFY(RunningService::ShopIds(r.reply).empty());
            longest = std::max(longest, Seconds(r.end - r.start));
        }
        QCOMPARE(Metric(service.port(), "pelvanto_requests_past_deadline_total"), double(team.size()));
        const double unknown = Metric(service.port(), "pelvanto_deliveries_unknown_outcome_total");
        QVERIFY2(unknown >= 1, std::to_string(unknown).c_str());
        QVERIFY(service.errors().contains("delivery outcome unknown"));
        qInfo("stalled commit: fetches answered 503 after %.2f s at most (deadline 8 s), /healthz 503 after "
              "%.2f s; %d of %d fetches still waiting when the handshake was answered; %.0f deliveries of "
              "unknown outcome",
              longest, Seconds(healthTurned - stalled), pendingAtHandshake, int(team.size()), unknown);

        QVERIFY(pg.standby->start());
        QTRY_VERIFY_WITH_TIMEOUT(Exchange(service.port(), "GET", "/healthz").status == 200, 60000);
        for (const std::string& who : team) {
            const auto r = SignedFetch(service.port(), who, keys);
            QCOMPARE(r.status, 200);
            QCOMPARE(int(RunningService::ShopIds(r).size()), 5);
            received.add(0, who, RunningService::ShopIds(r));
        }
        QVERIFY2(received.twice().empty(), First(received.twice()));
        const auto recorded = RecordedDeliveries(database);
        const auto unrecorded = received.unrecorded(recorded);
        QVERIFY2(unrecorded.empty(), First(unrecorded));
        // Shops cut short in their commit stayed with their installation, and no other member
        // of the team got them.
        const auto shared = SharedWithinTeam(recorded, team);
        QVERIFY2(shared.empty(), First(shared));
        QVERIFY(recorded.size() >= received.size());
    }

    // Another process holds the SQLite file's write lock for longer than the deadline: the fetch
    // gets its 503 by then, /healthz says writes do not complete while the handshake still
    // answers, and once the lock is let go both recover.
    void sqliteLockHeldByAnotherProcess()
    {
        QTemporaryDir dir;
        const std::string database = StoreWith(false, dir, SpreadShops(200, 1));
        QVERIFY(!database.empty());
        const std::string who = InstallationId(0x10c4, 1);
        const QString config = WriteServiceConfig(dir, "worker_threads = 4\nrequest_timeout_seconds = 6\n");
        ServiceChild service(database, {"--config", config});
        QVERIFY(service.port() > 0);
        const std::string keys = FilterKeys(ProgramDate(0), 3, 1, 3, "5");
        QCOMPARE(SignedFetch(service.port(), who, keys).status, 200);

        sqlite3* holder = nullptr;
        QCOMPARE(sqlite3_open_v2(database.c_str(), &holder, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
        sqlite3_busy_timeout(holder, 10000);
        QCOMPARE(sqlite3_exec(holder, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
        const auto locked = Clock::now();
        std::atomic<bool> answered{false};
        TimedReply fetch;
        std::thread client([&] {
            fetch = TimedFetch(service.port(), who, keys);
            answered = true;
        });
        QTRY_VERIFY_WITH_TIMEOUT(Exchange(service.port(), "GET", "/healthz").status == 503, 30000);
        const auto healthTurned = Clock::now();
        const auto health = Exchange(service.port(), "GET", "/healthz");
        const auto hello = SignedHandshake(service.port(), who);
        client.join();
        QVERIFY2(health.body.find("store writes not completing") != std::string::npos, health.body.c_str());
        QCOMPARE(hello.status, 200);
        QVERIFY(hello.json.is_object() && hello.json["data"].is_array() && !hello.json["data"].empty());
        QCOMPARE(fetch.reply.status, 503);
        QVERIFY2(fetch.reply.json.is_object() && fetch.reply.json.contains("error"),
                 fetch.reply.body.c_str());
        QCOMPARE(Metric(service.port(), "pelvanto_requests_past_deadline_total"), 1.0);
        // Still held: writes still do not complete.
        QCOMPARE(Exchange(service.port(), "GET", "/healthz").status, 503);
        qInfo("SQLite lock held: fetch answered 503 after %.2f s (deadline 6 s), /healthz 503 after %.2f s",
              Seconds(fetch.end - fetch.start), Seconds(healthTurned - locked));

        QCOMPARE(sqlite3_exec(holder, "ROLLBACK", nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_close(holder);
        QTRY_VERIFY_WITH_TIMEOUT(Exchange(service.port(), "GET", "/healthz").status == 200, 30000);
        const auto after = SignedFetch(service.port(), who, keys);
        QCOMPARE(after.status, 200);
        QCOMPARE(int(RunningService::ShopIds(after).size()), 5);
    }

    // A primary and its synchronous standby behind one connection string that names both and asks
    // for the writable one. Forty installations in four teams fetch steadily; the primary is
    // killed and the standby promoted: fetches succeed again, no team gets a shop twice, and every
    // shop a client received is on record on the new primary (an acknowledged delivery survived
    // the old one).
    void failoverToTheSynchronousStandby()
    {
        ReplicatedPostgres pg;
        QVERIFY2(pg.ok(), pg.error.c_str());
        const std::string store = pg.primary->freshStore();
        QVERIFY(!store.empty());
        const std::string database =
            ReplicatedPostgres::BothHosts(store, pg.primary->port(), pg.standby->port());
        {
            std::string error;
            auto s = shopservice::OpenStore(database, error);
            QVERIFY2(s, error.c_str());
            QCOMPARE(s->importShops(SpreadShops(20000, 1), error), 20000);
        }
        std::vector<std::vector<std::string>> teams;
        for (unsigned t = 0; t < 4; ++t) {
            teams.push_back(TeamIn(database, "team " + std::to_string(t), 10, 0xfa10 + t));
            QCOMPARE(int(teams.back().size()), 10);
        }
        QTemporaryDir dir;
        const QString config = WriteServiceConfig(dir, "request_timeout_seconds = 5\naccess_log = off\n");
        ServiceChild service(database, {"--config", config});
        QVERIFY(service.port() > 0);

        const std::string keys = FilterKeys(ProgramDate(0), 3, 1, 3, "2", 0, 1);
        Deliveries received;
        std::mutex mutex;
        std::vector<TimedReply> all;
        std::atomic<bool> stop{false};
        std::atomic<int> successes{0};
        std::vector<std::thread> clients;
        for (int t = 0; t < int(teams.size()); ++t) {
            for (const std::string& who : teams[std::size_t(t)]) {
                clients.emplace_back([&, t, who] {
                    while (!stop) {
                        const auto r = TimedFetch(service.port(), who, keys);
                        if (r.reply.status == 200) {
                            received.add(t, who, RunningService::ShopIds(r.reply));
                            ++successes;
                        }
                        {
                            std::lock_guard lock(mutex);
                            all.push_back(r);
                        }
                        std::this_thread::sleep_for(std::chrono::milliseconds(20));
                    }
                });
            }
        }
        auto stopClients = qScopeGuard([&] {
            stop = true;
            for (auto& c : clients)
                if (c.joinable())
                    c.join();
        });
        QTRY_VERIFY_WITH_TIMEOUT(successes >= 100, 60000);
        QVERIFY(pg.primary->kill());
        const auto killed = Clock::now();
        QVERIFY(pg.standby->promote());
        const auto promoted = Clock::now();
        const int before = successes;
        QTRY_VERIFY_WITH_TIMEOUT(successes >= before + 100, 60000);
        stopClients.dismiss();
        stop = true;
        for (auto& c : clients)
            c.join();

        double longest = 0;
        std::optional<Clock::time_point> firstAfter;
        int failed = 0;
        for (const auto& r : all) {
            longest = std::max(longest, Seconds(r.end - r.start));
            if (r.reply.status != 200)
                ++failed;
            else if (r.start >= killed && (!firstAfter || r.end < *firstAfter))
                firstAfter = r.end;
        }
        QVERIFY(firstAfter.has_value());
        const auto twice = received.twice();
        QVERIFY2(twice.empty(), First(twice));
        const auto recorded =
            RecordedDeliveries(ReplicatedPostgres::On(store, pg.primary->port(), pg.standby->port()));
        const auto unrecorded = received.unrecorded(recorded);
        QVERIFY2(unrecorded.empty(), First(unrecorded));
        for (const auto& team : teams) {
            const auto shared = SharedWithinTeam(recorded, team);
            QVERIFY2(shared.empty(), First(shared));
        }
        qInfo(
            "failover: promotion done %.2f s after the kill; first fetch answered 200 %.2f s after the kill; "
            "longest request %.2f s; %d of %zu requests failed; %zu shops received, 0 twice",
            Seconds(promoted - killed), Seconds(*firstAfter - killed), longest, failed, all.size(),
            received.size());
    }
};

QTEST_GUILESS_MAIN(ShopServiceStallTest)
#include "test_shopservice_stall.moc"
