#include "platform/PlatformLog.h"

namespace pelvanto::platform {

// Only critical messages pass unless the logging rules enable more.
Q_LOGGING_CATEGORY(lcPlatform, "pelvanto.platform", QtCriticalMsg)

} // namespace pelvanto::platform
