#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QTimer>

namespace pelvanto::test {

// The longest pause of the calling thread's event loop while the watch lives: a window whose
// thread stops handling events for more than a moment is frozen to the user.
class EventLoopWatch
{
public:
    EventLoopWatch()
    {
        QObject::connect(&m_ticker, &QTimer::timeout,
                         [this] { m_longest = qMax(m_longest, m_sinceTick.restart()); });
        m_sinceTick.start();
        m_ticker.start(10);
    }
    qint64 longestPauseMs() const { return qMax(m_longest, m_sinceTick.elapsed()); }

private:
    QTimer m_ticker;
    QElapsedTimer m_sinceTick;
    qint64 m_longest = 0;
};

} // namespace pelvanto::test
