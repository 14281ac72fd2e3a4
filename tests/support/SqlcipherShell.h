#pragma once

#include <QByteArray>
#include <QProcess>
#include <QString>
#include <QStringList>

// The sqlcipher command-line shell (/usr/bin/sqlcipher) as another program working on a store
// file: it checks what the program left in the file from outside the program's own process, and
// it holds locks against the program. The file is keyed with PRAGMA key, which derives the same
// key as the store's own keying from the same password.
namespace pelvanto::test {

struct SqlcipherOutput
{
    bool ok = false;   // the shell ran every statement and exited with 0
    QStringList lines; // non-empty output lines
    QByteArray error;  // what it wrote to stderr
};

// Runs the statements (separated by ";") in a shell of its own.
SqlcipherOutput RunSqlcipher(const QString& path, const QString& key, const QString& sql);

// The output of PRAGMA integrity_check joined by line breaks ("ok" for a sound file), or the
// shell's error text when the file cannot be read.
QString IntegrityCheck(const QString& path, const QString& key);

// Shop ids in taobaoshop, ascending; empty when the file cannot be read.
QStringList StoredShopIds(const QString& path, const QString& key);

// Another program holding a write transaction on the file: it has deleted every shop and not
// committed yet. Readers still see the committed rows; every other writer waits for the lock
// and then fails. The transaction is rolled back by release() or the destructor.
class StoreWriteLock
{
public:
    enum class Kind
    {
        Write,    // readers still read (the usual case: another program writing)
        Exclusive // readers wait too (in the rollback-journal mode the store leaves its file in)
    };
    StoreWriteLock(const QString& path, const QString& key, Kind kind = Kind::Write);
    ~StoreWriteLock();
    StoreWriteLock(const StoreWriteLock&) = delete;
    StoreWriteLock& operator=(const StoreWriteLock&) = delete;

    // True once the shell reported the transaction open.
    bool isHeld() const { return m_held; }
    void release();

private:
    QProcess m_shell;
    bool m_held = false;
};

} // namespace pelvanto::test
