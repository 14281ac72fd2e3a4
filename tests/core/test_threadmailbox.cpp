#include "core/ThreadMailbox.h"

#include <QEventLoop>
#include <QTest>
#include <QThread>
#include <QTimer>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

using namespace pelvanto;

namespace {

// Swallows the mailbox's delivery events, so that posted calls stay queued.
class DeliveryBlocker : public QObject
{
public:
    std::atomic<int> swallowed{0};

protected:
    bool eventFilter(QObject*, QEvent* event) override
    {
        if (event->type() != QEvent::MetaCall)
            return false;
        ++swallowed;
        return true;
    }
};

} // namespace

class ThreadMailboxTest : public QObject
{
    Q_OBJECT

private slots:
    // Two workers post calls that carry data built on the worker: each runs on the mailbox's
    // thread with its data whole, and each worker's calls run in the order it posted them.
    void callsRunOnTheOwnerThreadInPostingOrder()
    {
        constexpr int perWorker = 400;
        ThreadMailbox mailbox;
        struct Delivered
        {
            int worker;
            int sequence;
            QString payload;
            bool onOwnerThread;
        };
        std::vector<Delivered> delivered; // touched on this thread only
        QThread* const owner = QThread::currentThread();
        const auto work = [&](int worker) {
            for (int i = 0; i < perWorker; ++i) {
                const QString payload = QStringLiteral("worker %1 call %2").arg(worker).arg(i);
                mailbox.post([&delivered, worker, i, payload, owner] {
                    delivered.push_back({worker, i, payload, QThread::currentThread() == owner});
                });
            }
        };
        std::thread first(work, 0);
        std::thread second(work, 1);
        first.join();
        second.join();
        QTRY_COMPARE(delivered.size(), std::size_t(2 * perWorker));

        int next[2] = {0, 0};
        for (const Delivered& call : delivered) {
            QVERIFY(call.onOwnerThread);
            QCOMPARE(call.sequence, next[call.worker]);
            QCOMPARE(call.payload, QStringLiteral("worker %1 call %2").arg(call.worker).arg(call.sequence));
            ++next[call.worker];
        }
    }

    // The waiting worker sees what the call wrote; on the owner's own thread the call runs at once.
    void postAndWaitReturnsAfterTheCallRan()
    {
        ThreadMailbox mailbox;
        int written = 0; // plain data: only the mailbox orders the two threads
        int seenByWorker = 0;
        std::atomic<bool> workerDone{false};
        std::thread worker([&] {
            for (int i = 1; i <= 50; ++i) {
                mailbox.postAndWait([&written, i] { written = i * 10; });
                if (written != i * 10)
                    break;
                seenByWorker = written;
            }
            workerDone = true;
        });
        QTRY_VERIFY(workerDone.load());
        worker.join();
        QCOMPARE(seenByWorker, 500);

        bool ranAtOnce = false;
        mailbox.postAndWait([&] { ranAtOnce = true; });
        QVERIFY(ranAtOnce);
    }

    // A mailbox destroyed with a call still queued lets the waiting worker go without running it.
    void destroyedMailboxReleasesTheWaiter()
    {
        auto mailbox = std::make_unique<ThreadMailbox>();
        DeliveryBlocker blocker;
        mailbox->installEventFilter(&blocker);
        std::atomic<bool> ran{false};
        std::atomic<bool> returned{false};
        std::thread worker([box = mailbox.get(), &ran, &returned] {
            box->postAndWait([&] { ran = true; });
            returned = true;
        });
        QTRY_COMPARE(blocker.swallowed.load(), 1);
        QVERIFY(!returned.load());
        mailbox.reset();
        worker.join();
        QVERIFY(returned.load());
        QVERIFY(!ran.load());
    }

    // A call that opens a nested event loop (as a message box does) is not interrupted by the
    // calls posted after it: they run once it has returned, in order, as queued Qt events would.
    void laterCallsWaitForACallInANestedLoop()
    {
        ThreadMailbox mailbox;
        QStringList order;
        mailbox.post([&] {
            QEventLoop loop;
            QTimer::singleShot(200, &loop, &QEventLoop::quit);
            order << QStringLiteral("box opened");
            loop.exec();
            order << QStringLiteral("box closed");
        });
        std::thread worker([&] {
            mailbox.post([&] { order << QStringLiteral("row"); });
            mailbox.post([&] { order << QStringLiteral("answer"); });
        });
        worker.join();
        QTRY_COMPARE(order.size(), 4);
        QCOMPARE(order, QStringList({QStringLiteral("box opened"), QStringLiteral("box closed"),
                                     QStringLiteral("row"), QStringLiteral("answer")}));
    }
};

QTEST_GUILESS_MAIN(ThreadMailboxTest)
#include "test_threadmailbox.moc"
