#pragma once

#include "shopservice/store/ShopStore.h"

#include <pqxx/pqxx>

#include <cstdint>
#include <string>
#include <vector>

// The PostgreSQL store's queries for the back office, each in a transaction of its own on a
// connection the store lends (and throwing what libpqxx throws): teams, assignments,
// installations, deliveries per day, the message.

namespace pelvanto::shopservice {

std::vector<Team> ListTeams(pqxx::connection& c);
// False when a team of that name exists.
bool InsertTeam(pqxx::connection& c, const std::string& name);
// The team goes; its members are in no team.
void RemoveTeam(pqxx::connection& c, long long teamId);
// Puts the installation in the team (0: in none); false when either is unknown.
bool AssignToTeam(pqxx::connection& c, const std::string& installationId, long long teamId);
// The installations whose id or team name holds search (every one for ""), newest first.
InstallationPage InstallationsMatching(pqxx::connection& c, const std::string& search, std::int64_t offset, int limit);
std::vector<DailyDeliveries> DeliveriesSince(pqxx::connection& c, const std::string& fromDay);
// The message every installation is shown once, and a new version of it.
void StoreMessage(pqxx::connection& c, const std::string& text);

} // namespace pelvanto::shopservice
