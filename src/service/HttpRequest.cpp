#include "service/HttpRequest.h"

#include "service/ServiceLog.h"
#include "text/TextCodec.h"

#include <QByteArrayList>

#include <curl/curl.h>

#include <chrono>
#include <limits>
#include <mutex>
#include <new>

namespace pelvanto::service {
namespace {

// libcurl follows none of our redirects itself (see PerformExchange); this bounds our own loop.
constexpr int MaxRedirects = 20;
// A body that reaches this size aborts the transfer: QByteArray cannot hold 2 GiB.
constexpr qsizetype MaxBodyBytes = qsizetype(1) << 30;

void InitialiseCurlOnce()
{
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool StartsWithNoCase(const QByteArray& text, const char* prefix)
{
    return text.left(qsizetype(qstrlen(prefix))).compare(prefix, Qt::CaseInsensitive) == 0;
}

qsizetype IndexOfNoCase(const QByteArray& haystack, const QByteArray& needle, qsizetype from = 0)
{
    return haystack.toLower().indexOf(needle.toLower(), from);
}

QByteArray TrimSpaces(const QByteArray& text)
{
    qsizetype begin = 0;
    qsizetype end = text.size();
    while (begin < end && text.at(begin) == ' ')
        ++begin;
    while (end > begin && text.at(end - 1) == ' ')
        --end;
    return text.mid(begin, end - begin);
}

// The leading whole number of text as atoi reads it; -1 when it cannot be a port at all. Not
// text::WholeNumber, which reads as atof does: a port is digits only ("8e1" reads 8, "0x50"
// reads 0), read from the address's bytes.
int LeadingNumber(const QByteArray& text)
{
    qsizetype i = 0;
    while (i < text.size() && (text.at(i) == ' ' || text.at(i) == '\t'))
        ++i;
    bool negative = false;
    if (i < text.size() && (text.at(i) == '+' || text.at(i) == '-'))
        negative = text.at(i++) == '-';
    qint64 value = 0;
    for (; i < text.size() && text.at(i) >= '0' && text.at(i) <= '9'; ++i) {
        value = value * 10 + (text.at(i) - '0');
        if (value > 65535)
            return -1;
    }
    if (negative && value != 0)
        return -1;
    return int(value);
}

QByteArray CookieName(const QByteArray& item)
{
    const qsizetype eq = item.indexOf('=');
    return TrimSpaces(eq < 0 ? item : item.left(eq));
}

QByteArrayList NonEmptyParts(const QByteArray& text, char separator)
{
    QByteArrayList parts;
    for (const QByteArray& part : text.split(separator)) {
        if (!part.isEmpty())
            parts.append(part);
    }
    return parts;
}

// The proxy that serves a request of the given scheme, from the WinInet proxy text
// "http=" + proxy: entries "scheme=host:port" for one scheme, a bare "host:port" for all.
// Empty when the request goes direct.
QByteArray ProxyFor(const QByteArray& proxy, bool secure)
{
    QByteArray text = "http=" + proxy;
    text.replace('\t', ' ');
    QByteArray forScheme;
    QByteArray forAll;
    for (const QByteArray& rawEntry : text.replace(' ', ';').split(';')) {
        const QByteArray entry = rawEntry.trimmed();
        if (entry.isEmpty())
            continue;
        const qsizetype eq = entry.indexOf('=');
        if (eq < 0) {
            if (forAll.isEmpty())
                forAll = entry;
        } else if (forScheme.isEmpty() && entry.left(eq).toLower() == (secure ? "https" : "http")) {
            forScheme = entry.mid(eq + 1);
        }
    }
    const QByteArray chosen = forScheme.isEmpty() ? forAll : forScheme;
    if (chosen.isEmpty())
        return {};
    return chosen.contains("://") ? chosen : "http://" + chosen;
}

// Fills in the default header lines that extraHeaders lacks, in their fixed order.
QByteArray CompleteHeaders(const QByteArray& url, const QByteArray& extraHeaders,
                           const std::optional<QByteArray>& sendCookies)
{
    QByteArray headers = extraHeaders;
    if (!headers.contains("Referer:"))
        headers = headers.isEmpty() ? "Referer: " + url : headers + "\r\nReferer: " + url;
    if (!headers.contains("Accept:"))
        headers += "\r\nAccept: */*";
    if (!headers.contains("Accept-Language:"))
        headers += "\r\nAccept-Language: zh-cn";
    if (!headers.contains("Content-Type:"))
        headers += "\r\nContent-Type: application/x-www-form-urlencoded";
    if (sendCookies && !sendCookies->isEmpty())
        headers += "\r\nCookie: " + *sendCookies;
    return headers;
}

// The header text as libcurl header lines. A lone CR or LF also ends a line, so no line can
// smuggle a line break onto the wire.
QByteArrayList HeaderLines(const QByteArray& headers)
{
    QByteArray normalised = headers;
    normalised.replace('\r', '\n');
    return NonEmptyParts(normalised, '\n');
}

class HeaderList
{
public:
    HeaderList() = default;
    HeaderList(const HeaderList&) = delete;
    HeaderList& operator=(const HeaderList&) = delete;
    ~HeaderList() { curl_slist_free_all(m_list); }

    bool append(const QByteArray& line)
    {
        curl_slist* grown = curl_slist_append(m_list, line.constData());
        if (!grown)
            return false;
        m_list = grown;
        return true;
    }
    curl_slist* get() const { return m_list; }

private:
    curl_slist* m_list = nullptr;
};

// Builds the libcurl header list. libcurl's own Accept and Content-Type lines are switched off
// when the caller's lines hold none (the original platform sent neither of its own), and so is
// the "Expect: 100-continue" libcurl adds to larger POST bodies.
bool FillHeaderList(HeaderList& list, const QByteArrayList& lines, bool withCookie)
{
    bool hasAccept = false;
    bool hasContentType = false;
    for (const QByteArray& line : lines) {
        if (!withCookie && StartsWithNoCase(line, "Cookie:"))
            continue;
        hasAccept = hasAccept || StartsWithNoCase(line, "Accept:");
        hasContentType = hasContentType || StartsWithNoCase(line, "Content-Type:");
        if (!list.append(line))
            return false;
    }
    return (hasAccept || list.append("Accept:")) && (hasContentType || list.append("Content-Type:")) &&
           list.append("Expect:");
}

struct Transfer
{
    QByteArray body;
    ResponseHeaderBlock headers;
    qsizetype maxBodyBytes = MaxBodyBytes;
    bool oversize = false;
};

size_t OnBody(char* data, size_t size, size_t count, void* user)
{
    auto* transfer = static_cast<Transfer*>(user);
    const size_t bytes = size * count;
    if (bytes > size_t(transfer->maxBodyBytes - transfer->body.size())) {
        transfer->oversize = true;
        return 0;
    }
    try {
        transfer->body.append(data, qsizetype(bytes));
    } catch (const std::bad_alloc&) {
        return 0;
    }
    return bytes;
}

size_t OnHeader(char* data, size_t size, size_t count, void* user)
{
    auto* transfer = static_cast<Transfer*>(user);
    const size_t bytes = size * count;
    transfer->headers.addLine(data, qsizetype(bytes));
    return bytes;
}

int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t)
{
    const auto* abort = static_cast<const std::atomic<bool>*>(user);
    return abort->load() ? 1 : 0;
}

// Host and port of an absolute URL, lower-cased host; empty when it does not parse.
QByteArray HostAndPort(const char* url)
{
    CURLU* parsed = curl_url();
    if (!parsed)
        return {};
    QByteArray result;
    char* host = nullptr;
    char* port = nullptr;
    if (curl_url_set(parsed, CURLUPART_URL, url, 0) == CURLUE_OK &&
        curl_url_get(parsed, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
        curl_url_get(parsed, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK)
        result = QByteArray(host).toLower() + ':' + port;
    curl_free(host);
    curl_free(port);
    curl_url_cleanup(parsed);
    return result;
}

// scheme://host:port/ for libcurl, or empty when libcurl refuses the host or the port.
QByteArray BaseUrl(const HttpTarget& target)
{
    CURLU* built = curl_url();
    if (!built)
        return {};
    QByteArray result;
    char* text = nullptr;
    const QByteArray port = QByteArray::number(target.port);
    if (curl_url_set(built, CURLUPART_SCHEME, target.secure ? "https" : "http", 0) == CURLUE_OK &&
        curl_url_set(built, CURLUPART_HOST, target.host.constData(), 0) == CURLUE_OK &&
        curl_url_set(built, CURLUPART_PORT, port.constData(), 0) == CURLUE_OK &&
        curl_url_set(built, CURLUPART_PATH, "/", 0) == CURLUE_OK &&
        curl_url_get(built, CURLUPART_URL, &text, 0) == CURLUE_OK)
        result = text;
    curl_free(text);
    curl_url_cleanup(built);
    return result;
}

// A URL must not carry bytes that would break the framing of the request line or of the Referer
// line that repeats it, wherever they sit (scheme, host, port, path or query).
bool IsSendableUrl(const QByteArray& url)
{
    for (char c : url) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f)
            return false;
    }
    return true;
}

bool IsRedirectStatus(long status)
{
    return status == 300 || status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

class EasyHandle
{
public:
    EasyHandle() : m_handle(curl_easy_init()) {}
    EasyHandle(const EasyHandle&) = delete;
    EasyHandle& operator=(const EasyHandle&) = delete;
    ~EasyHandle()
    {
        if (m_handle)
            curl_easy_cleanup(m_handle);
    }
    CURL* get() const { return m_handle; }

private:
    CURL* m_handle;
};

struct PreparedRequest
{
    HttpTarget target;
    QByteArray baseUrl;       // scheme://host:port/
    QByteArray requestTarget; // what the first request line carries
    QByteArray proxyUrl;      // empty: direct
    QByteArray userAgent;
    QByteArrayList headerLines;
};

// Sends the request and follows redirects unless exchange.noRedirect. The first request line
// carries the path exactly as given (CURLOPT_REQUEST_TARGET); libcurl would re-escape it, and
// since the target option sticks to every request of a handle, redirects are followed here.
// Returns false on any transfer failure or time-out.
bool PerformExchange(const PreparedRequest& request, HttpExchange& exchange, Transfer& transfer)
{
    EasyHandle easy;
    CURL* handle = easy.get();
    if (!handle)
        return false;

    HeaderList headers;
    HeaderList headersWithoutCookie;
    if (!FillHeaderList(headers, request.headerLines, true) ||
        !FillHeaderList(headersWithoutCookie, request.headerLines, false))
        return false;

    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(handle, CURLOPT_HTTP_VERSION, long(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(handle, CURLOPT_USERAGENT, request.userAgent.constData());
    curl_easy_setopt(handle, CURLOPT_PROXY, request.proxyUrl.constData());
    curl_easy_setopt(handle, CURLOPT_NOPROXY, "");
    curl_easy_setopt(handle, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &OnBody);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, &OnHeader);
    curl_easy_setopt(handle, CURLOPT_HEADERDATA, &transfer);
    if (exchange.connectTimeoutMs > 0)
        curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, long(exchange.connectTimeoutMs));
    // A reply that announces a longer body than the caller takes is refused before it is read.
    if (transfer.maxBodyBytes < MaxBodyBytes)
        curl_easy_setopt(handle, CURLOPT_MAXFILESIZE_LARGE, curl_off_t(transfer.maxBodyBytes));
    if (!exchange.caInfoPath.isEmpty())
        curl_easy_setopt(handle, CURLOPT_CAINFO, exchange.caInfoPath.constData());
    if (exchange.abort) {
        if (exchange.abort->load())
            return false;
        curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, &OnProgress);
        curl_easy_setopt(handle, CURLOPT_XFERINFODATA, exchange.abort);
        curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
    }

    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(exchange.totalTimeoutMs);
    bool post = exchange.method == 1;
    QByteArray url = request.baseUrl;
    bool secureSoFar = request.target.secure;
    QByteArray origin = HostAndPort(url.constData());
    bool sameOrigin = true;

    for (int hop = 0;; ++hop) {
        curl_easy_setopt(handle, CURLOPT_URL, url.constData());
        curl_easy_setopt(handle, CURLOPT_REQUEST_TARGET,
                         hop == 0 ? request.requestTarget.constData() : nullptr);
        // A Cookie line the caller supplied goes to the first host only, as libcurl itself would.
        curl_easy_setopt(handle, CURLOPT_HTTPHEADER, sameOrigin ? headers.get() : headersWithoutCookie.get());
        if (post) {
            curl_easy_setopt(handle, CURLOPT_POST, 1L);
            curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(exchange.bodyBytes.size()));
            curl_easy_setopt(handle, CURLOPT_POSTFIELDS, exchange.bodyBytes.constData());
        } else {
            curl_easy_setopt(handle, CURLOPT_HTTPGET, 1L);
        }
        if (exchange.totalTimeoutMs > 0) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0)
                return false;
            curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, long(left));
        }
        transfer.body.clear();
        const CURLcode result = curl_easy_perform(handle);
        if (result != CURLE_OK) {
            transfer.oversize = transfer.oversize || result == CURLE_FILESIZE_EXCEEDED;
            if (transfer.oversize)
                qCWarning(lcService) << "HTTP reply refused: its body is longer than" << transfer.maxBodyBytes
                                     << "bytes, at" << HostAndPort(url.constData());
            else if (!(exchange.abort && exchange.abort->load()))
                qCWarning(lcService) << "HTTP exchange failed:" << curl_easy_strerror(result) << "at"
                                     << HostAndPort(url.constData());
            return false;
        }
        long status = 0;
        curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
        exchange.status = int(status);
        if (exchange.noRedirect)
            return true;

        char* location = nullptr;
        curl_easy_getinfo(handle, CURLINFO_REDIRECT_URL, &location);
        if (!IsRedirectStatus(status) || !location)
            return true;
        if (hop >= MaxRedirects) {
            qCWarning(lcService) << "HTTP exchange gave up after" << MaxRedirects << "redirects at"
                                 << HostAndPort(url.constData());
            return false;
        }
        // Once the exchange is encrypted it never continues in clear text.
        const bool nextSecure = StartsWithNoCase(QByteArray(location), "https:");
        if (secureSoFar && !nextSecure) {
            qCWarning(lcService) << "HTTP exchange refused a redirect from https to" << HostAndPort(location);
            return false;
        }
        secureSoFar = secureSoFar || nextSecure;
        if (post && (status == 301 || status == 302 || status == 303))
            post = false;
        url = location;
        sameOrigin = sameOrigin && HostAndPort(url.constData()) == origin;
    }
}

} // namespace

HttpTarget SplitHttpUrl(const QByteArray& url)
{
    HttpTarget target;
    target.secure = StartsWithNoCase(url, "https");

    QByteArray copy = url.toLower();
    if (!copy.endsWith('/'))
        copy += '/';
    QByteArray prefix = "https://";
    qsizetype added = 0;
    if (!copy.startsWith(prefix)) {
        prefix = "http://";
        if (!copy.contains(prefix)) {
            copy.prepend(prefix);
            added = prefix.size();
        }
    }
    const qsizetype hostStart = copy.indexOf(prefix) + prefix.size();
    const QByteArray hostWithPort = copy.mid(hostStart, copy.indexOf('/', hostStart) - hostStart);
    const qsizetype firstColon = hostWithPort.indexOf(':');
    target.host = firstColon < 0 ? hostWithPort : hostWithPort.left(firstColon);

    const int defaultPort = copy.startsWith("https") ? 443 : 80;
    const qsizetype lastColon = hostWithPort.lastIndexOf(':');
    target.port = lastColon < 0 ? defaultPort : LeadingNumber(hostWithPort.mid(lastColon + 1));
    if (target.port == 0)
        target.port = defaultPort;

    // The path starts at the first "/" after the host's own position in url: searching for the
    // host's text anywhere would find a host such as "h" or "tp" inside the scheme.
    const qsizetype slash = url.indexOf('/', hostStart - added);
    target.path = slash < 0 ? QByteArray("/") : url.mid(slash);
    return target;
}

QByteArray HttpUserAgent(const QByteArray& extraHeaders)
{
    const QByteArray name = "User-Agent:";
    const qsizetype start = IndexOfNoCase(extraHeaders, name);
    if (start < 0)
        return DefaultUserAgent;
    const qsizetype valueStart = start + name.size();
    const qsizetype end = IndexOfNoCase(extraHeaders, "\r\n", valueStart);
    QByteArray agent =
        TrimSpaces(end < 0 ? extraHeaders.mid(valueStart) : extraHeaders.mid(valueStart, end - valueStart));
    if (agent.isEmpty())
        agent = TrimSpaces(extraHeaders.mid(extraHeaders.indexOf(':') + 1));
    // The agent becomes one header line: it ends at the first line break.
    for (qsizetype i = 0; i < agent.size(); ++i) {
        if (agent.at(i) == '\r' || agent.at(i) == '\n')
            return TrimSpaces(agent.left(i));
    }
    return agent;
}

QByteArray MergeCookies(const QByteArray& sendCookies, const QByteArray& receivedCookies)
{
    const QByteArrayList received = NonEmptyParts(receivedCookies, ';');
    QByteArrayList receivedNames;
    for (const QByteArray& item : received)
        receivedNames.append(CookieName(item));

    QByteArrayList merged = received;
    for (const QByteArray& item : NonEmptyParts(sendCookies, ';')) {
        if (!receivedNames.contains(CookieName(item)))
            merged.append(item);
    }
    QByteArrayList kept;
    for (const QByteArray& item : merged) {
        if (!item.endsWith("=deleted") && !kept.contains(item))
            kept.append(item);
    }
    return kept.join("; ");
}

ResponseHeaderScan ScanResponseHeaders(const QByteArray& rawHeaders)
{
    ResponseHeaderScan scan;
    for (const QByteArray& line : rawHeaders.split('\n')) {
        const QByteArray text = line.endsWith('\r') ? line.chopped(1) : line;
        if (text.contains("Location:"))
            scan.location = TrimSpaces(text.mid(text.indexOf(':') + 1));
        if (text.contains("Set-Cookie")) {
            QByteArray item;
            const qsizetype start = IndexOfNoCase(text, "Set-Cookie:");
            if (start >= 0) {
                const qsizetype valueStart = start + qsizetype(qstrlen("Set-Cookie:"));
                const qsizetype end = text.indexOf(';', valueStart);
                // A cookie without attributes has no ";": it is taken whole.
                item = TrimSpaces(end < 0 ? text.mid(valueStart) : text.mid(valueStart, end - valueStart));
            }
            scan.receivedCookies += item + "; ";
        }
    }
    scan.receivedCookies.chop(2);
    return scan;
}

void ResponseHeaderBlock::addLine(const char* data, qsizetype size)
{
    QByteArray line(data, size);
    while (line.endsWith('\n') || line.endsWith('\r'))
        line.chop(1);
    if (line.startsWith("HTTP/")) {
        m_lines.clear();
        m_bytes = 0;
        m_complete = false;
        m_oversize = false;
    }
    if (line.isEmpty())
        m_complete = true;
    if (m_oversize)
        return;
    m_bytes += line.size() + 2;
    if (m_bytes >= RawHeaderBufferBytes) {
        m_oversize = true;
        m_lines.clear();
        return;
    }
    m_lines.append(line);
}

QByteArray ResponseHeaderBlock::text() const
{
    // A block cut short by a failure is not delivered either: the platform reports none then.
    QByteArray block;
    if (m_complete && !m_oversize) {
        for (const QByteArray& line : m_lines)
            block += line + "\r\n";
    }
    return block;
}

QByteArray HttpRequest(const QByteArray& url)
{
    HttpExchange exchange;
    return HttpRequest(url, exchange);
}

QByteArray HttpRequest(const QByteArray& url, HttpExchange& exchange)
{
    InitialiseCurlOnce();

    exchange.completed = false;
    exchange.status = 0;
    exchange.oversize = false;
    PreparedRequest request;
    request.userAgent = HttpUserAgent(exchange.extraHeaders);
    if (!IsSendableUrl(url)) {
        qCWarning(lcService) << "HTTP request refused: the URL holds a control byte";
        return {};
    }
    request.target = SplitHttpUrl(url);
    request.baseUrl = request.target.port < 1 ? QByteArray() : BaseUrl(request.target);
    if (request.baseUrl.isEmpty()) {
        qCWarning(lcService) << "HTTP request refused: no usable host or port";
        return {};
    }
    if (exchange.proxy)
        request.proxyUrl = ProxyFor(*exchange.proxy, request.target.secure);
    request.requestTarget = request.target.path;
    if (!request.proxyUrl.isEmpty() && !request.target.secure) {
        // A plain request through a proxy names the whole URL on its request line.
        request.requestTarget =
            "http://" + request.target.host +
            (request.target.port == 80 ? QByteArray() : ':' + QByteArray::number(request.target.port)) +
            request.target.path;
    }

    exchange.extraHeaders = CompleteHeaders(url, exchange.extraHeaders, exchange.sendCookies);
    request.headerLines = HeaderLines(exchange.extraHeaders);
    if (exchange.method == 1 && exchange.bodyBytes.isEmpty())
        exchange.bodyBytes = exchange.bodyText;

    Transfer transfer;
    if (exchange.maxBodyBytes > 0)
        transfer.maxBodyBytes = qMin(exchange.maxBodyBytes, MaxBodyBytes);
    const bool completed = PerformExchange(request, exchange, transfer);
    exchange.completed = completed;
    exchange.oversize = transfer.oversize;
    if (!completed)
        exchange.status = 0;

    exchange.rawHeaders = transfer.headers.text();
    const ResponseHeaderScan scan = ScanResponseHeaders(exchange.rawHeaders);
    exchange.receivedCookies = scan.receivedCookies;
    exchange.redirectTarget = scan.location;
    if (exchange.sendCookies) {
        exchange.sendCookies->replace(' ', "");
        exchange.receivedCookies.replace(' ', "");
        exchange.sendCookies = MergeCookies(*exchange.sendCookies, exchange.receivedCookies);
    }
    if (exchange.redirectTarget.isEmpty())
        exchange.redirectTarget = exchange.rawHeaders;

    if (!completed)
        return {};
    QByteArray body = transfer.body;
    const qsizetype marker = body.indexOf("utf-8");
    const bool utf8 = exchange.recodeUtf8 && ((marker >= 0 && marker < Utf8MarkerWindowBytes) ||
                                              exchange.rawHeaders.toLower().contains("utf-8"));
    if (utf8)
        body = text::StreamRecode(body);
    const qsizetype zero = body.indexOf('\0');
    return zero < 0 ? body : body.left(zero);
}

} // namespace pelvanto::service
