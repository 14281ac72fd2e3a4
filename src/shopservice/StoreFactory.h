#pragma once

#include "shopservice/store/ShopStore.h"

#include <memory>
#include <string>

namespace pelvanto::shopservice {

// Time-outs a store gives the service's statements: on PostgreSQL each pooled connection's
// statement_timeout and lock_timeout (a statement, or a wait for a lock, that takes longer fails,
// and the request gets a 503). 0 keeps the server's own.
struct StoreTimeouts
{
    int statementSeconds = 0;
    int lockSeconds = 0;
};

// The store a --database value names: a "postgresql://" or "postgres://" connection string, or
// else the path of an SQLite file (created when missing). Opened and ready, or nullptr with error.
// timeouts apply to PostgreSQL's sessions; workers, the requests the service serves at once, sizes
// its pool of connections.
std::unique_ptr<ShopStore> OpenStore(const std::string& database, const StoreTimeouts& timeouts,
                                     std::string& error, int workers = 16);
// With the PostgreSQL store's default time-outs (5 s for a statement, 1 s for a lock wait).
std::unique_ptr<ShopStore> OpenStore(const std::string& database, std::string& error, int workers = 16);

} // namespace pelvanto::shopservice
