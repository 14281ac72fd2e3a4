// Feeds arbitrary text to the date and shop-id readers of the stored values. Whatever the date reader accepts
// must come back unchanged from its own stored form.

#include "FuzzCheck.h"

#include "text/StoreValues.h"

#include <QByteArray>
#include <QString>

#include <cstddef>
#include <cstdint>

using namespace pelvanto::text;

namespace {

void CheckDateTime(const QString& text, TimeAlone timeAlone)
{
    const auto read = ReadJetDateTime(text, timeAlone);
    const auto stored = StoredDateTimeText(text, timeAlone);
    PELVANTO_FUZZ_CHECK(read.has_value() == stored.has_value());
    if (!read)
        return;
    PELVANTO_FUZZ_CHECK(read->isValid());
    PELVANTO_FUZZ_CHECK(read->time().msec() == 0);
    PELVANTO_FUZZ_CHECK(read->date().year() >= 1 && read->date().year() <= 9999);
    PELVANTO_FUZZ_CHECK(stored->size() == 19);
    PELVANTO_FUZZ_CHECK(StoredDateTimeText(*read) == stored);

    // The stored form reads back as the same moment and is its own stored form.
    const auto again = ReadJetDateTime(*stored);
    PELVANTO_FUZZ_CHECK(again.has_value());
    PELVANTO_FUZZ_CHECK(*again == *read);
    PELVANTO_FUZZ_CHECK(StoredDateTimeText(*stored) == stored);
    // A text with a date reads the same whether a time alone is accepted or not.
    if (timeAlone == TimeAlone::Refused)
        PELVANTO_FUZZ_CHECK(ReadJetDateTime(text, TimeAlone::Accepted) == read);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QString text = QString::fromUtf8(reinterpret_cast<const char*>(data), qsizetype(size));
    CheckDateTime(text, TimeAlone::Refused);
    CheckDateTime(text, TimeAlone::Accepted);

    // A shop id that is read is the number the text writes.
    if (const auto id = StoredShopId(text)) {
        bool ok = false;
        PELVANTO_FUZZ_CHECK(text.trimmed().toLongLong(&ok) == *id && ok);
        PELVANTO_FUZZ_CHECK(StoredShopId(QString::number(*id)) == id);
    }
    return 0;
}
