#include "app/shell/Program.h"

#include "app/Settings.h"
#include "app/StartupSequence.h"
#include "app/StartupWindow.h"
#include "browser/BrowserProfile.h"
#include "browser/BrowserScraping.h"
#include "browser/EmbeddedBrowser.h"
#include "contact/ContactLauncher.h"
#include "pelvanto/BuildConfig.h"
#include "platform/InstallLocation.h"
#include "platform/MachineIdentity.h"
#include "platform/WindowTitles.h"
#include "ui/AccountScan.h"
#include "ui/ContactController.h"
#include "ui/DropDownList.h"
#include "ui/FetchController.h"
#include "ui/MainTab.h"
#include "ui/MainWindow.h"
#include "ui/OnlineCheckController.h"
#include "ui/QtClipboard.h"
#include "ui/QtMessageBoxes.h"
#include "ui/RecordsController.h"
#include "ui/RecordsTab.h"
#include "ui/SettingsTab.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStandardPaths>
#include <QTimer>
#include <QWebEngineProfile>

namespace pelvanto::app {

// The startup sequence's view of the real main window.
class MainWindowStartup final : public StartupWindow
{
public:
    MainWindowStartup(ui::MainWindow& window, platform::WindowTitles& titles)
        : m_window(window), m_titles(titles)
    {
    }

    void setRecordsSearchDates(const QString& start, const QString& end) override
    {
        m_window.recordsTab()->rangeStartEdit()->setText(start);
        m_window.recordsTab()->rangeEndEdit()->setText(end);
    }
    void setDeleteDate(const QString& date) override
    {
        m_window.recordsTab()->deleteDateEdit()->setText(date);
    }
    void setCaption(const QString& caption) override { m_window.setWindowTitle(caption); }
    // Only sets a flag: the window object stays valid for the rest of the sequence, and start()
    // reads the flag afterwards. The window itself goes with Program.
    void destroy() override { m_destroyed = true; }
    void appendOpenDates(const QStringList& dates) override
    {
        m_window.mainTab()->openDateChooser()->addItems(dates);
    }
    void selectOpenDate(int index) override { m_window.mainTab()->openDateChooser()->setCurrentIndex(index); }
    void scanChatAccounts() override
    {
        ui::ScanAccounts(*m_window.mainTab()->chatAccountChooser(), m_titles);
    }
    // The index counts the entries scanChatAccounts put in the list, so the scan has to come
    // first.
    void selectChatAccount(int index) override
    {
        m_window.mainTab()->chatAccountChooser()->setCurrentIndex(index);
    }
    void navigateSideBrowser(const QString& address) override { m_window.sideBrowser()->Navigate(address); }
    SettingsControls settingsControls() const override { return m_window.settingsTab()->snapshot(); }
    void applySettingsControls(const SettingsControls& controls) override
    {
        m_window.settingsTab()->apply(controls);
    }

    // A small window of its own (the main window is not shown yet) with the caption and a status
    // line; it stays below message boxes.
    void showStartupStatus(const QString& text) override
    {
        // Made on the first call and reused later, so a startup that never waits creates no extra
        // window.
        if (!m_status) {
            m_status = std::make_unique<QLabel>();
            m_status->setObjectName(QStringLiteral("startupStatus"));
            m_status->setWindowFlag(Qt::Dialog);
            m_status->setAlignment(Qt::AlignCenter);
            m_status->setMinimumSize(320, 90);
        }
        // Read again on each call, so a caption set between two status texts shows up here too.
        m_status->setWindowTitle(m_window.windowTitle());
        m_status->setText(text);
        m_status->show();
    }
    void hideStartupStatus() override
    {
        // Hiding may be asked for before any status was shown; there is no label then.
        if (m_status)
            m_status->hide();
    }
    QWidget* startupStatus() const { return m_status.get(); }

    bool destroyed() const { return m_destroyed; }

private:
    ui::MainWindow& m_window;
    platform::WindowTitles& m_titles;
    bool m_destroyed = false;
    // The label has no Qt parent, so this pointer is its sole owner.
    std::unique_ptr<QLabel> m_status;
};

// Needs the application object: applicationFilePath() depends on it, and AppDataLocation is built
// from the application's names. For an executable /opt/shop/tool, absolutePath() gives /opt/shop
// and fileName() gives tool.
ProgramConfig ProgramConfig::FromBuild()
{
    const QFileInfo executable(QCoreApplication::applicationFilePath());
    ProgramConfig config;
    config.service = service::ServiceConfig::FromBuild();
    config.marketplace = contact::MarketplaceConfig::FromBuild();
    config.window = {QString::fromUtf8(buildconfig::SiteHost), QString::fromUtf8(buildconfig::BackofficeUrl)};
    config.installationId = platform::InstallationId();
    config.dataDirectory = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    // Installed in a system folder, the program keeps its store in the user's data folder only.
    config.programDirectory = platform::ProgramFilesFolder(executable.absolutePath(), config.dataDirectory);
    config.executableName = executable.fileName();
    return config;
}

// Members are initialised in the order the class declares them, so the profile reads m_config,
// because config has already been moved from, and exists before the window that receives it. A
// data directory /home/u/data puts the profile in /home/u/data/browser; an empty one passes an
// empty path, which gives an unnamed profile that keeps nothing on disk.
Program::Program(PlatformParts platform, ProgramConfig config)
    : m_platform(platform), m_config(std::move(config)),
      // One browser profile for the three browser boxes, kept in the user's data directory.
      m_profile(browser::MakeSharedProfile(m_config.dataDirectory.isEmpty()
                                               ? QString()
                                               : m_config.dataDirectory + QStringLiteral("/browser"))),
      m_window(
          std::make_unique<ui::MainWindow>(m_state, m_platform.desktop, m_config.window, m_profile.get()))
{
    // A part passed in is borrowed, while a fallback is owned by its unique_ptr; the raw pointer
    // names the one in use and is never null after this. The fallback boxes need the window, which
    // exists by now.
    m_boxes = m_platform.boxes;
    if (!m_boxes) {
        m_qtBoxes = std::make_unique<ui::QtMessageBoxes>(m_window.get());
        m_boxes = m_qtBoxes.get();
    }
    m_titles = m_platform.windowTitles;
    if (!m_titles) {
        m_ownTitles = std::make_unique<platform::X11WindowTitles>();
        m_titles = m_ownTitles.get();
    }
    // Comes last because the adapter keeps references to the window and to the titles chosen just
    // above.
    m_startupWindow = std::make_unique<MainWindowStartup>(*m_window, *m_titles);
}

Program::~Program()
{
    // The controllers, the fetch worker and the online checks use the store and the lists: they
    // go first.
    m_records.reset();
    // Released before m_contact, which it was given by reference.
    m_contactControls.reset();
    m_contact.reset();
    m_onlineChecks.reset();
    m_fetch.reset();
    // Saving reads the settings tab, so this must happen while the window still exists. Without a
    // pending change, as after a start() that returned false, it does nothing.
    flushSettings();
    m_scraping.reset();
    m_window.reset();
}

bool Program::start()
{
    // Filled by position, so the order must match the fields of StartupEnvironment. The window
    // serves as owner for late answers: it is destroyed before m_state, so none can arrive for a
    // state that is gone.
    StartupEnvironment env{m_state,
                           *m_startupWindow,
                           *m_boxes,
                           m_platform.clock,
                           m_platform.network,
                           m_platform.desktop,
                           m_store,
                           m_config.service,
                           m_config.marketplace,
                           m_config.installationId,
                           m_config.programDirectory,
                           m_config.dataDirectory,
                           m_config.executableName,
                           m_window.get()};
    // Either sign ends the program. Returning here leaves the controllers null, and the
    // destructor's resets accept that.
    if (StartupSequence(env) == StartupOutcome::EndProgram || m_startupWindow->destroyed())
        return false;

    ui::MainWindow& window = *m_window;
    m_settingsSave = std::make_unique<QTimer>();
    m_settingsSave->setSingleShot(true);
    m_settingsSave->setInterval(SettingsSaveDelayMs);
    QObject::connect(m_settingsSave.get(), &QTimer::timeout, &window, [this] { flushSettings(); });
    // Connected only after the startup sequence, so settings loaded and applied there cannot
    // schedule a save.
    QObject::connect(window.settingsTab(), &ui::SettingsTab::changed, &window, [this] { onSettingsChanged(); });
    // The caption callback captures a local reference, which binds to the MainWindow itself, so it
    // stays usable after start() returns.
    m_fetch = std::make_unique<ui::FetchController>(ui::FetchController::Dependencies{
        m_state, *window.mainTab(), *window.shopListModel(), *window.settingsTab(), *m_boxes,
        m_platform.clock, m_platform.network, m_store, m_config.service,
        [&window](const QString& caption) { window.setWindowTitle(caption); }});
    ui::ConnectAccountScans(window, *m_titles);
    m_onlineChecks = std::make_unique<ui::OnlineCheckController>(ui::OnlineCheckController::Dependencies{
        m_state, *window.mainTab(), *window.recordsTab(), *window.settingsTab(), *window.shopListModel(),
        *window.recordsListModel(), window, wangwang::OnlineRequestConfig{}});
    // Made once both controllers exist. Qt drops the connection when either is destroyed, so the
    // destructor need not disconnect it.
    QObject::connect(m_fetch.get(), &ui::FetchController::fetchFinished, m_onlineChecks.get(),
                     &ui::OnlineCheckController::keepFetchDisabledWhileChecking);
    m_scraping = std::make_unique<browser::BrowserScraping>(
        m_state, *window.shopListModel(), m_config.marketplace, *window.lookupBrowser(),
        *window.sideBrowser(), [&window] { window.ArmMemoryTrim(); });
    QObject::connect(window.mainTab()->queryShopsButton(), &QPushButton::clicked, m_scraping.get(),
                     &browser::BrowserScraping::QueryShopsClicked);

    platform::Clipboard* clipboard = m_platform.clipboard;
    if (clipboard == nullptr) {
        m_qtClipboard = std::make_unique<ui::QtClipboard>();
        clipboard = m_qtClipboard.get();
    }
    const contact::MarketplaceAddresses addresses(m_config.marketplace);
    // Made before the contact controller, which takes it by reference. Its callbacks look up
    // m_window when they run, not now.
    m_contact = std::make_unique<contact::ContactLauncher>(contact::ContactLauncher::Dependencies{
        m_state, m_store, m_platform.desktop, *clipboard, *m_boxes, addresses,
        [this] { m_window->sideBrowser()->MakeKeyboardTarget(m_state); },
        [this](const QString& address) { m_window->sideBrowser()->Navigate(address); }});
    m_contactControls = std::make_unique<ui::ContactController>(ui::ContactController::Dependencies{
        m_state, *window.mainTab(), *window.recordsTab(), *window.settingsTab(), *window.shopListModel(),
        *window.recordsListModel(), *m_boxes, *m_contact});
    m_records = std::make_unique<ui::RecordsController>(
        records::RecordsBrowser::Dependencies{
            m_state, m_store, *window.recordsListModel(), *m_boxes, m_platform.clock, addresses, {}, {}},
        *window.recordsTab(), *window.settingsTab());
    // A records page shown while "自动检测在线状态" is checked runs the records list's check.
    QObject::connect(m_records.get(), &ui::RecordsController::onlineCheckWanted, m_onlineChecks.get(),
                     [this] { m_onlineChecks->StartOnlineCheck(wangwang::CheckedList::RecordsList); });
    return true;
}

// Runs on every change: the state follows immediately, and only the write is delayed.
void Program::onSettingsChanged()
{
    StoreSettingsCopies(DeriveSettings(m_window->settingsTab()->snapshot()), m_state);
    m_settingsPending = true;
    // Starting a running timer begins its interval again. Changes at 0, 100 and 250 ms therefore
    // give a single write at 550 ms.
    m_settingsSave->start();
}

// Called by the timer, by the destructor and by outside callers. A pending change implies that the
// timer exists, since the flag is set only through the connection start() makes after creating it;
// the early return thus also covers calls before start().
void Program::flushSettings()
{
    if (!m_settingsPending)
        return;
    m_settingsPending = false;
    // Cancels the delayed write when the flush came early, so the timer does not fire for a change
    // already handed over.
    m_settingsSave->stop();
    // Takes the tab as it stands now, so one save covers every change since the last one.
    SaveSettings(m_store, m_window->settingsTab()->snapshot(), m_state);
}

} // namespace pelvanto::app
