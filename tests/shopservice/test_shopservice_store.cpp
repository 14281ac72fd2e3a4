// The stores' fetches under what positions must survive: filters, orders and dates that change from
// one fetch to the next, shops imported or changed in between, an installation that joins a team,
// claims in flight in another session, stores of the first schema, imports that run beside fetches.
#include "ServiceChild.h"

#include "shopservice/postgres/PostgresShopStore.h"
#include "shopservice/store/ShopWalk.h"
#include "shopservice/sqlite/SqliteShopStore.h"

#include <QTemporaryDir>

#include <algorithm>
#include <atomic>
#include <map>
#include <random>
#include <set>
#include <tuple>

using namespace pelvanto;
using namespace pelvanto::test;
using shopservice::FetchFilter;
using shopservice::Shop;

Q_DECLARE_METATYPE(std::string)

namespace {

// Counts back from today in the service's time zone, so Day(0) is today and Day(2) the day before
// yesterday. The ISO text sorts in date order, which lets the model compare days as plain strings.
std::string Day(int daysAgo)
{
    return shopservice::IsoDate(ServiceZone().today() - std::chrono::days(daysAgo));
}

// What the stores promise, computed the slow way: every shop of the dates asked for, in the
// order asked for, that matches the filter and that the consumer does not have.
class Model
{
public:
    // A shop imported again replaces the whole earlier record. Deliveries and claims are kept
    // apart by id, so a changed shop still counts as given to whoever had it.
    void import(const std::vector<Shop>& shops)
    {
        for (const Shop& s : shops)
            m_shops[s.shopId] = s;
    }
    const std::map<long long, Shop>& shops() const { return m_shops; }
    // Joining leaves earlier deliveries as they are: only what deliver() records from now on
    // becomes a claim of the team. What the newcomer already held can therefore still go to the
    // other members.
    void join(const std::string& installation, long long team) { m_teamOf[installation] = team; }

    // The shops a fetch may give, in walk order (any order for sort 5).
    std::vector<long long> eligible(const std::string& installation, const FetchFilter& f) const
    {
        // Team 0 stands for "in no team", so a fetch that asks for de-duplication without having a
        // team is treated like one that doesn't ask.
        const long long team = m_teamOf.count(installation) ? m_teamOf.at(installation) : 0;
        const bool teamWalk = f.team && team != 0;
        // Without lockDate the walk goes back without limit from f.date; with it, from and to are
        // the same day. ISO dates compare correctly as text, so "0000-01-01" lies before every
        // shop used here.
        std::string from = f.lockDate ? f.date : "0000-01-01", to = f.date;
        // A random draw ignores date and lockDate and looks at the last randomDays days, today
        // included: randomDays 3 covers Day(2) to Day(0), and 1 covers today alone.
        if (f.sort == 5) {
            from = Day(f.randomDays - 1);
            to = Day(0);
        }
        std::vector<const Shop*> found;
        for (const auto& [id, s] : m_shops) {
            const std::string day = s.openDate();
            // The value 3 switches a filter off; 0 and 1 must equal the shop's own flag. For items
            // the flag is "has any": a shop with 7 items counts as 1, so f.items 0 passes over it.
            if (day < from || day > to || (f.online != 3 && int(s.online) != f.online) ||
                (f.items != 3 && int(s.itemCount > 0) != f.items) ||
                (f.guarantee != 3 && int(s.guaranteed) != f.guarantee))
                continue;
            // A team walk passes over what the installation holds from before it joined.
            if (m_delivered.count({installation, id}) || (teamWalk && m_claimed.count({team, id})))
                continue;
            // Pointers into the map are enough, because nothing changes m_shops while this method
            // runs.
            found.push_back(&s);
        }
        // All branches must build the same tuple type, or the lambda's return type can't be
        // deduced; fields an order doesn't use hold a constant. The day comes first, and the shop
        // id last makes the order total, so equal ranks or times still give one expected sequence.
        auto key = [&](const Shop* s) {
            switch (f.sort) {
            case 1:
                return std::make_tuple(s->openDate(), s->certifiedDate, s->openTime, 0, s->shopId);
            case 2:
                return std::make_tuple(s->openDate(), s->enteredAt, std::string(), 0, s->shopId);
            case 3:
                return std::make_tuple(s->openDate(), std::string(), std::string(), s->rank, s->shopId);
            default:
                return std::make_tuple(s->openDate(), s->openTime, std::string(), 0, s->shopId);
            }
        };
        // Descending by the whole key: latest day first, then the latest time or highest rank,
        // then the higher id. For sort 5 the result is sorted too, but the caller uses it only as
        // a set.
        std::sort(found.begin(), found.end(), [&](const Shop* a, const Shop* b) { return key(a) > key(b); });
        std::vector<long long> ids;
        for (const Shop* s : found)
            ids.push_back(s->shopId);
        return ids;
    }

    // Has to follow every fetch from the store, or the next eligible() offers shops already given.
    // The claim is made for any member of a team, even if that fetch didn't ask for
    // de-duplication, so a later team walk by a colleague passes over the shop.
    void deliver(const std::string& installation, const std::vector<long long>& ids)
    {
        const long long team = m_teamOf.count(installation) ? m_teamOf.at(installation) : 0;
        for (const long long id : ids) {
            m_delivered.insert({installation, id});
            if (team != 0)
                m_claimed.insert({team, id});
        }
    }

private:
    std::map<long long, Shop> m_shops;
    std::map<std::string, long long> m_teamOf;
    // Pairs of installation and shop: what this one installation holds, which no later fetch may
    // give it again.
    std::set<std::pair<std::string, long long>> m_delivered;
    // Pairs of team and shop, consulted only when a fetch asks for de-duplication.
    std::set<std::pair<long long, long long>> m_claimed;
};

// A shop on one of the last five days with random values for everything a walk looks at.
Shop RandomShop(std::mt19937& random, long long id)
{
    // Both ends are included, so pick(0, 4) has five outcomes.
    auto pick = [&](int low, int high) { return std::uniform_int_distribution<int>(low, high)(random); };
    Shop s = MakeShop(id, pick(0, 4), pick(0, 23));
    char minute[8];
    std::snprintf(minute, sizeof minute, ":%02d:00", pick(0, 59));
    // The first 13 characters are the day and the hour, as in "2024-01-02 08"; with minute
    // ":07:00" the result is "2024-01-02 08:07:00".
    s.openTime = s.openTime.substr(0, 13) + minute;
    // Certified up to two days before opening, so that the order by certification really differs
    // from the order by opening time.
    s.certifiedDate =
        shopservice::IsoDate(*shopservice::ParseDate(s.openDate()) - std::chrono::days(pick(0, 2)));
    // Gives an hour from 20 to 23 on the opening day, with the same minute as the opening time,
    // for example " 21:07:00". Entry order is thus mostly independent of opening order.
    s.enteredAt = s.openDate() + " 2" + std::to_string(pick(0, 3)) + minute;
    s.online = pick(0, 1);
    // Two shops in three have items and the rest have exactly none, so both sides of the items
    // filter are met often.
    s.itemCount = pick(0, 2) ? pick(1, 50) : 0;
    s.guaranteed = pick(0, 2) == 0;
    // Only 21 ranks for some fifty shops a day: ties are common, and the shop id has to settle
    // them.
    s.rank = pick(0, 20);
    return s;
}

std::string Describe(const std::vector<long long>& ids)
{
    std::string text;
    for (const long long id : ids)
        text += std::to_string(id) + " ";
    return text;
}

// Everything that decides a fetch's result, so that a failure message is enough to see which
// combination went wrong.
std::string Describe(const std::string& who, const FetchFilter& f)
{
    return who + " date " + f.date + " lock " + std::to_string(f.lockDate) + " sort " +
           std::to_string(f.sort) + " days " + std::to_string(f.randomDays) + " filter " +
           std::to_string(shopservice::FilterCode(f)) + " team " + std::to_string(f.team) + " max " +
           std::to_string(f.max);
}

// What schema version 1 of the service wrote, indexes included: the starting point of the upgrade
// test. (The stores' BaseSchema is what a new store starts from, then upgraded the same way.)
const char* const FirstSqliteSchema = R"sql(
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

// The same tables as for SQLite in PostgreSQL's types: BIGINT ids and a BIGSERIAL team id. It has
// no separate index on open_date alone, and deliveries is an ordinary table instead of one WITHOUT
// ROWID.
const char* const FirstPostgresSchema = R"sql(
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

// A store of the first schema with two teams' worth of history: a and b in team 1 had shops 1, 2
// and 3 between them, c (in no team) had shop 1, all on an earlier day.
const char* const FirstHistory = R"sql(
INSERT INTO shops(shop_id, nick, certified_date, open_time, open_date, entered_at)
    VALUES (1, 'n1', 'DAY', 'DAY 01:00:00', 'DAY', 'DAY 01:00:00'), (2, 'n2', 'DAY', 'DAY 02:00:00', 'DAY', 'DAY 02:00:00'),
           (3, 'n3', 'DAY', 'DAY 03:00:00', 'DAY', 'DAY 03:00:00'), (4, 'n4', 'DAY', 'DAY 04:00:00', 'DAY', 'DAY 04:00:00'),
           (5, 'n5', 'DAY', 'DAY 05:00:00', 'DAY', 'DAY 05:00:00'), (6, 'n6', 'DAY', 'DAY 06:00:00', 'DAY', 'DAY 06:00:00');
INSERT INTO teams(name) VALUES ('old team');
INSERT INTO installations(id, team_id, first_seen, last_seen) VALUES
    ('000000000000000a', 1, '2024-01-01 08:00:00', '2024-01-02 08:00:00'),
    ('000000000000000b', 1, '2024-01-01 08:00:00', '2024-01-02 08:00:00'),
    ('000000000000000c', NULL, '2024-01-01 08:00:00', '2024-01-02 08:00:00');
INSERT INTO deliveries(installation_id, shop_id, team_id, delivered_at, day) VALUES
    ('000000000000000a', 1, 1, '2024-01-01 09:00:00', '2024-01-01'), ('000000000000000a', 2, 1, '2024-01-02 09:00:00', '2024-01-02'),
    ('000000000000000b', 3, 1, '2024-01-02 09:00:00', '2024-01-02'), ('000000000000000c', 1, NULL, '2024-01-02 09:00:00', '2024-01-02');
)sql";

// Runs SQL on the database outside any store: a script (SQLite) or one statement at a time (PostgreSQL).
bool RunSql(const std::string& database, std::string sql, const std::string& day)
{
    // Puts the given day in place of each upper-case DAY. The search is case-sensitive, so the
    // column named day is left alone, and it ends because a date contains no DAY itself.
    for (std::size_t at = sql.find("DAY"); at != std::string::npos; at = sql.find("DAY", at))
        sql.replace(at, 3, day);
    // The connection string's prefix decides; anything else is taken as the path of an SQLite
    // file.
    if (database.rfind("postgresql://", 0) == 0) {
        // Errors here arrive as pqxx exceptions, while the SQLite branch returns false. Without
        // the commit, the transaction would be rolled back when t goes out of scope.
        pqxx::connection c(database);
        pqxx::work t(c);
        t.exec(sql);
        t.commit();
        return true;
    }
    sqlite3* db = nullptr;
    bool ok = sqlite3_open(database.c_str(), &db) == SQLITE_OK &&
              sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
    // Closed on failure as well, since sqlite3_open can hand back a handle even when it fails;
    // closing a null one does nothing.
    sqlite3_close(db);
    return ok;
}

// Keeps the order of the shops, so comparing the result with a list checks the walk order as well
// as the content.
std::vector<long long> Ids(const std::vector<Shop>& shops)
{
    std::vector<long long> ids;
    for (const Shop& s : shops)
        ids.push_back(s.shopId);
    return ids;
}

// One day only, latest opening first (sort 4), with the online, items and guarantee filters left
// at their defaults. Short lists of ids can then be worked out by hand in the tests below.
FetchFilter ByOpeningTime(const std::string& day, int max, bool team)
{
    FetchFilter f;
    f.date = day;
    f.lockDate = true;
    f.sort = 4;
    f.max = max;
    f.team = team;
    return f;
}
} // namespace

// The tests call the stores directly in this process. Those with a _data slot run against both
// SQLite and PostgreSQL; the last two need PostgreSQL, as they rest on its advisory locks and its
// lock time-out.
class ShopServiceStoreTest : public QObject
{
    Q_OBJECT

private slots:
    void walksAgreeWithAFullScan_data()
    {
        QTest::addColumn<bool>("postgres");
        QTest::addColumn<unsigned>("seed");
        // Fixed seeds repeat the same sequence of draws on each run with the same standard
        // library, so a failing row can be run again by its name.
        for (const unsigned seed : {1u, 2u, 3u}) {
            QTest::addRow("SQLite, seed %u", seed) << false << seed;
            QTest::addRow("PostgreSQL, seed %u", seed) << true << seed;
        }
    }
    // Hundreds of fetches with whatever filter, order, date and de-duplication, by members of a
    // team and by an installation that joins it halfway, with shops imported and changed in
    // between: each fetch gives exactly what a walk from the first shop would, so no position ever
    // hides a shop, and none is given twice.
    void walksAgreeWithAFullScan()
    {
        QFETCH(bool, postgres);
        QFETCH(unsigned, seed);
        QTemporaryDir dir;
        const std::string database = DatabaseFor(postgres, dir);
        QVERIFY(!database.empty());
        std::string error;
        auto store = shopservice::OpenStore(database, error);
        QVERIFY2(store, error.c_str());
        // One generator feeds the shops, the imports and the filters. An extra draw anywhere
        // changes everything after it for that seed.
        std::mt19937 random(seed);
        auto pick = [&](int low, int high) { return std::uniform_int_distribution<int>(low, high)(random); };
        Model model;
        std::vector<Shop> shops;
        long long nextId = 1;
        for (; nextId <= 240; ++nextId)
            shops.push_back(RandomShop(random, nextId));
        QCOMPARE(store->importShops(shops, error), int(shops.size()));
        model.import(shops);
        const auto team = MakeTeam(*store, "walkers", 2, 0x3a);
        QCOMPARE(int(team.size()), 2);
        // Keeps the last id listed, which is the right one because "walkers" is the only team made
        // in this store.
        long long teamId = 0;
        for (const auto& t : store->teams())
            teamId = t.id;
        // The model must know the members before their first fetch, or their deliveries wouldn't
        // be noted as the team's claims.
        for (const auto& member : team)
            model.join(member, teamId);
        const std::string loner = "0000000000000f0f";
        std::vector<std::string> everyone = {team[0], team[1], loner};

        for (int step = 0; step < 300; ++step) {
            // Half-way through, the loner joins. Fetchers are drawn at random, so nothing
            // guarantees that it has fetched before; touching it first means the assignment
            // doesn't depend on that.
            if (step == 150) {
                store->touchInstallation(loner, ServiceZone().nowText());
                QVERIFY(store->assignInstallation(loner, teamId));
                model.join(loner, teamId);
            }
            // About one step in ten imports instead of fetching.
            if (pick(0, 9) == 0) {
                // New shops, and changes to known ones: their state, their place in an order, their day.
                std::vector<Shop> batch;
                // Taken before new ids are handed out: changes may only pick ids the model already
                // has, since this batch reaches it after the store's import. With nextId at 241
                // that is 1 to 240; a higher id would make at() throw.
                const int known = int(nextId) - 1;
                for (int n = pick(1, 6); n > 0; --n)
                    batch.push_back(RandomShop(random, nextId++));
                for (int n = pick(1, 6); n > 0; --n) {
                    Shop changed = RandomShop(random, pick(1, known));
                    changed.enteredAt = model.shops().at(changed.shopId).enteredAt; // kept by the store
                    batch.push_back(changed);
                }
                // The same known shop may be drawn twice in a batch. The count expected is still
                // the batch's size, and in the model the later record wins.
                QCOMPARE(store->importShops(batch, error), int(batch.size()));
                model.import(batch);
                continue;
            }
            const std::string& who = everyone[std::size_t(pick(0, 2))];
            FetchFilter f;
            // The first shops lie on the last five days, Day(0) to Day(4), so Day(5) adds dated
            // fetches that must come back empty.
            f.date = Day(pick(0, 5));
            f.lockDate = pick(0, 1);
            // 3 is listed twice, so each filter is off half the time; with all three values
            // equally likely, too few shops would pass all the filters.
            const int choices[] = {0, 1, 3, 3};
            f.online = choices[pick(0, 3)];
            f.items = choices[pick(0, 3)];
            f.guarantee = choices[pick(0, 3)];
            f.sort = pick(1, 5);
            f.randomDays = pick(1, 6);
            f.max = pick(1, 12);
            f.team = pick(0, 2) != 0;
            // Worked out before the fetch is entered in the model, because deliver() below takes
            // the given shops out of this list.
            const auto eligible = model.eligible(who, f);
            const auto got = store->deliverShops(who, f, Day(0), ServiceZone().nowText(), error);
            QVERIFY2(error.empty(), error.c_str());
            std::vector<long long> ids;
            for (const Shop& s : got)
                ids.push_back(s.shopId);
            const std::string context = Describe(who, f) + "\ngot      " + Describe(ids) + "\neligible " +
                                        Describe(eligible) + "\nstep " + std::to_string(step);
            // A dated walk must give exactly the head of the list in order: with 30 eligible and
            // max 12 the first 12, with 5 eligible all 5.
            if (f.sort != 5) {
                const std::vector<long long> expected(
                    eligible.begin(), eligible.begin() + std::min<std::size_t>(eligible.size(), f.max));
                QVERIFY2(ids == expected, context.c_str());
            } else {
                // A random draw has no order to compare, so it is checked for its size and for
                // giving nothing outside the eligible shops.
                QVERIFY2(ids.size() == std::min<std::size_t>(eligible.size(), f.max), context.c_str());
                for (const long long id : ids)
                    QVERIFY2(std::count(eligible.begin(), eligible.end(), id) == 1, context.c_str());
            }
            model.deliver(who, ids);
        }
    }

    void upgradesTheFirstSchema_data()
    {
        QTest::addColumn<bool>("postgres");
        QTest::newRow("SQLite") << false;
        QTest::newRow("PostgreSQL") << true;
    }
    // A store the first versions wrote keeps its promises: the team's old deliveries are its
    // claims, the back office's counts include the old deliveries, and old shops can be drawn at
    // random.
    void upgradesTheFirstSchema()
    {
        QFETCH(bool, postgres);
        QTemporaryDir dir;
        const std::string database = DatabaseFor(postgres, dir);
        QVERIFY(!database.empty());
        const std::string today = Day(0);
        // Tables first, then rows. The shops are dated today, so that today's walks find them,
        // while the old deliveries keep their fixed days in 2024.
        QVERIFY(RunSql(database, postgres ? FirstPostgresSchema : FirstSqliteSchema, today));
        QVERIFY(RunSql(database, FirstHistory, today));
        std::string error;
        for (int opening = 0; opening < 2; ++opening) {
            // Opened twice: the second opening finds it up to date.
            auto store = shopservice::OpenStore(database, error);
            QVERIFY2(store, error.c_str());
            // The checks below fit only the first opening: their fetches give out shops, so the
            // same lists wouldn't come back a second time.
            if (opening == 1)
                break;
            std::map<std::string, long long> delivered;
            for (const auto& i : store->installations({}, 0, 1000).rows)
                delivered[i.id] = i.delivered;
            // From the history: a had shops 1 and 2, b had shop 3, and c had shop 1.
            QCOMPARE(delivered["000000000000000a"], 2LL);
            QCOMPARE(delivered["000000000000000b"], 1LL);
            QCOMPARE(delivered["000000000000000c"], 1LL);
            // On that day a got shop 2, b shop 3 and c shop 1; a's shop 1 belongs to the day
            // before.
            QCOMPARE(int(store->deliveriesPerDay("2024-01-02").size()), 3);

            // b with de-duplication: nothing the team had; c and a on their own: all they lack.
            QCOMPARE(Ids(store->deliverShops("000000000000000b", ByOpeningTime(today, 10, true), today,
                                             ServiceZone().nowText(), error)),
                     std::vector<long long>({6, 5, 4}));
            // c is in no team and lacks all but shop 1. That b has just been given 6, 5 and 4
            // makes no difference to it.
            QCOMPARE(Ids(store->deliverShops("000000000000000c", ByOpeningTime(today, 10, false), today,
                                             ServiceZone().nowText(), error)),
                     std::vector<long long>({6, 5, 4, 3, 2}));
            // a holds 1 and 2, so without de-duplication it lacks 3 to 6, b's shops among them.
            // The maximum of 10 exceeds those four, so the draw must give them all, and sorting
            // makes its random order comparable.
            FetchFilter random = ByOpeningTime(today, 10, false);
            random.sort = 5;
            random.randomDays = 1;
            auto drawn =
                Ids(store->deliverShops("000000000000000a", random, today, ServiceZone().nowText(), error));
            std::sort(drawn.begin(), drawn.end());
            QCOMPARE(drawn, std::vector<long long>({3, 4, 5, 6}));
            QVERIFY2(error.empty(), error.c_str());
        }
        // Read only after the loop, when both stores have gone out of scope.
        if (!postgres)
            QCOMPARE(SqliteIntegrity(database), std::string("ok"));
    }

    void importsRunBesideFetches_data()
    {
        QTest::addColumn<bool>("postgres");
        QTest::newRow("SQLite") << false;
        QTest::newRow("PostgreSQL") << true;
    }
    // A big import is many short transactions: fetches are answered while it runs.
    void importsRunBesideFetches()
    {
        QFETCH(bool, postgres);
        QTemporaryDir dir;
        const std::string database = DatabaseFor(postgres, dir);
        QVERIFY(!database.empty());
        std::string error;
        auto store = shopservice::OpenStore(database, error);
        QVERIFY2(store, error.c_str());
        std::vector<Shop> today;
        // Today's shops are the fetcher's supply. Its 50 installations take one shop at a time
        // without de-duplication, so each can be served 400 times, 20000 fetches altogether,
        // before one comes back empty.
        for (int i = 1; i <= 400; ++i)
            today.push_back(MakeShop(i, 0, i % 24));
        QCOMPARE(store->importShops(today, error), 400);
        std::atomic<int> fetches{0};
        std::atomic<bool> done{false};
        std::atomic<bool> failed{false};
        std::thread fetcher([&] {
            for (int n = 0; !done; ++n) {
                // The thread has its own error text, since the import on the main thread writes to
                // the other one at the same time.
                std::string fetchError;
                char who[17];
                // Sixteen hex digits and the terminator fill the 17 bytes; n = 51 gives
                // 000000000000d001.
                std::snprintf(who, sizeof who, "%016x", 0xd000 + n % 50);
                const auto got = store->deliverShops(who, ByOpeningTime(Day(0), 1, false), Day(0),
                                                     ServiceZone().nowText(), fetchError);
                // Once set it stays set. Only this thread writes it, so reading and storing in two
                // steps loses nothing.
                failed = failed || !fetchError.empty() || got.size() != 1;
                ++fetches;
            }
        });
        // Wait until the fetcher has been answered once; otherwise its start-up could pass for an
        // import that blocks fetches.
        while (fetches == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // Twelve full batches with ids from 1001, clear of the first 400. They open one to three
        // days ago, so the fetcher, bound to today, isn't given any of them.
        std::vector<Shop> feed;
        for (int i = 1001; i <= 1000 + 12 * int(shopservice::SqliteShopStore::ImportBatch); ++i)
            feed.push_back(MakeShop(i, 1 + i % 3, i % 24));
        // The two readings enclose the import alone, so during counts the fetches finished while
        // it ran.
        const int before = fetches;
        const int written = store->importShops(feed, error);
        const int during = fetches - before;
        // The thread is stopped and joined before the checks: a failed QCOMPARE returns from the
        // function, and destroying a thread that can still be joined ends the program.
        done = true;
        fetcher.join();
        QCOMPARE(written, int(feed.size()));
        QVERIFY(!failed);
        QVERIFY2(during > 0, "no fetch was answered while the import ran");
        QCOMPARE(store->shopCount(), 400LL + (long long)feed.size());
    }

    // Another fetch claiming shops (its try-locks held) makes a fetch take the next ones at once,
    // and the walk's position stays before them: once that fetch is gone, they are given.
    void postgresLeavesShopsBeingClaimed()
    {
        auto& server = PostgresServer::Instance();
        QVERIFY2(server.ok(), server.error().c_str());
        const std::string database = server.freshStore();
        std::string error;
        auto store = shopservice::OpenStore(database, error);
        QVERIFY2(store, error.c_str());
        std::vector<Shop> shops;
        // Shop i opens at hour i today, so the walk order is simply 20, 19, 18 and so on.
        for (int i = 1; i <= 20; ++i)
            shops.push_back(MakeShop(i, 0, i));
        QCOMPARE(store->importShops(shops, error), 20);
        const auto team = MakeTeam(*store, "claimers", 2, 0x77);
        QCOMPARE(int(team.size()), 2);
        long long teamId = 0;
        for (const auto& t : store->teams())
            teamId = t.id;
        // A separate session is needed, because advisory locks don't conflict within the session
        // that holds them. These last until the transaction ends.
        pqxx::connection other(database);
        pqxx::work claiming(other);
        // Locks the three shops the walk would give first, under the key for team[0]. The fetches
        // below are by team[1], so the key has to come out the same for both members of a team.
        for (const int shop : {20, 19, 18})
            claiming.exec_params("SELECT pg_advisory_xact_lock($1::int, $2::int)",
                                 shopservice::PostgresShopStore::ClaimLock(team[0], teamId), shop);
        const std::string today = Day(0);
        QCOMPARE(Ids(store->deliverShops(team[1], ByOpeningTime(today, 5, true), today,
                                         ServiceZone().nowText(), error)),
                 std::vector<long long>({17, 16, 15, 14, 13}));
        QVERIFY2(error.empty(), error.c_str());
        // Releases the locks without recording a delivery, so the three shops are free again. The
        // next fetch has to return to 20, 19 and 18 and then go on with 12 and 11, as 17 to 13 are
        // already taken.
        claiming.abort();
        QCOMPARE(Ids(store->deliverShops(team[1], ByOpeningTime(today, 5, true), today,
                                         ServiceZone().nowText(), error)),
                 std::vector<long long>({20, 19, 18, 12, 11}));
    }

    // A fetch that meets a lock held elsewhere (a maintenance job, a stuck session) gives up after
    // the lock time-out and says so, instead of holding its connection and its client.
    void postgresGivesUpOnALock()
    {
        auto& server = PostgresServer::Instance();
        QVERIFY2(server.ok(), server.error().c_str());
        const std::string database = server.freshStore();
        shopservice::PostgresShopStore::Options options;
        // Short, so that the test waits only a moment for the fetch to give up.
        options.lockTimeout = std::chrono::milliseconds(200);
        shopservice::PostgresShopStore store(database, options);
        std::string error;
        QVERIFY2(store.open(error), error.c_str());
        QCOMPARE(store.importShops({MakeShop(1, 0)}, error), 1);
        pqxx::connection other(database);
        pqxx::work maintenance(other);
        // ACCESS EXCLUSIVE conflicts with every other table lock, even that of a plain SELECT, so
        // whatever touches installations from another session waits until this transaction ends.
        // The import above therefore comes first.
        maintenance.exec("LOCK TABLE installations IN ACCESS EXCLUSIVE MODE");
        const std::string today = Day(0);
        // An empty result alone could also mean that no shop was left; the error text is what
        // tells the two apart.
        QVERIFY(store
                    .deliverShops("00000000000000aa", ByOpeningTime(today, 5, false), today,
                                  ServiceZone().nowText(), error)
                    .empty());
        QVERIFY2(error.find("lock timeout") != std::string::npos, error.c_str());
        maintenance.abort();
        error.clear();
        // The same installation now gets shop 1: the fetch that gave up left no delivery behind,
        // and the store can still be used after it.
        QCOMPARE(Ids(store.deliverShops("00000000000000aa", ByOpeningTime(today, 5, false), today,
                                        ServiceZone().nowText(), error)),
                 std::vector<long long>({1}));
    }
};

// Runs with a QCoreApplication, so no display is needed. The moc output is included below because
// the Q_OBJECT class is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(ShopServiceStoreTest)
#include "test_shopservice_store.moc"
