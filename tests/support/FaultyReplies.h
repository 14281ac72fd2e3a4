#pragma once

#include "support/LoopbackServer.h"

#include <QByteArray>
#include <QList>

// Ways a web service fails in the wild, as loopback replies. Each fault spoils a sound reply
// body of the caller's, so a test can show that the sound body itself would have been taken.
namespace pelvanto::test {

enum class ServiceFault
{
    None,               // the sound body, 200 OK
    LateHeaders,        // nothing at all until long after any sensible time limit
    DribbledBody,       // headers at once, then the body a few bytes at a time, for seconds
    StalledBody,        // headers and a first piece of the body, then silence
    CutWithLength,      // half the body, Content-Length announcing all of it, then the close
    CutWithoutLength,   // half the body on a connection that ends the body by closing
    CutChunked,         // chunked transfer ending inside a chunk
    CloseWithoutAnswer, // reads the request, then closes
    RandomBinary,       // 64 KB of random bytes, 200 OK
    TruncatedJson,      // the first two thirds of the body, correctly framed
    HtmlErrorPage,      // 502 with a proxy's HTML page
    HtmlPage,           // 200 with an HTML page (a captive portal, a parked domain)
    PhpNoticeFirst,     // a PHP notice printed before the sound body
    TrailingGarbage,    // the sound body followed by a PHP warning
    Http09,             // the sound body with no status line and no headers
    Empty,              // 200 OK with an empty body
};

struct ServiceFaultCase
{
    const char* name;
    ServiceFault fault;
};

// Every fault above except None, with a short name for data tables.
QList<ServiceFaultCase> AllServiceFaults();

// The time limit the faults are built to outlast: LateHeaders, DribbledBody and StalledBody
// take several times this long.
inline constexpr int FaultTimeLimitMs = 1000;

LoopbackServer::Reply FaultyReply(ServiceFault fault, const QByteArray& soundBody);

// A handler that answers every request with the fault.
LoopbackServer::Handler FaultyService(ServiceFault fault, const QByteArray& soundBody);

} // namespace pelvanto::test
