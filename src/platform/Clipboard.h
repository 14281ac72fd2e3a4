#pragma once

#include <QString>

namespace pelvanto::platform {

// The system clipboard, plain text only. UI thread only.
class Clipboard
{
public:
    virtual ~Clipboard() = default;
    // Replaces the clipboard's content with the text. False when the clipboard is not available
    // or did not take the text.
    virtual bool setText(const QString& text) = 0;
};

} // namespace pelvanto::platform
