#include "ui/OnlineCheckController.h"

#include "core/ProgramState.h"
#include "ui/MainTab.h"
#include "ui/RecordsTab.h"
#include "ui/ReportListView.h"
#include "ui/SettingsTab.h"
#include "ui/model/ReportListModel.h"

#include <QEvent>
#include <QLabel>
#include <QPushButton>

namespace pelvanto::ui {
namespace {

constexpr int ProgressLineHeight = 18;
constexpr int ProgressLineLeft = 4;
constexpr int ProgressLineWidth = 1020; // the tab control's width

} // namespace

OnlineCheckController::OnlineCheckController(Dependencies deps, QObject* parent)
    : QObject(parent), m_deps(deps), m_checker(deps.state, deps.requests)
{
    m_checker.bindList(wangwang::CheckedList::ShopList, &m_deps.shopList,
                       m_deps.mainTab.shopListView()->selectionModel());
    m_checker.bindList(wangwang::CheckedList::RecordsList, &m_deps.recordsList,
                       m_deps.recordsTab.recordsListView()->selectionModel());

    m_progressLine = new QLabel(&m_deps.window);
    m_progressLine->setObjectName(QStringLiteral("onlineCheckProgress"));
    m_progressLine->setAutoFillBackground(true);
    m_progressLine->setIndent(4);
    m_progressLine->hide();
    m_deps.window.installEventFilter(this);
    placeProgressLine();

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
    m_deps.window.removeEventFilter(this);
}

wangwang::OnlineStatusChecker::StartResult OnlineCheckController::StartOnlineCheck(wangwang::CheckedList list)
{
    return m_checker.StartOnlineCheck(list);
}

bool OnlineCheckController::ClearOfflineRows()
{
    if (m_checker.isRunning())
        return false;
    wangwang::ClearOfflineRows(m_deps.recordsList);
    return true;
}

void OnlineCheckController::keepFetchDisabledWhileChecking()
{
    if (m_checker.runningList() == wangwang::CheckedList::ShopList)
        m_deps.mainTab.fetchButton()->setEnabled(false);
}

void OnlineCheckController::onRunStarted(wangwang::CheckedList list)
{
    setControlsEnabled(list, false);
    onProgress(list, 0, m_checker.rowsTotal());
    m_progressLine->show();
    m_progressLine->raise();
}

void OnlineCheckController::onProgress(wangwang::CheckedList list, int done, int total)
{
    const QString listName =
        list == wangwang::CheckedList::ShopList ? QStringLiteral("主界面") : QStringLiteral("取提记录");
    m_progressLine->setText(QStringLiteral("%1 更新在线：%2 / %3").arg(listName).arg(done).arg(total));
}

void OnlineCheckController::onRunFinished(wangwang::CheckedList list)
{
    setControlsEnabled(list, true);
    m_progressLine->clear();
    m_progressLine->hide();
    if (list == wangwang::CheckedList::RecordsList && m_deps.settings.snapshot().clearOffline)
        wangwang::ClearOfflineRows(m_deps.recordsList);
}

void OnlineCheckController::setControlsEnabled(wangwang::CheckedList list, bool enabled)
{
    if (list == wangwang::CheckedList::ShopList) {
        m_deps.mainTab.updateOnlineButton()->setEnabled(enabled);
        // A fetch that is still running keeps its button disabled until it ends.
        m_deps.mainTab.fetchButton()->setEnabled(enabled && m_deps.state.FetchThread.isNull());
        m_deps.mainTab.openNButton()->setEnabled(enabled);
        return;
    }
    RecordsTab& tab = m_deps.recordsTab;
    for (QPushButton* button :
         {tab.firstPageButton(), tab.previousPageButton(), tab.nextPageButton(), tab.lastPageButton(),
          tab.searchButton(), tab.allButton(), tab.updateOnlineButton(), tab.clearDataButton()})
        button->setEnabled(enabled);
}

bool OnlineCheckController::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == &m_deps.window && event->type() == QEvent::Resize)
        placeProgressLine();
    return QObject::eventFilter(watched, event);
}

void OnlineCheckController::placeProgressLine()
{
    m_progressLine->setGeometry(ProgressLineLeft, m_deps.window.height() - ProgressLineHeight,
                                ProgressLineWidth, ProgressLineHeight);
}

} // namespace pelvanto::ui
