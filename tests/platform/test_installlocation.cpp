#include "platform/InstallLocation.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

using namespace pelvanto::platform;

// An installed program keeps its store in the user's data folder: root may write /usr/bin, but a
// packaged program must never leave files there. A program run from anywhere else (its build
// tree, a folder of its own) keeps its files beside itself as before.
class InstallLocationTest : public QObject
{
    Q_OBJECT

private slots:
    void programFilesFolder_data()
    {
        QTest::addColumn<QString>("programFolder");
        QTest::addColumn<bool>("installed");
        QTest::newRow("/usr/bin") << QStringLiteral("/usr/bin") << true;
        QTest::newRow("/usr/local/bin") << QStringLiteral("/usr/local/bin") << true;
        QTest::newRow("/bin, a link to /usr/bin here") << QStringLiteral("/bin") << true;
        QTest::newRow("/usr/games") << QStringLiteral("/usr/games") << true;
        QTest::newRow("trailing separator") << QStringLiteral("/usr/bin/") << true;
        QTest::newRow("dot-dot inside") << QStringLiteral("/usr/lib/../bin") << true;
        QTest::newRow("a folder of its own under /opt") << QStringLiteral("/opt/pelvanto/bin") << true;
        QTest::newRow("a name that only begins like /usr") << QStringLiteral("/usrx/bin") << false;
        QTest::newRow("a build tree") << QStringLiteral("BUILD") << false;
        QTest::newRow("a link to /usr/bin in a build tree") << QStringLiteral("LINK") << true;
        QTest::newRow("no folder") << QString() << false;
    }
    void programFilesFolder()
    {
        QFETCH(QString, programFolder);
        QFETCH(bool, installed);
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        if (programFolder == QLatin1String("BUILD")) {
            programFolder = dir.filePath(QStringLiteral("build/src/app"));
            QVERIFY(QDir().mkpath(programFolder));
        } else if (programFolder == QLatin1String("LINK")) {
            programFolder = dir.filePath(QStringLiteral("bin"));
            QVERIFY(QFile::link(QStringLiteral("/usr/bin"), programFolder));
        }
        const QString data = dir.filePath(QStringLiteral("home/.local/share/Pelvanto/Pelvanto"));
        QCOMPARE(IsSystemProgramFolder(programFolder), installed);
        QCOMPARE(ProgramFilesFolder(programFolder, data), installed ? data : programFolder);
    }
};

QTEST_GUILESS_MAIN(InstallLocationTest)
#include "test_installlocation.moc"
