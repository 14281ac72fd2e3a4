// The plans of a fetch's walk: every statement follows its order's index from where the walk stands
// and probes the consumer's claims one shop at a time, whatever statistics the database has, for
// a team or an installation the statistics have never seen as for one they know well.
#include "ServiceChild.h"

#include "shopservice/postgres/PostgresShopStore.h"
#include "shopservice/store/ShopWalk.h"
#include "shopservice/sqlite/SqliteShopStore.h"

#include <QTemporaryDir>

#include <map>
#include <regex>
#include <sstream>

using namespace pelvanto;
using namespace pelvanto::test;

namespace {

const std::string Member = "00000000000000e1";
const std::string Newcomer = "00000000000000e2";

// 3,000 shops over three days, and a team whose one member already has 2,500 of them.
struct PlanStore
{
    explicit PlanStore(const std::string& database)
    {
        std::string error;
        store = shopservice::OpenStore(database, error);
        if (!store)
            return;
        std::vector<shopservice::Shop> shops;
        for (int i = 1; i <= 3000; ++i)
            shops.push_back(MakeShop(i, i % 3, i % 24));
        if (store->importShops(shops, error) != 3000)
            store.reset();
        if (store)
            members = MakeTeam(*store, "planners", 1, 0xe0);
        if (store && store->createTeam("newcomers", error)) {
            for (const auto& t : store->teams())
                (t.name == "planners" ? team : newTeam) = t.id;
        }
    }
    std::unique_ptr<shopservice::ShopStore> store;
    std::vector<std::string> members;
    long long team = 0, newTeam = 0;
};

// The parameters of each walk statement for a consumer, as EXECUTE arguments.
std::map<std::string, std::string> Arguments(const std::string& day, const std::string& installation,
                                             long long team)
{
    const std::string common =
        "'" + day + "', 3, 3, 3, '" + installation + "', " + std::to_string(team) + ", 23";
    const std::string time = "'" + day + " 12:00:00'";
    return {
        {"walk_first_1", common},
        {"walk_first_2", common},
        {"walk_first_3", common},
        {"walk_first_4", common},
        {"walk_after_1", common + ", '" + day + "', " + time + ", 1500"},
        {"walk_after_2", common + ", " + time + ", 1500"},
        {"walk_after_3", common + ", 0, 1500"},
        {"walk_after_4", common + ", " + time + ", 1500"},
        {"walk_changed", "'" + day + "', 3, 3, 3, '" + installation + "', " + std::to_string(team) + ", 0"},
        {"walk_shuffled", "'{" + day + "," + day + "}', 3, 3, 3, '" + installation + "', " +
                              std::to_string(team) +
                              ", 6, '{2147483648,5}', '{5,0}', '{-1,-1}', '{0,0}', '{0,1}'"},
        {"walk_claim", "'{1,2,2999}', " + std::to_string(team) + ", '" + installation + "', " + time + ", '" +
                           day + "', " + (team != 0 ? "true" : "false")},
    };
}

// The index each statement must walk the shops by.
const std::map<std::string, std::string> Indexes{
    {"walk_first_1", "shops_by_certified"},
    {"walk_first_2", "shops_by_entered"},
    {"walk_first_3", "shops_by_rank"},
    {"walk_first_4", "shops_by_opened"},
    {"walk_after_1", "shops_by_certified"},
    {"walk_after_2", "shops_by_entered"},
    {"walk_after_3", "shops_by_rank"},
    {"walk_after_4", "shops_by_opened"},
    {"walk_changed", "shops_by_seq"},
    {"walk_shuffled", "shops_by_shuffle"},
    {"walk_claim", ""}, // the shops a claim gives were found by the walk
};

// What is wrong with a plan of a walk statement, empty when nothing is.
std::string Faults(const std::string& name, const std::string& plan)
{
    std::string faults;
    // The shops by the order's index, no other way; what limits the walk is the index's order.
    if (!Indexes.at(name).empty() && !std::regex_search(plan, std::regex("Index Scan( Backward)? using " +
                                                                         Indexes.at(name) + " on shops")))
        faults += "shops not walked by " + Indexes.at(name) + "; ";
    for (const char* banned :
         {"Seq Scan", "Bitmap", "Hash", "Materialize", "Merge", "Anti Join", "Semi Join"}) {
        if (plan.find(banned) != std::string::npos)
            faults += std::string(banned) + "; ";
    }
    // Sorting is allowed only above the walk, over the rows it returned.
    const auto sort = plan.find("Sort");
    if (sort != std::string::npos && (name != "walk_shuffled" || sort > plan.find("Nested Loop")))
        faults += "a sort of the shops; ";
    // Every probe of a consumer's claims is one lookup by its key.
    std::istringstream lines(plan);
    for (std::string line; std::getline(lines, line);) {
        for (const char* probe : {"team_claims", "deliveries"}) {
            if (line.find("Scan") != std::string::npos &&
                line.find(std::string(" on ") + probe) != std::string::npos &&
                !std::regex_search(line,
                                   std::regex(std::string("Index (Only )?Scan using ") + probe + "_pkey")))
                faults += std::string(probe) + " probed otherwise than by its key; ";
        }
    }
    return faults;
}

// What one batch of the walk in random order costs: the rows it gave and the work it took to find
// them (SQLite's virtual machine steps, PostgreSQL's shared buffers), for an installation walking
// its own shops from the key (number, shop) up to the end of the key's range, hi.
struct WalkWork
{
    int rows = 0;
    long long work = 0;
};

WalkWork ShuffledWalkWork(const std::string& database, const std::string& day, const std::string& installation,
                          long long number, long long shopId, long long hi, int phase)
{
    constexpr int Limit = 23;
    WalkWork w;
    if (database.rfind("postgresql://", 0) == 0) {
        pqxx::connection c(database);
        pqxx::nontransaction n(c);
        for (const auto& [setting, value] : shopservice::PostgresShopStore::SessionSettings({}))
            n.exec_params("SELECT set_config($1, $2, false)", setting, value);
        for (const auto& [name, sql] : shopservice::PostgresShopStore::FetchStatements()) {
            if (name == "walk_shuffled")
                n.exec("PREPARE " + name + " AS " + sql);
        }
        std::string plan;
        for (const auto& row :
             n.exec("EXPLAIN (ANALYZE, BUFFERS, COSTS OFF, TIMING OFF) EXECUTE walk_shuffled('{" + day +
                    "}', 3, 3, 3, " + n.quote(installation) + ", 0, " + std::to_string(Limit) + ", '{" +
                    std::to_string(hi) + "}', '{" + std::to_string(number) + "}', '{" + std::to_string(shopId) +
                    "}', '{0}', '{" + std::to_string(phase) + "}')"))
            plan += row[0].as<std::string>() + "\n";
        // The top node's rows, and its buffers (those of every node below it).
        std::smatch m;
        if (std::regex_search(plan, m, std::regex("rows=(\\d+)")))
            w.rows = std::stoi(m[1]);
        if (std::regex_search(plan, m, std::regex("Buffers: shared( hit=(\\d+))?( read=(\\d+))?")))
            w.work = (m[2].matched ? std::stoll(m[2]) : 0) + (m[4].matched ? std::stoll(m[4]) : 0);
        return w;
    }
    std::string sql;
    for (const auto& [name, text] : shopservice::SqliteShopStore::FetchStatements())
        sql = name == "walk_shuffled" ? text : sql;
    sqlite3* db = nullptr;
    sqlite3_stmt* q = nullptr;
    if (sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK &&
        sqlite3_prepare_v2(db, sql.c_str(), -1, &q, nullptr) == SQLITE_OK) {
        sqlite3_bind_text(q, 1, day.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_int64(q, 4, number);
        sqlite3_bind_int64(q, 5, shopId);
        for (const int filter : {6, 7, 8})
            sqlite3_bind_int(q, filter, 3);
        sqlite3_bind_text(q, 9, installation.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_int(q, 10, 0);
        sqlite3_bind_int(q, 11, Limit);
        sqlite3_bind_int64(q, 12, hi);
        while (sqlite3_step(q) == SQLITE_ROW)
            ++w.rows;
        w.work = sqlite3_stmt_status(q, SQLITE_STMTSTATUS_VM_STEP, 0);
    }
    sqlite3_finalize(q);
    sqlite3_close(db);
    return w;
}

} // namespace

class ShopServicePlanTest : public QObject
{
    Q_OBJECT

private slots:
    void postgresWalksByIndexAndProbesByKey_data()
    {
        QTest::addColumn<bool>("analyzed");
        QTest::addColumn<bool>("generic");
        QTest::newRow("no statistics at all, plans for the values") << false << false;
        QTest::newRow("no statistics at all, generic plans") << false << true;
        QTest::newRow("statistics of a big team, plans for the values") << true << false;
        QTest::newRow("statistics of a big team, generic plans") << true << true;
    }
    void postgresWalksByIndexAndProbesByKey()
    {
        QFETCH(bool, analyzed);
        QFETCH(bool, generic);
        auto& server = PostgresServer::Instance();
        QVERIFY2(server.ok(), server.error().c_str());
        const std::string database = server.freshStore();
        PlanStore s(database);
        QVERIFY(s.store);
        QCOMPARE(int(s.members.size()), 1);
        pqxx::connection c(database);
        {
            // The member holds 2,500 shops, for its team too.
            pqxx::work t(c);
            t.exec_params(
                "INSERT INTO deliveries(installation_id, shop_id, team_id, delivered_at, day) "
                "SELECT $1, id, $2, '2024-01-01 00:00:00', '2024-01-01' FROM generate_series(1, 2500) id",
                s.members[0], s.team);
            t.exec_params(
                "INSERT INTO team_claims(team_id, shop_id) SELECT $1, id FROM generate_series(1, 2500) id",
                s.team);
            t.commit();
        }
        if (analyzed) {
            pqxx::nontransaction n(c);
            n.exec("ANALYZE");
        }
        pqxx::nontransaction n(c);
        for (const auto& [setting, value] : shopservice::PostgresShopStore::SessionSettings({}))
            n.exec_params("SELECT set_config($1, $2, false)", setting, value);
        n.exec(generic ? "SET plan_cache_mode = force_generic_plan"
                       : "SET plan_cache_mode = force_custom_plan");
        for (const auto& [name, sql] : shopservice::PostgresShopStore::FetchStatements()) {
            if (!Indexes.count(name))
                continue;
            n.exec("PREPARE " + name + " AS " + sql);
        }
        const std::string day = shopservice::IsoDate(ServiceZone().today());
        // The known team's walk, a team the statistics have not seen, a newcomer's own walk.
        const std::vector<std::pair<std::string, long long>> consumers{
            {s.members[0], s.team}, {Newcomer, s.newTeam}, {Newcomer, 0}, {s.members[0], 0}};
        for (const auto& [installation, team] : consumers) {
            for (const auto& [name, arguments] : Arguments(day, installation, team)) {
                std::string plan;
                for (const auto& row : n.exec("EXPLAIN (COSTS OFF) EXECUTE " + name + "(" + arguments + ")"))
                    plan += row[0].as<std::string>() + "\n";
                if (qEnvironmentVariableIsSet("PELVANTO_SHOW_PLANS"))
                    qInfo("%s\n%s", name.c_str(), plan.c_str());
                const std::string faults = Faults(name, plan);
                QVERIFY2(faults.empty(), (name + " for " + installation + "/" + std::to_string(team) + ": " +
                                          faults + "\n" + plan)
                                             .c_str());
            }
        }
    }

    void holderWalksOnFromItsPosition_data() { BothStores(); }
    // An installation that holds 90 % of the day's shops, fetched in random order, walks on from its
    // position: its next batch takes no more work than a fresh installation's first, never a pass
    // over the shops it walked before (which would make every fetch cost what it already holds).
    void holderWalksOnFromItsPosition()
    {
        QFETCH(bool, postgres);
        QTemporaryDir dir;
        const std::string database = StoreWith(postgres, dir, SpreadShops(10000, 1));
        QVERIFY(!database.empty());
        const std::string holder = "00000000000000e3", fresh = "00000000000000e4";
        {
            std::string error;
            auto store = shopservice::OpenStore(database, error);
            QVERIFY2(store, error.c_str());
            shopservice::FetchFilter f;
            f.sort = 5;
            f.randomDays = 1;
            f.max = 100;
            const auto today = ServiceZone().today();
            for (int n = 0; n < 90; ++n) {
                QCOMPARE(int(store->deliverShops(holder, f, shopservice::IsoDate(today), ServiceZone().nowText(),
                                                 error)
                                 .size()),
                         100);
            }
        }
        const auto position = StoreRows(database, "SELECT day, number, shop_id, phase FROM positions WHERE "
                                                  "consumer = '" + holder + "' AND sort = 5");
        QCOMPARE(int(position.size()), 1);
        const std::string day = position[0][0];
        const int phase = std::stoi(position[0][3]);
        // The range of the position's phase in the holder's rotation: from the rotation up to the end
        // of the shuffle numbers, then from 0 up to the rotation.
        const long long rotation = shopservice::WalkRotation(holder);
        const long long lo = phase == 0 ? rotation : 0;
        const long long hi = phase == 0 ? shopservice::ShuffleSpan : rotation;
        const WalkWork held = ShuffledWalkWork(database, day, holder, std::stoll(position[0][1]),
                                               std::stoll(position[0][2]), hi, phase);
        const WalkWork first = ShuffledWalkWork(database, day, fresh, lo, -1, hi, phase);
        QCOMPARE(held.rows, 23);
        QCOMPARE(first.rows, 23);
        const std::string figures = "holder " + std::to_string(held.work) + ", fresh " + std::to_string(first.work);
        // SQLite counts steps of its program (the same for every shop it looks at); PostgreSQL counts
        // pages, and the holder's 23 shops may lie on a few more of them than the fresh one's.
        if (postgres)
            QVERIFY2(held.work <= first.work + 15, figures.c_str());
        else
            QVERIFY2(held.work <= first.work * 3 / 2, figures.c_str());
    }

    // SQLite has no statistics unless asked for them; its plans follow the indexes too.
    void sqliteWalksByIndex()
    {
        QTemporaryDir dir;
        const std::string database = dir.filePath("plans.db").toStdString();
        PlanStore s(database);
        QVERIFY(s.store);
        for (const auto& [name, sql] : shopservice::SqliteShopStore::FetchStatements()) {
            std::string plan;
            for (const auto& row : StoreRows(database, "EXPLAIN QUERY PLAN " + sql))
                plan += row.back() + "\n";
            QVERIFY2(plan.find(Indexes.at(name)) != std::string::npos, (name + ":\n" + plan).c_str());
            QVERIFY2(plan.find("TEMP B-TREE") == std::string::npos, (name + ":\n" + plan).c_str());
            QVERIFY2(plan.find("SCAN s ") == std::string::npos &&
                         plan.find("SCAN shops") == std::string::npos,
                     (name + ":\n" + plan).c_str());
        }
    }
};

QTEST_GUILESS_MAIN(ShopServicePlanTest)
#include "test_shopservice_plans.moc"
