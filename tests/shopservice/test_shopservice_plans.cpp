// The plans of a fetch's walk: every statement follows its order's index from where the walk stands
// and probes the consumer's claims one shop at a time, whatever statistics the database has, for
// a team or an installation the statistics have never seen as for one they know well.
#include "ServiceChild.h"

#include "shopservice/PostgresShopStore.h"
#include "shopservice/SqliteShopStore.h"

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
                              ", 6, '{5,0}', '{2147483648,5}', '{5,0}', '{-1,-1}', '{0,0}', '{0,1}'"},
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
