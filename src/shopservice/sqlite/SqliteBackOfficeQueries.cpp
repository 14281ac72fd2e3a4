/*
 * Runs fixed SQL through two paths: reads pass read() a lambda that fills a local result, and
 * writes pass write() a job whose bool tells whether it succeeded. Each Query borrows a prepared
 * statement cached by the connection and resets it when it goes out of scope. An installation
 * without a team has a NULL team_id in the table and 0 in the C++ interface. createTeam hands
 * error text to its caller; the other writes report just true or false.
 */
#include "shopservice/sqlite/SqliteShopStore.h"

#include "shopservice/sqlite/SqliteMeta.h"

#include <sqlite3.h>

#include <cstdlib>

// The SQLite store's queries for the back office: teams, assignments, installations, deliveries
// per day, the message.

namespace pelvanto::shopservice {
namespace {

using Query = SqliteConnection::Query;

// The connection caches prepared statements by the pointer to their SQL, not by its text, so each
// statement needs one constant with a lasting address.
const char* const ListTeams = "SELECT t.id, t.name, (SELECT COUNT(*) FROM installations i WHERE i.team_id = "
                              "t.id) FROM teams t ORDER BY t.name";
const char* const InsertTeam = "INSERT INTO teams(name) VALUES(?1)";
const char* const ClearTeam = "UPDATE installations SET team_id = NULL WHERE team_id = ?1";
const char* const DeleteTeam = "DELETE FROM teams WHERE id = ?1";
const char* const TeamExists = "SELECT 1 FROM teams WHERE id = ?1";
const char* const AssignTeam = "UPDATE installations SET team_id = ?2 WHERE id = ?1";
// ?1 the search text (empty: every installation), ?2 offset, ?3 limit. instr, not LIKE: the text
// is matched as it stands, "%" and "_" included.
#define INSTALLATIONS_MATCHING                                                                               \
    "FROM installations i LEFT JOIN teams t ON t.id = i.team_id "                                            \
    "WHERE ?1 = '' OR instr(i.id, ?1) > 0 OR instr(COALESCE(t.name, ''), ?1) > 0 "
// The id breaks ties between equal first_seen values, so rows keep one order from page to page.
const char* const ListInstallations =
    "SELECT i.id, COALESCE(i.team_id, 0), COALESCE(t.name, ''), i.first_seen, i.last_seen, "
    "i.delivered " INSTALLATIONS_MATCHING "ORDER BY i.first_seen DESC, i.id DESC LIMIT ?3 OFFSET ?2";
const char* const CountInstallations = "SELECT COUNT(*) " INSTALLATIONS_MATCHING;
// Newest days come first, so past 5000 matching rows it is the oldest that are cut off.
const char* const PerDay = "SELECT installation_id, day, shops FROM delivery_days WHERE day >= ?1 "
                           "ORDER BY day DESC, installation_id LIMIT 5000";

} // namespace

std::vector<Team> SqliteShopStore::teams()
{
    std::vector<Team> result;
    read([&](SqliteConnection& c) {
        Query q = c.query(ListTeams);
        while (q.next())
            result.push_back({q.integer(0), q.text(1), q.integer(2)});
    });
    return result;
}

bool SqliteShopStore::createTeam(const std::string& name, std::string& error)
{
    return write(
        [&](SqliteConnection& c, std::string& jobError) {
            Query q = c.query(InsertTeam);
            q.bind(1, name);
            if (q.run())
                return true;
            // The error code belongs to the connection's latest call, so it is read before another
            // statement runs.
            jobError =
                c.extendedError() == SQLITE_CONSTRAINT_UNIQUE ? std::string(TeamNameTaken) : c.errorText();
            return false;
        },
        error);
}

bool SqliteShopStore::deleteTeam(long long teamId)
{
    std::string error;
    return write(
        [&](SqliteConnection& c, std::string&) {
            Query clear = c.query(ClearTeam);
            clear.bind(1, teamId);
            Query remove = c.query(DeleteTeam);
            remove.bind(1, teamId);
            // Installations are released first, so none is left pointing at a deleted team; if
            // that fails, the delete is skipped. An unknown id still counts as success, as neither
            // statement needs to match a row.
            return clear.run() && remove.run();
        },
        error);
}

bool SqliteShopStore::assignInstallation(const std::string& installationId, long long teamId)
{
    std::string error;
    return write(
        [&](SqliteConnection& c, std::string&) {
            if (teamId != 0) {
                Query exists = c.query(TeamExists);
                exists.bind(1, teamId);
                if (!exists.next())
                    return false;
            }
            Query q = c.query(AssignTeam);
            q.bind(1, installationId);
            if (teamId != 0)
                q.bind(2, teamId);
            else
                q.bindNull(2);
            // An UPDATE that matches no row also runs without error, so the change count is what
            // exposes an unknown installation. Assigning the same team again still counts as 1.
            return q.run() && c.changes() == 1;
        },
        error);
}

InstallationPage SqliteShopStore::installations(const std::string& search, std::int64_t offset, int limit)
{
    InstallationPage page;
    read([&](SqliteConnection& c) {
        {
            Query q = c.query(CountInstallations);
            q.bind(1, search);
            page.total = q.next() ? q.integer(0) : 0;
        }
        // With 60 matches, offset 50 and limit 25, this yields 10 rows while total stays 60.
        Query q = c.query(ListInstallations);
        q.bind(1, search).bind(2, (long long)offset).bind(3, (long long)limit);
        while (q.next())
            page.rows.push_back({q.text(0), q.integer(1), q.text(2), q.text(3), q.text(4), q.integer(5)});
    });
    return page;
}

std::vector<DailyDeliveries> SqliteShopStore::deliveriesPerDay(const std::string& fromDay)
{
    std::vector<DailyDeliveries> result;
    read([&](SqliteConnection& c) {
        Query q = c.query(PerDay);
        q.bind(1, fromDay);
        while (q.next())
            result.push_back({q.text(0), q.text(1), q.integer(2)});
    });
    return result;
}

std::string SqliteShopStore::message()
{
    std::string text;
    read([&](SqliteConnection& c) { text = MetaValue(c, "message"); });
    return text;
}

bool SqliteShopStore::setMessage(const std::string& text)
{
    std::string error;
    return write(
        [&](SqliteConnection& c, std::string&) {
            // atoll turns empty or non-numeric text into 0, so counting starts at 1; a stored "7"
            // becomes "8". The version rises even when the text is unchanged.
            const long long version = std::atoll(MetaValue(c, "message_version").c_str()) + 1;
            return SetMetaValue(c, "message", text) &&
                   SetMetaValue(c, "message_version", std::to_string(version));
        },
        error);
}

} // namespace pelvanto::shopservice
