#pragma once

#include <QByteArray>
#include <QString>

namespace pelvanto::platform {

// The machine's own identifier: /etc/machine-id (or /var/lib/dbus/machine-id) on Linux, the
// MachineGuid on Windows. Empty when none can be read.
QByteArray MachineIdentifier();

// The identifier in the text of a machine-id file: its first line when that is 32 hexadecimal
// digits, not all zero; empty otherwise (systemd writes "uninitialized" early in the boot, and
// images copied without one hold an empty file).
QByteArray MachineIdentifierFromText(const QByteArray& text);

// A random identifier kept in file for a machine without one of its own: the file's content when
// it holds 32 lowercase hexadecimal digits, else 16 new random bytes as hexadecimal, written to
// the file (its directory created). When the file cannot be written the new identifier serves
// this run only.
QByteArray FallbackMachineIdentifier(const QString& file);

// 16 lowercase hexadecimal characters that identify this installation to the service: an
// application-specific keyed hash (HMAC-SHA256) of the machine identifier, so the raw identifier
// never leaves the machine. Stable across runs on one installation. The derivation is pinned by
// a known-answer test: changing it locks every user out of their encrypted store.
QString InstallationIdFrom(const QByteArray& machineIdentifier);

// The machine identifier's installation id; without one, that of the fallback identifier kept
// in fallbackFile, so that such machines do not all share one id.
QString InstallationId(const QByteArray& machineIdentifier, const QString& fallbackFile);

// The installation id kept in keptFile, when it holds one (16 lowercase hexadecimal digits).
// Otherwise InstallationId(machineIdentifier, fallbackFile), which is then kept in keptFile (its directory made) and used from then on: the installation keeps its
// identity, and so the key of its store, when the machine identifier changes (a reinstalled
// system, a cloned machine). When keptFile cannot be written the derived id serves this run.
QString KeptInstallationId(const QByteArray& machineIdentifier, const QString& fallbackFile,
                           const QString& keptFile);

// This machine's installation id: kept as "installation.id" in the user's data directory for
// this application; the fallback identifier is kept as "installation-id" in its configuration
// directory.
QString InstallationId();

} // namespace pelvanto::platform
