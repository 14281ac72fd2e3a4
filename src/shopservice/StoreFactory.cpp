#include "shopservice/StoreFactory.h"

#include "shopservice/PostgresShopStore.h"
#include "shopservice/SqliteShopStore.h"

namespace pelvanto::shopservice {

std::unique_ptr<ShopStore> OpenStore(const std::string& database, std::string& error)
{
    if (database.rfind("postgresql://", 0) == 0 || database.rfind("postgres://", 0) == 0) {
        auto store = std::make_unique<PostgresShopStore>(database);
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
