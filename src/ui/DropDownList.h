#pragma once

#include <QComboBox>

namespace pelvanto::ui {

// A drop-down list the user cannot type into. It announces that its list is about to drop down
// (the moment the open-date and chat-account choosers refill themselves) and can hold its items
// in alphabetical, case-insensitive order.
class DropDownList : public QComboBox
{
    Q_OBJECT

public:
    explicit DropDownList(QWidget* parent = nullptr);

    // Inserts the text before the first item that sorts after it (case-insensitive, locale-aware;
    // equal texts keep their insertion order) and returns its index.
    int addSortedItem(const QString& text);

    void showPopup() override;

signals:
    // Emitted before the list drops down; handlers may change the items.
    void aboutToOpen();
};

} // namespace pelvanto::ui
