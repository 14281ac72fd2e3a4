#include "shopservice/sqlite/SqliteConnection.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <chrono>
#include <thread>

namespace pelvanto::shopservice {

SqliteConnection::Query::~Query()
{
    if (m_statement) {
        sqlite3_reset(m_statement);
        sqlite3_clear_bindings(m_statement);
    }
}

SqliteConnection::Query& SqliteConnection::Query::bind(int index, const std::string& value)
{
    if (m_statement)
        sqlite3_bind_text(m_statement, index, value.data(), int(value.size()), SQLITE_TRANSIENT);
    return *this;
}

SqliteConnection::Query& SqliteConnection::Query::bind(int index, long long value)
{
    if (m_statement)
        sqlite3_bind_int64(m_statement, index, value);
    return *this;
}

SqliteConnection::Query& SqliteConnection::Query::bindNull(int index)
{
    if (m_statement)
        sqlite3_bind_null(m_statement, index);
    return *this;
}

bool SqliteConnection::Query::next()
{
    if (!m_statement)
        return false;
    m_code = sqlite3_step(m_statement);
    return m_code == SQLITE_ROW;
}

bool SqliteConnection::Query::run()
{
    next();
    return m_code == SQLITE_DONE || m_code == SQLITE_ROW;
}

bool SqliteConnection::Query::isNull(int column) const
{
    return sqlite3_column_type(m_statement, column) == SQLITE_NULL;
}

std::string SqliteConnection::Query::text(int column) const
{
    const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(m_statement, column));
    return bytes ? std::string(bytes, std::size_t(sqlite3_column_bytes(m_statement, column))) : std::string();
}

long long SqliteConnection::Query::integer(int column) const
{
    return sqlite3_column_int64(m_statement, column);
}

int SqliteConnection::WaitWhileBusy(void* context, int attempts)
{
    // SQLite's own busy timeout sleeps in steps that grow to 100 ms, far longer than a batch holds
    // the lock; short steps keep the wait close to the time the lock is really held. The wait is
    // bounded by the clock, not by a count of steps: each sleep lasts longer than asked (by a
    // good part of its length on a busy machine), and counted steps made ten seconds fifteen.
    auto& connection = *static_cast<SqliteConnection*>(context);
    auto& since = connection.m_busySince;
    const auto now = std::chrono::steady_clock::now();
    if (attempts == 0)
        since = now;
    if (now - since >= BusyWait || (connection.m_busyLimit && now >= *connection.m_busyLimit))
        return 0;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
    return 1;
}

bool SqliteConnection::open(const std::string& path, bool create, std::string& error)
{
    close();
    const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | (create ? SQLITE_OPEN_CREATE : 0);
    if (sqlite3_open_v2(path.c_str(), &m_db, flags, nullptr) != SQLITE_OK) {
        error = "cannot open " + path + ": " + (m_db ? sqlite3_errmsg(m_db) : "out of memory");
        close();
        return false;
    }
    // Other connections (the other side of the store, a second instance, an import) may hold the
    // file for a moment.
    sqlite3_busy_handler(m_db, &SqliteConnection::WaitWhileBusy, this);
    return true;
}

SqliteConnection::~SqliteConnection()
{
    close();
}

bool SqliteConnection::hasMoved() const
{
    int moved = 0;
    return !m_db || sqlite3_file_control(m_db, "main", SQLITE_FCNTL_HAS_MOVED, &moved) != SQLITE_OK || moved;
}

void SqliteConnection::close()
{
    for (auto& [sql, statement] : m_statements)
        sqlite3_finalize(statement);
    m_statements.clear();
    if (m_db)
        sqlite3_close(m_db);
    m_db = nullptr;
}

sqlite3_stmt* SqliteConnection::prepared(const char* sql)
{
    const auto found = m_statements.find(sql);
    if (found != m_statements.end())
        return found->second;
    sqlite3_stmt* statement = nullptr;
    if (!m_db ||
        sqlite3_prepare_v3(m_db, sql, -1, SQLITE_PREPARE_PERSISTENT, &statement, nullptr) != SQLITE_OK)
        return nullptr;
    m_statements.emplace(sql, statement);
    return statement;
}

bool SqliteConnection::exec(const char* sql)
{
    return m_db && sqlite3_exec(m_db, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
}

std::string SqliteConnection::errorText() const
{
    return m_db ? sqlite3_errmsg(m_db) : "not open";
}

int SqliteConnection::extendedError() const
{
    return m_db ? sqlite3_extended_errcode(m_db) : SQLITE_ERROR;
}

long long SqliteConnection::changes() const
{
    return m_db ? sqlite3_changes(m_db) : 0;
}

bool SqliteConnection::inTransaction() const
{
    return m_db && !sqlite3_get_autocommit(m_db);
}

std::optional<SqliteConnection::FileId> SqliteConnection::IdOf(const std::string& path)
{
    struct stat info
    {
    };
    if (::stat(path.c_str(), &info) != 0)
        return std::nullopt;
    return FileId(info.st_dev, info.st_ino);
}

} // namespace pelvanto::shopservice
