// pelvanto-service's backup of an SQLite store of 1 million deliveries, against the executable:
//
//  - the store: 400,000 shops over the 40 days up to today, 100 installations in 10 teams of 10,
//    each holding 10,000 deliveries (1,000,000 in all, with the teams' claims and the back
//    office's counts to match), written straight into a store the service made;
//  - "backup" with the service idle, then "backup" while 16 clients fetch steadily, 200 fetches/s
//    in all (a signed fetch of up to 20 shops on a new connection each, team de-duplication on),
//    with the fetches' p50/p99 and rate before and during the backup, and their ratios;
//  - "restore" of the copy with the service stopped.
//
//   bench_shopservice_backup [--clients N] [--rate FETCHES_PER_SECOND (0: as fast as they go)]
//                            [--seconds S]
//
// The store has just been written, so it is in the page cache, as a served store mostly is.
//
// Clients, service and backup share this machine's cores: the load average is printed.
#include "ServiceBench.h"
#include "shopservice/base/Dates.h"
#include "shopservice/settings/ServiceSettings.h"
#include "shopservice/protocol/ShopService.h"
#include "shopservice/base/Signature.h"
#include "shopservice/StoreFactory.h"
#include "shopservice/base/TimeZone.h"

#include <httplib.h>
#include <sqlite3.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

using namespace pelvanto::shopservice;
using namespace pelvanto::bench;
using Clock = std::chrono::steady_clock;

namespace {

// Seeds an SQLite store, runs the service's executable on it, and times the backup and restore
// commands against that store. Seed lets the store code create the tables and teams, then closes
// it and fills in the rows over a raw connection. Service forks the server and learns its port
// from its first output line, while Run starts a command and waits for it to end. The client
// threads in main add their timings to one vector under a mutex until the done flag is set, and
// main reads that vector only after joining them. The order matters: seeding ends before the
// service starts, and the service stops before the restore.
constexpr int Days = 40, ShopsPerDay = 10000, Teams = 10, Members = 10, PerInstallation = 10000;

double Seconds(Clock::time_point since)
{
    return std::chrono::duration<double>(Clock::now() - since).count();
}

// Gives the 1 and 5 minute averages, the first two fields of /proc/loadavg. If the file cannot be
// read, both strings stay empty and a single space comes back.
std::string LoadAverage()
{
    std::ifstream file("/proc/loadavg");
    std::string one, five;
    file >> one >> five;
    return one + " " + five;
}

// A path that cannot be examined counts as 0 bytes, so a write-ahead log that does not exist is
// printed as 0.0 MB.
long long FileSize(const std::string& path)
{
    struct stat st
    {
    };
    return ::stat(path.c_str(), &st) == 0 ? (long long)st.st_size : 0;
}

// A failing statement is reported on stderr with SQLite's message and the seeding goes on.
void Exec(sqlite3* db, const char* sql)
{
    if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK)
        std::fprintf(stderr, "bench_shopservice_backup: %s: %s\n", sql, sqlite3_errmsg(db));
}

// The store, with the installations' ids.
std::vector<std::string> Seed(const std::string& database)
{
    const auto start = Clock::now();
    std::vector<std::string> ids;
    std::vector<long long> teamIds;
    {
        std::string error;
        // This inner block ends before the raw connection is opened, so the store object has been
        // destroyed by the time the bulk inserts start.
        auto store = OpenStore(database, error);
        if (!store) {
            std::fprintf(stderr, "bench_shopservice_backup: %s\n", error.c_str());
            std::exit(1);
        }
        for (int t = 0; t < Teams; ++t) {
            const std::string name = "team " + std::to_string(t);
            store->createTeam(name, error);
            long long teamId = 0;
            // createTeam's result is not used for the id, which is found by the team's name
            // instead. It stays 0 if no team has that name.
            for (const Team& team : store->teams())
                teamId = team.name == name ? team.id : teamId;
            teamIds.push_back(teamId);
            for (int m = 0; m < Members; ++m) {
                char id[17];
                // The id is 4 + 6 + 6 = 16 characters plus the terminator, which fills the array
                // exactly. Team 3, member 7 becomes bac0000003000007.
                std::snprintf(id, sizeof id, "bac0%06x%06x", unsigned(t), unsigned(m));
                store->touchInstallation(id, Zone().nowText());
                store->assignInstallation(id, teamId);
                // Ids are added team by team, so member m of team t is at index t * Members + m.
                // The loop that writes the deliveries depends on this order.
                ids.push_back(id);
            }
        }
    }
    sqlite3* db = nullptr;
    sqlite3_open(database.c_str(), &db);
    // Waits up to 60 s for a lock held by another connection instead of failing at once with
    // SQLITE_BUSY.
    sqlite3_busy_timeout(db, 60000);
    // Takes the write lock at the start, and keeps the whole seeding in one transaction: without
    // it each insert would be a commit of its own.
    Exec(db, "BEGIN IMMEDIATE");
    sqlite3_stmt* shop = nullptr;
    // Parameter 4 is used twice, so a shop's certified_date and open_date are the same day.
    sqlite3_prepare_v2(
        db,
        "INSERT INTO shops(shop_id, nick, shop_name, certified_date, open_time, open_date, "
        "online, item_count, baby_id, guaranteed, guarantee_text, credit, entered_at, rank, seq, "
        "shuffle) VALUES(?1, ?2, ?3, ?4, ?5, ?4, ?6, ?7, '', ?8, '', '0', ?9, ?10, 0, ?11)",
        -1, &shop, nullptr);
    sqlite3_stmt* day = nullptr;
    sqlite3_prepare_v2(db, "INSERT OR IGNORE INTO shop_days(day, last_seq) VALUES(?1, 0)", -1, &day, nullptr);
    // The fixed seed gives the same shuffle values on each run, which keeps the stores of two runs
    // comparable.
    std::mt19937 random(7);
    long long id = 1;
    // Indexed by shop id. Ids start at 1, so slot 0 stays empty and the size needs the extra one.
    std::vector<std::string> dayOf(std::size_t(Days * ShopsPerDay) + 1);
    // The oldest day comes first, so ids rise with the date: 1 to 10,000 opened 39 days ago,
    // 390,001 to 400,000 today.
    for (int daysAgo = Days - 1; daysAgo >= 0; --daysAgo) {
        const std::string date = IsoDay(daysAgo);
        for (int n = 0; n < ShopsPerDay; ++n, ++id) {
            char time[32];
            // Shops open 8 seconds apart from midnight. Shop 450 gives 3,600 s, so 01:00:00, and
            // the last one, 9,999, gives 79,992 s, so 22:13:12. That stays within the day and
            // before the 23:00:00 entry time below.
            std::snprintf(time, sizeof time, "%s %02d:%02d:%02d", date.c_str(), n * 8 / 3600 % 24,
                          n * 8 / 60 % 60, n * 8 % 60);
            const std::string nick = "keeper" + std::to_string(id), name = "shop " + std::to_string(n);
            const std::string entered = date + " 23:00:00";
            sqlite3_bind_int64(shop, 1, id);
            // SQLITE_TRANSIENT makes SQLite copy the text. Bindings survive sqlite3_reset, while
            // these strings end with the loop pass.
            sqlite3_bind_text(shop, 2, nick.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(shop, 3, name.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(shop, 4, date.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(shop, 5, time, -1, SQLITE_TRANSIENT);
            sqlite3_bind_int(shop, 6, n % 5 < 2);
            // Every third shop has no goods. The others have 1 to 40: n = 40 gives 1 and n = 79
            // gives 40.
            sqlite3_bind_int(shop, 7, n % 3 == 0 ? 0 : n % 40 + 1);
            sqlite3_bind_int(shop, 8, n % 7 < 2);
            sqlite3_bind_text(shop, 9, entered.c_str(), -1, SQLITE_TRANSIENT);
            // 7919 shares no factor with 1000, so 1,000 consecutive shops take each rank from 0 to
            // 999 once: n = 1 gives 919, n = 2 gives 838. Each day thus has ten shops at every
            // rank.
            sqlite3_bind_int(shop, 10, int((long long)n * 7919 % 1000));
            sqlite3_bind_int64(shop, 11, (long long)(random() % 2147483648ULL));
            sqlite3_step(shop);
            sqlite3_reset(shop);
            dayOf[std::size_t(id)] = date;
        }
        sqlite3_bind_text(day, 1, date.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_step(day);
        sqlite3_reset(day);
    }
    // Statements have to be finalized before the end, as sqlite3_close refuses to close a
    // connection that still has some.
    sqlite3_finalize(shop);
    sqlite3_finalize(day);

    // Member m of team t holds shop 4 (10 j + m) + t % 4 + 1 for each j < 10,000: disjoint within a
    // team, spread over the 40 days.
    auto shopOf = [](int team, int member, int j) { return 4LL * (10LL * j + member) + team % 4 + 1; };
    sqlite3_stmt* delivery = nullptr;
    sqlite3_prepare_v2(db,
                       "INSERT INTO deliveries(installation_id, shop_id, team_id, delivered_at, day) "
                       "VALUES(?1, ?2, ?3, ?4, ?5)",
                       -1, &delivery, nullptr);
    sqlite3_stmt* claim = nullptr;
    sqlite3_prepare_v2(db, "INSERT OR IGNORE INTO team_claims(team_id, shop_id) VALUES(?1, ?2)", -1, &claim,
                       nullptr);
    sqlite3_stmt* perDay = nullptr;
    // The first delivery of an installation for a day inserts a count of 1 and each later one adds
    // 1. A member's shops lie 40 ids apart, so every one of the 40 days ends at 10,000 / 40 = 250.
    sqlite3_prepare_v2(db,
                       "INSERT INTO delivery_days(day, installation_id, shops) VALUES(?1, ?2, 1) "
                       "ON CONFLICT(day, installation_id) DO UPDATE SET shops = shops + 1",
                       -1, &perDay, nullptr);
    for (int t = 0; t < Teams; ++t) {
        const long long teamId = teamIds[std::size_t(t)];
        // Collects the shops of all ten members, 100,000 for the team, so that they can be sorted
        // before they are inserted.
        std::vector<long long> claims;
        for (int m = 0; m < Members; ++m) {
            const std::string& installation = ids[std::size_t(t * Members + m)];
            for (int j = 0; j < PerInstallation; ++j) {
                // Team 1, member 2, j = 3 gives 4 * 32 + 1 + 1 = 130. The highest possible id is 4
                // * 99,999 + 3 + 1 = 400,000, the last entry of dayOf.
                const long long s = shopOf(t, m, j);
                const std::string& d = dayOf[std::size_t(s)];
                const std::string at = d + " 12:00:00";
                // SQLITE_STATIC avoids a copy and is allowed because ids and dayOf keep these
                // strings unchanged past the last step. The text in at lives for one pass only, so
                // it is copied.
                sqlite3_bind_text(delivery, 1, installation.c_str(), -1, SQLITE_STATIC);
                sqlite3_bind_int64(delivery, 2, s);
                sqlite3_bind_int64(delivery, 3, teamId);
                sqlite3_bind_text(delivery, 4, at.c_str(), -1, SQLITE_TRANSIENT);
                sqlite3_bind_text(delivery, 5, d.c_str(), -1, SQLITE_STATIC);
                sqlite3_step(delivery);
                sqlite3_reset(delivery);
                sqlite3_bind_text(perDay, 1, d.c_str(), -1, SQLITE_STATIC);
                sqlite3_bind_text(perDay, 2, installation.c_str(), -1, SQLITE_STATIC);
                sqlite3_step(perDay);
                sqlite3_reset(perDay);
                claims.push_back(s);
            }
        }
        std::sort(claims.begin(), claims.end());
        for (const long long s : claims) {
            sqlite3_bind_int64(claim, 1, teamId);
            sqlite3_bind_int64(claim, 2, s);
            sqlite3_step(claim);
            sqlite3_reset(claim);
        }
    }
    sqlite3_finalize(delivery);
    sqlite3_finalize(claim);
    sqlite3_finalize(perDay);
    // Counts the rows just written instead of assuming 10,000, so the totals agree with the
    // deliveries table.
    Exec(db,
         "UPDATE installations SET delivered = (SELECT COUNT(*) FROM deliveries d WHERE d.installation_id = "
         "installations.id)");
    Exec(db, "COMMIT");
    // Has to follow the commit, as a checkpoint cannot run inside the open write transaction. It
    // moves the log into the database file and empties it, so the size printed below covers the
    // seeded rows.
    Exec(db, "PRAGMA wal_checkpoint(TRUNCATE)");
    sqlite3_stmt* counted = nullptr;
    sqlite3_prepare_v2(db, "SELECT (SELECT COUNT(*) FROM deliveries), (SELECT COUNT(*) FROM team_claims)", -1,
                       &counted, nullptr);
    if (sqlite3_step(counted) == SQLITE_ROW)
        std::printf(
            "store: %lld deliveries, %lld team claims, %d shops, %zu installations; %.1f MB; seeded in "
            "%.1f s\n",
            (long long)sqlite3_column_int64(counted, 0), (long long)sqlite3_column_int64(counted, 1),
            Days * ShopsPerDay, ids.size(), double(FileSize(database)) / 1e6, Seconds(start));
    sqlite3_finalize(counted);
    sqlite3_close(db);
    return ids;
}

// A program run to its end: its exit status and standard output, and the wall time.
struct Ran
{
    // Stays -1 when the pipe cannot be made or the program was ended by a signal. 127 means that
    // it could not be executed.
    int status = -1;
    std::string output;
    double seconds = 0;
};

// Forks, sends the child's standard output into a pipe and executes the first argument as a path,
// with no search of PATH. The child's stderr is left as it is, so its error messages still reach
// the terminal.
Ran Run(const std::vector<std::string>& arguments)
{
    const auto start = Clock::now();
    int out[2];
    if (::pipe(out) != 0)
        return {};
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(out[1], STDOUT_FILENO);
        ::close(out[0]);
        std::vector<char*> argv;
        for (const std::string& a : arguments)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(out[1]);
    Ran ran;
    char buffer[4096];
    ssize_t n = 0;
    // The output is read to its end before waitpid. Waiting first could hang for good, as a child
    // that fills the pipe blocks until somebody reads. The end is seen only because the parent has
    // closed its own write end.
    while ((n = ::read(out[0], buffer, sizeof buffer)) > 0)
        ran.output.append(buffer, std::size_t(n));
    ::close(out[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ran.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    ran.seconds = Seconds(start);
    while (!ran.output.empty() && ran.output.back() == '\n')
        ran.output.pop_back();
    return ran;
}

// The service serving the store, until stopped.
class Service
{
public:
    // Returns once the service has printed its first line or has exited. A failed start leaves the
    // port at 0, which main checks.
    explicit Service(const std::string& database)
    {
        int out[2];
        if (::pipe(out) != 0)
            return;
        m_pid = ::fork();
        if (m_pid == 0) {
            ::dup2(out[1], STDOUT_FILENO);
            ::close(out[0]);
            // The access log would only slow the clients' machine.
            const std::string conf = database + ".conf";
            // The unnamed stream is closed at the end of this statement, so the setting is on disk
            // before execl replaces the process and drops any unwritten buffer.
            std::ofstream(conf) << "access_log = off\n";
            ::execl(PELVANTO_SERVICE_EXECUTABLE, "pelvanto-service", "--listen", "127.0.0.1:0", "--database",
                    database.c_str(), "--config", conf.c_str(), nullptr);
            ::_exit(127);
        }
        ::close(out[1]);
        std::string line;
        char c = 0;
        // Reads one byte at a time to stop right at the first newline. If the child exits without
        // printing, read returns 0 and the loop ends too.
        while (::read(out[0], &c, 1) == 1 && c != '\n')
            line += c;
        ::close(out[0]);
        const auto colon = line.rfind(':');
        m_port = colon == std::string::npos ? 0 : std::atoi(line.c_str() + colon + 1);
    }
    ~Service() { stop(); }
    int port() const { return m_port; }
    void stop()
    {
        // Makes a second call harmless, as when the destructor follows an explicit stop. It also
        // keeps kill from being called with -1, which would signal every process this user may
        // signal.
        if (m_pid <= 0)
            return;
        ::kill(m_pid, SIGTERM);
        ::waitpid(m_pid, nullptr, 0);
        m_pid = -1;
    }

private:
    pid_t m_pid = -1;
    int m_port = 0;
};

// The time of the reply and the latency. The time of sending is not stored but worked out as
// arrived minus ms.
struct Fetch
{
    Clock::time_point arrived;
    double ms;
};

} // namespace

int main(int argc, char** argv)
{
    int clients = 16;
    double seconds = 5, rate = 200;
    // Options come in pairs. An unknown one is skipped with its value, and a last one without a
    // value is ignored.
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!std::strcmp(argv[i], "--clients"))
            clients = std::atoi(argv[i + 1]);
        else if (!std::strcmp(argv[i], "--rate"))
            rate = std::atof(argv[i + 1]);
        else if (!std::strcmp(argv[i], "--seconds"))
            seconds = std::atof(argv[i + 1]);
    }
    char pattern[] = "/tmp/bench_shopservice_backup.XXXXXX";
    const std::string dir = ::mkdtemp(pattern);
    const std::string database = dir + "/shops.db";
    const std::vector<std::string> ids = Seed(database);
    std::printf("machine: %u cores, load average %s\n", std::thread::hardware_concurrency(),
                LoadAverage().c_str());

    Service service(database);
    if (service.port() <= 0) {
        std::fprintf(stderr, "bench_shopservice_backup: the service did not start\n");
        return 1;
    }
    const std::string exe = PELVANTO_SERVICE_EXECUTABLE;
    const Ran idle = Run({exe, "backup", "--database", database, dir + "/idle.db"});
    std::printf("backup, service idle: exit %d, %.2f s wall\n  %s\n", idle.status, idle.seconds,
                idle.output.c_str());

    std::mutex mutex;
    std::vector<Fetch> fetches;
    std::atomic<bool> done{false};
    std::atomic<long long> shops{0}, failed{0};
    const std::string keys =
        "date=" + ProgramToday() + "&l=3&system=1&tianshu=3&max=20&lock=0&team=1&bb=3&xb=3";
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c) {
        threads.emplace_back([&, c] {
            // Steps of 7 through the 100 installations: clients 0, 1 and 2 take 0, 7 and 14, and
            // client 15 takes 105 % 100 = 5. As 7 and 100 share no factor, the first 100 clients
            // all differ.
            const std::string& who = ids[std::size_t(c * 7) % ids.size()];
            // Each client's share of the rate, on a fixed schedule.
            const auto interval = std::chrono::duration_cast<Clock::duration>(
                std::chrono::duration<double>(rate > 0 ? double(clients) / rate : 0));
            // Spreads the clients' starts over one interval. With 16 clients at 200 fetches/s the
            // interval is 80 ms and the clients start 5 ms apart.
            auto next = Clock::now() + interval * c / clients;
            while (!done) {
                if (rate > 0) {
                    std::this_thread::sleep_until(next);
                    // Advances from the schedule and not from the end of the last fetch, so a
                    // client that fell behind sends at once until it has caught up.
                    next += interval;
                }
                const auto s =
                    ComputeSignature(std::time(nullptr), who, ServiceSettings::Defaults().signature);
                const std::string target = std::string(ShopService::FetchPath()) + "?" + keys + "&ym=" + who +
                                           "&sign=" + s.sign + "&singkey=" + s.stamp + "&shoper=pelvanto";
                // Taken before the client object exists, so the latency includes making the
                // connection.
                const auto start = Clock::now();
                httplib::Client client("127.0.0.1", service.port());
                client.set_read_timeout(30, 0);
                auto reply = client.Get(target);
                const auto arrived = Clock::now();
                // Failed fetches are only counted. They add no latency, so the percentiles
                // describe successful ones.
                if (!reply || reply->status != 200) {
                    ++failed;
                    continue;
                }
                std::size_t n = 0;
                for (std::size_t at = reply->body.find("\"shop_id\""); at != std::string::npos;
                     at = reply->body.find("\"shop_id\"", at + 1))
                    ++n;
                shops += (long long)n;
                std::lock_guard lock(mutex);
                fetches.push_back(
                    {arrived, std::chrono::duration<double, std::milli>(arrived - start).count()});
            }
        });
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    // The clients have been running for the given seconds by now. This moment separates the
    // fetches before the backup from those during it.
    const auto began = Clock::now();
    const Ran loaded = Run({exe, "backup", "--database", database, dir + "/loaded.db"});
    const auto ended = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    done = true;
    for (auto& t : threads)
        t.join();

    std::vector<double> before, during;
    // Leaves out the first fifth of the time before the backup as warm-up: with 5 s, only the
    // replies of the last 4 s count.
    const auto warm =
        began - std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds * 0.8));
    // Sorted by when the reply came, not when the fetch was sent. Replies from the warm-up or
    // after the backup's end go into neither list.
    for (const Fetch& f : fetches) {
        if (f.arrived >= warm && f.arrived < began)
            before.push_back(f.ms);
        else if (f.arrived >= began && f.arrived < ended)
            during.push_back(f.ms);
    }
    const double beforeSpan = std::chrono::duration<double>(began - warm).count();
    const double duringSpan = std::chrono::duration<double>(ended - began).count();
    std::printf(
        "backup under %d clients fetching steadily (%s): exit %d, %.2f s wall, load average %s\n  %s\n",
        clients, rate > 0 ? (std::to_string(int(rate)) + " fetches/s").c_str() : "as fast as they go",
        loaded.status, loaded.seconds, LoadAverage().c_str(), loaded.output.c_str());
    {
        // Opens the copy itself and counts its rows, so the report does not rest on the command's
        // exit status alone. If the query cannot be prepared, q is null and no line is printed.
        sqlite3* db = nullptr;
        sqlite3_open_v2((dir + "/loaded.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
        sqlite3_stmt* q = nullptr;
        sqlite3_prepare_v2(db, "SELECT COUNT(*) FROM deliveries", -1, &q, nullptr);
        if (q && sqlite3_step(q) == SQLITE_ROW)
            std::printf("  the copy holds %lld deliveries\n", (long long)sqlite3_column_int64(q, 0));
        sqlite3_finalize(q);
        sqlite3_close(db);
    }
    // The slowest fetches during the backup, by when they were sent after it began.
    std::vector<Fetch> slowest;
    for (const Fetch& f : fetches) {
        if (f.arrived >= began && f.arrived < ended)
            slowest.push_back(f);
    }
    std::sort(slowest.begin(), slowest.end(), [](const Fetch& a, const Fetch& b) { return a.ms > b.ms; });
    std::printf("  slowest fetches during it:");
    // A reply 1.30 s into the backup that took 300 ms was sent at +1.00 s. The offset is negative
    // for a fetch sent before the backup began.
    for (std::size_t i = 0; i < std::min<std::size_t>(5, slowest.size()); ++i)
        std::printf(" %.1f ms (sent at +%.2f s)", slowest[i].ms,
                    std::chrono::duration<double>(slowest[i].arrived - began).count() - slowest[i].ms / 1000);
    std::printf("\n");
    const double rateBefore = double(before.size()) / beforeSpan,
                 rateDuring = double(during.size()) / duringSpan;
    std::printf("  fetches before: %zu in %.1f s (%.0f/s), p50 %.1f ms, p99 %.1f ms\n", before.size(),
                beforeSpan, rateBefore, Percentile(before, 0.5), Percentile(before, 0.99));
    std::printf("  fetches during: %zu in %.1f s (%.0f/s), p50 %.1f ms, p99 %.1f ms\n", during.size(),
                duringSpan, rateDuring, Percentile(during, 0.5), Percentile(during, 0.99));
    std::printf(
        "  during/before: rate %.2fx, p50 %.2fx, p99 %.2fx; %lld shops delivered, %lld failed fetches\n",
        rateBefore > 0 ? rateDuring / rateBefore : 0,
        Percentile(before, 0.5) > 0 ? Percentile(during, 0.5) / Percentile(before, 0.5) : 0,
        Percentile(before, 0.99) > 0 ? Percentile(during, 0.99) / Percentile(before, 0.99) : 0, shops.load(),
        failed.load());
    std::printf("  copy %.1f MB = %.2fx the store file (%.1f MB, its log %.1f MB at the end)\n",
                double(FileSize(dir + "/loaded.db")) / 1e6,
                double(FileSize(dir + "/loaded.db")) / double(std::max(1LL, FileSize(database))),
                double(FileSize(database)) / 1e6, double(FileSize(database + "-wal")) / 1e6);

    // Waits for the service to exit, so the restore below does not replace a store that is still
    // being served.
    service.stop();
    const Ran restored = Run({exe, "restore", "--database", database, dir + "/loaded.db"});
    std::printf("restore, service stopped: exit %d, %.2f s wall\n  %s\n", restored.status, restored.seconds,
                restored.output.c_str());
    std::system(("rm -rf '" + dir + "'").c_str());
    // Only the three commands decide the exit status. Failed fetches are printed but do not change
    // it.
    return idle.status == 0 && loaded.status == 0 && restored.status == 0 ? 0 : 1;
}
