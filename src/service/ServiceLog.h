#pragma once

#include <QLoggingCategory>

namespace pelvanto::service {

// Failures of the service client that the window keeps silent (curl errors, unreadable replies).
// Off by default; QT_LOGGING_RULES="pelvanto.service.warning=true" switches them on.
Q_DECLARE_LOGGING_CATEGORY(lcService)

} // namespace pelvanto::service
