#pragma once

#include "shopservice/ShopStore.h"

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

struct sqlite3;
struct sqlite3_stmt;

namespace pelvanto::shopservice {

// The store in one SQLite file. One connection serves all request threads in turn; a delivery is
// one IMMEDIATE transaction, so other processes sharing the file (a second service instance, an
// import) wait for it rather than interleave.
class SqliteShopStore final : public ShopStore
{
public:
    explicit SqliteShopStore(std::string path);
    ~SqliteShopStore() override;
    SqliteShopStore(const SqliteShopStore&) = delete;
    SqliteShopStore& operator=(const SqliteShopStore&) = delete;

    bool open(std::string& error) override;
    bool healthy(std::string& error) override;
    int importShops(const std::vector<Shop>& shops, std::string& error) override;
    long long shopCount() override;
    std::string lastDemoDay() override;
    void setLastDemoDay(const std::string& day) override;
    bool knowsInstallation(const std::string& installationId) override;
    void touchInstallation(const std::string& installationId, const std::string& now) override;
    std::string takeMessage(const std::string& installationId) override;
    std::vector<Shop> deliverShops(const std::string& installationId, const FetchFilter& filter,
                                   const std::string& today, const std::string& now,
                                   std::string& error) override;
    std::vector<Team> teams() override;
    bool createTeam(const std::string& name, std::string& error) override;
    bool deleteTeam(long long teamId) override;
    bool assignInstallation(const std::string& installationId, long long teamId) override;
    InstallationPage installations(const std::string& search, std::int64_t offset, int limit) override;
    std::vector<DailyDeliveries> deliveriesPerDay(const std::string& fromDay) override;
    std::string message() override;
    bool setMessage(const std::string& text) override;

private:
    class Query;
    static int waitWhileBusy(void* context, int attempts);
    // A prepared statement kept for the connection's life, reset for each use. Call with m_mutex held.
    sqlite3_stmt* prepared(const char* sql);
    bool exec(const char* sql);
    bool openLocked(bool create, std::string& error);
    void closeLocked();
    // Reopens the file when it is no longer the one at the path; false while there is none.
    bool reachableLocked(std::string& error);
    std::string metaValue(const std::string& key);
    bool setMetaValue(const std::string& key, const std::string& value);
    void touchLocked(const std::string& installationId, const std::string& now);

    // The file the connection has open and its write-ahead log, by device and inode, so that a
    // file put back at the path can be told from the one that went away.
    using FileId = std::pair<unsigned long long, unsigned long long>;
    static std::optional<FileId> IdOf(const std::string& path);
    std::string m_path;
    std::optional<FileId> m_fileId;
    std::optional<FileId> m_logId;
    sqlite3* m_db = nullptr;
    std::map<const char*, sqlite3_stmt*> m_statements;
    std::mutex m_mutex;
};

} // namespace pelvanto::shopservice
