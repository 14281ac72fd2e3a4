#pragma once

#include "core/ThreadMailbox.h"
#include "wangwang/OnlineRequestPool.h"
#include "wangwang/OnlineStatusRules.h"

#include <QHash>
#include <QObject>
#include <QPersistentModelIndex>
#include <QPointer>

#include <array>
#include <memory>
#include <optional>

namespace pelvanto {
struct ProgramState;
}
namespace pelvanto::lists {
class ReportListModel;
}

namespace pelvanto::wangwang {

// The online check of a report list: every row's nickname is asked about at the online-status
// endpoint and the row's online cell reads "在线", "离线" or "未知".
//
// Dispatch happens on the UI thread, which owns the lists: rows are handed out top to bottom
// (the row count read afresh each time, so rows added during a run are checked too, and a run
// over a list that is still being filled lasts until its last rows are checked). The check never
// touches a list's selection, current row or scroll position: the user works the list while it
// runs, and every action acts on the row the user chose. The requests run on the request pool's
// one worker thread with at most the list's limit (10 or 30) on the wire at once; the checker
// keeps up to as many again handed out and waiting there, so that a freed place is refilled
// without a trip through the UI thread. Answers come back to the UI thread in batches, where the
// cells are written. ProgramState's run fields mirror the run: OnlineCheckActive is set,
// OnlineCheckMaxThreads the limit, OnlineCheckRunning the rows handed out and not yet answered,
// OnlineCheckNextRow the next row to hand out. As the UI thread alone touches them they need no
// lock.
//
// One run at a time, shared by both lists:
// - asking for the list that is being checked (the records tab shows a new page while its check
//   runs) restarts the run from the top of the list as it now is;
// - asking for the other list queues it: its run starts as soon as the current one has ended.
// A row that leaves the list while its request is in flight is not written: answers follow their
// rows, never row numbers; rows removed above the next row to hand out skip no row below them.
class OnlineStatusChecker : public QObject
{
    Q_OBJECT

public:
    enum class StartResult
    {
        Started,
        Restarted,
        Queued
    };

    // state must outlive the checker.
    explicit OnlineStatusChecker(ProgramState& state, OnlineRequestConfig config = {},
                                 QObject* parent = nullptr);
    ~OnlineStatusChecker() override;

    // The model of a list; it stays owned by the caller.
    void bindList(CheckedList list, lists::ReportListModel* model);

    // Starts a run of the list, or restarts or queues it as described above. Returns at once.
    StartResult StartOnlineCheck(CheckedList list);

    bool isRunning() const { return m_current.has_value(); }
    std::optional<CheckedList> runningList() const { return m_current; }
    // Progress of the running list: rows answered and rows in the list.
    int rowsDone() const { return m_done; }
    int rowsTotal() const;

signals:
    void runStarted(pelvanto::wangwang::CheckedList list);
    void progressChanged(pelvanto::wangwang::CheckedList list, int done, int total);
    // The run has ended: OnlineCheckActive is false again. A queued run starts after the
    // handlers returned.
    void runFinished(pelvanto::wangwang::CheckedList list);

private:
    struct BoundList
    {
        QPointer<lists::ReportListModel> model;
    };
    struct InFlight
    {
        QPersistentModelIndex onlineCell;
        int generation = 0;
    };

    BoundList& bound(CheckedList list) { return m_lists[static_cast<std::size_t>(list)]; }
    void dispatch();
    void scheduleDispatch();
    void rowsRemoved(CheckedList list, int first, int last);
    void drainCompleted();
    void finishRun();
    void publishProgress();

    ProgramState& m_state;
    // The pool's news reaches the UI thread through here; it outlives the pool.
    ThreadMailbox m_uiThread;
    std::unique_ptr<OnlineRequestPool> m_pool;
    std::array<BoundList, 2> m_lists;

    std::optional<CheckedList> m_current;
    std::optional<CheckedList> m_queued;
    int m_generation = 0;
    int m_done = 0;
    int m_lastReportedDone = -1;
    int m_lastReportedTotal = -1;
    quint64 m_nextId = 1;
    QHash<quint64, InFlight> m_inFlight;
    bool m_dispatchScheduled = false;
    bool m_dispatching = false;
};

} // namespace pelvanto::wangwang
