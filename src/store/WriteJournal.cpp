#include "store/WriteJournal.h"

#include "store/Statement.h"
#include "store/StoreLog.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QUuid>

namespace pelvanto::store {
namespace {

constexpr char kSchema[] = "create table if not exists pending (seq INTEGER PRIMARY KEY AUTOINCREMENT, "
                           "id TEXT UNIQUE NOT NULL, kind INTEGER NOT NULL, writekey INTEGER NOT NULL, "
                           "params TEXT NOT NULL)";

bool run(sqlite3* db, const char* sql, const QList<StatementValue>& values = {})
{
    Statement statement(db, sql);
    return statement.bind(values) && statement.step() == SQLITE_DONE;
}

QString ParamsText(const QStringList& values)
{
    return QString::fromUtf8(QJsonDocument(QJsonArray::fromStringList(values)).toJson(QJsonDocument::Compact));
}

std::optional<QStringList> ParamsFrom(const QString& text)
{
    const QJsonDocument document = QJsonDocument::fromJson(text.toUtf8());
    if (!document.isArray())
        return std::nullopt;
    QStringList values;
    for (const QJsonValue& value : document.array()) {
        if (!value.isString())
            return std::nullopt;
        values.append(value.toString());
    }
    return values;
}

} // namespace

WriteJournal::WriteJournal(QString storePath, QString password)
    : m_storePath(std::move(storePath)), m_path(PathBeside(m_storePath)), m_password(std::move(password))
{
}

WriteJournal::~WriteJournal()
{
    close();
}

QString WriteJournal::PathBeside(const QString& storePath)
{
    return storePath + QStringLiteral(".pending");
}

QString WriteJournal::NewId()
{
    return QUuid::createUuid().toString(QUuid::WithoutBraces);
}

bool WriteJournal::open(bool create)
{
    if (m_db != nullptr)
        return true;
    if (!create && !QFileInfo::exists(m_path))
        return false;
    const bool made = !QFileInfo::exists(m_path);
    sqlite3* db = nullptr;
    const QByteArray file = QFile::encodeName(m_path);
    const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX | (create ? SQLITE_OPEN_CREATE : 0);
    if (sqlite3_open_v2(file.constData(), &db, flags, nullptr) != SQLITE_OK) {
        qCWarning(lcStore) << "cannot open the pending-writes journal" << m_path;
        sqlite3_close_v2(db);
        return false;
    }
    // Nobody else writes this file; a short wait covers a second copy of the program.
    sqlite3_busy_timeout(db, 1000);
    if (!m_password.isEmpty()) {
        const QByteArray key = m_password.toUtf8();
        sqlite3_key(db, key.constData(), int(key.size()));
        sqlite3_exec(db, "PRAGMA cipher_compatibility = 3", nullptr, nullptr, nullptr);
    }
    // Every change reaches the disk before the call returns: these are writes the store could not
    // take, and the program may end right after.
    if (!run(db, "PRAGMA synchronous = FULL") || !run(db, kSchema)) {
        qCWarning(lcStore) << "cannot read or make the pending-writes journal" << m_path
                           << "(wrong password or not a journal)";
        sqlite3_close_v2(db);
        if (made) {
            QFile::remove(m_path);
        } else if (create) {
            // A journal this store's key cannot read (made under another key, damaged) would keep
            // every new write out of the journal: it is kept aside, never deleted, and a new one
            // made in its place.
            const QString aside = m_path + QStringLiteral(".unreadable-") +
                                  QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-HHmmss"));
            if (QFile::rename(m_path, aside))
                return open(true);
        }
        return false;
    }
    if (made) {
        // As closed to other users as the store itself.
        const QFileInfo store(m_storePath);
        if (store.exists())
            QFile::setPermissions(m_path, store.permissions());
    }
    m_db = db;
    return true;
}

void WriteJournal::close()
{
    sqlite3_close_v2(m_db);
    m_db = nullptr;
}

QList<WriteJournal::Entry> WriteJournal::load(bool* ok)
{
    if (ok != nullptr)
        *ok = true;
    QList<Entry> entries;
    if (!QFileInfo::exists(m_path))
        return entries;
    if (!open(false)) {
        if (ok != nullptr)
            *ok = false;
        return entries;
    }
    Statement statement(m_db, "select id, kind, params from pending order by seq");
    int rc = SQLITE_ROW;
    while ((rc = statement.step()) == SQLITE_ROW) {
        const QString id = statement.columnText(0);
        const int kind = statement.columnText(1).toInt();
        const auto params = ParamsFrom(statement.columnText(2));
        if (id.isEmpty() || !params || !StoreWrite::IsWellFormed(kind, *params)) {
            qCWarning(lcStore) << "a pending write in" << m_path << "is not well-formed; left in place";
            continue;
        }
        entries.append({id, {StoreWrite::Kind(kind), *params}});
    }
    if (rc != SQLITE_DONE && ok != nullptr)
        *ok = false;
    return entries;
}

bool WriteJournal::keep(const Entry& entry)
{
    if (!open(true))
        return false;
    if (!run(m_db, "begin immediate"))
        return false;
    const int key = entry.write.key();
    const bool kept =
        (key == 0 || run(m_db, "delete from pending where writekey = ?", {qint64(key)})) &&
        run(m_db, "insert into pending (id, kind, writekey, params) values (?, ?, ?, ?)",
            {entry.id, qint64(entry.write.kind), qint64(key), ParamsText(entry.write.values)}) &&
        run(m_db, "commit");
    if (!kept) {
        run(m_db, "rollback");
        qCWarning(lcStore) << "cannot keep a pending write in" << m_path;
    }
    return kept;
}

bool WriteJournal::remove(const QString& id)
{
    if (!open(false))
        return !QFileInfo::exists(m_path);
    if (!run(m_db, "delete from pending where id = ?", {id}))
        return false;
    bool empty = false;
    {
        Statement count(m_db, "select count(*) from pending");
        empty = count.step() == SQLITE_ROW && count.columnText(0) == QLatin1String("0");
    }
    if (empty) {
        close();
        QFile::remove(m_path);
        QFile::remove(m_path + QStringLiteral("-journal"));
    }
    return true;
}

QString SetStoreAside(const QString& storePath, const QString& stamp)
{
    QString aside = storePath + QStringLiteral(".unreadable-") + stamp;
    for (int n = 2; QFileInfo::exists(aside) || QFileInfo(aside).isSymLink(); ++n)
        aside = storePath + QStringLiteral(".unreadable-%1-%2").arg(stamp).arg(n);
    if (!QFile::rename(storePath, aside)) {
        qCWarning(lcStore) << "cannot set" << storePath << "aside";
        return {};
    }
    // What belongs to the old file goes with it, so that the new store never picks it up.
    for (const QString suffix : {QStringLiteral("-wal"), QStringLiteral("-shm"), QStringLiteral("-journal"),
                                 QStringLiteral(".pending"), QStringLiteral(".pending-journal")}) {
        if (QFileInfo::exists(storePath + suffix))
            QFile::rename(storePath + suffix, aside + suffix);
    }
    return aside;
}

} // namespace pelvanto::store
