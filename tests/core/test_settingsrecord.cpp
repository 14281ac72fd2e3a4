#include "core/ProgramState.h"
#include "core/SettingsRecord.h"

#include <QTest>

using namespace pelvanto;

Q_DECLARE_METATYPE(SettingsControls)
Q_DECLARE_METATYPE(ShopClickAction)
Q_DECLARE_METATYPE(LocalDataRule)

class SettingsRecordTest : public QObject
{
    Q_OBJECT

private slots:
    void firstSaveStoresTheFormDefaults()
    {
        const QString chrome =
            QStringLiteral("C:\\Program Files (x86)\\Google\\Chrome\\Application\\chrome.exe");
        const SettingsRecord r = DeriveSettings(SettingsControls{});
        const std::array<QString, 11> expected{"3", chrome, "1", "5", "0", "3", "0", "3", chrome, "0", "0"};
        QCOMPARE(r.values(), expected);

        ProgramState state;
        StoreSettingsCopies(r, state);
        QCOMPARE(state.MainClickAction, ShopClickAction::BuiltInBrowser);
        QCOMPARE(state.MainBrowserPath, chrome);
        QCOMPARE(state.LocalDataPolicy, LocalDataRule::AgeOutFiveDays);
        QCOMPARE(state.DedupeWithLocal, true);
        QCOMPARE(state.RandomDays, QStringLiteral("3"));
        QCOMPARE(state.SaveToLocal, true);
        QCOMPARE(state.RecordsClickAction, ShopClickAction::BuiltInBrowser);
        QCOMPARE(state.RecordsBrowserPath, chrome);
    }

    // Each stored code gives its choice in the copies; any other text counts as the group's
    // default, as the controls show it.
    void copiesAreTyped_data()
    {
        QTest::addColumn<QString>("code");
        QTest::addColumn<ShopClickAction>("click");
        QTest::addColumn<LocalDataRule>("rule");
        QTest::newRow("1") << "1" << ShopClickAction::DefaultBrowser << LocalDataRule::AgeOutFiveDays;
        QTest::newRow("2") << "2" << ShopClickAction::OpenNDefaultBrowser << LocalDataRule::KeepAll;
        QTest::newRow("3") << "3" << ShopClickAction::BuiltInBrowser << LocalDataRule::AgeOutDaysBox;
        QTest::newRow("4") << "4" << ShopClickAction::NamedBrowser << LocalDataRule::AgeOutFiveDays;
        QTest::newRow("7") << "7" << ShopClickAction::BuiltInBrowser << LocalDataRule::AgeOutFiveDays;
        QTest::newRow("empty") << "" << ShopClickAction::BuiltInBrowser << LocalDataRule::AgeOutFiveDays;
        QTest::newRow(" 1") << " 1" << ShopClickAction::BuiltInBrowser << LocalDataRule::AgeOutFiveDays;
    }
    void copiesAreTyped()
    {
        QFETCH(QString, code);
        QFETCH(ShopClickAction, click);
        QFETCH(LocalDataRule, rule);
        QCOMPARE(ShopClickActionFromCode(code), click);
        QCOMPARE(LocalDataRuleFromCode(code), rule);
        // Through the controls, as a loaded row reaches the copies.
        SettingsRecord stored = DeriveSettings(SettingsControls{});
        stored.zdjcz = stored.tdjcz = stored.zclsj = code;
        stored.zbcf = QStringLiteral("1");
        ProgramState state;
        StoreSettingsCopies(DeriveSettings(ControlsFromSettings(stored)), state);
        QCOMPARE(state.MainClickAction, click);
        QCOMPARE(state.RecordsClickAction, click);
        QCOMPARE(state.LocalDataPolicy, rule);
        QCOMPARE(state.DedupeWithLocal, false);
    }

    // Each row changes one control from its default and names the one stored column to compare.
    // The controls are reset before each change so that rows do not add up.
    void deriveEncodings_data()
    {
        QTest::addColumn<SettingsControls>("controls");
        QTest::addColumn<int>("column");
        QTest::addColumn<QString>("stored");

        SettingsControls c;
        c.mainBrowserPath = QStringLiteral("\"C:\\x.exe\"");
        QTest::newRow("quotes removed from the path") << c << 1 << "C:\\x.exe";
        c = {};
        c.ageDays = QStringLiteral("\"7\"'");
        QTest::newRow("only double quotes go") << c << 3 << "7'";
        c = {};
        // With nothing checked the main group falls back to 3; the local-data group below falls
        // back to 1.
        c.mainClick = {false, false, false, false};
        QTest::newRow("no main button checked") << c << 0 << "3";
        c = {};
        // Buttons 1 and 3 are both checked; the lower index decides, and 1 + 1 is stored as "2".
        c.mainClick = {false, true, false, true};
        QTest::newRow("first checked button wins") << c << 0 << "2";
        c = {};
        c.localData = {false, false, false};
        QTest::newRow("no local-data button checked") << c << 2 << "1";
        c = {};
        c.localData = {false, false, true};
        QTest::newRow("custom age-out") << c << 2 << "3";
        c = {};
        c.recordsClick = {false, false, false, true};
        QTest::newRow("records custom browser") << c << 7 << "4";
        c = {};
        // The box is stored inverted: checked gives "0", unchecked gives "1".
        c.saveToLocal = false;
        QTest::newRow("unchecked box stores 1") << c << 6 << "1";
        c = {};
        c.clearOffline = false;
        QTest::newRow("clear offline unchecked") << c << 10 << "1";
    }
    void deriveEncodings()
    {
        QFETCH(SettingsControls, controls);
        QFETCH(int, column);
        QFETCH(QString, stored);
        QCOMPARE(DeriveSettings(controls).values()[column], stored);
    }

    // mainButton and localButton are button indexes from 0, while the codes start at 1. Unknown
    // codes show main button 2 and local-data button 0, the same defaults DeriveSettings uses when
    // no button is checked.
    void loadShowsUnknownCodesAsTheDefault_data()
    {
        QTest::addColumn<QString>("zdjcz");
        QTest::addColumn<QString>("zclsj");
        QTest::addColumn<int>("mainButton");
        QTest::addColumn<int>("localButton");
        QTest::newRow("known codes") << "1"
                                     << "2" << 0 << 1;
        QTest::newRow("zdjcz 7") << "7"
                                 << "3" << 2 << 2;
        QTest::newRow("empty codes") << ""
                                     << "" << 2 << 0;
        // Codes are compared as text, not read as numbers: "02" does not count as 2, which would
        // have shown button 1.
        QTest::newRow("padded code") << " 1"
                                     << "02" << 2 << 0;
    }
    void loadShowsUnknownCodesAsTheDefault()
    {
        QFETCH(QString, zdjcz);
        QFETCH(QString, zclsj);
        QFETCH(int, mainButton);
        QFETCH(int, localButton);
        SettingsRecord r = DeriveSettings(SettingsControls{});
        r.zdjcz = zdjcz;
        r.zclsj = zclsj;
        const SettingsControls c = ControlsFromSettings(r);
        // Checks every button, so a second one left checked by mistake fails as well.
        for (int i = 0; i < 4; ++i)
            QCOMPARE(c.mainClick[i], i == mainButton);
        for (int i = 0; i < 3; ++i)
            QCOMPARE(c.localData[i], i == localButton);
        // The next save stores the code that is shown.
        QCOMPARE(DeriveSettings(c).zdjcz, QString::number(mainButton + 1));
    }

    void loadThenSaveKeepsAStoredRow()
    {
        // A single quote and a space must survive the round trip. A double quote in a path would
        // not, because DeriveSettings removes it.
        const SettingsRecord stored = SettingsRecord::fromValues(
            {"4", "D:\\b'r.exe", "3", "12", "1", "9", "0", "1", "E:\\x y.exe", "1", "0"});
        QCOMPARE(DeriveSettings(ControlsFromSettings(stored)), stored);
    }
};

QTEST_GUILESS_MAIN(SettingsRecordTest)
#include "test_settingsrecord.moc"
