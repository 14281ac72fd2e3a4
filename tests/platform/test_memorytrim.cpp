#include "platform/MemoryTrim.h"

#include <QTest>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

using namespace pelvanto::platform;

namespace {

// A trim that holds its thread until the test lets it go, and records where it ran.
struct HeldTrim
{
    std::mutex mutex;
    std::condition_variable changed;
    bool released = false;
    int started = 0;
    int finished = 0;
    std::thread::id ranOn;

    void run()
    {
        std::unique_lock lock(mutex);
        ++started;
        ranOn = std::this_thread::get_id();
        changed.notify_all();
        changed.wait(lock, [this] { return released; });
        released = false;
        ++finished;
        changed.notify_all();
    }
    void release()
    {
        std::lock_guard lock(mutex);
        released = true;
        changed.notify_all();
    }
    template <typename Condition>
    bool waitFor(Condition condition, std::chrono::milliseconds limit = std::chrono::seconds(10))
    {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, limit, [&] { return condition(*this); });
    }
};

} // namespace

class MemoryTrimTest : public QObject
{
    Q_OBJECT

private slots:
    // The asking thread never waits for a trim, however long it takes; asks that arrive while
    // one runs fold into a single further trim.
    void trimsRunOnTheirOwnThread()
    {
        HeldTrim trim;
        auto trimmer = std::make_unique<MemoryTrimmer>([&trim] { trim.run(); });
        trimmer->requestTrim();
        QVERIFY(trim.waitFor([](HeldTrim& t) { return t.started == 1; }));
        QVERIFY(trim.ranOn != std::this_thread::get_id());

        // The first trim is still held: these return all the same.
        for (int i = 0; i < 5; ++i)
            trimmer->requestTrim();
        trim.release();
        QVERIFY(trim.waitFor([](HeldTrim& t) { return t.started == 2; }));
        trim.release();
        QVERIFY(trim.waitFor([](HeldTrim& t) { return t.finished == 2; }));
        // No third one follows.
        QVERIFY(!trim.waitFor([](HeldTrim& t) { return t.started > 2; }, std::chrono::milliseconds(200)));
        trimmer.reset();
    }

    // Closing waits for a running trim and drops one that has not started.
    void closingWaitsForARunningTrim()
    {
        HeldTrim trim;
        auto trimmer = std::make_unique<MemoryTrimmer>([&trim] { trim.run(); });
        trimmer->requestTrim();
        QVERIFY(trim.waitFor([](HeldTrim& t) { return t.started == 1; }));
        trimmer->requestTrim();
        std::thread releaser([&trim] {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            trim.release();
        });
        trimmer.reset();
        releaser.join();
        QCOMPARE(trim.finished, 1);
        QCOMPARE(trim.started, 1);
    }

    // Nothing is trimmed while the heap holds less free memory than asked for; after a large
    // release the trim runs.
    void trimOnlyWhenSomethingWasFreed()
    {
        QVERIFY(!TrimProcessMemory(SIZE_MAX));
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
        QSKIP("the sanitizer's allocator reports no free heap memory");
#elif defined(__GLIBC__)
        {
            // Blocks small enough for the heap (not mapped one by one), freed all but every 64th.
            std::vector<std::unique_ptr<char[]>> blocks;
            for (int i = 0; i < 64 * 1024; ++i)
                blocks.emplace_back(new char[1000]);
            for (std::size_t i = 0; i < blocks.size(); ++i)
                if (i % 64 != 0)
                    blocks[i].reset();
            QVERIFY(TrimProcessMemory(MemoryTrimmer::MinimumFreeBytes));
        }
#endif
    }
};

QTEST_GUILESS_MAIN(MemoryTrimTest)
#include "test_memorytrim.moc"
