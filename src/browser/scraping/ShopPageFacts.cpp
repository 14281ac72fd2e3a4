#include "browser/scraping/ShopPageFacts.h"

#include "browser/scraping/LazyPattern.h"

namespace pelvanto::browser::scraping {

namespace {

// Only ASCII letters change: the marketplace's texts ignore case in Latin letters alone.
QString FoldLatinCase(const QString& text)
{
    QString folded = text;
    for (QChar& c : folded) {
        const char16_t u = c.unicode();
        if (u >= u'A' && u <= u'Z')
            c = QChar(char16_t(u + (u'a' - u'A')));
    }
    return folded;
}

// "掌      柜：" and "资      质：" carry six ASCII spaces between their two characters.
QString Spaced(const QString& first, const QString& second)
{
    return first + QString(6, QLatin1Char(' ')) + second;
}

// Members are initialised in declaration order and two of the patterns are built from marker
// strings, so the strings must stay declared above the patterns.
struct Texts
{
    QString businessMarker = QStringLiteral("工商执照");
    QString tmallPrefix = QStringLiteral("天猫");
    QString businessKeeperMarker = Spaced(QStringLiteral("掌"), QStringLiteral("柜："));
    QString businessServiceMarker =
        QStringLiteral("\r\n\r\n") + Spaced(QStringLiteral("客"), QStringLiteral("服："));
    QString businessCountMarker = QStringLiteral("符合条件");
    QString qualificationMarker = Spaced(QStringLiteral("资"), QStringLiteral("质："));
    QString countTailMarker = QStringLiteral(" 个符合条件");
    QString countHeadMarker = QStringLiteral("搜索到 ");
    QString personalKeeperMarker = QStringLiteral("掌柜：");
    QString onlineMarker = QStringLiteral("\r\n旺旺在线");
    QString offlineMarker = QStringLiteral("\r\n旺旺离线");
    QString shopEntryMarker = QStringLiteral("进入店铺");
    QString protectionMarker = QStringLiteral("已签署消费者保障协议");
    QString protectedText = QStringLiteral("已消保");
    QString unprotectedText = QStringLiteral("未消保");
    QString qualificationSuffix = QStringLiteral("元");

    LazyPattern businessKeeper{businessKeeperMarker + QStringLiteral("(.*?)") + businessServiceMarker};
    LazyPattern count{QStringLiteral("搜索到 (.*?) 个符合条件")};
    LazyPattern businessName{QStringLiteral("搜索页-(.*?)-淘宝网")};
    LazyPattern qualification{qualificationMarker + QStringLiteral(" (.*?)元")};
    LazyPattern onlineKeeper{QStringLiteral("掌柜：(.*?)\r\n旺旺在线")};
    LazyPattern offlineKeeper{QStringLiteral("掌柜：(.*?)\r\n旺旺离线")};
    LazyPattern personalName{QStringLiteral("店铺： (.*?)进入店铺")};
};

const Texts& TheTexts()
{
    // Built on the first call, once even when threads race for it, and only read afterwards.
    static const Texts texts;
    return texts;
}

} // namespace

ShopPageFacts ReadShopPageFacts(const QString& pageText, const QString& tmallDomain)
{
    const Texts& t = TheTexts();
    // The text is folded once for all markers; the patterns run on pageText, so names keep their
    // capitals.
    const QString folded = FoldLatinCase(pageText);
    const auto has = [&folded](const QString& marker) { return folded.contains(FoldLatinCase(marker)); };

    ShopPageFacts facts;
    if (has(t.businessMarker)) {
        // Tested before anything is read, so a Tmall page returns with this flag alone set.
        if (has(t.tmallPrefix + tmallDomain)) {
            facts.tmall = true;
            return facts;
        }
        if (has(t.businessKeeperMarker) && has(t.businessServiceMarker))
            facts.keeper = t.businessKeeper.FirstGroup(pageText).value_or(QString());
        if (has(t.businessCountMarker)) {
            if (const auto count = t.count.FirstGroup(pageText)) {
                facts.itemCount = *count;
                facts.countFound = true;
            }
        }
        if (const auto name = t.businessName.FirstGroup(pageText)) {
            facts.shopName = *name;
            facts.nameFound = true;
        }
        if (has(t.qualificationMarker)) {
            // The pattern leaves "元" outside its group, so it is put back: an amount shown as
            // "1000元" is captured as "1000" and stored as "1000元".
            if (const auto amount = t.qualification.FirstGroup(pageText)) {
                facts.protection = *amount + t.qualificationSuffix;
                facts.protectionFound = true;
            }
        }
        return facts;
    }

    if (!has(t.countTailMarker) || !has(t.countHeadMarker))
        return facts;
    // The online marker is decided first: when it is present the offline pattern is not tried,
    // even if the online one finds nothing.
    if (has(t.personalKeeperMarker) && has(t.onlineMarker))
        facts.keeper = t.onlineKeeper.FirstGroup(pageText).value_or(QString());
    else if (has(t.personalKeeperMarker) && has(t.offlineMarker))
        facts.keeper = t.offlineKeeper.FirstGroup(pageText).value_or(QString());
    if (const auto count = t.count.FirstGroup(pageText)) {
        facts.itemCount = *count;
        facts.countFound = true;
    }
    if (has(t.shopEntryMarker)) {
        if (const auto name = t.personalName.FirstGroup(pageText)) {
            facts.shopName = *name;
            facts.nameFound = true;
        }
    }
    // A missing agreement is a fact too, so protection counts as found either way.
    facts.protection = has(t.protectionMarker) ? t.protectedText : t.unprotectedText;
    facts.protectionFound = true;
    return facts;
}

bool SameAccount(const QString& shown, const QString& remembered)
{
    // Two absent accounts must not pass as the same one. Folding replaces unit for unit, so texts
    // of different length can be refused before it.
    if (shown.isEmpty() || remembered.isEmpty() || shown.size() != remembered.size())
        return false;
    return FoldLatinCase(shown) == FoldLatinCase(remembered);
}

} // namespace pelvanto::browser::scraping
