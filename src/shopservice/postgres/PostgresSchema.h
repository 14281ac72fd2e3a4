#pragma once

#include <pqxx/pqxx>

namespace pelvanto::shopservice {

// Brings the tables to the current schema version inside t: the base schema every store starts
// from, then the upgrades the database's version lacks. Throws what libpqxx throws.
void CreateOrUpgradeTables(pqxx::work& t);

} // namespace pelvanto::shopservice
