// Feeds arbitrary page texts to the shop-page rules. The first byte chooses how the rest becomes
// text: UTF-8 or raw UTF-16 code units (lone surrogates included: a page's script may hand those
// over). Besides the invariants of the facts read, each bounded lazy pattern is checked against
// the same regular expression run over the whole text, which is what it stands in for.

#include "FuzzCheck.h"
#include "FuzzText.h"

#include "browser/scraping/LazyPattern.h"
#include "browser/scraping/ShopPageFacts.h"

#include <QString>

#include <boost/regex.hpp>

#include <array>
#include <cstddef>
#include <cstdint>

using namespace pelvanto::browser::scraping;

namespace {

struct Checked
{
    LazyPattern lazy;
    boost::regex whole;
};

// The page patterns, and short ones whose prefix and suffix the fuzzer finds quickly (a
// suffix that is a piece of its prefix, and a prefix repeated in the text, are the hard cases).
const std::array<QString, 6>& PatternTexts()
{
    static const std::array<QString, 6> texts{
        QStringLiteral("搜索到 (.*?) 个符合条件"),
        QStringLiteral("掌      柜：(.*?)\r\n\r\n客      服："),
        QStringLiteral("店铺： (.*?)进入店铺"),
        QStringLiteral("<(.*?)>"),
        QStringLiteral("ab(.*?)b"),
        QStringLiteral("aa(.*?)aa"),
    };
    return texts;
}

const std::array<Checked, 6>& Patterns()
{
    static const std::array<Checked, 6> patterns = [] {
        const auto& t = PatternTexts();
        auto make = [](const QString& p) {
            return Checked{LazyPattern(p), boost::regex(p.toStdString(), boost::regex::perl)};
        };
        return std::array<Checked, 6>{make(t[0]), make(t[1]), make(t[2]), make(t[3]), make(t[4]), make(t[5])};
    }();
    return patterns;
}

void CheckPattern(const Checked& pattern, const QString& text)
{
    const std::optional<QString> value = pattern.lazy.FirstGroup(text);
    const std::string bytes = text.toStdString();
    boost::smatch match;
    bool found = false;
    try {
        found = boost::regex_search(bytes, match, pattern.whole);
    } catch (const std::exception&) {
        return; // Boost gave up on the whole text; the bounded search need not
    }
    PELVANTO_FUZZ_CHECK(value.has_value() == found);
    if (found)
        PELVANTO_FUZZ_CHECK(*value == QString::fromStdString(match[1].str()));
}

void CheckFacts(const QString& text)
{
    const ShopPageFacts facts = ReadShopPageFacts(text, QStringLiteral("tmall.com"));
    PELVANTO_FUZZ_CHECK(facts.countFound || facts.itemCount.isEmpty());
    PELVANTO_FUZZ_CHECK(facts.nameFound || facts.shopName.isEmpty());
    PELVANTO_FUZZ_CHECK(facts.protectionFound || facts.protection.isEmpty());
    if (facts.tmall) {
        // A Tmall page yields nothing at all.
        PELVANTO_FUZZ_CHECK(facts.keeper.isEmpty() && !facts.countFound && !facts.nameFound &&
                            !facts.protectionFound);
        return;
    }
    if (facts.protectionFound) {
        PELVANTO_FUZZ_CHECK(facts.protection == QStringLiteral("已消保") ||
                            facts.protection == QStringLiteral("未消保") ||
                            facts.protection.endsWith(QStringLiteral("元")));
    }
    if (text.isValidUtf16()) {
        // Every fact is a piece of the page.
        PELVANTO_FUZZ_CHECK(text.contains(facts.keeper));
        PELVANTO_FUZZ_CHECK(text.contains(facts.itemCount));
        PELVANTO_FUZZ_CHECK(text.contains(facts.shopName));
    }
    // The keeper compares equal to itself and to its upper-case Latin form, and the comparison
    // does not depend on the side.
    if (!facts.keeper.isEmpty()) {
        PELVANTO_FUZZ_CHECK(SameAccount(facts.keeper, facts.keeper));
        QString upper = facts.keeper;
        for (QChar& c : upper) {
            if (c >= QLatin1Char('a') && c <= QLatin1Char('z'))
                c = QChar(char16_t(c.unicode() - (u'a' - u'A')));
        }
        PELVANTO_FUZZ_CHECK(SameAccount(upper, facts.keeper) && SameAccount(facts.keeper, upper));
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    const QString text = FuzzText(data + 1, size - 1, (data[0] & 1) != 0);
    CheckFacts(text);
    for (const Checked& pattern : Patterns())
        CheckPattern(pattern, text);
    // The same page text with its own Tmall domain is a Tmall page only when it says so.
    const ShopPageFacts other = ReadShopPageFacts(text, QStringLiteral("example.invalid"));
    PELVANTO_FUZZ_CHECK(other.keeper.isEmpty() || !other.tmall);
    return 0;
}
