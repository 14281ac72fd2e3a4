#include "service/InternetReachable.h"

#include "platform/NetworkStatus.h"
#include "service/HttpRequest.h"

namespace pelvanto::service {

bool InternetReachable(platform::NetworkStatus& status, const QString& publicPageUrl, int timeoutMs)
{
    if (!status.reportsConnection())
        return false;
    HttpExchange exchange;
    exchange.connectTimeoutMs = timeoutMs;
    exchange.totalTimeoutMs = timeoutMs;
    HttpRequest(publicPageUrl.toUtf8(), exchange);
    // A reply has a status line; a failure before or during the exchange leaves none.
    return exchange.rawHeaders.startsWith("HTTP/");
}

} // namespace pelvanto::service
