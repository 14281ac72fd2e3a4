#pragma once

#include <QWidget>

class QCheckBox;
class QGroupBox;
class QLineEdit;
class QPushButton;
class QRadioButton;

namespace pelvanto::ui {

class DropDownList;
class ReportListView;

// Tab 1 "　取提记录　": the records list and the records panel for paging, date search, deleting
// and contacting. Geometry is in page coordinates (the tab control's y minus TabPageTop). This
// class only builds the controls; their behaviour is connected by the code that owns it.
class RecordsTab : public QWidget
{
    Q_OBJECT

public:
    explicit RecordsTab(QWidget* parent = nullptr);

    ReportListView* recordsListView() const { return m_recordsListView; } // "超级列表框2"
    QGroupBox* panel() const { return m_panel; }                          // "分组框12"

    // "分页提取"
    QPushButton* uncontactedButton() const { return m_uncontactedButton; }   // "按钮13" "未联系"
    QPushButton* contactedButton() const { return m_contactedButton; }       // "按钮14" "已联系"
    QPushButton* todayButton() const { return m_todayButton; }               // "按钮15" "今日提取"
    QPushButton* firstPageButton() const { return m_firstPageButton; }       // "首页"
    QPushButton* previousPageButton() const { return m_previousPageButton; } // "上一页"
    QPushButton* nextPageButton() const { return m_nextPageButton; }         // "下一页"
    QPushButton* lastPageButton() const { return m_lastPageButton; }         // "按钮6" "尾页"
    // "按日期提取"
    QRadioButton* byRangeOption() const { return m_byRangeOption; }     // "单选框2" "按时间段"
    QRadioButton* byEndDateOption() const { return m_byEndDateOption; } // "单选框4" "按尾时间"
    QLineEdit* rangeStartEdit() const { return m_rangeStartEdit; }      // "编辑框3"
    QLineEdit* rangeEndEdit() const { return m_rangeEndEdit; }          // "编辑框4"
    QPushButton* allButton() const { return m_allButton; }              // "按钮8" "全部"
    QPushButton* searchButton() const { return m_searchButton; }        // "按钮7" "搜索"
    // "数据处理"
    QLineEdit* deleteDateEdit() const { return m_deleteDateEdit; }           // "编辑框5"
    QPushButton* deleteDataButton() const { return m_deleteDataButton; }     // "删除数据"
    QPushButton* clearDataButton() const { return m_clearDataButton; }       // "清除数据"
    QPushButton* clearOfflineButton() const { return m_clearOfflineButton; } // "清除离线"
    QPushButton* updateOnlineButton() const { return m_updateOnlineButton; } // "更新在线"
    // "分组框18"
    QLineEdit* openCountEdit() const { return m_openCountEdit; }              // "编辑框6"
    QPushButton* openNButton() const { return m_openNButton; }                // "打开N个"
    QRadioButton* contactOption() const { return m_contactOption; }           // "单选框24" "联系"
    QRadioButton* browserVisitOption() const { return m_browserVisitOption; } // "单选框25" "浏览器访问"
    // "选择聊天号"
    DropDownList* chatAccountChooser() const { return m_chatAccountChooser; }        // "组合框2"
    QCheckBox* alibabaSiteCheck() const { return m_alibabaSiteCheck; }               // "选择框10"
    QCheckBox* unspecifiedAccountCheck() const { return m_unspecifiedAccountCheck; } // "选择框9" "不指定"

private:
    ReportListView* m_recordsListView = nullptr;
    QGroupBox* m_panel = nullptr;
    QPushButton* m_uncontactedButton = nullptr;
    QPushButton* m_contactedButton = nullptr;
    QPushButton* m_todayButton = nullptr;
    QPushButton* m_firstPageButton = nullptr;
    QPushButton* m_previousPageButton = nullptr;
    QPushButton* m_nextPageButton = nullptr;
    QPushButton* m_lastPageButton = nullptr;
    QRadioButton* m_byRangeOption = nullptr;
    QRadioButton* m_byEndDateOption = nullptr;
    QLineEdit* m_rangeStartEdit = nullptr;
    QLineEdit* m_rangeEndEdit = nullptr;
    QPushButton* m_allButton = nullptr;
    QPushButton* m_searchButton = nullptr;
    QLineEdit* m_deleteDateEdit = nullptr;
    QPushButton* m_deleteDataButton = nullptr;
    QPushButton* m_clearDataButton = nullptr;
    QPushButton* m_clearOfflineButton = nullptr;
    QPushButton* m_updateOnlineButton = nullptr;
    QLineEdit* m_openCountEdit = nullptr;
    QPushButton* m_openNButton = nullptr;
    QRadioButton* m_contactOption = nullptr;
    QRadioButton* m_browserVisitOption = nullptr;
    DropDownList* m_chatAccountChooser = nullptr;
    QCheckBox* m_alibabaSiteCheck = nullptr;
    QCheckBox* m_unspecifiedAccountCheck = nullptr;
};

} // namespace pelvanto::ui
