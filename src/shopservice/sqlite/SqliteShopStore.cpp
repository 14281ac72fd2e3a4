#include "shopservice/sqlite/SqliteShopStore.h"

// SqliteShopStore: its writer thread and batches, its readers, imports and deliveries. Its schema
// (SqliteSchema), its walk (SqliteWalk) and its back office's queries (SqliteBackOfficeQueries.cpp)
// are files of their own.

#include "shopservice/sqlite/SqliteMeta.h"
#include "shopservice/sqlite/SqliteSchema.h"
#include "shopservice/sqlite/SqliteWalk.h"

#include "shopservice/store/ShopWalk.h"
#include "shopservice/base/StoreDeadline.h"

#include <pthread.h>
#include <sqlite3.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>

namespace pelvanto::shopservice {
namespace {

using Query = SqliteConnection::Query;

const char* const CountDelivered = "UPDATE installations SET delivered = delivered + ?2 WHERE id = ?1";
const char* const CountDay = "INSERT INTO delivery_days(day, installation_id, shops) VALUES(?1, ?2, ?3) "
                             "ON CONFLICT(day, installation_id) DO UPDATE SET shops = shops + excluded.shops";

const char* const TeamOf = "SELECT team_id FROM installations WHERE id = ?1";
const char* const Touch = "INSERT INTO installations(id, first_seen, last_seen) VALUES(?1, ?2, ?2) "
                          "ON CONFLICT(id) DO UPDATE SET last_seen = excluded.last_seen";
// A known shop is updated but keeps entered_at (it was entered, 录入, when first imported) and its
// shuffle number; it takes the import's sequence number only when it changed in a way a walk sees
// (its day, an order's columns, a filter's), so that positions look at it again.
const char* const UpsertShop =
    "INSERT INTO shops(shop_id, nick, shop_name, certified_date, open_time, open_date, online, item_count, "
    "baby_id, guaranteed, guarantee_text, credit, entered_at, rank, seq, shuffle) "
    "VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, random() & 2147483647) "
    "ON CONFLICT(shop_id) DO UPDATE SET "
    "seq = CASE WHEN open_date IS NOT excluded.open_date OR certified_date IS NOT excluded.certified_date "
    "OR open_time IS NOT excluded.open_time OR rank IS NOT excluded.rank OR online IS NOT excluded.online "
    "OR (item_count > 0) IS NOT (excluded.item_count > 0) OR guaranteed IS NOT excluded.guaranteed "
    "THEN excluded.seq ELSE seq END, "
    "nick = excluded.nick, shop_name = excluded.shop_name, certified_date = excluded.certified_date, "
    "open_time = excluded.open_time, open_date = excluded.open_date, online = excluded.online, "
    "item_count = excluded.item_count, baby_id = excluded.baby_id, guaranteed = excluded.guaranteed, "
    "guarantee_text = excluded.guarantee_text, credit = excluded.credit, rank = excluded.rank";
const char* const TouchDay = "INSERT INTO shop_days(day, last_seq) VALUES(?1, ?2) "
                             "ON CONFLICT(day) DO UPDATE SET last_seq = max(last_seq, excluded.last_seq)";
const char* const CountShops = "SELECT COUNT(*) FROM shops";
const char* const Probe = "SELECT COUNT(*) FROM sqlite_master";
const char* const KnownInstallation = "SELECT 1 FROM installations WHERE id = ?1";
const char* const MessageSeen = "SELECT message_seen FROM installations WHERE id = ?1";
const char* const MarkMessageSeen = "UPDATE installations SET message_seen = ?2 WHERE id = ?1";
} // namespace

// One write, shared by its caller and the writer: a caller whose deadline passes may leave before
// the writer is done with it. Guarded by the jobs mutex, but for work, ok and error while Working.
struct SqliteShopStore::Job
{
    enum class State
    {
        Queued,  // in m_jobs
        Batched, // taken into a batch, its work not begun
        Working, // its work runs
        Worked,  // its work ran; the batch's commit is to come
        Finished,
    };
    Work work;
    std::optional<std::chrono::steady_clock::time_point> deadline;
    State state = State::Queued;
    bool abandoned = false; // its caller has left: its work is not run (when not begun)
    bool ok = false;
    std::string error;
};

SqliteShopStore::SqliteShopStore(std::string path) : m_path(std::move(path)) {}

SqliteShopStore::WriteCounts SqliteShopStore::writeCounts() const
{
    std::lock_guard lock(m_jobsMutex);
    return m_counts;
}

std::vector<std::pair<std::string, std::string>> SqliteShopStore::FetchStatements()
{
    return SqliteWalkStatements();
}

SqliteShopStore::~SqliteShopStore()
{
    {
        std::lock_guard lock(m_jobsMutex);
        m_stopping = true;
    }
    m_jobsAdded.notify_all();
    if (m_thread.joinable())
        m_thread.join();
}

bool SqliteShopStore::openWriter(bool create, std::string& error)
{
    if (!m_writer.open(m_path, create, error))
        return false;
    m_writer.exec("PRAGMA journal_mode=WAL");
    // A write is answered only after its commit, and a commit is on disk before it returns: a shop a
    // client was given stays recorded even when the machine goes down right after.
    m_writer.exec("PRAGMA synchronous=FULL");
    m_writer.exec("PRAGMA cache_size=-65536");
    m_writer.exec("PRAGMA mmap_size=268435456");
    std::lock_guard lock(m_fileMutex);
    m_fileId = SqliteConnection::IdOf(m_path);
    m_logId = SqliteConnection::IdOf(m_path + "-wal");
    return true;
}

bool SqliteShopStore::open(std::string& error)
{
    if (m_thread.joinable())
        return true;
    if (!openWriter(true, error))
        return false;
    // Two instances starting at once take turns: the second finds the tables up to date.
    const bool ok = m_writer.exec("BEGIN IMMEDIATE") && CreateOrUpgradeTables(m_writer);
    if (!ok || !m_writer.exec("COMMIT")) {
        error = "cannot create or upgrade the tables: " + m_writer.errorText();
        m_writer.exec("ROLLBACK");
        m_writer.close();
        return false;
    }
    m_thread = std::thread([this] { writerLoop(); });
    openReaders();
    return true;
}

bool SqliteShopStore::write(Work work, std::string& error)
{
    if (StoreDeadline::Passed()) {
        // Its time went by while it waited for a worker: nothing is begun.
        StoreDeadline::NoteOvertime(false);
        error = "not begun before the deadline";
        return false;
    }
    auto job = std::make_shared<Job>();
    job->work = std::move(work);
    job->deadline = StoreDeadline::Current();
    std::unique_lock lock(m_jobsMutex);
    if (m_stopping || !m_thread.joinable()) {
        error = "store not open";
        return false;
    }
    m_jobs.push_back(job);
    m_jobsAdded.notify_one();
    auto finished = [&] { return job->state == Job::State::Finished; };
    if (!job->deadline) {
        m_jobsDone.wait(lock, finished);
    } else if (!m_jobsDone.wait_until(lock, *job->deadline, finished)) {
        // Past the deadline. Work not begun is dropped: nothing of it is written. Work that runs is
        // waited for (its statements hold the file's write lock, so they do not wait on others);
        // once it ran, only the batch's commit is to come, and whether it happens is not known here.
        if (job->state == Job::State::Queued)
            m_jobs.erase(std::find(m_jobs.begin(), m_jobs.end(), job));
        m_jobsDone.wait(lock, [&] { return job->state != Job::State::Working; });
        if (!finished()) {
            const bool begun = job->state == Job::State::Worked;
            job->abandoned = true;
            StoreDeadline::NoteOvertime(begun);
            error = begun ? "store busy past the deadline: the commit is unconfirmed"
                          : "store busy past the deadline";
            return false;
        }
    }
    if (!job->ok) {
        error = job->error;
        // The lock wait ends at the batch's last deadline, as the caller's own wait does: a write
        // that failed by then ran into its deadline (and wrote nothing).
        if (job->deadline && std::chrono::steady_clock::now() >= *job->deadline)
            StoreDeadline::NoteOvertime(false);
    }
    return job->ok;
}

void SqliteShopStore::writerLoop()
{
    // The service takes its stop and reload signals on a thread of its own (sigwait); this thread
    // may start before the service blocks them, and would otherwise be the one they kill.
    sigset_t signals;
    sigemptyset(&signals);
    for (const int s : {SIGTERM, SIGINT, SIGHUP})
        sigaddset(&signals, s);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    std::unique_lock lock(m_jobsMutex);
    for (;;) {
        m_jobsAdded.wait(lock, [&] { return m_stopping || !m_jobs.empty(); });
        if (m_jobs.empty())
            break;
        // Everything that waits now goes into one transaction and one flush to disk.
        std::vector<std::shared_ptr<Job>> batch(m_jobs.begin(), m_jobs.end());
        m_jobs.clear();
        for (const auto& job : batch)
            job->state = Job::State::Batched;
        lock.unlock();
        runBatch(batch);
        lock.lock();
        for (const auto& job : batch)
            job->state = Job::State::Finished;
        ++m_counts.batches;
        m_counts.writes += (long long)batch.size();
        m_jobsDone.notify_all();
    }
    m_writer.close();
}

void SqliteShopStore::runBatch(const std::vector<std::shared_ptr<Job>>& batch)
{
    auto failAll = [&](const std::string& why) {
        std::lock_guard lock(m_jobsMutex);
        for (const auto& job : batch) {
            job->ok = false;
            job->error = why;
        }
    };
    std::string error;
    if (!writerReachable(error))
        return failAll(error);
    // The file's lock is waited for until the last deadline of the batch (or the busy wait's
    // bound, when a write has none): by then every caller with a deadline has left.
    std::optional<std::chrono::steady_clock::time_point> lockWait;
    bool unbounded = false;
    {
        std::lock_guard lock(m_jobsMutex);
        for (const auto& job : batch) {
            if (!job->deadline)
                unbounded = true;
            else if (!lockWait || *job->deadline > *lockWait)
                lockWait = job->deadline;
        }
    }
    m_writer.setBusyLimit(unbounded ? std::nullopt : lockWait);
    const bool begun = m_writer.exec("BEGIN IMMEDIATE");
    m_writer.setBusyLimit(std::nullopt);
    if (!begun)
        return failAll("store busy: " + m_writer.errorText());
    for (const auto& job : batch) {
        {
            std::lock_guard lock(m_jobsMutex);
            if (job->abandoned) {
                job->ok = false;
                continue;
            }
            job->state = Job::State::Working;
        }
        if (!m_writer.exec("SAVEPOINT job")) {
            failAll("store failed: " + m_writer.errorText());
            m_writer.exec("ROLLBACK");
            return;
        }
        job->ok = job->work(m_writer, job->error);
        if (!job->ok)
            m_writer.exec("ROLLBACK TO job");
        m_writer.exec("RELEASE job");
        {
            std::lock_guard lock(m_jobsMutex);
            job->state = Job::State::Worked;
        }
        m_jobsDone.notify_all();
        if (!m_writer.inTransaction()) {
            // SQLite gave the transaction up (an I/O error, a full disk): the batch is lost.
            return failAll("store failed: " + m_writer.errorText());
        }
    }
    if (!m_writer.exec("COMMIT")) {
        failAll("cannot commit: " + m_writer.errorText());
        m_writer.exec("ROLLBACK");
    }
}

bool SqliteShopStore::writerReachable(std::string& error)
{
    if (m_writer.isOpen()) {
        if (!m_writer.hasMoved())
            return true;
        // The file was removed or renamed, or its folder moved or closed to us, while it was open.
        // The connection would go on writing into a file nobody will read again, and a shop handed
        // out now would not be on record once the file is back.
        m_writer.close();
    }
    const auto file = SqliteConnection::IdOf(m_path);
    if (!file) {
        error = "store unreachable: " + m_path + " is gone";
        return false;
    }
    {
        // A different file is back at the path (a restored copy). SQLite left the write-ahead log
        // of the file that went away under the old name, and would replay it onto this one, which
        // it does not belong to: that log is kept aside, never applied.
        std::lock_guard lock(m_fileMutex);
        if (m_fileId && *file != *m_fileId && m_logId && SqliteConnection::IdOf(m_path + "-wal") == m_logId) {
            const std::string aside = m_path + "-wal.orphaned-" + std::to_string(std::time(nullptr));
            std::rename((m_path + "-wal").c_str(), aside.c_str());
            std::remove((m_path + "-shm").c_str());
        }
    }
    // Only an existing store is opened again: a new empty file would answer "no shops".
    if (!openWriter(false, error)) {
        error = "store unreachable: " + error;
        return false;
    }
    return true;
}

// A reader connection lent out for one read, given back when done.
class SqliteShopStore::Reader
{
public:
    explicit Reader(SqliteShopStore& store) : m_store(store)
    {
        std::unique_lock lock(store.m_readersMutex);
        store.m_readerReturned.wait(
            lock, [&] { return !store.m_idleReaders.empty() || store.m_readers < Readers; });
        if (!store.m_idleReaders.empty()) {
            m_connection = std::move(store.m_idleReaders.back());
            store.m_idleReaders.pop_back();
        } else {
            ++store.m_readers;
            m_connection = std::make_unique<SqliteConnection>();
        }
    }
    ~Reader()
    {
        std::lock_guard lock(m_store.m_readersMutex);
        m_store.m_idleReaders.push_back(std::move(m_connection));
        m_store.m_readerReturned.notify_one();
    }
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;

    // The connection on the writer's file; null when that file is not at the path.
    SqliteConnection* reach()
    {
        if (m_connection->isOpen() && !m_connection->hasMoved())
            return m_connection.get();
        m_connection->close();
        {
            std::lock_guard lock(m_store.m_fileMutex);
            const auto file = SqliteConnection::IdOf(m_store.m_path);
            std::string error;
            if (!file || file != m_store.m_fileId || !m_connection->open(m_store.m_path, false, error))
                return nullptr;
        }
        m_connection->exec("PRAGMA cache_size=-8192");
        return m_connection.get();
    }

private:
    SqliteShopStore& m_store;
    std::unique_ptr<SqliteConnection> m_connection;
};

void SqliteShopStore::openReaders()
{
    // All at once, so that each is a connection of its own.
    std::vector<std::unique_ptr<Reader>> readers;
    for (int i = 0; i < Readers; ++i) {
        readers.push_back(std::make_unique<Reader>(*this));
        readers.back()->reach();
    }
}

bool SqliteShopStore::read(const std::function<void(SqliteConnection&)>& read)
{
    Reader reader(*this);
    SqliteConnection* c = reader.reach();
    if (!c) {
        // The file at the path may be one the writer has not looked at yet (put back, restored):
        // an empty write makes it look.
        std::string error;
        if (!write([](SqliteConnection&, std::string&) { return true; }, error) || !(c = reader.reach()))
            return false;
    }
    read(*c);
    return true;
}

bool SqliteShopStore::healthy(std::string& error)
{
    bool readable = false;
    const bool reached = read([&](SqliteConnection& c) {
        // Reads the file's first page: a file that is there but unreadable or no database fails here.
        Query q = c.query(Probe);
        readable = q.next();
        if (!readable)
            error = "store unreadable: " + c.errorText();
    });
    if (!reached)
        error = "store unreachable: " + m_path + " is gone";
    return reached && readable;
}

bool SqliteShopStore::probeWrite(std::string& error)
{
    return write(
        [](SqliteConnection& c, std::string& jobError) {
            return SetMetaValue(c, "write_probe", std::to_string(std::time(nullptr))) ||
                   Failed(c, "cannot write", jobError);
        },
        error);
}

int SqliteShopStore::importShops(const std::vector<Shop>& shops, std::string& error)
{
    int written = 0;
    for (std::size_t begin = 0; begin < shops.size(); begin += ImportBatch) {
        const std::size_t end = std::min(shops.size(), begin + ImportBatch);
        const bool ok = write(
            [&](SqliteConnection& c, std::string& jobError) {
                const long long first = std::atoll(MetaValue(c, "shop_seq").c_str()) + 1;
                std::map<std::string, long long> days;
                for (std::size_t i = begin; i < end; ++i) {
                    const Shop& shop = shops[i];
                    const long long seq = first + (long long)(i - begin);
                    Query q = c.query(UpsertShop);
                    q.bind(1, (long long)shop.shopId).bind(2, shop.nick).bind(3, shop.shopName);
                    q.bind(4, shop.certifiedDate).bind(5, shop.openTime).bind(6, shop.openDate());
                    q.bind(7, (long long)shop.online).bind(8, (long long)shop.itemCount).bind(9, shop.babyId);
                    q.bind(10, (long long)shop.guaranteed).bind(11, shop.guaranteeText).bind(12, shop.credit);
                    q.bind(13, shop.enteredAt).bind(14, (long long)shop.rank).bind(15, seq);
                    if (!q.run())
                        return Failed(c, "cannot store shop " + std::to_string(shop.shopId), jobError);
                    days[shop.openDate()] = seq;
                }
                for (const auto& [day, seq] : days) {
                    Query q = c.query(TouchDay);
                    q.bind(1, day).bind(2, seq);
                    if (!q.run())
                        return Failed(c, "cannot store the days", jobError);
                }
                if (!SetMetaValue(c, "shop_seq", std::to_string(first + (long long)(end - begin) - 1)))
                    return Failed(c, "cannot store the sequence", jobError);
                return true;
            },
            error);
        if (!ok)
            return written;
        written += int(end - begin);
    }
    return written;
}

long long SqliteShopStore::shopCount()
{
    long long count = 0;
    read([&](SqliteConnection& c) {
        Query q = c.query(CountShops);
        if (q.next())
            count = q.integer(0);
    });
    return count;
}

std::string SqliteShopStore::lastDemoDay()
{
    std::string day;
    read([&](SqliteConnection& c) { day = MetaValue(c, "last_demo_day"); });
    return day;
}

void SqliteShopStore::setLastDemoDay(const std::string& day)
{
    std::string error;
    write([&](SqliteConnection& c, std::string&) { return SetMetaValue(c, "last_demo_day", day); }, error);
}

bool SqliteShopStore::knowsInstallation(const std::string& installationId)
{
    bool known = true; // when the store cannot tell
    read([&](SqliteConnection& c) {
        Query q = c.query(KnownInstallation);
        q.bind(1, installationId);
        known = q.next() || q.code() != SQLITE_DONE;
    });
    return known;
}

void SqliteShopStore::touchInstallation(const std::string& installationId, const std::string& now)
{
    std::string error;
    write(
        [&](SqliteConnection& c, std::string&) {
            Query q = c.query(Touch);
            q.bind(1, installationId).bind(2, now);
            return q.run();
        },
        error);
}

std::string SqliteShopStore::takeMessage(const std::string& installationId)
{
    // Most handshakes find no message: they need no write.
    if (message().empty())
        return {};
    std::string text, error;
    write(
        [&](SqliteConnection& c, std::string&) {
            text = MetaValue(c, "message");
            if (text.empty())
                return true;
            const long long version = std::atoll(MetaValue(c, "message_version").c_str());
            Query seen = c.query(MessageSeen);
            seen.bind(1, installationId);
            if (seen.next() && seen.integer(0) >= version) {
                text.clear();
                return true;
            }
            Query mark = c.query(MarkMessageSeen);
            mark.bind(1, installationId).bind(2, version);
            return mark.run();
        },
        error);
    return error.empty() ? text : std::string();
}

std::vector<Shop> SqliteShopStore::deliverShops(const std::string& installationId, const FetchFilter& filter,
                                                const std::string& today, const std::string& now,
                                                std::string& error)
{
    std::vector<Shop> chosen;
    const bool ok = write(
        [&](SqliteConnection& c, std::string& jobError) {
            chosen.clear();
            Query touch = c.query(Touch);
            touch.bind(1, installationId).bind(2, now);
            if (!touch.run())
                return Failed(c, "delivery failed", jobError);
            long long teamId = 0;
            {
                Query q = c.query(TeamOf);
                q.bind(1, installationId);
                if (q.next() && !q.isNull(0))
                    teamId = q.integer(0);
            }
            const bool teamWalk = filter.team && teamId != 0;
            WalkRequest request = FetchWalkRequest(filter, today);
            request.lastSeq = std::atoll(MetaValue(c, "shop_seq").c_str());
            request.rotation = WalkRotation(WalkConsumer(installationId, teamId, teamWalk));
            std::optional<std::vector<Shop>> walked =
                WalkAndRecord(c, installationId, teamId, teamWalk, filter, request, now);
            if (!walked)
                return Failed(c, "delivery failed", jobError);
            chosen = std::move(*walked);
            if (chosen.empty())
                return true;
            Query count = c.query(CountDelivered);
            count.bind(1, installationId).bind(2, (long long)chosen.size());
            Query day = c.query(CountDay);
            day.bind(1, now.substr(0, 10)).bind(2, installationId).bind(3, (long long)chosen.size());
            if (!count.run() || !day.run())
                return Failed(c, "delivery failed", jobError);
            return true;
        },
        error);
    if (!ok)
        chosen.clear();
    return chosen;
}

} // namespace pelvanto::shopservice
