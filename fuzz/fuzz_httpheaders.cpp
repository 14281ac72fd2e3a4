// Feeds arbitrary bytes to the response-header handling of the HTTP routine: the input's lines
// are handed over as libcurl hands over header lines, the block is scanned for its Location and
// cookies, and the cookies are merged with a sent cookie text taken from the input's first line.

#include "FuzzCheck.h"

#include "service/HttpRequest.h"

#include <QByteArray>
#include <QByteArrayList>

#include <cstddef>
#include <cstdint>

using namespace pelvanto::service;

namespace {

QByteArray SpaceFree(QByteArray text)
{
    return text.replace(' ', "");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArray input(reinterpret_cast<const char*>(data), qsizetype(size));

    ResponseHeaderBlock block;
    qsizetype start = 0;
    while (start < input.size()) {
        qsizetype end = input.indexOf('\n', start);
        end = end < 0 ? input.size() : end + 1;
        block.addLine(input.constData() + start, end - start);
        start = end;
    }
    const QByteArray raw = block.text();
    PELVANTO_FUZZ_CHECK(raw.size() < RawHeaderBufferBytes);
    PELVANTO_FUZZ_CHECK(raw.isEmpty() || raw.endsWith("\r\n"));

    // The block scanned as received, and the input scanned as if it were the block.
    for (const QByteArray& headers : {raw, input}) {
        const ResponseHeaderScan scan = ScanResponseHeaders(headers);
        PELVANTO_FUZZ_CHECK(!scan.location.contains('\n'));
        PELVANTO_FUZZ_CHECK(!scan.receivedCookies.contains('\n'));
        PELVANTO_FUZZ_CHECK(!scan.location.startsWith(' ') && !scan.location.endsWith(' '));
        if (!headers.contains("Set-Cookie"))
            PELVANTO_FUZZ_CHECK(scan.receivedCookies.isEmpty());

        // Merging as the routine does: space-free texts in, each cookie at most once, none deleted.
        const QByteArray sent = SpaceFree(input.left(qMax<qsizetype>(0, input.indexOf('\n'))));
        const QByteArray received = SpaceFree(scan.receivedCookies);
        const QByteArray merged = MergeCookies(sent, received);
        const QByteArrayList items = merged.isEmpty() ? QByteArrayList() : merged.split(';');
        for (qsizetype i = 0; i < items.size(); ++i) {
            const QByteArray item = items.at(i).startsWith(' ') ? items.at(i).mid(1) : items.at(i);
            PELVANTO_FUZZ_CHECK(!item.isEmpty());
            PELVANTO_FUZZ_CHECK(!item.endsWith("=deleted"));
            for (qsizetype j = 0; j < i; ++j) {
                const QByteArray other = items.at(j).startsWith(' ') ? items.at(j).mid(1) : items.at(j);
                PELVANTO_FUZZ_CHECK(other != item);
            }
        }
        // Merging the same reply again changes nothing.
        PELVANTO_FUZZ_CHECK(MergeCookies(SpaceFree(merged), received) == merged);
    }
    return 0;
}
