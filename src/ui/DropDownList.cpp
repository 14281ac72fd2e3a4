/*
 * A combo box without text entry that can insert items in sorted order and lets listeners refill
 * it before it opens.
 */
#include "ui/DropDownList.h"

namespace pelvanto::ui {

DropDownList::DropDownList(QWidget* parent) : QComboBox(parent)
{
    setEditable(false);
}

int DropDownList::addSortedItem(const QString& text)
{
    const QString key = text.toCaseFolded();
    int index = 0;
    // Stops at the first greater item, so the list stays sorted only if it was sorted before.
    while (index < count() && QString::localeAwareCompare(itemText(index).toCaseFolded(), key) <= 0)
        ++index;
    insertItem(index, text);
    return index;
}

void DropDownList::showPopup()
{
    // Must come before the base call, so that the list opens with the refilled items.
    emit aboutToOpen();
    QComboBox::showPopup();
}

} // namespace pelvanto::ui
