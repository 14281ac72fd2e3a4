/*
 * Gives freed heap memory back to the system from a thread of its own. Requests only set a flag
 * under the mutex, so several made before the thread wakes become one trim. Destruction waits for
 * a running trim but drops a pending request.
 */
#include "platform/MemoryTrim.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace pelvanto::platform {

bool TrimProcessMemory(std::size_t minimumFreeBytes)
{
#if defined(__GLIBC__)
#if __GLIBC_PREREQ(2, 33)
    if (minimumFreeBytes > 0 && mallinfo2().fordblks < minimumFreeBytes)
        return false;
#endif
    malloc_trim(0);
    return true;
#else
    (void)minimumFreeBytes;
    return false;
#endif
}

MemoryTrimmer::MemoryTrimmer(std::function<void()> trim)
    : m_trim(trim ? std::move(trim) : [] { TrimProcessMemory(MinimumFreeBytes); })
{
    m_thread = std::thread([this] { run(); });
}

MemoryTrimmer::~MemoryTrimmer()
{
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
    }
    m_wake.notify_one();
    m_thread.join();
}

void MemoryTrimmer::requestTrim()
{
    {
        std::lock_guard lock(m_mutex);
        m_requested = true;
    }
    m_wake.notify_one();
}

void MemoryTrimmer::run()
{
    std::unique_lock lock(m_mutex);
    for (;;) {
        m_wake.wait(lock, [this] { return m_requested || m_stopping; });
        if (m_stopping)
            return;
        m_requested = false;
        // Trimming without the lock keeps requestTrim() from waiting; a request made meanwhile
        // sets the flag again and causes another pass.
        lock.unlock();
        m_trim();
        lock.lock();
    }
}

} // namespace pelvanto::platform
