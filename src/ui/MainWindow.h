#pragma once

#include "browser/EmbeddedBrowser.h"
#include "ui/WindowConfig.h"

#include <QWidget>

#include <memory>

class QTabWidget;
class QTimer;
class QWebEngineProfile;

namespace pelvanto {
struct ProgramState;
}

namespace pelvanto::platform {
class Desktop;
class MemoryTrimmer;
} // namespace pelvanto::platform

namespace pelvanto::lists {
class ReportListModel;
}

namespace pelvanto::ui {

class BackofficeTab;
class HelpTab;
class MainTab;
class RecordsTab;
class ReportListView;
class SettingsTab;
class StatusLine;

// The program's only window: a plain top-level widget holding the tab control "选择夹1" with its
// five tabs, and, outside the tabs, the built-in browser "超文本浏览框2" and the lookup browser
// "超文本浏览框1" (to the right of the tabs, mostly beyond the window's right edge).
//
// Children are placed absolutely. Positions inside a tab are designed in the tab control's
// coordinates; each tab page starts at the tab control's (0, TabPageTop), so a control designed at
// (x, y) sits at page point (x, y - TabPageTop).
//
// Sizes the resize rule works with are outer (frame) sizes. Without a window manager frame and
// client coincide; with one, the window is sized at its first show so that the frame measures
// 1058 x 691.
class MainWindow : public QWidget
{
    Q_OBJECT

public:
    // state, desktop and the profile must outlive the window. The browser boxes make their
    // engines (and the profile its first call) when they are first needed (EmbeddedBrowser).
    MainWindow(ProgramState& state, platform::Desktop& desktop, const WindowConfig& config,
               browser::EmbeddedBrowser::ProfileSource profile, QWidget* parent = nullptr);
    MainWindow(ProgramState& state, platform::Desktop& desktop, const WindowConfig& config,
               QWebEngineProfile* profile, QWidget* parent = nullptr);
    ~MainWindow() override;

    QTabWidget* tabWidget() const { return m_tabs; }
    MainTab* mainTab() const { return m_mainTab; }
    RecordsTab* recordsTab() const { return m_recordsTab; }
    SettingsTab* settingsTab() const { return m_settingsTab; }
    HelpTab* helpTab() const { return m_helpTab; }
    BackofficeTab* backofficeTab() const { return m_backofficeTab; }

    browser::EmbeddedBrowser* sideBrowser() const { return m_sideBrowser; } // "超文本浏览框2"
    // Navigates the built-in browser once the window has been shown and painted (at once when it
    // has): bringing up the browser engine takes a noticeable moment, which the window's first
    // appearance does not wait for.
    void NavigateSideBrowserWhenShown(const QString& address);
    browser::EmbeddedBrowser* lookupBrowser() const { return m_lookupBrowser; } // "超文本浏览框1"
    browser::EmbeddedBrowser* backofficeBrowser() const;                        // "超文本浏览框3"

    lists::ReportListModel* shopListModel() const { return m_shopListModel; }
    lists::ReportListModel* recordsListModel() const { return m_recordsListModel; }
    ReportListView* shopListView() const;
    ReportListView* recordsListView() const;
    // The line at the bottom that tells what goes on beside the user (hidden while it is empty).
    StatusLine* statusLine() const { return m_statusLine; }

    // Starts or restarts the memory-trim timer: a repeating timer whose ticks return freed heap
    // memory to the system, on a thread of the trimmer's own (a trim of a large heap takes tens
    // of milliseconds, which the window must not wait for). The period is 3000 ms unless
    // usePeriod is set and periodMs is at least 1000. Arming again replaces the running timer;
    // it is never stopped.
    void ArmMemoryTrim(int periodMs = 0, bool usePeriod = false);
    QTimer* memoryTrimTimer() const { return m_memoryTrimTimer; }

signals:
    // The records tab became the current tab (its chat-account chooser is refilled then).
    void recordsTabShown();

protected:
    void resizeEvent(QResizeEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void moveEvent(QMoveEvent* event) override;

private:
    void applyResizeRule();
    void settleOuterSize();
    void centreOnScreen();
    void onCurrentTabChanged(int index);

    ProgramState& m_state;
    QTabWidget* m_tabs = nullptr;
    MainTab* m_mainTab = nullptr;
    RecordsTab* m_recordsTab = nullptr;
    SettingsTab* m_settingsTab = nullptr;
    HelpTab* m_helpTab = nullptr;
    BackofficeTab* m_backofficeTab = nullptr;
    browser::EmbeddedBrowser* m_sideBrowser = nullptr;
    browser::EmbeddedBrowser* m_lookupBrowser = nullptr;
    lists::ReportListModel* m_shopListModel = nullptr;
    lists::ReportListModel* m_recordsListModel = nullptr;
    StatusLine* m_statusLine = nullptr;
    QTimer* m_memoryTrimTimer = nullptr;
    std::unique_ptr<platform::MemoryTrimmer> m_memoryTrimmer;
    // Set once the window manager's frame is known and the design outer size was applied.
    bool m_outerSizeSettled = false;
    bool m_painted = false;
    QString m_sideBrowserAddress; // waits for the first paint
};

} // namespace pelvanto::ui
