/*
 * Keeps shops, teams, installations, deliveries and the operator message in PostgreSQL, behind a
 * small pool of connections. Each public method borrows one connection through a Lease, runs one
 * transaction on it and turns exceptions into its own failure value. open() has to succeed first,
 * since it creates the tables that the prepared statements of each pooled connection refer to.
 * Deliveries are the central part: deliverShops picks shops the installation, or its team, has not
 * had yet and records them in the same transaction, under an advisory lock that makes members of
 * one team take turns.
 */
#include "shopservice/PostgresShopStore.h"

#include "shopservice/Dates.h"

#include <pqxx/pqxx>

#include <cstdlib>

namespace pelvanto::shopservice {
namespace {

// IF NOT EXISTS lets open() run this at each start without touching existing data; it also means
// that a column added here does not reach a table that already exists. Dates and times are TEXT
// and are compared as text, which works only while they are written as "YYYY-MM-DD HH:MM:SS" with
// leading zeros. No foreign keys tie the tables together, so the methods below keep team ids valid
// themselves.
const char* const Schema = R"sql(
CREATE TABLE IF NOT EXISTS shops(
    shop_id BIGINT PRIMARY KEY,
    nick TEXT NOT NULL,
    shop_name TEXT NOT NULL DEFAULT '',
    certified_date TEXT NOT NULL,
    open_time TEXT NOT NULL,
    open_date TEXT NOT NULL,
    online INTEGER NOT NULL DEFAULT 0,
    item_count INTEGER NOT NULL DEFAULT 0,
    baby_id TEXT NOT NULL DEFAULT '',
    guaranteed INTEGER NOT NULL DEFAULT 0,
    guarantee_text TEXT NOT NULL DEFAULT '',
    credit TEXT NOT NULL DEFAULT '0',
    entered_at TEXT NOT NULL,
    rank INTEGER NOT NULL DEFAULT 0);
CREATE INDEX IF NOT EXISTS shops_by_certified ON shops(open_date, certified_date, open_time, shop_id);
CREATE INDEX IF NOT EXISTS shops_by_entered ON shops(open_date, entered_at, shop_id);
CREATE INDEX IF NOT EXISTS shops_by_rank ON shops(open_date, rank, shop_id);
CREATE INDEX IF NOT EXISTS shops_by_opened ON shops(open_date, open_time, shop_id);
CREATE TABLE IF NOT EXISTS teams(
    id BIGSERIAL PRIMARY KEY,
    name TEXT NOT NULL UNIQUE);
CREATE TABLE IF NOT EXISTS installations(
    id TEXT PRIMARY KEY,
    team_id BIGINT,
    first_seen TEXT NOT NULL,
    last_seen TEXT NOT NULL,
    message_seen BIGINT NOT NULL DEFAULT 0);
CREATE INDEX IF NOT EXISTS installations_by_first_seen ON installations(first_seen);
CREATE INDEX IF NOT EXISTS installations_by_team ON installations(team_id);
CREATE TABLE IF NOT EXISTS deliveries(
    installation_id TEXT NOT NULL,
    shop_id BIGINT NOT NULL,
    team_id BIGINT,
    delivered_at TEXT NOT NULL,
    day TEXT NOT NULL,
    PRIMARY KEY(installation_id, shop_id));
CREATE INDEX IF NOT EXISTS deliveries_by_team ON deliveries(team_id, shop_id);
CREATE INDEX IF NOT EXISTS deliveries_by_day ON deliveries(day, installation_id);
CREATE TABLE IF NOT EXISTS meta(
    key TEXT PRIMARY KEY,
    value TEXT NOT NULL);
)sql";

// Every instance takes this lock while it creates the tables, so two starting at once do not
// collide on the catalog.
const long long SchemaLock = 0x50454c56414e544fLL;

// ShopFromRow reads these by position, so a column added, removed or moved here needs the same
// change there. The blank at the end separates the list from the FROM that follows it.
#define SHOP_COLUMNS                                                                                         \
    "s.shop_id, s.nick, s.shop_name, s.certified_date, s.open_time, s.online, s.item_count, s.baby_id, "     \
    "s.guaranteed, s.guarantee_text, s.credit, s.entered_at, s.rank "

// $1..$2 opening dates, $3 online, $4 goods, $5 deposit (3 = either), $6 installation,
// $7 team (-1 = none: a plain NOT EXISTS lets the planner probe the index per candidate, where
// "OR" would make it hash every delivery of the team), $8 limit.
#define SELECT_CANDIDATES(DATES)                                                                             \
    "SELECT " SHOP_COLUMNS "FROM shops s WHERE " DATES " "                                                   \
    "AND ($3 = 3 OR s.online = $3) "                                                                         \
    "AND ($4 = 3 OR ($4 = 1 AND s.item_count > 0) OR ($4 = 0 AND s.item_count = 0)) "                        \
    "AND ($5 = 3 OR s.guaranteed = $5) "                                                                     \
    "AND NOT EXISTS (SELECT 1 FROM deliveries t WHERE t.team_id = $7 AND t.shop_id = s.shop_id) "            \
    "AND NOT EXISTS (SELECT 1 FROM deliveries d WHERE d.installation_id = $6 AND d.shop_id = s.shop_id) "
// The opening dates $1..$2. Each order walks its index (open_date, order columns) backwards from
// the newest date and stops at the limit: the date asked for first, earlier days filling up.
#define IN_RANGE "s.open_date BETWEEN $1 AND $2"

// A statement to prepare on each pooled connection, and the name exec_prepared calls it by.
struct Statement
{
    const char* name;
    const char* sql;
};

// The orderings by certification, entry, rank and opening time each match an index of the schema,
// column for column after open_date; shop_id at the end settles ties. A changed order needs its
// index changed too, or the query has to sort all candidates before it can stop at the limit.
const Statement Statements[] = {
    {"by_certified", SELECT_CANDIDATES(IN_RANGE) "ORDER BY s.open_date DESC, s.certified_date DESC, "
                                                 "s.open_time DESC, s.shop_id DESC LIMIT $8"},
    {"by_entered",
     SELECT_CANDIDATES(IN_RANGE) "ORDER BY s.open_date DESC, s.entered_at DESC, s.shop_id DESC LIMIT $8"},
    {"by_rank",
     SELECT_CANDIDATES(IN_RANGE) "ORDER BY s.open_date DESC, s.rank DESC, s.shop_id DESC LIMIT $8"},
    {"by_opened",
     SELECT_CANDIDATES(IN_RANGE) "ORDER BY s.open_date DESC, s.open_time DESC, s.shop_id DESC LIMIT $8"},
    {"at_random", SELECT_CANDIDATES(IN_RANGE) "ORDER BY random() LIMIT $8"},
    {"team_of", "SELECT COALESCE(team_id, 0) FROM installations WHERE id = $1"},
    // $2 is an array literal of shop ids: one statement for the whole delivery.
    {"insert_deliveries", "INSERT INTO deliveries(installation_id, shop_id, team_id, delivered_at, day) "
                          "SELECT $1, id, NULLIF($3::bigint, 0), $4, $5 FROM unnest($2::bigint[]) AS id"},
    {"touch", "INSERT INTO installations(id, first_seen, last_seen) VALUES($1, $2, $2) "
              "ON CONFLICT(id) DO UPDATE SET last_seen = excluded.last_seen"},
    // A known shop is updated but keeps entered_at: it was entered (录入) when first imported.
    {"upsert_shop",
     "INSERT INTO shops(shop_id, nick, shop_name, certified_date, open_time, open_date, online, item_count, "
     "baby_id, guaranteed, guarantee_text, credit, entered_at, rank) "
     "VALUES($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13, $14) ON CONFLICT(shop_id) DO UPDATE SET "
     "nick = excluded.nick, shop_name = excluded.shop_name, certified_date = excluded.certified_date, "
     "open_time = excluded.open_time, open_date = excluded.open_date, online = excluded.online, "
     "item_count = excluded.item_count, baby_id = excluded.baby_id, guaranteed = excluded.guaranteed, "
     "guarantee_text = excluded.guarantee_text, credit = excluded.credit, "
     "rank = excluded.rank"},
    {"get_meta", "SELECT value FROM meta WHERE key = $1"},
    {"set_meta",
     "INSERT INTO meta(key, value) VALUES($1, $2) ON CONFLICT(key) DO UPDATE SET value = excluded.value"},
    {"lock", "SELECT pg_advisory_xact_lock($1::bigint)"},
};

// The advisory lock key of a team or of a lone installation.
long long LockKey(const std::string& installationId, long long teamId)
{
    // Members of a team share one key, so their deliveries run one after another.
    if (teamId != 0)
        return teamId;
    // Installation ids are 16 hex digits: their value, kept negative so it never meets a team id.
    unsigned long long value = std::strtoull(installationId.c_str(), nullptr, 16);
    // The shift halves the value so that it fits a signed number, and the extra 1 keeps an id of
    // zero off key 0. An id ending in 5 after zeros gives 5 >> 1 = 2 and key -3; the id ending in
    // 4 gets the same key, which costs only a needless wait.
    return -static_cast<long long>(value >> 1) - 1;
}

// Takes the columns in the order of SHOP_COLUMNS. The two flags are stored as INTEGER, so they are
// read as numbers and compared with 0.
Shop ShopFromRow(const pqxx::row& r)
{
    Shop s;
    s.shopId = r[0].as<long long>();
    s.nick = r[1].as<std::string>();
    s.shopName = r[2].as<std::string>();
    s.certifiedDate = r[3].as<std::string>();
    s.openTime = r[4].as<std::string>();
    s.online = r[5].as<int>() != 0;
    s.itemCount = r[6].as<int>();
    s.babyId = r[7].as<std::string>();
    s.guaranteed = r[8].as<int>() != 0;
    s.guaranteeText = r[9].as<std::string>();
    s.credit = r[10].as<std::string>();
    s.enteredAt = r[11].as<std::string>();
    s.rank = r[12].as<int>();
    return s;
}

// Reads inside the caller's transaction. A key that is absent and a key with an empty value both
// come back as an empty string.
std::string MetaValue(pqxx::transaction_base& t, const std::string& key)
{
    const pqxx::result r = t.exec_prepared("get_meta", key);
    return r.empty() ? std::string() : r[0][0].as<std::string>();
}

} // namespace

struct PostgresShopStore::Connection
{
    // Connects at once and throws when that fails; Lease turns the exception into a null
    // connection.
    explicit Connection(const std::string& connectionString) : connection(connectionString) {}
    pqxx::connection connection;
};

// One borrowed connection; goes back to the pool when done, or is dropped when it failed.
class PostgresShopStore::Lease
{
public:
    // Blocks while all connections are lent out, with no time limit. A method that holds a Lease
    // must therefore not call another method that takes one: with a pool of one it would wait for
    // itself.
    explicit Lease(PostgresShopStore& store) : m_store(store)
    {
        std::unique_lock lock(store.m_mutex);
        store.m_returned.wait(lock, [&] { return !store.m_idle.empty() || store.m_open < store.m_poolSize; });
        // Reusing an idle connection leaves m_open as it is, because m_open counts idle and lent
        // connections together.
        if (!store.m_idle.empty()) {
            m_connection = std::move(store.m_idle.back());
            store.m_idle.pop_back();
            return;
        }
        // The place is claimed before the lock is released, so that other threads cannot open more
        // than m_poolSize connections in the meantime. Connecting can be slow, and without the
        // unlock nobody could return or borrow a connection during it.
        ++store.m_open;
        lock.unlock();
        try {
            m_connection = store.connect();
        } catch (...) {
            m_connection.reset();
        }
        // Gives the claimed place back and wakes one waiter, which may then try to connect itself.
        // Without this each failed attempt would shrink the pool for good.
        if (!m_connection) {
            std::lock_guard relock(store.m_mutex);
            --store.m_open;
            store.m_returned.notify_one();
        }
    }
    // Callers declare the Lease before their transaction, so the transaction ends, rolling back if
    // it was not committed, before the connection gets here. Keep that order: otherwise another
    // thread could borrow a connection with a transaction still open on it.
    ~Lease()
    {
        std::lock_guard lock(m_store.m_mutex);
        if (m_connection && m_connection->connection.is_open())
            m_store.m_idle.push_back(std::move(m_connection));
        else if (m_connection)
            --m_store.m_open; // broken: the next lease connects afresh
        m_store.m_returned.notify_one();
    }
    // Null when no connection could be made.
    pqxx::connection* get() { return m_connection ? &m_connection->connection : nullptr; }

private:
    // The store must outlive its leases, since the destructor locks the store's mutex.
    PostgresShopStore& m_store;
    // Owned by the lease while borrowed; null if connecting failed.
    std::unique_ptr<Connection> m_connection;
};

// Connects to nothing yet. A pool size below 1 is raised to 1, as the first Lease would otherwise
// wait forever.
PostgresShopStore::PostgresShopStore(std::string connectionString, int poolSize, StoreTimeouts timeouts)
    : m_connectionString(std::move(connectionString)), m_poolSize(poolSize < 1 ? 1 : poolSize),
      m_timeouts(timeouts)
{
}

PostgresShopStore::~PostgresShopStore() = default;

// Throws on failure; the caller has already counted the connection in m_open.
std::unique_ptr<PostgresShopStore::Connection> PostgresShopStore::connect()
{
    auto c = std::make_unique<Connection>(m_connectionString);
    // Prepared statements belong to one session, so a fresh connection needs all of them. The
    // server checks them against the tables, which must exist by now.
    for (const Statement& s : Statements)
        c->connection.prepare(s.name, s.sql);
    // For the session: a statement or a lock wait past these fails instead of holding the request.
    auto seconds = [](int value) { return value > 0 ? std::to_string(value) + "s" : std::string("0"); };
    // With both limits at 0 or less the session keeps the server's own settings. If just one is
    // positive, the other is sent as "0", which turns that limit off: 15 and 0 become "15s" and
    // "0".
    if (m_timeouts.statementSeconds > 0 || m_timeouts.lockSeconds > 0) {
        pqxx::nontransaction session(c->connection);
        // The last argument, false, makes the settings last for the session; true would drop them
        // at the end of the transaction.
        session.exec_params(
            "SELECT set_config('statement_timeout', $1, false), set_config('lock_timeout', $2, false)",
            seconds(m_timeouts.statementSeconds), seconds(m_timeouts.lockSeconds));
    }
    return c;
}

// Uses a plain connection for the schema rather than a Lease, because connect() prepares
// statements that need the tables. The session time limits are not set on it, so they do not cut
// short the wait for another instance.
bool PostgresShopStore::open(std::string& error)
{
    try {
        pqxx::connection c(m_connectionString);
        pqxx::work t(c);
        // Held until the transaction ends. An instance that waited here then finds the tables in
        // place, and its CREATE statements do nothing.
        t.exec_params("SELECT pg_advisory_xact_lock($1::bigint)", SchemaLock);
        t.exec(Schema);
        t.commit();
    } catch (const std::exception& e) {
        error = std::string("PostgreSQL: ") + e.what();
        // Server messages end in a line break, which would split a log line.
        while (!error.empty() && error.back() == '\n')
            error.pop_back();
        return false;
    }
    // Proves that a pooled connection works, prepared statements included; it then stays idle for
    // the first request.
    Lease lease(*this);
    if (!lease.get()) {
        error = "PostgreSQL: cannot connect";
        return false;
    }
    return true;
}

// Queries the server instead of only looking at the connection, since an idle one may have been
// cut off without the client noticing. Like other calls it waits its turn when the pool is fully
// lent out.
bool PostgresShopStore::healthy(std::string& error)
{
    Lease lease(*this);
    try {
        // Thrown so that a missing connection takes the same path to the error text as a failed
        // query.
        if (!lease.get())
            throw std::runtime_error("cannot connect");
        pqxx::read_transaction t(*lease.get());
        t.exec1("SELECT 1");
        return true;
    } catch (const std::exception& e) {
        error = std::string("PostgreSQL: ") + e.what();
        while (!error.empty() && error.back() == '\n')
            error.pop_back();
        return false;
    }
}

// One transaction for the whole list: either all shops are stored and their number is returned, or
// none and 0. An empty list returns 0 as well, with error untouched, so compare the result with
// the list's size. If an id occurs twice, the later entry wins.
int PostgresShopStore::importShops(const std::vector<Shop>& shops, std::string& error)
{
    Lease lease(*this);
    try {
        if (!lease.get())
            throw std::runtime_error("cannot connect");
        pqxx::work t(*lease.get());
        for (const Shop& s : shops) {
            // The order is that of $1 to $14 in upsert_shop; the flags go as numbers to match
            // their INTEGER columns.
            t.exec_prepared("upsert_shop", s.shopId, s.nick, s.shopName, s.certifiedDate, s.openTime,
                            s.openDate(), int(s.online), s.itemCount, s.babyId, int(s.guaranteed),
                            s.guaranteeText, s.credit, s.enteredAt, s.rank);
        }
        t.commit();
        return int(shops.size());
    } catch (const std::exception& e) {
        error = std::string("PostgreSQL: ") + e.what();
        return 0;
    }
}

// Returns 0 for an empty table and also when the store cannot be read.
long long PostgresShopStore::shopCount()
{
    Lease lease(*this);
    try {
        if (!lease.get())
            return 0;
        pqxx::read_transaction t(*lease.get());
        return t.exec1("SELECT COUNT(*) FROM shops")[0].as<long long>();
    } catch (const std::exception&) {
        return 0;
    }
}

// Empty when no day has been recorded, and also on failure.
std::string PostgresShopStore::lastDemoDay()
{
    Lease lease(*this);
    try {
        if (!lease.get())
            return {};
        pqxx::read_transaction t(*lease.get());
        return MetaValue(t, "last_demo_day");
    } catch (const std::exception&) {
        return {};
    }
}

// Failure is not reported; the day recorded earlier then stays in place.
void PostgresShopStore::setLastDemoDay(const std::string& day)
{
    Lease lease(*this);
    try {
        if (!lease.get())
            return;
        pqxx::work t(*lease.get());
        t.exec_prepared("set_meta", std::string("last_demo_day"), day);
        t.commit();
    } catch (const std::exception&) {
    }
}

// Answers true when the store cannot be read, so only false is a definite answer: the installation
// has no row.
bool PostgresShopStore::knowsInstallation(const std::string& installationId)
{
    Lease lease(*this);
    try {
        if (!lease.get())
            return true;
        pqxx::read_transaction t(*lease.get());
        return !t.exec_params("SELECT 1 FROM installations WHERE id = $1", installationId).empty();
    } catch (const std::exception&) {
        return true;
    }
}

// A first call creates the row with first_seen and last_seen both set to now; later calls move
// only last_seen. takeMessage and assignInstallation update existing rows only, so a new
// installation has to come through here, or through deliverShops, before them.
void PostgresShopStore::touchInstallation(const std::string& installationId, const std::string& now)
{
    Lease lease(*this);
    try {
        if (!lease.get())
            return;
        pqxx::work t(*lease.get());
        t.exec_prepared("touch", installationId, now);
        t.commit();
    } catch (const std::exception&) {
    }
}

// Returns the message once per installation and version, otherwise an empty string. An
// installation without a row gets nothing, since there is no row to mark.
std::string PostgresShopStore::takeMessage(const std::string& installationId)
{
    Lease lease(*this);
    try {
        if (!lease.get())
            return {};
        pqxx::work t(*lease.get());
        const std::string text = MetaValue(t, "message");
        if (text.empty())
            return {};
        // A missing version reads as 0, which is not above the initial message_seen of 0.
        // setMessage starts at 1.
        const long long version = std::atoll(MetaValue(t, "message_version").c_str());
        // Marks the message seen only where an older version was seen: one handshake shows it.
        const pqxx::result r = t.exec_params(
            "UPDATE installations SET message_seen = $2 WHERE id = $1 AND message_seen < $2 RETURNING id",
            installationId, version);
        // Committed before the text is handed out: if the commit fails, the caller gets nothing
        // and the message remains unseen. With message_seen 2 and version 3 the update returns a
        // row and the text is shown; on the next call 3 < 3 is false and the result is empty.
        t.commit();
        return r.empty() ? std::string() : text;
    } catch (const std::exception&) {
        return {};
    }
}

// Chooses up to filter.max shops and records them as delivered in one transaction. An empty result
// with error untouched means that nothing new matched the filter.
std::vector<Shop> PostgresShopStore::deliverShops(const std::string& installationId,
                                                  const FetchFilter& filter, const std::string& today,
                                                  const std::string& now, std::string& error)
{
    std::vector<Shop> chosen;
    Lease lease(*this);
    try {
        if (!lease.get())
            throw std::runtime_error("cannot connect");
        pqxx::work t(*lease.get());
        // Must come before team_of, which expects exactly one row and throws if the installation
        // has none.
        t.exec_prepared("touch", installationId, now);
        const long long teamId = t.exec_prepared1("team_of", installationId)[0].as<long long>();
        // Taken before choosing and held until the transaction ends. A second request from the
        // same team waits here, and its selection then sees the deliveries just committed; without
        // the lock both could pick the same shops.
        t.exec_prepared("lock", LockKey(installationId, teamId));
        // No team has id -1, so that condition then excludes nothing. A team member who did not
        // ask for the team filter is still spared the shops this installation has had itself.
        const long long teamFilter = filter.team && teamId != 0 ? teamId : -1;

        // Binds the arguments in the order $1 to $8, which the five selections share, and appends
        // the rows to chosen.
        auto select = [&](const char* statement, const std::string& from, const std::string& to, int wanted) {
            const pqxx::result r = t.exec_prepared(statement, from, to, filter.online, filter.items,
                                                   filter.guarantee, installationId, teamFilter, wanted);
            for (const auto& row : r)
                chosen.push_back(ShopFromRow(row));
        };
        if (filter.sort == 5) {
            const auto last = ParseDate(today).value_or(Days()); // today comes from the service's clock
            // Random order ignores the date asked for and its lock. Both ends of the range count,
            // hence the minus 1: 3 days on 2019-03-10 run from 2019-03-08 to 2019-03-10.
            select("at_random", IsoDate(last - std::chrono::days(filter.randomDays - 1)), IsoDate(last),
                   filter.max);
        } else {
            // Any code other than 2 to 5 sorts by certification. For a locked date the range
            // starts and ends on that date; otherwise it starts at "0000-01-01", which as text
            // sorts before the dates in use.
            const char* statement = filter.sort == 2   ? "by_entered"
                                    : filter.sort == 3 ? "by_rank"
                                    : filter.sort == 4 ? "by_opened"
                                                       : "by_certified";
            // The date asked for first; unless it is locked, earlier days fill up, newest first.
            select(statement, filter.lockDate ? filter.date : std::string("0000-01-01"), filter.date,
                   filter.max);
        }
        const std::string deliveredDay = now.substr(0, 10);
        // Builds an array literal such as {606999001,606999002}; the size test leaves out the
        // comma before the first id. Plain numbers need no quoting.
        if (!chosen.empty()) {
            std::string ids = "{";
            for (const Shop& shop : chosen)
                ids += (ids.size() > 1 ? "," : "") + std::to_string(shop.shopId);
            ids += "}";
            // Stores the team at the time of delivery, so these shops still count for that team if
            // the installation leaves it later. The primary key allows a shop once per
            // installation; a repeat would fail the whole transaction.
            t.exec_prepared("insert_deliveries", installationId, ids, teamId, now, deliveredDay);
        }
        t.commit();
    } catch (const std::exception& e) {
        error = std::string("PostgreSQL: ") + e.what();
        // The record was rolled back, so the shops must not be handed out: they would be chosen
        // again next time.
        chosen.clear();
    }
    return chosen;
}

// Teams without installations are listed too, with a count of 0. On failure the list holds what
// was read before it, usually nothing.
std::vector<Team> PostgresShopStore::teams()
{
    std::vector<Team> result;
    Lease lease(*this);
    try {
        if (!lease.get())
            return result;
        pqxx::read_transaction t(*lease.get());
        for (const auto& row : t.exec("SELECT t.id, t.name, (SELECT COUNT(*) FROM installations i WHERE "
                                      "i.team_id = t.id) FROM teams t ORDER BY t.name"))
            result.push_back({row[0].as<long long>(), row[1].as<std::string>(), row[2].as<long long>()});
    } catch (const std::exception&) {
    }
    return result;
}

bool PostgresShopStore::createTeam(const std::string& name, std::string& error)
{
    Lease lease(*this);
    try {
        if (!lease.get())
            throw std::runtime_error("cannot connect");
        pqxx::work t(*lease.get());
        t.exec_params("INSERT INTO teams(name) VALUES($1)", name);
        t.commit();
        return true;
    } catch (const pqxx::unique_violation&) {
        // This handler has to stand before the general one, which would otherwise catch the
        // exception first and report the server's raw text.
        error = "a team of that name exists";
    } catch (const std::exception& e) {
        error = e.what();
    }
    return false;
}

bool PostgresShopStore::deleteTeam(long long teamId)
{
    Lease lease(*this);
    try {
        if (!lease.get())
            return false;
        pqxx::work t(*lease.get());
        // Both statements share a transaction, so members are not left pointing at a deleted team
        // if the second one fails. Deliveries keep the old team id. Deleting an id that does not
        // exist also returns true.
        t.exec_params("UPDATE installations SET team_id = NULL WHERE team_id = $1", teamId);
        t.exec_params("DELETE FROM teams WHERE id = $1", teamId);
        t.commit();
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

// Team 0 takes the installation out of its team; NULLIF stores it as NULL. Earlier deliveries keep
// the team they were made under.
bool PostgresShopStore::assignInstallation(const std::string& installationId, long long teamId)
{
    Lease lease(*this);
    try {
        if (!lease.get())
            return false;
        pqxx::work t(*lease.get());
        // The schema has no foreign key to reject an unknown team, so it is looked up here.
        if (teamId != 0 && t.exec_params("SELECT 1 FROM teams WHERE id = $1", teamId).empty())
            return false;
        const pqxx::result r = t.exec_params(
            "UPDATE installations SET team_id = NULLIF($2::bigint, 0) WHERE id = $1 RETURNING id",
            installationId, teamId);
        t.commit();
        // RETURNING yields a row only if the installation exists; an unknown id gives false.
        return r.size() == 1;
    } catch (const std::exception&) {
        return false;
    }
}

// $1 the search text (empty: every installation), $2 offset, $3 limit. strpos, not LIKE: the text
// is matched as it stands, "%" and "_" included.
#define INSTALLATIONS_MATCHING                                                                               \
    "FROM installations i LEFT JOIN teams t ON t.id = i.team_id "                                            \
    "WHERE $1 = '' OR strpos(i.id, $1) > 0 OR strpos(COALESCE(t.name, ''), $1) > 0 "

// total counts all matches, rows holds just the requested page: offset 40 with limit 20 gives the
// 41st to 60th, newest first.
InstallationPage PostgresShopStore::installations(const std::string& search, std::int64_t offset, int limit)
{
    InstallationPage page;
    Lease lease(*this);
    try {
        if (!lease.get())
            return page;
        pqxx::read_transaction t(*lease.get());
        // The shared condition uses only $1, which is why the count can run without offset and
        // limit.
        page.total = t.exec_params1("SELECT COUNT(*) " INSTALLATIONS_MATCHING, search)[0].as<long long>();
        // The id in the sort order settles equal first_seen values; without it such rows could
        // change places between pages and be shown twice or not at all.
        const pqxx::result r = t.exec_params(
            "SELECT i.id, COALESCE(i.team_id, 0), COALESCE(t.name, ''), i.first_seen, i.last_seen, "
            "(SELECT COUNT(*) FROM deliveries d WHERE d.installation_id = i.id) " INSTALLATIONS_MATCHING
            "ORDER BY i.first_seen DESC, i.id DESC LIMIT $3 OFFSET $2",
            search, (long long)offset, limit);
        for (const auto& row : r) {
            page.rows.push_back({row[0].as<std::string>(), row[1].as<long long>(), row[2].as<std::string>(),
                                 row[3].as<std::string>(), row[4].as<std::string>(), row[5].as<long long>()});
        }
    } catch (const std::exception&) {
        // Drops a total that was already read, so that failure does not look like a page without
        // rows.
        page = {};
    }
    return page;
}

// fromDay itself is included. Newest days come first, so the cap of 5000 rows cuts off the oldest
// ones.
std::vector<DailyDeliveries> PostgresShopStore::deliveriesPerDay(const std::string& fromDay)
{
    std::vector<DailyDeliveries> result;
    Lease lease(*this);
    try {
        if (!lease.get())
            return result;
        pqxx::read_transaction t(*lease.get());
        const pqxx::result r =
            t.exec_params("SELECT installation_id, day, COUNT(*) FROM deliveries WHERE day >= $1 "
                          "GROUP BY installation_id, day ORDER BY day DESC, installation_id LIMIT 5000",
                          fromDay);
        for (const auto& row : r)
            result.push_back({row[0].as<std::string>(), row[1].as<std::string>(), row[2].as<long long>()});
    } catch (const std::exception&) {
    }
    return result;
}

// Reads the text without marking it seen, unlike takeMessage.
std::string PostgresShopStore::message()
{
    Lease lease(*this);
    try {
        if (!lease.get())
            return {};
        pqxx::read_transaction t(*lease.get());
        return MetaValue(t, "message");
    } catch (const std::exception&) {
        return {};
    }
}

// Raises the version on each call, even for an unchanged text, so installations that have seen the
// message get it again. An empty text switches the message off, as takeMessage then returns early.
bool PostgresShopStore::setMessage(const std::string& text)
{
    Lease lease(*this);
    try {
        if (!lease.get())
            return false;
        pqxx::work t(*lease.get());
        // Two calls at once would otherwise read the same version and both store the same
        // successor. The key differs from the schema lock, so this does not wait for an instance
        // that is starting.
        t.exec_params("SELECT pg_advisory_xact_lock($1::bigint)", SchemaLock + 1);
        const long long version = std::atoll(MetaValue(t, "message_version").c_str()) + 1;
        t.exec_prepared("set_meta", std::string("message"), text);
        t.exec_prepared("set_meta", std::string("message_version"), std::to_string(version));
        t.commit();
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

} // namespace pelvanto::shopservice
