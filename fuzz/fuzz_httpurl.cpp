// Feeds arbitrary bytes to the URL splitting and to the User-Agent pick of the HTTP routine.

#include "FuzzCheck.h"

#include "service/HttpRequest.h"

#include <QByteArray>

#include <cstddef>
#include <cstdint>

using namespace pelvanto::service;

namespace {

bool StartsWithHttps(const QByteArray& url)
{
    return url.left(5).compare("https", Qt::CaseInsensitive) == 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArray input(reinterpret_cast<const char*>(data), qsizetype(size));

    const HttpTarget target = SplitHttpUrl(input);
    PELVANTO_FUZZ_CHECK(target.secure == StartsWithHttps(input));
    PELVANTO_FUZZ_CHECK(target.host == target.host.toLower());
    PELVANTO_FUZZ_CHECK(!target.host.contains('/'));
    PELVANTO_FUZZ_CHECK(!target.host.contains(':'));
    PELVANTO_FUZZ_CHECK(target.port == -1 || (target.port >= 1 && target.port <= 65535));
    PELVANTO_FUZZ_CHECK(target.path.startsWith('/'));
    // The path leaves byte for byte as the URL holds it.
    PELVANTO_FUZZ_CHECK(target.path == "/" || input.endsWith(target.path));

    // The agent becomes one header line.
    const QByteArray agent = HttpUserAgent(input);
    PELVANTO_FUZZ_CHECK(!agent.contains('\r') && !agent.contains('\n'));
    PELVANTO_FUZZ_CHECK(!agent.startsWith(' ') && !agent.endsWith(' '));
    return 0;
}
