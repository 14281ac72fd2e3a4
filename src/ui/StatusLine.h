#pragma once

#include <QLabel>
#include <QTimer>

#include <array>

namespace pelvanto::ui {

// The line at the bottom of the main window where the program tells what goes on beside the
// user: the progress of an online check, why a button refused to act, store writes that wait
// for a file another program holds. Each topic keeps its own text; the line shows the topics
// that have one, in the order of Topic, and hides while none has. An online check's progress
// stands in for what the last fetch did while the check runs. Lies over the lower edge of the
// tab control, across its width, and follows the window's height. UI thread.
class StatusLine final : public QLabel
{
    Q_OBJECT

public:
    enum class Topic
    {
        OnlineCheck, // "… 更新在线：done / total" while a check runs
        Fetch,       // what the last fetch did, until the next one starts
        Store,       // writes the local store has not taken yet
        Notice,      // a short notice that goes away by itself
        Count
    };

    static constexpr int NoticeMs = 8000;

    // window: the main window, which the line belongs to and whose resizes it follows.
    explicit StatusLine(QWidget* window);

    // An empty text clears the topic.
    void setMessage(Topic topic, const QString& text);
    QString message(Topic topic) const { return m_texts.at(static_cast<std::size_t>(topic)); }
    // Shows text as the notice for NoticeMs (or until the next notice).
    void showNotice(const QString& text);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void refresh();
    void place();

    std::array<QString, static_cast<std::size_t>(Topic::Count)> m_texts;
    QTimer m_noticeTimer;
};

} // namespace pelvanto::ui
