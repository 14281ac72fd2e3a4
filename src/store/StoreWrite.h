#pragma once

#include "store/SettingsRow.h"

#include <QDate>
#include <QDateTime>
#include <QString>
#include <QStringList>

namespace pelvanto::store {

// What became of one write.
enum class WriteOutcome
{
    Written,
    Failed,   // the statement failed (no store, a value it refuses, ...): trying again cannot help
    LockedOut // another program held the file's write lock for the whole busy wait
};

// The outcome of a write that reported ok and lockedOut.
inline WriteOutcome OutcomeOf(bool ok, bool lockedOut)
{
    return ok ? WriteOutcome::Written : lockedOut ? WriteOutcome::LockedOut : WriteOutcome::Failed;
}

// One change of the store that must not be lost: the statement's kind and its parameters, never
// SQL text. Such a write can wait for a file another program holds, be kept in the pending-writes
// journal beside the store (WriteJournal) and be applied later, exactly once (LocalStore::Apply).
struct StoreWrite
{
    // The numbers are kept in journal files: never renumber them.
    enum class Kind
    {
        SaveSettings = 1,      // the settings row: update of row 1, or its insert (11 texts)
        CountContact = 2,      // lianxi + 1 for one shop id (1 text)
        StoreShop = 3,         // a fetched shop, unless its id is stored (6 texts)
        DeleteAddedBefore = 4, // the age-out after a fetch (1 text: the cut-off day, ISO form)
    };

    Kind kind = Kind::CountContact;
    QStringList values;

    static StoreWrite SaveSettings(const SettingsRow& row);
    static StoreWrite CountContact(const QString& shopId);
    static StoreWrite StoreShop(const QString& shopId, const QString& babyId, const QString& shopName,
                                const QString& shopDate, const QString& shopTime, const QDateTime& addTime);
    static StoreWrite DeleteAddedBefore(const QDate& cutoff);

    // A kind and values as read back from a journal; false when they do not make such a write
    // (an unknown kind, the wrong number of values).
    static bool IsWellFormed(int kind, const QStringList& values);

    // A newer write of the same non-zero key stands for an older one not yet written (the
    // settings row); 0 for every other write.
    int key() const { return kind == Kind::SaveSettings ? 1 : 0; }
    // The shop a StoreShop write stores; empty for the other kinds.
    QString storedShopId() const { return kind == Kind::StoreShop ? values.value(0) : QString(); }

    bool operator==(const StoreWrite&) const = default;
};

} // namespace pelvanto::store
