/*
 * Each function does its work in a transaction of its own on the connection it is handed: reads in
 * a pqxx::read_transaction, writes in a pqxx::work that rolls back unless commit() is reached.
 * Apart from the duplicate name InsertTeam turns into false, database errors pass to
 * PostgresShopStore::Session, which makes them error text. Row fields are read by position, so a
 * SELECT's column order and the code that reads its rows must change together.
 */
#include "shopservice/postgres/PostgresBackOfficeQueries.h"

namespace pelvanto::shopservice {

std::vector<Team> ListTeams(pqxx::connection& c)
{
    std::vector<Team> result;
    pqxx::read_transaction t(c);
    for (const auto& row : t.exec("SELECT t.id, t.name, (SELECT COUNT(*) FROM installations i WHERE "
                                  "i.team_id = t.id) FROM teams t ORDER BY t.name"))
        result.push_back({row[0].as<long long>(), row[1].as<std::string>(), row[2].as<long long>()});
    return result;
}

bool InsertTeam(pqxx::connection& c, const std::string& name)
{
    // The UNIQUE constraint on teams.name decides, so two concurrent inserts of one name cannot
    // both succeed. t is destroyed before the handler runs, which leaves the connection free for
    // its next transaction.
    try {
        pqxx::work t(c);
        t.exec_params("INSERT INTO teams(name) VALUES($1)", name);
        t.commit();
        return true;
    } catch (const pqxx::unique_violation&) {
        return false;
    }
}

void RemoveTeam(pqxx::connection& c, long long teamId)
{
    pqxx::work t(c);
    // The schema declares no foreign key to teams, so this UPDATE is what takes the members out;
    // in one transaction with the DELETE, both happen or neither does.
    t.exec_params("UPDATE installations SET team_id = NULL WHERE team_id = $1", teamId);
    t.exec_params("DELETE FROM teams WHERE id = $1", teamId);
    t.commit();
}

bool AssignToTeam(pqxx::connection& c, const std::string& installationId, long long teamId)
{
    pqxx::work t(c);
    // This lookup is what turns down an unknown team; 0 skips it and NULLIF stores it as NULL.
    if (teamId != 0 && t.exec_params("SELECT 1 FROM teams WHERE id = $1", teamId).empty())
        return false;
    const pqxx::result r = t.exec_params(
        "UPDATE installations SET team_id = NULLIF($2::bigint, 0) WHERE id = $1 RETURNING id", installationId,
        teamId);
    t.commit();
    // id is the primary key, so RETURNING gives one row, or none for an unknown installation.
    return r.size() == 1;
}

// $1 the search text (empty: every installation), $2 offset, $3 limit. strpos, not LIKE: the text
// is matched as it stands, "%" and "_" included.
#define INSTALLATIONS_MATCHING                                                                               \
    "FROM installations i LEFT JOIN teams t ON t.id = i.team_id "                                            \
    "WHERE $1 = '' OR strpos(i.id, $1) > 0 OR strpos(COALESCE(t.name, ''), $1) > 0 "

InstallationPage InstallationsMatching(pqxx::connection& c, const std::string& search, std::int64_t offset, int limit)
{
    InstallationPage page;
    pqxx::read_transaction t(c);
    // Counted without LIMIT: 45 matches at offset 40 with limit 20 give total 45 and 5 rows.
    page.total = t.exec_params1("SELECT COUNT(*) " INSTALLATIONS_MATCHING, search)[0].as<long long>();
    const pqxx::result r =
        t.exec_params("SELECT i.id, COALESCE(i.team_id, 0), COALESCE(t.name, ''), i.first_seen, "
                      "i.last_seen, i.delivered " INSTALLATIONS_MATCHING
                      "ORDER BY i.first_seen DESC, i.id DESC LIMIT $3 OFFSET $2",
                      search, (long long)offset, limit);
    for (const auto& row : r) {
        page.rows.push_back({row[0].as<std::string>(), row[1].as<long long>(), row[2].as<std::string>(),
                             row[3].as<std::string>(), row[4].as<std::string>(), row[5].as<long long>()});
    }
    return page;
}

std::vector<DailyDeliveries> DeliveriesSince(pqxx::connection& c, const std::string& fromDay)
{
    std::vector<DailyDeliveries> result;
    pqxx::read_transaction t(c);
    // Newest days come first, so the 5000-row limit drops the oldest ones; days compare as text.
    const pqxx::result r = t.exec_params("SELECT installation_id, day, shops FROM delivery_days "
                                         "WHERE day >= $1 ORDER BY day DESC, installation_id LIMIT 5000",
                                         fromDay);
    for (const auto& row : r)
        result.push_back({row[0].as<std::string>(), row[1].as<std::string>(), row[2].as<long long>()});
    return result;
}

void StoreMessage(pqxx::connection& c, const std::string& text)
{
    pqxx::work t(c);
    t.exec_prepared("set_meta", std::string("message"), text);
    // The first message gets version 1, above message_seen's default of 0. Each later store adds
    // one, even for the same text, so takeMessage shows it again.
    t.exec("INSERT INTO meta(key, value) VALUES('message_version', '1') ON CONFLICT(key) "
           "DO UPDATE SET value = (meta.value::bigint + 1)::text");
    t.commit();
}

} // namespace pelvanto::shopservice
