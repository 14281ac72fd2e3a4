#pragma once

#include <QList>
#include <QString>
#include <QtGlobal>

#include <sqlite3.h>

#include <variant>

namespace pelvanto::store {

// A value bound to a statement parameter: NULL, an integer or a text (bound as UTF-8).
using StatementValue = std::variant<std::monostate, qint64, QString>;

// One prepared SQLite statement, finalised on destruction. Used only by LocalStore while it
// holds its own lock; not thread-safe on its own.
class Statement
{
public:
    Statement(sqlite3* db, const char* sql);
    ~Statement();
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    // False when the text could not be prepared (or the connection is null).
    bool isValid() const { return m_statement != nullptr; }

    // Binds the values to the parameters 1, 2, 3 ... in order; false on any failure.
    bool bind(const QList<StatementValue>& values);

    // One step: SQLITE_ROW, SQLITE_DONE or an error code.
    int step();

    // The column of the current row as text: "" for NULL, decimal digits for integers.
    QString columnText(int column) const;

private:
    sqlite3_stmt* m_statement = nullptr;
};

// Runs a statement that returns no rows; true when it ran to completion. lockedOut, when given,
// becomes true when the statement gave up waiting for another connection's lock.
bool Execute(sqlite3* db, const char* sql, const QList<StatementValue>& values = {}, bool* lockedOut = nullptr);

} // namespace pelvanto::store
