/*
 * Tests ContactController by working the real tab widgets and reading what reached the fake
 * desktop, the fake clipboard and the scripted message boxes. Before each test init() builds a
 * temporary store, two lists of two rows, the tabs, the launcher and the controller; cleanup()
 * then checks the boxes and tears down from the controller to the store. A test sets controls or
 * emits a view's signal, then compares links, cells, captions or boxes.
 */
#include "contact/ContactLauncher.h"
#include "core/ProgramState.h"
#include "store/LocalStore.h"
#include "store/StoreQueue.h"
#include "support/FakePlatform.h"
#include "support/ScriptedMessageBoxes.h"
#include "support/TempStore.h"
#include "ui/ContactController.h"
#include "ui/DropDownList.h"
#include "ui/MainTab.h"
#include "ui/RecordsTab.h"
#include "ui/ReportListView.h"
#include "ui/SettingsTab.h"
#include "lists/ReportListModel.h"

#include <QApplication>
#include <QCheckBox>
#include <QCursor>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QRadioButton>
#include <QTest>

#include <memory>

using namespace pelvanto;
using Buttons = platform::MessageBoxes::Buttons;
using Answer = platform::MessageBoxes::Answer;

namespace {
const QString Tail = QStringLiteral("&siteid=cntaobao&status=1");
}

class ContactControllerTest : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void activationChatsWithTheTabsControls();
    void openNCaptionsAndCounts();
    void visitModeWarning();
    void copyMenuAtThePointer();
    void recordsBulkModeRadios();

private:
    std::unique_ptr<test::TempStore> m_temp;
    store::LocalStore* m_store = nullptr;
    std::unique_ptr<store::StoreQueue> m_queue;
    std::unique_ptr<QWidget> m_window;
    // The three tabs are children of m_window and are deleted with it; init() makes new ones.
    ui::MainTab* m_main = nullptr;
    ui::RecordsTab* m_records = nullptr;
    ui::SettingsTab* m_settings = nullptr;
    std::unique_ptr<lists::ReportListModel> m_shopList;
    std::unique_ptr<lists::ReportListModel> m_recordsList;
    test::FakeDesktop m_desktop;
    test::FakeClipboard m_clipboard;
    // Made anew for each test, since its mutex rules out resetting it by assignment as the two
    // fakes are.
    std::unique_ptr<test::ScriptedMessageBoxes> m_boxes;
    ProgramState m_state;
    std::unique_ptr<contact::ContactLauncher> m_launcher;
    std::unique_ptr<ui::ContactController> m_controller;
};

void ContactControllerTest::init()
{
    m_temp = std::make_unique<test::TempStore>();
    QVERIFY(m_temp->isReady());
    m_store = &m_temp->store();
    m_queue = std::make_unique<store::StoreQueue>(*m_store);

    m_shopList = std::make_unique<lists::ReportListModel>(lists::ReportListModel::ShopListColumns());
    m_recordsList = std::make_unique<lists::ReportListModel>(lists::ReportListModel::RecordsListColumns());
    m_window = std::make_unique<QWidget>();
    m_main = new ui::MainTab(m_window.get());
    m_records = new ui::RecordsTab(m_window.get());
    m_settings = new ui::SettingsTab(m_window.get());
    // Assigned in place, so m_state keeps its address while the settings a previous test changed
    // are dropped.
    m_state = ProgramState();
    m_state.WangwangLaunchCommand = QStringLiteral("fake-im.desktop");
    m_state.ShoperValue = QStringLiteral("1");
    m_state.MainClickAction = ShopClickAction::BuiltInBrowser;
    m_state.RecordsClickAction = ShopClickAction::BuiltInBrowser;
    m_main->shopListView()->attach(m_shopList.get(), &m_state);
    m_records->recordsListView()->attach(m_recordsList.get(), &m_state);
    m_desktop = test::FakeDesktop();
    m_clipboard = test::FakeClipboard();
    m_boxes = std::make_unique<test::ScriptedMessageBoxes>();
    m_launcher = std::make_unique<contact::ContactLauncher>(contact::ContactLauncher::Dependencies{
        m_state,
        *m_queue,
        m_desktop,
        m_clipboard,
        *m_boxes,
        contact::MarketplaceAddresses({QStringLiteral("taobao.com"), {}, {}}),
        {},
        {}});
    m_controller = std::make_unique<ui::ContactController>(ui::ContactController::Dependencies{
        m_state, *m_main, *m_records, *m_settings, *m_shopList, *m_recordsList, *m_boxes, *m_launcher});

    // Shop rows 0 and 1 are 甲 with id 100 and 乙 with id 101. The records rows carry the same names
    // but addresses at shop200 and shop201, so an expected link shows which list and row it came
    // from.
    for (const QString& name : {QStringLiteral("甲"), QStringLiteral("乙")}) {
        const int row = m_shopList->addRow();
        m_shopList->setCell(row, lists::ShopColumn::Account, name);
        m_shopList->setCell(row, lists::ShopColumn::ShopId, QString::number(100 + row));
        const int record = m_recordsList->addRow();
        m_recordsList->setCell(record, lists::RecordsColumn::Account, name);
        m_recordsList->setCell(record, lists::RecordsColumn::Address, QStringLiteral("https://shop%1.taobao.com").arg(200 + record));
        m_recordsList->setCell(record, lists::RecordsColumn::State, QStringLiteral("联系0次"));
    }
    m_window->show();
}

void ContactControllerTest::cleanup()
{
    // A box that was scripted but never asked for fails the test here.
    QCOMPARE(m_boxes->pending(), 0);
    // Users go before what they use: the controller was given the tabs and the launcher, the
    // launcher the queue, and the queue the store.
    m_controller.reset();
    m_window.reset();
    m_launcher.reset();
    m_queue.reset();
    m_store = nullptr;
    m_temp.reset();
}

void ContactControllerTest::activationChatsWithTheTabsControls()
{
    m_main->chatAccountChooser()->addSortedItem(QStringLiteral("主号"));
    m_main->chatAccountChooser()->setCurrentIndex(0);
    m_main->alibabaSiteCheck()->setChecked(true);
    emit m_main->shopListView()->rowActivated(1);
    // Row 1 is 乙, whose UTF-8 bytes E4 B9 99 are percent-encoded in touid, while the chosen
    // account stands unencoded in uid. The ticked site check puts cnalichn before that account;
    // touid keeps cntaobao.
    QCOMPARE(m_desktop.chatLinks().last(), "aliim:sendmsg?uid=cnalichn主号&touid=cntaobao%E4%B9%99" + Tail);
    QCOMPARE(m_shopList->cell(1, lists::ShopColumn::State), QStringLiteral("已联系"));

    // The records tab has its own controls: no account selected, "不指定" checked.
    m_records->unspecifiedAccountCheck()->setChecked(true);
    emit m_records->recordsListView()->rowActivated(0);
    // Without an account the link has no uid part at all. The records state counts up from 联系0次 to
    // 已联系1次, while the shop list's state carries no number.
    QCOMPARE(m_desktop.chatLinks().last(), "aliim:sendmsg?touid=cntaobao%E7%94%B2" + Tail);
    QCOMPARE(m_recordsList->cell(0, lists::RecordsColumn::State), QStringLiteral("已联系1次"));
}

void ContactControllerTest::openNCaptionsAndCounts()
{
    QCOMPARE(m_main->openNButton()->text(), QStringLiteral("打开N个"));
    QCOMPARE(m_records->openNButton()->text(), QStringLiteral("打开N个"));
    m_main->openCountEdit()->setText(QStringLiteral("5"));
    QCOMPARE(m_main->openNButton()->text(), QStringLiteral("打开5个"));
    m_main->openCountEdit()->setText(QStringLiteral("0"));
    // setText() does not emit editingFinished, so the test emits it to have 0 raised to 1.
    emit m_main->openCountEdit()->editingFinished();
    QCOMPARE(m_main->openCountEdit()->text(), QStringLiteral("1"));
    QCOMPARE(m_main->openNButton()->text(), QStringLiteral("打开1个"));

    // An emptied box goes back to 1 at once, with no editingFinished needed.
    m_records->openCountEdit()->clear();
    QCOMPARE(m_records->openCountEdit()->text(), QStringLiteral("1"));
    QCOMPARE(m_records->openNButton()->text(), QStringLiteral("打开1个"));

    // The bulk button reads the box: one row with N = 1.
    m_main->openNButton()->click();
    QCOMPARE(m_desktop.chats.size(), 1);
    m_records->openCountEdit()->setText(QStringLiteral("2"));
    m_records->openNButton()->click();
    // The two records rows add to the one chat from the shop list: 1 + 2 = 3.
    QCOMPARE(m_desktop.chats.size(), 3);
}

void ContactControllerTest::visitModeWarning()
{
    // At start "软件自带浏览器访问店铺" is the records click action: the warning shows.
    m_boxes->expect(Buttons::Ok, Answer::Ok);
    QTest::mouseClick(m_records->browserVisitOption(), Qt::LeftButton);
    QCOMPARE(m_boxes->shown().size(), 1);
    QCOMPARE(m_boxes->shown().at(0).title, QStringLiteral("选择无效"));
    QCOMPARE(m_boxes->shown().at(0).text,
             QStringLiteral("请确认\r\n软件设置->提取记录设置->选中 打开N个默认浏览器访问店铺 "));
    QVERIFY(m_records->browserVisitOption()->isChecked());

    SettingsControls controls = m_settings->snapshot();
    // The second of the four flags is the option the warning asks for. m_state still holds
    // BuiltInBrowser, so the check must follow the settings tab's controls rather than the program
    // state.
    controls.recordsClick = {false, true, false, false};
    m_settings->apply(controls);
    // Contact is chosen first so that the next click changes the option again; the count staying
    // at 1 shows that no second box came.
    QTest::mouseClick(m_records->contactOption(), Qt::LeftButton);
    QTest::mouseClick(m_records->browserVisitOption(), Qt::LeftButton);
    QCOMPARE(m_boxes->shown().size(), 1);
}

void ContactControllerTest::copyMenuAtThePointer()
{
    QMenu* menu = m_controller->copyMenu();
    QVERIFY(menu != nullptr);
    QCOMPARE(menu->title(), QStringLiteral("复制"));
    QStringList items;
    for (QAction* action : menu->actions())
        items << action->text();
    QCOMPARE(items, (QStringList{QStringLiteral("复制旺旺"), QStringLiteral("复制链接"),
                                 QStringLiteral("复制旺旺及链接")}));

    lists::SelectRow(m_main->shopListView()->selectionModel(), 1);
    emit m_main->shopListView()->rightClicked(1);
    QTRY_VERIFY(menu->isVisible());
    QCOMPARE(menu->pos(), QCursor::pos() + QPoint(3, 3));
    menu->actions().at(2)->trigger();
    // The link is built from the row's id cell, 100 + 1 = 101, as this list was given no address.
    QCOMPARE(m_clipboard.text, QStringLiteral("旺旺：乙，链接：https://shop101.taobao.com/"));
    menu->hide();

    // The row the menu was opened on counts, wherever the selection has gone and however the
    // rows above it moved; a row that has left gives empty parts.
    emit m_main->shopListView()->rightClicked(1);
    lists::SelectRow(m_main->shopListView()->selectionModel(), 0);
    // With row 0 gone 乙 moves from row 1 to row 0, so neither the old row number nor the selected
    // 甲 would lead to it.
    m_shopList->removeRow(0);
    menu->actions().at(0)->trigger();
    QCOMPARE(m_clipboard.text, QStringLiteral("乙"));
    menu->hide();
    emit m_main->shopListView()->rightClicked(0);
    // This removes 乙, the last row left, after the menu was opened on it. The copy must then
    // replace the clipboard's text with an empty one instead of leaving 乙 there.
    m_shopList->removeRow(0);
    menu->actions().at(0)->trigger();
    QCOMPARE(m_clipboard.text, QString());
    QCOMPARE(m_shopList->cell(0, lists::ShopColumn::State), QString());
    menu->hide();
}

void ContactControllerTest::recordsBulkModeRadios()
{
    // Both places are set: the program state and the settings tab's flags, which the visit
    // option's warning goes by. No box is scripted, so a warning would fail the test.
    m_state.RecordsClickAction = ShopClickAction::OpenNDefaultBrowser;
    SettingsControls controls = m_settings->snapshot();
    controls.recordsClick = {false, true, false, false};
    m_settings->apply(controls);
    m_records->browserVisitOption()->click();
    m_records->openNButton()->click();
    // Both rows open in list order, with the addresses exactly as the records hold them, without
    // the slash that ends a link built from a shop id.
    QCOMPARE(m_desktop.opened, (QStringList{QStringLiteral("https://shop200.taobao.com"),
                                            QStringLiteral("https://shop201.taobao.com")}));
    QVERIFY(m_desktop.chats.isEmpty());
    // A visit is marked in the Action column, whereas a chat changes State.
    QCOMPARE(m_recordsList->cell(0, lists::RecordsColumn::Action), QStringLiteral("已访问"));
}

QTEST_MAIN(ContactControllerTest)
#include "test_contactcontroller_gui.moc"
