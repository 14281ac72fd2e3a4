#pragma once

#include "shopservice/postgres/FairPool.h"
#include "shopservice/store/ShopStore.h"

#include <chrono>
#include <memory>
#include <string>

namespace pelvanto::shopservice {

// The store in a PostgreSQL database, which several service instances may share. Each request
// borrows one connection of a fair pool for as long as its transaction runs, and no transaction
// ever waits for another fetch's lock: a fetch claims its shops with unique keys per consumer and
// shop, skipping a shop another fetch is claiming at that very moment (a try-lock on that consumer
// and shop), so members of one team are served side by side across all instances.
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
    std::unique_ptr<Connection> connect();

    std::string m_connectionString;
    Options m_options;
    FairPool<Connection> m_pool;
};

} // namespace pelvanto::shopservice
