#pragma once

#include <QString>

namespace pelvanto::platform {
class NetworkStatus;
}

namespace pelvanto::service {

// True when the platform reports a connection and the public page answers within timeoutMs
// (any HTTP reply counts; a refused, failed or silent connection does not). Blocks the caller.
bool InternetReachable(platform::NetworkStatus& status, const QString& publicPageUrl, int timeoutMs);

} // namespace pelvanto::service
