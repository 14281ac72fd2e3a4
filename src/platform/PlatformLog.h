#pragma once

#include <QLoggingCategory>

namespace pelvanto::platform {

// Failures of operating-system facilities that the program carries on without (a clock it may
// not set, a program that does not start). Off by default;
// QT_LOGGING_RULES="pelvanto.platform.warning=true" switches them on.
Q_DECLARE_LOGGING_CATEGORY(lcPlatform)

} // namespace pelvanto::platform
