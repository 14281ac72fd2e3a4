#pragma once

#include <QObject>

#include <deque>
#include <functional>
#include <mutex>

namespace pelvanto {

// Hands calls from worker threads to the thread this object lives on (the UI thread), to run
// there from its event loop in the order they were posted.
//
// Everything a call carries crosses threads inside the mailbox, under a std::mutex; Qt's event
// only says "one call is waiting" and carries nothing. A closure posted with
// QMetaObject::invokeMethod instead is built on the worker and read on the UI thread with Qt's
// event-queue lock as the only link between the two, and that lock lives inside QtCore, where a
// ThreadSanitizer build cannot see it in a Qt built without the sanitizer: every such hand-off
// would read as a race, and a real one among them would go unseen.
//
// Calls still waiting when the mailbox is destroyed are dropped unrun (as Qt drops the events
// of a destroyed object); the owner must stop its workers from posting before that. A call must
// not destroy the mailbox.
class ThreadMailbox final : public QObject
{
    Q_OBJECT

public:
    explicit ThreadMailbox(QObject* parent = nullptr);
    ~ThreadMailbox() override;

    // Queues call to run on this object's thread. Any thread; returns at once.
    void post(std::function<void()> call);

    // Runs call on this object's thread and returns when it has run (at once when called on that
    // thread). Returns early, with call unrun, when the mailbox is destroyed first.
    void postAndWait(std::function<void()> call);

private:
    // One event per posted call, each running the oldest waiting call: calls keep the order and
    // the interplay with nested event loops (a message box) of queued Qt events.
    Q_INVOKABLE void deliverOne();

    std::mutex m_mutex;
    std::deque<std::function<void()>> m_calls;
};

} // namespace pelvanto
