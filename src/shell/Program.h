#pragma once

#include "contact/MarketplaceAddresses.h"
#include "core/ProgramState.h"
#include "service/ServiceConfig.h"
#include "store/LocalStore.h"
#include "ui/WindowConfig.h"

#include <QString>

#include <memory>

class QTimer;
class QWebEngineProfile;

namespace pelvanto::contact {
class ContactLauncher;
}
namespace pelvanto::platform {
class Clipboard;
class Desktop;
class MessageBoxes;
class NetworkStatus;
class SystemClock;
class WindowTitles;
} // namespace pelvanto::platform
namespace pelvanto::browser {
class BrowserScraping;
}
namespace pelvanto::store {
class StoreQueue;
}
namespace pelvanto::ui {
class ContactController;
class ExportController;
class FetchController;
class OnlineCheckController;
class MainWindow;
class QtClipboard;
class QtMessageBoxes;
class RecordsController;
} // namespace pelvanto::ui
namespace pelvanto::app {
class SettingsSaver;
}

namespace pelvanto::shell {

class MainWindowStartup;

// The operating-system facilities the program uses; main() passes the real ones, tests fakes.
struct PlatformParts
{
    platform::SystemClock& clock;
    platform::NetworkStatus& network;
    platform::Desktop& desktop;
    // Null: message boxes are shown with QMessageBox over the main window.
    platform::MessageBoxes* boxes = nullptr;
    // Null: the titles of the X11 display that DISPLAY names.
    platform::WindowTitles* windowTitles = nullptr;
    // Null: the system clipboard through QClipboard.
    platform::Clipboard* clipboard = nullptr;
};

struct ProgramConfig
{
    service::ServiceConfig service;
    contact::MarketplaceConfig marketplace;
    ui::WindowConfig window;
    QString installationId;
    QString programDirectory;
    QString dataDirectory;
    QString executableName;

    // The build's values, this installation's id and the running executable's place.
    static ProgramConfig FromBuild();
};

// The composition root: the program-wide state, the local store, the main window and the
// controllers behind its controls. Everything it makes is released when it is destroyed, in the
// reverse order of making (a fetch still running is abandoned first).
class Program
{
public:
    Program(PlatformParts platform, ProgramConfig config);
    ~Program();
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;

    // Runs the startup sequence, then connects the window's controls. False when the startup
    // ended the program: the window must not be shown then.
    bool start();

    ui::MainWindow& window() { return *m_window; }
    // Null until start() succeeded. The records page's automatic check goes through it.
    ui::OnlineCheckController* onlineChecks() { return m_onlineChecks.get(); }
    ProgramState& state() { return m_state; }
    store::LocalStore& store() { return m_store; }
    // The store's own thread, through which the window's statements go. Null before start().
    store::StoreQueue* storeQueue() { return m_storeQueue.get(); }
    // Null before start().
    ui::RecordsController* recordsController() { return m_records.get(); }
    // "导出CSV…" of both lists. Null before start().
    ui::ExportController* exportController() { return m_export.get(); }
    // The page reading of the lookup and built-in browsers. Null before start().
    browser::BrowserScraping* scraping() { return m_scraping.get(); }

    // What the status line says while writes wait for a store another program holds.
    static QString WaitingWritesText(int count);

private:
    QWebEngineProfile* browserProfile();

    PlatformParts m_platform;
    ProgramConfig m_config;
    ProgramState m_state;
    store::LocalStore m_store;
    std::unique_ptr<store::StoreQueue> m_storeQueue;
    std::unique_ptr<QWebEngineProfile> m_profile;
    std::unique_ptr<ui::MainWindow> m_window;
    std::unique_ptr<ui::QtMessageBoxes> m_qtBoxes;
    platform::MessageBoxes* m_boxes = nullptr;
    std::unique_ptr<MainWindowStartup> m_startupWindow;
    std::unique_ptr<ui::FetchController> m_fetch;
    std::unique_ptr<app::SettingsSaver> m_settings;
    std::unique_ptr<platform::WindowTitles> m_ownTitles;
    platform::WindowTitles* m_titles = nullptr;
    std::unique_ptr<ui::OnlineCheckController> m_onlineChecks;
    std::unique_ptr<browser::BrowserScraping> m_scraping;
    std::unique_ptr<ui::QtClipboard> m_qtClipboard;
    std::unique_ptr<contact::ContactLauncher> m_contact;
    std::unique_ptr<ui::ContactController> m_contactControls;
    std::unique_ptr<ui::RecordsController> m_records;
    std::unique_ptr<ui::ExportController> m_export;
};

// What the executable does before its application object exists: the attributes and names the
// window and the browser boxes need.
void PrepareApplication();

// What the executable does with its application object: the program with the real platform
// parts and the given configuration, its window shown, the event loop run. Returns the exit code.
int RunProgram(ProgramConfig config);

} // namespace pelvanto::shell
