#include "browser/scraping/LazyPattern.h"
#include "browser/scraping/ShopPageFacts.h"

#include <QRandomGenerator>
#include <QTest>

#include <boost/regex.hpp>

using namespace pelvanto::browser::scraping;

namespace {

const QString Tmall = QStringLiteral("tmall.com");
// Business labels are spaced out with exactly six blanks between their two characters; named here
// so that a case can replace them with five.
const QString Six(6, QLatin1Char(' '));

// A personal shop's search page as the browser's page text gives it.
QString PersonalPage(const QString& keeperLine = QStringLiteral("掌柜：xiaoming\r\n旺旺在线"),
                     bool protectedShop = true)
{
    // Each fact sits between two fixed texts: the name between "店铺： " and "进入店铺", the count
    // between "搜索到 " and " 个符合条件". Changing either end makes that fact disappear.
    return QStringLiteral("淘宝网首页\r\n\r\n店铺： 小明的小店进入店铺\r\n") + keeperLine +
           QStringLiteral("\r\n信用：0\r\n") +
           (protectedShop ? QStringLiteral("已签署消费者保障协议\r\n") : QString()) +
           QStringLiteral("\r\n搜索到 37 个符合条件的宝贝\r\n");
}

QString BusinessPage(const QString& qualification = QStringLiteral("资      质： 1000.00元\r\n"))
{
    // The business samples contain 工商执照 and the personal ones do not. Here the name stands in the
    // title line, between "搜索页-" and "-淘宝网".
    return QStringLiteral(
               "搜索页-好公司旗舰店-淘宝网\r\n工商执照\r\n掌      柜：GoodCorp\r\n\r\n客      服：在线\r\n") +
           qualification + QStringLiteral("搜索到 1024 个符合条件的宝贝\r\n");
}

} // namespace

class TestShopPageFacts : public QObject
{
    Q_OBJECT

private slots:
    void facts_data();
    void facts();
    void hostilePageIsReadInLinearTime();
    void lazyPatternAgreesWithWholeTextSearch();
    void sameAccount_data();
    void sameAccount();
};

void TestShopPageFacts::facts_data()
{
    // The keeper has no found flag, so an empty string is its only sign of absence; the other
    // three facts use "-" for that.
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("tmall");
    QTest::addColumn<QString>("keeper");
    QTest::addColumn<QString>("count");      // "-": not found
    QTest::addColumn<QString>("name");       // "-": not found
    QTest::addColumn<QString>("protection"); // "-": not found

    QTest::newRow("personal, keeper online, protected") << PersonalPage() << false << "xiaoming"
                                                        << "37"
                                                        << "小明的小店"
                                                        << "已消保";
    // A missing agreement is an answer on a personal page: the protection counts as found, with
    // the text 未消保.
    QTest::newRow("personal, not protected")
        << PersonalPage(QStringLiteral("掌柜：xiaoming\r\n旺旺在线"), false) << false << "xiaoming"
        << "37"
        << "小明的小店"
        << "未消保";
    QTest::newRow("personal, keeper offline")
        << PersonalPage(QStringLiteral("掌柜：xiaoming\r\n旺旺离线")) << false << "xiaoming"
        << "37"
        << "小明的小店"
        << "已消保";
    // The keeper ends at a line break followed by the online state. Without that state the closing
    // text is missing, and the name alone is not accepted.
    QTest::newRow("personal, keeper line without state: no keeper")
        << PersonalPage(QStringLiteral("掌柜：xiaoming\r\n")) << false << ""
        << "37"
        << "小明的小店"
        << "已消保";
    // The captured text may run across lines. Everything up to 进入店铺 belongs to the name, including
    // the break just before it.
    QTest::newRow("personal, name and entry on different lines keep the break")
        << QStringLiteral("店铺： 小明\r\n的小店\r\n进入店铺\r\n掌柜：a\r\n旺旺在线\r\n搜索到 5 个符合条件")
        << false << "a"
        << "5"
        << "小明\r\n的小店\r\n"
        << "未消保";
    QTest::newRow("personal without the shop entry: no name")
        << QStringLiteral("掌柜：a\r\n旺旺在线\r\n搜索到 5 个符合条件") << false << "a"
        << "5"
        << "-"
        << "未消保";
    // Without this text the page gives nothing at all, although its name and keeper are still
    // there.
    QTest::newRow("personal without \"搜索到 \": nothing")
        << QString(PersonalPage()).replace(QStringLiteral("搜索到 "), QStringLiteral("共 ")) << false << ""
        << "-"
        << "-"
        << "-";
    // "搜索到 " is present, so the page is read, but the closing text comes before it and no count
    // lies between them.
    QTest::newRow("count markers in the wrong order: count not found")
        << QStringLiteral("7 个符合条件\r\n店铺： x进入店铺\r\n掌柜：a\r\n旺旺在线\r\n搜索到 ") << false
        << "a"
        << "-"
        << "x"
        << "未消保";
    // The search is lazy: it stops at the nearest closing text and yields 1, not everything up to
    // the second one.
    QTest::newRow("first of two counts")
        << QStringLiteral("搜索到 1 个符合条件 搜索到 2 个符合条件\r\n店铺： x进入店铺") << false << ""
        << "1"
        << "x"
        << "未消保";
    QTest::newRow("business with qualification") << BusinessPage() << false << "GoodCorp"
                                                 << "1024"
                                                 << "好公司旗舰店"
                                                 << "1000.00元";
    // Unlike a personal page, a business page has no fallback text here, so allFound() becomes
    // false.
    QTest::newRow("business without qualification: protection not found")
        << BusinessPage(QString()) << false << "GoodCorp"
        << "1024"
        << "好公司旗舰店"
        << "-";
    // The label alone is not enough: no blank follows the colon and no 元 comes after it.
    QTest::newRow("business, qualification marker without its pattern")
        << BusinessPage(QStringLiteral("资      质：无\r\n")) << false << "GoodCorp"
        << "1024"
        << "好公司旗舰店"
        << "-";
    QTest::newRow("business without a name")
        << QString(BusinessPage()).replace(QStringLiteral("-淘宝网"), QString()) << false << "GoodCorp"
        << "1024"
        << "-"
        << "1000.00元";
    QTest::newRow("business keeper needs the empty line before 客服")
        << QString(BusinessPage()).replace(QStringLiteral("\r\n\r\n客"), QStringLiteral("\r\n客")) << false
        << ""
        << "1024"
        << "好公司旗舰店"
        << "1000.00元";
    QTest::newRow("business keeper with five spaces is no keeper")
        << QString(BusinessPage()).replace(QStringLiteral("掌") + Six, QStringLiteral("掌     ")) << false
        << ""
        << "1024"
        << "好公司旗舰店"
        << "1000.00元";
    // The sample holds all the other facts, yet none is reported once the Tmall marker is seen.
    QTest::newRow("Tmall shop") << BusinessPage() + QStringLiteral("天猫tmall.com") << true << ""
                                << "-"
                                << "-"
                                << "-";
    QTest::newRow("Tmall marker in other letter case")
        << BusinessPage() + QStringLiteral("天猫TMall.Com") << true << ""
        << "-"
        << "-"
        << "-";
    QTest::newRow("Tmall marker on a personal page is not looked at")
        << PersonalPage() + QStringLiteral("天猫tmall.com") << false << "xiaoming"
        << "37"
        << "小明的小店"
        << "已消保";
    // Count, name and qualification do not depend on line breaks. The keeper is empty because its
    // label is absent.
    QTest::newRow("business page in one line")
        << QStringLiteral("工商执照 搜索页-Shop-淘宝网 资      质： 5元 搜索到 9 个符合条件") << false << ""
        << "9"
        << "Shop"
        << "5元";
    QTest::newRow("empty page") << QString() << false << ""
                                << "-"
                                << "-"
                                << "-";
}

void TestShopPageFacts::facts()
{
    QFETCH(QString, text);
    QFETCH(bool, tmall);
    QFETCH(QString, keeper);
    QFETCH(QString, count);
    QFETCH(QString, name);
    QFETCH(QString, protection);

    const ShopPageFacts facts = ReadShopPageFacts(text, Tmall);
    QCOMPARE(facts.tmall, tmall);
    QCOMPARE(facts.keeper, keeper);
    // The flag decides, not the text, so a fact that was found but empty would not pass for a
    // missing one.
    QCOMPARE(facts.countFound ? facts.itemCount : QStringLiteral("-"), count);
    QCOMPARE(facts.nameFound ? facts.shopName : QStringLiteral("-"), name);
    QCOMPARE(facts.protectionFound ? facts.protection : QStringLiteral("-"), protection);
    // The keeper is not part of allFound(): "first of two counts" has an empty keeper and is still
    // complete.
    QCOMPARE(facts.allFound(),
             count != QLatin1String("-") && name != QLatin1String("-") && protection != QLatin1String("-"));
}

void TestShopPageFacts::hostilePageIsReadInLinearTime()
{
    // Every pattern's opener tens of thousands of times, each closer once before them all: a
    // whole-text lazy search would walk to the end from every opener (hours at this size).
    QString text = QStringLiteral("工商执照 个符合条件 -淘宝网 元 \r\n\r\n客      服：\r\n");
    const QString openers = QStringLiteral("搜索到 搜索页-资      质： 掌      柜：掌柜：店铺： ");
    text.reserve(60000 * openers.size());
    // The closers stand before the first opener, so no opener ever finds its end and a search
    // without a shortcut would scan the rest of the text 60000 times per pattern. No duration is
    // checked; a slow search shows as a test that does not finish.
    for (int i = 0; i < 60000; ++i)
        text += openers;
    const ShopPageFacts facts = ReadShopPageFacts(text, Tmall);
    QVERIFY(!facts.countFound && !facts.nameFound && !facts.protectionFound);
    QCOMPARE(facts.keeper, QString());
}

void TestShopPageFacts::lazyPatternAgreesWithWholeTextSearch()
{
    // The windowed search must give exactly what Boost gives on the whole text.
    const QStringList patterns{QStringLiteral("ab(.*?)ba"), QStringLiteral("aa(.*?)a"),
                               QStringLiteral("a(.*?)\r\nb"), QStringLiteral("掌柜：(.*?)\r\n旺")};
    // Just the characters the patterns are made of, so short random texts often contain openers,
    // closers and near misses such as "aba", where "ab" and "ba" would have to share the b.
    const QString alphabet = QStringLiteral("ab\r\n掌柜：旺");
    // The fixed seed produces the same texts on each run, so a reported mismatch can be repeated.
    QRandomGenerator random(20261216);
    for (const QString& pattern : patterns) {
        const LazyPattern lazy(pattern);
        // Boost works on UTF-8 bytes here. The group begins and ends next to whole literal
        // characters, so its bytes convert back to text without a split character.
        const boost::regex whole(pattern.toStdString());
        for (int round = 0; round < 3000; ++round) {
            QString text;
            // From 0 to 23 characters, so the empty text occurs too.
            const int length = random.bounded(24);
            for (int i = 0; i < length; ++i)
                text += alphabet.at(random.bounded(alphabet.size()));
            const std::string bytes = text.toStdString();
            boost::smatch match;
            const bool found = boost::regex_search(bytes, match, whole);
            const std::optional<QString> value = lazy.FirstGroup(text);
            // Presence is compared before content, because "abba" matches the first pattern with
            // an empty group, and that must differ from no match.
            QVERIFY2(found == value.has_value(), qPrintable(pattern + QStringLiteral(" on ") + text));
            if (found)
                QCOMPARE(*value, QString::fromStdString(match[1].str()));
        }
    }
}

void TestShopPageFacts::sameAccount_data()
{
    QTest::addColumn<QString>("shown");
    QTest::addColumn<QString>("remembered");
    QTest::addColumn<bool>("same");

    QTest::newRow("equal") << "tb_shop"
                           << "tb_shop" << true;
    QTest::newRow("Latin case differs") << "TB_Shop"
                                        << "tb_shOP" << true;
    QTest::newRow("Chinese with Latin case") << "张三ABC"
                                             << "张三abc" << true;
    QTest::newRow("differs otherwise") << "tb_shop1"
                                       << "tb_shop2" << false;
    QTest::newRow("prefix only") << "tb_shop"
                                 << "tb_sho" << false;
    // Two empty accounts are not the same one; otherwise a page without a keeper would match a
    // shop remembered without an account.
    QTest::newRow("both empty") << ""
                                << "" << false;
    QTest::newRow("shown empty") << ""
                                 << "a" << false;
    // Only the letters A to Z are folded. Cyrillic and full-width letters must be identical, which
    // a general case-insensitive comparison would not demand.
    QTest::newRow("Cyrillic case is not Latin") << "Жук"
                                                << "жук" << false;
    QTest::newRow("full-width letters are not folded") << "Ａ"
                                                       << "ａ" << false;
}

void TestShopPageFacts::sameAccount()
{
    QFETCH(QString, shown);
    QFETCH(QString, remembered);
    QFETCH(bool, same);
    QCOMPARE(SameAccount(shown, remembered), same);
}

// The code under test handles nothing but strings, so the runner without a GUI is enough.
QTEST_GUILESS_MAIN(TestShopPageFacts)
#include "test_shoppagefacts.moc"
