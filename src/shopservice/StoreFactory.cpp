#include "shopservice/StoreFactory.h"

#include "shopservice/PostgresShopStore.h"
#include "shopservice/SqliteShopStore.h"

namespace pelvanto::shopservice {

std::unique_ptr<ShopStore> OpenStore(const std::string& database, std::string& error)
{
    return OpenStore(database, StoreTimeouts(), error);
}

std::unique_ptr<ShopStore> OpenStore(const std::string& database, const StoreTimeouts& timeouts,
                                     std::string& error)
{
    if (database.rfind("postgresql://", 0) == 0 || database.rfind("postgres://", 0) == 0) {
        // Without a connect timeout, a database host that has gone from the network holds every
        // request for the minutes the system takes to give up on it.
        std::string connection = database;
        if (connection.find("connect_timeout=") == std::string::npos)
            connection +=
                std::string(connection.find('?') == std::string::npos ? "?" : "&") + "connect_timeout=5";
        auto store = std::make_unique<PostgresShopStore>(connection, 8, timeouts);
        if (!store->open(error))
            return nullptr;
        return store;
    }
    auto store = std::make_unique<SqliteShopStore>(database);
    if (!store->open(error))
        return nullptr;
    return store;
}

} // namespace pelvanto::shopservice
