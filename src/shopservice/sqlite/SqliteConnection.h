#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <utility>

struct sqlite3;
struct sqlite3_stmt;

namespace pelvanto::shopservice {

// One connection to the store's SQLite file with its prepared statements. Used by one thread at a
// time (the store's writer, or a reader it lends out).
class SqliteConnection
{
public:
    // Binds, steps and reads one prepared statement; resets it when done so it can be used again.
    class Query
    {
    public:
        explicit Query(sqlite3_stmt* statement) : m_statement(statement) {}
        ~Query();
        Query(const Query&) = delete;
        Query& operator=(const Query&) = delete;

        bool valid() const { return m_statement != nullptr; }
        Query& bind(int index, const std::string& value);
        Query& bind(int index, long long value);
        Query& bindNull(int index);
        // True while a row is available.
        bool next();
        // Runs a statement that returns no rows; true on success.
        bool run();
        bool isNull(int column) const;
        std::string text(int column) const;
        long long integer(int column) const;
        int code() const { return m_code; }

    private:
        sqlite3_stmt* m_statement;
        int m_code = 0;
    };

    // Opens the file; create makes it when missing. False with error when it cannot be opened.
    bool open(const std::string& path, bool create, std::string& error);
    ~SqliteConnection();
    SqliteConnection() = default;
    SqliteConnection(const SqliteConnection&) = delete;
    SqliteConnection& operator=(const SqliteConnection&) = delete;

    bool isOpen() const { return m_db != nullptr; }
    // True when the file the connection has open is no longer the one at its path (removed,
    // renamed, its folder moved or closed to us).
    bool hasMoved() const;
    void close();

    // A statement kept for the connection's life, reset for each use; null when it cannot be prepared.
    sqlite3_stmt* prepared(const char* sql);
    Query query(const char* sql) { return Query(prepared(sql)); }
    bool exec(const char* sql);
    std::string errorText() const;
    int extendedError() const;
    long long changes() const;
    // False once SQLite has ended the transaction by itself (after some I/O errors, a full disk).
    bool inTransaction() const;

    // A file's device and inode, so that a file put back at a path can be told from the one that
    // went away.
    using FileId = std::pair<unsigned long long, unsigned long long>;
    static std::optional<FileId> IdOf(const std::string& path);

    // How long a statement waits for a lock another connection holds before it fails as busy.
    static constexpr std::chrono::seconds BusyWait{10};
    // Until reset, a busy wait also ends at until (when it is earlier than the wait's bound).
    void setBusyLimit(std::optional<std::chrono::steady_clock::time_point> until) { m_busyLimit = until; }

private:
    static int WaitWhileBusy(void* context, int attempts);

    sqlite3* m_db = nullptr;
    std::chrono::steady_clock::time_point m_busySince; // the present busy wait's start
    std::optional<std::chrono::steady_clock::time_point> m_busyLimit;
    std::map<const char*, sqlite3_stmt*> m_statements;
};

} // namespace pelvanto::shopservice
