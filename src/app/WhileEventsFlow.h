#pragma once

#include "platform/MessageBoxes.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QThread>

#include <functional>
#include <optional>
#include <thread>

namespace pelvanto::app {

// Runs work on a thread of its own and keeps the calling (UI) thread's events flowing until it
// returns, so the window and a status text stay painted and responsive while a blocking exchange
// runs. Only for the startup steps, before the window accepts input: nothing else may touch what
// work touches meanwhile. Message boxes the work asks go through UiThreadBoxes below.
template <typename Result> Result RunWhileEventsFlow(const std::function<Result()>& work)
{
    std::optional<Result> result;
    QEventLoop loop;
    std::thread thread([&] {
        result = work();
        QMetaObject::invokeMethod(&loop, &QEventLoop::quit, Qt::QueuedConnection);
    });
    loop.exec();
    thread.join();
    return *result;
}

// Asks the wrapped boxes on the UI thread, whatever thread calls; the caller waits for the answer.
class UiThreadBoxes final : public platform::MessageBoxes
{
public:
    // beforeAsk runs on the UI thread just before each box (e.g. to hide a status text).
    explicit UiThreadBoxes(platform::MessageBoxes& boxes, std::function<void()> beforeAsk = {})
        : m_boxes(boxes), m_beforeAsk(std::move(beforeAsk))
    {
    }

    Answer ask(const QString& title, const QString& text, Buttons buttons) override
    {
        Answer answer = Answer::Ok;
        auto show = [&] {
            if (m_beforeAsk)
                m_beforeAsk();
            answer = m_boxes.ask(title, text, buttons);
        };
        QCoreApplication* application = QCoreApplication::instance();
        if (application == nullptr || QThread::currentThread() == application->thread())
            show();
        else
            QMetaObject::invokeMethod(application, show, Qt::BlockingQueuedConnection);
        return answer;
    }

private:
    platform::MessageBoxes& m_boxes;
    std::function<void()> m_beforeAsk;
};

// Calls f on the UI thread, waiting for it when called from another thread.
inline void OnUiThread(const std::function<void()>& f)
{
    QCoreApplication* application = QCoreApplication::instance();
    if (application == nullptr || QThread::currentThread() == application->thread())
        f();
    else
        QMetaObject::invokeMethod(application, f, Qt::BlockingQueuedConnection);
}

} // namespace pelvanto::app
