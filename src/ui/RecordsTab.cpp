/*
 * Builds the records page at fixed pixel positions: the list fills the upper part, and a panel of
 * group boxes with the query, delete and contact controls lies under it. The constructor creates
 * everything and fills the member pointers that the header's getters hand out, so they are usable
 * as soon as construction ends. No Qt layout manages the widgets, so their geometry stays as set
 * here until other code changes it.
 */
#include "ui/RecordsTab.h"

#include "ui/DropDownList.h"
#include "ui/FormControls.h"
#include "ui/ReportListView.h"
#include "ui/ResizeLayout.h"

#include <QCheckBox>
#include <QGroupBox>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>

namespace pelvanto::ui {

using namespace form;

RecordsTab::RecordsTab(QWidget* parent) : QWidget(parent)
{
    // The kind decides how the header behaves: RecordsList keeps its columns resizable and gets no
    // header filter, so header presses do not sort.
    m_recordsListView = new ReportListView(ReportListView::Kind::RecordsList, this);
    m_recordsListView->setObjectName(QStringLiteral("超级列表框2"));
    // Design positions count from the tab control's top, so TabPageTop is subtracted: 23 - 23 puts
    // the list at page y 0, ending at 527.
    m_recordsListView->setGeometry(0, 23 - TabPageTop, 1013, 527);

    // 551 - 23 gives page y 528, one pixel below the list's end. Inside the panel, positions count
    // from the containing box, and neighbouring boxes stand 4 pixels apart: the first starts at x
    // 4 with width 246 and ends at 250, the next starts at 254.
    m_panel = GroupBox(this, QStringLiteral("分组框12"), QString(), 0, 551 - TabPageTop, 1015, 96);

    auto* paging = GroupBox(m_panel, QStringLiteral("分页提取"), QStringLiteral("分页提取"), 4, 4, 246, 86);
    m_uncontactedButton = Button(paging, QStringLiteral("按钮13"), QStringLiteral("未联系"), 8, 18, 74, 26);
    m_contactedButton = Button(paging, QStringLiteral("按钮14"), QStringLiteral("已联系"), 86, 18, 74, 26);
    m_todayButton = Button(paging, QStringLiteral("按钮15"), QStringLiteral("今日提取"), 164, 18, 74, 26);
    m_firstPageButton = Button(paging, QStringLiteral("首页"), QStringLiteral("首页"), 8, 50, 56, 26);
    m_previousPageButton = Button(paging, QStringLiteral("上一页"), QStringLiteral("上一页"), 66, 50, 56, 26);
    m_nextPageButton = Button(paging, QStringLiteral("下一页"), QStringLiteral("下一页"), 124, 50, 56, 26);
    m_lastPageButton = Button(paging, QStringLiteral("按钮6"), QStringLiteral("尾页"), 182, 50, 56, 26);

    auto* byDate =
        GroupBox(m_panel, QStringLiteral("按日期提取"), QStringLiteral("按日期提取"), 254, 4, 292, 86);
    // Qt makes radio buttons with the same parent exclusive, so this pair switches independently
    // of the pair in "分组框18".
    m_byRangeOption =
        RadioButton(byDate, QStringLiteral("单选框2"), QStringLiteral("按时间段"), true, 8, 20, 90, 22);
    m_byEndDateOption =
        RadioButton(byDate, QStringLiteral("单选框4"), QStringLiteral("按尾时间"), false, 106, 20, 90, 22);
    m_rangeStartEdit = Edit(byDate, QStringLiteral("编辑框3"), QString(), 8, 52, 76, 22);
    Label(byDate, QStringLiteral("标签17"), QStringLiteral("到"), 88, 52, 16, 22);
    m_rangeEndEdit = Edit(byDate, QStringLiteral("编辑框4"), QString(), 106, 52, 76, 22);
    m_allButton = Button(byDate, QStringLiteral("按钮8"), QStringLiteral("全部"), 188, 50, 48, 26);
    m_searchButton = Button(byDate, QStringLiteral("按钮7"), QStringLiteral("搜索"), 238, 50, 48, 26);

    auto* data = GroupBox(m_panel, QStringLiteral("数据处理"), QStringLiteral("数据处理"), 550, 4, 236, 86);
    m_deleteDateEdit = Edit(data, QStringLiteral("编辑框5"), QString(), 8, 20, 84, 22);
    m_deleteDataButton = Button(data, QStringLiteral("删除数据"), QStringLiteral("删除数据"), 96, 18, 64, 26);
    m_clearDataButton = Button(data, QStringLiteral("清除数据"), QStringLiteral("清除数据"), 164, 18, 64, 26);
    m_clearOfflineButton =
        Button(data, QStringLiteral("清除离线"), QStringLiteral("清除离线"), 96, 50, 64, 26);
    m_updateOnlineButton =
        Button(data, QStringLiteral("更新在线"), QStringLiteral("更新在线"), 164, 50, 64, 26);

    auto* contact = GroupBox(m_panel, QStringLiteral("分组框18"), QString(), 790, 4, 96, 86);
    // The count is held as text, so code that reads it has to convert it first.
    m_openCountEdit = Edit(contact, QStringLiteral("编辑框6"), QStringLiteral("20"), 6, 14, 28, 22);
    m_openNButton = Button(contact, QStringLiteral("打开N个"), QStringLiteral("打开N个"), 36, 12, 56, 26);
    m_contactOption =
        RadioButton(contact, QStringLiteral("单选框24"), QStringLiteral("联系"), true, 6, 42, 84, 20);
    m_browserVisitOption =
        RadioButton(contact, QStringLiteral("单选框25"), QStringLiteral("浏览器访问"), false, 6, 62, 88, 20);

    auto* account =
        GroupBox(m_panel, QStringLiteral("选择聊天号"), QStringLiteral("选择聊天号"), 890, 4, 121, 86);
    m_chatAccountChooser = DropDown(account, QStringLiteral("组合框2"), 6, 18, 109, 22);
    m_alibabaSiteCheck = CheckBox(account, QStringLiteral("选择框10"), QStringLiteral("阿里巴巴中国站"),
                                  false, 6, 42, 112, 20);
    m_unspecifiedAccountCheck =
        CheckBox(account, QStringLiteral("选择框9"), QStringLiteral("不指定"), false, 6, 62, 80, 20);
}

} // namespace pelvanto::ui
