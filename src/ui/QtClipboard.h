#pragma once

#include "platform/Clipboard.h"

namespace pelvanto::ui {

// The system clipboard through QClipboard (plain text). UI thread only; needs a QGuiApplication.
class QtClipboard final : public platform::Clipboard
{
public:
    // False when there is no clipboard, or it does not give the text back (the platform did not
    // take it).
    bool setText(const QString& text) override;
};

} // namespace pelvanto::ui
