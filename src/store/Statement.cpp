#include "store/Statement.h"

#include <QByteArray>

namespace pelvanto::store {

Statement::Statement(sqlite3* db, const char* sql)
{
    if (db == nullptr)
        return;
    if (sqlite3_prepare_v2(db, sql, -1, &m_statement, nullptr) != SQLITE_OK) {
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
    if (m_statement == nullptr || int(values.size()) != sqlite3_bind_parameter_count(m_statement))
        return false;
    int index = 1;
    for (const StatementValue& value : values) {
        int rc = SQLITE_OK;
        if (const auto* number = std::get_if<qint64>(&value)) {
            rc = sqlite3_bind_int64(m_statement, index, *number);
        } else if (const auto* text = std::get_if<QString>(&value)) {
            const QByteArray utf8 = text->toUtf8();
            // constData() of an empty array is "", never null, so an empty text stays a text.
            rc = sqlite3_bind_text(m_statement, index, utf8.constData(), int(utf8.size()), SQLITE_TRANSIENT);
        } else {
            rc = sqlite3_bind_null(m_statement, index);
        }
        if (rc != SQLITE_OK)
            return false;
        ++index;
    }
    return true;
}

int Statement::step()
{
    if (m_statement == nullptr)
        return SQLITE_MISUSE;
    return sqlite3_step(m_statement);
}

QString Statement::columnText(int column) const
{
    if (m_statement == nullptr || sqlite3_column_type(m_statement, column) == SQLITE_NULL)
        return QString();
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(m_statement, column));
    const int bytes = sqlite3_column_bytes(m_statement, column);
    return text == nullptr ? QString() : QString::fromUtf8(text, bytes);
}

} // namespace pelvanto::store
