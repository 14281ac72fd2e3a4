#pragma once

#include "platform/MessageBoxes.h"

#include <QList>
#include <QMutex>
#include <QString>

namespace pelvanto::test {

// Message boxes answered from a script. Each box is recorded; a box with no scripted answer left,
// or whose buttons differ from the scripted ones, fails the running test (QFAIL-style through
// QTest::qFail) and answers the first button. Thread-safe, so worker code may ask through it.
class ScriptedMessageBoxes final : public platform::MessageBoxes
{
public:
    struct Shown
    {
        QString title;
        QString text;
        Buttons buttons;
    };

    // Queues the answer for the next box, which must offer the given buttons.
    void expect(Buttons buttons, Answer answer);
    Answer ask(const QString& title, const QString& text, Buttons buttons) override;

    QList<Shown> shown() const;
    int pending() const;

private:
    struct Scripted
    {
        Buttons buttons;
        Answer answer;
    };
    mutable QMutex m_mutex;
    QList<Scripted> m_script;
    QList<Shown> m_shown;
};

} // namespace pelvanto::test
