#include "ui/QtMessageBoxes.h"

#include <QAbstractButton>
#include <QMessageBox>

#include <utility>

namespace pelvanto::ui {

namespace {

QMessageBox::StandardButtons StandardButtonsFor(platform::MessageBoxes::Buttons buttons)
{
    switch (buttons) {
    case platform::MessageBoxes::Buttons::OkCancel:
        return QMessageBox::Ok | QMessageBox::Cancel;
    case platform::MessageBoxes::Buttons::YesNo:
        return QMessageBox::Yes | QMessageBox::No;
    case platform::MessageBoxes::Buttons::AbortRetryIgnore:
        return QMessageBox::Abort | QMessageBox::Retry | QMessageBox::Ignore;
    case platform::MessageBoxes::Buttons::Ok:
        break;
    }
    return QMessageBox::Ok;
}

platform::MessageBoxes::Answer EscapeAnswerFor(platform::MessageBoxes::Buttons buttons)
{
    switch (buttons) {
    case platform::MessageBoxes::Buttons::OkCancel:
        return platform::MessageBoxes::Answer::Cancel;
    case platform::MessageBoxes::Buttons::YesNo:
        return platform::MessageBoxes::Answer::No;
    case platform::MessageBoxes::Buttons::AbortRetryIgnore:
        return platform::MessageBoxes::Answer::Abort;
    case platform::MessageBoxes::Buttons::Ok:
        break;
    }
    return platform::MessageBoxes::Answer::Ok;
}

} // namespace

platform::MessageBoxes::Answer QtMessageBoxes::ask(const QString& title, const QString& text, Buttons buttons)
{
    QMessageBox box(QMessageBox::NoIcon, title, text, StandardButtonsFor(buttons), m_parent);
    box.setTextFormat(Qt::PlainText);
    const Answer escapeAnswer = EscapeAnswerFor(buttons);
    switch (buttons) {
    case Buttons::OkCancel:
        box.setEscapeButton(QMessageBox::Cancel);
        break;
    case Buttons::YesNo:
        box.setEscapeButton(QMessageBox::No);
        break;
    case Buttons::AbortRetryIgnore:
        box.setEscapeButton(QMessageBox::Abort);
        break;
    case Buttons::Ok:
        box.setEscapeButton(QMessageBox::Ok);
        break;
    }

    // The design's own button names, whatever the toolkit's translations say.
    const std::pair<QMessageBox::StandardButton, const char16_t*> names[] = {
        {QMessageBox::Ok, u"确定"},    {QMessageBox::Cancel, u"取消"}, {QMessageBox::Yes, u"是"},
        {QMessageBox::No, u"否"},      {QMessageBox::Retry, u"重试"},  {QMessageBox::Ignore, u"忽略"},
        {QMessageBox::Abort, u"中止"}};
    for (const auto& [standard, name] : names)
        if (QAbstractButton* button = box.button(standard))
            button->setText(QString::fromUtf16(name));

    box.exec();
    switch (box.standardButton(box.clickedButton())) {
    case QMessageBox::Ok:
        return Answer::Ok;
    case QMessageBox::Cancel:
        return Answer::Cancel;
    case QMessageBox::Yes:
        return Answer::Yes;
    case QMessageBox::No:
        return Answer::No;
    case QMessageBox::Abort:
        return Answer::Abort;
    case QMessageBox::Retry:
        return Answer::Retry;
    case QMessageBox::Ignore:
        return Answer::Ignore;
    default:
        return escapeAnswer;
    }
}

} // namespace pelvanto::ui
