#include "wangwang/OnlineStatusChecker.h"

#include "core/ProgramState.h"
#include "lists/ReportListModel.h"

#include <QMetaObject>

#include <climits>

namespace pelvanto::wangwang {
namespace {

// Bodies longer than the longest that means something ("在线" up to 5000 bytes) all read "未知".
constexpr qint64 LongestMeaningfulBody = 5000;

// Rows handed out per place on the wire: the pool holds the surplus ready, so a place that frees
// is refilled on the worker without waiting for the UI thread to hand out the next row.
constexpr int HandOutFactor = 2;

} // namespace

OnlineStatusChecker::OnlineStatusChecker(ProgramState& state, OnlineRequestConfig config, QObject* parent)
    : QObject(parent), m_state(state)
{
    m_pool = std::make_unique<OnlineRequestPool>(config, LongestMeaningfulBody,
                                                 [this] { m_uiThread.post([this] { drainCompleted(); }); });
}

OnlineStatusChecker::~OnlineStatusChecker()
{
    // The worker must be gone before the object its notifications are posted to.
    m_pool.reset();
    if (m_current) {
        m_state.OnlineCheckActive = false;
        m_state.OnlineCheckRunning = 0;
        m_state.OnlineCheckNextRow = 0;
    }
}

void OnlineStatusChecker::bindList(CheckedList list, lists::ReportListModel* model)
{
    BoundList& entry = bound(list);
    if (entry.model)
        disconnect(entry.model, nullptr, this, nullptr);
    entry.model = model;
    if (!model)
        return;
    // Rows that arrive during a run are handed out too; rows that leave may end it. Both are
    // looked at after the change is complete, never inside the model's notification.
    connect(model, &QAbstractItemModel::rowsInserted, this, &OnlineStatusChecker::scheduleDispatch);
    connect(model, &QAbstractItemModel::rowsRemoved, this,
            [this, list](const QModelIndex&, int first, int last) { rowsRemoved(list, first, last); });
    // An emptied list is reset: every row has gone.
    connect(model, &QAbstractItemModel::modelReset, this,
            [this, list] { rowsRemoved(list, 0, INT_MAX - 1); });
    // A list still being filled keeps its run open until its last rows have been checked.
    connect(model, &lists::ReportListModel::loadingChanged, this, &OnlineStatusChecker::scheduleDispatch);
}

int OnlineStatusChecker::rowsTotal() const
{
    if (!m_current)
        return 0;
    const lists::ReportListModel* model = m_lists[static_cast<std::size_t>(*m_current)].model;
    return model ? model->rows() : 0;
}

OnlineStatusChecker::StartResult OnlineStatusChecker::StartOnlineCheck(CheckedList list)
{
    if (m_current && *m_current != list) {
        m_queued = list;
        return StartResult::Queued;
    }
    const bool restart = m_current.has_value();
    ++m_generation;
    m_done = 0;
    m_state.OnlineCheckNextRow = 0;
    if (!restart) {
        m_current = list;
        m_state.OnlineCheckActive = true;
        m_state.OnlineCheckMaxThreads = SpecOf(list).maxInFlight;
        m_state.OnlineCheckRunning = 0;
        m_pool->setMaxActive(m_state.OnlineCheckMaxThreads);
        emit runStarted(list);
    }
    dispatch();
    return restart ? StartResult::Restarted : StartResult::Started;
}

void OnlineStatusChecker::rowsRemoved(CheckedList list, int first, int last)
{
    // Rows removed above the next row to hand out move it up with them: the row that comes
    // next is still the first one not handed out.
    if (m_current == list && first < m_state.OnlineCheckNextRow)
        m_state.OnlineCheckNextRow -= qMin(last + 1, m_state.OnlineCheckNextRow) - first;
    scheduleDispatch();
}

void OnlineStatusChecker::scheduleDispatch()
{
    if (!m_current || m_dispatchScheduled)
        return;
    m_dispatchScheduled = true;
    QMetaObject::invokeMethod(
        this,
        [this] {
            m_dispatchScheduled = false;
            dispatch();
        },
        Qt::QueuedConnection);
}

void OnlineStatusChecker::dispatch()
{
    if (!m_current || m_dispatching)
        return;
    m_dispatching = true;
    const CheckedList list = *m_current;
    const CheckedListSpec spec = SpecOf(list);
    BoundList& entry = bound(list);
    lists::ReportListModel* model = entry.model;
    const int rows = model ? model->rows() : 0;
    const int handOutLimit = m_state.OnlineCheckMaxThreads * HandOutFactor;
    while (m_state.OnlineCheckNextRow < rows && m_state.OnlineCheckRunning < handOutLimit) {
        const int row = m_state.OnlineCheckNextRow;
        ++m_state.OnlineCheckRunning;
        const quint64 id = m_nextId++;
        m_inFlight.insert(id, {QPersistentModelIndex(model->index(row, spec.onlineColumn)), m_generation});
        m_pool->submit(
            id, OnlineStatusRequestUrl(m_state.OnlineStatusUrl, model->cell(row, spec.nicknameColumn)));
        ++m_state.OnlineCheckNextRow;
    }
    m_dispatching = false;
    const bool moreRowsComing = model && model->isLoading();
    if (m_state.OnlineCheckRunning == 0 && m_state.OnlineCheckNextRow >= rows && !moreRowsComing) {
        finishRun();
        return;
    }
    publishProgress();
}

void OnlineStatusChecker::drainCompleted()
{
    const std::vector<OnlineRequestPool::Completed> completed = m_pool->takeCompleted();
    if (completed.empty() || !m_current)
        return;
    const CheckedList list = *m_current;
    lists::ReportListModel* model = bound(list).model;
    for (const OnlineRequestPool::Completed& answer : completed) {
        const auto found = m_inFlight.constFind(answer.id);
        if (found == m_inFlight.constEnd())
            continue;
        const InFlight request = *found;
        m_inFlight.erase(found);
        --m_state.OnlineCheckRunning;
        if (request.generation == m_generation)
            ++m_done;
        if (!model || !request.onlineCell.isValid() || request.onlineCell.model() != model)
            continue; // the row has left the list
        const int row = request.onlineCell.row();
        const int column = request.onlineCell.column();
        const OnlineVerdict verdict = VerdictForLength(answer.bodyLength);
        if (verdict.image >= 0 && verdict.imageFirst)
            model->setCellImage(row, column, verdict.image);
        model->setCell(row, column, verdict.text);
        if (verdict.image >= 0 && !verdict.imageFirst)
            model->setCellImage(row, column, verdict.image);
    }
    dispatch();
}

void OnlineStatusChecker::publishProgress()
{
    if (!m_current)
        return;
    const int total = rowsTotal();
    if (m_done == m_lastReportedDone && total == m_lastReportedTotal)
        return;
    m_lastReportedDone = m_done;
    m_lastReportedTotal = total;
    emit progressChanged(*m_current, m_done, total);
}

void OnlineStatusChecker::finishRun()
{
    const CheckedList list = *m_current;
    m_current.reset();
    m_inFlight.clear();
    m_lastReportedDone = -1;
    m_lastReportedTotal = -1;
    m_state.OnlineCheckActive = false;
    m_state.OnlineCheckNextRow = 0;
    m_state.OnlineCheckRunning = 0;
    emit runFinished(list);
    if (m_queued && !m_current) {
        const CheckedList next = *m_queued;
        m_queued.reset();
        StartOnlineCheck(next);
    }
}

} // namespace pelvanto::wangwang
