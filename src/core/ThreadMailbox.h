#pragma once

#include <QObject>

#include <deque>
#include <functional>
#include <memory>

namespace pelvanto {

// Hands calls from worker threads to the thread this object lives on (the UI thread), to run
// there from its event loop.
//
// What it promises:
// - Every call runs on this object's thread, once, or not at all when the mailbox is closed or
//   destroyed before it runs.
// - Calls run in the order they entered the queue: the posting order of each poster, and between
//   posters the order in which their posts reached the mailbox. This holds also when a call runs
//   a nested event loop (a message box): later calls may run inside that loop or after it, as the
//   event dispatcher has it, but never before an earlier call has started.
// - After close() nothing more runs: queued calls are dropped unrun, later posts are dropped, and
//   every poster waiting in postAndWait is let go at once, also one whose call is running.
//
// Everything a call carries crosses threads inside the mailbox, under a std::mutex; Qt's event
// only says "one call is waiting" and carries nothing. A closure posted with
// QMetaObject::invokeMethod instead is built on the worker and read on the UI thread with Qt's
// event-queue lock as the only link between the two, and that lock lives inside QtCore, where a
// ThreadSanitizer build cannot see it in a Qt built without the sanitizer: every such hand-off
// would read as a race, and a real one among them would go unseen.
//
// The owner closes the mailbox (or destroys it, which closes it) before it waits for its workers:
// a worker blocked in postAndWait is released then, so the wait cannot hang. Destroy the mailbox
// only once no thread can be inside post() any more.
class ThreadMailbox final : public QObject
{
    Q_OBJECT

public:
    explicit ThreadMailbox(QObject* parent = nullptr);
    ~ThreadMailbox() override;

    // Queues call to run on this object's thread. Any thread; returns at once. Dropped when the
    // mailbox is closed.
    void post(std::function<void()> call);

    // Runs call on this object's thread and returns true once it has run (at once when called on
    // that thread). When the mailbox is closed or destroyed first, returns at once, with false
    // unless call had returned by then: call then never runs, or is still running. So what call
    // writes for the waiter must be shared with it, not sit on the waiter's stack.
    bool postAndWait(std::function<void()> call);

    // Drops the queued calls and every later one and lets the waiting posters go. The owner's
    // thread; a call may close the mailbox it runs from.
    void close();

    // How many threads wait in postAndWait now, over every mailbox of the process. Any thread;
    // for tests, which act on a worker known to wait for its answer.
    static int WaitingPosters();

private:
    // One event per posted call, each running the oldest waiting call: the order of the queue
    // holds whichever event the dispatcher delivers first.
    Q_INVOKABLE void deliverOne();

    struct Shared;
    // Shared with the waiters of postAndWait, which may outlive the mailbox.
    const std::shared_ptr<Shared> m_shared;
};

} // namespace pelvanto
