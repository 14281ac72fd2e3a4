#include "store/LocalStore.h"

#include "store/Statement.h"
#include "store/StoreLog.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QMutexLocker>

#include <algorithm>
#include <chrono>
#include <thread>
#include <utility>

// The store's file: made, keyed, opened beside the window, checked when it opens, and its busy
// wait. LocalStore.cpp holds the statements.

namespace pelvanto::store {
namespace {


// Creation order matters: the first failing statement ends the creation. Every statement skips
// what already exists, so the same list completes a file that lacks some of it.
constexpr const char* kSchema[] = {
    "create table if not exists taobaoshop (id INTEGER PRIMARY KEY AUTOINCREMENT, shopid INT NOT NULL, "
    "babyid VARCHAR(255), shopname VARCHAR(255), lianxi INT, shopdate DATETIME, status INTEGER, "
    "shoptime DATETIME, addtime DATETIME)",
    "create unique index if not exists ishopid on taobaoshop (shopid)",
    "create unique index if not exists ishopname on taobaoshop (shopname)",
    "create table if not exists cofing (id INTEGER PRIMARY KEY AUTOINCREMENT, zdjcz VARCHAR(255), "
    "zmb VARCHAR(255), zclsj VARCHAR(255), zts VARCHAR(255), zbcf VARCHAR(255), zsjts VARCHAR(255), "
    "zsfbc VARCHAR(255), tdjcz VARCHAR(255), tmb VARCHAR(255), tjczx VARCHAR(255), tjchqc VARCHAR(255))",
};

// The number of schema objects kSchema makes.
constexpr int kSchemaObjects = 4;


QByteArray nativePath(const QString& path)
{
#ifdef Q_OS_WIN
    return path.toUtf8();
#else
    return QFile::encodeName(path);
#endif
}

// Opens a connection with the given flags, keys it and sets the busy timeout. On failure the
// handle is closed and null is returned.
sqlite3* openKeyed(const QString& path, const QString& password, int flags)
{
    sqlite3* db = nullptr;
    const QByteArray file = nativePath(path);
    if (const int rc = sqlite3_open_v2(file.constData(), &db, flags | SQLITE_OPEN_FULLMUTEX, nullptr);
        rc != SQLITE_OK) {
        qCWarning(lcStore) << "cannot open" << path << ":"
                           << (db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
        sqlite3_close_v2(db);
        return nullptr;
    }
    sqlite3_busy_timeout(db, LocalStore::BusyTimeoutMs);
    if (!password.isEmpty()) {
        const QByteArray key = password.toUtf8();
        if (sqlite3_key(db, key.constData(), int(key.size())) != SQLITE_OK) {
            qCWarning(lcStore) << "cannot key" << path << ":" << sqlite3_errmsg(db);
            sqlite3_close_v2(db);
            return nullptr;
        }
        // Keeps the file readable by SQLCipher 4 builds; SQLCipher 3 ignores the pragma.
        sqlite3_exec(db, "PRAGMA cipher_compatibility = 3", nullptr, nullptr, nullptr);
    }
    return db;
}

// Write-ahead logging with synchronous=NORMAL: a statement commits by appending to the log
// without waiting for the disk, and a process that dies loses no committed row (only a power
// cut can lose the last commits, never the file's consistency). The log is encrypted like the
// file. The mode lasts while the store is open (see closeLocked). When it cannot be switched (a
// file or folder this user may not write) the store carries on with the rollback journal.
void useWriteAheadLog(sqlite3* db)
{
    Statement mode(db, "PRAGMA journal_mode = WAL");
    const QString result = mode.step() == SQLITE_ROW ? mode.columnText(0) : QString();
    if (result.compare(QLatin1String("wal"), Qt::CaseInsensitive) != 0)
        qCWarning(lcStore) << "write-ahead log not available; journal mode" << result;
    if (!Execute(db, "PRAGMA synchronous = NORMAL"))
        qCWarning(lcStore) << "cannot set synchronous = NORMAL";
    // The log is folded into the file (with a disk flush) once it holds this many pages: about
    // 4 MB with SQLCipher's 1 KB pages, the size SQLite's default aims at with 4 KB pages.
    sqlite3_exec(db, "PRAGMA wal_autocheckpoint = 4000", nullptr, nullptr, nullptr);
}

// Creates whatever part of the schema is missing, in one transaction.
bool createSchema(sqlite3* db)
{
    if (!Execute(db, "begin immediate"))
        return false;
    for (const char* sql : kSchema) {
        if (!Execute(db, sql)) {
            Execute(db, "rollback");
            return false;
        }
    }
    if (Execute(db, "commit"))
        return true;
    Execute(db, "rollback");
    return false;
}

// True when the file holds both tables and both indexes. A file that is empty or holds none of
// them (a 0-byte shopdata.db, one emptied by another tool) gets the missing parts made.
bool ensureSchema(sqlite3* db)
{
    Statement count(db, "select count(*) from sqlite_master where name in "
                        "('taobaoshop', 'ishopid', 'ishopname', 'cofing')");
    if (count.step() == SQLITE_ROW && count.columnText(0).toInt() == kSchemaObjects)
        return true;
    const bool created = createSchema(db);
    if (!created)
        qCWarning(lcStore) << "cannot create the missing tables";
    return created;
}

void removeHalfMadeFile(const QString& path)
{
    QFile::remove(path);
    for (const char* suffix : {"-journal", "-wal", "-shm"})
        QFile::remove(path + QLatin1String(suffix));
}


} // namespace

LocalStore::~LocalStore()
{
    if (m_opening.joinable())
        m_opening.join();
    closeLocked();
}

void LocalStore::OpenBeside(std::function<void(LocalStore&)> open)
{
    std::lock_guard<std::mutex> gate(m_gateMutex);
    m_openerBusy = true;
    // The new thread waits for the gate before it runs, so its id is known by then.
    m_opening = std::thread([this, open = std::move(open)] {
        {
            std::lock_guard<std::mutex> wait(m_gateMutex);
        }
        open(*this);
        std::lock_guard<std::mutex> done(m_gateMutex);
        m_openerBusy = false;
        m_opened.notify_all();
    });
    m_opener = m_opening.get_id();
}

void LocalStore::waitUntilOpened() const
{
    std::unique_lock<std::mutex> gate(m_gateMutex);
    m_opened.wait(gate, [this] { return !m_openerBusy || std::this_thread::get_id() == m_opener; });
}

bool LocalStore::CreateDatabase(const QString& path, const QString& password)
{
    LocalStore store;
    return store.CreateAndOpenDatabase(path, password);
}

bool LocalStore::CreateAndOpenDatabase(const QString& path, const QString& password)
{
    waitUntilOpened();
    QMutexLocker lock(&m_mutex);
    closeLocked();
    const QFileInfo info(path);
    if (path.isEmpty() || info.exists() || info.isSymLink())
        return false;
    sqlite3* db = openKeyed(path, password, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    if (db != nullptr)
        watchBusy(db);
    // The log is switched on before the schema goes in, so that the new file's first commit needs
    // no disk flush of a rollback journal; the connection keeps the key it derived.
    if (db != nullptr)
        useWriteAheadLog(db);
    if (db == nullptr || !createSchema(db)) {
        qCWarning(lcStore) << "cannot create" << path;
        sqlite3_close_v2(db);
        removeHalfMadeFile(path);
        return false;
    }
    m_db = db;
    return true;
}

bool LocalStore::OpenDatabase(const QString& path, const QString& password)
{
    return OpenExisting(path, password) == OpenOutcome::Opened;
}

LocalStore::OpenOutcome LocalStore::OpenExisting(const QString& path, const QString& password)
{
    waitUntilOpened();
    QMutexLocker lock(&m_mutex);
    closeLocked();
    if (path.isEmpty() || !QFileInfo::exists(path))
        return OpenOutcome::Missing;
    sqlite3* db = openKeyed(path, password, SQLITE_OPEN_READWRITE);
    if (db == nullptr)
        return OpenOutcome::Failed;
    watchBusy(db);
    // The key is only checked when the file is first read: a wrong key or a file that is not
    // an SQLCipher database makes this fail with SQLITE_NOTADB. The quick check then reads every
    // page, so that a page damaged anywhere is found now, not by some later statement.
    int rc = SQLITE_OK;
    QString check;
    {
        Statement probe(db, "PRAGMA quick_check(1)");
        // Preparing it reads the schema, which already fails on a wrong key or a busy file.
        rc = probe.isValid() ? probe.step() : sqlite3_errcode(db);
        if (rc == SQLITE_ROW)
            check = probe.columnText(0);
    }
    OpenOutcome failure = OpenOutcome::Opened;
    if (rc != SQLITE_ROW) {
        const int primary = rc & 0xff;
        failure = primary == SQLITE_BUSY || primary == SQLITE_LOCKED ? OpenOutcome::Busy
                  : primary == SQLITE_NOTADB || primary == SQLITE_CORRUPT ? OpenOutcome::Unreadable
                                                                         : OpenOutcome::Failed;
    } else if (check != QLatin1String("ok")) {
        failure = OpenOutcome::Unreadable;
    }
    if (failure != OpenOutcome::Opened) {
        qCWarning(lcStore) << "cannot read" << path << ":" << sqlite3_errstr(rc) << check;
        sqlite3_close_v2(db);
        return failure;
    }
    useWriteAheadLog(db);
    ensureSchema(db);
    m_db = db;
    return OpenOutcome::Opened;
}

void LocalStore::setBusyWaitMs(int ms)
{
    m_busyWaitMs = std::max(0, ms);
}

void LocalStore::watchBusy(sqlite3* db)
{
    sqlite3_busy_handler(db, &LocalStore::onBusy, this);
}

int LocalStore::onBusy(void* self, int count)
{
    // Runs inside a statement, so m_mutex is held (or the opener owns the store): one wait at a
    // time. The bound is read again at each turn, so that a shorter one set meanwhile (the
    // program is closing) ends the wait. The clock, not a count of sleeps, bounds the wait.
    auto* store = static_cast<LocalStore*>(self);
    const qint64 now = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::steady_clock::now().time_since_epoch())
                           .count();
    if (count == 0)
        store->m_busySinceMs = now;
    const qint64 left = store->m_busySinceMs + store->m_busyWaitMs.load() - now;
    if (left <= 0)
        return 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(std::min<qint64>(left, 10)));
    return 1;
}

bool LocalStore::isOpen() const
{
    waitUntilOpened();
    QMutexLocker lock(&m_mutex);
    return m_db != nullptr;
}

void LocalStore::closeLocked()
{
    if (m_db == nullptr)
        return;
    // The file is left in the rollback-journal mode, so that a user who may read it but not
    // write its folder can still open it (a reader of a write-ahead-logged file must create
    // the shared-memory file beside it). This fails, without waiting, while another connection
    // has the file open; the log then stays until the last one closes.
    sqlite3_busy_timeout(m_db, 0);
    sqlite3_exec(m_db, "PRAGMA journal_mode = DELETE", nullptr, nullptr, nullptr);
    sqlite3_close_v2(m_db);
    m_db = nullptr;
}


} // namespace pelvanto::store
