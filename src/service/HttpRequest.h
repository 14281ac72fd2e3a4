#pragma once

#include <QByteArray>
#include <QByteArrayList>

#include <atomic>
#include <optional>

// One blocking HTTP or HTTPS exchange on libcurl.
//
// All texts are byte strings used exactly as given: the URL is split by the routine's own rules
// and its path and query leave on the request line byte for byte (never through QUrl, never
// re-escaped). The routine keeps no state between calls and may run on any thread.
namespace pelvanto::service {

// Fixed User-Agent sent when the extra header lines name none.
inline constexpr char DefaultUserAgent[] =
    "Mozilla/4.0 (compatible; MSIE 9.0; Windows NT 6.1; QX7RT; .NET CLR "
    "2.0.50727; .NET CLR 3.0.04506.648; .NET CLR 3.5.21022)";

// A response header block of this many bytes or more is not delivered (it would not fit, with
// its terminating zero, into the platform's header buffer of the Windows original).
inline constexpr int RawHeaderBufferBytes = 5000;

// The UTF-8 marker "utf-8" counts when it starts within this many leading body bytes.
inline constexpr int Utf8MarkerWindowBytes = 499;

struct HttpExchange
{
    int method = 0; // 0 GET, 1 POST
    QByteArray bodyText;
    // In/out. Supplied (has_value) means: the routine sends "Cookie: ..." itself and writes the
    // merged cookie text back. libcurl's cookie engine is never switched on.
    std::optional<QByteArray> sendCookies;
    QByteArray receivedCookies; // out: name=value items of the Set-Cookie lines, joined by "; "
    QByteArray extraHeaders;    // in/out: lines separated by CR LF; the completed text is written back
    QByteArray redirectTarget;  // out: the Location value, or the whole raw header text
    bool noRedirect = false;
    QByteArray bodyBytes; // in/out: POST body; set from bodyText when empty
    // WinInet-style proxy text: the request goes through "http=" followed by this text, i.e. a
    // bare "host:port" serves http requests only; "https=host:port" entries may follow after ";".
    std::optional<QByteArray> proxy;
    QByteArray rawHeaders; // out: the final response's header block, CR LF separated, as received
    // Not in the Windows original (its platform used 300 s to connect and no total limit).
    int connectTimeoutMs = 10000;
    int totalTimeoutMs = 60000;
    QByteArray caInfoPath; // CA file trusted for TLS in place of the default bundle; empty = default
    // When set, the exchange is abandoned (empty result) as soon as the flag reads true; it is
    // polled from the calling thread while the transfer runs, so another thread may set it.
    const std::atomic<bool>* abort = nullptr;
    // False: the body comes back as received (still cut before its first zero byte), whatever
    // the reply announces. For callers that know the reply's encoding themselves.
    bool recodeUtf8 = true;
    // A reply body longer than this many bytes is refused while it arrives: the exchange fails
    // (empty result, completed false) and no more of it is read. 0: only the routine's own
    // ceiling of 1 GiB applies. For callers that know how large a sound reply can be.
    qsizetype maxBodyBytes = 0;
    // Out: true when a whole reply (any status) arrived; false on every failure or time-out.
    bool completed = false;
    // Out: the final reply's HTTP status when completed (0 otherwise).
    int status = 0;
    // Out: the exchange failed because the reply's body was longer than maxBodyBytes (or the
    // routine's own ceiling): an answer came, but it was refused.
    bool oversize = false;
};

// GET with every other parameter at its default. Returns the body (GBK when the reply announced
// UTF-8), ending before its first zero byte; empty on any failure or time-out.
//
// Refused without sending anything (empty result): a URL holding a control byte (below 0x20, or
// 0x7F) anywhere, since it would end up on the request line or in the Referer line. A redirect
// from https to plain http is not followed: the exchange fails (empty result, completed false).
QByteArray HttpRequest(const QByteArray& url);
QByteArray HttpRequest(const QByteArray& url, HttpExchange& exchange);

// Where a URL is sent, by the routine's splitting rules (exposed for tests).
struct HttpTarget
{
    bool secure = false; // the URL starts with "https", any letter case
    QByteArray host;     // lower-cased
    int port = 0;        // the scheme's default when the URL names none or 0; -1 when out of range
    QByteArray path;     // from the URL as given: starts with "/", query (and any fragment) included
};
HttpTarget SplitHttpUrl(const QByteArray& url);

// The User-Agent the routine uses for the given extra header lines (exposed for tests).
QByteArray HttpUserAgent(const QByteArray& extraHeaders);

// The cookie text that results from sent and received cookie texts (exposed for tests). Both
// arguments are taken space-free, as the routine leaves them.
QByteArray MergeCookies(const QByteArray& sendCookies, const QByteArray& receivedCookies);

// The final response's header block, gathered from libcurl's header callbacks: one call per line
// of every response (status line and closing blank line included). A status line starts a new
// block, so only the last response's block remains (exposed for tests).
class ResponseHeaderBlock
{
public:
    // One header line as libcurl hands it over, its line end included or not.
    void addLine(const char* data, qsizetype size);

    // The block with every line ending in CR LF; empty unless its closing blank line arrived and
    // it stays under RawHeaderBufferBytes.
    QByteArray text() const;

private:
    QByteArrayList m_lines; // line ends stripped
    qsizetype m_bytes = 0;  // size with CR LF line ends
    bool m_complete = false;
    bool m_oversize = false;
};

// What the routine reads from a raw header block (exposed for tests).
struct ResponseHeaderScan
{
    QByteArray receivedCookies; // name=value items of the Set-Cookie lines, joined by "; "
    QByteArray location;        // the value of the last line holding "Location:"; empty when none
};
ResponseHeaderScan ScanResponseHeaders(const QByteArray& rawHeaders);

} // namespace pelvanto::service
