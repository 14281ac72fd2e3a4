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
    return exchange.completed;
}

} // namespace pelvanto::service
