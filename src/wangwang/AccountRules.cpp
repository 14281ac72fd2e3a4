#include "wangwang/AccountRules.h"

#include "text/TextCodec.h"

#include <QLoggingCategory>

#include <boost/regex.hpp>

#include <array>
#include <string>

namespace pelvanto::wangwang {
namespace {

Q_LOGGING_CATEGORY(lcAccounts, "pelvanto.wangwang.accounts", QtWarningMsg)

struct TitleRule
{
    const char* marker;  // UTF-8
    const char* pattern; // UTF-8, Perl syntax; the account is group 1
};

// Tried in this order; the first rule whose marker occurs decides.
constexpr std::array<TitleRule, 5> TitleRules{{
    {" - 接待中心", "旺旺=(.*?) - 接待中心"},
    {" - 千牛", "旺旺=(.*?) - 千牛"},
    {"-阿里旺旺", "旺旺=(.*?)-阿里旺旺"},
    {"，点击查看详细资料", "旺旺=(.*?)，点击查看详细资料"},
    {"阿里旺旺 - ", "阿里旺旺 - (.*?)-旺旺结束"},
}};

// Compiled once; boost::regex objects are safe to share between threads for matching. The
// patterns run on UTF-8 bytes, where (unlike GBK) a match cannot start inside a character.
const std::array<boost::regex, 5>& CompiledPatterns()
{
    static const std::array<boost::regex, 5> patterns = [] {
        std::array<boost::regex, 5> compiled;
        for (std::size_t i = 0; i < TitleRules.size(); ++i)
            compiled[i] = boost::regex(TitleRules[i].pattern, boost::regex::perl);
        return compiled;
    }();
    return patterns;
}

} // namespace

std::optional<QString> AccountFromTitle(const QString& title)
{
    const QString wrapped =
        QStringLiteral("旺旺=") + text::GbkMid(title, 1, MaxTitleGbkBytes) + QStringLiteral("-旺旺结束");
    for (std::size_t i = 0; i < TitleRules.size(); ++i) {
        if (!wrapped.contains(QString::fromUtf8(TitleRules[i].marker), Qt::CaseInsensitive))
            continue;
        const std::string text = wrapped.toStdString();
        try {
            boost::smatch match;
            if (boost::regex_search(text, match, CompiledPatterns()[i]))
                return QString::fromStdString(match[1].str());
        } catch (const std::exception& error) {
            qCDebug(lcAccounts) << "title pattern failed:" << error.what();
        }
        // The marker occurs but its pattern found nothing: the title yields no account.
        return std::nullopt;
    }
    return std::nullopt;
}

QStringList AccountsFromTitles(const QStringList& titles)
{
    QStringList accounts;
    for (const QString& title : titles) {
        if (std::optional<QString> account = AccountFromTitle(title))
            accounts.append(*account);
    }
    return accounts;
}

} // namespace pelvanto::wangwang
