#include "shopservice/protocol/WriteProbe.h"

#include "shopservice/base/StoreDeadline.h"

#include <utility>

namespace pelvanto::shopservice {
namespace {

constexpr std::chrono::seconds ProbeEvery{1};

} // namespace

WriteProbe::WriteProbe(ShopStore& store, std::chrono::milliseconds wait, std::function<void(const std::string&)> log)
    : m_store(store), m_wait(wait), m_log(std::move(log))
{
}

void WriteProbe::run()
{
    std::unique_lock lock(m_mutex);
    while (!m_end) {
        lock.unlock();
        const auto start = StoreDeadline::Clock::now();
        m_since = start.time_since_epoch().count();
        std::string error;
        bool ok = false;
        {
            const StoreDeadline deadline(start + m_wait);
            ok = m_store.probeWrite(error);
        }
        m_since = 0;
        const bool was = m_stalled.exchange(!ok);
        if (m_log && was != !ok)
            m_log(ok ? std::string("store writes complete again") : "store writes not completing: " + error);
        lock.lock();
        m_wake.wait_for(lock, ProbeEvery, [this] { return m_end; });
    }
}

void WriteProbe::rearm()
{
    std::lock_guard lock(m_mutex);
    m_end = false;
}

void WriteProbe::stop()
{
    {
        std::lock_guard lock(m_mutex);
        m_end = true;
    }
    m_wake.notify_all();
}

bool WriteProbe::stalledNow() const
{
    const std::int64_t since = m_since.load();
    return m_stalled.load() ||
           (since != 0 && StoreDeadline::Clock::now().time_since_epoch().count() - since >
                              std::chrono::duration_cast<StoreDeadline::Clock::duration>(m_wait).count());
}

} // namespace pelvanto::shopservice
