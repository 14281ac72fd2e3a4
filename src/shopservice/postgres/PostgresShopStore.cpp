#include "shopservice/postgres/PostgresShopStore.h"

#include "shopservice/base/Dates.h"
#include "shopservice/store/ShopWalk.h"
#include "shopservice/base/StoreDeadline.h"

#include <libpq-fe.h>
#include <pqxx/pqxx>

#include <sys/socket.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <future>
#include <map>
#include <set>

namespace pelvanto::shopservice {
namespace {

// The base schema every store starts from: the tables of schema version 1. open() runs it on
// every database (IF NOT EXISTS leaves existing tables as they are), and Upgrade2 brings a new
// store and one an earlier version wrote to the current version alike. What version 1 really
// wrote, indexes included, is the upgrade test's starting point.
const char* const BaseSchema = R"sql(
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
CREATE TABLE IF NOT EXISTS meta(
    key TEXT PRIMARY KEY,
    value TEXT NOT NULL);
)sql";

// Version 2 (see SqliteShopStore.cpp): claims keyed by consumer and shop, walk positions, shop
// sequence and shuffle numbers, counts kept for the back office.
const char* const Upgrade2 = R"sql(
ALTER TABLE shops ADD COLUMN IF NOT EXISTS seq BIGINT NOT NULL DEFAULT 0;
ALTER TABLE shops ADD COLUMN IF NOT EXISTS shuffle BIGINT NOT NULL DEFAULT 0;
UPDATE shops SET shuffle = floor(random() * 2147483648)::bigint;
CREATE INDEX IF NOT EXISTS shops_by_certified ON shops(open_date, certified_date, open_time, shop_id);
CREATE INDEX IF NOT EXISTS shops_by_entered ON shops(open_date, entered_at, shop_id);
CREATE INDEX IF NOT EXISTS shops_by_rank ON shops(open_date, rank, shop_id);
CREATE INDEX IF NOT EXISTS shops_by_opened ON shops(open_date, open_time, shop_id);
CREATE INDEX IF NOT EXISTS shops_by_shuffle ON shops(open_date, shuffle, shop_id);
CREATE INDEX IF NOT EXISTS shops_by_seq ON shops(open_date, seq);
CREATE TABLE IF NOT EXISTS shop_days(
    day TEXT PRIMARY KEY,
    last_seq BIGINT NOT NULL);
INSERT INTO shop_days(day, last_seq) SELECT open_date, 0 FROM shops GROUP BY open_date ON CONFLICT DO NOTHING;
CREATE TABLE IF NOT EXISTS team_claims(
    team_id BIGINT NOT NULL,
    shop_id BIGINT NOT NULL,
    PRIMARY KEY(team_id, shop_id));
INSERT INTO team_claims(team_id, shop_id)
    SELECT DISTINCT team_id, shop_id FROM deliveries WHERE team_id IS NOT NULL ON CONFLICT DO NOTHING;
CREATE TABLE IF NOT EXISTS positions(
    consumer TEXT NOT NULL,
    sort INTEGER NOT NULL,
    day TEXT NOT NULL,
    filter INTEGER NOT NULL,
    watermark BIGINT NOT NULL,
    done BOOLEAN NOT NULL,
    text1 TEXT NOT NULL,
    text2 TEXT NOT NULL,
    number BIGINT NOT NULL,
    shop_id BIGINT NOT NULL,
    phase INTEGER NOT NULL,
    PRIMARY KEY(consumer, sort, day, filter));
ALTER TABLE installations ADD COLUMN IF NOT EXISTS delivered BIGINT NOT NULL DEFAULT 0;
UPDATE installations i SET delivered = c.n
    FROM (SELECT installation_id, COUNT(*) AS n FROM deliveries GROUP BY installation_id) c
    WHERE c.installation_id = i.id;
CREATE TABLE IF NOT EXISTS delivery_days(
    day TEXT NOT NULL,
    installation_id TEXT NOT NULL,
    shops BIGINT NOT NULL,
    PRIMARY KEY(day, installation_id));
INSERT INTO delivery_days(day, installation_id, shops)
    SELECT day, installation_id, COUNT(*) FROM deliveries GROUP BY day, installation_id ON CONFLICT DO NOTHING;
DROP INDEX IF EXISTS deliveries_by_team;
DROP INDEX IF EXISTS deliveries_by_day;
INSERT INTO meta(key, value) VALUES('shop_seq', '0') ON CONFLICT DO NOTHING;
INSERT INTO meta(key, value) VALUES('schema_version', '2') ON CONFLICT(key) DO UPDATE SET value = excluded.value;
)sql";

// Every instance takes this lock while it creates or upgrades the tables, so two starting at once
// do not collide on the catalog.
const long long SchemaLock = 0x50454c56414e544fLL;

#define SHOP_COLUMNS                                                                                         \
    "s.shop_id, s.nick, s.shop_name, s.certified_date, s.open_time, s.online, s.item_count, s.baby_id, "     \
    "s.guaranteed, s.guarantee_text, s.credit, s.entered_at, s.rank "

// The walk's statements. $1 opening day, $2 online, $3 goods, $4 deposit (3 = either), $5
// installation, $6 team of a team walk (0: the installation's own walk), $7 limit. A team walk skips
// what the team has claimed and says whether the installation holds a shop; the installation's
// walk skips what it holds. Each probe is a scalar subquery behind an OR: the planner can neither
// turn it into a join nor hash it, so it stays one index lookup per shop examined, whatever the
// statistics say about a team or an installation (a new one has none).
#define WALK_COLUMNS                                                                                         \
    SHOP_COLUMNS ", s.seq, s.shuffle, ($6::bigint <> 0 AND (SELECT true FROM deliveries h "                  \
                 "WHERE h.installation_id = $5 AND h.shop_id = s.shop_id) IS NOT NULL) AS held "
#define WALK_FILTER                                                                                          \
    "AND ($2::int = 3 OR s.online = $2) "                                                                    \
    "AND ($3::int = 3 OR ($3 = 1 AND s.item_count > 0) OR ($3 = 0 AND s.item_count = 0)) "                   \
    "AND ($4::int = 3 OR s.guaranteed = $4) "                                                                \
    "AND ($6::bigint = 0 OR (SELECT true FROM team_claims c WHERE c.team_id = $6 AND c.shop_id = "           \
    "s.shop_id) "                                                                                            \
    "IS NULL) "                                                                                              \
    "AND ($6::bigint <> 0 OR (SELECT true FROM deliveries d WHERE d.installation_id = $5 AND d.shop_id = "   \
    "s.shop_id) IS NULL) "
#define WALK(AFTER, ORDER)                                                                                   \
    "SELECT " WALK_COLUMNS "FROM shops s WHERE s.open_date = $1::text " AFTER " " WALK_FILTER                \
    "ORDER BY " ORDER " LIMIT $7::int"

#define BY_CERTIFIED "s.certified_date DESC, s.open_time DESC, s.shop_id DESC"
#define BY_ENTERED "s.entered_at DESC, s.shop_id DESC"
#define BY_RANK "s.rank DESC, s.shop_id DESC"
#define BY_OPENED "s.open_time DESC, s.shop_id DESC"

struct Statement
{
    const char* name;
    const char* sql;
};

// What a fetch runs. The walk's batches after a key take it as $8.. ($8 $9 $10: text1, text2, shop
// id for sort 1; $8 $9: the column and the shop id for the others).
const Statement WalkStatements[] = {
    {"walk_first_1", WALK("", BY_CERTIFIED)},
    {"walk_first_2", WALK("", BY_ENTERED)},
    {"walk_first_3", WALK("", BY_RANK)},
    {"walk_first_4", WALK("", BY_OPENED)},
    {"walk_after_1",
     WALK("AND (s.certified_date, s.open_time, s.shop_id) < ($8::text, $9::text, $10::bigint)",
          BY_CERTIFIED)},
    {"walk_after_2", WALK("AND (s.entered_at, s.shop_id) < ($8::text, $9::bigint)", BY_ENTERED)},
    {"walk_after_3", WALK("AND (s.rank, s.shop_id) < ($8::int, $9::bigint)", BY_RANK)},
    {"walk_after_4", WALK("AND (s.open_time, s.shop_id) < ($8::text, $9::bigint)", BY_OPENED)},
    // Sort 5, several days at once: $1 days, $8 the end of the range of shuffle numbers, $9 $10 the
    // key to start after (the key alone bounds the range from below, so that it is where the index
    // search starts), $11 the lane (the start's place), $12 the phase of the range.
    {"walk_shuffled",
     "SELECT x.*, w.lane, w.phase FROM unnest($1::text[], $8::bigint[], $9::bigint[], $10::bigint[], "
     "$11::int[], $12::int[]) AS w(day, hi, after_shuffle, after_shop, lane, phase) "
     "CROSS JOIN LATERAL (SELECT " WALK_COLUMNS "FROM shops s WHERE s.open_date = w.day "
     "AND (s.shuffle, s.shop_id) > (w.after_shuffle, w.after_shop) AND s.shuffle < w.hi " WALK_FILTER
     "ORDER BY s.shuffle, s.shop_id LIMIT $7::int) x ORDER BY w.lane, w.phase, x.shuffle, x.shop_id"},
    // $7 here is the sequence number after which a shop counts as changed.
    {"walk_changed",
     "SELECT " WALK_COLUMNS "FROM shops s WHERE s.open_date = $1::text AND s.seq > $7::bigint " WALK_FILTER
     "ORDER BY s.seq"},
    {"walk_days",
     "SELECT d.day, d.last_seq, p.filter, p.watermark, p.done, p.text1, p.text2, p.number, p.shop_id, "
     "p.phase "
     "FROM (SELECT day, last_seq FROM shop_days WHERE day BETWEEN $1 AND $2 ORDER BY day DESC LIMIT $3) d "
     "LEFT JOIN positions p ON p.consumer = $4 AND p.sort = $5 AND p.day = d.day ORDER BY d.day DESC"},
    {"walk_begin", "SELECT COALESCE((SELECT team_id FROM installations WHERE id = $1), 0), "
                   "COALESCE((SELECT value::bigint FROM meta WHERE key = 'shop_seq'), 0)"},
    // $1 shop ids, $2 the try-lock's scope (the team, or the installation without one): the shops no
    // other fetch of the same scope is claiming at this moment. The locks last until the commit.
    {"walk_lock",
     "SELECT c.id FROM unnest($1::bigint[]) AS c(id) WHERE pg_try_advisory_xact_lock($2::int, c.id::int)"},
    // $1 shop ids the fetch holds the try-locks of, $2 the installation's team (0: none), $3
    // installation, $4 now, $5 its day, $6 a team walk. Every member's delivery counts for the team;
    // a team walk delivers only what the team did not have; the shops delivered come back. Anyone
    // else who could claim these shops holds their try-locks and has committed by now (this
    // statement sees what it wrote), or waits for this fetch's locks: plain inserts after a probe
    // by key cannot collide, and cost a third of INSERT ... ON CONFLICT.
    {"walk_claim",
     "WITH f AS MATERIALIZED (SELECT id FROM unnest($1::bigint[]) AS f(id)), "
     "team AS (INSERT INTO team_claims(team_id, shop_id) SELECT $2::bigint, f.id FROM f WHERE $2::bigint <> "
     "0 "
     "AND (SELECT true FROM team_claims t WHERE t.team_id = $2 AND t.shop_id = f.id) IS NULL RETURNING "
     "shop_id), "
     "given AS (INSERT INTO deliveries(installation_id, shop_id, team_id, delivered_at, day) "
     "SELECT $3::text, f.id, NULLIF($2::bigint, 0), $4::text, $5::text FROM f "
     "WHERE (NOT $6::boolean OR f.id IN (SELECT shop_id FROM team)) "
     "AND (SELECT true FROM deliveries d WHERE d.installation_id = $3 AND d.shop_id = f.id) IS NULL "
     "RETURNING shop_id) "
     "SELECT shop_id FROM given"},
    // A position another fetch is writing at this moment is left to it.
    {"walk_positions",
     "INSERT INTO positions(consumer, sort, day, filter, watermark, done, text1, text2, number, shop_id, "
     "phase) "
     "SELECT $1::text, $2::int, p.* FROM unnest($3::text[], $4::int[], $5::bigint[], $6::boolean[], "
     "$7::text[], "
     "$8::text[], $9::bigint[], $10::bigint[], $11::int[]) "
     "AS p(day, filter, watermark, done, text1, text2, number, shop_id, phase) "
     "WHERE pg_try_advisory_xact_lock(hashtext($1 || '/' || $2 || '/' || p.day || '/' || p.filter), 0) "
     "ON CONFLICT(consumer, sort, day, filter) DO UPDATE SET watermark = excluded.watermark, "
     "done = excluded.done, text1 = excluded.text1, text2 = excluded.text2, number = excluded.number, "
     "shop_id = excluded.shop_id, phase = excluded.phase"},
    // Last in a fetch, so that the installation's row is locked only for the moment of the commit.
    {"walk_count",
     "WITH i AS (INSERT INTO installations(id, first_seen, last_seen, delivered) VALUES($1, $2, $2, "
     "$3::bigint) "
     "ON CONFLICT(id) DO UPDATE SET last_seen = excluded.last_seen, "
     "delivered = installations.delivered + excluded.delivered RETURNING 1) "
     "INSERT INTO delivery_days(day, installation_id, shops) SELECT $4, $1, $3::bigint FROM i WHERE "
     "$3::bigint > 0 "
     "ON CONFLICT(day, installation_id) DO UPDATE SET shops = delivery_days.shops + excluded.shops"},
};

const Statement OtherStatements[] = {
    {"touch", "INSERT INTO installations(id, first_seen, last_seen) VALUES($1, $2, $2) "
              "ON CONFLICT(id) DO UPDATE SET last_seen = excluded.last_seen"},
    // A known shop is updated but keeps entered_at (it was entered, 录入, when first imported) and
    // its shuffle number; it takes the import's sequence number only when it changed in a way a
    // walk sees (its day, an order's columns, a filter's), so that positions look at it again.
    {"upsert_shop",
     "INSERT INTO shops(shop_id, nick, shop_name, certified_date, open_time, open_date, online, item_count, "
     "baby_id, guaranteed, guarantee_text, credit, entered_at, rank, seq, shuffle) "
     "VALUES($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13, $14, $15, "
     "floor(random() * 2147483648)::bigint) ON CONFLICT(shop_id) DO UPDATE SET "
     "seq = CASE WHEN (shops.open_date, shops.certified_date, shops.open_time, shops.rank, shops.online, "
     "shops.item_count > 0, shops.guaranteed) IS DISTINCT FROM (excluded.open_date, excluded.certified_date, "
     "excluded.open_time, excluded.rank, excluded.online, excluded.item_count > 0, excluded.guaranteed) "
     "THEN excluded.seq ELSE shops.seq END, "
     "nick = excluded.nick, shop_name = excluded.shop_name, certified_date = excluded.certified_date, "
     "open_time = excluded.open_time, open_date = excluded.open_date, online = excluded.online, "
     "item_count = excluded.item_count, baby_id = excluded.baby_id, guaranteed = excluded.guaranteed, "
     "guarantee_text = excluded.guarantee_text, credit = excluded.credit, rank = excluded.rank"},
    // Imports take turns on this row: a fetch that reads a sequence number sees every shop up to it.
    {"take_seq", "UPDATE meta SET value = (value::bigint + $1::bigint)::text WHERE key = 'shop_seq' "
                 "RETURNING value::bigint"},
    {"touch_day",
     "INSERT INTO shop_days(day, last_seq) VALUES($1, $2) "
     "ON CONFLICT(day) DO UPDATE SET last_seq = GREATEST(shop_days.last_seq, excluded.last_seq)"},
    {"get_meta", "SELECT value FROM meta WHERE key = $1"},
    {"set_meta",
     "INSERT INTO meta(key, value) VALUES($1, $2) ON CONFLICT(key) DO UPDATE SET value = excluded.value"},
    // A write whose commit waits for whatever every commit waits for (the disk, a synchronous
    // standby): the health check's probe.
    {"write_probe", "INSERT INTO meta(key, value) VALUES('write_probe', clock_timestamp()::text) "
                    "ON CONFLICT(key) DO UPDATE SET value = excluded.value"},
};

// How long a cancelled statement's server has to answer before its connection is cut: within the
// time a request's answer is given to be written (HttpListener's margin), so that a server that
// hangs costs no answer its deadline. The cancel still reaches it later, if it ever answers.
constexpr std::chrono::milliseconds CutAfterCancel{100};

// A text array literal for a bound parameter: every element quoted, quotes and backslashes escaped.
std::string ArrayLiteral(const std::vector<std::string>& items)
{
    std::string text = "{";
    for (const std::string& item : items) {
        if (text.size() > 1)
            text += ',';
        text += '"';
        for (const char c : item) {
            if (c == '"' || c == '\\')
                text += '\\';
            text += c;
        }
        text += '"';
    }
    return text + "}";
}

template <typename Number> std::string NumberArray(const std::vector<Number>& items)
{
    std::string text = "{";
    for (const Number item : items) {
        if (text.size() > 1)
            text += ',';
        text += std::to_string(item);
    }
    return text + "}";
}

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

std::string MetaValue(pqxx::transaction_base& t, const std::string& key)
{
    const pqxx::result r = t.exec_prepared("get_meta", key);
    return r.empty() ? std::string() : r[0][0].as<std::string>();
}

// One fetch's walk on a borrowed connection, inside its transaction.
class PostgresWalk final : public WalkStore
{
public:
    PostgresWalk(pqxx::work& t, const std::string& installationId, long long teamId, bool teamWalk,
                 const FetchFilter& filter, std::string consumer, const std::string& now)
        : m_t(t), m_installationId(installationId), m_teamId(teamId), m_teamWalk(teamWalk), m_filter(filter),
          m_consumer(std::move(consumer)), m_now(now), m_rotation(WalkRotation(m_consumer))
    {
    }

    std::vector<WalkDay> days(const std::string& from, const std::string& to, int limit) override
    {
        std::vector<WalkDay> days;
        for (const auto& row : m_t.exec_prepared("walk_days", from, to, limit, m_consumer, m_filter.sort)) {
            if (days.empty() || days.back().day != row[0].as<std::string>())
                days.push_back({row[0].as<std::string>(), row[1].as<long long>(), {}});
            if (!row[2].is_null()) {
                WalkPosition p;
                p.filter = row[2].as<int>();
                p.watermark = row[3].as<long long>();
                p.done = row[4].as<bool>();
                p.last = {row[5].as<std::string>(), row[6].as<std::string>(), row[7].as<long long>(),
                          row[8].as<long long>(), row[9].as<int>()};
                days.back().positions.push_back(std::move(p));
            }
        }
        return days;
    }

    std::vector<WalkCandidate> changed(const std::string& day, long long after) override
    {
        return rows(m_t.exec_prepared("walk_changed", day, m_filter.online, m_filter.items,
                                      m_filter.guarantee, m_installationId, team(), after),
                    -1);
    }

    std::vector<std::vector<WalkCandidate>> next(const std::vector<WalkStart>& starts, int limit) override
    {
        std::vector<std::vector<WalkCandidate>> result;
        if (m_filter.sort != 5) {
            for (const WalkStart& s : starts)
                result.push_back(rows(nextSorted(s, limit), 0));
            return result;
        }
        // Each start's range up to the end of the shuffle numbers, one statement for every day of the
        // window; then, for the days that ran short there, the range from 0 up to the rotation. A key
        // lies within its phase's range: a phase starts after (rotation or 0, shop -1).
        result.resize(starts.size());
        std::vector<std::pair<std::size_t, WalkKey>> pending;
        for (std::size_t i = 0; i < starts.size(); ++i)
            pending.emplace_back(i, starts[i].after.value_or(WalkKey{{}, {}, m_rotation, -1, 0}));
        while (!pending.empty()) {
            std::vector<std::string> days;
            std::vector<long long> hi, afterShuffle, afterShop;
            std::vector<int> lanes, phases;
            for (const auto& [lane, from] : pending) {
                days.push_back(starts[lane].day);
                hi.push_back(from.phase == 0 ? ShuffleSpan : m_rotation);
                afterShuffle.push_back(from.number);
                afterShop.push_back(from.shopId);
                lanes.push_back(int(lane));
                phases.push_back(from.phase);
            }
            const pqxx::result r = m_t.exec_prepared(
                "walk_shuffled", ArrayLiteral(days), m_filter.online, m_filter.items, m_filter.guarantee,
                m_installationId, team(), limit, NumberArray(hi), NumberArray(afterShuffle),
                NumberArray(afterShop), NumberArray(lanes), NumberArray(phases));
            for (const auto& row : r) {
                auto& lane = result[row[16].as<std::size_t>()];
                if (int(lane.size()) < limit)
                    lane.push_back(candidate(row, row[17].as<int>()));
            }
            std::vector<std::pair<std::size_t, WalkKey>> wrapping;
            for (const auto& [lane, from] : pending) {
                if (from.phase == 0 && int(result[lane].size()) < limit)
                    wrapping.emplace_back(lane, WalkKey{{}, {}, 0, -1, 1});
            }
            pending = std::move(wrapping);
        }
        return result;
    }

    std::vector<ClaimResult> claim(const std::vector<const WalkCandidate*>& candidates) override
    {
        std::vector<long long> ids;
        for (const WalkCandidate* c : candidates)
            ids.push_back(c->shop.shopId);
        std::set<long long> free, delivered;
        for (const auto& row : m_t.exec_prepared("walk_lock", NumberArray(ids),
                                                 PostgresShopStore::ClaimLock(m_installationId, m_teamId)))
            free.insert(row[0].as<long long>());
        if (!free.empty()) {
            const std::vector<long long> freeIds(free.begin(), free.end());
            for (const auto& row :
                 m_t.exec_prepared("walk_claim", NumberArray(freeIds), m_teamId, m_installationId, m_now,
                                   m_now.substr(0, 10), m_teamWalk))
                delivered.insert(row[0].as<long long>());
        }
        std::vector<ClaimResult> results;
        for (const long long id : ids) {
            results.push_back(!free.count(id)       ? ClaimResult::Busy
                              : delivered.count(id) ? ClaimResult::Delivered
                                                    : ClaimResult::Taken);
        }
        return results;
    }

    void savePositions(const std::vector<std::pair<std::string, WalkPosition>>& positions) override
    {
        std::vector<std::string> days, text1, text2;
        std::vector<int> filters, dones, phases;
        std::vector<long long> watermarks, numbers, shops;
        for (const auto& [day, p] : positions) {
            days.push_back(day);
            filters.push_back(p.filter);
            watermarks.push_back(p.watermark);
            dones.push_back(p.done);
            text1.push_back(p.last.text1);
            text2.push_back(p.last.text2);
            numbers.push_back(p.last.number);
            shops.push_back(p.last.shopId);
            phases.push_back(p.last.phase);
        }
        std::vector<std::string> doneText;
        for (const int d : dones)
            doneText.push_back(d ? "t" : "f");
        m_t.exec_prepared("walk_positions", m_consumer, m_filter.sort, ArrayLiteral(days),
                          NumberArray(filters), NumberArray(watermarks), ArrayLiteral(doneText),
                          ArrayLiteral(text1), ArrayLiteral(text2), NumberArray(numbers), NumberArray(shops),
                          NumberArray(phases));
    }

private:
    long long team() const { return m_teamWalk ? m_teamId : 0; }

    pqxx::result nextSorted(const WalkStart& s, int limit)
    {
        const int sort = m_filter.sort;
        if (!s.after) {
            return m_t.exec_prepared("walk_first_" + std::to_string(sort), s.day, m_filter.online,
                                     m_filter.items, m_filter.guarantee, m_installationId, team(), limit);
        }
        const WalkKey& k = *s.after;
        const std::string name = "walk_after_" + std::to_string(sort);
        auto run = [&](auto&&... key) {
            return m_t.exec_prepared(name, s.day, m_filter.online, m_filter.items, m_filter.guarantee,
                                     m_installationId, team(), limit, key...);
        };
        switch (sort) {
        case 1:
            return run(k.text1, k.text2, k.shopId);
        case 3:
            return run(int(k.number), k.shopId);
        default:
            return run(k.text1, k.shopId);
        }
    }

    std::vector<WalkCandidate> rows(const pqxx::result& r, int phase)
    {
        std::vector<WalkCandidate> found;
        for (const auto& row : r)
            found.push_back(candidate(row, phase));
        return found;
    }

    WalkCandidate candidate(const pqxx::row& row, int phase)
    {
        WalkCandidate c;
        c.shop = ShopFromRow(row);
        c.seq = row[13].as<long long>();
        c.held = row[15].as<bool>();
        const Shop& s = c.shop;
        switch (m_filter.sort) {
        case 1:
            c.key = {s.certifiedDate, s.openTime, 0, s.shopId, 0};
            break;
        case 2:
            c.key = {s.enteredAt, {}, 0, s.shopId, 0};
            break;
        case 3:
            c.key = {{}, {}, s.rank, s.shopId, 0};
            break;
        case 4:
            c.key = {s.openTime, {}, 0, s.shopId, 0};
            break;
        default:
            c.key = {{}, {}, row[14].as<long long>(), s.shopId, std::max(phase, 0)};
        }
        return c;
    }

    pqxx::work& m_t;
    const std::string& m_installationId;
    long long m_teamId;
    bool m_teamWalk;
    const FetchFilter& m_filter;
    std::string m_consumer;
    const std::string& m_now;
    long long m_rotation;
};

} // namespace

// The libpq connection under a transaction: libpqxx hands it to large objects alone.
struct RawConnection : pqxx::largeobject
{
    using pqxx::largeobject::raw_connection;
};

// What PQcancel needs of a session (its server's address, its process and secret key), fixed
// once it is connected: a cancel then never touches the connection the worker is using, and may
// outlast it when the server is slow to answer.
std::shared_ptr<PGcancel> CancelKey(pqxx::connection& c)
{
    pqxx::work t(c);
    PGconn* raw = RawConnection::raw_connection(t);
    return std::shared_ptr<PGcancel>(raw ? PQgetCancel(raw) : nullptr, [](PGcancel* key) {
        if (key)
            PQfreeCancel(key);
    });
}

struct PostgresShopStore::Connection
{
    explicit Connection(const std::string& connectionString) : connection(connectionString) {}
    pqxx::connection connection;
    std::shared_ptr<PGcancel> cancelKey; // null when libpq could not make one
};

struct PostgresShopStore::Watch
{
    std::shared_ptr<PGcancel> cancelKey;
    int socket;
    std::chrono::steady_clock::time_point cancelAt;
    bool cancelled = false; // guarded by the store's watch mutex
    bool cut = false;
};

// Runs work on a borrowed connection; errors (the database gone, a time-out, a refused statement)
// become the error text, and a connection that failed is not used again. Under a StoreDeadline the
// wait for a connection ends by the deadline and the work is cancelled at it; writes take a
// writer's place first. What the deadline cut short, and a commit whose outcome the connection did
// not tell, is noted on the deadline's scope.
class PostgresShopStore::Session
{
public:
    template <typename Work>
    static bool Run(PostgresShopStore& store, std::string& error, Work&& work, bool writes = false)
    {
        const auto deadline = StoreDeadline::Current();
        if (StoreDeadline::Passed()) {
            // Its time went by while it waited for a worker: nothing is begun.
            error = "PostgreSQL: not begun before the deadline";
            StoreDeadline::NoteOvertime(false);
            return false;
        }
        const auto until =
            deadline.value_or(std::chrono::steady_clock::now() + store.m_options.connectionWait);
        WriterPlace place(store, writes, until);
        if (writes && !place.held()) {
            error = "PostgreSQL: every writer's connection is busy";
            if (deadline && std::chrono::steady_clock::now() >= *deadline)
                StoreDeadline::NoteOvertime(false);
            return false;
        }
        auto lease = deadline ? store.m_pool.borrow(until) : store.m_pool.borrow();
        if (!lease.get()) {
            error =
                lease.timedOut() ? "PostgreSQL: no connection free in time" : "PostgreSQL: cannot connect";
            if (deadline && std::chrono::steady_clock::now() >= *deadline)
                StoreDeadline::NoteOvertime(false);
            return false;
        }
        pqxx::connection& c = lease.get()->connection;
        std::optional<Watch> watch;
        if (deadline) {
            watch.emplace(Watch{lease.get()->cancelKey, c.sock(), *deadline});
            store.watch(*watch);
        }
        // Whether the watch cancelled the work; it is no longer watched once this is asked.
        auto cancelled = [&] {
            if (!watch)
                return false;
            store.unwatch(*watch);
            return watch->cancelled;
        };
        try {
            work(c);
            if (cancelled()) {
                // The cancel may have come after the last statement, or cut a commit's wait for its
                // standby short: then the commit stands here, unconfirmed.
                lease.markBroken();
                if (writes) {
                    error = "PostgreSQL: the deadline passed while the commit waited; it is unconfirmed";
                    StoreDeadline::NoteOvertime(true);
                    return false;
                }
            }
            return true;
        } catch (const std::exception& e) {
            const bool wasCancelled = cancelled();
            // A commit whose answer never came (the connection broke meanwhile) may have happened.
            const bool inDoubt = dynamic_cast<const pqxx::in_doubt_error*>(&e) != nullptr;
            error = std::string("PostgreSQL: ") + e.what();
            while (!error.empty() && error.back() == '\n')
                error.pop_back();
            if (wasCancelled) {
                error += " (past the deadline)";
                StoreDeadline::NoteOvertime(inDoubt);
            } else if (inDoubt) {
                StoreDeadline::NoteUnknownOutcome();
            }
            if (wasCancelled || !c.is_open())
                lease.markBroken();
            return false;
        }
    }

    // Run for work that writes: it takes a writer's place first.
    template <typename Work> static bool Write(PostgresShopStore& store, std::string& error, Work&& work)
    {
        return Run(store, error, std::forward<Work>(work), true);
    }

private:
    // A write's place among those the pool lends to writes.
    class WriterPlace
    {
    public:
        WriterPlace(PostgresShopStore& store, bool writes, std::chrono::steady_clock::time_point until)
            : m_store(store)
        {
            if (!writes)
                return;
            const int places =
                std::max(1, store.m_options.connections - std::max(1, store.m_options.connections / 4));
            std::unique_lock lock(store.m_writersMutex);
            m_held = store.m_writerLeft.wait_until(lock, until, [&] { return store.m_writers < places; });
            if (m_held)
                ++store.m_writers;
        }
        ~WriterPlace()
        {
            if (!m_held)
                return;
            {
                std::lock_guard lock(m_store.m_writersMutex);
                --m_store.m_writers;
            }
            m_store.m_writerLeft.notify_one();
        }
        bool held() const { return m_held; }

    private:
        PostgresShopStore& m_store;
        bool m_held = false;
    };
};

void PostgresShopStore::watch(Watch& w)
{
    {
        std::lock_guard lock(m_watchMutex);
        if (!m_watcher.joinable())
            m_watcher = std::thread([this] { watchLoop(); });
        m_watched.emplace(w.cancelAt, &w);
    }
    m_watchChanged.notify_one();
}

void PostgresShopStore::unwatch(Watch& w)
{
    // Under the mutex: the watcher never cancels a connection that has been given back.
    std::lock_guard lock(m_watchMutex);
    for (auto it = m_watched.begin(); it != m_watched.end(); ++it) {
        if (it->second == &w) {
            m_watched.erase(it);
            break;
        }
    }
}

void PostgresShopStore::watchLoop()
{
    std::unique_lock lock(m_watchMutex);
    while (!m_watchEnd) {
        if (m_watched.empty()) {
            m_watchChanged.wait(lock);
            continue;
        }
        const auto next = m_watched.begin()->first;
        if (std::chrono::steady_clock::now() < next) {
            m_watchChanged.wait_until(lock, next);
            continue;
        }
        Watch* w = m_watched.begin()->second;
        m_watched.erase(m_watched.begin());
        if (!w->cancelled) {
            // PQcancel: the server ends the statement (or a commit's wait for its standby). It
            // waits for the server's word, which a hung server never gives: on a thread of its own.
            w->cancelled = true;
            if (w->cancelKey) {
                std::thread([key = w->cancelKey] {
                    char error[256];
                    PQcancel(key.get(), error, sizeof error);
                }).detach();
            }
            m_watched.emplace(std::chrono::steady_clock::now() + CutAfterCancel, w);
        } else if (!w->cut) {
            // No answer to the cancel: the server or the way to it is gone. Cutting the socket ends
            // the worker's wait for it at once.
            w->cut = true;
            ::shutdown(w->socket, SHUT_RDWR);
        }
    }
}

PostgresShopStore::PostgresShopStore(std::string connectionString, Options options)
    : m_connectionString(std::move(connectionString)), m_options(options),
      m_pool(options.connections, options.connectionWait, [this]() -> std::unique_ptr<Connection> {
          const auto deadline = StoreDeadline::Current();
          if (!deadline)
              return ConnectOrNull(m_connectionString, m_options);
          // Connecting to a server that hangs takes the connect time-out, past the deadline: the
          // connection is made on a thread of its own (which may outlive the store), and one made
          // too late is dropped.
          auto made = std::make_shared<std::packaged_task<std::unique_ptr<Connection>()>>(
              [connectionString = m_connectionString, options = m_options] {
                  return ConnectOrNull(connectionString, options);
              });
          auto connection = made->get_future();
          std::thread([made] { (*made)(); }).detach();
          if (connection.wait_until(*deadline) != std::future_status::ready)
              return nullptr;
          return connection.get();
      })
{
}

std::unique_ptr<PostgresShopStore::Connection>
PostgresShopStore::ConnectOrNull(const std::string& connectionString, const Options& options)
{
    try {
        return Connect(connectionString, options);
    } catch (const std::exception&) {
        return nullptr;
    }
}

PostgresShopStore::~PostgresShopStore()
{
    {
        std::lock_guard lock(m_watchMutex);
        m_watchEnd = true;
    }
    m_watchChanged.notify_all();
    if (m_watcher.joinable())
        m_watcher.join();
}

std::unique_ptr<PostgresShopStore::Connection> PostgresShopStore::Connect(const std::string& connectionString,
                                                                          const Options& options)
{
    auto c = std::make_unique<Connection>(connectionString);
    // A connection that broke is dropped, never reopened behind the worker's back: libpqxx would
    // connect again inside the next statement, and to a server that hangs that takes the connect
    // time-out, past any deadline.
    c->connection.inhibit_reactivation(true);
    {
        pqxx::nontransaction n(c->connection);
        for (const auto& [name, value] : SessionSettings(options))
            n.exec_params("SELECT set_config($1, $2, false)", name, value);
    }
    for (const Statement& s : WalkStatements)
        c->connection.prepare(s.name, s.sql);
    for (const Statement& s : OtherStatements)
        c->connection.prepare(s.name, s.sql);
    c->cancelKey = CancelKey(c->connection);
    return c;
}

int PostgresShopStore::ClaimLock(const std::string& installationId, long long teamId)
{
    // A 31-bit number for the scope: a collision only makes a fetch leave a shop for later.
    return int(WalkRotation(WalkConsumer(installationId, teamId, true)));
}

std::vector<std::pair<std::string, std::string>> PostgresShopStore::SessionSettings(const Options& options)
{
    std::vector<std::pair<std::string, std::string>> settings{
        // A fetch's statements are short: never worth compiling.
        {"jit", "off"},
        // A walk stops after the few shops it wants, which the planner cannot know: left to itself
        // it would rather read the rest of the day (a bitmap scan, the whole table) and sort it.
        // Only the order's index, walked in its order, keeps a fetch's cost to what it returns.
        {"enable_seqscan", "off"},
        {"enable_bitmapscan", "off"},
        {"enable_sort", "off"},
        {"enable_hashjoin", "off"},
        {"enable_mergejoin", "off"},
        {"enable_material", "off"},
        {"plan_cache_mode", "force_generic_plan"},
    };
    // No statement runs, or waits for a lock, without end (unless the server's own settings say so).
    if (options.statementTimeout.count() > 0)
        settings.emplace_back("statement_timeout", std::to_string(options.statementTimeout.count()));
    if (options.lockTimeout.count() > 0)
        settings.emplace_back("lock_timeout", std::to_string(options.lockTimeout.count()));
    return settings;
}

std::vector<std::pair<std::string, std::string>> PostgresShopStore::FetchStatements()
{
    std::vector<std::pair<std::string, std::string>> statements;
    for (const Statement& s : WalkStatements)
        statements.emplace_back(s.name, s.sql);
    return statements;
}

bool PostgresShopStore::open(std::string& error)
{
    try {
        pqxx::connection c(m_connectionString);
        pqxx::work t(c);
        t.exec_params("SELECT pg_advisory_xact_lock($1::bigint)", SchemaLock);
        t.exec(BaseSchema);
        const pqxx::result version = t.exec("SELECT value FROM meta WHERE key = 'schema_version'");
        if (version.empty() || version[0][0].as<std::string>() != "2")
            t.exec(Upgrade2);
        t.commit();
    } catch (const std::exception& e) {
        error = std::string("PostgreSQL: ") + e.what();
        while (!error.empty() && error.back() == '\n')
            error.pop_back();
        return false;
    }
    auto lease = m_pool.borrow();
    if (!lease.get()) {
        error = "PostgreSQL: cannot connect";
        return false;
    }
    return true;
}

bool PostgresShopStore::healthy(std::string& error)
{
    return Session::Run(*this, error, [](pqxx::connection& c) {
        pqxx::read_transaction t(c);
        t.exec1("SELECT 1");
    });
}

bool PostgresShopStore::probeWrite(std::string& error)
{
    return Session::Write(*this, error, [](pqxx::connection& c) {
        pqxx::work t(c);
        t.exec_prepared("write_probe");
        t.commit();
    });
}

int PostgresShopStore::importShops(const std::vector<Shop>& shops, std::string& error)
{
    int written = 0;
    for (std::size_t begin = 0; begin < shops.size(); begin += ImportBatch) {
        const std::size_t end = std::min(shops.size(), begin + ImportBatch);
        const bool ok = Session::Write(*this, error, [&](pqxx::connection& c) {
            pqxx::work t(c);
            const long long last = t.exec_prepared1("take_seq", (long long)(end - begin))[0].as<long long>();
            long long seq = last - (long long)(end - begin);
            std::map<std::string, long long> days;
            for (std::size_t i = begin; i < end; ++i) {
                const Shop& s = shops[i];
                ++seq;
                t.exec_prepared("upsert_shop", s.shopId, s.nick, s.shopName, s.certifiedDate, s.openTime,
                                s.openDate(), int(s.online), s.itemCount, s.babyId, int(s.guaranteed),
                                s.guaranteeText, s.credit, s.enteredAt, s.rank, seq);
                days[s.openDate()] = seq;
            }
            for (const auto& [day, daySeq] : days)
                t.exec_prepared("touch_day", day, daySeq);
            t.commit();
        });
        if (!ok)
            return written;
        written += int(end - begin);
    }
    return written;
}

long long PostgresShopStore::shopCount()
{
    long long count = 0;
    std::string error;
    Session::Run(*this, error, [&](pqxx::connection& c) {
        pqxx::read_transaction t(c);
        count = t.exec1("SELECT COUNT(*) FROM shops")[0].as<long long>();
    });
    return count;
}

std::string PostgresShopStore::lastDemoDay()
{
    std::string day, error;
    Session::Run(*this, error, [&](pqxx::connection& c) {
        pqxx::read_transaction t(c);
        day = MetaValue(t, "last_demo_day");
    });
    return day;
}

void PostgresShopStore::setLastDemoDay(const std::string& day)
{
    std::string error;
    Session::Write(*this, error, [&](pqxx::connection& c) {
        pqxx::work t(c);
        t.exec_prepared("set_meta", std::string("last_demo_day"), day);
        t.commit();
    });
}

bool PostgresShopStore::knowsInstallation(const std::string& installationId)
{
    bool known = true; // when the store cannot tell
    std::string error;
    Session::Run(*this, error, [&](pqxx::connection& c) {
        pqxx::read_transaction t(c);
        known = !t.exec_params("SELECT 1 FROM installations WHERE id = $1", installationId).empty();
    });
    return known;
}

void PostgresShopStore::touchInstallation(const std::string& installationId, const std::string& now)
{
    std::string error;
    Session::Write(*this, error, [&](pqxx::connection& c) {
        pqxx::work t(c);
        t.exec_prepared("touch", installationId, now);
        t.commit();
    });
}

std::string PostgresShopStore::takeMessage(const std::string& installationId)
{
    std::string text, error;
    const bool ok = Session::Write(*this, error, [&](pqxx::connection& c) {
        pqxx::work t(c);
        text = MetaValue(t, "message");
        if (text.empty())
            return;
        const long long version = std::atoll(MetaValue(t, "message_version").c_str());
        // Marks the message seen only where an older version was seen: one handshake shows it.
        const pqxx::result r = t.exec_params(
            "UPDATE installations SET message_seen = $2 WHERE id = $1 AND message_seen < $2 RETURNING id",
            installationId, version);
        t.commit();
        if (r.empty())
            text.clear();
    });
    return ok ? text : std::string();
}

std::vector<Shop> PostgresShopStore::deliverShops(const std::string& installationId,
                                                  const FetchFilter& filter, const std::string& today,
                                                  const std::string& now, std::string& error)
{
    std::vector<Shop> chosen;
    const bool ok = Session::Write(*this, error, [&](pqxx::connection& c) {
        pqxx::work t(c);
        const pqxx::row begin = t.exec_prepared1("walk_begin", installationId);
        const long long teamId = begin[0].as<long long>();
        const bool teamWalk = filter.team && teamId != 0;
        const std::string consumer = WalkConsumer(installationId, teamId, teamWalk);
        WalkRequest request;
        request.sort = filter.sort;
        request.filter = FilterCode(filter);
        request.max = filter.max;
        request.lastSeq = begin[1].as<long long>();
        request.rotation = WalkRotation(consumer);
        if (filter.sort == 5) {
            const auto last = ParseDate(today).value_or(Days()); // today comes from the service's clock
            request.from = IsoDate(last - std::chrono::days(filter.randomDays - 1));
            request.to = IsoDate(last);
        } else {
            // The date asked for first; unless it is locked, earlier opening days fill up.
            request.from = filter.lockDate ? filter.date : std::string("0000-01-01");
            request.to = filter.date;
        }
        PostgresWalk walk(t, installationId, teamId, teamWalk, filter, consumer, now);
        chosen = WalkShops(walk, request);
        t.exec_prepared("walk_count", installationId, now, (long long)chosen.size(), now.substr(0, 10));
        t.commit();
    });
    if (!ok)
        chosen.clear();
    return chosen;
}

std::vector<Team> PostgresShopStore::teams()
{
    std::vector<Team> result;
    std::string error;
    Session::Run(*this, error, [&](pqxx::connection& c) {
        pqxx::read_transaction t(c);
        for (const auto& row : t.exec("SELECT t.id, t.name, (SELECT COUNT(*) FROM installations i WHERE "
                                      "i.team_id = t.id) FROM teams t ORDER BY t.name"))
            result.push_back({row[0].as<long long>(), row[1].as<std::string>(), row[2].as<long long>()});
    });
    return result;
}

bool PostgresShopStore::createTeam(const std::string& name, std::string& error)
{
    bool exists = false;
    const bool ok = Session::Write(*this, error, [&](pqxx::connection& c) {
        try {
            pqxx::work t(c);
            t.exec_params("INSERT INTO teams(name) VALUES($1)", name);
            t.commit();
        } catch (const pqxx::unique_violation&) {
            exists = true;
        }
    });
    if (exists)
        error = TeamNameTaken;
    return ok && !exists;
}

bool PostgresShopStore::deleteTeam(long long teamId)
{
    std::string error;
    return Session::Write(*this, error, [&](pqxx::connection& c) {
        pqxx::work t(c);
        t.exec_params("UPDATE installations SET team_id = NULL WHERE team_id = $1", teamId);
        t.exec_params("DELETE FROM teams WHERE id = $1", teamId);
        t.commit();
    });
}

bool PostgresShopStore::assignInstallation(const std::string& installationId, long long teamId)
{
    bool assigned = false;
    std::string error;
    Session::Write(*this, error, [&](pqxx::connection& c) {
        pqxx::work t(c);
        if (teamId != 0 && t.exec_params("SELECT 1 FROM teams WHERE id = $1", teamId).empty())
            return;
        const pqxx::result r = t.exec_params(
            "UPDATE installations SET team_id = NULLIF($2::bigint, 0) WHERE id = $1 RETURNING id",
            installationId, teamId);
        t.commit();
        assigned = r.size() == 1;
    });
    return assigned;
}

// $1 the search text (empty: every installation), $2 offset, $3 limit. strpos, not LIKE: the text
// is matched as it stands, "%" and "_" included.
#define INSTALLATIONS_MATCHING                                                                               \
    "FROM installations i LEFT JOIN teams t ON t.id = i.team_id "                                            \
    "WHERE $1 = '' OR strpos(i.id, $1) > 0 OR strpos(COALESCE(t.name, ''), $1) > 0 "

InstallationPage PostgresShopStore::installations(const std::string& search, std::int64_t offset, int limit)
{
    InstallationPage page;
    std::string error;
    const bool ok = Session::Run(*this, error, [&](pqxx::connection& c) {
        pqxx::read_transaction t(c);
        page.total = t.exec_params1("SELECT COUNT(*) " INSTALLATIONS_MATCHING, search)[0].as<long long>();
        const pqxx::result r =
            t.exec_params("SELECT i.id, COALESCE(i.team_id, 0), COALESCE(t.name, ''), i.first_seen, "
                          "i.last_seen, i.delivered " INSTALLATIONS_MATCHING
                          "ORDER BY i.first_seen DESC, i.id DESC LIMIT $3 OFFSET $2",
                          search, (long long)offset, limit);
        for (const auto& row : r) {
            page.rows.push_back({row[0].as<std::string>(), row[1].as<long long>(), row[2].as<std::string>(),
                                 row[3].as<std::string>(), row[4].as<std::string>(), row[5].as<long long>()});
        }
    });
    if (!ok)
        page = {};
    return page;
}

std::vector<DailyDeliveries> PostgresShopStore::deliveriesPerDay(const std::string& fromDay)
{
    std::vector<DailyDeliveries> result;
    std::string error;
    Session::Run(*this, error, [&](pqxx::connection& c) {
        pqxx::read_transaction t(c);
        const pqxx::result r = t.exec_params("SELECT installation_id, day, shops FROM delivery_days "
                                             "WHERE day >= $1 ORDER BY day DESC, installation_id LIMIT 5000",
                                             fromDay);
        for (const auto& row : r)
            result.push_back({row[0].as<std::string>(), row[1].as<std::string>(), row[2].as<long long>()});
    });
    return result;
}

std::string PostgresShopStore::message()
{
    std::string text, error;
    Session::Run(*this, error, [&](pqxx::connection& c) {
        pqxx::read_transaction t(c);
        text = MetaValue(t, "message");
    });
    return text;
}

bool PostgresShopStore::setMessage(const std::string& text)
{
    std::string error;
    return Session::Write(*this, error, [&](pqxx::connection& c) {
        pqxx::work t(c);
        t.exec_prepared("set_meta", std::string("message"), text);
        t.exec("INSERT INTO meta(key, value) VALUES('message_version', '1') ON CONFLICT(key) "
               "DO UPDATE SET value = (meta.value::bigint + 1)::text");
        t.commit();
    });
}

} // namespace pelvanto::shopservice
