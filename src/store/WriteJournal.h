#pragma once

#include "store/StoreWrite.h"

#include <QList>
#include <QString>

struct sqlite3;

namespace pelvanto::store {

// The pending-writes journal: a small encrypted file beside the store ("shopdata.db.pending"),
// keyed with the store's own password, that keeps the writes another program's lock kept out of
// the store, so that closing or killing the program loses none of them. Each entry holds a write's
// kind and parameters (never SQL text) under an id that makes its later application happen once
// (LocalStore::Apply). Every change is one committed, synced transaction. The file exists only
// while it holds entries.
//
// Thread affinity: the store's own thread (StoreQueue), one call at a time. The methods are
// virtual so that tests can stop a process at a chosen point.
class WriteJournal
{
public:
    struct Entry
    {
        QString id;
        StoreWrite write;
    };

    // Nothing is opened until the journal is first used.
    WriteJournal(QString storePath, QString password);
    virtual ~WriteJournal();
    WriteJournal(const WriteJournal&) = delete;
    WriteJournal& operator=(const WriteJournal&) = delete;

    // The journal that belongs to the store file at storePath.
    static QString PathBeside(const QString& storePath);
    QString path() const { return m_path; }

    // A new, unique entry id.
    static QString NewId();

    // The entries in the order they were kept; empty when there is no journal. An entry that is
    // not a well-formed write is left out (and logged). ok, when given, tells whether the file
    // could be read at all.
    virtual QList<Entry> load(bool* ok = nullptr);
    // Keeps the entry, making the file when it is missing; an older entry of the same non-zero
    // key goes in the same transaction. False when it could not be made durable.
    virtual bool keep(const Entry& entry);
    // Removes the entry; the file goes once it holds none. False when it could not be removed.
    virtual bool remove(const QString& id);

private:
    bool open(bool create);
    void close();

    QString m_storePath;
    QString m_path;
    QString m_password;
    sqlite3* m_db = nullptr;
};

// Keeps an unreadable store aside: renames the file at storePath, with the files SQLite keeps
// beside it and its pending-writes journal, to "<name>.unreadable-<stamp>" in the same folder
// (never over an existing file: a number is added). Returns the new path of the store file, or
// empty when it could not be renamed (then nothing was moved).
QString SetStoreAside(const QString& storePath, const QString& stamp);

} // namespace pelvanto::store
