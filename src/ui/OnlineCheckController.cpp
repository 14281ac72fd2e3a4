#include "ui/OnlineCheckController.h"

#include "core/ProgramState.h"
#include "ui/MainTab.h"
#include "ui/RecordsTab.h"
#include "ui/ReportListView.h"
#include "ui/SettingsTab.h"
#include "ui/StatusLine.h"
#include "lists/ReportListModel.h"

#include <QPushButton>

namespace pelvanto::ui {

OnlineCheckController::OnlineCheckController(Dependencies deps, QObject* parent)
    : QObject(parent), m_deps(deps), m_checker(deps.state, deps.requests)
{
    m_checker.bindList(wangwang::CheckedList::ShopList, &m_deps.shopList);
    m_checker.bindList(wangwang::CheckedList::RecordsList, &m_deps.recordsList);

    connect(m_deps.mainTab.updateOnlineButton(), &QPushButton::clicked, this,
            [this] { StartOnlineCheck(wangwang::CheckedList::ShopList); });
    connect(m_deps.recordsTab.updateOnlineButton(), &QPushButton::clicked, this,
            [this] { StartOnlineCheck(wangwang::CheckedList::RecordsList); });
    connect(m_deps.recordsTab.clearOfflineButton(), &QPushButton::clicked, this,
            &OnlineCheckController::ClearOfflineRows);

    connect(&m_checker, &wangwang::OnlineStatusChecker::runStarted, this,
            &OnlineCheckController::onRunStarted);
    connect(&m_checker, &wangwang::OnlineStatusChecker::progressChanged, this,
            &OnlineCheckController::onProgress);
    connect(&m_checker, &wangwang::OnlineStatusChecker::runFinished, this,
            &OnlineCheckController::onRunFinished);
}

OnlineCheckController::~OnlineCheckController()
{
    m_deps.statusLine.setMessage(StatusLine::Topic::OnlineCheck, {});
}

wangwang::OnlineStatusChecker::StartResult OnlineCheckController::StartOnlineCheck(wangwang::CheckedList list)
{
    const auto running = m_checker.runningList();
    const auto result = m_checker.StartOnlineCheck(list);
    if (result == wangwang::OnlineStatusChecker::StartResult::Queued && running)
        m_deps.statusLine.showNotice(QueuedCheckText(*running, list));
    return result;
}

QString OnlineCheckController::QueuedCheckText(wangwang::CheckedList running, wangwang::CheckedList queued)
{
    auto name = [](wangwang::CheckedList list) {
        return list == wangwang::CheckedList::ShopList ? QStringLiteral("主界面") : QStringLiteral("取提记录");
    };
    return QStringLiteral("%1正在更新在线，%2的检测将在其后开始").arg(name(running), name(queued));
}

QString OnlineCheckController::ClearOfflineRefusedText()
{
    return QStringLiteral("取提记录正在更新在线，检测完成后才能清除离线");
}

bool OnlineCheckController::ClearOfflineRows()
{
    if (m_checker.runningList() == wangwang::CheckedList::RecordsList) {
        m_deps.statusLine.showNotice(ClearOfflineRefusedText());
        return false;
    }
    wangwang::ClearOfflineRows(m_deps.recordsList);
    return true;
}

void OnlineCheckController::onRunStarted(wangwang::CheckedList list)
{
    setControlsEnabled(list, false);
    onProgress(list, 0, m_checker.rowsTotal());
}

void OnlineCheckController::onProgress(wangwang::CheckedList list, int done, int total)
{
    const QString listName =
        list == wangwang::CheckedList::ShopList ? QStringLiteral("主界面") : QStringLiteral("取提记录");
    m_deps.statusLine.setMessage(StatusLine::Topic::OnlineCheck,
                                 QStringLiteral("%1 更新在线：%2 / %3").arg(listName).arg(done).arg(total));
}

void OnlineCheckController::onRunFinished(wangwang::CheckedList list)
{
    setControlsEnabled(list, true);
    m_deps.statusLine.setMessage(StatusLine::Topic::OnlineCheck, {});
    if (list == wangwang::CheckedList::RecordsList && m_deps.settings.snapshot().clearOffline)
        wangwang::ClearOfflineRows(m_deps.recordsList);
}

void OnlineCheckController::setControlsEnabled(wangwang::CheckedList list, bool enabled)
{
    if (list == wangwang::CheckedList::ShopList) {
        m_deps.mainTab.updateOnlineButton()->setEnabled(enabled);
        // A fetch that is still running keeps its button disabled until it ends.
        m_deps.mainTab.fetchButtonRule().setShopListChecked(!enabled);
        m_deps.mainTab.openNButton()->setEnabled(enabled);
        return;
    }
    RecordsTab& tab = m_deps.recordsTab;
    for (QPushButton* button :
         {tab.firstPageButton(), tab.previousPageButton(), tab.nextPageButton(), tab.lastPageButton(),
          tab.searchButton(), tab.allButton(), tab.updateOnlineButton(), tab.clearDataButton()})
        button->setEnabled(enabled);
}

} // namespace pelvanto::ui
