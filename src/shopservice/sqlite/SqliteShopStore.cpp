#include "shopservice/sqlite/SqliteShopStore.h"

#include "shopservice/base/Dates.h"
#include "shopservice/store/ShopWalk.h"
#include "shopservice/base/StoreDeadline.h"

#include <pthread.h>
#include <sqlite3.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>

namespace pelvanto::shopservice {
namespace {

using Query = SqliteConnection::Query;

// The base schema every store starts from: the tables of schema version 1, without the indexes
// later versions dropped. open() runs it on every file (IF NOT EXISTS leaves a file's tables as
// they are), so that a new store and one an earlier version wrote are brought to the current
// version by the same upgrades. What version 1 really wrote, indexes included, is the upgrade
// test's starting point.
const char* const BaseSchema = R"sql(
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
CREATE TABLE IF NOT EXISTS meta(
    key TEXT PRIMARY KEY,
    value TEXT NOT NULL);
)sql";

// Version 2: what a fetch probes is keyed by consumer and shop (the installation's deliveries, the
// team's claims), positions remember each walk, shops carry the sequence number of their last
// import and their shuffle number, and the back office's counts are kept as deliveries happen.
// Existing deliveries become the teams' claims and the counts.
const char* const Upgrade2 = R"sql(
ALTER TABLE shops ADD COLUMN seq INTEGER NOT NULL DEFAULT 0;
ALTER TABLE shops ADD COLUMN shuffle INTEGER NOT NULL DEFAULT 0;
UPDATE shops SET shuffle = random() & 2147483647;
DROP INDEX IF EXISTS shops_by_open_date;
CREATE INDEX IF NOT EXISTS shops_by_certified ON shops(open_date, certified_date, open_time, shop_id);
CREATE INDEX IF NOT EXISTS shops_by_entered ON shops(open_date, entered_at, shop_id);
CREATE INDEX IF NOT EXISTS shops_by_rank ON shops(open_date, rank, shop_id);
CREATE INDEX IF NOT EXISTS shops_by_opened ON shops(open_date, open_time, shop_id);
CREATE INDEX shops_by_shuffle ON shops(open_date, shuffle, shop_id);
CREATE INDEX shops_by_seq ON shops(open_date, seq);
CREATE TABLE shop_days(
    day TEXT PRIMARY KEY,
    last_seq INTEGER NOT NULL) WITHOUT ROWID;
INSERT INTO shop_days(day, last_seq) SELECT open_date, 0 FROM shops GROUP BY open_date;
CREATE TABLE team_claims(
    team_id INTEGER NOT NULL,
    shop_id INTEGER NOT NULL,
    PRIMARY KEY(team_id, shop_id)) WITHOUT ROWID;
INSERT OR IGNORE INTO team_claims(team_id, shop_id)
    SELECT team_id, shop_id FROM deliveries WHERE team_id IS NOT NULL ORDER BY team_id, shop_id;
CREATE TABLE positions(
    consumer TEXT NOT NULL,
    sort INTEGER NOT NULL,
    day TEXT NOT NULL,
    filter INTEGER NOT NULL,
    watermark INTEGER NOT NULL,
    done INTEGER NOT NULL,
    text1 TEXT NOT NULL,
    text2 TEXT NOT NULL,
    number INTEGER NOT NULL,
    shop_id INTEGER NOT NULL,
    phase INTEGER NOT NULL,
    PRIMARY KEY(consumer, sort, day, filter)) WITHOUT ROWID;
ALTER TABLE installations ADD COLUMN delivered INTEGER NOT NULL DEFAULT 0;
UPDATE installations SET delivered = (SELECT COUNT(*) FROM deliveries d WHERE d.installation_id = installations.id);
CREATE TABLE delivery_days(
    day TEXT NOT NULL,
    installation_id TEXT NOT NULL,
    shops INTEGER NOT NULL,
    PRIMARY KEY(day, installation_id)) WITHOUT ROWID;
INSERT INTO delivery_days(day, installation_id, shops)
    SELECT day, installation_id, COUNT(*) FROM deliveries GROUP BY day, installation_id;
DROP INDEX IF EXISTS deliveries_by_team;
DROP INDEX IF EXISTS deliveries_by_day;
INSERT OR IGNORE INTO meta(key, value) VALUES('shop_seq', '0');
PRAGMA user_version = 2;
)sql";

#define SHOP_COLUMNS                                                                                         \
    "s.shop_id, s.nick, s.shop_name, s.certified_date, s.open_time, s.online, s.item_count, s.baby_id, "     \
    "s.guaranteed, s.guarantee_text, s.credit, s.entered_at, s.rank "

// The walk's statements. ?1 opening day, ?2 ?3 ?4 ?5 the key to start after (text1, text2, number,
// shop id), ?6 online, ?7 goods, ?8 deposit (3 = either), ?9 installation, ?10 team of a team walk
// (0: the installation's own walk), ?11 limit, ?12 the end of sort 5's range of shuffle numbers, ?13 the
// sequence number of the changed shops. A team walk skips what the team has claimed and says
// whether the installation holds a shop; the installation's walk skips what it holds.
#define WALK_COLUMNS                                                                                         \
    SHOP_COLUMNS ", s.seq, s.shuffle, (?10 <> 0 AND EXISTS (SELECT 1 FROM deliveries h "                     \
                 "WHERE h.installation_id = ?9 AND h.shop_id = s.shop_id)) "
#define WALK_FILTER                                                                                          \
    "AND (?6 = 3 OR s.online = ?6) AND (?7 = 3 OR (s.item_count > 0) = ?7) AND (?8 = 3 OR s.guaranteed = "   \
    "?8) "                                                                                                   \
    "AND (?10 = 0 OR NOT EXISTS (SELECT 1 FROM team_claims c WHERE c.team_id = ?10 AND c.shop_id = "         \
    "s.shop_id)) "                                                                                           \
    "AND (?10 <> 0 OR NOT EXISTS (SELECT 1 FROM deliveries d WHERE d.installation_id = ?9 AND d.shop_id = "  \
    "s.shop_id)) "
#define WALK(AFTER, ORDER)                                                                                   \
    "SELECT " WALK_COLUMNS "FROM shops s WHERE s.open_date = ?1 " AFTER " " WALK_FILTER "ORDER BY " ORDER    \
    " LIMIT ?11"

#define BY_CERTIFIED "s.certified_date DESC, s.open_time DESC, s.shop_id DESC"
#define BY_ENTERED "s.entered_at DESC, s.shop_id DESC"
#define BY_RANK "s.rank DESC, s.shop_id DESC"
#define BY_OPENED "s.open_time DESC, s.shop_id DESC"

// The first and the following batches of each sort's walk (sorts 1 to 4), and sort 5's.
const char* const WalkFirst[] = {WALK("", BY_CERTIFIED), WALK("", BY_ENTERED), WALK("", BY_RANK),
                                 WALK("", BY_OPENED)};
const char* const WalkAfter[] = {
    WALK("AND (s.certified_date, s.open_time, s.shop_id) < (?2, ?3, ?5)", BY_CERTIFIED),
    WALK("AND (s.entered_at, s.shop_id) < (?2, ?5)", BY_ENTERED),
    WALK("AND (s.rank, s.shop_id) < (?4, ?5)", BY_RANK),
    WALK("AND (s.open_time, s.shop_id) < (?2, ?5)", BY_OPENED)};
// The key alone bounds sort 5's walk from below: given a lower bound on the shuffle number as well,
// SQLite starts the index search there and passes every shop up to the key one by one.
const char* const WalkShuffled =
    WALK("AND (s.shuffle, s.shop_id) > (?4, ?5) AND s.shuffle < ?12", "s.shuffle, s.shop_id");
const char* const WalkChanged =
    "SELECT " WALK_COLUMNS "FROM shops s WHERE s.open_date = ?1 AND s.seq > ?13 " WALK_FILTER
    "ORDER BY s.seq";

// ?1..?2 days, ?3 most days, ?4 consumer, ?5 sort.
const char* const WalkDays =
    "SELECT d.day, d.last_seq, p.filter, p.watermark, p.done, p.text1, p.text2, p.number, p.shop_id, p.phase "
    "FROM (SELECT day, last_seq FROM shop_days WHERE day BETWEEN ?1 AND ?2 ORDER BY day DESC LIMIT ?3) d "
    "LEFT JOIN positions p ON p.consumer = ?4 AND p.sort = ?5 AND p.day = d.day ORDER BY d.day DESC";
const char* const SavePosition =
    "INSERT INTO positions(consumer, sort, day, filter, watermark, done, text1, text2, number, shop_id, "
    "phase) "
    "VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11) ON CONFLICT(consumer, sort, day, filter) DO UPDATE "
    "SET "
    "watermark = excluded.watermark, done = excluded.done, text1 = excluded.text1, text2 = excluded.text2, "
    "number = excluded.number, shop_id = excluded.shop_id, phase = excluded.phase";
const char* const ClaimForTeam =
    "INSERT INTO team_claims(team_id, shop_id) VALUES(?1, ?2) ON CONFLICT DO NOTHING";
const char* const InsertDelivery =
    "INSERT INTO deliveries(installation_id, shop_id, team_id, delivered_at, day) VALUES(?1, ?2, ?3, ?4, ?5) "
    "ON CONFLICT DO NOTHING";
const char* const CountDelivered = "UPDATE installations SET delivered = delivered + ?2 WHERE id = ?1";
const char* const CountDay = "INSERT INTO delivery_days(day, installation_id, shops) VALUES(?1, ?2, ?3) "
                             "ON CONFLICT(day, installation_id) DO UPDATE SET shops = shops + excluded.shops";

const char* const TeamOf = "SELECT team_id FROM installations WHERE id = ?1";
const char* const Touch = "INSERT INTO installations(id, first_seen, last_seen) VALUES(?1, ?2, ?2) "
                          "ON CONFLICT(id) DO UPDATE SET last_seen = excluded.last_seen";
// A known shop is updated but keeps entered_at (it was entered, 录入, when first imported) and its
// shuffle number; it takes the import's sequence number only when it changed in a way a walk sees
// (its day, an order's columns, a filter's), so that positions look at it again.
const char* const UpsertShop =
    "INSERT INTO shops(shop_id, nick, shop_name, certified_date, open_time, open_date, online, item_count, "
    "baby_id, guaranteed, guarantee_text, credit, entered_at, rank, seq, shuffle) "
    "VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, random() & 2147483647) "
    "ON CONFLICT(shop_id) DO UPDATE SET "
    "seq = CASE WHEN open_date IS NOT excluded.open_date OR certified_date IS NOT excluded.certified_date "
    "OR open_time IS NOT excluded.open_time OR rank IS NOT excluded.rank OR online IS NOT excluded.online "
    "OR (item_count > 0) IS NOT (excluded.item_count > 0) OR guaranteed IS NOT excluded.guaranteed "
    "THEN excluded.seq ELSE seq END, "
    "nick = excluded.nick, shop_name = excluded.shop_name, certified_date = excluded.certified_date, "
    "open_time = excluded.open_time, open_date = excluded.open_date, online = excluded.online, "
    "item_count = excluded.item_count, baby_id = excluded.baby_id, guaranteed = excluded.guaranteed, "
    "guarantee_text = excluded.guarantee_text, credit = excluded.credit, rank = excluded.rank";
const char* const TouchDay = "INSERT INTO shop_days(day, last_seq) VALUES(?1, ?2) "
                             "ON CONFLICT(day) DO UPDATE SET last_seq = max(last_seq, excluded.last_seq)";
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
    "i.delivered " INSTALLATIONS_MATCHING "ORDER BY i.first_seen DESC, i.id DESC LIMIT ?3 OFFSET ?2";
const char* const CountInstallations = "SELECT COUNT(*) " INSTALLATIONS_MATCHING;
const char* const PerDay = "SELECT installation_id, day, shops FROM delivery_days WHERE day >= ?1 "
                           "ORDER BY day DESC, installation_id LIMIT 5000";

std::string MetaValue(SqliteConnection& c, const std::string& key)
{
    Query q = c.query(GetMeta);
    q.bind(1, key);
    return q.next() ? q.text(0) : std::string();
}

bool SetMetaValue(SqliteConnection& c, const std::string& key, const std::string& value)
{
    Query q = c.query(SetMeta);
    q.bind(1, key).bind(2, value);
    return q.run();
}

bool Failed(SqliteConnection& c, const std::string& what, std::string& error)
{
    error = what + ": " + c.errorText();
    return false;
}

// One fetch's walk on the writer's connection, inside its batch.
class SqliteWalk final : public WalkStore
{
public:
    SqliteWalk(SqliteConnection& c, const std::string& installationId, long long teamId, bool teamWalk,
               const FetchFilter& filter, std::string consumer, const std::string& now)
        : m_c(c), m_installationId(installationId), m_teamId(teamId), m_teamWalk(teamWalk), m_filter(filter),
          m_consumer(std::move(consumer)), m_now(now), m_rotation(WalkRotation(m_consumer))
    {
    }
    bool failed() const { return m_failed; }

    std::vector<WalkDay> days(const std::string& from, const std::string& to, int limit) override
    {
        std::vector<WalkDay> days;
        Query q = m_c.query(WalkDays);
        q.bind(1, from)
            .bind(2, to)
            .bind(3, (long long)limit)
            .bind(4, m_consumer)
            .bind(5, (long long)m_filter.sort);
        while (q.next()) {
            if (days.empty() || days.back().day != q.text(0))
                days.push_back({q.text(0), q.integer(1), {}});
            if (!q.isNull(2)) {
                WalkPosition p;
                p.filter = int(q.integer(2));
                p.watermark = q.integer(3);
                p.done = q.integer(4) != 0;
                p.last = {q.text(5), q.text(6), q.integer(7), q.integer(8), int(q.integer(9))};
                days.back().positions.push_back(std::move(p));
            }
        }
        check(q);
        return days;
    }

    std::vector<WalkCandidate> changed(const std::string& day, long long after) override
    {
        Query q = m_c.query(WalkChanged);
        bindWalk(q, day);
        q.bind(13, after);
        return rows(q, 0);
    }

    std::vector<std::vector<WalkCandidate>> next(const std::vector<WalkStart>& starts, int limit) override
    {
        std::vector<std::vector<WalkCandidate>> result;
        for (const WalkStart& start : starts) {
            if (m_filter.sort != 5) {
                const int order = m_filter.sort - 1;
                Query q = m_c.query(start.after ? WalkAfter[order] : WalkFirst[order]);
                bindWalk(q, start.day);
                if (start.after)
                    bindKey(q, *start.after);
                q.bind(11, (long long)limit);
                result.push_back(rows(q, 0));
                continue;
            }
            // From the key up to the end of the shuffle numbers, then from 0 up to the rotation. A key
            // lies within its phase's range: a phase starts after (rotation or 0, shop -1).
            std::vector<WalkCandidate> found;
            WalkKey from = start.after.value_or(WalkKey{{}, {}, m_rotation, -1, 0});
            for (int phase = from.phase; phase <= 1 && int(found.size()) < limit; ++phase) {
                if (phase != from.phase)
                    from = WalkKey{{}, {}, 0, -1, 1};
                Query q = m_c.query(WalkShuffled);
                bindWalk(q, start.day);
                bindKey(q, from);
                q.bind(11, (long long)(limit - int(found.size())));
                q.bind(12, phase == 0 ? ShuffleSpan : m_rotation);
                for (WalkCandidate& c : rows(q, phase))
                    found.push_back(std::move(c));
            }
            result.push_back(std::move(found));
        }
        return result;
    }

    std::vector<ClaimResult> claim(const std::vector<const WalkCandidate*>& candidates) override
    {
        std::vector<ClaimResult> results;
        const std::string day = m_now.substr(0, 10);
        for (const WalkCandidate* c : candidates) {
            if (m_teamId != 0) {
                // Every member's delivery counts for the team, with or without de-duplication.
                Query team = m_c.query(ClaimForTeam);
                team.bind(1, m_teamId).bind(2, c->shop.shopId);
                if (!team.run())
                    return fail(candidates.size());
                if (m_teamWalk && m_c.changes() == 0) {
                    results.push_back(ClaimResult::Taken);
                    continue;
                }
            }
            Query q = m_c.query(InsertDelivery);
            q.bind(1, m_installationId).bind(2, c->shop.shopId);
            if (m_teamId != 0)
                q.bind(3, m_teamId);
            else
                q.bindNull(3);
            q.bind(4, m_now).bind(5, day);
            if (!q.run())
                return fail(candidates.size());
            results.push_back(m_c.changes() == 1 ? ClaimResult::Delivered : ClaimResult::Taken);
        }
        return results;
    }

    void savePositions(const std::vector<std::pair<std::string, WalkPosition>>& positions) override
    {
        for (const auto& [day, p] : positions) {
            Query q = m_c.query(SavePosition);
            q.bind(1, m_consumer).bind(2, (long long)m_filter.sort).bind(3, day).bind(4, (long long)p.filter);
            q.bind(5, p.watermark).bind(6, (long long)p.done).bind(7, p.last.text1).bind(8, p.last.text2);
            q.bind(9, p.last.number).bind(10, p.last.shopId).bind(11, (long long)p.last.phase);
            if (!q.run())
                m_failed = true;
        }
    }

private:
    void bindWalk(Query& q, const std::string& day)
    {
        q.bind(1, day).bind(6, (long long)m_filter.online).bind(7, (long long)m_filter.items);
        q.bind(8, (long long)m_filter.guarantee).bind(9, m_installationId);
        q.bind(10, m_teamWalk ? m_teamId : 0LL);
    }
    static void bindKey(Query& q, const WalkKey& key)
    {
        q.bind(2, key.text1).bind(3, key.text2).bind(4, key.number).bind(5, key.shopId);
    }
    std::vector<WalkCandidate> rows(Query& q, int phase)
    {
        std::vector<WalkCandidate> found;
        while (q.next()) {
            WalkCandidate c;
            Shop& s = c.shop;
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
            c.seq = q.integer(13);
            c.held = q.integer(15) != 0;
            c.key = KeyOf(m_filter.sort, s, q.integer(14), phase);
            found.push_back(std::move(c));
        }
        check(q);
        return found;
    }
    void check(const Query& q)
    {
        if (q.code() != SQLITE_DONE)
            m_failed = true;
    }
    std::vector<ClaimResult> fail(std::size_t count)
    {
        m_failed = true;
        return std::vector<ClaimResult>(count, ClaimResult::Busy);
    }
    static WalkKey KeyOf(int sort, const Shop& s, long long shuffle, int phase)
    {
        switch (sort) {
        case 1:
            return {s.certifiedDate, s.openTime, 0, s.shopId, 0};
        case 2:
            return {s.enteredAt, {}, 0, s.shopId, 0};
        case 3:
            return {{}, {}, s.rank, s.shopId, 0};
        case 4:
            return {s.openTime, {}, 0, s.shopId, 0};
        default:
            return {{}, {}, shuffle, s.shopId, phase};
        }
    }

    SqliteConnection& m_c;
    const std::string& m_installationId;
    long long m_teamId;
    bool m_teamWalk;
    const FetchFilter& m_filter;
    std::string m_consumer;
    const std::string& m_now;
    long long m_rotation;
    bool m_failed = false;
};

} // namespace

// One write, shared by its caller and the writer: a caller whose deadline passes may leave before
// the writer is done with it. Guarded by the jobs mutex, but for work, ok and error while Working.
struct SqliteShopStore::Job
{
    enum class State
    {
        Queued,  // in m_jobs
        Batched, // taken into a batch, its work not begun
        Working, // its work runs
        Worked,  // its work ran; the batch's commit is to come
        Finished,
    };
    Work work;
    std::optional<std::chrono::steady_clock::time_point> deadline;
    State state = State::Queued;
    bool abandoned = false; // its caller has left: its work is not run (when not begun)
    bool ok = false;
    std::string error;
};

SqliteShopStore::SqliteShopStore(std::string path) : m_path(std::move(path)) {}

SqliteShopStore::WriteCounts SqliteShopStore::writeCounts() const
{
    std::lock_guard lock(m_jobsMutex);
    return m_counts;
}

std::vector<std::pair<std::string, std::string>> SqliteShopStore::FetchStatements()
{
    std::vector<std::pair<std::string, std::string>> statements;
    for (int sort = 1; sort <= 4; ++sort) {
        statements.emplace_back("walk_first_" + std::to_string(sort), WalkFirst[sort - 1]);
        statements.emplace_back("walk_after_" + std::to_string(sort), WalkAfter[sort - 1]);
    }
    statements.emplace_back("walk_shuffled", WalkShuffled);
    statements.emplace_back("walk_changed", WalkChanged);
    return statements;
}

SqliteShopStore::~SqliteShopStore()
{
    {
        std::lock_guard lock(m_jobsMutex);
        m_stopping = true;
    }
    m_jobsAdded.notify_all();
    if (m_thread.joinable())
        m_thread.join();
}

bool SqliteShopStore::openWriter(bool create, std::string& error)
{
    if (!m_writer.open(m_path, create, error))
        return false;
    m_writer.exec("PRAGMA journal_mode=WAL");
    // A write is answered only after its commit, and a commit is on disk before it returns: a shop a
    // client was given stays recorded even when the machine goes down right after.
    m_writer.exec("PRAGMA synchronous=FULL");
    m_writer.exec("PRAGMA cache_size=-65536");
    m_writer.exec("PRAGMA mmap_size=268435456");
    std::lock_guard lock(m_fileMutex);
    m_fileId = SqliteConnection::IdOf(m_path);
    m_logId = SqliteConnection::IdOf(m_path + "-wal");
    return true;
}

bool SqliteShopStore::open(std::string& error)
{
    if (m_thread.joinable())
        return true;
    if (!openWriter(true, error))
        return false;
    // Two instances starting at once take turns: the second finds the tables up to date.
    bool ok = m_writer.exec("BEGIN IMMEDIATE") && m_writer.exec(BaseSchema);
    long long version = -1;
    if (ok) {
        Query q = m_writer.query("PRAGMA user_version");
        version = q.next() ? q.integer(0) : -1;
    }
    if (ok && version < 2)
        ok = version >= 0 && m_writer.exec(Upgrade2);
    if (!ok || !m_writer.exec("COMMIT")) {
        error = "cannot create or upgrade the tables: " + m_writer.errorText();
        m_writer.exec("ROLLBACK");
        m_writer.close();
        return false;
    }
    m_thread = std::thread([this] { writerLoop(); });
    openReaders();
    return true;
}

bool SqliteShopStore::write(Work work, std::string& error)
{
    if (StoreDeadline::Passed()) {
        // Its time went by while it waited for a worker: nothing is begun.
        StoreDeadline::NoteOvertime(false);
        error = "not begun before the deadline";
        return false;
    }
    auto job = std::make_shared<Job>();
    job->work = std::move(work);
    job->deadline = StoreDeadline::Current();
    std::unique_lock lock(m_jobsMutex);
    if (m_stopping || !m_thread.joinable()) {
        error = "store not open";
        return false;
    }
    m_jobs.push_back(job);
    m_jobsAdded.notify_one();
    auto finished = [&] { return job->state == Job::State::Finished; };
    if (!job->deadline) {
        m_jobsDone.wait(lock, finished);
    } else if (!m_jobsDone.wait_until(lock, *job->deadline, finished)) {
        // Past the deadline. Work not begun is dropped: nothing of it is written. Work that runs is
        // waited for (its statements hold the file's write lock, so they do not wait on others);
        // once it ran, only the batch's commit is to come, and whether it happens is not known here.
        if (job->state == Job::State::Queued)
            m_jobs.erase(std::find(m_jobs.begin(), m_jobs.end(), job));
        m_jobsDone.wait(lock, [&] { return job->state != Job::State::Working; });
        if (!finished()) {
            const bool begun = job->state == Job::State::Worked;
            job->abandoned = true;
            StoreDeadline::NoteOvertime(begun);
            error = begun ? "store busy past the deadline: the commit is unconfirmed"
                          : "store busy past the deadline";
            return false;
        }
    }
    if (!job->ok) {
        error = job->error;
        // The lock wait ends at the batch's last deadline, as the caller's own wait does: a write
        // that failed by then ran into its deadline (and wrote nothing).
        if (job->deadline && std::chrono::steady_clock::now() >= *job->deadline)
            StoreDeadline::NoteOvertime(false);
    }
    return job->ok;
}

void SqliteShopStore::writerLoop()
{
    // The service takes its stop and reload signals on a thread of its own (sigwait); this thread
    // may start before the service blocks them, and would otherwise be the one they kill.
    sigset_t signals;
    sigemptyset(&signals);
    for (const int s : {SIGTERM, SIGINT, SIGHUP})
        sigaddset(&signals, s);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    std::unique_lock lock(m_jobsMutex);
    for (;;) {
        m_jobsAdded.wait(lock, [&] { return m_stopping || !m_jobs.empty(); });
        if (m_jobs.empty())
            break;
        // Everything that waits now goes into one transaction and one flush to disk.
        std::vector<std::shared_ptr<Job>> batch(m_jobs.begin(), m_jobs.end());
        m_jobs.clear();
        for (const auto& job : batch)
            job->state = Job::State::Batched;
        lock.unlock();
        runBatch(batch);
        lock.lock();
        for (const auto& job : batch)
            job->state = Job::State::Finished;
        ++m_counts.batches;
        m_counts.writes += (long long)batch.size();
        m_jobsDone.notify_all();
    }
    m_writer.close();
}

void SqliteShopStore::runBatch(const std::vector<std::shared_ptr<Job>>& batch)
{
    auto failAll = [&](const std::string& why) {
        std::lock_guard lock(m_jobsMutex);
        for (const auto& job : batch) {
            job->ok = false;
            job->error = why;
        }
    };
    std::string error;
    if (!writerReachable(error))
        return failAll(error);
    // The file's lock is waited for until the last deadline of the batch (or the busy wait's
    // bound, when a write has none): by then every caller with a deadline has left.
    std::optional<std::chrono::steady_clock::time_point> lockWait;
    bool unbounded = false;
    {
        std::lock_guard lock(m_jobsMutex);
        for (const auto& job : batch) {
            if (!job->deadline)
                unbounded = true;
            else if (!lockWait || *job->deadline > *lockWait)
                lockWait = job->deadline;
        }
    }
    m_writer.setBusyLimit(unbounded ? std::nullopt : lockWait);
    const bool begun = m_writer.exec("BEGIN IMMEDIATE");
    m_writer.setBusyLimit(std::nullopt);
    if (!begun)
        return failAll("store busy: " + m_writer.errorText());
    for (const auto& job : batch) {
        {
            std::lock_guard lock(m_jobsMutex);
            if (job->abandoned) {
                job->ok = false;
                continue;
            }
            job->state = Job::State::Working;
        }
        if (!m_writer.exec("SAVEPOINT job")) {
            failAll("store failed: " + m_writer.errorText());
            m_writer.exec("ROLLBACK");
            return;
        }
        job->ok = job->work(m_writer, job->error);
        if (!job->ok)
            m_writer.exec("ROLLBACK TO job");
        m_writer.exec("RELEASE job");
        {
            std::lock_guard lock(m_jobsMutex);
            job->state = Job::State::Worked;
        }
        m_jobsDone.notify_all();
        if (!m_writer.inTransaction()) {
            // SQLite gave the transaction up (an I/O error, a full disk): the batch is lost.
            return failAll("store failed: " + m_writer.errorText());
        }
    }
    if (!m_writer.exec("COMMIT")) {
        failAll("cannot commit: " + m_writer.errorText());
        m_writer.exec("ROLLBACK");
    }
}

bool SqliteShopStore::writerReachable(std::string& error)
{
    if (m_writer.isOpen()) {
        if (!m_writer.hasMoved())
            return true;
        // The file was removed or renamed, or its folder moved or closed to us, while it was open.
        // The connection would go on writing into a file nobody will read again, and a shop handed
        // out now would not be on record once the file is back.
        m_writer.close();
    }
    const auto file = SqliteConnection::IdOf(m_path);
    if (!file) {
        error = "store unreachable: " + m_path + " is gone";
        return false;
    }
    {
        // A different file is back at the path (a restored copy). SQLite left the write-ahead log
        // of the file that went away under the old name, and would replay it onto this one, which
        // it does not belong to: that log is kept aside, never applied.
        std::lock_guard lock(m_fileMutex);
        if (m_fileId && *file != *m_fileId && m_logId && SqliteConnection::IdOf(m_path + "-wal") == m_logId) {
            const std::string aside = m_path + "-wal.orphaned-" + std::to_string(std::time(nullptr));
            std::rename((m_path + "-wal").c_str(), aside.c_str());
            std::remove((m_path + "-shm").c_str());
        }
    }
    // Only an existing store is opened again: a new empty file would answer "no shops".
    if (!openWriter(false, error)) {
        error = "store unreachable: " + error;
        return false;
    }
    return true;
}

// A reader connection lent out for one read, given back when done.
class SqliteShopStore::Reader
{
public:
    explicit Reader(SqliteShopStore& store) : m_store(store)
    {
        std::unique_lock lock(store.m_readersMutex);
        store.m_readerReturned.wait(
            lock, [&] { return !store.m_idleReaders.empty() || store.m_readers < Readers; });
        if (!store.m_idleReaders.empty()) {
            m_connection = std::move(store.m_idleReaders.back());
            store.m_idleReaders.pop_back();
        } else {
            ++store.m_readers;
            m_connection = std::make_unique<SqliteConnection>();
        }
    }
    ~Reader()
    {
        std::lock_guard lock(m_store.m_readersMutex);
        m_store.m_idleReaders.push_back(std::move(m_connection));
        m_store.m_readerReturned.notify_one();
    }
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;

    // The connection on the writer's file; null when that file is not at the path.
    SqliteConnection* reach()
    {
        if (m_connection->isOpen() && !m_connection->hasMoved())
            return m_connection.get();
        m_connection->close();
        {
            std::lock_guard lock(m_store.m_fileMutex);
            const auto file = SqliteConnection::IdOf(m_store.m_path);
            std::string error;
            if (!file || file != m_store.m_fileId || !m_connection->open(m_store.m_path, false, error))
                return nullptr;
        }
        m_connection->exec("PRAGMA cache_size=-8192");
        return m_connection.get();
    }

private:
    SqliteShopStore& m_store;
    std::unique_ptr<SqliteConnection> m_connection;
};

void SqliteShopStore::openReaders()
{
    // All at once, so that each is a connection of its own.
    std::vector<std::unique_ptr<Reader>> readers;
    for (int i = 0; i < Readers; ++i) {
        readers.push_back(std::make_unique<Reader>(*this));
        readers.back()->reach();
    }
}

bool SqliteShopStore::read(const std::function<void(SqliteConnection&)>& read)
{
    Reader reader(*this);
    SqliteConnection* c = reader.reach();
    if (!c) {
        // The file at the path may be one the writer has not looked at yet (put back, restored):
        // an empty write makes it look.
        std::string error;
        if (!write([](SqliteConnection&, std::string&) { return true; }, error) || !(c = reader.reach()))
            return false;
    }
    read(*c);
    return true;
}

bool SqliteShopStore::healthy(std::string& error)
{
    bool readable = false;
    const bool reached = read([&](SqliteConnection& c) {
        // Reads the file's first page: a file that is there but unreadable or no database fails here.
        Query q = c.query(Probe);
        readable = q.next();
        if (!readable)
            error = "store unreadable: " + c.errorText();
    });
    if (!reached)
        error = "store unreachable: " + m_path + " is gone";
    return reached && readable;
}

bool SqliteShopStore::probeWrite(std::string& error)
{
    return write(
        [](SqliteConnection& c, std::string& jobError) {
            return SetMetaValue(c, "write_probe", std::to_string(std::time(nullptr))) ||
                   Failed(c, "cannot write", jobError);
        },
        error);
}

int SqliteShopStore::importShops(const std::vector<Shop>& shops, std::string& error)
{
    int written = 0;
    for (std::size_t begin = 0; begin < shops.size(); begin += ImportBatch) {
        const std::size_t end = std::min(shops.size(), begin + ImportBatch);
        const bool ok = write(
            [&](SqliteConnection& c, std::string& jobError) {
                const long long first = std::atoll(MetaValue(c, "shop_seq").c_str()) + 1;
                std::map<std::string, long long> days;
                for (std::size_t i = begin; i < end; ++i) {
                    const Shop& shop = shops[i];
                    const long long seq = first + (long long)(i - begin);
                    Query q = c.query(UpsertShop);
                    q.bind(1, (long long)shop.shopId).bind(2, shop.nick).bind(3, shop.shopName);
                    q.bind(4, shop.certifiedDate).bind(5, shop.openTime).bind(6, shop.openDate());
                    q.bind(7, (long long)shop.online).bind(8, (long long)shop.itemCount).bind(9, shop.babyId);
                    q.bind(10, (long long)shop.guaranteed).bind(11, shop.guaranteeText).bind(12, shop.credit);
                    q.bind(13, shop.enteredAt).bind(14, (long long)shop.rank).bind(15, seq);
                    if (!q.run())
                        return Failed(c, "cannot store shop " + std::to_string(shop.shopId), jobError);
                    days[shop.openDate()] = seq;
                }
                for (const auto& [day, seq] : days) {
                    Query q = c.query(TouchDay);
                    q.bind(1, day).bind(2, seq);
                    if (!q.run())
                        return Failed(c, "cannot store the days", jobError);
                }
                if (!SetMetaValue(c, "shop_seq", std::to_string(first + (long long)(end - begin) - 1)))
                    return Failed(c, "cannot store the sequence", jobError);
                return true;
            },
            error);
        if (!ok)
            return written;
        written += int(end - begin);
    }
    return written;
}

long long SqliteShopStore::shopCount()
{
    long long count = 0;
    read([&](SqliteConnection& c) {
        Query q = c.query(CountShops);
        if (q.next())
            count = q.integer(0);
    });
    return count;
}

std::string SqliteShopStore::lastDemoDay()
{
    std::string day;
    read([&](SqliteConnection& c) { day = MetaValue(c, "last_demo_day"); });
    return day;
}

void SqliteShopStore::setLastDemoDay(const std::string& day)
{
    std::string error;
    write([&](SqliteConnection& c, std::string&) { return SetMetaValue(c, "last_demo_day", day); }, error);
}

bool SqliteShopStore::knowsInstallation(const std::string& installationId)
{
    bool known = true; // when the store cannot tell
    read([&](SqliteConnection& c) {
        Query q = c.query(KnownInstallation);
        q.bind(1, installationId);
        known = q.next() || q.code() != SQLITE_DONE;
    });
    return known;
}

void SqliteShopStore::touchInstallation(const std::string& installationId, const std::string& now)
{
    std::string error;
    write(
        [&](SqliteConnection& c, std::string&) {
            Query q = c.query(Touch);
            q.bind(1, installationId).bind(2, now);
            return q.run();
        },
        error);
}

std::string SqliteShopStore::takeMessage(const std::string& installationId)
{
    // Most handshakes find no message: they need no write.
    if (message().empty())
        return {};
    std::string text, error;
    write(
        [&](SqliteConnection& c, std::string&) {
            text = MetaValue(c, "message");
            if (text.empty())
                return true;
            const long long version = std::atoll(MetaValue(c, "message_version").c_str());
            Query seen = c.query(MessageSeen);
            seen.bind(1, installationId);
            if (seen.next() && seen.integer(0) >= version) {
                text.clear();
                return true;
            }
            Query mark = c.query(MarkMessageSeen);
            mark.bind(1, installationId).bind(2, version);
            return mark.run();
        },
        error);
    return error.empty() ? text : std::string();
}

std::vector<Shop> SqliteShopStore::deliverShops(const std::string& installationId, const FetchFilter& filter,
                                                const std::string& today, const std::string& now,
                                                std::string& error)
{
    std::vector<Shop> chosen;
    const bool ok = write(
        [&](SqliteConnection& c, std::string& jobError) {
            chosen.clear();
            Query touch = c.query(Touch);
            touch.bind(1, installationId).bind(2, now);
            if (!touch.run())
                return Failed(c, "delivery failed", jobError);
            long long teamId = 0;
            {
                Query q = c.query(TeamOf);
                q.bind(1, installationId);
                if (q.next() && !q.isNull(0))
                    teamId = q.integer(0);
            }
            const bool teamWalk = filter.team && teamId != 0;
            WalkRequest request;
            request.sort = filter.sort;
            request.filter = FilterCode(filter);
            request.max = filter.max;
            if (filter.sort == 5) {
                const auto last = ParseDate(today).value_or(Days()); // today comes from the service's clock
                request.from = IsoDate(last - std::chrono::days(filter.randomDays - 1));
                request.to = IsoDate(last);
            } else {
                // The date asked for first; unless it is locked, earlier opening days fill up.
                request.from = filter.lockDate ? filter.date : std::string("0000-01-01");
                request.to = filter.date;
            }
            request.lastSeq = std::atoll(MetaValue(c, "shop_seq").c_str());
            SqliteWalk walk(c, installationId, teamId, teamWalk, filter,
                            WalkConsumer(installationId, teamId, teamWalk), now);
            request.rotation = WalkRotation(WalkConsumer(installationId, teamId, teamWalk));
            chosen = WalkShops(walk, request);
            if (walk.failed())
                return Failed(c, "delivery failed", jobError);
            if (chosen.empty())
                return true;
            Query count = c.query(CountDelivered);
            count.bind(1, installationId).bind(2, (long long)chosen.size());
            Query day = c.query(CountDay);
            day.bind(1, now.substr(0, 10)).bind(2, installationId).bind(3, (long long)chosen.size());
            if (!count.run() || !day.run())
                return Failed(c, "delivery failed", jobError);
            return true;
        },
        error);
    if (!ok)
        chosen.clear();
    return chosen;
}

std::vector<Team> SqliteShopStore::teams()
{
    std::vector<Team> result;
    read([&](SqliteConnection& c) {
        Query q = c.query(ListTeams);
        while (q.next())
            result.push_back({q.integer(0), q.text(1), q.integer(2)});
    });
    return result;
}

bool SqliteShopStore::createTeam(const std::string& name, std::string& error)
{
    return write(
        [&](SqliteConnection& c, std::string& jobError) {
            Query q = c.query(InsertTeam);
            q.bind(1, name);
            if (q.run())
                return true;
            jobError =
                c.extendedError() == SQLITE_CONSTRAINT_UNIQUE ? std::string(TeamNameTaken) : c.errorText();
            return false;
        },
        error);
}

bool SqliteShopStore::deleteTeam(long long teamId)
{
    std::string error;
    return write(
        [&](SqliteConnection& c, std::string&) {
            Query clear = c.query(ClearTeam);
            clear.bind(1, teamId);
            Query remove = c.query(DeleteTeam);
            remove.bind(1, teamId);
            return clear.run() && remove.run();
        },
        error);
}

bool SqliteShopStore::assignInstallation(const std::string& installationId, long long teamId)
{
    std::string error;
    return write(
        [&](SqliteConnection& c, std::string&) {
            if (teamId != 0) {
                Query exists = c.query(TeamExists);
                exists.bind(1, teamId);
                if (!exists.next())
                    return false;
            }
            Query q = c.query(AssignTeam);
            q.bind(1, installationId);
            if (teamId != 0)
                q.bind(2, teamId);
            else
                q.bindNull(2);
            return q.run() && c.changes() == 1;
        },
        error);
}

InstallationPage SqliteShopStore::installations(const std::string& search, std::int64_t offset, int limit)
{
    InstallationPage page;
    read([&](SqliteConnection& c) {
        {
            Query q = c.query(CountInstallations);
            q.bind(1, search);
            page.total = q.next() ? q.integer(0) : 0;
        }
        Query q = c.query(ListInstallations);
        q.bind(1, search).bind(2, (long long)offset).bind(3, (long long)limit);
        while (q.next())
            page.rows.push_back({q.text(0), q.integer(1), q.text(2), q.text(3), q.text(4), q.integer(5)});
    });
    return page;
}

std::vector<DailyDeliveries> SqliteShopStore::deliveriesPerDay(const std::string& fromDay)
{
    std::vector<DailyDeliveries> result;
    read([&](SqliteConnection& c) {
        Query q = c.query(PerDay);
        q.bind(1, fromDay);
        while (q.next())
            result.push_back({q.text(0), q.text(1), q.integer(2)});
    });
    return result;
}

std::string SqliteShopStore::message()
{
    std::string text;
    read([&](SqliteConnection& c) { text = MetaValue(c, "message"); });
    return text;
}

bool SqliteShopStore::setMessage(const std::string& text)
{
    std::string error;
    return write(
        [&](SqliteConnection& c, std::string&) {
            const long long version = std::atoll(MetaValue(c, "message_version").c_str()) + 1;
            return SetMetaValue(c, "message", text) &&
                   SetMetaValue(c, "message_version", std::to_string(version));
        },
        error);
}

} // namespace pelvanto::shopservice
