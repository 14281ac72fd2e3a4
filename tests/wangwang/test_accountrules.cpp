#include "wangwang/AccountRules.h"

#include <QTest>

using namespace pelvanto::wangwang;

class AccountRulesTest : public QObject
{
    Q_OBJECT

private slots:
    void accountFromTitle_data()
    {
        QTest::addColumn<QString>("title");
        QTest::addColumn<bool>("found");
        QTest::addColumn<QString>("account");

        // Each rule with the account at the start of the title, where only the added prefix anchors it.
        QTest::newRow("qianniu") << "店主小王 - 千牛" << true << "店主小王";
        QTest::newRow("aliwangwang suffix") << "tb_abc123-阿里旺旺" << true << "tb_abc123";
        QTest::newRow("profile tip") << "店主小王，点击查看详细资料" << true << "店主小王";
        QTest::newRow("reception centre") << "店主小王 - 接待中心" << true << "店主小王";
        // Rule 5 takes everything after the marker up to the end of the title.
        QTest::newRow("aliwangwang prefix") << "阿里旺旺 - 店主小王" << true << "店主小王";
        QTest::newRow("prefix keeps rest of title") << "阿里旺旺 - a - b" << true << "a - b";

        // Order decides: rule 1 beats rule 2 wherever its marker sits.
        QTest::newRow("reception before qianniu") << "甲 - 千牛 - 接待中心" << true << "甲 - 千牛";
        QTest::newRow("qianniu before aliwangwang") << "乙-阿里旺旺 - 千牛" << true << "乙-阿里旺旺";
        QTest::newRow("suffix rule before prefix rule")
            << "阿里旺旺 - 丙-阿里旺旺" << true << "阿里旺旺 - 丙";

        // Laziness: the shortest account up to the first marker occurrence.
        QTest::newRow("lazy group") << "丁 - 千牛 - 千牛" << true << "丁";
        // The marker needs its spaces; the patterns are case-sensitive byte sequences.
        QTest::newRow("no spaces around dash") << "戊-千牛" << false << "";
        QTest::newRow("unrelated window") << "Terminal" << false << "";
        QTest::newRow("empty title") << "" << false << "";
        // A marker with nothing before it gives an empty account, which still counts.
        QTest::newRow("empty account") << " - 千牛" << true << "";
        // "." matches line breaks under the default flags.
        QTest::newRow("line break in account") << "己\n庚 - 千牛" << true << "己\n庚";
        // Account text with regex and URL specials is taken literally.
        QTest::newRow("specials") << "a.b*(c)[d]$%61 - 千牛" << true << "a.b*(c)[d]$%61";
        // Latin letters and emoji survive (the title is read as text, not bytes).
        QTest::newRow("latin-1 name") << "Ünïcødé-阿里旺旺" << true << "Ünïcødé";
    }

    void accountFromTitle()
    {
        QFETCH(QString, title);
        QFETCH(bool, found);
        QFETCH(QString, account);
        const std::optional<QString> result = AccountFromTitle(title);
        QCOMPARE(result.has_value(), found);
        if (found)
            QCOMPARE(*result, account);
    }

    // Only the first 254 GBK bytes of a title are read: a marker beyond them is not seen, and
    // rule 5's account ends where the title was cut.
    void longTitlesAreCut()
    {
        const QString filler(250, QLatin1Char('x'));
        QVERIFY(!AccountFromTitle(filler + QStringLiteral("甲 - 千牛")).has_value());
        QCOMPARE(AccountFromTitle(QStringLiteral("阿里旺旺 - ") + filler).value(),
                 QString(254 - 11, QLatin1Char('x')));
        // 126 two-byte characters fill 252 bytes; the marker's first two bytes fit, the rest not.
        QVERIFY(!AccountFromTitle(QString(126, QChar(0x4E00)) + QStringLiteral(" - 千牛")).has_value());
        QVERIFY(AccountFromTitle(QString(120, QChar(0x4E00)) + QStringLiteral(" - 千牛")).has_value());
    }

    void accountsKeepTitleOrderAndDuplicates()
    {
        const QStringList titles = {QStringLiteral("b - 千牛"), QStringLiteral("Terminal"),
                                    QStringLiteral("A-阿里旺旺"), QStringLiteral("b，点击查看详细资料"),
                                    QString()};
        QCOMPARE(AccountsFromTitles(titles),
                 (QStringList{QStringLiteral("b"), QStringLiteral("A"), QStringLiteral("b")}));
        QVERIFY(AccountsFromTitles({}).isEmpty());
    }
};

QTEST_GUILESS_MAIN(AccountRulesTest)
#include "test_accountrules.moc"
