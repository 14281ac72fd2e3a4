/*
 * Runs store jobs on one thread and posts their results back to the thread of the queue object.
 * Each job passes from m_jobs through runJob; a write that finds the file locked may move on to
 * m_waiting, which retryWaiting works through when no job is queued and the interval has passed.
 * m_mutex guards both deques and the two flags, and is released while a job runs, so callers can
 * queue more meanwhile. The destructor sets m_stopping and joins, and the thread empties m_jobs
 * before it heeds that flag.
 */
#include "store/StoreQueue.h"

#include "store/StoreLog.h"

#include <algorithm>
#include <chrono>

namespace pelvanto::store {

StoreQueue::StoreQueue(LocalStore& store, QObject* parent) : QObject(parent), m_store(store)
{
    // Started in the body, when all members exist, because the new thread uses the mutex and the
    // deques at once.
    m_thread = std::thread([this] { runThread(); });
}

StoreQueue::~StoreQueue()
{
    {
        // Set under the mutex, so the thread cannot test the flag, miss the change and then sleep
        // through the wake-up.
        std::lock_guard lock(m_mutex);
        m_stopping = true;
    }
    m_wake.notify_all();
    // Blocks until the queued jobs and the last retry are over; the store must still exist until
    // then.
    m_thread.join();
}

void StoreQueue::write(std::function<WriteOutcome(LocalStore&)> job, Retry retry, int key, QObject* context,
                       std::function<void(WriteOutcome)> done)
{
    std::function<void(WriteOutcome)> reply;
    if (done) {
        reply = [this, guard = QPointer<QObject>(context), hasContext = context != nullptr,
                 done = std::move(done)](WriteOutcome outcome) {
            // The reply runs on the store thread and only posts. A null guard can mean no context
            // was given or that it was destroyed; hasContext tells the two apart.
            m_uiThread.post([guard, hasContext, done, outcome] {
                if (!hasContext || guard)
                    done(outcome);
            });
        };
    }
    enqueue({std::move(job), true, retry, key, std::move(reply)});
}

void StoreQueue::enqueue(Job job)
{
    {
        std::lock_guard lock(m_mutex);
        if (job.key != 0) {
            // The newer write of a key stands for the older ones not yet written.
            auto sameKey = [&job](const Job& other) { return other.isWrite && other.key == job.key; };
            // A job being run is in neither deque and is not dropped here; supersededLocked deals
            // with it if it comes back locked out.
            std::erase_if(m_jobs, sameKey);
            const std::size_t before = m_waiting.size();
            std::erase_if(m_waiting, sameKey);
            if (m_waiting.size() != before)
                reportWaiting(m_waiting.size());
        }
        m_jobs.push_back(std::move(job));
    }
    m_wake.notify_all();
}

bool StoreQueue::waitUntilIdle(int timeoutMs)
{
    std::unique_lock lock(m_mutex);
    // The running job has already left m_jobs, so an empty queue alone does not mean idle.
    return m_idle.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                           [this] { return m_jobs.empty() && !m_running; });
}

void StoreQueue::reportWaiting(std::size_t count)
{
    // The count is copied under the lock, while m_waitingSeen is touched only in the posted call
    // and so needs no lock.
    m_uiThread.post([this, count] {
        if (m_waitingSeen == int(count))
            return;
        m_waitingSeen = int(count);
        emit waitingWritesChanged(m_waitingSeen);
    });
}

void StoreQueue::runJob(std::unique_lock<std::mutex>& lock, Job job)
{
    // While writes wait for the file, a retried write joins them rather than waiting once more
    // for a lock that is known to be held.
    if (job.isWrite && job.retry == Retry::UntilWritten && !m_waiting.empty()) {
        if (job.reply)
            job.reply(WriteOutcome::LockedOut);
        // The caller has had its one answer; a later success shows only in the count of waiting
        // writes.
        job.reply = nullptr;
        m_waiting.push_back(std::move(job));
        reportWaiting(m_waiting.size());
        return;
    }
    m_running = true;
    // Released so that enqueue does not block the UI thread for as long as the job waits for the
    // file.
    lock.unlock();
    const WriteOutcome outcome = job.run(m_store);
    // Posted before m_running is cleared, so once waitUntilIdle returns true the replies of
    // finished jobs are already in the mailbox.
    if (job.reply)
        job.reply(outcome);
    lock.lock();
    m_running = false;
    // A newer write of the same key may have been queued while this one ran; keeping the old one
    // would let it overwrite the newer later.
    if (job.isWrite && job.retry == Retry::UntilWritten && outcome == WriteOutcome::LockedOut &&
        !supersededLocked(job)) {
        job.reply = nullptr;
        m_waiting.push_back(std::move(job));
        reportWaiting(m_waiting.size());
    }
}

bool StoreQueue::supersededLocked(const Job& job) const
{
    return job.key != 0 && std::any_of(m_jobs.begin(), m_jobs.end(), [&job](const Job& other) {
               return other.isWrite && other.key == job.key;
           });
}

std::size_t StoreQueue::retryWaiting(std::unique_lock<std::mutex>& lock)
{
    const std::size_t before = m_waiting.size();
    while (!m_waiting.empty()) {
        // Taken out before unlocking, because enqueue may erase entries of m_waiting while the job
        // runs.
        Job job = std::move(m_waiting.front());
        m_waiting.pop_front();
        m_running = true;
        lock.unlock();
        const WriteOutcome outcome = job.run(m_store);
        lock.lock();
        m_running = false;
        if (outcome == WriteOutcome::LockedOut) {
            // Still held: this one stays first in line, unless a newer one of its key came.
            if (!supersededLocked(job))
                m_waiting.push_front(std::move(job));
            // The rest would meet the same lock, each for a full time-out. With five waiting and
            // the third locked out, two are done and three stay.
            break;
        }
        if (outcome == WriteOutcome::Failed)
            qCWarning(lcStore) << "a waiting write failed when tried again";
    }
    if (m_waiting.size() != before)
        reportWaiting(m_waiting.size());
    return m_waiting.size();
}

void StoreQueue::runThread()
{
    using Clock = std::chrono::steady_clock;
    std::unique_lock lock(m_mutex);
    Clock::time_point nextRetry = Clock::now();
    for (;;) {
        if (!m_jobs.empty()) {
            Job job = std::move(m_jobs.front());
            m_jobs.pop_front();
            const bool waitedBefore = !m_waiting.empty();
            runJob(lock, std::move(job));
            // Only the first write to wait starts the interval. One that joins 600 ms later does
            // not push the retry back, so a steady flow of writes cannot postpone it.
            if (!waitedBefore && !m_waiting.empty())
                nextRetry = Clock::now() + std::chrono::milliseconds(RetryIntervalMs);
            if (m_jobs.empty() && !m_running)
                m_idle.notify_all();
            continue;
        }
        if (m_stopping)
            break;
        if (!m_waiting.empty() && Clock::now() >= nextRetry) {
            retryWaiting(lock);
            nextRetry = Clock::now() + std::chrono::milliseconds(RetryIntervalMs);
            m_idle.notify_all();
            continue;
        }
        if (m_waiting.empty())
            m_wake.wait(lock, [this] { return !m_jobs.empty() || m_stopping; });
        else
            m_wake.wait_until(lock, nextRetry, [this] { return !m_jobs.empty() || m_stopping; });
    }
    // Closing: what was queued has run; the waiting writes get one more try.
    if (retryWaiting(lock) > 0) {
        qCWarning(lcStore) << m_waiting.size()
                           << "writes were not stored: another program held the file when the program closed";
        m_waiting.clear();
    }
    m_idle.notify_all();
}

} // namespace pelvanto::store
