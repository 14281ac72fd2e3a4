#include "ui/QtClipboard.h"

#include <QClipboard>
#include <QGuiApplication>

namespace pelvanto::ui {

bool QtClipboard::setText(const QString& text)
{
    QClipboard* clipboard = QGuiApplication::clipboard();
    if (clipboard == nullptr)
        return false;
    clipboard->setText(text, QClipboard::Clipboard);
    return clipboard->text(QClipboard::Clipboard) == text;
}

} // namespace pelvanto::ui
