// A burst of settings keystrokes is one write, made once the tab has been still; the copies in the
// program record follow every keystroke at once; a change still waiting is written at the close.

#include "app/SettingsSaver.h"
#include "core/ProgramState.h"
#include "core/SettingsRecord.h"

#include <QTest>

using namespace pelvanto;

class SettingsSaverTest : public QObject
{
    Q_OBJECT

private slots:
    void aBurstIsOneWrite()
    {
        ProgramState state;
        SettingsControls controls;
        QList<store::StoreWrite> writes;
        app::SettingsSaver saver(state, [&controls] { return controls; },
                                 [&writes](store::StoreWrite write) { writes.append(std::move(write)); });
        // "1", "12", "123" typed into "编辑框10" within the quiet time (no event runs between them,
        // so its timer cannot have fired, however slow the machine).
        for (const char* typed : {"1", "12", "123"}) {
            controls.randomDays = QString::fromLatin1(typed);
            saver.changed();
            QCOMPARE(state.RandomDays, QString::fromLatin1(typed)); // the copy follows at once
        }
        QVERIFY(writes.isEmpty());
        QVERIFY(saver.waiting());
        QTRY_COMPARE(writes.size(), 1);
        QCOMPARE(writes.at(0), store::StoreWrite::SaveSettings(DeriveSettings(controls).values()));
        // Nothing more waits, so nothing more comes.
        QVERIFY(!saver.waiting());
        // A later keystroke is a write of its own.
        controls.randomDays = QStringLiteral("7");
        saver.changed();
        QTRY_COMPARE(writes.size(), 2);
        QCOMPARE(writes.at(1), store::StoreWrite::SaveSettings(DeriveSettings(controls).values()));
    }

    void aWaitingChangeIsWrittenAtTheClose()
    {
        ProgramState state;
        SettingsControls controls;
        QList<store::StoreWrite> writes;
        {
            app::SettingsSaver saver(state, [&controls] { return controls; },
                                     [&writes](store::StoreWrite write) { writes.append(std::move(write)); });
            saver.flush(); // nothing changed: nothing to write
            QVERIFY(writes.isEmpty());
            controls.ageDays = QStringLiteral("9");
            saver.changed();
            saver.flush();
            saver.flush();
        }
        QCOMPARE(writes.size(), 1);
        QCOMPARE(writes.at(0).values.at(3), QStringLiteral("9"));
    }
};

QTEST_GUILESS_MAIN(SettingsSaverTest)
#include "test_settingssaver.moc"
