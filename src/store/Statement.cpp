#include "store/Statement.h"

#include "store/StoreLog.h"

#include <QByteArray>

namespace pelvanto::store {

Statement::Statement(sqlite3* db, const char* sql)
{
    if (db == nullptr) {
        qCWarning(lcStore) << "the store is not open:" << sql;
        return;
    }
    // A text of blanks or comments alone prepares with SQLITE_OK and a null handle, so isValid()
    // is false with nothing logged.
    if (sqlite3_prepare_v2(db, sql, -1, &m_statement, nullptr) != SQLITE_OK) {
        qCWarning(lcStore) << "prepare failed:" << sqlite3_errmsg(db) << "in" << sql;
        sqlite3_finalize(m_statement);
        m_statement = nullptr;
    }
}

Statement::~Statement()
{
    sqlite3_finalize(m_statement);
}

bool Statement::bind(const QList<StatementValue>& values)
{
    if (m_statement == nullptr)
        return false;
    // Checked first because SQLite reads an unbound parameter as NULL: two values for three
    // parameters would otherwise run with a NULL third.
    if (int(values.size()) != sqlite3_bind_parameter_count(m_statement)) {
        qCWarning(lcStore) << "wrong number of values for" << sqlite3_sql(m_statement);
        return false;
    }
    int index = 1;
    for (const StatementValue& value : values) {
        int rc = SQLITE_OK;
        if (const auto* number = std::get_if<qint64>(&value)) {
            rc = sqlite3_bind_int64(m_statement, index, *number);
        } else if (const auto* text = std::get_if<QString>(&value)) {
            // SQLITE_TRANSIENT makes SQLite copy the bytes, since this array is gone before step()
            // runs.
            const QByteArray utf8 = text->toUtf8();
            // constData() of an empty array is "", never null, so an empty text stays a text.
            rc = sqlite3_bind_text(m_statement, index, utf8.constData(), int(utf8.size()), SQLITE_TRANSIENT);
        } else {
            rc = sqlite3_bind_null(m_statement, index);
        }
        if (rc != SQLITE_OK) {
            qCWarning(lcStore) << "bind failed:" << sqlite3_errstr(rc) << "in" << sqlite3_sql(m_statement);
            return false;
        }
        ++index;
    }
    return true;
}

int Statement::step()
{
    if (m_statement == nullptr)
        return SQLITE_MISUSE;
    const int rc = sqlite3_step(m_statement);
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
        qCWarning(lcStore) << "statement failed:" << sqlite3_errmsg(sqlite3_db_handle(m_statement)) << "in"
                           << sqlite3_sql(m_statement);
    }
    return rc;
}

QString Statement::columnText(int column) const
{
    if (m_statement == nullptr || sqlite3_column_type(m_statement, column) == SQLITE_NULL)
        return QString();
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(m_statement, column));
    // Asked after sqlite3_column_text, which may convert the value: the integer 120 then counts 3
    // bytes.
    const int bytes = sqlite3_column_bytes(m_statement, column);
    return text == nullptr ? QString() : QString::fromUtf8(text, bytes);
}

bool Execute(sqlite3* db, const char* sql, const QList<StatementValue>& values, bool* lockedOut)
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

} // namespace pelvanto::store
