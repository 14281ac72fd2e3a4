/*
 * Creates the form's widgets one at a time, ready named and placed, for the tabs that build their
 * pages from fixed coordinates. Each builder makes the widget with its parent, passes it through
 * Place and then sets what is particular to its kind. The parent owns the result, so callers may
 * keep the plain pointer but must not use it after the parent is gone.
 */
#include "ui/FormControls.h"

#include "ui/DropDownList.h"

#include <QCheckBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>

namespace pelvanto::ui::form {

namespace {

// Returns the widget's own type, so that the builders can go on with calls such as setChecked
// without a cast.
template <typename Widget> Widget* Place(Widget* widget, const QString& name, int x, int y, int w, int h)
{
    widget->setObjectName(name);
    widget->setGeometry(x, y, w, h);
    return widget;
}

} // namespace

QGroupBox* GroupBox(QWidget* parent, const QString& name, const QString& title, int x, int y, int w, int h)
{
    return Place(new QGroupBox(title, parent), name, x, y, w, h);
}

QCheckBox* CheckBox(QWidget* parent, const QString& name, const QString& text, bool checked, int x, int y,
                    int w, int h)
{
    auto* box = Place(new QCheckBox(text, parent), name, x, y, w, h);
    box->setChecked(checked);
    return box;
}

QRadioButton* RadioButton(QWidget* parent, const QString& name, const QString& text, bool checked, int x,
                          int y, int w, int h)
{
    // Option buttons with the same parent form one exclusive group.
    auto* button = Place(new QRadioButton(text, parent), name, x, y, w, h);
    // Ticking one option unticks its siblings, so of several built with checked set, the last one
    // stays ticked.
    button->setChecked(checked);
    return button;
}

QPushButton* Button(QWidget* parent, const QString& name, const QString& text, int x, int y, int w, int h)
{
    auto* button = Place(new QPushButton(text, parent), name, x, y, w, h);
    // In a dialog, an auto-default button would be pressed by Enter typed in another field.
    button->setAutoDefault(false);
    return button;
}

QLineEdit* Edit(QWidget* parent, const QString& name, const QString& text, int x, int y, int w, int h)
{
    return Place(new QLineEdit(text, parent), name, x, y, w, h);
}

QLabel* Label(QWidget* parent, const QString& name, const QString& text, int x, int y, int w, int h)
{
    auto* label = Place(new QLabel(parent), name, x, y, w, h);
    // Without this QLabel guesses the format, and a text that looks like markup would be rendered
    // instead of shown as written.
    label->setTextFormat(Qt::PlainText);
    label->setText(text);
    return label;
}

DropDownList* DropDown(QWidget* parent, const QString& name, int x, int y, int w, int h)
{
    return Place(new DropDownList(parent), name, x, y, w, h);
}

} // namespace pelvanto::ui::form
