#pragma once

#include "contact/MarketplaceAddresses.h"
#include "service/ServiceConfig.h"

#include <QString>

class QObject;

namespace pelvanto {
struct ProgramState;
}
namespace pelvanto::platform {
class Desktop;
class MessageBoxes;
class NetworkStatus;
class SystemClock;
} // namespace pelvanto::platform
namespace pelvanto::store {
class LocalStore;
}

namespace pelvanto::app {

class StartupWindow;

struct StartupEnvironment
{
    ProgramState& state;
    StartupWindow& window;
    platform::MessageBoxes& boxes;
    platform::SystemClock& clock;
    platform::NetworkStatus& network;
    platform::Desktop& desktop;
    store::LocalStore& store;
    service::ServiceConfig service;
    contact::MarketplaceConfig marketplace;
    QString installationId;
    QString programDirectory; // where the executable lives
    QString dataDirectory;    // the user's data directory, used when the program's is not writable
    QString executableName;   // file name with extension, no directory
    // Lives as long as state: answers that arrive after the sequence (the chat handler look-up)
    // are delivered through it. Null: the application object.
    QObject* owner = nullptr;
};

enum class StartupOutcome
{
    Ready,
    EndProgram
};

// Runs once on the UI thread after the main window and its controls exist and before it is first
// shown. EndProgram means the window was destroyed (no network and the user gave up, or the
// service did not answer) and the program ends without entering its event loop.
StartupOutcome StartupSequence(StartupEnvironment& env);

// The database file "shopdata.db": the existing one, looked for in the program's directory first,
// then in the data directory; when neither exists, a new one in the program's directory when that
// is writable, else in the data directory (created when missing).
QString ChooseDatabasePath(const QString& programDirectory, const QString& dataDirectory);

// The database password: the first 10 hex digits of the MD5 of the installation id. Built at
// every start, never stored.
QString DatabasePasswordFor(const QString& installationId);

} // namespace pelvanto::app
