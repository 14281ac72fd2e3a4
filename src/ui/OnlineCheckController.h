#pragma once

#include "wangwang/OnlineStatusChecker.h"

#include <QObject>

class QLabel;
class QWidget;

namespace pelvanto {
struct ProgramState;
}

namespace pelvanto::ui {

class MainTab;
class RecordsTab;
class ReportListModel;
class ReportListView;
class SettingsTab;

// The online checks of both lists as the window offers them: the two "更新在线" buttons, the
// records tab's "清除离线", the controls each run disables, and a progress line at the bottom of
// the window ("rows done / rows") that shows only while a run goes on. Lives on the UI thread.
class OnlineCheckController final : public QObject
{
    Q_OBJECT

public:
    struct Dependencies
    {
        ProgramState& state;
        MainTab& mainTab;
        RecordsTab& recordsTab;
        SettingsTab& settings;
        ReportListModel& shopList;
        ReportListModel& recordsList;
        QWidget& window; // the progress line's parent, sized along with it
        wangwang::OnlineRequestConfig requests;
    };

    explicit OnlineCheckController(Dependencies deps, QObject* parent = nullptr);
    ~OnlineCheckController() override;

    // What "更新在线" does, and what a freshly shown records page asks for when "自动检测在线状态"
    // is checked.
    wangwang::OnlineStatusChecker::StartResult StartOnlineCheck(wangwang::CheckedList list);

    // "清除离线": removes the offline rows of the records list. Refused (false) while a check runs,
    // because it moves rows under the running check.
    bool ClearOfflineRows();

    // Puts "获取店铺" back into the disabled state while the shop list is being checked (a fetch
    // that ends during a check enables it).
    void keepFetchDisabledWhileChecking();

    wangwang::OnlineStatusChecker& checker() { return m_checker; }
    QLabel* progressLine() const { return m_progressLine; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void onRunStarted(wangwang::CheckedList list);
    void onProgress(wangwang::CheckedList list, int done, int total);
    void onRunFinished(wangwang::CheckedList list);
    void setControlsEnabled(wangwang::CheckedList list, bool enabled);
    void placeProgressLine();

    Dependencies m_deps;
    wangwang::OnlineStatusChecker m_checker;
    QLabel* m_progressLine = nullptr;
};

} // namespace pelvanto::ui
