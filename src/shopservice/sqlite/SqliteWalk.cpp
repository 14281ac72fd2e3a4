#include "shopservice/sqlite/SqliteWalk.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstdlib>
#include <map>

namespace pelvanto::shopservice {
namespace {

using Query = SqliteConnection::Query;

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

std::optional<std::vector<Shop>> WalkAndRecord(SqliteConnection& c, const std::string& installationId, long long teamId,
                                               bool teamWalk, const FetchFilter& filter, const WalkRequest& request,
                                               const std::string& now)
{
    SqliteWalk walk(c, installationId, teamId, teamWalk, filter, WalkConsumer(installationId, teamId, teamWalk), now);
    std::vector<Shop> chosen = WalkShops(walk, request);
    if (walk.failed())
        return std::nullopt;
    return chosen;
}

std::vector<std::pair<std::string, std::string>> SqliteWalkStatements()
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

} // namespace pelvanto::shopservice
