#include "service/ServiceLog.h"

namespace pelvanto::service {

// Only critical messages pass unless the logging rules enable more.
Q_LOGGING_CATEGORY(lcService, "pelvanto.service", QtCriticalMsg)

} // namespace pelvanto::service
