#pragma once

#include <QByteArray>
#include <QString>

namespace pelvanto::platform {

// The machine's own identifier: /etc/machine-id (or /var/lib/dbus/machine-id) on Linux, the
// MachineGuid on Windows. Empty when none can be read.
QByteArray MachineIdentifier();

// 16 lowercase hexadecimal characters that identify this installation to the service: an
// application-specific keyed hash of the machine identifier, so the raw identifier never leaves
// the machine. Stable across runs on one installation.
QString InstallationIdFrom(const QByteArray& machineIdentifier);
QString InstallationId();

} // namespace pelvanto::platform
