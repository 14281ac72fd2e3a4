#pragma once

#include "store/SettingsRow.h"
#include "store/ShopRecord.h"
#include "store/StoreWrite.h"

#include <QDate>
#include <QDateTime>
#include <QList>
#include <QMutex>
#include <QString>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

struct sqlite3;

namespace pelvanto::store {

// A newest-first listing of taobaoshop (status = 0) that is read in batches.
struct ShopListing
{
    enum class Kind
    {
        All,           // every shop
        Contacted,     // lianxi > 0
        NotContacted,  // lianxi = 0
        OpenedBetween, // shopdate strictly between the midnights of after and before
        OpenedOn,      // shopdate equal to the typed date (and time, when one is typed)
        AddedAfter     // addtime strictly after midnight starting after
    };
    Kind kind = Kind::All;
    QDate after;
    QDate before;
    QString typedDate;
};

// The encrypted local database (SQLCipher): the table taobaoshop of extracted shops and the
// one-row table cofing of saved settings.
//
// Thread affinity: none. One connection is shared by the UI thread and the fetch worker; every
// public method runs its statement and reads all of its rows as one unit under the store's own
// mutex, so callers never interleave.
//
// Failures are silent: a statement that fails, or any statement while the store is not open,
// returns false, nullopt or an empty list. Values from outside are always bound as parameters.
// Dates are kept as "YYYY-MM-DD HH:MM:SS" text (see text/StoreValues.h); a date text that cannot be
// read makes its statement fail, except that an empty date text is stored as NULL; the shop's
// time may also be a time without a date. Shop ids are read strictly as 32-bit signed integers;
// any other text makes the statement fail.
// Why a call failed is logged to the category pelvanto.store (StoreLog.h), off by default.
//
// The bool results of UPDATE and DELETE statements report whether the statement ran, not
// whether it touched a row. A write's lockedOut, when given, tells whether it failed because
// another program held the file's write lock for the whole busy wait (BusyTimeoutMs unless
// setBusyWaitMs says otherwise).
class LocalStore
{
public:
    // How long a statement waits for another connection's lock before it gives up, by default.
    static constexpr int BusyTimeoutMs = 5000;

    // What opening an existing file came to.
    enum class OpenOutcome
    {
        Opened,
        Missing,    // no file at the path
        Busy,       // another program holds the file locked: it may open later
        Unreadable, // a wrong key, not such a database, or damaged pages
        Failed      // anything else (no rights on the file or its folder, ...)
    };

    LocalStore() = default;
    ~LocalStore();
    LocalStore(const LocalStore&) = delete;
    LocalStore& operator=(const LocalStore&) = delete;

    // Creates a new encrypted file at path with both tables and both unique indexes. Returns
    // false without touching anything when something (even a dangling link) already exists at
    // path; on any later failure the half-made file is deleted. An empty password gives an
    // unencrypted file.
    static bool CreateDatabase(const QString& path, const QString& password);
    // CreateDatabase, leaving the new file open in this store as OpenDatabase would (its key is
    // derived once, not again for the open). False, with the store closed, as CreateDatabase.
    bool CreateAndOpenDatabase(const QString& path, const QString& password);

    // Opens an existing file (never creates one), keys it and reads it once to prove the key.
    // A wrong key, a file that is not such a database, a missing file or one another program
    // holds locked for reading make it fail; the store is then closed. A connection opened
    // earlier is closed first in any case. While open, the file is in write-ahead-log mode (each
    // statement still commits on its own; see LocalStore.cpp); it is left in the rollback-journal
    // mode when closed. A file that opens but lacks the tables or indexes (a 0-byte file among
    // others) gets them created; when that fails the store stays open and its statements fail.
    bool OpenDatabase(const QString& path, const QString& password);
    // OpenDatabase, telling why it failed. The whole file is checked (SQLite's quick check), so a
    // damaged page anywhere counts as Unreadable, never as a store that merely lacks rows.
    OpenOutcome OpenExisting(const QString& path, const QString& password);
    bool isOpen() const;

    // How long each statement waits for another program's lock from now on; any thread. A wait
    // under way ends early when the new bound has passed.
    void setBusyWaitMs(int ms);

    // Runs open (which opens or creates this store's file, and may go on to use it) on a thread of
    // its own and returns at once. Until open returns, every other call on this store, from any
    // thread, waits for it; so whoever comes first finds the file as open made it. At most once,
    // before anything else uses the store. The destructor waits for open.
    void OpenBeside(std::function<void(LocalStore&)> open);

    // cofing, the row with id 1.
    std::optional<SettingsRow> ReadSettingsRow();
    bool UpdateSettingsRow(const SettingsRow& values, bool* lockedOut = nullptr);
    // Inserts a settings row; the first row ever inserted gets id 1.
    bool InsertSettingsRow(const SettingsRow& values, bool* lockedOut = nullptr);

    // taobaoshop, used by the fetch and the contact actions.
    bool IsShopStored(const QString& shopId);
    // Stores a shop with lianxi = 0 and status = 0. False when the row is not stored, among
    // others when its shopid or shopname is already stored. lockedOut, when given, tells whether
    // the row failed because the file was locked, so that a caller with more rows to write can
    // stop waiting for each of them.
    bool StoreShop(const QString& shopId, const QString& babyId, const QString& shopName,
                   const QString& shopDate, const QString& shopTime, const QDateTime& addTime,
                   bool* lockedOut = nullptr);
    // Deletes every shop whose addtime lies before midnight starting cutoff.
    bool DeleteAddedBefore(const QDate& cutoff, bool* lockedOut = nullptr);
    // lianxi = lianxi + 1 for the shop with this id.
    bool CountContact(const QString& shopId, bool* lockedOut = nullptr);

    // Records queries; all select status = 0. The records tab's pages are the three below; its
    // listings (every shop, contacted or not, by opening date or storing day) are read with
    // ListingBatch.
    // The n lowest ids, ascending. n < 1 gives an empty list.
    QList<ShopRecord> FirstPage(int n);
    // The n lowest ids above id, ascending. n < 1 gives an empty list.
    QList<ShopRecord> PageAfter(int n, qint64 id);
    // The n highest ids, descending. n < 1 gives an empty list.
    QList<ShopRecord> LastPage(int n);
    // Every shop, newest id first, in one statement: for tools and checks that want the whole
    // table at once (the records tab walks its listing in batches instead).
    QList<ShopRecord> AllShops();
    // Deletes every shop whose shopdate equals the typed date.
    bool DeleteShopsOpenedOn(const QString& typedDate, bool* lockedOut = nullptr);

    // One batch of a listing: at most n of its rows with an id below belowId (every id when
    // belowId is negative), newest id first. Reading the next batch below the last id of this
    // one walks the whole listing; each batch is one short statement on the id index.
    QList<ShopRecord> ListingBatch(const ShopListing& listing, qint64 belowId, int n);

    // Applies a write. With a non-empty onceId it is applied at most once, however often it is
    // given: the write and a record of its id commit together in one transaction, and a write
    // whose id is on record is skipped (reported as Written). A StoreShop whose id or keeper is
    // stored already fails (Failed: trying again cannot help). SaveSettings reads and writes the
    // row in one transaction.
    WriteOutcome Apply(const StoreWrite& write, const QString& onceId = {});
    // Forgets the records of applied ids (once no journal holds them any more).
    bool ForgetAppliedIds();

    // Creates the indexes the records queries and the date delete use, when they are missing.
    // Safe to run on every start; false when the store is not open or a statement fails.
    bool EnsureQueryIndexes();

private:
    void closeLocked();
    // Installs the busy handler that keeps to m_busyWaitMs.
    void watchBusy(sqlite3* db);
    static int onBusy(void* self, int count);
    // The statements of Apply, run while m_mutex is held.
    WriteOutcome applyLocked(const StoreWrite& write);
    // Waits while OpenBeside's work runs, unless called from that work.
    void waitUntilOpened() const;

    // The gate of OpenBeside.
    mutable std::mutex m_gateMutex;
    mutable std::condition_variable m_opened;
    bool m_openerBusy = false;
    std::thread::id m_opener;
    std::thread m_opening;

    mutable QMutex m_mutex;
    sqlite3* m_db = nullptr;

    std::atomic<int> m_busyWaitMs{BusyTimeoutMs};
    // When the current wait for a lock began (m_mutex held: one statement at a time).
    qint64 m_busySinceMs = 0;
};

} // namespace pelvanto::store
