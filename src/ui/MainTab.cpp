#include "ui/MainTab.h"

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

MainTab::MainTab(QWidget* parent) : QWidget(parent)
{
    m_shopListView = new ReportListView(ReportListView::Kind::ShopList, this);
    m_shopListView->setObjectName(QStringLiteral("超级列表框1"));
    m_shopListView->setGeometry(0, 23 - TabPageTop, 1014, 535);

    m_panel = GroupBox(this, QStringLiteral("分组框1"), QString(), 1, 558 - TabPageTop, 1013, 81);

    auto* online = GroupBox(m_panel, QStringLiteral("在线选择"), QStringLiteral("在线选择"), 4, 2, 58, 61);
    m_onlineCheck = CheckBox(online, QStringLiteral("选择框1"), QStringLiteral("在线"), true, 8, 16, 46, 20);
    m_offlineCheck =
        CheckBox(online, QStringLiteral("选择框2"), QStringLiteral("离线"), false, 8, 38, 46, 20);

    // "锁定日期" sits at top 72 of this 61-pixel box, out of sight.
    auto* openDate =
        GroupBox(m_panel, QStringLiteral("开店日期"), QStringLiteral("开店日期"), 66, 2, 120, 61);
    m_openDateChooser = DropDown(openDate, QStringLiteral("组合框1"), 6, 16, 108, 22);
    m_randomDaysCheck =
        CheckBox(openDate, QStringLiteral("随机"), QStringLiteral("随机近几天"), false, 6, 40, 108, 18);
    m_lockDateCheck =
        CheckBox(openDate, QStringLiteral("选择框5"), QStringLiteral("锁定日期"), false, 6, 72, 100, 20);

    auto* contact = GroupBox(m_panel, QStringLiteral("分组框6"), QString(), 190, 2, 126, 61);
    m_copyOnClickCheck =
        CheckBox(contact, QStringLiteral("选择框7"), QStringLiteral("单击复制旺旺"), false, 6, 10, 114, 20);
    m_openCountEdit = Edit(contact, QStringLiteral("编辑框2"), QStringLiteral("20"), 6, 34, 40, 22);
    m_openNButton = Button(contact, QStringLiteral("按钮4"), QStringLiteral("打开N个"), 50, 32, 70, 26);

    auto* fetch = GroupBox(m_panel, QStringLiteral("分组框7"), QString(), 320, 2, 160, 61);
    m_teamDedupeCheck =
        CheckBox(fetch, QStringLiteral("选择框6"), QStringLiteral("团队去重"), true, 6, 10, 100, 20);
    Label(fetch, QStringLiteral("标签1"), QStringLiteral("提取\r\n个数"), 6, 28, 32, 32);
    m_countEdit = Edit(fetch, QStringLiteral("编辑框1"), QString::number(FetchCountStart), 38, 34, 40, 22);
    m_fetchButton = Button(fetch, QStringLiteral("按钮3"), QStringLiteral("获取店铺"), 82, 32, 72, 26);
    m_fetchButtonRule = std::make_unique<FetchButtonRule>(m_fetchButton);

    auto* online2 = GroupBox(m_panel, QStringLiteral("分组框8"), QString(), 484, 2, 86, 61);
    m_autoClearCheck =
        CheckBox(online2, QStringLiteral("选择框4"), QStringLiteral("自动清除"), true, 6, 10, 76, 20);
    m_updateOnlineButton =
        Button(online2, QStringLiteral("按钮2"), QStringLiteral("更新在线"), 6, 32, 74, 26);

    auto* items = GroupBox(m_panel, QStringLiteral("分组框10"), QString(), 574, 2, 76, 72);
    m_itemsAnyOption =
        RadioButton(items, QStringLiteral("单选框13"), QStringLiteral("不限"), true, 6, 8, 66, 20);
    m_itemsWithOption =
        RadioButton(items, QStringLiteral("单选框12"), QStringLiteral("有宝贝"), false, 6, 28, 66, 20);
    m_itemsWithoutOption =
        RadioButton(items, QStringLiteral("单选框11"), QStringLiteral("无宝贝"), false, 6, 48, 66, 20);

    auto* guarantee = GroupBox(m_panel, QStringLiteral("分组框9"), QString(), 654, 2, 76, 72);
    m_guaranteeAnyOption =
        RadioButton(guarantee, QStringLiteral("单选框8"), QStringLiteral("不限"), true, 6, 8, 66, 20);
    m_guaranteedOption =
        RadioButton(guarantee, QStringLiteral("单选框9"), QStringLiteral("已消保"), false, 6, 28, 66, 20);
    m_guaranteeWithoutOption =
        RadioButton(guarantee, QStringLiteral("单选框10"), QStringLiteral("无消保"), false, 6, 48, 66, 20);

    auto* account =
        GroupBox(m_panel, QStringLiteral("选择聊天号"), QStringLiteral("选择聊天号"), 734, 2, 190, 61);
    m_chatAccountChooser = DropDown(account, QStringLiteral("组合框3"), 6, 16, 178, 22);
    m_alibabaSiteCheck =
        CheckBox(account, QStringLiteral("选择框3"), QStringLiteral("阿里巴巴中国站"), false, 6, 40, 112, 18);
    m_unspecifiedAccountCheck =
        CheckBox(account, QStringLiteral("选择框8"), QStringLiteral("不指定"), false, 120, 40, 64, 18);

    // The button (top 92) and the sort box (top 177) lie below the panel's 81-pixel height:
    // they exist and keep their states, but are never seen.
    m_queryShopsButton =
        Button(m_panel, QStringLiteral("按钮1"), QStringLiteral("查询店铺"), 930, 92, 76, 26);
    auto* sort = GroupBox(m_panel, QStringLiteral("提取排序"), QStringLiteral("提取排序"), 930, 177, 80, 100);
    m_sortByCertification =
        RadioButton(sort, QStringLiteral("单选框5"), QStringLiteral("认证时间"), true, 6, 16, 72, 20);
    m_sortByEntry =
        RadioButton(sort, QStringLiteral("单选框3"), QStringLiteral("录入时间"), false, 6, 36, 72, 20);
    m_sortByOpening =
        RadioButton(sort, QStringLiteral("单选框1"), QStringLiteral("开店时间"), false, 6, 56, 72, 20);
    m_sortBySystem =
        RadioButton(sort, QStringLiteral("单选框6"), QStringLiteral("系统排序"), false, 6, 76, 72, 20);
}

} // namespace pelvanto::ui
