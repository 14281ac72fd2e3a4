#pragma once

#include <QString>

#include <atomic>

namespace pelvanto::platform {
class NetworkStatus;
}

namespace pelvanto::service {

// True when the platform reports a connection and the public page answers within timeoutMs.
// The page counts as answering as soon as the header block of a reply (any final status)
// has arrived; its body is not waited for, so a slow link does not read as "no network". A
// refused, failed or silent connection does not count.
//
// The probe goes through the system's proxy settings as libcurl reads them from the
// environment (http_proxy, https_proxy/HTTPS_PROXY, all_proxy/ALL_PROXY, no_proxy/NO_PROXY).
// Blocks the caller; when abort is given and reads true, the probe ends early with false.
bool InternetReachable(platform::NetworkStatus& status, const QString& publicPageUrl, int timeoutMs,
                       const std::atomic<bool>* abort = nullptr);

} // namespace pelvanto::service
