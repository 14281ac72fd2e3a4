#pragma once

#include "shopservice/store/ShopStore.h"
#include "shopservice/sqlite/SqliteConnection.h"

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace pelvanto::shopservice {

// The store in one SQLite file. Every write (fetches, handshakes, imports, the back office's
// changes) goes to one writer thread, which runs the writes waiting at that moment in one
// transaction and commits them with one flush to disk; each caller returns once its write is on
// disk, so a fetch is still answered only after its delivery is durable. Reads (the back office,
// counts) run beside it on a few connections of their own. Other processes sharing the file (a
// second instance, an import) wait for a batch rather than interleave with it.
//
// Under a StoreDeadline, a write not begun by the deadline is dropped (nothing of it is written),
// and the writer waits for the file's lock no longer than the last deadline of its batch; a write
// whose caller left after its work ran is committed with its batch, or not: its outcome is unknown.
class SqliteShopStore final : public ShopStore
{
public:
    explicit SqliteShopStore(std::string path);
    ~SqliteShopStore() override;
    SqliteShopStore(const SqliteShopStore&) = delete;
    SqliteShopStore& operator=(const SqliteShopStore&) = delete;

    bool open(std::string& error) override;
    bool healthy(std::string& error) override;
    bool probeWrite(std::string& error) override;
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

    // Transactions the writer committed, and the writes they held.
    struct WriteCounts
    {
        long long batches = 0;
        long long writes = 0;
    };
    WriteCounts writeCounts() const;
    // The statements a fetch's walk runs, by name (for plan checks).
    static std::vector<std::pair<std::string, std::string>> FetchStatements();
    // Shops per import transaction: an import holds the writer (and other processes' writers) for
    // no longer than this many.
    static constexpr std::size_t ImportBatch = 500;

private:
    using Work = std::function<bool(SqliteConnection&, std::string& error)>;
    static constexpr int Readers = 4; // connections reading beside the writer
    struct Job;
    class Reader;

    // Runs work inside the writer's next batch; true once the batch holding it is committed.
    // work returns false (with error) to undo its own changes only.
    bool write(Work work, std::string& error);
    // Runs read on a reader connection; false while the file is unreachable.
    bool read(const std::function<void(SqliteConnection&)>& read);
    void writerLoop();
    void runBatch(const std::vector<std::shared_ptr<Job>>& batch);
    // Reopens the writer's file when it is no longer the one at the path; false while there is none.
    bool writerReachable(std::string& error);
    bool openWriter(bool create, std::string& error);
    // Opens the readers now, so that the store's descriptors are all taken from the start and
    // what the service keeps for its connections stays what it counted on.
    void openReaders();

    std::string m_path;
    SqliteConnection m_writer; // the writer thread's (and open()'s, before the thread starts)

    mutable std::mutex m_jobsMutex; // guards the five below
    std::condition_variable m_jobsAdded;
    std::condition_variable m_jobsDone;
    std::deque<std::shared_ptr<Job>> m_jobs;
    bool m_stopping = false;
    WriteCounts m_counts;
    std::thread m_thread;

    // The file the writer has open and its write-ahead log: a reader opens only that file, so
    // that no connection replays a log onto a restored copy it does not belong to.
    std::mutex m_fileMutex;
    std::optional<SqliteConnection::FileId> m_fileId;
    std::optional<SqliteConnection::FileId> m_logId;

    std::mutex m_readersMutex;
    std::condition_variable m_readerReturned;
    std::vector<std::unique_ptr<SqliteConnection>> m_idleReaders;
    int m_readers = 0;
};

} // namespace pelvanto::shopservice
