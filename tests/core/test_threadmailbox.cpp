#include "core/ThreadMailbox.h"

#include <QCoreApplication>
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
                if (!mailbox.postAndWait([&written, i] { written = i * 10; }) || written != i * 10)
                    break;
                seenByWorker = written;
            }
            workerDone = true;
        });
        QTRY_VERIFY(workerDone.load());
        worker.join();
        QCOMPARE(seenByWorker, 500);

        bool ranAtOnce = false;
        QVERIFY(mailbox.postAndWait([&] { ranAtOnce = true; }));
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
        bool reportedRun = true;
        std::thread worker([box = mailbox.get(), &ran, &returned, &reportedRun] {
            reportedRun = box->postAndWait([&] { ran = true; });
            returned = true;
        });
        QTRY_COMPARE(blocker.swallowed.load(), 1);
        QVERIFY(!returned.load());
        mailbox.reset();
        worker.join();
        QVERIFY(returned.load());
        QVERIFY(!reportedRun);
        QVERIFY(!ran.load());
    }

    // A closed mailbox runs nothing more: neither the calls still queued nor those posted after,
    // from any thread, and postAndWait reports at once that its call did not run.
    void closeDropsQueuedAndLaterCalls()
    {
        ThreadMailbox mailbox;
        QStringList ran;
        std::thread early([&] {
            mailbox.post([&] { ran << QStringLiteral("queued by a worker"); });
        });
        early.join();
        mailbox.post([&] { ran << QStringLiteral("queued here"); });
        mailbox.close();
        mailbox.post([&] { ran << QStringLiteral("posted after"); });
        bool lateReported = true;
        std::thread late([&] {
            mailbox.post([&] { ran << QStringLiteral("posted after by a worker"); });
            lateReported = mailbox.postAndWait([&] { ran << QStringLiteral("waited for after"); });
        });
        late.join(); // no wait: a closed mailbox lets the poster go at once
        QVERIFY(!lateReported);
        QVERIFY(!mailbox.postAndWait([&] { ran << QStringLiteral("waited for here"); }));
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents();
        QCOMPARE(ran, QStringList());
    }

    // The owner closes the mailbox while a call runs a nested event loop (the program closes while
    // a message box is open): the worker waiting for that call is let go at once, told the call
    // did not run, and does not wait for the box.
    void closeReleasesAWaiterWhoseCallIsRunning()
    {
        ThreadMailbox mailbox;
        std::atomic<bool> returned{false};
        bool reportedRun = true;
        bool workerWasBackWhileTheCallRan = false;
        std::thread worker([&] {
            reportedRun = mailbox.postAndWait([&mailbox, &returned, &workerWasBackWhileTheCallRan] {
                mailbox.close();
                // The box stays open until the worker is back (or long past any sound wait).
                workerWasBackWhileTheCallRan = QTest::qWaitFor([&] { return returned.load(); }, 20000);
            });
            returned = true;
        });
        QTRY_VERIFY_WITH_TIMEOUT(returned.load(), 30000);
        worker.join();
        QVERIFY(workerWasBackWhileTheCallRan);
        QVERIFY(!reportedRun);
    }

    // A call runs a nested event loop (as a message box does). The calls queued before it started
    // and those posted while its loop runs keep their posting order, each running once, whether
    // the event dispatcher runs them inside that loop or after it. (A mailbox that took all waiting
    // calls at once and ran them in turn would run the later calls inside the loop, first.)
    void callsKeepTheirOrderAcrossANestedLoop()
    {
        ThreadMailbox mailbox;
        QStringList order; // touched on this thread only
        const auto postFromAWorker = [&mailbox, &order](QStringList names) {
            std::thread worker([&mailbox, &order, names] {
                for (const QString& name : names)
                    mailbox.post([&order, name] { order << name; });
            });
            worker.join();
        };
        mailbox.post([&] {
            order << QStringLiteral("box opened");
            postFromAWorker({QStringLiteral("3"), QStringLiteral("4")});
            QEventLoop loop;
            QTimer::singleShot(200, &loop, &QEventLoop::quit);
            loop.exec();
            order << QStringLiteral("box closed");
        });
        postFromAWorker({QStringLiteral("1"), QStringLiteral("2")});
        QTRY_COMPARE(order.size(), 6);
        QCOMPARE(order.count(QStringLiteral("box closed")), 1);
        QStringList calls = order;
        calls.removeAll(QStringLiteral("box closed"));
        QCOMPARE(calls, (QStringList{QStringLiteral("box opened"), QStringLiteral("1"), QStringLiteral("2"),
                                     QStringLiteral("3"), QStringLiteral("4")}));
    }
};

QTEST_GUILESS_MAIN(ThreadMailboxTest)
#include "test_threadmailbox.moc"
