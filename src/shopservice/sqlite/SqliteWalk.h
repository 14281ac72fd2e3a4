#pragma once

#include "shopservice/sqlite/SqliteConnection.h"
#include "shopservice/store/Shop.h"
#include "shopservice/store/ShopWalk.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace pelvanto::shopservice {

// One fetch's walk on the writer's connection c, inside its batch (see ShopWalk): the shops the
// consumer lacks, in the order and filter asked for, recorded as delivered to the installation and
// claimed for its team on a team walk, with the walk's positions saved. nullopt when a statement
// failed.
std::optional<std::vector<Shop>> WalkAndRecord(SqliteConnection& c, const std::string& installationId, long long teamId,
                                               bool teamWalk, const FetchFilter& filter, const WalkRequest& request,
                                               const std::string& now);

// The walk's statements by name, as the plan tests read them.
std::vector<std::pair<std::string, std::string>> SqliteWalkStatements();

} // namespace pelvanto::shopservice
