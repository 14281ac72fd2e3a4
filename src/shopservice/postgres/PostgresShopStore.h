#pragma once

#include "shopservice/postgres/FairPool.h"
#include "shopservice/store/ShopStore.h"

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace pelvanto::shopservice {

// The store in a PostgreSQL database, which several service instances may share. Each request
// borrows one connection of a fair pool for as long as its transaction runs, and no transaction
// ever waits for another fetch's lock: a fetch claims its shops with unique keys per consumer and
// shop, skipping a shop another fetch is claiming at that very moment (a try-lock on that consumer
// and shop), so members of one team are served side by side across all instances.
//
// Work under a StoreDeadline waits for a connection (or its making) no later than the deadline,
// and a statement still running then is cancelled (a commit waiting for a synchronous standby
// included: it then stays committed on this server, unconfirmed, and the work counts as of
// unknown outcome); one whose server does not answer the cancel within 0.1 s loses its
// connection. Writes hold at most three quarters of the pool, so reads (a handshake's, the health
// check's) still find a connection while every write waits on a stalled server.
class PostgresShopStore final : public ShopStore
{
public:
    struct Options
    {
        int connections = 16; // the pool's size
        // How long a request may wait for a connection before it is refused (503).
        std::chrono::milliseconds connectionWait{5000};
        // Per session: the longest a statement may run, and wait for a lock (0: the server's own).
        std::chrono::milliseconds statementTimeout{5000};
        std::chrono::milliseconds lockTimeout{1000};
    };

    PostgresShopStore(std::string connectionString, Options options);
    explicit PostgresShopStore(std::string connectionString)
        : PostgresShopStore(std::move(connectionString), {})
    {
    }
    ~PostgresShopStore() override;
    PostgresShopStore(const PostgresShopStore&) = delete;
    PostgresShopStore& operator=(const PostgresShopStore&) = delete;

    bool open(std::string& error) override;
    bool healthy(std::string& error) override;
    bool probeWrite(std::string& error) override;
    int importShops(const std::vector<Shop>& shops, std::string& error) override;
    long long shopCount() override;
    std::string lastDemoDay() override;
    void setLastDemoDay(const std::string& day) override;
    bool knowsInstallation(const std::string& installationId) override;
    void touchInstallation(const std::string& installationId, const std::string& now) override;
    std::string takeMessage(const std::string& installationId) override;
    std::vector<Shop> deliverShops(const std::string& installationId, const FetchFilter& filter,
                                   const std::string& today, const std::string& now,
                                   std::string& error) override;
    std::vector<Team> teams() override;
    bool createTeam(const std::string& name, std::string& error) override;
    bool deleteTeam(long long teamId) override;
    bool assignInstallation(const std::string& installationId, long long teamId) override;
    InstallationPage installations(const std::string& search, std::int64_t offset, int limit) override;
    std::vector<DailyDeliveries> deliveriesPerDay(const std::string& fromDay) override;
    std::string message() override;
    bool setMessage(const std::string& text) override;

    // The settings of every session of the pool, (name, value).
    static std::vector<std::pair<std::string, std::string>> SessionSettings(const Options& options);
    // The statements a fetch runs, by name, as each connection prepares them (for plan checks).
    static std::vector<std::pair<std::string, std::string>> FetchStatements();
    // The first key of the transaction-scoped try-lock (with the shop id as the second) that a fetch
    // holds on each shop it is claiming for this installation (for its team, when it has one).
    static int ClaimLock(const std::string& installationId, long long teamId);
    // Shops per import transaction.
    static constexpr std::size_t ImportBatch = 500;

private:
    struct Connection; // one libpqxx connection with the statements prepared
    class Session;
    struct Watch; // a connection's work under a deadline
    static std::unique_ptr<Connection> Connect(const std::string& connectionString, const Options& options);
    static std::unique_ptr<Connection> ConnectOrNull(const std::string& connectionString,
                                                     const Options& options);
    // The cancelling thread: cancels each watched work at its deadline, cuts its connection
    // 0.1 s later.
    void watchLoop();
    void watch(Watch& w);
    void unwatch(Watch& w);

    std::string m_connectionString;
    Options m_options;
    FairPool<Connection> m_pool;

    std::mutex m_writersMutex; // guards the two below
    std::condition_variable m_writerLeft;
    int m_writers = 0; // writes holding or waiting for a connection

    std::mutex m_watchMutex; // guards the three below
    std::condition_variable m_watchChanged;
    std::multimap<std::chrono::steady_clock::time_point, Watch*> m_watched;
    bool m_watchEnd = false;
    std::thread m_watcher; // started with the first watched work
};

} // namespace pelvanto::shopservice
