#pragma once

#include "core/ThreadMailbox.h"
#include "platform/MessageBoxes.h"

#include <QEventLoop>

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
    ThreadMailbox uiThread;
    std::thread thread([&] {
        result = work();
        uiThread.post([&loop] { loop.quit(); });
    });
    loop.exec();
    thread.join();
    return *result;
}

// Asks the wrapped boxes on the UI thread, whatever thread calls; the caller waits for the answer.
class UiThreadBoxes final : public platform::MessageBoxes
{
public:
    // uiThread: a mailbox of the UI thread, outliving this. beforeAsk runs on the UI thread just
    // before each box (e.g. to hide a status text).
    UiThreadBoxes(ThreadMailbox& uiThread, platform::MessageBoxes& boxes,
                  std::function<void()> beforeAsk = {})
        : m_uiThread(uiThread), m_boxes(boxes), m_beforeAsk(std::move(beforeAsk))
    {
    }

    Answer ask(const QString& title, const QString& text, Buttons buttons) override
    {
        Answer answer = Answer::Ok;
        m_uiThread.postAndWait([&] {
            if (m_beforeAsk)
                m_beforeAsk();
            answer = m_boxes.ask(title, text, buttons);
        });
        return answer;
    }

private:
    ThreadMailbox& m_uiThread;
    platform::MessageBoxes& m_boxes;
    std::function<void()> m_beforeAsk;
};

} // namespace pelvanto::app
