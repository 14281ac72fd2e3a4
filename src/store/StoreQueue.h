#pragma once

#include "core/ThreadMailbox.h"
#include "store/StoreWrite.h"
#include "store/WriteJournal.h"

#include <QHash>
#include <QObject>
#include <QPointer>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

namespace pelvanto::store {

class LocalStore;

// The local store's own thread, with a queue. The window and the fetch hand it every statement
// they need, so that a wait for the file (another program holding its write lock) is never a wait
// of the UI thread. Jobs run one at a time, in the order they were given; their results come
// back to the thread that made the queue (the UI thread), in the same order.
//
// Nothing the user did or fetched is lost to a lock. A StoreWrite that finds the file locked is
// kept at once in the pending-writes journal beside the store (WriteJournal) and waits, with the
// StoreWrites given after it; they are tried again every RetryIntervalMs, oldest first, until
// they go through, each applied exactly once (LocalStore::Apply with its journal id), whatever
// happens to the process in between. waitingWrites() counts them and waitingWritesChanged()
// reports each change. While writes wait, a new StoreWrite joins them without a wait of its own
// (the file is known to be held); reads go on as usual (the write-ahead log lets them read while
// another program writes). A write given a key (the settings row) replaces an older one of the
// same key that has not gone through yet, so an older row never overwrites a newer one.
//
// The queue starts with what an earlier run left in the journal, before any new write. Closing
// cuts every wait for the lock short (ClosingBusyMs), runs what is queued, tries the waiting
// writes once more and leaves what is still locked out in the journal for the next start.
class StoreQueue final : public QObject
{
    Q_OBJECT

public:
    // How often waiting writes are tried again, and how long such a try waits for the lock.
    static constexpr int RetryIntervalMs = 1000;
    static constexpr int RetryBusyMs = 100;
    // How long a statement may still wait for the lock once the queue is closing.
    static constexpr int ClosingBusyMs = 100;

    // The queue's own thread starts at once and first takes up what journal (may be null: writes
    // then wait in memory only) holds; results are delivered on the calling thread.
    explicit StoreQueue(LocalStore& store, std::unique_ptr<WriteJournal> journal = nullptr,
                        QObject* parent = nullptr);
    ~StoreQueue() override;
    StoreQueue(const StoreQueue&) = delete;
    StoreQueue& operator=(const StoreQueue&) = delete;

    // Runs job(LocalStore&) on the store thread, then done(result) on this object's thread,
    // unless context (when given) has been destroyed by then. The result is moved, never copied.
    template <typename Job, typename Done> void read(Job job, QObject* context, Done done)
    {
        Entry entry;
        entry.run = [this, job = std::move(job), guard = QPointer<QObject>(context),
                     hasContext = context != nullptr, done = std::move(done)](LocalStore& store) mutable {
            auto result = std::make_shared<decltype(job(store))>(job(store));
            m_uiThread.post([guard = std::move(guard), hasContext, done = std::move(done), result] {
                if (!hasContext || guard)
                    done(std::move(*result));
            });
            return WriteOutcome::Written;
        };
        enqueue(std::move(entry));
    }

    // A write whose outcome is final (LockedOut included): job runs on the store thread and tells
    // how it went; done (optional) gets the outcome on this object's thread, unless context has
    // gone. Waiting StoreWrites are tried first, so this write never overtakes them.
    void write(std::function<WriteOutcome(LocalStore&)> job, QObject* context = nullptr,
               std::function<void(WriteOutcome)> done = {});

    // A write that is kept until it is written (see above). done (optional) gets the outcome of
    // its first try on this object's thread (LockedOut: it waits now, kept in the journal).
    void write(StoreWrite write, QObject* context = nullptr, std::function<void(WriteOutcome)> done = {});

    // Any thread but the queue's own: hands in the write and blocks until its first try is over.
    // Returns that outcome (LockedOut: it waits now), or nothing when cancel became true first
    // (the write goes on without the caller).
    std::optional<WriteOutcome> writeAndWait(StoreWrite write, const std::atomic<bool>* cancel = nullptr);

    // The store the jobs run on. Reads from other threads may use it directly (it serialises its
    // statements); writes go through the queue.
    LocalStore& store() const { return m_store; }

    // Any thread: whether a StoreShop write of this shop id is queued, under way or waiting, so
    // that a fetch counts such a shop as known.
    bool isShopPending(const QString& shopId) const;

    // This object's thread: the writes waiting for the file, and the shops among them, as last
    // reported.
    int waitingWrites() const { return m_waitingSeen; }
    int waitingShops() const { return m_waitingShopsSeen; }

    // Blocks until every job given so far has run (waiting writes aside). For tests and
    // measurements; false when timeoutMs passed first.
    bool waitUntilIdle(int timeoutMs = 30000);

signals:
    // The number of writes waiting for the file changed (0: all went through).
    void waitingWritesChanged(int count);
    // The number of fetched shops among them changed.
    void waitingShopsChanged(int count);

private:
    struct Entry
    {
        std::function<WriteOutcome(LocalStore&)> run; // a read or a final write
        std::optional<StoreWrite> typed;              // a write kept until written
        QString journalId;                            // set once the journal keeps it
        bool isWrite = false;
        std::function<void(WriteOutcome)> reply; // runs on the store thread; may be empty
    };

    // done, bound to run on this object's thread unless context has gone; empty when done is.
    std::function<void(WriteOutcome)> replyOnThisThread(QObject* context, std::function<void(WriteOutcome)> done);
    void enqueue(Entry job);
    void runThread();
    void takeUpJournal(std::unique_lock<std::mutex>& lock);
    void runJob(std::unique_lock<std::mutex>& lock, Entry job);
    // Keeps a locked-out write in the journal and puts it last in line (m_mutex held).
    void keepWaiting(std::unique_lock<std::mutex>& lock, Entry job);
    // A StoreWrite is done with (written, or failed for good): its journal entry and its shop go.
    void finish(std::unique_lock<std::mutex>& lock, const Entry& job, WriteOutcome outcome);
    // Tries the waiting writes oldest first until one is still locked out; lock is held on entry
    // and exit. Returns how many are left.
    std::size_t retryWaiting(std::unique_lock<std::mutex>& lock, int busyMs);
    void reportWaiting();
    // Whether a newer write of job's key is queued (m_mutex held).
    bool supersededLocked(const Entry& job) const;

    LocalStore& m_store;
    std::unique_ptr<WriteJournal> m_journal; // the store thread's
    // Results and reports reach the creating thread through here; it outlives the thread.
    ThreadMailbox m_uiThread;

    mutable std::mutex m_mutex;
    std::condition_variable m_wake;
    std::condition_variable m_idle;
    std::deque<Entry> m_jobs;
    std::deque<Entry> m_waiting; // writes that found the file locked, oldest first
    QHash<QString, int> m_pendingShops; // StoreShop writes not yet done with, by shop id
    bool m_running = false;             // a job is being run
    bool m_stopping = false;
    std::thread m_thread;

    int m_waitingSeen = 0;      // this object's thread only
    int m_waitingShopsSeen = 0; // this object's thread only
};

} // namespace pelvanto::store
