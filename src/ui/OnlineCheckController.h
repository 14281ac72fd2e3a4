#pragma once

#include "wangwang/OnlineStatusChecker.h"

#include <QObject>

namespace pelvanto {
struct ProgramState;
}

namespace pelvanto::lists {
class ReportListModel;
}

namespace pelvanto::ui {

class MainTab;
class RecordsTab;
class ReportListView;
class SettingsTab;
class StatusLine;

// The online checks of both lists as the window offers them: the two "更新在线" buttons, the
// records tab's "清除离线", the controls each run disables, and the run's progress ("rows done /
// rows") on the window's status line while it goes on. Lives on the UI thread.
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
        lists::ReportListModel& shopList;
        lists::ReportListModel& recordsList;
        StatusLine& statusLine;
        wangwang::OnlineRequestConfig requests;
    };

    explicit OnlineCheckController(Dependencies deps, QObject* parent = nullptr);
    ~OnlineCheckController() override;

    // What "更新在线" does, and what a freshly shown records page asks for when "自动检测在线状态"
    // is checked.
    wangwang::OnlineStatusChecker::StartResult StartOnlineCheck(wangwang::CheckedList list);

    // "清除离线": removes the offline rows of the records list. Refused (false), with the reason on
    // the status line, while the records list is being checked, because it would move rows under
    // that check; a check of the shop list never touches those rows and does not stop it.
    bool ClearOfflineRows();


    wangwang::OnlineStatusChecker& checker() { return m_checker; }

    // What the status line says when "清除离线" is refused.
    static QString ClearOfflineRefusedText();
    // What the status line says when a check waits for the other list's check to end.
    static QString QueuedCheckText(wangwang::CheckedList running, wangwang::CheckedList queued);

private:
    void onRunStarted(wangwang::CheckedList list);
    void onProgress(wangwang::CheckedList list, int done, int total);
    void onRunFinished(wangwang::CheckedList list);
    void setControlsEnabled(wangwang::CheckedList list, bool enabled);

    Dependencies m_deps;
    wangwang::OnlineStatusChecker m_checker;
};

} // namespace pelvanto::ui
