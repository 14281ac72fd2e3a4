#pragma once

#include "shopservice/ShopStore.h"
#include "shopservice/StoreFactory.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace pelvanto::shopservice {

// The store in a PostgreSQL database, which several service instances may share. Each request
// borrows one connection of a small pool. A delivery holds a transaction-scoped advisory lock on
// the installation's team (or on the installation when it has none), so members of one team are
// served one after another across all instances, while other teams go on in parallel.
class PostgresShopStore final : public ShopStore
{
public:
    PostgresShopStore(std::string connectionString, int poolSize = 8, StoreTimeouts timeouts = {});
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

private:
    class Lease;
    struct Connection; // one libpqxx connection with the statements prepared
    std::unique_ptr<Connection> connect();

    std::string m_connectionString;
    int m_poolSize;
    StoreTimeouts m_timeouts;
    std::mutex m_mutex;
    std::condition_variable m_returned;
    std::vector<std::unique_ptr<Connection>> m_idle;
    int m_open = 0; // connections made and not lost
};

} // namespace pelvanto::shopservice
