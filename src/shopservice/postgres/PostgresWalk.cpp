#include "shopservice/postgres/PostgresWalk.h"

#include <algorithm>
#include <cstdlib>
#include <map>
#include <set>

namespace pelvanto::shopservice {
namespace {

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
                                                 ClaimLockScope(m_installationId, m_teamId)))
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

int ClaimLockScope(const std::string& installationId, long long teamId)
{
    // A 31-bit number for the scope: a collision only makes a fetch leave a shop for later.
    return int(WalkRotation(WalkConsumer(installationId, teamId, true)));
}

std::vector<std::pair<std::string, std::string>> PostgresWalkStatements()
{
    std::vector<std::pair<std::string, std::string>> statements;
    for (const Statement& s : WalkStatements)
        statements.emplace_back(s.name, s.sql);
    return statements;
}

std::vector<Shop> WalkAndRecord(pqxx::work& t, const std::string& installationId, long long teamId, bool teamWalk,
                                const FetchFilter& filter, const std::string& consumer, const WalkRequest& request,
                                const std::string& now)
{
    PostgresWalk walk(t, installationId, teamId, teamWalk, filter, consumer, now);
    return WalkShops(walk, request);
}

} // namespace pelvanto::shopservice
