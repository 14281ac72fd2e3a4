#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace pelvanto::shopservice {

// The characters (Unicode code points) of UTF-8 text: never more than the UTF-16 units a
// browser's maxlength counts (one or two a character), so what a field let through fits here;
// nullopt when the text is no valid UTF-8: a sequence cut short or overlong, a surrogate, a value
// past U+10FFFF, a stray continuation byte.
std::optional<std::size_t> Utf8Length(std::string_view text);

} // namespace pelvanto::shopservice
