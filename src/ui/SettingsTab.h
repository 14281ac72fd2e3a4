#pragma once

#include "core/SettingsRecord.h"

#include <QWidget>

#include <array>

class QCheckBox;
class QLineEdit;
class QRadioButton;

namespace pelvanto::ui {

// Tab 2 "　软件设置　": the eleven controls the settings row mirrors, in the group boxes
// "主界面设置" and "提取记录设置". Every user change of one of them raises changed() once the
// controls are in their new state; apply() writes them without raising it.
//
// Coupling of the two storage check boxes: unchecking "是否保存数据到本地" first unchecks
// "提取数据与本地数据不重复", and checking "提取数据与本地数据不重复" first checks
// "是否保存数据到本地", so skipping stored shops always implies storing.
class SettingsTab : public QWidget
{
    Q_OBJECT

public:
    explicit SettingsTab(QWidget* parent = nullptr);

    SettingsControls snapshot() const;
    void apply(const SettingsControls& controls);

signals:
    void changed();

private:
    void emitChanged();
    void onSaveToLocalClicked(bool checked);
    void onDedupeWithLocalClicked(bool checked);

    std::array<QRadioButton*, 4> m_mainClick{};    // 单选框16, 17, 18, 19
    QLineEdit* m_mainBrowserPath = nullptr;        // 编辑框8
    QLineEdit* m_randomDays = nullptr;             // 编辑框10
    std::array<QRadioButton*, 3> m_localData{};    // 单选框7, 15, 14
    QLineEdit* m_ageDays = nullptr;                // 编辑框7
    QCheckBox* m_dedupeWithLocal = nullptr;        // 选择框14
    QCheckBox* m_saveToLocal = nullptr;            // 选择框15
    std::array<QRadioButton*, 4> m_recordsClick{}; // 单选框23, 22, 21, 20
    QLineEdit* m_recordsBrowserPath = nullptr;     // 编辑框9
    QCheckBox* m_autoCheckOnline = nullptr;        // 选择框12
    QCheckBox* m_clearOffline = nullptr;           // 选择框13
    bool m_applying = false;
};

} // namespace pelvanto::ui
