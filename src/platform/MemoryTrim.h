#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <thread>

namespace pelvanto::platform {

// Returns freed heap memory to the operating system (malloc_trim on glibc, the working-set trim
// on Windows) when the heap holds at least minimumFreeBytes of free memory; does nothing where
// neither exists. True when a trim ran. On a large heap one trim takes tens of milliseconds.
bool TrimProcessMemory(std::size_t minimumFreeBytes = 0);

// Runs the memory trim on a thread of its own, so that the thread asking for it (the UI thread's
// timer) never waits for it. Requests that arrive while a trim waits or runs fold into that one.
// A trim is skipped while the heap holds less than MinimumFreeBytes of free memory: then there
// is nothing worth giving back.
class MemoryTrimmer
{
public:
    static constexpr std::size_t MinimumFreeBytes = 4 * 1024 * 1024;

    // trim runs on the trimmer's thread; the default trims this process.
    explicit MemoryTrimmer(std::function<void()> trim = {});
    // Waits for a running trim; a requested one that has not started is dropped.
    ~MemoryTrimmer();
    MemoryTrimmer(const MemoryTrimmer&) = delete;
    MemoryTrimmer& operator=(const MemoryTrimmer&) = delete;

    // Any thread; returns at once.
    void requestTrim();

private:
    void run();

    std::function<void()> m_trim;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_requested = false;
    bool m_stopping = false;
    std::thread m_thread;
};

} // namespace pelvanto::platform
