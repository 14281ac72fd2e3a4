#pragma once

#include <QLoggingCategory>

namespace pelvanto::service {

// Failures of the service client that the window keeps silent (curl errors, unreadable replies).
// Off by default; QT_LOGGING_RULES="pelvanto.service.warning=true" switches them on.
// Lines name hosts, never a request's query: the query of a service request carries the
// installation id, from which the local database's password is derived.
Q_DECLARE_LOGGING_CATEGORY(lcService)

} // namespace pelvanto::service
