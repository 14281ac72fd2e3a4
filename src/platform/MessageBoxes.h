#pragma once

#include <QString>

namespace pelvanto::platform {

// Every message box the program shows goes through this facade: the UI implements it with
// QMessageBox, tests with a queue of scripted answers. Titles and texts are shown as given.
class MessageBoxes
{
public:
    enum class Buttons
    {
        Ok,
        OkCancel,
        YesNo,
        AbortRetryIgnore
    };
    enum class Answer
    {
        Ok,
        Cancel,
        Yes,
        No,
        Abort,
        Retry,
        Ignore
    };

    virtual ~MessageBoxes() = default;
    // Shows a modal box on the UI thread and returns the button the user pressed.
    virtual Answer ask(const QString& title, const QString& text, Buttons buttons) = 0;
};

} // namespace pelvanto::platform
