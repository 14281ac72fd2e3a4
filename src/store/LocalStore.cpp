#include "store/LocalStore.h"

#include "store/Statement.h"
#include "store/StoreLog.h"
#include "text/StoreValues.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QMutexLocker>

#include <algorithm>
#include <chrono>
#include <thread>
#include <utility>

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

// The column list every shop query selects, in ShopRecord's member order.
constexpr char kShopSelect[] =
    "select id, shopid, babyid, shopname, lianxi, shopdate, status, shoptime, addtime from taobaoshop ";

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

// Runs a statement that returns no rows; true when it ran to completion. lockedOut, when
// given, becomes true when the statement gave up waiting for another connection's lock.
bool execute(sqlite3* db, const char* sql, const QList<StatementValue>& values = {},
             bool* lockedOut = nullptr)
{
    if (lockedOut != nullptr)
        *lockedOut = false;
    Statement statement(db, sql);
    if (!statement.bind(values))
        return false;
    const int rc = statement.step();
    if (lockedOut != nullptr)
        *lockedOut = (rc & 0xff) == SQLITE_BUSY || (rc & 0xff) == SQLITE_LOCKED;
    return rc == SQLITE_DONE;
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
    if (!execute(db, "PRAGMA synchronous = NORMAL"))
        qCWarning(lcStore) << "cannot set synchronous = NORMAL";
    // The log is folded into the file (with a disk flush) once it holds this many pages: about
    // 4 MB with SQLCipher's 1 KB pages, the size SQLite's default aims at with 4 KB pages.
    sqlite3_exec(db, "PRAGMA wal_autocheckpoint = 4000", nullptr, nullptr, nullptr);
}

// Creates whatever part of the schema is missing, in one transaction.
bool createSchema(sqlite3* db)
{
    if (!execute(db, "begin immediate"))
        return false;
    for (const char* sql : kSchema) {
        if (!execute(db, sql)) {
            execute(db, "rollback");
            return false;
        }
    }
    if (execute(db, "commit"))
        return true;
    execute(db, "rollback");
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

QList<ShopRecord> selectShops(sqlite3* db, const char* condition, const QList<StatementValue>& values = {})
{
    const QByteArray sql = QByteArray(kShopSelect) + condition;
    Statement statement(db, sql.constData());
    if (!statement.bind(values))
        return {};
    QList<ShopRecord> rows;
    int rc = SQLITE_ROW;
    while ((rc = statement.step()) == SQLITE_ROW) {
        rows.append({statement.columnText(0), statement.columnText(1), statement.columnText(2),
                     statement.columnText(3), statement.columnText(4), statement.columnText(5),
                     statement.columnText(6), statement.columnText(7), statement.columnText(8)});
    }
    return rc == SQLITE_DONE ? rows : QList<ShopRecord>();
}

QList<StatementValue> settingsValues(const SettingsRow& row)
{
    QList<StatementValue> values;
    for (const QString& value : row)
        values.append(value);
    return values;
}

// A date text as a statement value: NULL for an empty text, nullopt for an unreadable one.
std::optional<StatementValue> dateValue(const QString& text, text::TimeAlone timeAlone = text::TimeAlone::Refused)
{
    if (text.isEmpty())
        return StatementValue();
    if (const auto stored = text::StoredDateTimeText(text, timeAlone))
        return StatementValue(*stored);
    return std::nullopt;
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

std::optional<SettingsRow> LocalStore::ReadSettingsRow()
{
    waitUntilOpened();
    QMutexLocker lock(&m_mutex);
    Statement statement(m_db, "select zdjcz, zmb, zclsj, zts, zbcf, zsjts, zsfbc, tdjcz, tmb, tjczx, tjchqc "
                              "from cofing where id = 1 limit 1");
    if (statement.step() != SQLITE_ROW)
        return std::nullopt;
    SettingsRow row;
    for (int column = 0; column < int(row.size()); ++column)
        row[column] = statement.columnText(column);
    return row;
}

bool LocalStore::UpdateSettingsRow(const SettingsRow& values, bool* lockedOut)
{
    waitUntilOpened();
    QMutexLocker lock(&m_mutex);
    return execute(
        m_db,
        "update cofing set zdjcz = ?, zmb = ?, zclsj = ?, zts = ?, zbcf = ?, zsjts = ?, zsfbc = ?, "
        "tdjcz = ?, tmb = ?, tjczx = ?, tjchqc = ? where id = 1",
        settingsValues(values), lockedOut);
}

bool LocalStore::InsertSettingsRow(const SettingsRow& values, bool* lockedOut)
{
    waitUntilOpened();
    QMutexLocker lock(&m_mutex);
    return execute(
        m_db,
        "insert into cofing (zdjcz, zmb, zclsj, zts, zbcf, zsjts, zsfbc, tdjcz, tmb, tjczx, tjchqc) "
        "values (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        settingsValues(values), lockedOut);
}

bool LocalStore::IsShopStored(const QString& shopId)
{
    const auto id = text::StoredShopId(shopId);
    if (!id)
        return false;
    waitUntilOpened();
    QMutexLocker lock(&m_mutex);
    Statement statement(m_db, "select id from taobaoshop where shopid = ? limit 1");
    return statement.bind({qint64(*id)}) && statement.step() == SQLITE_ROW;
}

bool LocalStore::StoreShop(const QString& shopId, const QString& babyId, const QString& shopName,
                           const QString& shopDate, const QString& shopTime, const QDateTime& addTime,
                           bool* lockedOut)
{
    if (lockedOut != nullptr)
        *lockedOut = false;
    const auto id = text::StoredShopId(shopId);
    const auto date = dateValue(shopDate);
    const auto time = dateValue(shopTime, text::TimeAlone::Accepted);
    const auto added = text::StoredDateTimeText(addTime);
    if (!id || !date || !time || !added)
        return false;
    waitUntilOpened();
    QMutexLocker lock(&m_mutex);
    return execute(
        m_db,
        "insert into taobaoshop (shopid, babyid, shopname, lianxi, shopdate, status, shoptime, addtime) "
        "values (?, ?, ?, 0, ?, 0, ?, ?)",
        {qint64(*id), babyId, shopName, *date, *time, *added}, lockedOut);
}

bool LocalStore::DeleteAddedBefore(const QDate& cutoff, bool* lockedOut)
{
    if (lockedOut != nullptr)
        *lockedOut = false;
    const auto bound = text::StoredDateTimeText(cutoff);
    if (!bound)
        return false;
    waitUntilOpened();
    QMutexLocker lock(&m_mutex);
    return execute(m_db, "delete from taobaoshop where addtime < ?", {*bound}, lockedOut);
}

bool LocalStore::CountContact(const QString& shopId, bool* lockedOut)
{
    if (lockedOut != nullptr)
        *lockedOut = false;
    const auto id = text::StoredShopId(shopId);
    if (!id)
        return false;
    waitUntilOpened();
    QMutexLocker lock(&m_mutex);
    return execute(m_db, "update taobaoshop set lianxi = lianxi + 1 where shopid = ?", {qint64(*id)},
                   lockedOut);
}

QList<ShopRecord> LocalStore::FirstPage(int n)
{
    if (n < 1)
        return {};
    waitUntilOpened();
    QMutexLocker lock(&m_mutex);
    return selectShops(m_db, "where status = 0 order by id asc limit ?", {qint64(n)});
}

QList<ShopRecord> LocalStore::PageAfter(int n, qint64 id)
{
    if (n < 1)
        return {};
    waitUntilOpened();
    QMutexLocker lock(&m_mutex);
    return selectShops(m_db, "where status = 0 and id > ? order by id asc limit ?", {id, qint64(n)});
}

QList<ShopRecord> LocalStore::LastPage(int n)
{
    if (n < 1)
        return {};
    waitUntilOpened();
    QMutexLocker lock(&m_mutex);
    return selectShops(m_db, "where status = 0 order by id desc limit ?", {qint64(n)});
}

QList<ShopRecord> LocalStore::AllShops()
{
    waitUntilOpened();
    QMutexLocker lock(&m_mutex);
    return selectShops(m_db, "where status = 0 order by id desc");
}

bool LocalStore::DeleteShopsOpenedOn(const QString& typedDate, bool* lockedOut)
{
    if (lockedOut != nullptr)
        *lockedOut = false;
    const auto day = text::StoredDateTimeText(typedDate);
    if (!day)
        return false;
    waitUntilOpened();
    QMutexLocker lock(&m_mutex);
    return execute(m_db, "delete from taobaoshop where shopdate = ?", {*day}, lockedOut);
}

QList<ShopRecord> LocalStore::ListingBatch(const ShopListing& listing, qint64 belowId, int n)
{
    if (n < 1)
        return {};
    QByteArray condition = "where status = 0";
    QList<StatementValue> values;
    switch (listing.kind) {
    case ShopListing::Kind::All:
        break;
    case ShopListing::Kind::Contacted:
        condition += " and lianxi > 0";
        break;
    case ShopListing::Kind::NotContacted:
        condition += " and lianxi = 0";
        break;
    case ShopListing::Kind::OpenedBetween: {
        const auto low = text::StoredDateTimeText(listing.after);
        const auto high = text::StoredDateTimeText(listing.before);
        if (!low || !high)
            return {};
        condition += " and shopdate > ? and shopdate < ?";
        values << *low << *high;
        break;
    }
    case ShopListing::Kind::OpenedOn: {
        const auto day = text::StoredDateTimeText(listing.typedDate);
        if (!day)
            return {};
        condition += " and shopdate = ?";
        values << *day;
        break;
    }
    case ShopListing::Kind::AddedAfter: {
        const auto bound = text::StoredDateTimeText(listing.after);
        if (!bound)
            return {};
        condition += " and addtime > ?";
        values << *bound;
        break;
    }
    }
    if (belowId >= 0) {
        condition += " and id < ?";
        values << belowId;
    }
    condition += " order by id desc limit ?";
    values << qint64(n);
    waitUntilOpened();
    QMutexLocker lock(&m_mutex);
    return selectShops(m_db, condition.constData(), values);
}

WriteOutcome LocalStore::Apply(const StoreWrite& write, const QString& onceId)
{
    waitUntilOpened();
    QMutexLocker lock(&m_mutex);
    if (onceId.isEmpty() && write.kind != StoreWrite::Kind::SaveSettings)
        return applyLocked(write);
    // One transaction: the row's read and its update or insert (settings), the write and the
    // record of its id. Taking the write lock first is where another program's lock shows.
    bool lockedOut = false;
    if (!execute(m_db, "begin immediate", {}, &lockedOut))
        return OutcomeOf(false, lockedOut);
    auto rollback = [this] { execute(m_db, "rollback"); };
    if (!onceId.isEmpty()) {
        if (!execute(m_db, "create table if not exists applied_writes (opid TEXT PRIMARY KEY)")) {
            rollback();
            return WriteOutcome::Failed;
        }
        int seen = SQLITE_ERROR;
        {
            Statement check(m_db, "select 1 from applied_writes where opid = ?");
            if (check.bind({onceId}))
                seen = check.step();
        }
        if (seen != SQLITE_ROW && seen != SQLITE_DONE) {
            rollback();
            return WriteOutcome::Failed;
        }
        if (seen == SQLITE_ROW) {
            // Applied before; the journal had not heard of it yet.
            execute(m_db, "commit");
            return WriteOutcome::Written;
        }
    }
    const WriteOutcome outcome = applyLocked(write);
    if (outcome == WriteOutcome::LockedOut ||
        (!onceId.isEmpty() && !execute(m_db, "insert into applied_writes (opid) values (?)", {onceId}))) {
        rollback();
        return outcome == WriteOutcome::LockedOut ? outcome : WriteOutcome::Failed;
    }
    if (!execute(m_db, "commit", {}, &lockedOut)) {
        rollback();
        return OutcomeOf(false, lockedOut);
    }
    return outcome;
}

WriteOutcome LocalStore::applyLocked(const StoreWrite& write)
{
    const QStringList& v = write.values;
    if (!StoreWrite::IsWellFormed(int(write.kind), v))
        return WriteOutcome::Failed;
    bool lockedOut = false;
    bool ok = false;
    switch (write.kind) {
    case StoreWrite::Kind::SaveSettings: {
        SettingsRow row;
        std::copy(v.begin(), v.end(), row.begin());
        int rc = SQLITE_ERROR;
        {
            Statement exists(m_db, "select id from cofing where id = 1 limit 1");
            rc = exists.step();
        }
        if (rc != SQLITE_ROW && rc != SQLITE_DONE)
            return OutcomeOf(false, (rc & 0xff) == SQLITE_BUSY || (rc & 0xff) == SQLITE_LOCKED);
        ok = execute(m_db,
                     rc == SQLITE_ROW
                         ? "update cofing set zdjcz = ?, zmb = ?, zclsj = ?, zts = ?, zbcf = ?, zsjts = ?, "
                           "zsfbc = ?, tdjcz = ?, tmb = ?, tjczx = ?, tjchqc = ? where id = 1"
                         : "insert into cofing (zdjcz, zmb, zclsj, zts, zbcf, zsjts, zsfbc, tdjcz, tmb, tjczx, "
                           "tjchqc) values (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                     settingsValues(row), &lockedOut);
        break;
    }
    case StoreWrite::Kind::CountContact: {
        const auto id = text::StoredShopId(v[0]);
        if (!id)
            return WriteOutcome::Failed;
        ok = execute(m_db, "update taobaoshop set lianxi = lianxi + 1 where shopid = ?", {qint64(*id)},
                     &lockedOut);
        break;
    }
    case StoreWrite::Kind::StoreShop: {
        const auto id = text::StoredShopId(v[0]);
        const auto date = dateValue(v[3]);
        const auto time = dateValue(v[4], text::TimeAlone::Accepted);
        const auto added = text::StoredDateTimeText(QDateTime::fromString(v[5], Qt::ISODateWithMs));
        if (!id || !date || !time || !added)
            return WriteOutcome::Failed;
        ok = execute(m_db,
                     "insert into taobaoshop (shopid, babyid, shopname, lianxi, shopdate, status, shoptime, "
                     "addtime) values (?, ?, ?, 0, ?, 0, ?, ?)",
                     {qint64(*id), v[1], v[2], *date, *time, *added}, &lockedOut);
        break;
    }
    case StoreWrite::Kind::DeleteAddedBefore: {
        const auto bound = text::StoredDateTimeText(QDate::fromString(v[0], Qt::ISODate));
        if (!bound)
            return WriteOutcome::Failed;
        ok = execute(m_db, "delete from taobaoshop where addtime < ?", {*bound}, &lockedOut);
        break;
    }
    }
    return OutcomeOf(ok, lockedOut);
}

bool LocalStore::ForgetAppliedIds()
{
    waitUntilOpened();
    QMutexLocker lock(&m_mutex);
    Statement table(m_db, "select 1 from sqlite_master where type = 'table' and name = 'applied_writes'");
    if (table.step() != SQLITE_ROW)
        return true;
    return execute(m_db, "delete from applied_writes");
}

bool LocalStore::EnsureQueryIndexes()
{
    waitUntilOpened();
    QMutexLocker lock(&m_mutex);
    return execute(m_db, "create index if not exists ishopdate on taobaoshop (shopdate)") &&
           execute(m_db, "create index if not exists iaddtime on taobaoshop (addtime)");
}

} // namespace pelvanto::store
