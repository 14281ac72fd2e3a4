#pragma once

#include "shopservice/store/Shop.h"

#include <string>
#include <vector>

namespace pelvanto::shopservice {

// Where the service keeps shops, installations, teams and deliveries. Implementations are safe to
// call from many request threads at once, and several service processes may share one store.
// Errors are data: operations return false or empty results and fill error where they take one.
// Under a StoreDeadline (StoreDeadline.h) every operation ends by the deadline.
class ShopStore
{
public:
    virtual ~ShopStore() = default;

    // Opens the store and creates its tables when they are missing.
    virtual bool open(std::string& error) = 0;
    // Whether the store answers now (the SQLite file is there and readable, the PostgreSQL server
    // answers a statement); false with the reason otherwise.
    virtual bool healthy(std::string& error) = 0;
    // Writes and commits one small row, as every write commits (to disk, to a synchronous
    // standby): whether writes complete now. Under a StoreDeadline, as every operation.
    virtual bool probeWrite(std::string& error) = 0;

    // Inserts the shops, or updates a shop already known by its shop id (its deliveries and its
    // first entry time stay).
    // Returns how many were written.
    virtual int importShops(const std::vector<Shop>& shops, std::string& error) = 0;
    virtual long long shopCount() = 0;
    // The newest opening date of the shops the demo generator wrote, empty when there are none.
    virtual std::string lastDemoDay() = 0;
    virtual void setLastDemoDay(const std::string& day) = 0;

    // Whether the installation is registered; true also when the store cannot tell (the request
    // then meets the store's failure where it needs the store).
    virtual bool knowsInstallation(const std::string& installationId) = 0;
    // Records that an installation made contact (first and last seen). Unknown ids are added.
    virtual void touchInstallation(const std::string& installationId, const std::string& now) = 0;
    // The back office's message when this installation has not seen its current version yet; it
    // then counts as seen. Empty when there is none.
    virtual std::string takeMessage(const std::string& installationId) = 0;

    // Selects up to filter.max shops for the installation and records them as delivered, as one
    // unit: a shop goes to an installation once, and with filter.team a shop delivered to one member
    // of the installation's team goes to no other member, however many requests run at once.
    virtual std::vector<Shop> deliverShops(const std::string& installationId, const FetchFilter& filter,
                                           const std::string& today, const std::string& now,
                                           std::string& error) = 0;

    // Back office
    // Every team with its number of members, by name.
    virtual std::vector<Team> teams() = 0;
    // False with error TeamNameTaken when a team has that name, else with the store's failure.
    virtual bool createTeam(const std::string& name, std::string& error) = 0;
    static constexpr const char* TeamNameTaken = "a team of that name exists";
    virtual bool deleteTeam(long long teamId) = 0;
    // teamId 0 takes the installation out of its team.
    virtual bool assignInstallation(const std::string& installationId, long long teamId) = 0;
    // Installations newest first (by first contact) whose id or team name holds search (every one
    // when it is empty): at most limit of them, from offset on, with the number of all that match.
    virtual InstallationPage installations(const std::string& search, std::int64_t offset, int limit) = 0;
    // Shops delivered per installation and day, for the days from fromDay on, newest first.
    virtual std::vector<DailyDeliveries> deliveriesPerDay(const std::string& fromDay) = 0;
    virtual std::string message() = 0;
    virtual bool setMessage(const std::string& text) = 0;
};

} // namespace pelvanto::shopservice
