#pragma once

#include "shopservice/store/ShopStore.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

namespace pelvanto::shopservice {

// Whether the store's writes complete: a small write (ShopStore::probeWrite) every second, each
// allowed `wait`, from run() until stop(). Its verdict turns /healthz and lets the handshake leave
// its own writes out while they would only wait. The log hears when the verdict changes.
class WriteProbe
{
public:
    WriteProbe(ShopStore& store, std::chrono::milliseconds wait, std::function<void(const std::string&)> log);

    // Probes until stop(); run it on a thread of its own.
    void run();
    // From any thread: run() returns (also one not begun yet, until rearm()).
    void stop();
    // Before a new run() after a stop().
    void rearm();
    // Writes do not complete: the last probe failed, or the one under way is past its time.
    bool stalledNow() const;

private:
    ShopStore& m_store;
    const std::chrono::milliseconds m_wait;
    std::function<void(const std::string&)> m_log;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_end = false;
    std::atomic<bool> m_stalled{false};
    std::atomic<std::int64_t> m_since{0}; // steady clock ticks of the probe under way, 0: none
};

} // namespace pelvanto::shopservice
