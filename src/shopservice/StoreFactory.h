#pragma once

#include "shopservice/ShopStore.h"

#include <memory>
#include <string>

namespace pelvanto::shopservice {

// The store a --database value names: a "postgresql://" or "postgres://" connection string, or
// else the path of an SQLite file (created when missing). Opened and ready, or nullptr with error.
// workers, the requests the service serves at once, sizes PostgreSQL's pool of connections.
std::unique_ptr<ShopStore> OpenStore(const std::string& database, std::string& error, int workers = 16);

} // namespace pelvanto::shopservice
