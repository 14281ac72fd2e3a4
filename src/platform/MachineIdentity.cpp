#include "platform/MachineIdentity.h"

#include <QFile>

#include <openssl/evp.h>
#include <openssl/hmac.h>

namespace pelvanto::platform {
namespace {

// Fixed key of the keyed hash: ties the identifier to this application, so the same machine gives
// other programs a different value and the machine identifier cannot be looked up from it.
constexpr char InstallationKey[] = "Pelvanto installation identifier v1";

QByteArray readFirstLine(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return file.readLine(256).trimmed();
}

} // namespace

QByteArray MachineIdentifier()
{
#if defined(Q_OS_WIN)
    return {}; // the Windows build reads HKLM\SOFTWARE\Microsoft\Cryptography\MachineGuid
#else
    QByteArray id = readFirstLine(QStringLiteral("/etc/machine-id"));
    if (id.isEmpty())
        id = readFirstLine(QStringLiteral("/var/lib/dbus/machine-id"));
    return id;
#endif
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
    return QString::fromLatin1(QByteArray(reinterpret_cast<const char*>(digest), 8).toHex());
}

QString InstallationId()
{
    return InstallationIdFrom(MachineIdentifier());
}

} // namespace pelvanto::platform
