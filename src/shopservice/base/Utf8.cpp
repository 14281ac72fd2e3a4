/*
 * Counts code points while validating the text in one pass, and gives up at the first bad
 * sequence.
 */
#include "shopservice/base/Utf8.h"

namespace pelvanto::shopservice {

std::optional<std::size_t> Utf8Length(std::string_view text)
{
    std::size_t characters = 0;
    // The count goes up in the loop header, so it also covers the ASCII branch that continues
    // early.
    for (std::size_t i = 0; i < text.size(); ++characters) {
        const auto lead = static_cast<unsigned char>(text[i]);
        int length = 0;
        char32_t value = 0;
        char32_t least = 0; // the smallest value this length may carry (shorter forms are overlong)
        if (lead < 0x80) {
            ++i;
            continue;
        } else if ((lead & 0xE0) == 0xC0) {
            length = 2, value = lead & 0x1F, least = 0x80;
        } else if ((lead & 0xF0) == 0xE0) {
            length = 3, value = lead & 0x0F, least = 0x800;
        } else if ((lead & 0xF8) == 0xF0) {
            length = 4, value = lead & 0x07, least = 0x10000;
        } else {
            return std::nullopt;
        }
        // Written as a subtraction from the size, so that the reads of text[i + k] below stay
        // inside the text.
        if (text.size() - i < std::size_t(length))
            return std::nullopt;
        for (int k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80)
                return std::nullopt;
            // Each continuation byte adds six bits: C3 A9 gives 3 * 64 + 0x29 = 0xE9.
            value = (value << 6) | (next & 0x3F);
        }
        // C0 80 decodes to 0, below the least value 0x80 for two bytes, and is refused as
        // overlong.
        if (value < least || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF))
            return std::nullopt;
        i += length;
    }
    return characters;
}

} // namespace pelvanto::shopservice
