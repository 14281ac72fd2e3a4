#pragma once

#include <QString>

class QCheckBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QRadioButton;
class QWidget;

namespace pelvanto::ui {

class DropDownList;

// Builders for the form's controls. Each control gets its form name as objectName, its design
// text and an absolute geometry (x, y, width, height) inside its parent; nothing is laid out.
namespace form {

QGroupBox* GroupBox(QWidget* parent, const QString& name, const QString& title, int x, int y, int w, int h);
QCheckBox* CheckBox(QWidget* parent, const QString& name, const QString& text, bool checked, int x, int y,
                    int w, int h);
QRadioButton* RadioButton(QWidget* parent, const QString& name, const QString& text, bool checked, int x,
                          int y, int w, int h);
QPushButton* Button(QWidget* parent, const QString& name, const QString& text, int x, int y, int w, int h);
QLineEdit* Edit(QWidget* parent, const QString& name, const QString& text, int x, int y, int w, int h);
QLabel* Label(QWidget* parent, const QString& name, const QString& text, int x, int y, int w, int h);
DropDownList* DropDown(QWidget* parent, const QString& name, int x, int y, int w, int h);

} // namespace form
} // namespace pelvanto::ui
