#pragma once

#include <ctime>
#include <string>
#include <vector>

namespace pelvanto::shopservice {

// Copies of an SQLite store, made and put back by the service's backup and restore commands.

struct BackupReport
{
    long long bytes = 0;     // the copy's size
    int pages = 0;           // pages copied
    int steps = 0;           // backup steps taken (each copies BackupStepPages at most)
    double seconds = 0;      // from the start to the copy renamed into place, of which:
    double copySeconds = 0;  // reading the store and writing the copy
    double checkSeconds = 0; // the copy's integrity check
    double flushSeconds = 0; // the last flush of the copy to disk
};

// Pages (of 4 KB by default) one backup step copies; each step's writes are flushed to disk
// before the next, so that the copy never holds a large flush that the service's commits would
// queue behind.
constexpr int BackupStepPages = 1024;

// A consistent copy of the store at path into to, while services keep writing to it. SQLite's
// online backup reads the store in steps of BackupStepPages pages inside one read transaction: on
// a store in write-ahead-log mode (as the service keeps it) that is one snapshot which no writer
// waits for, so the copy holds exactly the deliveries committed when it began. The copy is written
// to a temporary name beside to, checked (integrity_check), flushed to disk and renamed into
// place; a file already at to is replaced only then. It is a single file (rollback journal
// mode) with the store's permission bits. Refuses to write over the store itself (or its log).
// False with error, and nothing changed at to, when anything fails.
bool BackUpSqliteStore(const std::string& path, const std::string& to, BackupReport& report,
                       std::string& error);

// What a restore did.
struct RestoreReport
{
    std::string replacedAside; // where the store it replaced now lies (empty: there was none)
};

// Puts the backup from back as the store at path. The backup must open cleanly, pass
// integrity_check and hold the service's tables; it is copied beside the store (the file at from
// stays as it is), given the replaced store's owner and permission bits (without a store: the
// folder's owner, 0640), flushed, and renamed into
// place. Refuses while any connection has the store open (a service serving it): it needs the
// store's exclusive lock. The replaced store is kept beside it as <path>.replaced-<UTC time>. False
// with error, and the store as it was, when anything fails.
bool RestoreSqliteStore(const std::string& from, const std::string& path, RestoreReport& report,
                        std::string& error);

// "shops-20270105T033000Z.db" for the store "…/shops.db" at that moment (UTC): the name a nightly
// backup into a folder takes.
std::string DatedBackupName(const std::string& storePath, std::time_t moment);

// Removes the dated backups of the store (named as DatedBackupName makes them) in folder that are
// older than keepDays days at now, except keep (a file name); other files are left alone. Returns
// the names removed. keepDays 0 removes nothing.
std::vector<std::string> PruneDatedBackups(const std::string& folder, const std::string& storePath,
                                           int keepDays, std::time_t now, const std::string& keep);

} // namespace pelvanto::shopservice
