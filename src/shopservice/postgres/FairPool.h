#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace pelvanto::shopservice {

// A pool of at most `size` connections (or any costly handle), made on demand. Borrowers that find
// none free queue in arrival order and each gets the next one given back, so none waits behind
// later arrivals; a borrower that waits longer than the pool's wait gets nothing, and its caller
// can answer at once instead of holding its client. Safe to use from many threads.
template <typename T> class FairPool
{
public:
    // Makes a new connection; null when none can be made now.
    using Connect = std::function<std::unique_ptr<T>()>;

    FairPool(int size, std::chrono::milliseconds wait, Connect connect)
        : m_size(std::max(size, 1)), m_wait(wait), m_connect(std::move(connect))
    {
    }
    FairPool(const FairPool&) = delete;
    FairPool& operator=(const FairPool&) = delete;

    // One borrowed connection: given back when the lease ends, or dropped when it was marked broken.
    class Lease
    {
    public:
        Lease(FairPool& pool, std::unique_ptr<T> item, bool timedOut)
            : m_pool(&pool), m_item(std::move(item)), m_timedOut(timedOut)
        {
        }
        Lease(Lease&& other) noexcept
            : m_pool(other.m_pool), m_item(std::move(other.m_item)), m_timedOut(other.m_timedOut),
              m_broken(other.m_broken)
        {
            other.m_pool = nullptr;
        }
        Lease& operator=(Lease&&) = delete;
        ~Lease()
        {
            if (m_pool && (m_item || !m_timedOut))
                m_pool->giveBack(std::move(m_item), m_broken);
        }
        // Null when no connection could be had (none could be made, or the wait ran out).
        T* get() const { return m_item.get(); }
        bool timedOut() const { return m_timedOut; }
        // The connection failed: the pool makes a new one in its place.
        void markBroken() { m_broken = true; }

    private:
        FairPool* m_pool;
        std::unique_ptr<T> m_item;
        bool m_timedOut;
        bool m_broken = false;
    };

    Lease borrow() { return borrow(std::chrono::steady_clock::now() + m_wait); }
    // Waits no later than until (nor longer than the pool's wait).
    Lease borrow(std::chrono::steady_clock::time_point until)
    {
        until = std::min(until, std::chrono::steady_clock::now() + m_wait);
        std::unique_lock lock(m_mutex);
        if (m_queue.empty()) {
            if (!m_idle.empty()) {
                auto item = std::move(m_idle.back());
                m_idle.pop_back();
                return Lease(*this, std::move(item), false);
            }
            if (m_open < m_size) {
                ++m_open;
                lock.unlock();
                return Lease(*this, m_connect(), false);
            }
        }
        Waiter waiter;
        m_queue.push_back(&waiter);
        if (!waiter.cv.wait_until(lock, until, [&] { return waiter.granted; })) {
            m_queue.erase(std::find(m_queue.begin(), m_queue.end(), &waiter));
            return Lease(*this, nullptr, true);
        }
        if (waiter.item)
            return Lease(*this, std::move(waiter.item), false);
        // Granted a place for a new connection.
        lock.unlock();
        return Lease(*this, m_connect(), false);
    }

    // Connections made and not dropped, lent or idle.
    int open() const
    {
        std::lock_guard lock(m_mutex);
        return m_open;
    }
    // Borrowers waiting for a connection.
    int waiting() const
    {
        std::lock_guard lock(m_mutex);
        return int(m_queue.size());
    }

private:
    struct Waiter
    {
        std::condition_variable cv;
        std::unique_ptr<T> item;
        bool granted = false;
    };

    // A lease ends with its connection, or with the place of one it could not make or that broke.
    void giveBack(std::unique_ptr<T> item, bool broken)
    {
        std::lock_guard lock(m_mutex);
        if (broken || !item) {
            item.reset();
            --m_open;
        }
        if (!m_queue.empty()) {
            // The longest waiter gets it, or the place to make a new one.
            Waiter* next = m_queue.front();
            m_queue.pop_front();
            if (item)
                next->item = std::move(item);
            else
                ++m_open;
            next->granted = true;
            next->cv.notify_one();
            return;
        }
        if (item)
            m_idle.push_back(std::move(item));
    }

    const int m_size;
    const std::chrono::milliseconds m_wait;
    const Connect m_connect;
    mutable std::mutex m_mutex;
    std::vector<std::unique_ptr<T>> m_idle;
    std::deque<Waiter*> m_queue;
    int m_open = 0;
};

} // namespace pelvanto::shopservice
