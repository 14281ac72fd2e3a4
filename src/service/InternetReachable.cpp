#include "service/InternetReachable.h"

#include "platform/NetworkStatus.h"
#include "service/HttpRequest.h"
#include "service/ServiceLog.h"

#include <QByteArray>

#include <curl/curl.h>

#include <memory>
#include <mutex>

namespace pelvanto::service {
namespace {

struct Probe
{
    long status = 0;       // of the response whose header block is arriving
    bool answered = false; // a final response's header block is complete
};

// Every header line of every response arrives here, the closing blank line included. The
// transfer is ended (by returning 0) once a final response's header block is complete.
size_t OnHeader(char* data, size_t size, size_t count, void* user)
{
    auto* probe = static_cast<Probe*>(user);
    const size_t bytes = size * count;
    const QByteArray line = QByteArray(data, qsizetype(bytes)).trimmed();
    if (line.startsWith("HTTP/")) {
        const QList<QByteArray> parts = line.split(' ');
        probe->status = parts.size() > 1 ? parts.at(1).toLong() : 0;
    } else if (line.isEmpty() && probe->status >= 200) {
        probe->answered = true;
        return 0;
    }
    return bytes;
}

size_t DiscardBody(char*, size_t size, size_t count, void*)
{
    return size * count;
}

int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t)
{
    return static_cast<const std::atomic<bool>*>(user)->load() ? 1 : 0;
}

struct EasyCleanup
{
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};

} // namespace

bool InternetReachable(platform::NetworkStatus& status, const QString& publicPageUrl, int timeoutMs,
                       const std::atomic<bool>* abort)
{
    if (!status.reportsConnection()) {
        qCWarning(lcService) << "Network probe: the system reports no connection";
        return false;
    }
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    const std::unique_ptr<CURL, EasyCleanup> easy(curl_easy_init());
    CURL* handle = easy.get();
    if (!handle)
        return false;

    const QByteArray url = publicPageUrl.toUtf8();
    Probe probe;
    curl_easy_setopt(handle, CURLOPT_URL, url.constData());
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(handle, CURLOPT_USERAGENT, DefaultUserAgent);
    // CURLOPT_PROXY and CURLOPT_NOPROXY stay unset: libcurl then takes the proxy from the
    // environment, the system setting on Linux.
    curl_easy_setopt(handle, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L); // a proxy's CONNECT answer is no reply
    curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, &OnHeader);
    curl_easy_setopt(handle, CURLOPT_HEADERDATA, &probe);
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &DiscardBody);
    if (timeoutMs > 0) {
        // Both limits end at the header block: the body is never read.
        curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, long(timeoutMs));
        curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, long(timeoutMs));
    }
    if (abort) {
        curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, &OnProgress);
        curl_easy_setopt(handle, CURLOPT_XFERINFODATA, abort);
        curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
    }
    const CURLcode result = curl_easy_perform(handle);
    // The header callback's stop shows as a write error; a reply that ends right after its
    // header block may also complete normally.
    if (probe.answered)
        return true;
    if (result == CURLE_OK && probe.status >= 200)
        return true;
    qCWarning(lcService) << "Network probe failed:" << curl_easy_strerror(result);
    return false;
}

} // namespace pelvanto::service
