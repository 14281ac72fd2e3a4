#pragma once

#include "shopservice/sqlite/SqliteConnection.h"

namespace pelvanto::shopservice {

// Brings the tables on c to the current schema version: the base schema every store starts from,
// then the upgrades the file's version lacks. Runs inside the caller's transaction; false when a
// statement failed (c.errorText() says why).
bool CreateOrUpgradeTables(SqliteConnection& c);

} // namespace pelvanto::shopservice
