#pragma once

#include "shopservice/store/Shop.h"
#include "shopservice/store/ShopWalk.h"

#include <pqxx/pqxx>

#include <string>
#include <utility>
#include <vector>

namespace pelvanto::shopservice {

// The statements a fetch runs, by name: prepared on every connection, and read by the plan tests.
std::vector<std::pair<std::string, std::string>> PostgresWalkStatements();

// The first key of the transaction-scoped try-lock (with the shop id as the second) that a fetch
// holds on each shop it is claiming for this installation (for its team, when it has one).
int ClaimLockScope(const std::string& installationId, long long teamId);

// One fetch's walk inside t (see ShopWalk): the shops the consumer lacks, in the order and filter
// asked for, claimed for the team on a team walk (under advisory locks until t commits) and
// recorded as delivered to the installation, with the walk's positions saved. Throws what libpqxx
// throws.
std::vector<Shop> WalkAndRecord(pqxx::work& t, const std::string& installationId, long long teamId, bool teamWalk,
                                const FetchFilter& filter, const std::string& consumer, const WalkRequest& request,
                                const std::string& now);

} // namespace pelvanto::shopservice
