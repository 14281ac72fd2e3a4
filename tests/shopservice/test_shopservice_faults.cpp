// The pelvanto-service executable under faults: killed while fetches are in flight, its database
// gone and back. Across every fault the two promises hold: no shop goes to two members of a team,
// and every shop a client received is on record as delivered.
#include "ServiceChild.h"

#include <QTemporaryDir>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>

using namespace pelvanto;
using namespace pelvanto::test;

namespace {

// A store of its own for one test: an SQLite file in dir, or a fresh schema on the private
// PostgreSQL server.
std::string NewDatabase(bool postgres, const QTemporaryDir& dir, const std::string& file = "shops.db")
{
    if (!postgres)
        return dir.filePath(QString::fromStdString(file)).toStdString();
    auto& server = PostgresServer::Instance();
    return server.ok() ? server.freshStore() : std::string();
}

// What the clients received, gathered from many threads.
class Received
{
public:
    void add(const std::string& installation, const std::vector<long long>& shops)
    {
        std::lock_guard lock(m_mutex);
        for (const long long shop : shops) {
            m_byShop[shop].push_back(installation);
            m_pairs.emplace(installation, shop);
        }
    }
    // Shops that reached more than one client (or one client twice), described.
    std::vector<std::string> duplicates() const
    {
        std::lock_guard lock(m_mutex);
        std::vector<std::string> found;
        for (const auto& [shop, to] : m_byShop) {
            if (to.size() > 1)
                found.push_back("shop " + std::to_string(shop) + " went to " + to[0] + " and " + to[1]);
        }
        return found;
    }
    // Received shops the store has no delivery record of.
    std::vector<std::string> unrecorded(const std::set<std::pair<std::string, long long>>& recorded) const
    {
        std::lock_guard lock(m_mutex);
        std::vector<std::string> missing;
        for (const auto& pair : m_pairs) {
            if (!recorded.count(pair))
                missing.push_back(pair.first + "/" + std::to_string(pair.second));
        }
        return missing;
    }
    std::size_t shops() const
    {
        std::lock_guard lock(m_mutex);
        return m_byShop.size();
    }

private:
    mutable std::mutex m_mutex;
    std::map<long long, std::vector<std::string>> m_byShop;
    std::set<std::pair<std::string, long long>> m_pairs;
};

std::vector<shopservice::Shop> ManyShops(int count)
{
    std::vector<shopservice::Shop> shops;
    for (int i = 1; i <= count; ++i)
        shops.push_back(MakeShop(i, i % 5, i % 24));
    return shops;
}

std::string Joined(const std::vector<std::string>& lines)
{
    std::string text;
    for (std::size_t i = 0; i < lines.size() && i < 5; ++i)
        text += lines[i] + "; ";
    return text + std::to_string(lines.size()) + " in all";
}

} // namespace

class ShopServiceFaultTest : public QObject
{
    Q_OBJECT

private slots:
    void killedWhileFetchesAreInFlight_data()
    {
        QTest::addColumn<bool>("postgres");
        QTest::newRow("SQLite") << false;
        QTest::newRow("PostgreSQL") << true;
    }

    // SIGKILL at several moments while sixteen clients fetch for one team, each time restarted on
    // the same database; at the end every shop has been handed out, none twice, and everything a
    // client received is on record. Shops in replies the kill cut off stay recorded as delivered.
    void killedWhileFetchesAreInFlight()
    {
        QFETCH(bool, postgres);
        QTemporaryDir dir;
        const std::string database = NewDatabase(postgres, dir);
        QVERIFY(!database.empty());
        constexpr int ShopCount = 1200;
        std::vector<std::string> members;
        {
            std::string error;
            auto store = shopservice::OpenStore(database, error);
            QVERIFY2(store, error.c_str());
            QCOMPARE(store->importShops(ManyShops(ShopCount), error), ShopCount);
            members = MakeTeam(*store, "crash team", 6, 0xc0ffee);
            QCOMPARE(int(members.size()), 6);
        }
        Received received;
        std::atomic<int> unexpected{0};
        // Answered replies before each kill: right at the start, a little later, well into the run.
        for (const int moment : {1, 6, 25, 80}) {
            ServiceChild service(database);
            QVERIFY(service.port() > 0);
            std::atomic<int> answered{0};
            std::atomic<bool> done{false};
            std::vector<std::thread> clients;
            for (int c = 0; c < 16; ++c) {
                clients.emplace_back([&, c] {
                    const std::string& who = members[std::size_t(c) % members.size()];
                    while (!done) {
                        const auto reply = SignedFetch(
                            service.port(), who, FilterKeys(ProgramDate(0), 3, c % 2 ? 5 : 1, 5, "4", 0, 1));
                        if (reply.status == 0)
                            return; // the service is gone
                        const auto ids = RunningService::ShopIds(reply);
                        if (reply.status != 200 || ids.empty()) {
                            ++unexpected;
                            return;
                        }
                        received.add(who, ids);
                        ++answered;
                    }
                });
            }
            // However slow the machine: the answers come, or the service has stopped answering.
            const auto giveUp = std::chrono::steady_clock::now() + std::chrono::minutes(2);
            while (answered < moment && unexpected == 0 && std::chrono::steady_clock::now() < giveUp)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            service.kill();
            done = true;
            for (auto& client : clients)
                client.join();
            QVERIFY(answered >= moment);
        }
        QCOMPARE(unexpected.load(), 0);
        if (!postgres)
            QCOMPARE(SqliteIntegrity(database), std::string("ok"));

        // Restarted once more, the service hands out the rest.
        ServiceChild service(database);
        QVERIFY(service.port() > 0);
        for (bool more = true; more;) {
            more = false;
            for (const std::string& who : members) {
                const auto reply =
                    SignedFetch(service.port(), who, FilterKeys(ProgramDate(0), 3, 1, 3, "100", 0, 1));
                QCOMPARE(reply.status, 200);
                const auto ids = RunningService::ShopIds(reply);
                received.add(who, ids);
                more |= !ids.empty();
            }
        }
        const auto duplicates = received.duplicates();
        QVERIFY2(duplicates.empty(), Joined(duplicates).c_str());
        const auto recorded = RecordedDeliveries(database);
        const auto missing = received.unrecorded(recorded);
        QVERIFY2(missing.empty(), Joined(missing).c_str());
        // Each shop is recorded once for the team; those never received were in cut-off replies.
        std::map<long long, int> recordedPerShop;
        for (const auto& [who, shop] : recorded)
            ++recordedPerShop[shop];
        QCOMPARE(int(recordedPerShop.size()), ShopCount);
        for (const auto& [shop, times] : recordedPerShop)
            QVERIFY2(times == 1,
                     ("shop " + std::to_string(shop) + " recorded " + std::to_string(times)).c_str());
        QVERIFY(received.shops() <= std::size_t(ShopCount));
    }

    void databaseGoneAndBack_data()
    {
        QTest::addColumn<QString>("fault");
        QTest::newRow("SQLite file moved away") << "file";
        QTest::newRow("SQLite folder moved away") << "folder";
        QTest::newRow("SQLite folder closed to the service") << "closed";
        QTest::newRow("SQLite file deleted, then restored from a copy") << "restore";
        QTest::newRow("PostgreSQL server stopped") << "postgres";
    }

    // Fetches keep coming while the database goes away and comes back. Meanwhile every fetch gets
    // a prompt 503 with an error member (not a hang, and never an empty success, which the
    // program would take for "no shops"); afterwards the service serves again by itself.
    void databaseGoneAndBack()
    {
        QFETCH(QString, fault);
        const bool postgres = fault == "postgres";
        QTemporaryDir dir;
        const std::string folder = dir.filePath("store").toStdString();
        const std::string away = dir.filePath("away").toStdString();
        std::filesystem::create_directory(folder);
        const std::string database = NewDatabase(postgres, dir, "store/shops.db");
        QVERIFY(!database.empty());
        std::vector<std::string> members;
        {
            std::string error;
            auto store = shopservice::OpenStore(database, error);
            QVERIFY2(store, error.c_str());
            QCOMPARE(store->importShops(ManyShops(3000), error), 3000);
            members = MakeTeam(*store, "outage team", 4, 0xdead);
            QCOMPARE(int(members.size()), 4);
        }
        // Permissions do not hold for root: then the service runs as nobody, owning its files.
        const int user = fault == "closed" && ::geteuid() == 0 ? 65534 : -1;
        if (user >= 0) {
            for (const std::string& path : {dir.path().toStdString(), folder, database})
                QVERIFY(::chown(path.c_str(), uid_t(user), gid_t(user)) == 0);
            QVERIFY(::chmod(dir.path().toLocal8Bit().constData(), 0755) == 0);
        }
        ServiceChild service(database, {}, 0, user);
        QVERIFY(service.port() > 0);

        // Each reply is kept with the phase its request was sent in and the one it came back in.
        // Away starts once the fault is wholly in place and ends the moment the store's return
        // begins: a restarted PostgreSQL server accepts connections well before `pg_ctl -w start`
        // notices and returns, so a fetch answered while the return is under way may rightly
        // succeed. Only what was sent and answered while Away proves the service handed out shops
        // without its store.
        enum Phase
        {
            Before,
            Away,
            Restoring,
            After
        };
        std::atomic<int> phase{Before};
        struct Outcome
        {
            int sent, back, status;
            bool shops, errorMember;
        };
        std::mutex mutex;
        std::vector<Outcome> outcomes;
        Received received;
        std::atomic<bool> done{false};
        std::vector<std::thread> clients;
        auto startClients = [&] {
            done = false;
            for (int c = 0; c < 6; ++c) {
                clients.emplace_back([&, c] {
                    const std::string& who = members[std::size_t(c) % members.size()];
                    while (!done) {
                        const int sent = phase;
                        const auto reply = SignedFetch(service.port(), who,
                                                       FilterKeys(ProgramDate(0), 3, 1, 3, "3", 0, 1), 15);
                        const auto ids = RunningService::ShopIds(reply);
                        if (reply.status == 200)
                            received.add(who, ids);
                        const bool errorMember = reply.json.is_object() && reply.json.contains("error") &&
                                                 reply.json["data"].is_array() && reply.json["data"].empty();
                        {
                            std::lock_guard lock(mutex);
                            outcomes.push_back({sent, phase, reply.status, !ids.empty(), errorMember});
                        }
                        std::this_thread::sleep_for(std::chrono::milliseconds(10));
                    }
                });
            }
        };
        auto stopClients = [&] {
            done = true;
            for (auto& client : clients)
                client.join();
            clients.clear();
        };
        startClients();
        auto count = [&](auto&& predicate) {
            std::lock_guard lock(mutex);
            return std::count_if(outcomes.begin(), outcomes.end(), predicate);
        };
        auto waitFor = [&](auto&& predicate, int needed) {
            for (int i = 0; i < 3000 && count(predicate) < needed; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            return count(predicate) >= needed;
        };
        const bool before = waitFor([](const Outcome& o) { return o.status == 200 && o.shops; }, 20);

        if (fault == "file") {
            std::filesystem::rename(database, away);
        } else if (fault == "closed") {
            QVERIFY(::chmod(folder.c_str(), 0) == 0);
        } else if (fault == "folder") {
            std::filesystem::rename(folder, away);
        } else if (fault == "restore") {
            // The backup is taken as an administrator would, with the fetches paused: one taken
            // while they go on may miss the last deliveries, which would then be handed out again.
            stopClients();
            QVERIFY(SqliteBackup(database, away));
            std::filesystem::remove(database);
            startClients();
        } else {
            QVERIFY(PostgresServer::Instance().stop());
        }
        phase = Away;
        const bool refused = waitFor([](const Outcome& o) { return o.sent == Away && o.status == 503; }, 12);

        phase = Restoring;
        if (fault == "file" || fault == "restore")
            std::filesystem::rename(away, database);
        else if (fault == "folder")
            std::filesystem::rename(away, folder);
        else if (fault == "closed")
            QVERIFY(::chmod(folder.c_str(), 0755) == 0);
        else
            QVERIFY(PostgresServer::Instance().start());
        phase = After;
        const bool after =
            waitFor([](const Outcome& o) { return o.sent == After && o.status == 200 && o.shops; }, 20);
        stopClients();

        QVERIFY(before);
        QVERIFY2(refused, "no fetch was refused while the database was away");
        QVERIFY2(after, "the service did not recover");
        // Every request got an answer: 200 with shops, or 503 with an error member.
        QCOMPARE(count([](const Outcome& o) { return o.status != 200 && o.status != 503; }), 0L);
        QCOMPARE(count([](const Outcome& o) { return o.status == 200 && !o.shops; }), 0L);
        QCOMPARE(count([](const Outcome& o) { return o.status == 503 && !o.errorMember; }), 0L);
        // Nothing was handed out while the database was away.
        QCOMPARE(count([](const Outcome& o) { return o.sent == Away && o.back == Away && o.status == 200; }),
                 0L);

        const auto duplicates = received.duplicates();
        QVERIFY2(duplicates.empty(), Joined(duplicates).c_str());
        const auto missing = received.unrecorded(RecordedDeliveries(database));
        QVERIFY2(missing.empty(), Joined(missing).c_str());
        if (!postgres)
            QCOMPARE(SqliteIntegrity(database), std::string("ok"));
    }
};

QTEST_GUILESS_MAIN(ShopServiceFaultTest)
#include "test_shopservice_faults.moc"
