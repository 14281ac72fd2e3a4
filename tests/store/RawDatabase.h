#pragma once

#include <QByteArray>
#include <QFile>
#include <QList>
#include <QString>
#include <QStringList>

#include <sqlite3.h>

namespace pelvanto::store::test {

// A second, independent connection to a database file, keyed with PRAGMA key, for checking what
// LocalStore wrote and for holding locks against it.
class RawDatabase
{
public:
    RawDatabase(const QString& path, const QString& key, bool create = false)
    {
        const int flags = SQLITE_OPEN_READWRITE | (create ? SQLITE_OPEN_CREATE : 0);
        m_rc = sqlite3_open_v2(QFile::encodeName(path).constData(), &m_db, flags, nullptr);
        if (m_rc == SQLITE_OK && !key.isEmpty())
            m_rc = exec(QStringLiteral("PRAGMA key = '%1'").arg(key));
    }
    ~RawDatabase() { sqlite3_close_v2(m_db); }
    RawDatabase(const RawDatabase&) = delete;
    RawDatabase& operator=(const RawDatabase&) = delete;

    int openResult() const { return m_rc; }

    int exec(const QString& sql)
    {
        return sqlite3_exec(m_db, sql.toUtf8().constData(), nullptr, nullptr, nullptr);
    }

    // Every row of a query, each column as text ("<null>" for NULL); rc receives the final code.
    QList<QStringList> rows(const QString& sql, int* rc = nullptr)
    {
        QList<QStringList> result;
        sqlite3_stmt* statement = nullptr;
        int code = sqlite3_prepare_v2(m_db, sql.toUtf8().constData(), -1, &statement, nullptr);
        while (code == SQLITE_OK || code == SQLITE_ROW) {
            code = sqlite3_step(statement);
            if (code != SQLITE_ROW)
                break;
            QStringList row;
            for (int i = 0; i < sqlite3_column_count(statement); ++i) {
                const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, i));
                row.append(text == nullptr ? QStringLiteral("<null>") : QString::fromUtf8(text));
            }
            result.append(row);
        }
        sqlite3_finalize(statement);
        if (rc != nullptr)
            *rc = code;
        return result;
    }

private:
    sqlite3* m_db = nullptr;
    int m_rc = SQLITE_ERROR;
};

inline QByteArray fileBytes(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace pelvanto::store::test
