#pragma once

#include "shopservice/sqlite/SqliteConnection.h"

#include <string>

// What the SQLite store's parts share: the values of the table meta, and a failed statement's
// error.

namespace pelvanto::shopservice {

// A value of meta (empty when there is none); its write, updating or inserting.
inline std::string MetaValue(SqliteConnection& c, const std::string& key)
{
    SqliteConnection::Query q = c.query("SELECT value FROM meta WHERE key = ?1");
    q.bind(1, key);
    return q.next() ? q.text(0) : std::string();
}

inline bool SetMetaValue(SqliteConnection& c, const std::string& key, const std::string& value)
{
    SqliteConnection::Query q =
        c.query("INSERT INTO meta(key, value) VALUES(?1, ?2) ON CONFLICT(key) DO UPDATE SET value = excluded.value");
    q.bind(1, key).bind(2, value);
    return q.run();
}

inline bool Failed(SqliteConnection& c, const std::string& what, std::string& error)
{
    error = what + ": " + c.errorText();
    return false;
}

} // namespace pelvanto::shopservice
