#pragma once

#include "ui/FetchButtonRule.h"

#include <QWidget>

#include <memory>

class QCheckBox;
class QGroupBox;
class QLineEdit;
class QPushButton;
class QRadioButton;

namespace pelvanto::ui {

class DropDownList;
class ReportListView;

// Tab 0 "　主界面　": the shop list and the main panel of fetch filters and contact controls.
// Geometry is in page coordinates (the tab control's y minus TabPageTop). This class only builds
// the controls; their behaviour is connected by the code that owns it.
class MainTab : public QWidget
{
    Q_OBJECT

public:
    explicit MainTab(QWidget* parent = nullptr);

    // The count box "编辑框1": the count it starts with, the count above which a typed count
    // brings the warning that offline shops come along, and the most it keeps while typing. On
    // leaving it holds service::FetchCountFloor..FetchCountCeiling (FetchController).
    static constexpr int FetchCountStart = 20;
    static constexpr int FetchCountWarnedAbove = 20;
    static constexpr int FetchCountTypedCeiling = 50;

    ReportListView* shopListView() const { return m_shopListView; } // "超级列表框1"
    QGroupBox* panel() const { return m_panel; }                    // "分组框1"

    // "在线选择"
    QCheckBox* onlineCheck() const { return m_onlineCheck; }   // "选择框1" "在线"
    QCheckBox* offlineCheck() const { return m_offlineCheck; } // "选择框2" "离线"
    // "开店日期"
    DropDownList* openDateChooser() const { return m_openDateChooser; } // "组合框1"
    QCheckBox* randomDaysCheck() const { return m_randomDaysCheck; }    // "随机" "随机近几天"
    QCheckBox* lockDateCheck() const { return m_lockDateCheck; }        // "选择框5" "锁定日期"
    // "分组框6"
    QCheckBox* copyOnClickCheck() const { return m_copyOnClickCheck; } // "选择框7" "单击复制旺旺"
    QLineEdit* openCountEdit() const { return m_openCountEdit; }       // "编辑框2"
    QPushButton* openNButton() const { return m_openNButton; }         // "按钮4" "打开N个"
    // "分组框7"
    QCheckBox* teamDedupeCheck() const { return m_teamDedupeCheck; } // "选择框6" "团队去重"
    QLineEdit* countEdit() const { return m_countEdit; }             // "编辑框1"
    QPushButton* fetchButton() const { return m_fetchButton; }       // "按钮3" "获取店铺"
    // Whether "获取店铺" takes a click: the fetch and the shop list's check tell it.
    FetchButtonRule& fetchButtonRule() { return *m_fetchButtonRule; }
    // "分组框8"
    QCheckBox* autoClearCheck() const { return m_autoClearCheck; }           // "选择框4" "自动清除"
    QPushButton* updateOnlineButton() const { return m_updateOnlineButton; } // "按钮2" "更新在线"
    // "分组框10"
    QRadioButton* itemsAnyOption() const { return m_itemsAnyOption; }         // "单选框13" "不限"
    QRadioButton* itemsWithOption() const { return m_itemsWithOption; }       // "单选框12" "有宝贝"
    QRadioButton* itemsWithoutOption() const { return m_itemsWithoutOption; } // "单选框11" "无宝贝"
    // "分组框9"
    QRadioButton* guaranteeAnyOption() const { return m_guaranteeAnyOption; } // "单选框8" "不限"
    QRadioButton* guaranteedOption() const { return m_guaranteedOption; }     // "单选框9" "已消保"
    QRadioButton* guaranteeWithoutOption() const { return m_guaranteeWithoutOption; } // "单选框10" "无消保"
    // "选择聊天号"
    DropDownList* chatAccountChooser() const { return m_chatAccountChooser; }        // "组合框3"
    QCheckBox* alibabaSiteCheck() const { return m_alibabaSiteCheck; }               // "选择框3"
    QCheckBox* unspecifiedAccountCheck() const { return m_unspecifiedAccountCheck; } // "选择框8" "不指定"
    // "提取排序" (placed below the panel's visible area)
    QRadioButton* sortByCertificationOption() const { return m_sortByCertification; } // "单选框5" "认证时间"
    QRadioButton* sortByEntryOption() const { return m_sortByEntry; }     // "单选框3" "录入时间"
    QRadioButton* sortByOpeningOption() const { return m_sortByOpening; } // "单选框1" "开店时间"
    QRadioButton* sortBySystemOption() const { return m_sortBySystem; }   // "单选框6" "系统排序"
    // The panel's own button (placed below the panel's visible area)
    QPushButton* queryShopsButton() const { return m_queryShopsButton; } // "按钮1" "查询店铺"

private:
    ReportListView* m_shopListView = nullptr;
    QGroupBox* m_panel = nullptr;
    QCheckBox* m_onlineCheck = nullptr;
    QCheckBox* m_offlineCheck = nullptr;
    DropDownList* m_openDateChooser = nullptr;
    QCheckBox* m_randomDaysCheck = nullptr;
    QCheckBox* m_lockDateCheck = nullptr;
    QCheckBox* m_copyOnClickCheck = nullptr;
    QLineEdit* m_openCountEdit = nullptr;
    QPushButton* m_openNButton = nullptr;
    QCheckBox* m_teamDedupeCheck = nullptr;
    QLineEdit* m_countEdit = nullptr;
    QPushButton* m_fetchButton = nullptr;
    std::unique_ptr<FetchButtonRule> m_fetchButtonRule;
    QCheckBox* m_autoClearCheck = nullptr;
    QPushButton* m_updateOnlineButton = nullptr;
    QRadioButton* m_itemsAnyOption = nullptr;
    QRadioButton* m_itemsWithOption = nullptr;
    QRadioButton* m_itemsWithoutOption = nullptr;
    QRadioButton* m_guaranteeAnyOption = nullptr;
    QRadioButton* m_guaranteedOption = nullptr;
    QRadioButton* m_guaranteeWithoutOption = nullptr;
    DropDownList* m_chatAccountChooser = nullptr;
    QCheckBox* m_alibabaSiteCheck = nullptr;
    QCheckBox* m_unspecifiedAccountCheck = nullptr;
    QRadioButton* m_sortByCertification = nullptr;
    QRadioButton* m_sortByEntry = nullptr;
    QRadioButton* m_sortByOpening = nullptr;
    QRadioButton* m_sortBySystem = nullptr;
    QPushButton* m_queryShopsButton = nullptr;
};

} // namespace pelvanto::ui
