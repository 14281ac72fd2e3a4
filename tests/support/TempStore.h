#pragma once

#include "store/LocalStore.h"

#include <QString>
#include <QTemporaryDir>

namespace pelvanto::test {

// A new keyed store file ("shopdata.db") in a temporary directory of its own, open in a LocalStore.
// The store is closed before the directory and everything in it are removed. Tests that use it
// link pelvanto_store.
class TempStore
{
public:
    static inline const QString DefaultPassword = QStringLiteral("0123456789");

    explicit TempStore(const QString& password = DefaultPassword)
        : m_password(password), m_path(m_dir.filePath(QStringLiteral("shopdata.db")))
    {
        m_ready = m_dir.isValid() && m_store.CreateAndOpenDatabase(m_path, m_password);
    }
    TempStore(const TempStore&) = delete;
    TempStore& operator=(const TempStore&) = delete;

    // True when the directory was made and the new file is open in store().
    bool isReady() const { return m_ready; }

    store::LocalStore& store() { return m_store; }
    const QString& path() const { return m_path; }
    const QString& password() const { return m_password; }
    // A path beside the store file.
    QString filePath(const QString& name) const { return m_dir.filePath(name); }

private:
    QTemporaryDir m_dir;
    QString m_password;
    QString m_path;
    store::LocalStore m_store; // declared after m_dir: closed before the directory goes
    bool m_ready = false;
};

} // namespace pelvanto::test
