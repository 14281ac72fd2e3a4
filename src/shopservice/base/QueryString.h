#pragma once

#include <optional>
#include <string>
#include <vector>

namespace pelvanto::shopservice {

// The keys and values of a request target's query ("/path?a=1&b=x%20y"): pairs split at "&",
// key and value at the first "=", both percent-decoded ("+" stays "+": the program never
// escapes). A malformed escape is kept as it stands.
class QueryString
{
public:
    explicit QueryString(const std::string& target);
    // The first value given for the key; nothing when the key is absent.
    std::optional<std::string> value(const std::string& key) const;
    // The first value, or empty text.
    std::string text(const std::string& key) const { return value(key).value_or(std::string()); }

private:
    std::vector<std::pair<std::string, std::string>> m_pairs;
};

} // namespace pelvanto::shopservice
