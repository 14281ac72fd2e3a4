#include "core/ThreadMailbox.h"

#include <QThread>

#include <atomic>
#include <condition_variable>
#include <mutex>

namespace pelvanto {

namespace {
std::atomic<int> waitingPosters{0};
}

struct ThreadMailbox::Shared
{
    std::mutex mutex;
    // Signalled when the mailbox closes and when a waited-for call has run or been dropped.
    std::condition_variable changed;
    std::deque<std::function<void()>> calls;
    bool closed = false;
};

ThreadMailbox::ThreadMailbox(QObject* parent) : QObject(parent), m_shared(std::make_shared<Shared>()) {}

ThreadMailbox::~ThreadMailbox()
{
    close();
}

void ThreadMailbox::close()
{
    // Dropped outside the lock: dropping a call of postAndWait takes the lock (see there).
    std::deque<std::function<void()>> dropped;
    {
        std::lock_guard lock(m_shared->mutex);
        m_shared->closed = true;
        dropped.swap(m_shared->calls);
    }
    m_shared->changed.notify_all();
}

void ThreadMailbox::post(std::function<void()> call)
{
    std::function<void()> refused;
    {
        std::lock_guard lock(m_shared->mutex);
        if (m_shared->closed) {
            refused = std::move(call);
            return;
        }
        m_shared->calls.push_back(std::move(call));
    }
    // By name, so that the event is built inside QtCore and holds no data of ours.
    QMetaObject::invokeMethod(this, "deliverOne", Qt::QueuedConnection);
}

bool ThreadMailbox::postAndWait(std::function<void()> call)
{
    if (QThread::currentThread() == thread()) {
        {
            std::lock_guard lock(m_shared->mutex);
            if (m_shared->closed)
                return false;
        }
        call();
        return true;
    }
    struct Completion
    {
        bool ran = false;      // call returned
        bool released = false; // call returned, or was dropped unrun
    };
    const std::shared_ptr<Shared> shared = m_shared;
    const auto completion = std::make_shared<Completion>(); // under shared->mutex
    // The token lives only in the posted call: it ends when the call has run and been released,
    // or when the mailbox drops the call unrun. Either way the waiter below is let go.
    std::shared_ptr<void> token(nullptr, [shared, completion](void*) {
        {
            std::lock_guard lock(shared->mutex);
            completion->released = true;
        }
        shared->changed.notify_all();
    });
    post([call = std::move(call), token = std::move(token), shared, completion] {
        call();
        std::lock_guard lock(shared->mutex);
        completion->ran = true;
    });
    ++waitingPosters;
    std::unique_lock lock(shared->mutex);
    shared->changed.wait(lock, [&] { return completion->released || shared->closed; });
    --waitingPosters;
    return completion->ran;
}

int ThreadMailbox::WaitingPosters()
{
    return waitingPosters.load();
}

void ThreadMailbox::deliverOne()
{
    std::function<void()> call;
    {
        std::lock_guard lock(m_shared->mutex);
        if (m_shared->calls.empty())
            return;
        call = std::move(m_shared->calls.front());
        m_shared->calls.pop_front();
    }
    // Nothing of the mailbox is touched after the call: it may have closed or destroyed it.
    call();
}

} // namespace pelvanto
