#include "platform/MachineIdentity.h"

#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

using namespace pelvanto::platform;

namespace {

bool isHex16(const QString& text)
{
    return QRegularExpression(QStringLiteral("^[0-9a-f]{16}$")).match(text).hasMatch();
}

// A file that cannot be opened yields a marker text, which tells it apart from an empty file and
// cannot pass for a kept identifier.
QByteArray fileContent(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

} // namespace

class MachineIdentityTest : public QObject
{
    Q_OBJECT

private slots:
    void installationIdKnownAnswers_data()
    {
        // Values computed outside this code base (HMAC-SHA256 with the application key, first 8
        // bytes as hex). A change here changes every user's store password.
        QTest::addColumn<QByteArray>("machine");
        // The rows stream plain literals, which QTest stores as QString, so the column must have
        // that type.
        QTest::addColumn<QString>("id");
        QTest::newRow("machine id") << QByteArray("4c4c4544003957108052b4c04f4e4d32") << "b5722bc63406820c";
        QTest::newRow("another machine id")
            << QByteArray("0f1e2d3c4b5a69788796a5b4c3d2e1f0") << "bf5123e482f8d8f1";
        QTest::newRow("empty") << QByteArray() << "0fe12bc5be46a95c";
    }
    void installationIdKnownAnswers()
    {
        QFETCH(QByteArray, machine);
        QFETCH(QString, id);
        QCOMPARE(InstallationIdFrom(machine), id);
        // Never the raw identifier, nor a part of it.
        QVERIFY(machine.isEmpty() || !QString::fromLatin1(machine).contains(id));
    }

    void machineIdentifierText_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<QByteArray>("identifier");
        QTest::newRow("systemd machine-id") << QByteArray("4c4c4544003957108052b4c04f4e4d32\n")
                                            << QByteArray("4c4c4544003957108052b4c04f4e4d32");
        // Upper-case digits are accepted and come back unchanged, not lowered.
        QTest::newRow("upper case") << QByteArray("4C4C4544003957108052B4C04F4E4D32")
                                    << QByteArray("4C4C4544003957108052B4C04F4E4D32");
        QTest::newRow("empty file") << QByteArray() << QByteArray();
        QTest::newRow("blank line") << QByteArray("\n") << QByteArray();
        QTest::newRow("early boot") << QByteArray("uninitialized\n") << QByteArray();
        // Right length and valid digits, so only a check of its own can reject this one.
        QTest::newRow("all zero") << QByteArray(32, '0') << QByteArray();
        // 31 digits, one short of the 32 required.
        QTest::newRow("too short") << QByteArray("4c4c4544003957108052b4c04f4e4d3") << QByteArray();
        QTest::newRow("not hexadecimal") << QByteArray("4c4c4544003957108052b4c04f4e4dzz") << QByteArray();
    }
    void machineIdentifierText()
    {
        QFETCH(QByteArray, text);
        QFETCH(QByteArray, identifier);
        QCOMPARE(MachineIdentifierFromText(text), identifier);
    }

    void machineWithoutIdentifierKeepsItsOwnRandomId()
    {
        QTemporaryDir home;
        // The folders in this path do not exist yet: InstallationId has to create them before it
        // can keep anything.
        const QString file = home.filePath(QStringLiteral("config/Pelvanto/installation-id"));
        // Every machine without an identifier would share this id, so the fallback must differ
        // from it.
        const QString shared = InstallationIdFrom({});

        const QString first = InstallationId({}, file);
        QVERIFY2(isHex16(first), qPrintable(first));
        QVERIFY(first != shared);
        const QByteArray kept = fileContent(file).trimmed();
        QVERIFY(
            QRegularExpression(QStringLiteral("^[0-9a-f]{32}$")).match(QString::fromLatin1(kept)).hasMatch());
        // The file holds the 32-digit identifier, not the id: the id is derived from it again at
        // each start.
        QCOMPARE(InstallationIdFrom(kept), first);

        // Later starts read the kept identifier.
        QCOMPARE(InstallationId({}, file), first);
        QCOMPARE(fileContent(file).trimmed(), kept);

        // Another machine (another user's configuration) gets another id.
        const QString other = InstallationId({}, home.filePath(QStringLiteral("other/installation-id")));
        QVERIFY(isHex16(other));
        QVERIFY(other != first);
        QVERIFY(other != shared);
    }

    void machineIdentifierWinsOverTheKeptOne()
    {
        QTemporaryDir home;
        const QString file = home.filePath(QStringLiteral("installation-id"));
        QCOMPARE(InstallationId("4c4c4544003957108052b4c04f4e4d32", file),
                 QStringLiteral("b5722bc63406820c"));
        // The machine's own identifier was enough, so nothing may be written.
        QVERIFY(!QFile::exists(file));
    }

    void damagedKeptIdentifierIsReplaced()
    {
        QTemporaryDir home;
        const QString file = home.filePath(QStringLiteral("installation-id"));
        {
            // The inner scope closes the file, so its text is on disk before InstallationId reads
            // it.
            QFile out(file);
            QVERIFY(out.open(QIODevice::WriteOnly));
            out.write("not an identifier\n");
        }
        const QString id = InstallationId({}, file);
        QVERIFY(isHex16(id));
        QVERIFY(id != InstallationIdFrom({}));
        // The same id again shows that the replacement was written to the file, not just returned.
        QCOMPARE(InstallationId({}, file), id);
    }

    void unwritableConfigurationStillGivesAnOwnId()
    {
        QTemporaryDir home;
        // A regular file stands where the path below needs a folder, so neither the folder nor the
        // file in it can be created.
        QFile plain(home.filePath(QStringLiteral("plain")));
        QVERIFY(plain.open(QIODevice::WriteOnly));
        plain.close();
        const QString file = home.filePath(QStringLiteral("plain/installation-id"));
        const QString first = InstallationId({}, file);
        QVERIFY(isHex16(first));
        QVERIFY(first != InstallationIdFrom({}));
        // With nothing kept, each call draws a new random identifier; the id is valid but does not
        // last.
        QVERIFY(InstallationId({}, file) != first);
    }

    // Once derived, the id is kept and used from then on: a changed machine identifier (a
    // reinstalled system, a cloned machine) keeps the installation's id, and so its store's key.
    // A kept file that holds no id is replaced by the derived one.
    void keptIdOutlivesAChangedMachineIdentifier()
    {
        QTemporaryDir home;
        const QString fallback = home.filePath(QStringLiteral("config/installation-id"));
        const QString kept = home.filePath(QStringLiteral("data/Pelvanto/installation.id"));
        const QByteArray before("4c4c4544003957108052b4c04f4e4d32");
        const QByteArray after("0f1e2d3c4b5a69788796a5b4c3d2e1f0");

        // An installation from before ids were kept: the derivation it always had.
        QCOMPARE(KeptInstallationId(before, fallback, kept), InstallationIdFrom(before));
        QCOMPARE(fileContent(kept).trimmed(), InstallationIdFrom(before).toLatin1());
        QCOMPARE(KeptInstallationId(after, fallback, kept), InstallationIdFrom(before));
        QCOMPARE(KeptInstallationId({}, fallback, kept), InstallationIdFrom(before));

        for (const QByteArray& damaged : {QByteArray("B5722BC63406820C\n"), QByteArray("b5722bc6\n"), QByteArray()}) {
            QFile out(kept);
            QVERIFY(out.open(QIODevice::WriteOnly | QIODevice::Truncate));
            out.write(damaged);
            out.close();
            QCOMPARE(KeptInstallationId(after, fallback, kept), InstallationIdFrom(after));
            QCOMPARE(fileContent(kept).trimmed(), InstallationIdFrom(after).toLatin1());
        }
    }

    void thisMachineHasAnId()
    {
        QTemporaryDir home;
        qputenv("XDG_CONFIG_HOME", QFile::encodeName(home.filePath(QStringLiteral("config"))));
        qputenv("XDG_DATA_HOME", QFile::encodeName(home.filePath(QStringLiteral("data"))));
        QVERIFY(isHex16(InstallationId()));
        QCOMPARE(InstallationId(), InstallationId());
    }
};

QTEST_GUILESS_MAIN(MachineIdentityTest)
#include "test_machineidentity.moc"
