/*
 * Splits the query of a request target into decoded pairs, kept in the order they were sent. The
 * constructor does all the parsing and value() only searches, so a lookup cannot fail on malformed
 * input.
 */
#include "shopservice/base/QueryString.h"

namespace pelvanto::shopservice {
namespace {

int HexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

std::string Decode(const std::string& text)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Both digits must exist and be hex, or the "%" is copied alone and reading goes on with
        // the next character. "%20" gives 2 * 16 + 0 = 32, a space.
        if (text[i] == '%' && i + 2 < text.size() && HexDigit(text[i + 1]) >= 0 &&
            HexDigit(text[i + 2]) >= 0) {
            out += char(HexDigit(text[i + 1]) * 16 + HexDigit(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

} // namespace

QueryString::QueryString(const std::string& target)
{
    const auto question = target.find('?');
    if (question == std::string::npos)
        return;
    std::size_t start = question + 1;
    const std::size_t end = target.find('#', start);
    const std::string query =
        target.substr(start, end == std::string::npos ? std::string::npos : end - start);
    start = 0;
    // After the last pair start is query.size() + 1, which ends the loop. A trailing "&" leaves
    // start at query.size(), and the empty pair is skipped.
    while (start <= query.size()) {
        std::size_t amp = query.find('&', start);
        if (amp == std::string::npos)
            amp = query.size();
        const std::string pair = query.substr(start, amp - start);
        start = amp + 1;
        if (pair.empty())
            continue;
        // Decoding comes after the splitting, so an escaped "&" or "=" stays data. "a=b=c" is the
        // key "a" with the value "b=c".
        const auto equals = pair.find('=');
        if (equals == std::string::npos)
            m_pairs.emplace_back(Decode(pair), std::string());
        else
            m_pairs.emplace_back(Decode(pair.substr(0, equals)), Decode(pair.substr(equals + 1)));
    }
}

std::optional<std::string> QueryString::value(const std::string& key) const
{
    for (const auto& [k, v] : m_pairs) {
        if (k == key)
            return v;
    }
    return std::nullopt;
}

} // namespace pelvanto::shopservice
