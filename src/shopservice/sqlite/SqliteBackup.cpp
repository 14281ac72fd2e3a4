#include "shopservice/sqlite/SqliteBackup.h"

#include <sqlite3.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <thread>

namespace pelvanto::shopservice {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// One SQLite connection, closed when it goes.
class Database
{
public:
    ~Database() { close(); }
    bool open(const std::string& path, int flags, std::string& error)
    {
        if (sqlite3_open_v2(path.c_str(), &m_db, flags, nullptr) != SQLITE_OK) {
            error = "cannot open " + path + ": " + (m_db ? sqlite3_errmsg(m_db) : "out of memory");
            close();
            return false;
        }
        return true;
    }
    void close()
    {
        if (m_db)
            sqlite3_close(m_db);
        m_db = nullptr;
    }
    sqlite3* handle() const { return m_db; }
    bool exec(const char* sql) { return sqlite3_exec(m_db, sql, nullptr, nullptr, nullptr) == SQLITE_OK; }
    // The rows of a statement's first column joined by new lines; empty when it fails.
    std::string text(const char* sql)
    {
        std::string result;
        sqlite3_stmt* q = nullptr;
        if (sqlite3_prepare_v2(m_db, sql, -1, &q, nullptr) != SQLITE_OK)
            return {};
        while (sqlite3_step(q) == SQLITE_ROW) {
            const auto* value = reinterpret_cast<const char*>(sqlite3_column_text(q, 0));
            if (!result.empty())
                result += '\n';
            result += value ? value : "";
        }
        sqlite3_finalize(q);
        return result;
    }
    std::string errorText() const { return m_db ? sqlite3_errmsg(m_db) : "not open"; }

private:
    sqlite3* m_db = nullptr;
};

// A file that is removed (with the journal SQLite may have left beside it) unless it was kept.
class TemporaryFile
{
public:
    explicit TemporaryFile(std::string path) : m_path(std::move(path)) { removeAll(); }
    ~TemporaryFile()
    {
        if (!m_kept)
            removeAll();
    }
    const std::string& path() const { return m_path; }
    void kept() { m_kept = true; }

private:
    void removeAll()
    {
        for (const char* suffix : {"", "-journal", "-wal", "-shm"})
            std::remove((m_path + suffix).c_str());
    }
    std::string m_path;
    bool m_kept = false;
};

bool SamePath(const std::string& a, const std::string& b)
{
    std::error_code ec1, ec2;
    const fs::path x = fs::weakly_canonical(a, ec1), y = fs::weakly_canonical(b, ec2);
    if (!ec1 && !ec2 && x == y)
        return true;
    struct stat sa
    {
    }, sb{};
    return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}

// True when path is the store's file or one SQLite keeps beside it.
bool IsPartOfStore(const std::string& path, const std::string& store)
{
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
        if (SamePath(path, store + suffix))
            return true;
    }
    return false;
}

bool SyncFile(const std::string& path, std::string& error)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    const bool ok = fd >= 0 && ::fsync(fd) == 0;
    if (!ok)
        error = "cannot flush " + path + " to disk: " + std::strerror(errno);
    if (fd >= 0)
        ::close(fd);
    return ok;
}

// The folder's entry of a renamed file on disk as well.
bool SyncFolderOf(const std::string& path, std::string& error)
{
    fs::path folder = fs::path(path).parent_path();
    return SyncFile(folder.empty() ? "." : folder.string(), error);
}

std::string UtcStamp(std::time_t moment)
{
    std::tm utc{};
    ::gmtime_r(&moment, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &utc);
    return text;
}

// The whole online backup of source's main database into destination, in steps. flushFile, when
// not negative, is a descriptor of the destination's file: each step's writes reach the disk before
// the next step, so that no flush of the whole copy at its end holds up the commits of others on
// the same disk (a 200 MB flush held a service's commits for 60 ms).
bool CopyPages(Database& source, Database& destination, BackupReport& report, std::string& error,
               int flushFile = -1)
{
    sqlite3_backup* backup = sqlite3_backup_init(destination.handle(), "main", source.handle(), "main");
    if (!backup) {
        error = "cannot start the backup: " + destination.errorText();
        return false;
    }
    int rc = SQLITE_OK;
    auto busySince = Clock::now();
    while (true) {
        rc = sqlite3_backup_step(backup, BackupStepPages);
        ++report.steps;
        if (flushFile >= 0 && (rc == SQLITE_OK || rc == SQLITE_DONE))
            ::sync_file_range(flushFile, 0, 0,
                              SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE |
                                  SYNC_FILE_RANGE_WAIT_AFTER);
        if (rc == SQLITE_OK) {
            busySince = Clock::now();
            continue;
        }
        // Another connection holds a lock the step needs (only when the store is not in
        // write-ahead-log mode): wait for it as the service's statements do, 10 s at most.
        if ((rc == SQLITE_BUSY || rc == SQLITE_LOCKED) &&
            Clock::now() - busySince < std::chrono::seconds(10)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            continue;
        }
        break;
    }
    report.pages = sqlite3_backup_pagecount(backup);
    sqlite3_backup_finish(backup);
    if (rc != SQLITE_DONE) {
        error =
            std::string("the backup failed: ") + sqlite3_errstr(rc) + " (" + destination.errorText() + ")";
        return false;
    }
    return true;
}

} // namespace

bool BackUpSqliteStore(const std::string& path, const std::string& to, BackupReport& report,
                       std::string& error)
{
    const auto start = Clock::now();
    report = {};
    if (IsPartOfStore(to, path)) {
        error = "will not write the backup over the store " + path + " itself";
        return false;
    }
    struct stat live
    {
    };
    if (::stat(path.c_str(), &live) != 0 || !S_ISREG(live.st_mode)) {
        error = "no SQLite store at " + path;
        return false;
    }
    Database source;
    // Read-write, never created: a store in write-ahead-log mode is read through its shared index.
    if (!source.open(path, SQLITE_OPEN_READWRITE, error))
        return false;
    sqlite3_busy_timeout(source.handle(), 10000);
    // One read transaction across every step: the snapshot of its start. In write-ahead-log mode
    // writers go on beside it (the log grows until the backup ends); in a rollback journal a
    // transaction held that long would stop them, so there each step reads afresh and SQLite starts
    // the copy over when a writer changed the store in between.
    if (source.text("PRAGMA journal_mode") == "wal") {
        if (!source.exec("BEGIN") || source.text("SELECT COUNT(*) FROM sqlite_master").empty()) {
            error = "cannot read " + path + ": " + source.errorText();
            return false;
        }
    }

    TemporaryFile staged(to + ".partial-" + std::to_string(::getpid()));
    {
        Database copy;
        if (!copy.open(staged.path(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, error))
            return false;
        // The copy's own commit need not flush: the file is flushed step by step and once more
        // before it is renamed into place, and a copy cut short is thrown away.
        copy.exec("PRAGMA synchronous=OFF");
        const int flushFile = ::open(staged.path().c_str(), O_RDONLY | O_CLOEXEC);
        const bool copied = CopyPages(source, copy, report, error, flushFile);
        if (flushFile >= 0)
            ::close(flushFile);
        if (!copied)
            return false;
        source.exec("COMMIT");
        source.close();
        report.copySeconds = SecondsSince(start);
        // One self-contained file: it opens read-only, and copies as it is.
        if (copy.text("PRAGMA journal_mode=DELETE") != "delete") {
            error = "cannot finish the copy: " + copy.errorText();
            return false;
        }
        const auto check = Clock::now();
        const std::string verdict = copy.text("PRAGMA integrity_check");
        report.checkSeconds = SecondsSince(check);
        if (verdict != "ok") {
            error = "the copy fails its integrity check: " + (verdict.empty() ? copy.errorText() : verdict);
            return false;
        }
    }
    if (::chmod(staged.path().c_str(), live.st_mode & 0666) != 0) {
        error = "cannot set the copy's permissions: " + std::string(std::strerror(errno));
        return false;
    }
    const auto flush = Clock::now();
    if (!SyncFile(staged.path(), error))
        return false;
    report.flushSeconds = SecondsSince(flush);
    if (std::rename(staged.path().c_str(), to.c_str()) != 0) {
        error = "cannot rename the copy to " + to + ": " + std::strerror(errno);
        return false;
    }
    staged.kept();
    if (!SyncFolderOf(to, error))
        return false;
    struct stat written
    {
    };
    report.bytes = ::stat(to.c_str(), &written) == 0 ? (long long)written.st_size : 0;
    report.seconds = SecondsSince(start);
    return true;
}

bool RestoreSqliteStore(const std::string& from, const std::string& path, RestoreReport& report,
                        std::string& error)
{
    report = {};
    if (IsPartOfStore(from, path)) {
        error = from + " is the store itself";
        return false;
    }
    Database backup;
    if (!backup.open(from, SQLITE_OPEN_READONLY, error))
        return false;
    const std::string verdict = backup.text("PRAGMA integrity_check");
    if (verdict != "ok") {
        error = from + " fails the integrity check: " + (verdict.empty() ? backup.errorText() : verdict);
        return false;
    }
    if (backup.text("SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name IN "
                    "('shops', 'installations', 'deliveries', 'meta')") != "4") {
        error = from + " is not a store of this service (its tables are missing)";
        return false;
    }

    struct stat live
    {
    };
    const bool replacing = ::stat(path.c_str(), &live) == 0;
    TemporaryFile staged(path + ".restoring-" + std::to_string(::getpid()));
    {
        Database copy;
        if (!copy.open(staged.path(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, error))
            return false;
        BackupReport pages;
        if (!CopyPages(backup, copy, pages, error))
            return false;
        if (copy.text("PRAGMA quick_check") != "ok") {
            error = "the copy of " + from + " fails its check: " + copy.errorText();
            return false;
        }
    }
    backup.close();
    // The store's owner and permissions: a restore run as root must leave a store the service's
    // user can write. Where there is no store yet, the folder's owner (the state folder is the
    // service's), readable by its group as the service makes its files.
    if (!replacing) {
        const std::string folder = fs::path(path).parent_path().string();
        if (::stat(folder.empty() ? "." : folder.c_str(), &live) != 0) {
            error = "cannot read the store's folder: " + std::string(std::strerror(errno));
            return false;
        }
        live.st_mode = 0640;
    }
    if ((::chown(staged.path().c_str(), live.st_uid, live.st_gid) != 0 ||
         ::chmod(staged.path().c_str(), live.st_mode & 07777) != 0)) {
        error =
            "cannot give the copy the store's owner and permissions: " + std::string(std::strerror(errno));
        return false;
    }
    if (!SyncFile(staged.path(), error))
        return false;

    if (replacing) {
        // Nobody may have the store open: a service would go on with the file it holds. The
        // exclusive lock is had only when no other connection is there; closing it writes the
        // store's log into the store and removes it, so the file put aside is whole.
        Database current;
        if (!current.open(path, SQLITE_OPEN_READWRITE, error))
            return false;
        const bool alone = current.exec("PRAGMA locking_mode=EXCLUSIVE") && current.exec("BEGIN EXCLUSIVE") &&
                           current.exec("COMMIT");
        const std::string why = current.errorText();
        current.close();
        if (!alone || fs::exists(path + "-wal")) {
            error = "the store " + path + " is in use (" + (alone ? "its log came back" : why) +
                    "): stop the service first";
            return false;
        }
        report.replacedAside = path + ".replaced-" + UtcStamp(std::time(nullptr));
        if (std::rename(path.c_str(), report.replacedAside.c_str()) != 0) {
            error = "cannot move the store aside: " + std::string(std::strerror(errno));
            report.replacedAside.clear();
            return false;
        }
        std::remove((path + "-shm").c_str());
    }
    if (std::rename(staged.path().c_str(), path.c_str()) != 0) {
        error = "cannot rename the copy to " + path + ": " + std::strerror(errno);
        if (!report.replacedAside.empty())
            std::rename(report.replacedAside.c_str(), path.c_str());
        report.replacedAside.clear();
        return false;
    }
    staged.kept();
    return SyncFolderOf(path, error);
}

std::string DatedBackupName(const std::string& storePath, std::time_t moment)
{
    return fs::path(storePath).stem().string() + "-" + UtcStamp(moment) + ".db";
}

std::vector<std::string> PruneDatedBackups(const std::string& folder, const std::string& storePath,
                                           int keepDays, std::time_t now, const std::string& keep)
{
    std::vector<std::string> removed;
    if (keepDays <= 0)
        return removed;
    const std::string prefix = fs::path(storePath).stem().string() + "-";
    const std::size_t stampSize = 16; // 20270105T033000Z
    std::error_code ec;
    for (auto it = fs::directory_iterator(folder, ec); !ec && it != fs::directory_iterator();
         it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name == keep || name.size() != prefix.size() + stampSize + 3 || name.rfind(prefix, 0) != 0 ||
            name.compare(name.size() - 3, 3, ".db") != 0 || !it->is_regular_file())
            continue;
        std::tm utc{};
        const std::string stamp = name.substr(prefix.size(), stampSize);
        const char* end = ::strptime(stamp.c_str(), "%Y%m%dT%H%M%SZ", &utc);
        if (!end || *end != '\0')
            continue;
        const std::time_t made = ::timegm(&utc);
        if (now - made > std::time_t(keepDays) * 86400) {
            std::error_code removeError;
            if (fs::remove(it->path(), removeError))
                removed.push_back(name);
        }
    }
    return removed;
}

} // namespace pelvanto::shopservice
