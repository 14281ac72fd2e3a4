// Feeds arbitrary bytes to the JSON reader. The input's first line is a path to read, the rest
// the reply text; an input without a line break is all reply text, read at "data".

#include "FuzzCheck.h"

#include "service/JsonDocument.h"
#include "text/TextCodec.h"

#include <QByteArray>
#include <QString>

#include <cstddef>
#include <cstdint>

using pelvanto::text::GbkLossy;
using pelvanto::service::JsonDocument;

namespace {

// Texts read from a document have already been through GBK: another trip changes nothing.
void CheckText(const QString& text)
{
    PELVANTO_FUZZ_CHECK(GbkLossy(text) == text);
}

void CheckPath(const JsonDocument& document, const QString& path)
{
    const int count = document.Count(path);
    const QString text = document.ReadText(path);
    PELVANTO_FUZZ_CHECK(count >= 0);
    CheckText(text);
    if (count == 0)
        return;
    // An array or object has no text form, and the index one past its last element names nothing.
    PELVANTO_FUZZ_CHECK(text.isEmpty());
    const QString beyond = path + QLatin1Char('[') + QString::number(count) + QLatin1Char(']');
    PELVANTO_FUZZ_CHECK(document.Count(beyond) == 0);
    PELVANTO_FUZZ_CHECK(document.ReadText(beyond).isEmpty());
    for (int i = 0; i < count && i < 16; ++i) {
        const QString element = path + QLatin1Char('[') + QString::number(i) + QLatin1Char(']');
        PELVANTO_FUZZ_CHECK(document.Count(element) >= 0);
        CheckText(document.ReadText(element));
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArray input(reinterpret_cast<const char*>(data), qsizetype(size));
    const qsizetype newline = input.indexOf('\n');
    const QString path = newline < 0 ? QStringLiteral("data") : QString::fromUtf8(input.left(newline));
    const QString text = QString::fromUtf8(newline < 0 ? input : input.mid(newline + 1));

    JsonDocument document;
    const bool parsed = document.Parse(text);
    CheckPath(document, path);
    if (!parsed) {
        PELVANTO_FUZZ_CHECK(document.Count(path) == 0);
        PELVANTO_FUZZ_CHECK(document.ReadText(path).isEmpty());
    }

    // Parsing is a function of the text alone: a second document reads the same.
    JsonDocument again;
    again.Parse(QStringLiteral("{\"data\":[1]}"));
    PELVANTO_FUZZ_CHECK(again.Parse(text) == parsed);
    PELVANTO_FUZZ_CHECK(again.Count(path) == document.Count(path));
    PELVANTO_FUZZ_CHECK(again.ReadText(path) == document.ReadText(path));
    return 0;
}
