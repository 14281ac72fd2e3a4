#pragma once

#include <QLoggingCategory>

namespace pelvanto::store {

// "pelvanto.store": why a store operation failed (the SQLCipher error, the statement text).
// Silent by default; QT_LOGGING_RULES="pelvanto.store.warning=true" turns it on. Messages never
// carry the password or bound values.
Q_DECLARE_LOGGING_CATEGORY(lcStore)

} // namespace pelvanto::store
