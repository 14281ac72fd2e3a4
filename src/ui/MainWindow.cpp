#include "ui/MainWindow.h"

#include "browser/EmbeddedBrowser.h"
#include "core/Caption.h"
#include "core/ProgramState.h"
#include "platform/MemoryTrim.h"
#include "ui/BackofficeTab.h"
#include "ui/HelpTab.h"
#include "ui/MainTab.h"
#include "ui/RecordsTab.h"
#include "ui/ReportListView.h"
#include "ui/ResizeLayout.h"
#include "ui/SettingsTab.h"
#include "ui/StatusLine.h"
#include "lists/ReportListModel.h"

#include <QGroupBox>
#include <QScreen>
#include <QTabBar>
#include <QTabWidget>
#include <QTimer>
#include <QWindow>

#include <utility>

namespace pelvanto::ui {

namespace {

constexpr int RecordsTabIndex = 1;
constexpr int BackofficeTabIndex = 4;
constexpr int DefaultMemoryTrimPeriodMs = 3000;
constexpr int ShortestMemoryTrimPeriodMs = 1000;

} // namespace

MainWindow::MainWindow(ProgramState& state, platform::Desktop& desktop, const WindowConfig& config,
                       QWebEngineProfile* profile, QWidget* parent)
    : MainWindow(state, desktop, config,
                 browser::EmbeddedBrowser::ProfileSource([profile] { return profile; }), parent)
{
}

MainWindow::MainWindow(ProgramState& state, platform::Desktop& desktop, const WindowConfig& config,
                       browser::EmbeddedBrowser::ProfileSource profile, QWidget* parent)
    : QWidget(parent), m_state(state)
{
    setWindowTitle(DefaultCaption());

    m_tabs = new QTabWidget(this);
    m_tabs->setObjectName(QStringLiteral("选择夹1"));
    // Without a pane frame and with a 23-pixel tab bar a page starts exactly at (0, TabPageTop).
    m_tabs->setDocumentMode(true);
    m_tabs->tabBar()->setStyleSheet(QStringLiteral("QTabBar::tab { height: %1px; }").arg(TabPageTop));
    m_tabs->setGeometry(4, 1, 1020, 639);

    m_mainTab = new MainTab;
    m_recordsTab = new RecordsTab;
    m_settingsTab = new SettingsTab;
    m_helpTab = new HelpTab(config.siteHost, desktop);
    m_backofficeTab = new BackofficeTab(profile, config.backofficeUrl);
    m_tabs->addTab(m_mainTab, QStringLiteral("　主界面　"));
    m_tabs->addTab(m_recordsTab, QStringLiteral("　取提记录　"));
    m_tabs->addTab(m_settingsTab, QStringLiteral("　软件设置　"));
    m_tabs->addTab(m_helpTab, QStringLiteral("　使用帮助　"));
    m_tabs->addTab(m_backofficeTab, QStringLiteral("　企业版后台　"));
    m_tabs->setCurrentIndex(0);

    // Created after the tabs, so that the views are gone before their models.
    m_shopListModel = new lists::ReportListModel(lists::ReportListModel::ShopListColumns(), this);
    m_recordsListModel = new lists::ReportListModel(lists::ReportListModel::RecordsListColumns(), this);
    m_mainTab->shopListView()->attach(m_shopListModel, &m_state);
    m_recordsTab->recordsListView()->attach(m_recordsListModel, &m_state);

    // Children of the window, not of a tab: they stay put whatever tab is shown and lie above the
    // tab control where they overlap it.
    m_sideBrowser = new browser::EmbeddedBrowser(profile, this);
    m_sideBrowser->setObjectName(QStringLiteral("超文本浏览框2"));
    m_sideBrowser->setGeometry(1018, 0, 238, 584);
    m_lookupBrowser = new browser::EmbeddedBrowser(profile, this);
    m_lookupBrowser->setObjectName(QStringLiteral("超文本浏览框1"));
    m_lookupBrowser->setGeometry(1089, 306, 119, 142);

    // Above the tab control and the browsers it overlaps.
    m_statusLine = new StatusLine(this);
    connect(m_mainTab->shopListView(), &ReportListView::sortRefused, m_statusLine, [this] {
        m_statusLine->showNotice(QStringLiteral("正在更新在线或查询店铺，完成后才能排序"));
    });

    m_memoryTrimTimer = new QTimer(this);
    m_memoryTrimTimer->setObjectName(QStringLiteral("内存_优化"));
    m_memoryTrimTimer->setSingleShot(false);
    m_memoryTrimmer = std::make_unique<platform::MemoryTrimmer>();
    connect(m_memoryTrimTimer, &QTimer::timeout, this, [this] { m_memoryTrimmer->requestTrim(); });

    connect(m_tabs, &QTabWidget::currentChanged, this, &MainWindow::onCurrentTabChanged);

    resize(DesignWindowWidth, DesignWindowHeight);
    centreOnScreen();
    applyResizeRule();
}

MainWindow::~MainWindow() = default;

browser::EmbeddedBrowser* MainWindow::backofficeBrowser() const
{
    return m_backofficeTab->browser();
}

ReportListView* MainWindow::shopListView() const
{
    return m_mainTab->shopListView();
}

ReportListView* MainWindow::recordsListView() const
{
    return m_recordsTab->recordsListView();
}

void MainWindow::ArmMemoryTrim(int periodMs, bool usePeriod)
{
    const bool ownPeriod = usePeriod && periodMs >= ShortestMemoryTrimPeriodMs;
    // start() on a running timer restarts it: there is only ever this one.
    m_memoryTrimTimer->start(ownPeriod ? periodMs : DefaultMemoryTrimPeriodMs);
}

void MainWindow::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    settleOuterSize();
    applyResizeRule();
}

void MainWindow::NavigateSideBrowserWhenShown(const QString& address)
{
    if (m_painted)
        m_sideBrowser->Navigate(address);
    else
        m_sideBrowserAddress = address;
}

void MainWindow::paintEvent(QPaintEvent* event)
{
    QWidget::paintEvent(event);
    if (m_painted)
        return;
    m_painted = true;
    // After this paint has reached the screen.
    QTimer::singleShot(0, this, [this] {
        if (!m_sideBrowserAddress.isEmpty())
            m_sideBrowser->Navigate(std::exchange(m_sideBrowserAddress, QString()));
    });
}

void MainWindow::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    settleOuterSize();
}

void MainWindow::moveEvent(QMoveEvent* event)
{
    QWidget::moveEvent(event);
    settleOuterSize();
}

void MainWindow::applyResizeRule()
{
    // Every figure is read from the outer size; frameGeometry() equals geometry() until the
    // window has a frame.
    QRect frame = frameGeometry();
    ResizeLayout layout = ComputeResizeLayout(frame.width(), frame.height());

    m_sideBrowser->resize(qMax(0, layout.sideBrowserWidth), m_sideBrowser->height());

    if (layout.raiseWindow && frame.height() < layout.windowHeight) {
        resize(width(), height() + layout.windowHeight - frame.height());
        // The later steps see the new height; until the platform has applied it, the rule's 500.
        frame = frameGeometry();
        layout = ComputeResizeLayout(frame.width(), frame.height());
    }

    m_sideBrowser->resize(m_sideBrowser->width(), layout.sideBrowserHeight);
    QGroupBox* panel = m_mainTab->panel();
    panel->move(panel->x(), layout.mainPanelTop - TabPageTop);
    ReportListView* list = m_mainTab->shopListView();
    list->resize(list->width(), layout.shopListHeight);
    m_tabs->resize(m_tabs->width(), layout.tabControlHeight);
}

void MainWindow::settleOuterSize()
{
    if (m_outerSizeSettled || !isVisible() || !windowHandle())
        return;
    const QMargins margins = windowHandle()->frameMargins();
    if (margins.isNull())
        return; // no frame known (yet): frame and client coincide
    m_outerSizeSettled = true;
    // Only the creation size is corrected; a size that someone already changed stays.
    if (size() != QSize(DesignWindowWidth, DesignWindowHeight))
        return;
    resize(DesignWindowWidth - margins.left() - margins.right(),
           DesignWindowHeight - margins.top() - margins.bottom());
    centreOnScreen();
}

void MainWindow::centreOnScreen()
{
    const QScreen* screen = this->screen();
    if (screen == nullptr)
        return;
    const QRect available = screen->availableGeometry();
    const QPoint frameTopLeft(available.x() + (available.width() - DesignWindowWidth) / 2,
                              available.y() + (available.height() - DesignWindowHeight) / 2);
    // Platforms differ in whether move() places the frame or the client area; correcting by the
    // frame's actual offset places the frame either way.
    move(pos() + frameTopLeft - frameGeometry().topLeft());
}

void MainWindow::onCurrentTabChanged(int index)
{
    if (index == RecordsTabIndex) {
        emit recordsTabShown();
    } else if (index == BackofficeTabIndex) {
        browser::EmbeddedBrowser* backoffice = backofficeBrowser();
        backoffice->MakeKeyboardTarget();
        backoffice->Navigate(backoffice->Address());
    }
}

} // namespace pelvanto::ui
