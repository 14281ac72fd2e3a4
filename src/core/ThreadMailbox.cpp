#include "core/ThreadMailbox.h"

#include <QThread>

#include <condition_variable>
#include <memory>

namespace pelvanto {

ThreadMailbox::ThreadMailbox(QObject* parent) : QObject(parent) {}

ThreadMailbox::~ThreadMailbox()
{
    // Dropping the calls releases anyone waiting in postAndWait (see there).
    std::deque<std::function<void()>> dropped;
    std::lock_guard lock(m_mutex);
    dropped.swap(m_calls);
}

void ThreadMailbox::post(std::function<void()> call)
{
    {
        std::lock_guard lock(m_mutex);
        m_calls.push_back(std::move(call));
    }
    // By name, so that the event is built inside QtCore and holds no data of ours.
    QMetaObject::invokeMethod(this, "deliverOne", Qt::QueuedConnection);
}

void ThreadMailbox::postAndWait(std::function<void()> call)
{
    if (QThread::currentThread() == thread()) {
        call();
        return;
    }
    struct Completion
    {
        std::mutex mutex;
        std::condition_variable done;
        bool finished = false;
    };
    const auto completion = std::make_shared<Completion>();
    // The token lives only in the posted call: it ends when the call has run and been released,
    // or when the mailbox drops the call unrun. Either way the waiter below is let go.
    std::shared_ptr<void> token(nullptr, [completion](void*) {
        std::lock_guard lock(completion->mutex);
        completion->finished = true;
        completion->done.notify_all();
    });
    post([call = std::move(call), token = std::move(token)] { call(); });
    std::unique_lock lock(completion->mutex);
    completion->done.wait(lock, [&] { return completion->finished; });
}

void ThreadMailbox::deliverOne()
{
    std::function<void()> call;
    {
        std::lock_guard lock(m_mutex);
        if (m_calls.empty())
            return;
        call = std::move(m_calls.front());
        m_calls.pop_front();
    }
    call();
}

} // namespace pelvanto
