/*
 * Keeps one text per topic and rebuilds a single label from them. The public setter and the notice
 * timer both go through setMessage(), which calls refresh() only when a text really changed.
 * Placement is separate: place() runs once at construction and again when the event filter sees
 * the parent resize.
 */
#include "ui/StatusLine.h"

#include <QEvent>

namespace pelvanto::ui {
namespace {

constexpr int LineHeight = 18;
constexpr int LineLeft = 4;
constexpr int LineWidth = 1020; // the tab control's width

} // namespace

StatusLine::StatusLine(QWidget* window) : QLabel(window)
{
    setObjectName(QStringLiteral("statusLine"));
    setAutoFillBackground(true);
    setIndent(4);
    hide();
    m_noticeTimer.setSingleShot(true);
    m_noticeTimer.setInterval(NoticeMs);
    connect(&m_noticeTimer, &QTimer::timeout, this, [this] { setMessage(Topic::Notice, {}); });
    window->installEventFilter(this);
    place();
}

void StatusLine::setMessage(Topic topic, const QString& text)
{
    QString& slot = m_texts[static_cast<std::size_t>(topic)];
    if (slot == text)
        return;
    slot = text;
    refresh();
}

void StatusLine::showNotice(const QString& text)
{
    setMessage(Topic::Notice, text);
    // Starting a running timer restarts it, so a second notice 5 seconds after the first stays its
    // full 8 seconds, even when the text is the same and setMessage() returned early.
    m_noticeTimer.start();
}

void StatusLine::refresh()
{
    const bool checking = !message(Topic::OnlineCheck).isEmpty();
    QStringList shown;
    for (std::size_t topic = 0; topic < m_texts.size(); ++topic) {
        const QString& text = m_texts[topic];
        if (!text.isEmpty() && !(checking && Topic(topic) == Topic::Fetch))
            shown.append(text);
    }
    setText(shown.join(QStringLiteral("　　")));
    if (shown.isEmpty()) {
        hide();
        return;
    }
    show();
    // A sibling widget created later would otherwise be stacked above the line.
    raise();
}

bool StatusLine::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == parentWidget() && event->type() == QEvent::Resize)
        place();
    return QLabel::eventFilter(watched, event);
}

void StatusLine::place()
{
    if (parentWidget() != nullptr)
        setGeometry(LineLeft, parentWidget()->height() - LineHeight, LineWidth, LineHeight);
}

} // namespace pelvanto::ui
