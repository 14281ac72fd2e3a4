#include "shell/Program.h"

#include "app/Settings.h"
#include "app/SettingsSaver.h"
#include "app/StartupSequence.h"
#include "app/StartupWindow.h"
#include "browser/BrowserProfile.h"
#include "browser/BrowserScraping.h"
#include "browser/EmbeddedBrowser.h"
#include "contact/ContactLauncher.h"
#include "pelvanto/BuildConfig.h"
#include "platform/Desktop.h"
#include "platform/InstallLocation.h"
#include "platform/MachineIdentity.h"
#include "platform/NetworkStatus.h"
#include "platform/SystemClock.h"
#include "platform/WindowTitles.h"
#include "store/StoreQueue.h"
#include "store/WriteJournal.h"
#include "ui/AccountScan.h"
#include "ui/ContactController.h"
#include "ui/DropDownList.h"
#include "ui/ExportController.h"
#include "ui/FetchController.h"
#include "ui/MainTab.h"
#include "ui/MainWindow.h"
#include "ui/OnlineCheckController.h"
#include "ui/QtClipboard.h"
#include "ui/QtMessageBoxes.h"
#include "ui/RecordsController.h"
#include "ui/RecordsTab.h"
#include "ui/SettingsTab.h"
#include "ui/StatusLine.h"
#include "ui/Translations.h"

#include <QApplication>
#include <QCoreApplication>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStandardPaths>
#include <QTimer>
#include <QWebEngineProfile>

namespace pelvanto::shell {

// The startup sequence's view of the real main window.
class MainWindowStartup final : public app::StartupWindow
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
    void selectChatAccount(int index) override
    {
        m_window.mainTab()->chatAccountChooser()->setCurrentIndex(index);
    }
    void navigateSideBrowser(const QString& address) override
    {
        m_window.NavigateSideBrowserWhenShown(address);
    }
    SettingsControls settingsControls() const override { return m_window.settingsTab()->snapshot(); }
    void applySettingsControls(const SettingsControls& controls) override
    {
        m_window.settingsTab()->apply(controls);
    }

    // A small window of its own (the main window is not shown yet) with the caption and a status
    // line; it stays below message boxes.
    void showStartupStatus(const QString& text) override
    {
        if (!m_status) {
            m_status = std::make_unique<QLabel>();
            // While the network steps run, the window's thread mostly waits: once the status window
            // has been painted, the main window makes its native window and styles its controls,
            // so that showing it later is quicker. It stays unmapped until then.
            m_status->installEventFilter(&m_prepareAfterPaint);
            m_status->setObjectName(QStringLiteral("startupStatus"));
            m_status->setWindowFlag(Qt::Dialog);
            m_status->setAlignment(Qt::AlignCenter);
            m_status->setMinimumSize(320, 90);
        }
        m_status->setWindowTitle(m_window.windowTitle());
        m_status->setText(text);
        m_status->show();
    }
    void hideStartupStatus() override
    {
        if (m_status)
            m_status->hide();
    }
    QWidget* startupStatus() const { return m_status.get(); }

    bool destroyed() const { return m_destroyed; }

private:
    // Readies the main window once, after the first paint of the object it watches.
    class PrepareAfterPaint final : public QObject
    {
    public:
        explicit PrepareAfterPaint(ui::MainWindow& window) : m_window(window) {}
        bool eventFilter(QObject* watched, QEvent* event) override
        {
            if (event->type() == QEvent::Paint) {
                watched->removeEventFilter(this);
                QTimer::singleShot(0, &m_window, [window = &m_window] {
                    window->winId();
                    window->ensurePolished();
                });
            }
            return false;
        }

    private:
        ui::MainWindow& m_window;
    };

    ui::MainWindow& m_window;
    PrepareAfterPaint m_prepareAfterPaint{m_window};
    platform::WindowTitles& m_titles;
    bool m_destroyed = false;
    std::unique_ptr<QLabel> m_status;
};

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

Program::Program(PlatformParts platform, ProgramConfig config)
    : m_platform(platform), m_config(std::move(config)),
      // The boxes make their engines when they are first needed; the first of them makes the
      // profile (bringing up the browser engine takes a noticeable moment).
      m_window(std::make_unique<ui::MainWindow>(m_state, m_platform.desktop, m_config.window,
                                                [this] { return browserProfile(); }))
{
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
    m_startupWindow = std::make_unique<MainWindowStartup>(*m_window, *m_titles);
}

QWebEngineProfile* Program::browserProfile()
{
    // One browser profile for the three browser boxes, kept in the user's data directory.
    if (!m_profile)
        m_profile = browser::MakeSharedProfile(m_config.dataDirectory.isEmpty()
                                                   ? QString()
                                                   : m_config.dataDirectory + QStringLiteral("/browser"));
    return m_profile.get();
}

Program::~Program()
{
    // The controllers, the fetch worker and the online checks use the store and the lists: they
    // go first.
    m_export.reset();
    m_records.reset();
    m_contactControls.reset();
    m_contact.reset();
    m_onlineChecks.reset();
    m_fetch.reset();
    // A settings change still waiting for quiet goes to the store, which keeps it.
    if (m_settings)
        m_settings->flush();
    m_settings.reset();
    // Runs what is queued and writes what waits for the file, then ends the store's thread.
    m_storeQueue.reset();
    m_scraping.reset();
    m_window.reset();
}

bool Program::start()
{
    app::StartupEnvironment env{m_state,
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
    if (app::StartupSequence(env) == app::StartupOutcome::EndProgram || m_startupWindow->destroyed())
        return false;

    ui::MainWindow& window = *m_window;
    // What another program's lock keeps out of the store waits in the journal beside it.
    m_storeQueue = std::make_unique<store::StoreQueue>(
        m_store, std::make_unique<store::WriteJournal>(m_state.DatabasePath, m_state.DatabasePassword));
    QObject::connect(m_storeQueue.get(), &store::StoreQueue::waitingWritesChanged, &window,
                     [&window](int count) {
                         window.statusLine()->setMessage(ui::StatusLine::Topic::Store,
                                                         count > 0 ? WaitingWritesText(count) : QString());
                     });
    m_settings = std::make_unique<app::SettingsSaver>(
        m_state, [&window] { return window.settingsTab()->snapshot(); },
        [queue = m_storeQueue.get()](store::StoreWrite write) { queue->write(std::move(write)); });
    QObject::connect(window.settingsTab(), &ui::SettingsTab::changed, m_settings.get(), &app::SettingsSaver::changed);
    m_fetch = std::make_unique<ui::FetchController>(ui::FetchController::Dependencies{
        m_state, *window.mainTab(), *window.shopListModel(), *window.settingsTab(), *m_boxes,
        m_platform.clock, m_platform.network, *m_storeQueue, m_config.service,
        [&window](const QString& caption) { window.setWindowTitle(caption); }, window.statusLine()});
    ui::ConnectAccountScans(window, *m_titles);
    m_onlineChecks = std::make_unique<ui::OnlineCheckController>(ui::OnlineCheckController::Dependencies{
        m_state, *window.mainTab(), *window.recordsTab(), *window.settingsTab(), *window.shopListModel(),
        *window.recordsListModel(), *window.statusLine(), wangwang::OnlineRequestConfig{}});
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
    m_contact = std::make_unique<contact::ContactLauncher>(contact::ContactLauncher::Dependencies{
        m_state, *m_storeQueue, m_platform.desktop, *clipboard, *m_boxes, addresses,
        [this] { m_window->sideBrowser()->MakeKeyboardTarget(); },
        [this](const QString& address) { m_window->sideBrowser()->Navigate(address); },
        [&window](const QString& text) { window.statusLine()->showNotice(text); },
        [this](int row) { m_scraping->scraper().RememberVisit(row); }});
    m_contactControls = std::make_unique<ui::ContactController>(ui::ContactController::Dependencies{
        m_state, *window.mainTab(), *window.recordsTab(), *window.settingsTab(), *window.shopListModel(),
        *window.recordsListModel(), *m_boxes, *m_contact});
    m_records = std::make_unique<ui::RecordsController>(
        records::RecordsPager::Dependencies{
            m_state,
            *m_storeQueue,
            *window.recordsListModel(),
            *m_boxes,
            m_platform.clock,
            addresses,
            {},
            {},
            records::RecordsPager::DefaultBatchRows,
            [&window](const QString& text) { window.statusLine()->showNotice(text); }},
        *window.recordsTab(), *window.settingsTab());
    m_export = std::make_unique<ui::ExportController>(ui::ExportController::Dependencies{
        *window.shopListView(), *m_contactControls->copyMenu(), *window.recordsListView(), *m_boxes,
        m_platform.clock, addresses, window.statusLine(), {}});
    // A records page shown while "自动检测在线状态" is checked runs the records list's check.
    QObject::connect(m_records.get(), &ui::RecordsController::onlineCheckWanted, m_onlineChecks.get(),
                     [this] { m_onlineChecks->StartOnlineCheck(wangwang::CheckedList::RecordsList); });
    return true;
}

QString Program::WaitingWritesText(int count)
{
    return QStringLiteral("本地数据库正被其他程序占用：%1 项改动尚未保存，稍后自动重试").arg(count);
}

void PrepareApplication()
{
    // The browser boxes share GPU contexts with the window; this must precede the application.
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QApplication::setApplicationName(QStringLiteral("Pelvanto"));
    QApplication::setOrganizationName(QStringLiteral("Pelvanto"));
}

int RunProgram(ProgramConfig config)
{
    ui::InstallChineseTranslations(*QCoreApplication::instance());
    platform::RealSystemClock clock;
    platform::RealNetworkStatus network;
    platform::RealDesktop desktop;
    Program program({clock, network, desktop}, std::move(config));
    if (!program.start())
        return 0;
    program.window().show();
    return QApplication::exec();
}

} // namespace pelvanto::shell
