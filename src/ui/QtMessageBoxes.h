#pragma once

#include "platform/MessageBoxes.h"

#include <QPointer>
#include <QWidget>

namespace pelvanto::ui {

// Message boxes shown with QMessageBox, modal to the given parent window (or application-modal
// when there is none). UI thread only.
class QtMessageBoxes final : public platform::MessageBoxes
{
public:
    explicit QtMessageBoxes(QWidget* parent = nullptr) : m_parent(parent) {}

    void setParent(QWidget* parent) { m_parent = parent; }

    // Escape and the window's close button give the box's escape answer: Cancel for OK/Cancel,
    // No for Yes/No, Abort for Abort/Retry/Ignore, Ok for a lone Ok button.
    Answer ask(const QString& title, const QString& text, Buttons buttons) override;

private:
    QPointer<QWidget> m_parent;
};

} // namespace pelvanto::ui
