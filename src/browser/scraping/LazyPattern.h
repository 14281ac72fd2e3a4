#pragma once

#include <QString>

#include <boost/regex.hpp>

#include <optional>

namespace pelvanto::browser::scraping {

// A pattern of the form "prefix(.*?)suffix" whose prefix and suffix are plain text: a Boost.Regex
// in Perl syntax with the default flags ("." matches every character, CR and LF included; matching
// is case-sensitive). Its value is group 1 of the first (leftmost) match.
//
// A lazy group over a whole page costs time proportional to (openers x page length) when the page
// holds many prefixes and no suffix after them; a hostile page of a few megabytes takes seconds.
// The leftmost match always starts at the first prefix and ends at the first suffix after it, so
// the regex is run on that window only and the search stays linear in the page's length.
//
// Immutable after construction; FirstGroup may be called from any thread.
class LazyPattern
{
public:
    // pattern: the prefix, "(.*?)", the suffix; neither side may hold regex syntax characters.
    explicit LazyPattern(const QString& pattern);

    // The value in text, or nothing when the pattern does not match.
    std::optional<QString> FirstGroup(const QString& text) const;

private:
    QString m_prefix;
    QString m_suffix;
    boost::regex m_regex;
};

} // namespace pelvanto::browser::scraping
