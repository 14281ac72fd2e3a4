#include "browser/scraping/LazyPattern.h"

#include "browser/scraping/BrowserLog.h"

namespace pelvanto::browser::scraping {

namespace {

const QString LazyGroup = QStringLiteral("(.*?)");

} // namespace

LazyPattern::LazyPattern(const QString& pattern)
{
    const qsizetype group = pattern.indexOf(LazyGroup);
    Q_ASSERT(group > 0);
    m_prefix = pattern.left(group);
    m_suffix = pattern.mid(group + LazyGroup.size());
    // The regex is matched on UTF-8 bytes: the prefix and suffix are whole UTF-8 sequences, which
    // never match in the middle of another character, so the group is whole characters too.
    m_regex = boost::regex(pattern.toStdString(), boost::regex::perl);
}

std::optional<QString> LazyPattern::FirstGroup(const QString& text) const
{
    const qsizetype start = text.indexOf(m_prefix);
    if (start < 0)
        return std::nullopt;
    const qsizetype close = text.indexOf(m_suffix, start + m_prefix.size());
    if (close < 0)
        return std::nullopt;
    const QByteArray window = QStringView(text).mid(start, close + m_suffix.size() - start).toUtf8();
    boost::match_results<const char*> match;
    try {
        if (!boost::regex_search(window.constBegin(), window.constEnd(), match, m_regex))
            return std::nullopt;
    } catch (const std::exception& error) {
        // Boost gives up on matches it deems too complex; the fact is then not found.
        qCWarning(lcBrowser) << "pattern abandoned:" << error.what();
        return std::nullopt;
    }
    return QString::fromUtf8(match[1].first, match[1].second - match[1].first);
}

} // namespace pelvanto::browser::scraping
