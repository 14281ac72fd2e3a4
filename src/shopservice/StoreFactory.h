#pragma once

#include "shopservice/ShopStore.h"

#include <memory>
#include <string>

namespace pelvanto::shopservice {

// Time-outs a store gives the service's statements: on PostgreSQL each pooled connection's
// statement_timeout and lock_timeout (a statement, or a wait for a lock, the team's advisory lock
// included, that takes longer fails, and the request gets a 503). 0 keeps the server's own.
struct StoreTimeouts
{
    int statementSeconds = 0;
    int lockSeconds = 0;
};

// The store a --database value names: a "postgresql://" or "postgres://" connection string, or
// else the path of an SQLite file (created when missing). Opened and ready, or nullptr with error.
std::unique_ptr<ShopStore> OpenStore(const std::string& database, std::string& error);
std::unique_ptr<ShopStore> OpenStore(const std::string& database, const StoreTimeouts& timeouts,
                                     std::string& error);

} // namespace pelvanto::shopservice
