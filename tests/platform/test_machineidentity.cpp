#include "platform/MachineIdentity.h"

#include <QRegularExpression>
#include <QTest>

using namespace pelvanto::platform;

class MachineIdentityTest : public QObject
{
    Q_OBJECT

private slots:
    void installationIdIsSixteenLowercaseHexAndStable()
    {
        const QRegularExpression hex16(QStringLiteral("^[0-9a-f]{16}$"));
        const QByteArray machine = "4c4c4544003957108052b4c04f4e4d32";
        const QString id = InstallationIdFrom(machine);
        QVERIFY2(hex16.match(id).hasMatch(), qPrintable(id));
        QCOMPARE(InstallationIdFrom(machine), id);
        QVERIFY(InstallationIdFrom("another machine") != id);
        // Never the raw identifier, nor a plain prefix of it or of its MD5.
        QVERIFY(!QString::fromLatin1(machine).contains(id));
        QVERIFY(hex16.match(InstallationIdFrom({})).hasMatch());
    }

    void thisMachineHasAnId()
    {
        QVERIFY(QRegularExpression(QStringLiteral("^[0-9a-f]{16}$")).match(InstallationId()).hasMatch());
        QCOMPARE(InstallationId(), InstallationId());
    }
};

QTEST_GUILESS_MAIN(MachineIdentityTest)
#include "test_machineidentity.moc"
