#include "shopservice/SqliteShopStore.h"

#include "shopservice/Dates.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <thread>

namespace pelvanto::shopservice {
namespace {

const char* const Schema = R"sql(
CREATE TABLE IF NOT EXISTS shops(
    shop_id INTEGER PRIMARY KEY,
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
CREATE INDEX IF NOT EXISTS shops_by_open_date ON shops(open_date);
CREATE INDEX IF NOT EXISTS shops_by_certified ON shops(open_date, certified_date, open_time, shop_id);
CREATE INDEX IF NOT EXISTS shops_by_entered ON shops(open_date, entered_at, shop_id);
CREATE INDEX IF NOT EXISTS shops_by_rank ON shops(open_date, rank, shop_id);
CREATE INDEX IF NOT EXISTS shops_by_opened ON shops(open_date, open_time, shop_id);
CREATE TABLE IF NOT EXISTS teams(
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    name TEXT NOT NULL UNIQUE);
CREATE TABLE IF NOT EXISTS installations(
    id TEXT PRIMARY KEY,
    team_id INTEGER,
    first_seen TEXT NOT NULL,
    last_seen TEXT NOT NULL,
    message_seen INTEGER NOT NULL DEFAULT 0);
CREATE INDEX IF NOT EXISTS installations_by_first_seen ON installations(first_seen);
CREATE INDEX IF NOT EXISTS installations_by_team ON installations(team_id);
CREATE TABLE IF NOT EXISTS deliveries(
    installation_id TEXT NOT NULL,
    shop_id INTEGER NOT NULL,
    team_id INTEGER,
    delivered_at TEXT NOT NULL,
    day TEXT NOT NULL,
    PRIMARY KEY(installation_id, shop_id)) WITHOUT ROWID;
CREATE INDEX IF NOT EXISTS deliveries_by_team ON deliveries(team_id, shop_id);
CREATE INDEX IF NOT EXISTS deliveries_by_day ON deliveries(day, installation_id);
CREATE TABLE IF NOT EXISTS meta(
    key TEXT PRIMARY KEY,
    value TEXT NOT NULL);
)sql";

#define SHOP_COLUMNS                                                                                         \
    "s.shop_id, s.nick, s.shop_name, s.certified_date, s.open_time, s.online, s.item_count, s.baby_id, "     \
    "s.guaranteed, s.guarantee_text, s.credit, s.entered_at, s.rank "

// The opening dates ?1..?2. Each order walks its index (open_date, order columns) backwards from
// the newest date and stops at the limit: the date asked for first, earlier days filling up.
#define IN_RANGE "s.open_date BETWEEN ?1 AND ?2"
// ?1..?2 opening dates, ?3 online, ?4 goods, ?5 deposit (3 = either), ?6 installation,
// ?7 team (NULL = none), ?8 limit.
#define SELECT_CANDIDATES(DATES)                                                                             \
    "SELECT " SHOP_COLUMNS "FROM shops s WHERE " DATES " "                                                   \
    "AND (?3 = 3 OR s.online = ?3) AND (?4 = 3 OR (s.item_count > 0) = ?4) "                                 \
    "AND (?5 = 3 OR s.guaranteed = ?5) "                                                                     \
    "AND (?7 IS NULL OR NOT EXISTS (SELECT 1 FROM deliveries t WHERE t.team_id = ?7 AND t.shop_id = "        \
    "s.shop_id)) "                                                                                           \
    "AND NOT EXISTS (SELECT 1 FROM deliveries d WHERE d.installation_id = ?6 AND d.shop_id = s.shop_id) "

const char* const SelectByCertified = SELECT_CANDIDATES(
    IN_RANGE) "ORDER BY s.open_date DESC, s.certified_date DESC, s.open_time DESC, s.shop_id DESC LIMIT ?8";
const char* const SelectByEntered =
    SELECT_CANDIDATES(IN_RANGE) "ORDER BY s.open_date DESC, s.entered_at DESC, s.shop_id DESC LIMIT ?8";
const char* const SelectByRank =
    SELECT_CANDIDATES(IN_RANGE) "ORDER BY s.open_date DESC, s.rank DESC, s.shop_id DESC LIMIT ?8";
const char* const SelectByOpened =
    SELECT_CANDIDATES(IN_RANGE) "ORDER BY s.open_date DESC, s.open_time DESC, s.shop_id DESC LIMIT ?8";
const char* const SelectAtRandom = SELECT_CANDIDATES(IN_RANGE) "ORDER BY random() LIMIT ?8";

const char* const TeamOf = "SELECT team_id FROM installations WHERE id = ?1";
const char* const InsertDelivery =
    "INSERT INTO deliveries(installation_id, shop_id, team_id, delivered_at, day) VALUES(?1, ?2, ?3, ?4, ?5)";
const char* const Touch = "INSERT INTO installations(id, first_seen, last_seen) VALUES(?1, ?2, ?2) "
                          "ON CONFLICT(id) DO UPDATE SET last_seen = excluded.last_seen";
// A known shop is updated but keeps entered_at: it was entered (录入) when first imported.
const char* const UpsertShop =
    "INSERT INTO shops(shop_id, nick, shop_name, certified_date, open_time, open_date, online, item_count, "
    "baby_id, guaranteed, guarantee_text, credit, entered_at, rank) "
    "VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14) ON CONFLICT(shop_id) DO UPDATE SET "
    "nick = excluded.nick, shop_name = excluded.shop_name, certified_date = excluded.certified_date, "
    "open_time = excluded.open_time, open_date = excluded.open_date, online = excluded.online, "
    "item_count = excluded.item_count, baby_id = excluded.baby_id, guaranteed = excluded.guaranteed, "
    "guarantee_text = excluded.guarantee_text, credit = excluded.credit, "
    "rank = excluded.rank";
const char* const CountShops = "SELECT COUNT(*) FROM shops";
const char* const Probe = "SELECT COUNT(*) FROM sqlite_master";
const char* const GetMeta = "SELECT value FROM meta WHERE key = ?1";
const char* const SetMeta =
    "INSERT INTO meta(key, value) VALUES(?1, ?2) ON CONFLICT(key) DO UPDATE SET value = excluded.value";
const char* const KnownInstallation = "SELECT 1 FROM installations WHERE id = ?1";
const char* const MessageSeen = "SELECT message_seen FROM installations WHERE id = ?1";
const char* const MarkMessageSeen = "UPDATE installations SET message_seen = ?2 WHERE id = ?1";
const char* const ListTeams = "SELECT t.id, t.name, (SELECT COUNT(*) FROM installations i WHERE i.team_id = "
                              "t.id) FROM teams t ORDER BY t.name";
const char* const InsertTeam = "INSERT INTO teams(name) VALUES(?1)";
const char* const ClearTeam = "UPDATE installations SET team_id = NULL WHERE team_id = ?1";
const char* const DeleteTeam = "DELETE FROM teams WHERE id = ?1";
const char* const TeamExists = "SELECT 1 FROM teams WHERE id = ?1";
const char* const AssignTeam = "UPDATE installations SET team_id = ?2 WHERE id = ?1";
// ?1 the search text (empty: every installation), ?2 offset, ?3 limit. instr, not LIKE: the text
// is matched as it stands, "%" and "_" included.
#define INSTALLATIONS_MATCHING                                                                               \
    "FROM installations i LEFT JOIN teams t ON t.id = i.team_id "                                            \
    "WHERE ?1 = '' OR instr(i.id, ?1) > 0 OR instr(COALESCE(t.name, ''), ?1) > 0 "
const char* const ListInstallations =
    "SELECT i.id, COALESCE(i.team_id, 0), COALESCE(t.name, ''), i.first_seen, i.last_seen, "
    "(SELECT COUNT(*) FROM deliveries d WHERE d.installation_id = i.id) " INSTALLATIONS_MATCHING
    "ORDER BY i.first_seen DESC, i.id DESC LIMIT ?3 OFFSET ?2";
const char* const CountInstallations = "SELECT COUNT(*) " INSTALLATIONS_MATCHING;
const char* const PerDay = "SELECT installation_id, day, COUNT(*) FROM deliveries WHERE day >= ?1 "
                           "GROUP BY installation_id, day ORDER BY day DESC, installation_id LIMIT 5000";

} // namespace

// Binds, steps and reads one prepared statement; resets it when done so it can be used again.
class SqliteShopStore::Query
{
public:
    explicit Query(sqlite3_stmt* statement) : m_statement(statement) {}
    ~Query()
    {
        if (m_statement) {
            sqlite3_reset(m_statement);
            sqlite3_clear_bindings(m_statement);
        }
    }
    Query(const Query&) = delete;
    Query& operator=(const Query&) = delete;

    bool valid() const { return m_statement != nullptr; }
    Query& bind(int index, const std::string& value)
    {
        if (m_statement)
            sqlite3_bind_text(m_statement, index, value.data(), int(value.size()), SQLITE_TRANSIENT);
        return *this;
    }
    Query& bind(int index, long long value)
    {
        if (m_statement)
            sqlite3_bind_int64(m_statement, index, value);
        return *this;
    }
    Query& bindNull(int index)
    {
        if (m_statement)
            sqlite3_bind_null(m_statement, index);
        return *this;
    }
    // True while a row is available.
    bool next()
    {
        if (!m_statement)
            return false;
        m_code = sqlite3_step(m_statement);
        return m_code == SQLITE_ROW;
    }
    // Runs a statement that returns no rows; true on success.
    bool run()
    {
        next();
        return m_code == SQLITE_DONE || m_code == SQLITE_ROW;
    }
    bool isNull(int column) const { return sqlite3_column_type(m_statement, column) == SQLITE_NULL; }
    std::string text(int column) const
    {
        const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(m_statement, column));
        return bytes ? std::string(bytes, std::size_t(sqlite3_column_bytes(m_statement, column)))
                     : std::string();
    }
    long long integer(int column) const { return sqlite3_column_int64(m_statement, column); }
    int code() const { return m_code; }

private:
    sqlite3_stmt* m_statement;
    int m_code = SQLITE_OK;
};

SqliteShopStore::SqliteShopStore(std::string path) : m_path(std::move(path)) {}

SqliteShopStore::~SqliteShopStore()
{
    closeLocked();
}

sqlite3_stmt* SqliteShopStore::prepared(const char* sql)
{
    const auto found = m_statements.find(sql);
    if (found != m_statements.end())
        return found->second;
    sqlite3_stmt* statement = nullptr;
    if (!m_db ||
        sqlite3_prepare_v3(m_db, sql, -1, SQLITE_PREPARE_PERSISTENT, &statement, nullptr) != SQLITE_OK)
        return nullptr;
    m_statements.emplace(sql, statement);
    return statement;
}

bool SqliteShopStore::exec(const char* sql)
{
    return m_db && sqlite3_exec(m_db, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
}

int SqliteShopStore::waitWhileBusy(void*, int attempts)
{
    // SQLite's own busy timeout sleeps in steps that grow to 100 ms, far longer than a delivery
    // holds the lock; short steps keep the wait close to the time the lock is really held.
    constexpr int stepMicroseconds = 200;
    constexpr int giveUpAfter = 10 * 1000 * 1000 / stepMicroseconds; // about ten seconds
    if (attempts >= giveUpAfter)
        return 0;
    std::this_thread::sleep_for(std::chrono::microseconds(stepMicroseconds));
    return 1;
}

bool SqliteShopStore::open(std::string& error)
{
    std::lock_guard lock(m_mutex);
    return openLocked(true, error);
}

bool SqliteShopStore::openLocked(bool create, std::string& error)
{
    const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | (create ? SQLITE_OPEN_CREATE : 0);
    if (sqlite3_open_v2(m_path.c_str(), &m_db, flags, nullptr) != SQLITE_OK) {
        error = "cannot open " + m_path + ": " + (m_db ? sqlite3_errmsg(m_db) : "out of memory");
        closeLocked();
        return false;
    }
    // Other connections (a second instance, an import) may hold the file for a moment.
    sqlite3_busy_handler(m_db, &SqliteShopStore::waitWhileBusy, nullptr);
    exec("PRAGMA journal_mode=WAL");
    // A delivery is answered only after its commit, and a commit is on disk before it returns:
    // a shop a client was given stays recorded even when the machine goes down right after.
    exec("PRAGMA synchronous=FULL");
    // Deliveries are probed for every candidate shop: keep the pages in memory.
    exec("PRAGMA cache_size=-65536");
    exec("PRAGMA mmap_size=268435456");
    if (!exec(Schema)) {
        error = std::string("cannot create the tables: ") + sqlite3_errmsg(m_db);
        closeLocked();
        return false;
    }
    m_fileId = IdOf(m_path);
    m_logId = IdOf(m_path + "-wal");
    return true;
}

std::optional<SqliteShopStore::FileId> SqliteShopStore::IdOf(const std::string& path)
{
    struct stat info
    {
    };
    if (::stat(path.c_str(), &info) != 0)
        return std::nullopt;
    return FileId(info.st_dev, info.st_ino);
}

void SqliteShopStore::closeLocked()
{
    for (auto& [sql, statement] : m_statements)
        sqlite3_finalize(statement);
    m_statements.clear();
    if (m_db)
        sqlite3_close(m_db);
    m_db = nullptr;
}

bool SqliteShopStore::reachableLocked(std::string& error)
{
    if (m_db) {
        int moved = 0;
        if (sqlite3_file_control(m_db, "main", SQLITE_FCNTL_HAS_MOVED, &moved) != SQLITE_OK || !moved)
            return true;
        // The file was removed or renamed, or its folder moved or closed to us, while it was open.
        // The connection would go on writing into a file nobody will read again, and a shop handed
        // out now would not be on record once the file is back.
        closeLocked();
    }
    const auto file = IdOf(m_path);
    if (!file) {
        error = "store unreachable: " + m_path + " is gone";
        return false;
    }
    // A different file is back at the path (a restored copy). SQLite left the write-ahead log of
    // the file that went away under the old name, and would replay it onto this one, which it
    // does not belong to: that log is kept aside, never applied.
    if (m_fileId && *file != *m_fileId && m_logId && IdOf(m_path + "-wal") == m_logId) {
        const std::string aside = m_path + "-wal.orphaned-" + std::to_string(std::time(nullptr));
        std::rename((m_path + "-wal").c_str(), aside.c_str());
        std::remove((m_path + "-shm").c_str());
    }
    // Only an existing store is opened again: a new empty file would answer "no shops".
    if (!openLocked(false, error)) {
        error = "store unreachable: " + error;
        return false;
    }
    return true;
}

bool SqliteShopStore::healthy(std::string& error)
{
    std::lock_guard lock(m_mutex);
    if (!reachableLocked(error))
        return false;
    // Reads the file's first page: a file that is there but unreadable or no database fails here.
    Query q(prepared(Probe));
    if (!q.next()) {
        error = std::string("store unreadable: ") + sqlite3_errmsg(m_db);
        return false;
    }
    return true;
}

int SqliteShopStore::importShops(const std::vector<Shop>& shops, std::string& error)
{
    std::lock_guard lock(m_mutex);
    if (!reachableLocked(error))
        return 0;
    if (!exec("BEGIN IMMEDIATE")) {
        error = std::string("store busy: ") + (m_db ? sqlite3_errmsg(m_db) : "not open");
        return 0;
    }
    int written = 0;
    for (const Shop& shop : shops) {
        Query q(prepared(UpsertShop));
        q.bind(1, (long long)shop.shopId)
            .bind(2, shop.nick)
            .bind(3, shop.shopName)
            .bind(4, shop.certifiedDate);
        q.bind(5, shop.openTime).bind(6, shop.openDate()).bind(7, (long long)shop.online);
        q.bind(8, (long long)shop.itemCount).bind(9, shop.babyId).bind(10, (long long)shop.guaranteed);
        q.bind(11, shop.guaranteeText)
            .bind(12, shop.credit)
            .bind(13, shop.enteredAt)
            .bind(14, (long long)shop.rank);
        if (!q.run()) {
            error =
                std::string("cannot store shop ") + std::to_string(shop.shopId) + ": " + sqlite3_errmsg(m_db);
            exec("ROLLBACK");
            return 0;
        }
        ++written;
    }
    if (!exec("COMMIT")) {
        error = std::string("cannot commit: ") + sqlite3_errmsg(m_db);
        exec("ROLLBACK");
        return 0;
    }
    return written;
}

long long SqliteShopStore::shopCount()
{
    std::lock_guard lock(m_mutex);
    if (std::string unreachable; !reachableLocked(unreachable))
        return 0;
    Query q(prepared(CountShops));
    return q.next() ? q.integer(0) : 0;
}

std::string SqliteShopStore::metaValue(const std::string& key)
{
    Query q(prepared(GetMeta));
    q.bind(1, key);
    return q.next() ? q.text(0) : std::string();
}

bool SqliteShopStore::setMetaValue(const std::string& key, const std::string& value)
{
    Query q(prepared(SetMeta));
    q.bind(1, key).bind(2, value);
    return q.run();
}

std::string SqliteShopStore::lastDemoDay()
{
    std::lock_guard lock(m_mutex);
    if (std::string unreachable; !reachableLocked(unreachable))
        return {};
    return metaValue("last_demo_day");
}

void SqliteShopStore::setLastDemoDay(const std::string& day)
{
    std::lock_guard lock(m_mutex);
    if (std::string unreachable; !reachableLocked(unreachable))
        return;
    setMetaValue("last_demo_day", day);
}

void SqliteShopStore::touchLocked(const std::string& installationId, const std::string& now)
{
    Query q(prepared(Touch));
    q.bind(1, installationId).bind(2, now);
    q.run();
}

bool SqliteShopStore::knowsInstallation(const std::string& installationId)
{
    std::lock_guard lock(m_mutex);
    if (std::string unreachable; !reachableLocked(unreachable))
        return true;
    Query q(prepared(KnownInstallation));
    q.bind(1, installationId);
    return q.next() || q.code() != SQLITE_DONE;
}

void SqliteShopStore::touchInstallation(const std::string& installationId, const std::string& now)
{
    std::lock_guard lock(m_mutex);
    if (std::string unreachable; !reachableLocked(unreachable))
        return;
    touchLocked(installationId, now);
}

std::string SqliteShopStore::takeMessage(const std::string& installationId)
{
    std::lock_guard lock(m_mutex);
    if (std::string unreachable; !reachableLocked(unreachable))
        return {};
    const std::string text = metaValue("message");
    if (text.empty())
        return {};
    const long long version = std::atoll(metaValue("message_version").c_str());
    Query seen(prepared(MessageSeen));
    seen.bind(1, installationId);
    if (seen.next() && seen.integer(0) >= version)
        return {};
    Query mark(prepared(MarkMessageSeen));
    mark.bind(1, installationId).bind(2, version);
    mark.run();
    return text;
}

std::vector<Shop> SqliteShopStore::deliverShops(const std::string& installationId, const FetchFilter& filter,
                                                const std::string& today, const std::string& now,
                                                std::string& error)
{
    std::lock_guard lock(m_mutex);
    if (!reachableLocked(error))
        return {};
    std::vector<Shop> chosen;
    if (!exec("BEGIN IMMEDIATE")) {
        error = std::string("store busy: ") + (m_db ? sqlite3_errmsg(m_db) : "not open");
        return chosen;
    }
    touchLocked(installationId, now);
    long long teamId = 0;
    {
        Query q(prepared(TeamOf));
        q.bind(1, installationId);
        if (q.next() && !q.isNull(0))
            teamId = q.integer(0);
    }

    // Reads up to `wanted` candidates opened between the two dates, in the order asked for.
    auto select = [&](const char* sql, const std::string& from, const std::string& to, int wanted) {
        Query q(prepared(sql));
        q.bind(1, from).bind(2, to).bind(3, (long long)filter.online).bind(4, (long long)filter.items);
        q.bind(5, (long long)filter.guarantee).bind(6, installationId);
        if (filter.team && teamId != 0)
            q.bind(7, teamId);
        else
            q.bindNull(7);
        q.bind(8, (long long)wanted);
        while (q.next()) {
            Shop s;
            s.shopId = q.integer(0);
            s.nick = q.text(1);
            s.shopName = q.text(2);
            s.certifiedDate = q.text(3);
            s.openTime = q.text(4);
            s.online = q.integer(5) != 0;
            s.itemCount = int(q.integer(6));
            s.babyId = q.text(7);
            s.guaranteed = q.integer(8) != 0;
            s.guaranteeText = q.text(9);
            s.credit = q.text(10);
            s.enteredAt = q.text(11);
            s.rank = int(q.integer(12));
            chosen.push_back(std::move(s));
        }
        return q.code() == SQLITE_DONE;
    };

    bool ok = true;
    if (filter.sort == 5) {
        const auto last = ParseDate(today).value_or(Days()); // today comes from the service's clock
        const std::string first = IsoDate(last - std::chrono::days(filter.randomDays - 1));
        ok = select(SelectAtRandom, first, IsoDate(last), filter.max);
    } else {
        const char* sql = filter.sort == 2   ? SelectByEntered
                          : filter.sort == 3 ? SelectByRank
                          : filter.sort == 4 ? SelectByOpened
                                             : SelectByCertified;
        // The date asked for first; unless it is locked, earlier opening days fill up, newest first.
        ok = select(sql, filter.lockDate ? filter.date : std::string("0000-01-01"), filter.date, filter.max);
    }

    const std::string deliveredDay = now.substr(0, 10);
    for (const Shop& shop : chosen) {
        if (!ok)
            break;
        Query q(prepared(InsertDelivery));
        q.bind(1, installationId).bind(2, (long long)shop.shopId);
        if (teamId != 0)
            q.bind(3, teamId);
        else
            q.bindNull(3);
        q.bind(4, now).bind(5, deliveredDay);
        ok = q.run();
    }
    if (!ok || !exec("COMMIT")) {
        error = std::string("delivery failed: ") + sqlite3_errmsg(m_db);
        exec("ROLLBACK");
        chosen.clear();
    }
    return chosen;
}

std::vector<Team> SqliteShopStore::teams()
{
    std::lock_guard lock(m_mutex);
    if (std::string unreachable; !reachableLocked(unreachable))
        return {};
    std::vector<Team> result;
    Query q(prepared(ListTeams));
    while (q.next())
        result.push_back({q.integer(0), q.text(1), q.integer(2)});
    return result;
}

bool SqliteShopStore::createTeam(const std::string& name, std::string& error)
{
    std::lock_guard lock(m_mutex);
    if (!reachableLocked(error))
        return false;
    Query q(prepared(InsertTeam));
    q.bind(1, name);
    if (!q.run()) {
        error = sqlite3_extended_errcode(m_db) == SQLITE_CONSTRAINT_UNIQUE ? "a team of that name exists"
                                                                           : sqlite3_errmsg(m_db);
        return false;
    }
    return true;
}

bool SqliteShopStore::deleteTeam(long long teamId)
{
    std::lock_guard lock(m_mutex);
    if (std::string unreachable; !reachableLocked(unreachable))
        return false;
    if (!exec("BEGIN IMMEDIATE"))
        return false;
    Query clear(prepared(ClearTeam));
    clear.bind(1, teamId);
    Query remove(prepared(DeleteTeam));
    remove.bind(1, teamId);
    if (!clear.run() || !remove.run() || !exec("COMMIT")) {
        exec("ROLLBACK");
        return false;
    }
    return true;
}

bool SqliteShopStore::assignInstallation(const std::string& installationId, long long teamId)
{
    std::lock_guard lock(m_mutex);
    if (std::string unreachable; !reachableLocked(unreachable))
        return false;
    if (teamId != 0) {
        Query exists(prepared(TeamExists));
        exists.bind(1, teamId);
        if (!exists.next())
            return false;
    }
    Query q(prepared(AssignTeam));
    q.bind(1, installationId);
    if (teamId != 0)
        q.bind(2, teamId);
    else
        q.bindNull(2);
    return q.run() && sqlite3_changes(m_db) == 1;
}

InstallationPage SqliteShopStore::installations(const std::string& search, std::int64_t offset, int limit)
{
    std::lock_guard lock(m_mutex);
    if (std::string unreachable; !reachableLocked(unreachable))
        return {};
    InstallationPage page;
    {
        Query q(prepared(CountInstallations));
        q.bind(1, search);
        page.total = q.next() ? q.integer(0) : 0;
    }
    Query q(prepared(ListInstallations));
    q.bind(1, search).bind(2, (long long)offset).bind(3, (long long)limit);
    while (q.next())
        page.rows.push_back({q.text(0), q.integer(1), q.text(2), q.text(3), q.text(4), q.integer(5)});
    return page;
}

std::vector<DailyDeliveries> SqliteShopStore::deliveriesPerDay(const std::string& fromDay)
{
    std::lock_guard lock(m_mutex);
    if (std::string unreachable; !reachableLocked(unreachable))
        return {};
    std::vector<DailyDeliveries> result;
    Query q(prepared(PerDay));
    q.bind(1, fromDay);
    while (q.next())
        result.push_back({q.text(0), q.text(1), q.integer(2)});
    return result;
}

std::string SqliteShopStore::message()
{
    std::lock_guard lock(m_mutex);
    if (std::string unreachable; !reachableLocked(unreachable))
        return {};
    return metaValue("message");
}

bool SqliteShopStore::setMessage(const std::string& text)
{
    std::lock_guard lock(m_mutex);
    if (std::string unreachable; !reachableLocked(unreachable))
        return false;
    if (!exec("BEGIN IMMEDIATE"))
        return false;
    const long long version = std::atoll(metaValue("message_version").c_str()) + 1;
    if (!setMetaValue("message", text) || !setMetaValue("message_version", std::to_string(version)) ||
        !exec("COMMIT")) {
        exec("ROLLBACK");
        return false;
    }
    return true;
}

} // namespace pelvanto::shopservice
