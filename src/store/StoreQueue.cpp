#include "store/StoreQueue.h"

#include "store/LocalStore.h"
#include "store/StoreLog.h"
#include "store/WriteJournal.h"

#include <QFileInfo>

#include <algorithm>
#include <chrono>

namespace pelvanto::store {

StoreQueue::StoreQueue(LocalStore& store, std::unique_ptr<WriteJournal> journal, QObject* parent)
    : QObject(parent), m_store(store), m_journal(std::move(journal))
{
    m_thread = std::thread([this] { runThread(); });
}

StoreQueue::~StoreQueue()
{
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
    }
    // A statement waiting for another program's lock gives up now; what it wrote waits in the
    // journal for the next start.
    m_store.setBusyWaitMs(ClosingBusyMs);
    m_wake.notify_all();
    m_thread.join();
    m_store.setBusyWaitMs(LocalStore::BusyTimeoutMs);
}

void StoreQueue::write(std::function<WriteOutcome(LocalStore&)> job, QObject* context,
                       std::function<void(WriteOutcome)> done)
{
    Entry entry;
    entry.run = std::move(job);
    entry.isWrite = true;
    entry.reply = replyOnThisThread(context, std::move(done));
    enqueue(std::move(entry));
}

std::function<void(WriteOutcome)> StoreQueue::replyOnThisThread(QObject* context,
                                                               std::function<void(WriteOutcome)> done)
{
    if (!done)
        return {};
    return [this, guard = QPointer<QObject>(context), hasContext = context != nullptr,
            done = std::move(done)](WriteOutcome outcome) {
        m_uiThread.post([guard, hasContext, done, outcome] {
            if (!hasContext || guard)
                done(outcome);
        });
    };
}

void StoreQueue::write(StoreWrite write, QObject* context, std::function<void(WriteOutcome)> done)
{
    Entry entry;
    entry.typed = std::move(write);
    entry.isWrite = true;
    entry.reply = replyOnThisThread(context, std::move(done));
    enqueue(std::move(entry));
}

std::optional<WriteOutcome> StoreQueue::writeAndWait(StoreWrite write, const std::atomic<bool>* cancel)
{
    struct Answer
    {
        std::mutex mutex;
        std::condition_variable ready;
        std::optional<WriteOutcome> outcome;
    };
    auto answer = std::make_shared<Answer>();
    Entry entry;
    entry.typed = std::move(write);
    entry.isWrite = true;
    entry.reply = [answer](WriteOutcome outcome) {
        std::lock_guard lock(answer->mutex);
        answer->outcome = outcome;
        answer->ready.notify_all();
    };
    enqueue(std::move(entry));
    std::unique_lock lock(answer->mutex);
    while (!answer->outcome) {
        if (cancel != nullptr && *cancel)
            return std::nullopt;
        answer->ready.wait_for(lock, std::chrono::milliseconds(50));
    }
    return answer->outcome;
}

bool StoreQueue::isShopPending(const QString& shopId) const
{
    std::lock_guard lock(m_mutex);
    return m_pendingShops.contains(shopId);
}

void StoreQueue::enqueue(Entry job)
{
    {
        std::lock_guard lock(m_mutex);
        if (job.typed) {
            if (const QString shop = job.typed->storedShopId(); !shop.isEmpty())
                ++m_pendingShops[shop];
            if (const int key = job.typed->key(); key != 0) {
                // The newer write of a key stands for the older ones not yet written; their journal
                // entry goes once the newer one is written or kept in their place.
                auto sameKey = [key](const Entry& other) { return other.typed && other.typed->key() == key; };
                std::erase_if(m_jobs, sameKey);
                const std::size_t before = m_waiting.size();
                std::erase_if(m_waiting, sameKey);
                if (m_waiting.size() != before)
                    reportWaiting();
            }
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

void StoreQueue::reportWaiting()
{
    const int count = int(m_waiting.size());
    const int shops = int(std::count_if(m_waiting.begin(), m_waiting.end(), [](const Entry& job) {
        return job.typed && job.typed->kind == StoreWrite::Kind::StoreShop;
    }));
    m_uiThread.post([this, count, shops] {
        if (m_waitingShopsSeen != shops) {
            m_waitingShopsSeen = shops;
            emit waitingShopsChanged(shops);
        }
        if (m_waitingSeen != count) {
            m_waitingSeen = count;
            emit waitingWritesChanged(count);
        }
    });
}

void StoreQueue::keepWaiting(std::unique_lock<std::mutex>& lock, Entry job)
{
    if (job.journalId.isEmpty() && m_journal) {
        const QString id = WriteJournal::NewId();
        lock.unlock();
        const bool kept = m_journal->keep({id, *job.typed});
        lock.lock();
        if (kept)
            job.journalId = id;
    }
    if (job.journalId.isEmpty())
        qCWarning(lcStore) << "a write waits for the file in memory only: the journal cannot keep it";
    m_waiting.push_back(std::move(job));
    reportWaiting();
}

void StoreQueue::finish(std::unique_lock<std::mutex>& lock, const Entry& job, WriteOutcome outcome)
{
    if (!job.typed)
        return;
    if (m_journal) {
        const int key = job.typed->key();
        lock.unlock();
        if (!job.journalId.isEmpty() && !m_journal->remove(job.journalId))
            qCWarning(lcStore) << "a written write stays in the journal; its id keeps it from a second go";
        // A written settings row also stands for older rows that a newer one replaced in line.
        // (A newer row of the key would have taken this one's place, so every kept one is older.)
        if (key != 0 && outcome == WriteOutcome::Written && QFileInfo::exists(m_journal->path()))
            for (const WriteJournal::Entry& kept : m_journal->load())
                if (kept.write.key() == key)
                    m_journal->remove(kept.id);
        lock.lock();
    }
    if (outcome == WriteOutcome::Failed)
        qCWarning(lcStore) << "a write failed and cannot succeed when tried again";
    if (const QString shop = job.typed->storedShopId(); !shop.isEmpty()) {
        if (auto it = m_pendingShops.find(shop); it != m_pendingShops.end() && --it.value() <= 0)
            m_pendingShops.erase(it);
    }
}

void StoreQueue::runJob(std::unique_lock<std::mutex>& lock, Entry job)
{
    if (job.isWrite && !job.typed && !m_waiting.empty()) {
        // A final write never overtakes the waiting ones: they go first, if the file lets them.
        retryWaiting(lock, RetryBusyMs);
    }
    // While writes wait for the file, a StoreWrite joins them rather than waiting once more for a
    // lock that is known to be held.
    if (job.typed && !m_waiting.empty()) {
        auto reply = std::move(job.reply);
        job.reply = nullptr;
        keepWaiting(lock, std::move(job));
        if (reply)
            reply(WriteOutcome::LockedOut);
        return;
    }
    m_running = true;
    lock.unlock();
    const WriteOutcome outcome = job.typed ? m_store.Apply(*job.typed) : job.run(m_store);
    lock.lock();
    m_running = false;
    if (job.typed && outcome == WriteOutcome::LockedOut) {
        // The caller hears of it only once the write is safe in the journal.
        auto reply = std::move(job.reply);
        job.reply = nullptr;
        if (supersededLocked(job))
            finish(lock, job, outcome);
        else
            keepWaiting(lock, std::move(job));
        if (reply)
            reply(outcome);
        return;
    }
    finish(lock, job, outcome);
    if (job.reply)
        job.reply(outcome);
}

bool StoreQueue::supersededLocked(const Entry& job) const
{
    if (!job.typed || job.typed->key() == 0)
        return false;
    return std::any_of(m_jobs.begin(), m_jobs.end(), [key = job.typed->key()](const Entry& other) {
        return other.typed && other.typed->key() == key;
    });
}

std::size_t StoreQueue::retryWaiting(std::unique_lock<std::mutex>& lock, int busyMs)
{
    const std::size_t before = m_waiting.size();
    m_store.setBusyWaitMs(m_stopping ? std::min(busyMs, ClosingBusyMs) : busyMs);
    while (!m_waiting.empty()) {
        Entry job = std::move(m_waiting.front());
        m_waiting.pop_front();
        m_running = true;
        lock.unlock();
        const WriteOutcome outcome = m_store.Apply(*job.typed, job.journalId);
        lock.lock();
        m_running = false;
        if (outcome == WriteOutcome::LockedOut) {
            // Still held: this one stays first in line, unless a newer one of its key came.
            if (supersededLocked(job))
                finish(lock, job, outcome);
            else
                m_waiting.push_front(std::move(job));
            break;
        }
        finish(lock, job, outcome);
    }
    m_store.setBusyWaitMs(m_stopping ? ClosingBusyMs : LocalStore::BusyTimeoutMs);
    if (m_waiting.empty() && m_journal && !QFileInfo::exists(m_journal->path())) {
        // No journal entry is left whose id must keep it from a second go.
        lock.unlock();
        m_store.ForgetAppliedIds();
        lock.lock();
    }
    if (m_waiting.size() != before)
        reportWaiting();
    return m_waiting.size();
}

void StoreQueue::takeUpJournal(std::unique_lock<std::mutex>& lock)
{
    if (!m_journal)
        return;
    lock.unlock();
    const QList<WriteJournal::Entry> kept = m_journal->load();
    lock.lock();
    if (kept.isEmpty())
        return;
    // Before the writes given since: they are newer.
    std::deque<Entry> earlier;
    for (const WriteJournal::Entry& entry : kept) {
        Entry job;
        job.typed = entry.write;
        job.journalId = entry.id;
        job.isWrite = true;
        if (const QString shop = entry.write.storedShopId(); !shop.isEmpty())
            ++m_pendingShops[shop];
        earlier.push_back(std::move(job));
    }
    m_waiting.insert(m_waiting.begin(), std::make_move_iterator(earlier.begin()),
                     std::make_move_iterator(earlier.end()));
    reportWaiting();
    retryWaiting(lock, RetryBusyMs);
}

void StoreQueue::runThread()
{
    using Clock = std::chrono::steady_clock;
    std::unique_lock lock(m_mutex);
    takeUpJournal(lock);
    Clock::time_point nextRetry = Clock::now() + std::chrono::milliseconds(RetryIntervalMs);
    for (;;) {
        if (!m_jobs.empty()) {
            Entry job = std::move(m_jobs.front());
            m_jobs.pop_front();
            const bool waitedBefore = !m_waiting.empty();
            runJob(lock, std::move(job));
            if (!waitedBefore && !m_waiting.empty())
                nextRetry = Clock::now() + std::chrono::milliseconds(RetryIntervalMs);
            if (m_jobs.empty() && !m_running)
                m_idle.notify_all();
            continue;
        }
        if (m_stopping)
            break;
        if (!m_waiting.empty() && Clock::now() >= nextRetry) {
            retryWaiting(lock, RetryBusyMs);
            nextRetry = Clock::now() + std::chrono::milliseconds(RetryIntervalMs);
            m_idle.notify_all();
            continue;
        }
        if (m_waiting.empty())
            m_wake.wait(lock, [this] { return !m_jobs.empty() || m_stopping; });
        else
            m_wake.wait_until(lock, nextRetry, [this] { return !m_jobs.empty() || m_stopping; });
    }
    // Closing: what was queued has run; the waiting writes get one more short try, and what is
    // still locked out stays in the journal for the next start.
    if (retryWaiting(lock, ClosingBusyMs) > 0) {
        const auto unkept = std::count_if(m_waiting.begin(), m_waiting.end(),
                                          [](const Entry& job) { return job.journalId.isEmpty(); });
        if (unkept > 0)
            qWarning("pelvanto: %d changes were not saved: the local store was held by another program "
                     "and its pending-writes journal could not be written",
                     int(unkept));
        m_waiting.clear();
    }
    m_idle.notify_all();
}

} // namespace pelvanto::store
