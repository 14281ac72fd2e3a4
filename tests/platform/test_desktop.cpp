#include "platform/Desktop.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

using namespace pelvanto::platform;

// A program started for a browser or a chat link gets its argument as one argv entry: no shell
// ever sees it, so quoting, substitutions and separators in a link stay text.
class DesktopTest : public QObject
{
    Q_OBJECT

private slots:
    void startProgramPassesTheArgumentVerbatim_data()
    {
        QTest::addColumn<QString>("argument");
        QTest::newRow("command separator") << QStringLiteral("http://a/?x=1; touch MARKER");
        QTest::newRow("substitution") << QStringLiteral("http://a/$(touch MARKER)`touch MARKER`");
        QTest::newRow("pipe and background") << QStringLiteral("a | touch MARKER & touch MARKER && b");
        QTest::newRow("quotes and glob") << QStringLiteral("\"a\" 'b' * ? ~ %41 $HOME");
        QTest::newRow("line break") << QStringLiteral("a\ntouch MARKER");
        QTest::newRow("Chinese text") << QStringLiteral("aliim:sendmsg?uid=cntaobao店主&touid=cntaobao店主");
    }

    void startProgramPassesTheArgumentVerbatim()
    {
        QFETCH(QString, argument);
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString marker = dir.filePath(QStringLiteral("MARKER"));
        const QString received = dir.filePath(QStringLiteral("received"));
        argument.replace(QLatin1String("MARKER"), marker);

        // The stand-in program writes its argument count and first argument; "$1" is quoted, so
        // the argument is not re-read here either.
        const QString program = dir.filePath(QStringLiteral("program"));
        QFile script(program);
        QVERIFY(script.open(QIODevice::WriteOnly));
        script.write("#!/bin/sh\nprintf '%s:%s' \"$#\" \"$1\" > '" + received.toUtf8() + ".tmp'\nmv '" +
                     received.toUtf8() + ".tmp' '" + received.toUtf8() + "'\n");
        script.close();
        QVERIFY(script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));

        RealDesktop desktop;
        QVERIFY(desktop.startProgram(program, argument));
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(received), 10000);
        QFile result(received);
        QVERIFY(result.open(QIODevice::ReadOnly));
        QCOMPARE(QString::fromUtf8(result.readAll()), QStringLiteral("1:") + argument);
        QVERIFY(!QFileInfo::exists(marker));
    }
};

QTEST_GUILESS_MAIN(DesktopTest)
#include "test_desktop.moc"
