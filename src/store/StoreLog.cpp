#include "store/StoreLog.h"

namespace pelvanto::store {

// Only critical messages pass by default: the window keeps store failures silent.
Q_LOGGING_CATEGORY(lcStore, "pelvanto.store", QtCriticalMsg)

} // namespace pelvanto::store
