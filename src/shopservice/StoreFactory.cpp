#include "shopservice/StoreFactory.h"

#include "shopservice/postgres/PostgresShopStore.h"
#include "shopservice/sqlite/SqliteShopStore.h"

#include <algorithm>

namespace pelvanto::shopservice {
namespace {

// timeouts null: the PostgreSQL store's own.
std::unique_ptr<ShopStore> Open(const std::string& database, const StoreTimeouts* timeouts,
                                std::string& error, int workers)
{
    if (database.rfind("postgresql://", 0) == 0 || database.rfind("postgres://", 0) == 0) {
        // Without a connect timeout, a database host that has gone from the network holds every
        // request for the minutes the system takes to give up on it.
        std::string connection = database;
        if (connection.find("connect_timeout=") == std::string::npos)
            connection +=
                std::string(connection.find('?') == std::string::npos ? "?" : "&") + "connect_timeout=5";
        // A connection for each worker, up to what a database server keeps busy on a few cores:
        // past that, more connections only queue inside the server instead of in the pool.
        PostgresShopStore::Options options;
        options.connections = std::clamp(workers, 1, 16);
        if (timeouts) {
            options.statementTimeout = std::chrono::seconds(timeouts->statementSeconds);
            options.lockTimeout = std::chrono::seconds(timeouts->lockSeconds);
        }
        auto store = std::make_unique<PostgresShopStore>(connection, options);
        if (!store->open(error))
            return nullptr;
        return store;
    }
    auto store = std::make_unique<SqliteShopStore>(database);
    if (!store->open(error))
        return nullptr;
    return store;
}

} // namespace

std::unique_ptr<ShopStore> OpenStore(const std::string& database, const StoreTimeouts& timeouts,
                                     std::string& error, int workers)
{
    return Open(database, &timeouts, error, workers);
}

std::unique_ptr<ShopStore> OpenStore(const std::string& database, std::string& error, int workers)
{
    return Open(database, nullptr, error, workers);
}

} // namespace pelvanto::shopservice
