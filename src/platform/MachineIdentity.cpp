#include "platform/MachineIdentity.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QSaveFile>
#include <QStandardPaths>

#include <openssl/evp.h>
#include <openssl/hmac.h>

namespace pelvanto::platform {
namespace {

// Fixed key of the keyed hash: ties the identifier to this application, so the same machine gives
// other programs a different value and the machine identifier cannot be looked up from it.
constexpr char InstallationKey[] = "Pelvanto installation identifier v1";

// Written as hexadecimal, 16 bytes give the 32 digits that isHex32() demands when the file is read
// back.
constexpr int FallbackBytes = 16;

QByteArray readFirstLine(const QString& path, qint64 maxSize = 256)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return file.readLine(maxSize).trimmed();
}

bool isHex32(const QByteArray& text, bool lowercaseOnly)
{
    static const QRegularExpression anyCase(QStringLiteral("^[0-9a-fA-F]{32}$"));
    static const QRegularExpression lowercase(QStringLiteral("^[0-9a-f]{32}$"));
    return (lowercaseOnly ? lowercase : anyCase).match(QString::fromLatin1(text)).hasMatch();
}

} // namespace

QByteArray MachineIdentifierFromText(const QByteArray& text)
{
    // Without a line break the whole text counts as the line.
    const QByteArray line = text.left(text.indexOf('\n') < 0 ? text.size() : text.indexOf('\n')).trimmed();
    if (!isHex32(line, false) || line == QByteArray(32, '0'))
        return {};
    // The case of the digits is kept, and the hash works on these bytes: "AB..." and "ab..." give
    // different installation ids.
    return line;
}

QByteArray MachineIdentifier()
{
#if defined(Q_OS_WIN)
    return {}; // the Windows build reads HKLM\SOFTWARE\Microsoft\Cryptography\MachineGuid
#else
    for (const QString& path :
         {QStringLiteral("/etc/machine-id"), QStringLiteral("/var/lib/dbus/machine-id")}) {
        // The order matters: if both files hold valid but different identifiers, the first decides
        // the id.
        const QByteArray id = MachineIdentifierFromText(readFirstLine(path));
        if (!id.isEmpty())
            return id;
    }
    return {};
#endif
}

QByteArray FallbackMachineIdentifier(const QString& file)
{
    const QByteArray kept = readFirstLine(file);
    // toHex() below writes lowercase only, so other content was not written here and is replaced.
    if (isHex32(kept, true))
        return kept;
    QByteArray bytes(FallbackBytes, Qt::Uninitialized);
    QRandomGenerator::system()->generate(bytes.begin(), bytes.end());
    const QByteArray id = bytes.toHex();
    QDir().mkpath(QFileInfo(file).absolutePath());
    QSaveFile out(file);
    if (out.open(QIODevice::WriteOnly)) {
        // QSaveFile replaces the old file only in commit(), so an interrupted write leaves no half
        // identifier behind.
        out.write(id + '\n');
        out.commit();
    }
    return id;
}

QString InstallationIdFrom(const QByteArray& machineIdentifier)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (HMAC(EVP_sha256(), InstallationKey, int(sizeof(InstallationKey) - 1),
             reinterpret_cast<const unsigned char*>(machineIdentifier.constData()),
             size_t(machineIdentifier.size()), digest, &length) == nullptr) {
        return {};
    }
    // The first 8 of the 32 digest bytes make the 16 characters.
    return QString::fromLatin1(QByteArray(reinterpret_cast<const char*>(digest), 8).toHex());
}

QString InstallationId(const QByteArray& machineIdentifier, const QString& fallbackFile)
{
    if (!machineIdentifier.isEmpty())
        return InstallationIdFrom(machineIdentifier);
    return InstallationIdFrom(FallbackMachineIdentifier(fallbackFile));
}

QString KeptInstallationId(const QByteArray& machineIdentifier, const QString& fallbackFile,
                           const QString& keptFile)
{
    static const QRegularExpression keptForm(QStringLiteral("^[0-9a-f]{16}$"));
    const QByteArray kept = readFirstLine(keptFile);
    if (keptForm.match(QString::fromLatin1(kept)).hasMatch())
        return QString::fromLatin1(kept);
    const QString id = InstallationId(machineIdentifier, fallbackFile);
    QDir().mkpath(QFileInfo(keptFile).absolutePath());
    QSaveFile out(keptFile);
    if (out.open(QIODevice::WriteOnly)) {
        out.write(id.toLatin1() + '\n');
        out.commit();
    }
    return id;
}

QString InstallationId()
{
    const QString config = QStandardPaths::writableLocation(QStandardPaths::AppConfigLocation);
    const QString data = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    return KeptInstallationId(MachineIdentifier(), QDir(config).filePath(QStringLiteral("installation-id")),
                              QDir(data).filePath(QStringLiteral("installation.id")));
}

} // namespace pelvanto::platform
