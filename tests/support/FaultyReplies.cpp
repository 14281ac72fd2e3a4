/*
 * Builds loopback replies that spoil a sound body in one chosen way. FaultyReply only fills in the
 * fields of a Reply; LoopbackServer carries the fault out when it acts on them. Fields such as
 * status and body go through the server's normal framing, the delay and chunk fields slow it down,
 * and raw replaces it with literal bytes followed by a close. FaultyService wraps this as a
 * handler, and AllServiceFaults lists the cases for data-driven tests.
 */
#include "support/FaultyReplies.h"

#include <QRandomGenerator>

namespace pelvanto::test {

// A new fault needs a row here as well as a case in FaultyReply, or the table-driven tests pass it
// over.
QList<ServiceFaultCase> AllServiceFaults()
{
    return {
        {"headers after a long delay", ServiceFault::LateHeaders},
        {"body dribbled past the limit", ServiceFault::DribbledBody},
        {"headers then silence", ServiceFault::StalledBody},
        {"closed mid-body, Content-Length longer", ServiceFault::CutWithLength},
        {"closed mid-body, no Content-Length", ServiceFault::CutWithoutLength},
        {"closed inside a chunk", ServiceFault::CutChunked},
        {"closed without an answer", ServiceFault::CloseWithoutAnswer},
        {"random binary", ServiceFault::RandomBinary},
        {"truncated JSON", ServiceFault::TruncatedJson},
        {"HTML error page", ServiceFault::HtmlErrorPage},
        {"HTML page with 200", ServiceFault::HtmlPage},
        {"PHP notice before the JSON", ServiceFault::PhpNoticeFirst},
        {"PHP warning after the JSON", ServiceFault::TrailingGarbage},
        {"HTTP/0.9 reply without headers", ServiceFault::Http09},
        {"empty body", ServiceFault::Empty},
    };
}

LoopbackServer::Reply FaultyReply(ServiceFault fault, const QByteArray& soundBody)
{
    LoopbackServer::Reply reply;
    reply.headerLines = {"Content-Type: text/html; charset=utf-8"};
    // Rounds down, so a body of 101 bytes gives 50, and any body that is not empty really is cut
    // short.
    const QByteArray half = soundBody.left(soundBody.size() / 2);
    switch (fault) {
    case ServiceFault::None:
        reply.body = soundBody;
        break;
    case ServiceFault::LateHeaders:
        reply.delayMs = 4 * FaultTimeLimitMs;
        reply.body = soundBody;
        break;
    case ServiceFault::DribbledBody:
        // The whole body would arrive after about 5 limits.
        reply.body = soundBody;
        // A body of 1000 bytes goes out as 25 pieces of 40, each after 200 ms, so 5 seconds in
        // all. The minimum of 1 matters for bodies under 25 bytes: 0 would switch the server's
        // piecewise sending off.
        reply.bodyChunkBytes = int(qMax<qsizetype>(1, soundBody.size() / 25));
        reply.bodyChunkDelayMs = FaultTimeLimitMs / 5;
        break;
    case ServiceFault::StalledBody:
        reply.body = soundBody;
        reply.bodyChunkBytes = int(qMax<qsizetype>(1, soundBody.size() / 3));
        // The server waits before each piece, the first included, so the client gets the head and
        // then nothing for a minute. Destroying the server ends the wait early.
        reply.bodyChunkDelayMs = 60000;
        break;
    case ServiceFault::CutWithLength:
        // With a body of 100 bytes the head promises 100 and 50 follow, so the client can tell
        // from the count.
        reply.raw = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                    QByteArray::number(soundBody.size()) + "\r\n\r\n" + half;
        break;
    case ServiceFault::CutWithoutLength:
        // Here the close is the regular end of the body, so only the content shows that half is
        // missing.
        reply.raw = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\n\r\n" + half;
        break;
    case ServiceFault::CutChunked:
        // Chunk sizes are hexadecimal: 100 bytes are announced as 64, then 50 bytes arrive and the
        // connection ends without the closing zero chunk.
        reply.raw = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" +
                    QByteArray::number(soundBody.size(), 16) + "\r\n" + half;
        break;
    case ServiceFault::CloseWithoutAnswer:
        reply.closeWithoutAnswer = true;
        break;
    case ServiceFault::RandomBinary: {
        // The fixed seed yields the same bytes on every run, so a failure can be repeated.
        QRandomGenerator generator(20190301);
        for (int i = 0; i < 64 * 1024; ++i)
            reply.body.append(char(generator.bounded(256)));
        reply.headerLines = {"Content-Type: application/octet-stream"};
        break;
    }
    case ServiceFault::TruncatedJson:
        // The server counts Content-Length from the shortened body, so the HTTP layer sees nothing
        // amiss and only the JSON parser can object.
        reply.body = soundBody.left(soundBody.size() * 2 / 3);
        break;
    case ServiceFault::HtmlErrorPage:
        reply.status = 502;
        reply.body = "<html><head><title>502 Bad Gateway</title></head><body><center><h1>502 Bad "
                     "Gateway</h1></center><hr><center>nginx</center></body></html>";
        break;
    case ServiceFault::HtmlPage:
        // The JSON fragment inside the page would mislead a client that searches the text for
        // braces.
        reply.body = "<!DOCTYPE html><html><body><p>This domain is parked. {\"data\":[]}</p></body></html>";
        break;
    case ServiceFault::PhpNoticeFirst:
        reply.body =
            "<br />\n<b>Notice</b>:  Undefined index: ym in <b>/www/get.php</b> on line <b>7</b><br />\n" +
            soundBody;
        break;
    case ServiceFault::TrailingGarbage:
        reply.body = soundBody + "<br />\n<b>Warning</b>:  mysql_close() expects parameter 1 to be resource";
        break;
    case ServiceFault::Http09:
        // Needs a body that is not empty: the server takes an empty raw as "not set" and would
        // send a normally framed reply.
        reply.raw = soundBody;
        break;
    case ServiceFault::Empty:
        break;
    }
    return reply;
}

LoopbackServer::Handler FaultyService(ServiceFault fault, const QByteArray& soundBody)
{
    // Captures copies, because the handler runs later on the server's connection threads.
    return [fault, soundBody](const LoopbackServer::Request&) { return FaultyReply(fault, soundBody); };
}

} // namespace pelvanto::test
