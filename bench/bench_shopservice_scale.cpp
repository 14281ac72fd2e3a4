// pelvanto-service at scale, on SQLite and on PostgreSQL:
//
//  load     open-loop Poisson arrivals at 100, 200 and 400 fetches/s, each on a new connection as
//           the program makes them, from 1,000 installations in 100 teams (team de-duplication on,
//           three in four fetches in the certification order, one in four at random over 3 days,
//           one in five for online keepers only); p50/p99 at each rate, then the saturation
//           throughput (32 clients, closed loop); one service instance and two sharing the store.
//  history  the same at 200 fetches/s before and after 10 million deliveries (10,000 for each of
//           1,000 other installations, on the 40 days before today) are written straight into the
//           store; the ratio of the costs per fetch.
//  holder   a fetch of 20 for a consumer already holding 9,000 of the day's 10,000 shops against a
//           fresh consumer's, in the certification order, at random, and for a team.
//
//   bench_shopservice_scale [--postgres URL] [--seconds N] [--only load,history,holder]
//                           [--store sqlite|postgresql]
//
// Without --postgres the PostgreSQL runs use a private server this program starts (flushing its
// commits to disk, as SQLite does, and compressing its log as README advises for a long history). Clients and services share this machine's cores: the load
// average and the processor time per fetch are printed with every figure.
#include "PostgresServer.h"

#include "ServiceBench.h"
#include "shopservice/base/Dates.h"
#include "shopservice/protocol/ShopService.h"
#include "shopservice/base/Signature.h"
#include "shopservice/sqlite/SqliteShopStore.h"
#include "shopservice/StoreFactory.h"
#include "shopservice/base/TimeZone.h"

#include <httplib.h>
#include <nlohmann/json.hpp>
#include <pqxx/pqxx>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace pelvanto::shopservice;
using namespace pelvanto::bench;
using Clock = std::chrono::steady_clock;

namespace {

// Measures fetch latency, throughput and processor cost of the shop service against SQLite and
// PostgreSQL, and checks them against fixed goals. Each section gets an empty database from
// Databases, opens the store code on it first so that the tables exist, and then fills it with
// direct SQL. The load and history sections run the services inside this process and send them
// HTTP requests through Run and Fetcher, while the holder section calls the store directly.
// Results travel as Figures to Print and as goal lines to Summary, which sets the exit status. The
// seeders rely on each other's numbering: shop ids follow the days in blocks of ShopsPerDay, and
// installations follow their teams in blocks of Members.
constexpr int ShopsPerDay = 10000;
constexpr int Teams = 100;
constexpr int Members = 10;

std::string LoadAverage()
{
    std::ifstream file("/proc/loadavg");
    std::string one, five;
    file >> one >> five;
    return one + " " + five;
}

double Seconds(Clock::time_point since)
{
    return std::chrono::duration<double>(Clock::now() - since).count();
}

// User plus system time of all threads of this process. The clients and the services share the
// process, so the figure covers both.
double ProcessCpuSeconds()
{
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Processor seconds of the PostgreSQL sessions on the database (its backends), read from /proc.
double BackendCpuSeconds(const std::string& database)
{
    // SQLite runs inside this process, so its work is already in ProcessCpuSeconds and there are
    // no sessions to add.
    if (database.rfind("postgresql://", 0) != 0)
        return 0;
    pqxx::connection c(database);
    pqxx::nontransaction n(c);
    double total = 0;
    // Leaves out the session asking the question. Only sessions open at this moment are summed, so
    // the difference of two calls is meaningful only while the same sessions stay connected.
    for (const auto& row : n.exec("SELECT pid FROM pg_stat_activity WHERE datname = current_database() "
                                  "AND pid <> pg_backend_pid()")) {
        // Reads the local /proc, so the figures are real only when the server runs on this
        // machine.
        std::ifstream file("/proc/" + row[0].as<std::string>() + "/stat");
        std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        // The program name in parentheses may itself contain spaces or parentheses, so the fields
        // are counted from the last closing one. A session that has ended gives an empty text and
        // is skipped.
        const auto close = text.rfind(')');
        if (close == std::string::npos)
            continue;
        // Skips the parenthesis and the space after it, so the first field read is number 3, the
        // process state.
        std::istringstream fields(text.substr(close + 2));
        std::string field;
        // Fields 14 and 15 are the user and system time in clock ticks. At 100 ticks a second, 250
        // ticks add 2.5 s.
        for (int i = 3; i <= 15 && fields >> field; ++i) {
            if (i == 14 || i == 15)
                total += std::atof(field.c_str()) / double(sysconf(_SC_CLK_TCK));
        }
    }
    return total;
}

// What the PostgreSQL server did: pages found in its buffer cache and pages it had to read from
// outside it, and the log it wrote (full-page images: pages written whole again on their first
// change after a checkpoint). Sessions report their counts when they end, so the figures for a run
// are read once the service has closed its sessions.
struct ServerWork
{
    // Holds the server's running totals when it comes from ServerCounters, and averages for one
    // fetch when it comes from perFetch.
    double hit = 0, read = 0, walBytes = 0, fullPages = 0;

    // Subtracts the start from this later reading and divides by the fetches between them. A run
    // without fetches is divided by 1 instead of 0.
    ServerWork perFetch(const ServerWork& start, long long fetches) const
    {
        const double n = double(std::max(1LL, fetches));
        return {(hit - start.hit) / n, (read - start.read) / n, (walBytes - start.walBytes) / n,
                (fullPages - start.fullPages) / n};
    }
};

// Waits for the other sessions on the database to leave, at most 100 times 100 ms, then reads the
// counters whether or not they have gone. It needs a PostgreSQL address, so callers test for that
// first.
ServerWork ServerCounters(const std::string& database)
{
    pqxx::connection c(database);
    pqxx::nontransaction n(c);
    // A session reports its counts before it leaves the list of sessions.
    for (int wait = 0; wait < 100 && n.exec1("SELECT COUNT(*) FROM pg_stat_activity WHERE datname = "
                                             "current_database() AND pid <> pg_backend_pid()")[0]
                                             .as<int>() > 0;
         ++wait)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // These two counters cover the current database only, while the log figures of the next query
    // cover the whole server. Other work on a shared server would show up in the latter.
    const pqxx::row blocks =
        n.exec1("SELECT blks_hit, blks_read FROM pg_stat_database WHERE datname = current_database()");
    const pqxx::row wal = n.exec1("SELECT wal_bytes, wal_fpi FROM pg_stat_wal");
    return {blocks[0].as<double>(), blocks[1].as<double>(), wal[0].as<double>(), wal[1].as<double>()};
}

// Expects figures already divided by perFetch. The cache size is asked from the server, so the
// line shows the setting in force.
void PrintServerWork(const std::string& database, const ServerWork& w)
{
    pqxx::connection c(database);
    pqxx::nontransaction n(c);
    std::printf("    server per fetch: %.0f pages from its cache (shared_buffers %s), %.2f from outside it; "
                "log %.1f kB, %.2f full-page images\n",
                w.hit, n.exec1("SHOW shared_buffers")[0].c_str(), w.read, w.walBytes / 1024, w.fullPages);
    std::fflush(stdout);
}

// Where the stores live: temporary SQLite files, schemas of one PostgreSQL database.
class Databases
{
public:
    // The address may be empty. fresh then starts a private server the first time a PostgreSQL
    // database is wanted, so a run on SQLite alone starts none.
    explicit Databases(std::string postgres) : m_postgres(std::move(postgres))
    {
        char pattern[] = "/tmp/bench_shopservice_scale.XXXXXX";
        m_dir = mkdtemp(pattern);
    }
    ~Databases() { std::system(("rm -rf '" + m_dir + "'").c_str()); }

    // Returns the path or address of an empty database, or an empty string if the private server
    // did not start. Callers leave their section on an empty result.
    std::string fresh(bool postgres)
    {
        // The counter separates the databases of this run, and the process id separates runs that
        // share one PostgreSQL database. The first name of process 4242 is bench1_4242.
        const std::string name = "bench" + std::to_string(++m_count) + "_" + std::to_string(getpid());
        if (!postgres)
            return m_dir + "/" + name + ".db";
        if (m_postgres.empty()) {
            auto& server = pelvanto::test::PostgresServer::Durable();
            if (!server.ok()) {
                std::fprintf(stderr, "bench_shopservice_scale: %s\n", server.error().c_str());
                return {};
            }
            // Kept for later calls, so all PostgreSQL sections use the same private server, each
            // in a schema of its own.
            m_postgres = server.database();
        }
        pqxx::connection c(m_postgres);
        pqxx::nontransaction n(c);
        n.exec("CREATE SCHEMA " + c.quote_name(name));
        // Makes each connection opened with this address work in the new schema, so unqualified
        // table names are found there. The equals sign inside the option is written %3D, as it is
        // part of a parameter's value. An address that already has parameters is extended with an
        // ampersand.
        return m_postgres + (m_postgres.find('?') == std::string::npos ? "?" : "&") +
               "options=-csearch_path%3D" + name;
    }

private:
    std::string m_postgres;
    std::string m_dir;
    int m_count = 0;
};

// Shops written straight into a store the service has created: perDay for each day from
// firstDaysAgo down to lastDaysAgo, ids from firstId on, in the day order. A third without goods,
// two in five with the keeper online, two in seven with the deposit.
void SeedShops(const std::string& database, int firstDaysAgo, int lastDaysAgo, long long firstId)
{
    // The tables must already exist, so callers open a store or a service on the database first.
    const auto start = Clock::now();
    long long id = firstId;
    if (database.rfind("postgresql://", 0) == 0) {
        pqxx::connection c(database);
        pqxx::work t(c);
        // Goes from the oldest day to the newest and moves the first id on by a whole day's shops,
        // so ids rise with the date as in the SQLite branch.
        for (int daysAgo = firstDaysAgo; daysAgo >= lastDaysAgo; --daysAgo, id += ShopsPerDay) {
            // The server makes the day's 10,000 rows itself from generate_series, with the same
            // formulas as the SQLite branch: n = 450 opens at 01:00:00 in both. A change to one
            // branch has to be made in the other as well. Only shuffle differs, as it comes from
            // the server's random() and not from a fixed seed.
            t.exec_params(
                "INSERT INTO shops(shop_id, nick, shop_name, certified_date, open_time, open_date, online, "
                "item_count, baby_id, guaranteed, guarantee_text, credit, entered_at, rank, seq, shuffle) "
                "SELECT $1::bigint + n, 'keeper' || ($1::bigint + n), 'shop ' || n, $2, "
                "$2 || ' ' || to_char(make_time(n * 8 / 3600 % 24, n * 8 / 60 % 60, n * 8 % 60), "
                "'HH24:MI:SS'), "
                "$2, (n % 5 < 2)::int, CASE WHEN n % 3 = 0 THEN 0 ELSE n % 40 + 1 END, '', (n % 7 < 2)::int, "
                "'', '0', $2 || ' 23:00:00', (n * 7919) % 1000, 0, floor(random() * 2147483648)::bigint "
                "FROM generate_series(0, $3 - 1) n",
                id, IsoDay(daysAgo), ShopsPerDay);
            t.exec_params("INSERT INTO shop_days(day, last_seq) VALUES($1, 0) ON CONFLICT DO NOTHING",
                          IsoDay(daysAgo));
        }
        t.commit();
        pqxx::nontransaction n(c);
        // Gives the planner statistics on the new rows now, so the measured queries are not
        // planned as if the table were still empty.
        n.exec("ANALYZE shops");
    } else {
        sqlite3* db = nullptr;
        sqlite3_open(database.c_str(), &db);
        // One transaction for all rows. Otherwise each insert would be committed on its own and
        // the seeding would take far longer.
        sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
        sqlite3_stmt* insert = nullptr;
        sqlite3_prepare_v2(
            db,
            "INSERT INTO shops(shop_id, nick, shop_name, certified_date, open_time, open_date, "
            "online, item_count, baby_id, guaranteed, guarantee_text, credit, entered_at, rank, seq, "
            "shuffle) VALUES(?1, ?2, ?3, ?4, ?5, ?4, ?6, ?7, '', ?8, '', '0', ?9, ?10, 0, ?11)",
            -1, &insert, nullptr);
        sqlite3_stmt* day = nullptr;
        sqlite3_prepare_v2(db, "INSERT OR IGNORE INTO shop_days(day, last_seq) VALUES(?1, 0)", -1, &day,
                           nullptr);
        std::mt19937 random(7);
        for (int daysAgo = firstDaysAgo; daysAgo >= lastDaysAgo; --daysAgo) {
            const std::string date = IsoDay(daysAgo);
            for (int n = 0; n < ShopsPerDay; ++n, ++id) {
                char time[32];
                // Opening times are 8 seconds apart: the last shop, n = 9,999, opens at 22:13:12,
                // before the entry time of 23:00:00.
                std::snprintf(time, sizeof time, "%s %02d:%02d:%02d", date.c_str(), n * 8 / 3600 % 24,
                              n * 8 / 60 % 60, n * 8 % 60);
                const std::string nick = "keeper" + std::to_string(id), name = "shop " + std::to_string(n);
                const std::string entered = date + " 23:00:00";
                sqlite3_bind_int64(insert, 1, id);
                // The text is copied by SQLite because the bindings outlive these strings, which
                // end with each pass of the loop.
                sqlite3_bind_text(insert, 2, nick.c_str(), -1, SQLITE_TRANSIENT);
                sqlite3_bind_text(insert, 3, name.c_str(), -1, SQLITE_TRANSIENT);
                sqlite3_bind_text(insert, 4, date.c_str(), -1, SQLITE_TRANSIENT);
                sqlite3_bind_text(insert, 5, time, -1, SQLITE_TRANSIENT);
                // Remainders by 5, 3 and 7 share no factor, so the three properties combine in all
                // ways. Over any 105 consecutive shops each combination appears in its exact
                // share.
                sqlite3_bind_int(insert, 6, n % 5 < 2);
                sqlite3_bind_int(insert, 7, n % 3 == 0 ? 0 : n % 40 + 1);
                sqlite3_bind_int(insert, 8, n % 7 < 2);
                sqlite3_bind_text(insert, 9, entered.c_str(), -1, SQLITE_TRANSIENT);
                sqlite3_bind_int(insert, 10, int((long long)n * 7919 % 1000));
                sqlite3_bind_int64(insert, 11, (long long)(random() % 2147483648ULL));
                sqlite3_step(insert);
                sqlite3_reset(insert);
            }
            sqlite3_bind_text(day, 1, date.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_step(day);
            sqlite3_reset(day);
        }
        sqlite3_finalize(insert);
        sqlite3_finalize(day);
        sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
        // Follows the commit, as a checkpoint cannot run inside the open write transaction. It
        // writes the seeded pages into the database file, so that work is not left for the
        // measured fetches.
        sqlite3_exec(db, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr);
        sqlite3_close(db);
    }
    // From 40 days ago to today is 41 days, which gives 410,000 shops.
    std::printf("  seeded %lld shops (%d days) in %.1f s\n", id - firstId, firstDaysAgo - lastDaysAgo + 1,
                Seconds(start));
}

// ids and team run in parallel, one entry for each installation. team holds an index into teamId,
// which has one entry for each team with the id the store gave it.
struct Consumers
{
    std::vector<std::string> ids;
    std::vector<int> team; // index 0..Teams-1 of each installation's team
    std::vector<long long> teamId;
};

// 1,000 installations in 100 teams of 10, made through the store as the back office makes them.
Consumers MakeConsumers(ShopStore& store, unsigned prefix)
{
    Consumers c;
    std::string error;
    for (int t = 0; t < Teams; ++t) {
        // The prefix keeps the names apart when two groups are made in one store, as the history
        // section does. The lookup by name below needs them to be unique.
        const std::string name = "bench-" + std::to_string(prefix) + "-" + std::to_string(t);
        store.createTeam(name, error);
        // The id is found by the team's name and stays 0 if no team has it.
        long long teamId = 0;
        for (const Team& team : store.teams())
            teamId = team.name == name ? team.id : teamId;
        c.teamId.push_back(teamId);
        for (int m = 0; m < Members; ++m) {
            char id[17];
            // Two groups of 8 hex digits, 16 characters and the terminator. With prefix 0xb0000,
            // team 3, member 7 is number 37 and becomes 000b000000000025. SeedHistory gets team
            // and member back from this number.
            std::snprintf(id, sizeof id, "%08x%08x", prefix, unsigned(t * Members + m));
            store.touchInstallation(id, Zone().nowText());
            store.assignInstallation(id, teamId);
            c.ids.push_back(id);
            c.team.push_back(t);
        }
    }
    return c;
}

// 10,000 deliveries for each installation, written straight into the store: the shops of the 40
// days before today (ids 1 to 400,000), each team holding a quarter of them and its members
// disjoint tenths of that, with the teams' claims and the back office's counts to match.
void SeedHistory(const std::string& database, const Consumers& c)
{
    const auto start = Clock::now();
    constexpr int PerInstallation = 10000, Days = 40;
    // Team 5, member 2, j = 3 gives 4 * 32 + 1 + 1 = 130. The highest id is 4 * 99,999 + 3 + 1 =
    // 400,000, so today's shops, which start at 400,001, are never touched. Teams whose numbers
    // leave the same remainder by 4 hold the same shops, which is allowed as claims belong to a
    // team. The SQL below repeats this formula and has to change with it.
    auto shopOf = [](int team, int member, int j) { return 4LL * (10LL * j + member) + team % 4 + 1; };
    if (database.rfind("postgresql://", 0) == 0) {
        pqxx::connection conn(database);
        {
            pqxx::work t(conn);
            // The commit of this bulk load does not wait for its log to reach the disk. LOCAL ends
            // the setting with the transaction, so later commits are made as usual.
            t.exec("SET LOCAL synchronous_commit = off");
            // Builds three PostgreSQL array literals of equal length. The values are hex digits
            // and numbers, so they need no quoting.
            std::string ids = "{", teams = "{", indexes = "{";
            for (std::size_t i = 0; i < c.ids.size(); ++i) {
                ids += (i ? "," : "") + c.ids[i];
                teams += (i ? "," : "") + std::to_string(c.teamId[std::size_t(c.team[i])]);
                indexes += (i ? "," : "") + std::to_string(i);
            }
            ids += "}";
            teams += "}";
            indexes += "}";
            // unnest turns the arrays into one row for each installation. The column n is its
            // index, from which the next statements take the member as n % 10 and the team as n /
            // 10: 52 is member 2 of team 5.
            t.exec_params("CREATE TEMPORARY TABLE members AS SELECT * FROM unnest($1::text[], $2::bigint[], "
                          "$3::int[]) AS m(id, team_id, n)",
                          ids, teams, indexes);
            // The day of shop 1, 40 days ago. SeedShops has to have been run from the same day
            // with first id 1, or the deliveries would carry the wrong dates.
            const std::string first = IsoDay(Days);
            // Shop id 1 + k (k < 400,000) opened on day k / 10,000 after the first day; written in
            // key order, installation by installation.
            t.exec_params("INSERT INTO deliveries(installation_id, shop_id, team_id, delivered_at, day) "
                          "SELECT m.id, s.id, m.team_id, s.d || ' 12:00:00', s.d FROM members m "
                          "CROSS JOIN generate_series(0, $2 - 1) j CROSS JOIN LATERAL "
                          "(SELECT 4 * (10 * j + m.n % 10) + (m.n / 10) % 4 + 1 AS id, "
                          "($1::date + (4 * (10 * j + m.n % 10) + (m.n / 10) % 4) / 10000)::text AS d) s",
                          first, PerInstallation);
            // Writes a team's claims from the formula and not from the deliveries. All members
            // together cover every value of k from 0 to 99,999, so one row for each team is
            // enough, and DISTINCT ON picks its first member. That makes 100,000 claims a team and
            // 10 million in all.
            t.exec(
                "INSERT INTO team_claims(team_id, shop_id) "
                "SELECT m.team_id, 4 * k + (m.n / 10) % 4 + 1 FROM (SELECT DISTINCT ON (team_id) team_id, n "
                "FROM members ORDER BY team_id, n) m CROSS JOIN generate_series(0, 99999) k "
                "ON CONFLICT DO NOTHING");
            t.exec(
                "UPDATE installations i SET delivered = delivered + 10000 FROM members m WHERE m.id = i.id");
            // A member's shops lie 40 ids apart, so of each day's 10,000 ids it holds 250. Over 40
            // days that is the 10,000 added to delivered above.
            t.exec_params(
                "INSERT INTO delivery_days(day, installation_id, shops) "
                "SELECT ($1::date + d)::text, m.id, 250 FROM members m CROSS JOIN generate_series(0, 39) d "
                "ON CONFLICT DO NOTHING",
                first);
            t.commit();
        }
        std::printf("  seeded 10,000,000 deliveries and their claims in %.1f s\n", Seconds(start));
        const auto vacuum = Clock::now();
        // VACUUM cannot run inside a transaction block, so these statements go out one by one,
        // after the load has been committed.
        pqxx::nontransaction n(conn);
        n.exec("VACUUM (ANALYZE) deliveries");
        n.exec("VACUUM (ANALYZE) team_claims");
        // A history that grew over months has been written out long ago: no backlog of the bulk
        // load's pages may compete with the fetches' commits for the disk.
        n.exec("CHECKPOINT");
        std::printf("  vacuumed, analysed and checkpointed in %.1f s\n", Seconds(vacuum));
        const pqxx::row counted =
            n.exec1("SELECT (SELECT COUNT(*) FROM deliveries), (SELECT COUNT(*) FROM team_claims), "
                    "pg_database_size(current_database())");
        std::printf("  the store holds %lld deliveries and %lld team claims (%.2f GB)\n",
                    counted[0].as<long long>(), counted[1].as<long long>(), counted[2].as<double>() / 1e9);
        return;
    }
    sqlite3* db = nullptr;
    sqlite3_open(database.c_str(), &db);
    // A lock held by another connection is waited for up to 60 s instead of making the statement
    // fail at once.
    sqlite3_busy_timeout(db, 60000);
    sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    sqlite3_stmt* delivery = nullptr;
    sqlite3_prepare_v2(db,
                       "INSERT INTO deliveries(installation_id, shop_id, team_id, delivered_at, day) "
                       "VALUES(?1, ?2, ?3, ?4, ?5)",
                       -1, &delivery, nullptr);
    sqlite3_stmt* claim = nullptr;
    sqlite3_prepare_v2(db, "INSERT OR IGNORE INTO team_claims(team_id, shop_id) VALUES(?1, ?2)", -1, &claim,
                       nullptr);
    sqlite3_stmt* count = nullptr;
    // Writes the final 250 directly, where counting up delivery by delivery would take 10 million
    // more updates.
    sqlite3_prepare_v2(db,
                       "INSERT OR IGNORE INTO delivery_days(day, installation_id, shops) VALUES(?1, ?2, 250)",
                       -1, &count, nullptr);
    // Entry 0 is 40 days ago and entry 39 is yesterday, the same order as the shop ids.
    std::vector<std::string> days;
    for (int d = 0; d < Days; ++d)
        days.push_back(IsoDay(Days - d));
    for (std::size_t i = 0; i < c.ids.size(); ++i) {
        // Relies on MakeConsumers adding exactly Members installations for each team, one team
        // after the other.
        const int team = c.team[i], member = int(i) % Members;
        const long long teamId = c.teamId[std::size_t(team)];
        for (int j = 0; j < PerInstallation; ++j) {
            const long long shop = shopOf(team, member, j);
            // Ids start at 1, hence the subtraction: shop 10,000 belongs to day 0 and shop 10,001
            // to day 1.
            const std::string& day = days[std::size_t((shop - 1) / ShopsPerDay)];
            const std::string at = day + " 12:00:00";
            // The ids and days are not changed until the last step, so SQLite may use them in
            // place. The text in at is rebuilt for each delivery and has to be copied.
            sqlite3_bind_text(delivery, 1, c.ids[i].c_str(), -1, SQLITE_STATIC);
            sqlite3_bind_int64(delivery, 2, shop);
            sqlite3_bind_int64(delivery, 3, teamId);
            sqlite3_bind_text(delivery, 4, at.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(delivery, 5, day.c_str(), -1, SQLITE_STATIC);
            sqlite3_step(delivery);
            sqlite3_reset(delivery);
        }
        for (const std::string& day : days) {
            sqlite3_bind_text(count, 1, day.c_str(), -1, SQLITE_STATIC);
            sqlite3_bind_text(count, 2, c.ids[i].c_str(), -1, SQLITE_STATIC);
            sqlite3_step(count);
            sqlite3_reset(count);
        }
    }
    // The claims in key order: each team's shops.
    for (int team = 0; team < Teams; ++team) {
        std::vector<long long> shops;
        for (int member = 0; member < Members; ++member)
            for (int j = 0; j < PerInstallation; ++j)
                shops.push_back(shopOf(team, member, j));
        // The members' shops interleave, so they are sorted to be inserted in rising order.
        std::sort(shops.begin(), shops.end());
        for (const long long shop : shops) {
            sqlite3_bind_int64(claim, 1, c.teamId[std::size_t(team)]);
            sqlite3_bind_int64(claim, 2, shop);
            sqlite3_step(claim);
            sqlite3_reset(claim);
        }
    }
    sqlite3_stmt* total = nullptr;
    sqlite3_prepare_v2(db, "UPDATE installations SET delivered = delivered + 10000 WHERE id = ?1", -1, &total,
                       nullptr);
    for (const std::string& id : c.ids) {
        sqlite3_bind_text(total, 1, id.c_str(), -1, SQLITE_STATIC);
        sqlite3_step(total);
        sqlite3_reset(total);
    }
    sqlite3_finalize(total);
    sqlite3_finalize(delivery);
    sqlite3_finalize(claim);
    sqlite3_finalize(count);
    // The result is kept because the whole load depends on it. If the commit fails, SQLite's
    // message is printed in place of "committed".
    const int committed = sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    std::printf("  seeded 10,000,000 deliveries and their claims in %.1f s (%s)\n", Seconds(start),
                committed == SQLITE_OK ? "committed" : sqlite3_errmsg(db));
    const auto checkpoint = Clock::now();
    sqlite3_exec(db, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr);
    std::printf("  checkpointed in %.1f s\n", Seconds(checkpoint));
    sqlite3_stmt* counted = nullptr;
    sqlite3_prepare_v2(db, "SELECT (SELECT COUNT(*) FROM deliveries), (SELECT COUNT(*) FROM team_claims)", -1,
                       &counted, nullptr);
    if (sqlite3_step(counted) == SQLITE_ROW)
        std::printf("  the store holds %lld deliveries and %lld team claims (%.2f GB)\n",
                    (long long)sqlite3_column_int64(counted, 0), (long long)sqlite3_column_int64(counted, 1),
                    double(std::ifstream(database, std::ios::ate | std::ios::binary).tellg()) / 1e9);
    sqlite3_finalize(counted);
    sqlite3_close(db);
}

// One or two service instances, each with a store of its own, on one database.
class Services
{
public:
    // Opens the stores and binds the services one by one and starts the threads only when all are
    // ready. Any failure ends the program. Port 0 asks the system for a free port, so the real one
    // is read back after binding.
    Services(const std::string& database, int instances)
    {
        ServiceSettings settings = ServiceSettings::Defaults();
        settings.accessLog = false;
        for (int i = 0; i < instances; ++i) {
            std::string error;
            m_stores.push_back(OpenStore(database, error, settings.workerThreads));
            if (!m_stores.back()) {
                std::fprintf(stderr, "bench_shopservice_scale: %s\n", error.c_str());
                std::exit(1);
            }
            // The service is given a reference to the store. The store is held by pointer, so it
            // stays where it is when the vector grows.
            m_services.push_back(std::make_unique<ShopService>(*m_stores.back(), settings, nullptr));
            if (!m_services.back()->bind("127.0.0.1", 0, error)) {
                std::fprintf(stderr, "bench_shopservice_scale: %s\n", error.c_str());
                std::exit(1);
            }
            m_ports.push_back(m_services.back()->port());
        }
        // Each thread refers to an element of m_services. The vector is complete by now, as a
        // later addition could move its elements while the threads use them.
        for (auto& s : m_services)
            m_threads.emplace_back([&s] { s->run(); });
    }
    // Tells all services to stop before joining any thread, as run would otherwise not return.
    // With PostgreSQL this is also what ends the stores' sessions, which ServerCounters waits for.
    ~Services()
    {
        for (auto& s : m_services)
            s->stop();
        for (auto& t : m_threads)
            t.join();
    }
    const std::vector<int>& ports() const { return m_ports; }
    // The first instance's store. Whatever is written through it reaches the others too, as they
    // share one database.
    ShopStore& store() { return *m_stores.front(); }
    // Writes per SQLite commit so far, over the instances (0 for PostgreSQL).
    SqliteShopStore::WriteCounts writeCounts() const
    {
        SqliteShopStore::WriteCounts total;
        for (const auto& store : m_stores) {
            // The cast gives null for any other kind of store, so the counts stay 0 there.
            if (const auto* sqlite = dynamic_cast<const SqliteShopStore*>(store.get())) {
                total.batches += sqlite->writeCounts().batches;
                total.writes += sqlite->writeCounts().writes;
            }
        }
        return total;
    }

private:
    // The stores are declared before the services and so are destroyed after them: a service never
    // outlives the store it refers to.
    std::vector<std::unique_ptr<ShopStore>> m_stores;
    std::vector<std::unique_ptr<ShopService>> m_services;
    std::vector<std::thread> m_threads;
    std::vector<int> m_ports;
};

struct Figures
{
    // These counts cover one run. duplicates is the number of shops a team received although it
    // already had them, and it should be 0.
    long long requests = 0, failed = 0, duplicates = 0, shops = 0;
    // seconds runs until the last fetch has finished, and the percentiles and max are in
    // milliseconds.
    double seconds = 0, p50 = 0, p99 = 0, max = 0;
    double cpuMs = 0;     // this process (clients and services) per request
    double backendMs = 0; // PostgreSQL's sessions per request
    double perCommit = 0; // SQLite: writes per commit
};

// Fetches from many threads, checking every reply: the shops each team received, none twice.
class Fetcher
{
public:
    // Keeps references to both arguments. The ports belong to a Services object, so a fetcher must
    // not be used once that object is gone, and HistorySection makes a new one after reopening the
    // services.
    Fetcher(const Consumers& consumers, const std::vector<int>& ports)
        : m_consumers(consumers), m_ports(ports)
    {
    }

    // One fetch as the program sends it, on a new connection; false when it failed.
    bool fetch(std::mt19937& random)
    {
        const std::size_t who =
            std::uniform_int_distribution<std::size_t>(0, m_consumers.ids.size() - 1)(random);
        const std::string& id = m_consumers.ids[who];
        // One throw decides both properties. 3, 7, 11, 15 and 19 ask for random days, a quarter of
        // the fetches, and 0 to 3 for online keepers only, a fifth. A 3 asks for both.
        const int dice = std::uniform_int_distribution<int>(0, 19)(random);
        const bool randomDays = dice % 4 == 3;
        const bool onlineOnly = dice < 4;
        const Signature s = ComputeSignature(std::time(nullptr), id, ServiceSettings::Defaults().signature);
        const std::string target = std::string(ShopService::FetchPath()) + "?date=" + ProgramToday() +
                                   "&l=" + (onlineOnly ? "1" : "3") + "&ym=" + id +
                                   "&system=" + (randomDays ? "5" : "1") +
                                   "&tianshu=3&max=20&lock=0&team=1&bb=3&xb=3&sign=" + s.sign +
                                   "&singkey=" + s.stamp + "&shoper=pelvanto";
        // An installation keeps to one instance. With two of them, members with even and odd
        // numbers go to different instances, so a team's fetches meet in the shared store and not
        // in one process.
        httplib::Client client("127.0.0.1", m_ports[who % m_ports.size()]);
        client.set_connection_timeout(30, 0);
        client.set_read_timeout(60, 0);
        const auto reply = client.Get(target);
        if (!reply || reply->status != 200)
            return false;
        // Parsing without exceptions turns a broken reply into a value that is not an object,
        // which the next test counts as a failure.
        const auto json = nlohmann::json::parse(reply->body, nullptr, false);
        if (!json.is_object() || !json["data"].is_array())
            return false;
        // The request and the parsing are done before the lock is taken, so threads wait for each
        // other only while the shops are recorded.
        std::lock_guard lock(m_mutex);
        auto& seen = m_teamShops[m_consumers.team[who]];
        for (const auto& e : json["data"]) {
            if (!e.contains("shop_id"))
                continue;
            // insert reports false when the team already has the shop, which counts as a
            // duplicate.
            m_duplicates += !seen.insert(e["shop_id"].get<long long>()).second;
            ++m_shops;
        }
        return true;
    }
    long long duplicates()
    {
        std::lock_guard lock(m_mutex);
        return m_duplicates;
    }
    long long shops()
    {
        std::lock_guard lock(m_mutex);
        return m_shops;
    }

private:
    const Consumers& m_consumers;
    const std::vector<int>& m_ports;
    std::mutex m_mutex;
    // Filled over the fetcher's whole life, warm-up included, so a shop given again in a later run
    // is noticed as well.
    std::map<int, std::set<long long>> m_teamShops;
    long long m_duplicates = 0, m_shops = 0;
};

// rate > 0: Poisson arrivals at that rate, each fetch's latency counted from its arrival (a fetch
// the clients could not send on time waits, as a user would); rate 0: `clients` fetching back to
// back (the saturation throughput).
Figures Run(Services& services, const std::string& database, Fetcher& fetcher, double rate, int clients,
            double seconds)
{
    // The whole schedule is worked out in advance, so slow replies cannot slow down the arrivals.
    std::vector<Clock::time_point> arrivals;
    // Lies 200 ms ahead, which gives the threads time to start before the first fetch is due.
    const auto begin = Clock::now() + std::chrono::milliseconds(200);
    if (rate > 0) {
        std::mt19937_64 random(42);
        // Exponential gaps make the arrivals a Poisson process. At 200/s the mean gap is 5 ms, so
        // 10 s hold about 2,000 fetches. The fixed seed repeats the same schedule for the same
        // rate and length, so runs being compared get the same bursts.
        std::exponential_distribution<double> gap(rate);
        for (double t = gap(random); t < seconds; t += gap(random))
            arrivals.push_back(begin +
                               std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(t)));
        // Replaces the caller's number. At 400/s, 256 threads keep up as long as a fetch takes
        // less than 256 / 400 = 0.64 s on average; beyond that, fetches start late and the wait is
        // counted.
        clients = 256;
    }
    std::atomic<std::size_t> next{0};
    std::mutex mutex;
    std::vector<double> latencies;
    std::atomic<long long> failed{0};
    // The fetcher, the stores and the processor times count on from run to run, so their values at
    // the start are taken here, before any thread exists, and subtracted at the end.
    const long long shopsBefore = fetcher.shops(), duplicatesBefore = fetcher.duplicates();
    const auto countsBefore = services.writeCounts();
    const double cpuBefore = ProcessCpuSeconds(), backendBefore = BackendCpuSeconds(database);
    const auto end =
        begin + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c) {
        threads.emplace_back([&, c] {
            // Each thread has its own seed, so they do not all fetch for the same installations in
            // step.
            std::mt19937 random(unsigned(c) * 7919u + 1u);
            // Latencies are gathered in each thread and merged once at its end, so the measured
            // fetches do not queue for the mutex.
            std::vector<double> mine;
            for (;;) {
                Clock::time_point due;
                if (rate > 0) {
                    // The shared counter hands each arrival to exactly one thread, in the order of
                    // the schedule.
                    const std::size_t i = next++;
                    if (i >= arrivals.size())
                        break;
                    due = arrivals[i];
                    // Returns at once when the time has passed. A fetch due at 1.000 s that finds
                    // a free thread at 1.030 s and is answered at 1.050 s counts as 50 ms, not 20.
                    std::this_thread::sleep_until(due);
                } else {
                    std::this_thread::sleep_until(begin);
                    due = Clock::now();
                    // No fetch starts after the end, but one already under way is finished and
                    // counted.
                    if (due >= end)
                        break;
                }
                // A failed fetch also adds its time to the latencies below, so requests includes
                // the failures.
                failed += !fetcher.fetch(random);
                mine.push_back(std::chrono::duration<double, std::milli>(Clock::now() - due).count());
            }
            std::lock_guard lock(mutex);
            latencies.insert(latencies.end(), mine.begin(), mine.end());
        });
    }
    for (auto& t : threads)
        t.join();
    Figures f;
    f.seconds = std::chrono::duration<double>(Clock::now() - begin).count();
    f.requests = (long long)latencies.size();
    f.failed = failed;
    f.duplicates = fetcher.duplicates() - duplicatesBefore;
    f.shops = fetcher.shops() - shopsBefore;
    f.p50 = Percentile(latencies, 0.5);
    f.p99 = Percentile(latencies, 0.99);
    f.max = Percentile(latencies, 1.0);
    // Divides by at least 1, so a run without requests gives a finite figure.
    f.cpuMs = (ProcessCpuSeconds() - cpuBefore) * 1000 / double(std::max(1LL, f.requests));
    f.backendMs = (BackendCpuSeconds(database) - backendBefore) * 1000 / double(std::max(1LL, f.requests));
    const auto counts = services.writeCounts();
    // Writes divided by commits during this run: 300 writes in 100 batches give 3.0. Without a new
    // batch, as always with PostgreSQL, it is 0.
    f.perCommit = counts.batches > countsBefore.batches ? double(counts.writes - countsBefore.writes) /
                                                              double(counts.batches - countsBefore.batches)
                                                        : 0;
    return f;
}

void Print(const std::string& what, const Figures& f, bool postgres)
{
    std::printf("  %-28s %6lld fetches in %5.1f s = %6.1f/s  p50 %7.1f ms  p99 %7.1f ms  max %7.1f ms  "
                "CPU/fetch %.2f ms",
                what.c_str(), f.requests, f.seconds, double(f.requests) / f.seconds, f.p50, f.p99, f.max,
                f.cpuMs);
    if (postgres)
        std::printf(" + server %.2f ms", f.backendMs);
    else
        std::printf(", %.1f fetches/commit", f.perCommit);
    std::printf("  failed %lld, team duplicates %lld  [load %s]\n", f.failed, f.duplicates,
                LoadAverage().c_str());
    std::fflush(stdout);
}

const char* Goal(bool met)
{
    return met ? "met" : "NOT met";
}

// ok starts as true and can only turn false. LoadSection also lowers it directly for rates that
// have no goal line of their own.
struct Summary
{
    std::vector<std::string> lines;
    bool ok = true;
    void add(const std::string& line, bool met)
    {
        lines.push_back(line + ": " + Goal(met));
        ok = ok && met;
    }
};

void LoadSection(bool postgres, Databases& databases, double seconds, Summary& summary)
{
    const char* store = postgres ? "PostgreSQL" : "SQLite";
    for (const int instances : {1, 2}) {
        const std::string database = databases.fresh(postgres);
        if (database.empty())
            return;
        std::printf("\nload: %s, %d service instance%s sharing the store (load %s, %u cores)\n", store,
                    instances, instances == 2 ? "s" : "", LoadAverage().c_str(),
                    std::thread::hardware_concurrency());
        // Comes before the seeding because opening the store creates the tables that SeedShops
        // writes to.
        Services services(database, instances);
        // Three days up to today, ids 1 to 30,000, which covers the days the random fetches draw
        // from.
        SeedShops(database, 2, 0, 1);
        const Consumers consumers = MakeConsumers(services.store(), 0xa0000 + unsigned(instances));
        Fetcher fetcher(consumers, services.ports());
        // The same fetcher is used from here on, so the shops handed out in the warm-up still
        // count when duplicates are looked for.
        Run(services, database, fetcher, 100, 0, 2); // warm-up
        for (const double rate : {100.0, 200.0, 400.0}) {
            const Figures f = Run(services, database, fetcher, rate, 0, seconds);
            Print("Poisson " + std::to_string(int(rate)) + "/s", f, postgres);
            // Only this rate has a latency goal. The others are printed, and need only be free of
            // failures and duplicates.
            if (rate == 200.0) {
                char line[160];
                std::snprintf(line, sizeof line, "%s, %d instance%s, 200/s: p99 %.1f ms < 50 ms", store,
                              instances, instances == 2 ? "s" : "", f.p99);
                summary.add(line, f.p99 < 50 && f.failed == 0 && f.duplicates == 0);
            }
            summary.ok = summary.ok && f.failed == 0 && f.duplicates == 0;
        }
        // Rate 0 selects the closed loop, in which the 32 clients each send their next fetch as
        // soon as the last is answered.
        const Figures saturated = Run(services, database, fetcher, 0, 32, seconds);
        Print("saturation (32 clients)", saturated, postgres);
        std::printf("  saturation throughput: %.0f fetches/s\n",
                    double(saturated.requests) / saturated.seconds);
    }
}

void HistorySection(bool postgres, Databases& databases, double seconds, Summary& summary)
{
    const char* store = postgres ? "PostgreSQL" : "SQLite";
    const std::string database = databases.fresh(postgres);
    if (database.empty())
        return;
    std::printf("\nhistory: %s, 1 instance, 200 fetches/s (load %s)\n", store, LoadAverage().c_str());
    // Held by pointer so that it can be closed and reopened: both the counting of the server's
    // work and the seeding of the history happen with no service running.
    auto services = std::make_unique<Services>(database, 1);
    SeedShops(database, 40, 0, 1); // ids 1..400,000 before today, 400,001.. today
    const Consumers fresh = MakeConsumers(services->store(), 0xb0000);
    // Created before the first run, so both runs see the same number of installations and teams.
    // Only the veterans receive the history later.
    const Consumers veterans = MakeConsumers(services->store(), 0xc0000);
    Fetcher freshFetcher(fresh, services->ports());
    // Each run is preceded by as long a run at the same rate, which brings the pages of the
    // consumers' claims into memory. The server's work is counted over both.
    if (postgres) {
        // Both start right after a checkpoint, as the history's seeding ends with one: in both, the
        // first change of each page after it is logged whole (a full-page image).
        pqxx::connection c(database);
        pqxx::nontransaction(c).exec("CHECKPOINT");
    }
    const ServerWork emptyStart = postgres ? ServerCounters(database) : ServerWork{};
    // Only the number of requests is kept from the warm-up, as the server's counters cover both
    // runs and have to be divided by both.
    const long long emptyWarmUp = Run(*services, database, freshFetcher, 200, 0, seconds).requests;
    const Figures before = Run(*services, database, freshFetcher, 200, 0, seconds);
    Print("empty history", before, postgres);
    // Ends the services' sessions, so their counts are complete when ServerCounters reads them.
    services.reset();
    if (postgres)
        PrintServerWork(database, ServerCounters(database).perFetch(emptyStart, emptyWarmUp + before.requests));
    SeedHistory(database, veterans);
    // Fresh stores, as in the first run, so nothing held in the old service objects carries over.
    services = std::make_unique<Services>(database, 1);
    Fetcher veteranFetcher(veterans, services->ports());
    const ServerWork historyStart = postgres ? ServerCounters(database) : ServerWork{};
    const long long historyWarmUp = Run(*services, database, veteranFetcher, 200, 0, seconds).requests;
    const Figures after = Run(*services, database, veteranFetcher, 200, 0, seconds);
    Print("10,000,000 deliveries", after, postgres);
    services.reset();
    if (postgres) {
        PrintServerWork(database,
                        ServerCounters(database).perFetch(historyStart, historyWarmUp + after.requests));
    }
    // Adds the server's processor time to this process's own. With SQLite the server part is 0.
    // The tiny lower bound prevents a division by zero.
    const double cost = (after.cpuMs + after.backendMs) / std::max(1e-9, before.cpuMs + before.backendMs);
    const double median = after.p50 / std::max(1e-9, before.p50);
    std::printf("  ratios, 10M history / empty: CPU per fetch %.2f, p50 %.2f, p99 %.2f\n", cost, median,
                after.p99 / std::max(1e-9, before.p99));
    char line[200];
    std::snprintf(line, sizeof line, "%s, 10M deliveries, 200/s: p99 %.1f ms < 50 ms", store, after.p99);
    summary.add(line, after.p99 < 50 && after.failed == 0 && after.duplicates == 0);
    std::snprintf(line, sizeof line,
                  "%s, 10M deliveries: CPU per fetch %.2fx, p50 %.2fx the empty history's <= 1.3x", store,
                  cost, median);
    // Both ratios have to hold. A cost rising from 3.0 ms to 3.6 ms is 1.2 and passes, 4.2 ms is
    // 1.4 and fails.
    summary.add(line, cost <= 1.3 && median <= 1.3);
}

// Store-level fetches of 20, timed one by one.
double TimedFetch(ShopStore& store, const std::string& who, int sort, bool team, int& got)
{
    // Sets up a fetch from today's shops, the only ones HolderSection seeds. It calls the store
    // directly, so the time holds no HTTP, signature or connection.
    FetchFilter f;
    f.date = IsoDay(0);
    f.lockDate = true;
    f.sort = sort;
    f.randomDays = 1;
    f.max = 20;
    f.team = team;
    std::string error;
    const auto start = Clock::now();
    // Hands back the number of shops received, so the caller can tell a full fetch from a short
    // one.
    got = int(store.deliverShops(who, f, IsoDay(0), Zone().nowText(), error).size());
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

void HolderSection(bool postgres, Databases& databases, Summary& summary)
{
    const char* store = postgres ? "PostgreSQL" : "SQLite";
    std::printf("\nholder: %s, fetches of 20 straight on the store, one at a time (load %s)\n", store,
                LoadAverage().c_str());
    struct Variant
    {
        const char* name;
        int sort;
        bool team;
    };
    for (const Variant v : {Variant{"certification order", 1, false}, Variant{"random recent days", 5, false},
                            Variant{"team, another member", 1, true}}) {
        const std::string database = databases.fresh(postgres);
        if (database.empty())
            return;
        std::string error;
        auto shopStore = OpenStore(database, error);
        // One day only, ids 1 to 10,000, so that 9,000 shops are exactly nine tenths of what can
        // be had.
        SeedShops(database, 0, 0, 1);
        constexpr int Holders = 5, Rounds = 40;
        // The builders fetch the first 9,000 shops and the holders are timed afterwards. Both are
        // the same installations except in the team variant, where the holder is a second member
        // of the builder's team.
        std::vector<std::string> holders, builders;
        for (int h = 0; h < Holders; ++h) {
            char id[17];
            std::snprintf(id, sizeof id, "00000000%08x", 0x100 + unsigned(h));
            builders.push_back(id);
            holders.push_back(id);
            if (v.team) {
                // The team's holding was built by one member; another one fetches.
                std::snprintf(id, sizeof id, "00000000%08x", 0x200 + unsigned(h));
                holders.back() = id;
                const std::string name = "holders-" + std::to_string(h);
                shopStore->createTeam(name, error);
                for (const Team& t : shopStore->teams()) {
                    if (t.name == name) {
                        for (const std::string& member : {builders.back(), holders.back()}) {
                            shopStore->touchInstallation(member, Zone().nowText());
                            shopStore->assignInstallation(member, t.id);
                        }
                    }
                }
            }
        }
        const auto build = Clock::now();
        int got = 0;
        // 10,000 * 9 / 10 / 20 = 450 fetches of 20 bring each builder to 9,000 shops.
        for (const std::string& builder : builders)
            for (int n = 0; n < ShopsPerDay * 9 / 10 / 20; ++n)
                TimedFetch(*shopStore, builder, v.sort, v.team, got);
        std::printf("  %s: %d consumers brought to 9,000 of the day's 10,000 shops in %.1f s\n", v.name,
                    Holders, Seconds(build));
        std::vector<double> holding, fresh;
        int short_ = 0;
        // Each holder takes 40 * 20 = 800 more shops during the timing and so goes from 9,000 to
        // 9,800. It never runs out of the day's 10,000, so every fetch can still be full.
        for (int round = 0; round < Rounds; ++round) {
            for (int h = 0; h < Holders; ++h) {
                // Holder and fresh consumer take turns, so a change in the machine's load touches
                // both sides of the ratio alike.
                holding.push_back(TimedFetch(*shopStore, holders[std::size_t(h)], v.sort, v.team, got));
                short_ += got != 20;
                char id[17];
                // round * Holders + h runs from 0 to 199, so each fresh consumer is used for one
                // fetch only and holds nothing before it.
                std::snprintf(id, sizeof id, "00000001%08x", unsigned(round * Holders + h));
                std::string freshId = id;
                if (v.team) {
                    // A member of a team that holds nothing.
                    const std::string name = "fresh-" + std::to_string(round * Holders + h);
                    shopStore->createTeam(name, error);
                    for (const Team& t : shopStore->teams()) {
                        if (t.name == name) {
                            shopStore->touchInstallation(freshId, Zone().nowText());
                            shopStore->assignInstallation(freshId, t.id);
                        }
                    }
                }
                // The team was created and joined before this call, so that work is not part of
                // the time.
                fresh.push_back(TimedFetch(*shopStore, freshId, v.sort, v.team, got));
                short_ += got != 20;
            }
        }
        const double ratio = Percentile(holding, 0.5) / std::max(1e-9, Percentile(fresh, 0.5));
        std::printf("  %s: holding 90%%..98%%: p50 %.2f ms p90 %.2f ms; fresh: p50 %.2f ms p90 %.2f ms; "
                    "ratio of the p50s %.2f; short fetches %d  [load %s]\n",
                    v.name, Percentile(holding, 0.5), Percentile(holding, 0.9), Percentile(fresh, 0.5),
                    Percentile(fresh, 0.9), ratio, short_, LoadAverage().c_str());
        char line[200];
        std::snprintf(line, sizeof line, "%s, %s: holder %.2fx a fresh consumer <= 1.5x", store, v.name,
                      ratio);
        // A short fetch fails the goal whatever the ratio, as a fetch that returns fewer shops may
        // be cheaper and would flatter the figure.
        summary.add(line, ratio <= 1.5 && short_ == 0);
        if (v.sort == 1 && !v.team) {
            // What a position saves: the holders' first fetch in an order they never walked.
            std::vector<double> first;
            // One fetch for each holder, five in all, as only the first in this order starts
            // without a position. 200 shops are still left to each, so 20 can be found.
            for (const std::string& holder : holders)
                first.push_back(TimedFetch(*shopStore, holder, 2, false, got));
            std::printf(
                "  for comparison, their first fetch in the entry-time order (no position yet): p50 %.2f "
                "ms, %.1fx a fresh consumer's\n",
                Percentile(first, 0.5), Percentile(first, 0.5) / std::max(1e-9, Percentile(fresh, 0.5)));
        }
    }
}

} // namespace

int main(int argc, char** argv)
{
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        // Clients and services share this process, so each connection takes two descriptors, and
        // up to 256 can be open at once. The soft limit is raised to at most 65,536 and never
        // above the hard limit.
        files.rlim_cur = std::min<rlim_t>(files.rlim_max, 65536);
        ::setrlimit(RLIMIT_NOFILE, &files);
    }
    std::string postgres;
    double seconds = 10;
    std::string only = "load,history,holder";
    std::string stores = "sqlite,postgresql";
    // Options come in pairs. An unknown one is skipped together with its value, and a last one
    // without a value is ignored.
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string key = argv[i];
        if (key == "--postgres")
            postgres = argv[i + 1];
        else if (key == "--seconds")
            seconds = std::atof(argv[i + 1]);
        else if (key == "--only")
            only = argv[i + 1];
        else if (key == "--store")
            stores = argv[i + 1];
    }
    std::printf("bench_shopservice_scale: %u cores, load average %s, %.0f s per measured run\n",
                std::thread::hardware_concurrency(), LoadAverage().c_str(), seconds);
    // Lives until main returns, so the temporary directory is removed only after all sections are
    // done with their files.
    Databases databases(postgres);
    Summary summary;
    for (const bool pg : {false, true}) {
        // The lists are searched as plain text, so order and separators do not matter:
        // "postgresql,sqlite" selects both.
        if (stores.find(pg ? "postgresql" : "sqlite") == std::string::npos)
            continue;
        if (only.find("load") != std::string::npos)
            LoadSection(pg, databases, seconds, summary);
        if (only.find("history") != std::string::npos)
            HistorySection(pg, databases, seconds, summary);
        if (only.find("holder") != std::string::npos)
            HolderSection(pg, databases, summary);
    }
    std::printf("\ngoals (load average now %s):\n", LoadAverage().c_str());
    for (const std::string& line : summary.lines)
        std::printf("  %s\n", line.c_str());
    // 2 means that a goal was missed, or that a load run had failed fetches or duplicates.
    return summary.ok ? 0 : 2;
}
