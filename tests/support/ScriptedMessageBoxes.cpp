/*
 * expect() appends to a queue and ask() takes from its front, so answers must be queued in the
 * order the boxes will open. Each method holds the one mutex for its whole length, so a worker
 * thread can ask while the test thread reads shown() or pending().
 */
#include "support/ScriptedMessageBoxes.h"

#include <QTest>

namespace pelvanto::test {

void ScriptedMessageBoxes::expect(Buttons buttons, Answer answer)
{
    QMutexLocker lock(&m_mutex);
    m_script.append({buttons, answer});
}

platform::MessageBoxes::Answer ScriptedMessageBoxes::ask(const QString& title, const QString& text,
                                                         Buttons buttons)
{
    QMutexLocker lock(&m_mutex);
    // Recorded before the script is consulted, so an unexpected box appears in shown() too.
    m_shown.append({title, text, buttons});
    const Answer first = buttons == Buttons::Ok || buttons == Buttons::OkCancel ? Answer::Ok
                         : buttons == Buttons::YesNo                            ? Answer::Yes
                                                                                : Answer::Abort;
    if (m_script.isEmpty()) {
        QTest::qFail(qPrintable(QStringLiteral("unexpected message box \"%1\": %2").arg(title, text)),
                     __FILE__, __LINE__);
        return first;
    }
    // The entry is taken before its buttons are compared, so a mismatch uses it up as well and the
    // next box meets the entry after it.
    const Scripted next = m_script.takeFirst();
    if (next.buttons != buttons) {
        QTest::qFail(
            qPrintable(QStringLiteral("message box \"%1\" shows other buttons than scripted").arg(title)),
            __FILE__, __LINE__);
        return first;
    }
    return next.answer;
}

QList<ScriptedMessageBoxes::Shown> ScriptedMessageBoxes::shown() const
{
    QMutexLocker lock(&m_mutex);
    return m_shown;
}

int ScriptedMessageBoxes::pending() const
{
    QMutexLocker lock(&m_mutex);
    return m_script.size();
}

} // namespace pelvanto::test
