#pragma once

#include "core/ThreadMailbox.h"

#include <QObject>
#include <QPointer>

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

namespace pelvanto::store {

class LocalStore;

// What became of one write.
enum class WriteOutcome
{
    Written,
    Failed,   // the statement failed (no store, a value it refuses, ...): trying again cannot help
    LockedOut // another program held the file's write lock for the whole busy time-out
};

// The outcome of a write that reported ok and lockedOut.
inline WriteOutcome OutcomeOf(bool ok, bool lockedOut)
{
    return ok ? WriteOutcome::Written : lockedOut ? WriteOutcome::LockedOut : WriteOutcome::Failed;
}

// The local store's own thread, with a queue. The window hands it every statement it needs, so
// that a wait for the file (another program holding its write lock for up to the store's busy
// time-out, each time) is never a wait of the UI thread. Jobs run one at a time, in the order
// they were given; their results come back to the thread that made the queue (the UI thread),
// in the same order.
//
// A write that finds the file locked is not lost: when it was given with Retry::UntilWritten it
// waits, with the writes given after it, and they are tried again every RetryIntervalMs, oldest
// first, until they go through; waitingWrites() counts them and waitingWritesChanged() reports
// each change. While writes wait, a new write of that kind joins them without a wait of its own
// (the file is known to be held); reads go on as usual (the write-ahead log lets them read while
// another program writes). A write given a key replaces an older write of the same key that has
// not gone through yet, so a waiting older settings row never overwrites a newer one.
//
// Closing runs what is queued, then tries the waiting writes once more, oldest first; those still
// locked out are logged as lost (the window is gone by then).
class StoreQueue final : public QObject
{
    Q_OBJECT

public:
    enum class Retry
    {
        UntilWritten, // kept and tried again while the file is locked
        Never         // its outcome (LockedOut included) is final: the caller reports it
    };

    static constexpr int RetryIntervalMs = 1000;

    // The queue's own thread starts at once; results are delivered on the calling thread.
    explicit StoreQueue(LocalStore& store, QObject* parent = nullptr);
    ~StoreQueue() override;
    StoreQueue(const StoreQueue&) = delete;
    StoreQueue& operator=(const StoreQueue&) = delete;

    // Runs job(LocalStore&) on the store thread, then done(result) on this object's thread,
    // unless context (when given) has been destroyed by then. The result is moved, never copied.
    template <typename Job, typename Done> void read(Job job, QObject* context, Done done)
    {
        enqueue({[this, job = std::move(job), guard = QPointer<QObject>(context),
                  hasContext = context != nullptr, done = std::move(done)](LocalStore& store) mutable {
                     auto result = std::make_shared<decltype(job(store))>(job(store));
                     m_uiThread.post([guard = std::move(guard), hasContext, done = std::move(done), result] {
                         if (!hasContext || guard)
                             done(std::move(*result));
                     });
                     return WriteOutcome::Written;
                 },
                 false,
                 Retry::Never,
                 0,
                 {}});
    }

    // A write: job runs on the store thread and tells how it went. done (optional) then gets the
    // outcome on this object's thread (unless context has gone): for Retry::UntilWritten the
    // outcome of the first try (LockedOut: it is waiting now; Written may also come later).
    // A non-zero key replaces an older write of the same key that is still queued or waiting (the
    // replaced write is dropped; its done is not called if it had not been tried yet).
    void write(std::function<WriteOutcome(LocalStore&)> job, Retry retry, int key = 0,
               QObject* context = nullptr, std::function<void(WriteOutcome)> done = {});

    // This object's thread: the writes waiting for the file, as last reported.
    int waitingWrites() const { return m_waitingSeen; }

    // Blocks until every job given so far has run (waiting writes aside). For tests and
    // measurements; false when timeoutMs passed first.
    bool waitUntilIdle(int timeoutMs = 30000);

signals:
    // The number of writes waiting for the file changed (0: all went through or were dropped).
    void waitingWritesChanged(int count);

private:
    struct Job
    {
        std::function<WriteOutcome(LocalStore&)> run;
        bool isWrite = false;
        Retry retry = Retry::Never;
        int key = 0;
        std::function<void(WriteOutcome)> reply; // already bound to its context; may be empty
    };

    void enqueue(Job job);
    void runThread();
    void runJob(std::unique_lock<std::mutex>& lock, Job job);
    // Tries the waiting writes oldest first until one is still locked out; lock is held on entry
    // and exit. Returns how many are left.
    std::size_t retryWaiting(std::unique_lock<std::mutex>& lock);
    void reportWaiting(std::size_t count);
    // Whether a newer write of job's key is queued (m_mutex held).
    bool supersededLocked(const Job& job) const;

    LocalStore& m_store;
    // Results and reports reach the creating thread through here; it outlives the thread.
    ThreadMailbox m_uiThread;

    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::condition_variable m_idle;
    std::deque<Job> m_jobs;
    std::deque<Job> m_waiting; // writes that found the file locked, oldest first
    bool m_running = false;    // a job is being run
    bool m_stopping = false;
    std::thread m_thread;

    int m_waitingSeen = 0; // this object's thread only
};

} // namespace pelvanto::store
