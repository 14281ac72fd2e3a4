// Feeds arbitrary bytes to the text conversions that service replies and page texts go through.
// The first two bytes give a GBK position and a length; the rest, split at its first line break,
// gives a haystack and a needle.

#include "FuzzCheck.h"

#include "text/TextCodec.h"

#include <QByteArray>
#include <QString>

#include <cstddef>
#include <cstdint>

using namespace pelvanto::text;

namespace {

QString UpToZero(const QString& text)
{
    const qsizetype zero = text.indexOf(QChar(u'\0'));
    return zero < 0 ? text : text.left(zero);
}

bool HasUnmappableDecoding(const QString& text)
{
    for (QChar c : text) {
        if (c == QChar(QChar::ReplacementCharacter) || (c.unicode() >= 0xE000 && c.unicode() <= 0xF8FF))
            return true;
    }
    return false;
}

void CheckRecoding(const QByteArray& bytes)
{
    const QByteArray gbk = Utf8ToGbk(bytes);
    PELVANTO_FUZZ_CHECK(!gbk.contains('\0'));
    StreamRecode(bytes);
    StreamRecode(bytes, QStringLiteral("GBK"), QStringLiteral("UTF-8"), 3);
    const QString fromGbk = GbkToUnicode(bytes);
    PELVANTO_FUZZ_CHECK(!fromGbk.contains(QChar(u'\0')));
    // Well-formed GBK decodes to text that survives GBK. Left out: a malformed byte (U+FFFD) and
    // the user-defined areas and lone 0xFF, which decode to private-use characters that the
    // encoding table does not hold.
    if (!HasUnmappableDecoding(fromGbk))
        PELVANTO_FUZZ_CHECK(GbkLossy(fromGbk) == fromGbk);
    GbkToUtf8(bytes);

    const QString text = UpToZero(QString::fromUtf8(bytes));
    const QString lossy = GbkLossy(text);
    PELVANTO_FUZZ_CHECK(GbkLossy(lossy) == lossy);
    PELVANTO_FUZZ_CHECK(GbkToUnicode(UnicodeToGbk(text)) == lossy);
    PELVANTO_FUZZ_CHECK(GbkLength(text) == UnicodeToGbk(text).size());
    PELVANTO_FUZZ_CHECK(GbkMid(text, 1) == text);

    const QString percent = PercentEncodeBytes(bytes);
    PELVANTO_FUZZ_CHECK(percent.count(QLatin1Char('%')) == bytes.size());
    TextToNumber(text);
}

void CheckPositions(const QString& haystack, const QString& needle, int from, int length)
{
    const int hayLength = GbkLength(haystack);
    const int found = GbkFind(haystack, needle, from);
    PELVANTO_FUZZ_CHECK(found == 0 || (found >= qMax(from, 1) && found <= hayLength));
    if (found > 0) {
        PELVANTO_FUZZ_CHECK(GbkMid(haystack, found).startsWith(UpToZero(needle)));
        // The first match: none starts earlier at or after from.
        if (found > qMax(from, 1))
            PELVANTO_FUZZ_CHECK(GbkFind(GbkMid(haystack, from, found - qMax(from, 1)), needle) == 0);
    }
    const QString part = GbkMid(haystack, from, length);
    if (length >= 0)
        PELVANTO_FUZZ_CHECK(GbkLength(part) <= length);
    PELVANTO_FUZZ_CHECK(GbkMid(haystack, from).startsWith(part));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2)
        return 0;
    const int from = static_cast<int8_t>(data[0]);
    const int length = static_cast<int8_t>(data[1]);
    const QByteArray rest(reinterpret_cast<const char*>(data + 2), qsizetype(size - 2));
    CheckRecoding(rest);

    const qsizetype newline = rest.indexOf('\n');
    const QString haystack = QString::fromUtf8(newline < 0 ? rest : rest.left(newline));
    const QString needle = newline < 0 ? QString() : QString::fromUtf8(rest.mid(newline + 1));
    CheckPositions(haystack, needle, from, length);
    CheckPositions(GbkToUnicode(rest), needle, from, length);
    return 0;
}
