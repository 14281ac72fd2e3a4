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

// The column list every shop query selects, in ShopRecord's member order.
constexpr char kShopSelect[] =
    "select id, shopid, babyid, shopname, lianxi, shopdate, status, shoptime, addtime from taobaoshop ";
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

} // namespace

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
    return Execute(
        m_db,
        "update cofing set zdjcz = ?, zmb = ?, zclsj = ?, zts = ?, zbcf = ?, zsjts = ?, zsfbc = ?, "
        "tdjcz = ?, tmb = ?, tjczx = ?, tjchqc = ? where id = 1",
        settingsValues(values), lockedOut);
}

bool LocalStore::InsertSettingsRow(const SettingsRow& values, bool* lockedOut)
{
    waitUntilOpened();
    QMutexLocker lock(&m_mutex);
    return Execute(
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
    return Execute(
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
    return Execute(m_db, "delete from taobaoshop where addtime < ?", {*bound}, lockedOut);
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
    return Execute(m_db, "update taobaoshop set lianxi = lianxi + 1 where shopid = ?", {qint64(*id)},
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
    return Execute(m_db, "delete from taobaoshop where shopdate = ?", {*day}, lockedOut);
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
    if (!Execute(m_db, "begin immediate", {}, &lockedOut))
        return OutcomeOf(false, lockedOut);
    auto rollback = [this] { Execute(m_db, "rollback"); };
    if (!onceId.isEmpty()) {
        if (!Execute(m_db, "create table if not exists applied_writes (opid TEXT PRIMARY KEY)")) {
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
            Execute(m_db, "commit");
            return WriteOutcome::Written;
        }
    }
    const WriteOutcome outcome = applyLocked(write);
    if (outcome == WriteOutcome::LockedOut ||
        (!onceId.isEmpty() && !Execute(m_db, "insert into applied_writes (opid) values (?)", {onceId}))) {
        rollback();
        return outcome == WriteOutcome::LockedOut ? outcome : WriteOutcome::Failed;
    }
    if (!Execute(m_db, "commit", {}, &lockedOut)) {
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
        ok = Execute(m_db,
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
        ok = Execute(m_db, "update taobaoshop set lianxi = lianxi + 1 where shopid = ?", {qint64(*id)},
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
        ok = Execute(m_db,
                     "insert into taobaoshop (shopid, babyid, shopname, lianxi, shopdate, status, shoptime, "
                     "addtime) values (?, ?, ?, 0, ?, 0, ?, ?)",
                     {qint64(*id), v[1], v[2], *date, *time, *added}, &lockedOut);
        break;
    }
    case StoreWrite::Kind::DeleteAddedBefore: {
        const auto bound = text::StoredDateTimeText(QDate::fromString(v[0], Qt::ISODate));
        if (!bound)
            return WriteOutcome::Failed;
        ok = Execute(m_db, "delete from taobaoshop where addtime < ?", {*bound}, &lockedOut);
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
    return Execute(m_db, "delete from applied_writes");
}

bool LocalStore::EnsureQueryIndexes()
{
    waitUntilOpened();
    QMutexLocker lock(&m_mutex);
    return Execute(m_db, "create index if not exists ishopdate on taobaoshop (shopdate)") &&
           Execute(m_db, "create index if not exists iaddtime on taobaoshop (addtime)");
}

} // namespace pelvanto::store
