#include "contact/ChatUri.h"
#include "contact/ContactLauncher.h"
#include "core/ProgramState.h"
#include "store/LocalStore.h"
#include "store/StoreQueue.h"
#include "support/FakePlatform.h"
#include "support/ScriptedMessageBoxes.h"
#include "support/TempStore.h"
#include "lists/ReportListModel.h"

#include <QTest>

#include <memory>

using namespace pelvanto;
using contact::ChatOptions;
using contact::ContactLauncher;
using contact::CopyItem;
using contact::RecordsBulkMode;
using lists::ReportListModel;
using Buttons = platform::MessageBoxes::Buttons;
using Answer = platform::MessageBoxes::Answer;

namespace {

// Put into WangwangLaunchCommand by init(). A chat must hand exactly this command to the desktop,
// next to the link.
const QString Handler = QStringLiteral("fake-im.desktop");
// Ends each expected chat link, whatever site prefix the sender part carries.
const QString Tail = QStringLiteral("&siteid=cntaobao&status=1");

// Joins one column, top to bottom, so that a single comparison covers all rows. Empty cells still
// show through the separators: "|已联系" is an empty row 0 and a marked row 1, and "|||" is four
// empty rows.
QString Column(const ReportListModel& list, int column)
{
    QStringList texts;
    for (int row = 0; row < list.rows(); ++row)
        texts << list.cell(row, column);
    return texts.join(u'|');
}

} // namespace

class ContactLauncherTest : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void chatLinks_data();
    void chatLinks();

    void chatFromShopList();
    void chatFromRecordsList();
    void failedChatIsNeitherMarkedNorCounted();
    void recordsActionsNeedAShoperValue();

    void clickShopList_data();
    void clickShopList();
    void clickVisitByAction_data();
    void clickVisitByAction();
    void failedVisitIsNotMarked_data();
    void failedVisitIsNotMarked();
    void clickRecordsList_data();
    void clickRecordsList();

    void openNShopList();
    void openNShopListVisits();
    void openNShopListCountIsReadAfresh();
    void openNFailuresAreReportedOncePerRun();
    void openNRecordsList_data();
    void openNRecordsList();

    void copyTexts();
    void copyWithoutClipboard();

private:
    std::unique_ptr<ContactLauncher> makeLauncher();
    // A ShopList row: name, "状态", shop id.
    int shopRow(const QString& name, const QString& state, const QString& id);
    // A RecordsList row: name, shop id, "状态".
    int recordRow(const QString& name, const QString& id, const QString& state);
    QString lianxi(const QString& shopId);

    std::unique_ptr<test::TempStore> m_temp;
    store::LocalStore* m_store = nullptr;
    std::unique_ptr<store::StoreQueue> m_queue;
    std::unique_ptr<ReportListModel> m_shops;
    std::unique_ptr<ReportListModel> m_records;
    test::FakeDesktop m_desktop;
    test::FakeClipboard m_clipboard;
    std::unique_ptr<test::ScriptedMessageBoxes> m_boxes;
    ProgramState m_state;
    QStringList m_navigated;
    QStringList m_notices;
    int m_focused = 0;
    QList<int> m_visited; // rows the launcher said it opened the storefront of
};

void ContactLauncherTest::init()
{
    m_temp = std::make_unique<test::TempStore>();
    QVERIFY(m_temp->isReady());
    m_store = &m_temp->store();
    m_queue = std::make_unique<store::StoreQueue>(*m_store);
    m_shops = std::make_unique<ReportListModel>(ReportListModel::ShopListColumns());
    m_records = std::make_unique<ReportListModel>(ReportListModel::RecordsListColumns());
    m_desktop = test::FakeDesktop();
    m_clipboard = test::FakeClipboard();
    m_boxes = std::make_unique<test::ScriptedMessageBoxes>();
    m_state = ProgramState();
    m_state.WangwangLaunchCommand = Handler;
    m_state.ShoperValue = QStringLiteral("7");
    m_state.MainClickAction = ShopClickAction::BuiltInBrowser;
    m_state.RecordsClickAction = ShopClickAction::BuiltInBrowser;
    m_navigated.clear();
    m_focused = 0;
    m_visited.clear();
}

void ContactLauncherTest::cleanup()
{
    // An answer scripted with expect() but not used up means that a message box failed to appear,
    // so this check covers the missing boxes of every test.
    QCOMPARE(m_boxes->pending(), 0);
    // Teardown runs in reverse order of init(): first the queue that works on the store, then the
    // pointer into it, then the store itself.
    m_queue.reset();
    m_store = nullptr;
    m_temp.reset();
}

std::unique_ptr<ContactLauncher> ContactLauncherTest::makeLauncher()
{
    return std::make_unique<ContactLauncher>(ContactLauncher::Dependencies{
        m_state, *m_queue, m_desktop, m_clipboard, *m_boxes,
        contact::MarketplaceAddresses({QStringLiteral("taobao.com"), {}, {}}), [this] { ++m_focused; },
        [this](const QString& address) { m_navigated << address; },
        [this](const QString& text) { m_notices << text; }, [this](int row) { m_visited << row; }});
}

// All three parameters are strings, and state and id stand in the opposite order to recordRow(),
// so a mix-up compiles without complaint. Returns the index of the new row.
int ContactLauncherTest::shopRow(const QString& name, const QString& state, const QString& id)
{
    const int row = m_shops->addRow();
    m_shops->setCell(row, lists::ShopColumn::Account, name);
    m_shops->setCell(row, lists::ShopColumn::State, state);
    m_shops->setCell(row, lists::ShopColumn::ShopId, id);
    // Visits start out as "未访问" so that a test can tell a row left alone from one that was marked
    // "已访问".
    m_shops->setCell(row, lists::ShopColumn::Visit, QStringLiteral("未访问"));
    // A row without a shop id gets no store record; the "no shop id" click uses this. For the
    // others the store starts the contact count at "0".
    if (!id.isEmpty())
        m_store->StoreShop(id, {}, name, QStringLiteral("2018-12-1"), {},
                           QDateTime(QDate(2018, 12, 5), QTime(9, 0)));
    return row;
}

int ContactLauncherTest::recordRow(const QString& name, const QString& id, const QString& state)
{
    const int row = m_records->addRow();
    m_records->setCell(row, lists::RecordsColumn::Account, name);
    m_records->setCell(row, lists::RecordsColumn::Address, QStringLiteral("https://shop") + id + QStringLiteral(".taobao.com"));
    m_records->setCell(row, lists::RecordsColumn::State, state);
    m_records->setCell(row, lists::RecordsColumn::Action, QStringLiteral("未访问"));
    m_store->StoreShop(id, {}, name, QStringLiteral("2018-12-1"), {},
                       QDateTime(QDate(2018, 12, 5), QTime(9, 0)));
    return row;
}

// Returns the stored contact count of a shop as text. Problems come back as a marker text instead
// of a failed check, because the QCOMPARE macros return without a value and cannot be used in a
// function that returns a string. The caller's comparison then fails and shows the marker.
QString ContactLauncherTest::lianxi(const QString& shopId)
{
    // Contacts are counted on the store's thread.
    if (!m_queue->waitUntilIdle())
        return QStringLiteral("<store still busy>");
    for (const store::ShopRecord& record : m_store->AllShops())
        if (record.shopid == shopId)
            return record.lianxi;
    // Kept distinct from "0", so that a shop absent from the store is not taken for one that was
    // not contacted.
    return QStringLiteral("<none>");
}

// The expected name is its UTF-8 bytes in hex, each behind a percent sign: 张 is E5 BC A0 and
// becomes %E5%BC%A0. Plain letters are escaped too, so "ab" becomes %61%62.
void ContactLauncherTest::chatLinks_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("chinaSite");
    QTest::addColumn<QString>("sender");
    QTest::addColumn<bool>("withSender");
    QTest::addColumn<QString>("link");

    // A sender is given but switched off, so the uid part has to be missing altogether.
    QTest::newRow("no sender") << "张三" << false << "me" << false
                               << "aliim:sendmsg?touid=cntaobao%E5%BC%A0%E4%B8%89" + Tail;
    QTest::newRow("taobao sender") << "张三" << false << "卖家x" << true
                                   << "aliim:sendmsg?uid=cntaobao卖家x&touid=cntaobao%E5%BC%A0%E4%B8%89" +
                                          Tail;
    // The china-site prefix changes only the sender's side; the recipient keeps cntaobao.
    QTest::newRow("china-site sender")
        << "ab" << true << "X" << true << "aliim:sendmsg?uid=cnalichnX&touid=cntaobao%61%62" + Tail;
    // The flag decides whether uid appears, not the sender text, so the bare prefix remains.
    QTest::newRow("empty sender still named")
        << "a" << false << "" << true << "aliim:sendmsg?uid=cntaobao&touid=cntaobao%61" + Tail;
    // Every byte is escaped, so nothing in the name can end the link or start a command.
    QTest::newRow("shell and link characters")
        << "a \"b\"&c%d;$(id)`x`" << false << "" << false
        << "aliim:sendmsg?touid=cntaobao%61%20%22%62%22%26%63%25%64%3B%24%28%69%64%29%60%78%60" + Tail;
    // Tab is byte 9 and newline is byte A. Both are written with a single hex digit, %9%A and not
    // %09%0A.
    QTest::newRow("no leading zero") << "\t\n"
                                     << false << "" << false << "aliim:sendmsg?touid=cntaobao%9%A" + Tail;
    // GBK holds no emoji: each UTF-16 unit becomes "?".
    QTest::newRow("emoji") << "店😀" << false << "" << false
                           << "aliim:sendmsg?touid=cntaobao%E5%BA%97%3F%3F" + Tail;
    // Each of these characters takes three bytes, so the name alone fills 900 characters of the
    // link. Nothing may be cut off.
    QTest::newRow("100 characters") << QString(100, u'长') << false << "" << false
                                    << "aliim:sendmsg?touid=cntaobao" +
                                           QStringLiteral("%E9%95%BF").repeated(100) + Tail;
}

void ContactLauncherTest::chatLinks()
{
    QFETCH(QString, name);
    QFETCH(bool, chinaSite);
    QFETCH(QString, sender);
    QFETCH(bool, withSender);
    QFETCH(QString, link);
    QCOMPARE(contact::ChatUri(name, contact::ChatSitePrefix(chinaSite), sender, withSender), link);
}

// Two shops are added and only the second is contacted, so an action on the wrong row would show
// up in the cells or in the counts.
void ContactLauncherTest::chatFromShopList()
{
    auto launcher = makeLauncher();
    shopRow(QStringLiteral("甲"), {}, QStringLiteral("11"));
    shopRow(QStringLiteral("乙"), {}, QStringLiteral("12"));

    // The options are china site, no sender, and sender name. Here the site is on and the sender
    // is kept, which gives uid=cnalichnacct.
    launcher->ChatFromShopList(*m_shops, 1, {true, false, QStringLiteral("acct")});
    QCOMPARE(m_desktop.chatLinks(),
             QStringList{"aliim:sendmsg?uid=cnalichnacct&touid=cntaobao%E4%B9%99" + Tail});
    QCOMPARE(m_desktop.chats.at(0).second, Handler);
    // The launcher also leaves the site prefix it used in the shared state.
    QCOMPARE(m_state.ChatSitePrefix, QStringLiteral("cnalichn"));
    QCOMPARE(Column(*m_shops, lists::ShopColumn::State), QStringLiteral("|已联系"));
    QCOMPARE(lianxi(QStringLiteral("12")), QStringLiteral("1"));
    QCOMPARE(lianxi(QStringLiteral("11")), QStringLiteral("0"));

    // The row already reads "已联系", yet a single chat is not held back by the mark: the link is
    // opened again and the count goes from 1 to 2. Skipping marked rows belongs to the bulk runs.
    launcher->ChatFromShopList(*m_shops, 1, {false, true, QStringLiteral("acct")});
    QCOMPARE(m_desktop.chatLinks().last(), "aliim:sendmsg?touid=cntaobao%E4%B9%99" + Tail);
    QCOMPARE(lianxi(QStringLiteral("12")), QStringLiteral("2"));
}

// The cell and the store keep separate counts. A chat reads the number in the cell, adds one and
// writes it back with "已" in front, while the store adds one to its own count.
void ContactLauncherTest::chatFromRecordsList()
{
    auto launcher = makeLauncher();
    recordRow(QStringLiteral("甲"), QStringLiteral("21"), QStringLiteral("联系0次"));
    recordRow(QStringLiteral("乙"), QStringLiteral("22"), QStringLiteral("联系4次"));

    launcher->ChatFromRecordsList(*m_records, 0, {false, false, QStringLiteral("me")});
    QCOMPARE(m_records->cell(0, lists::RecordsColumn::State), QStringLiteral("已联系1次"));
    QCOMPARE(lianxi(QStringLiteral("21")), QStringLiteral("1"));
    QCOMPARE(m_desktop.chatLinks().last(), "aliim:sendmsg?uid=cntaobaome&touid=cntaobao%E7%94%B2" + Tail);

    launcher->ChatFromRecordsList(*m_records, 0, {false, false, QStringLiteral("me")});
    QCOMPARE(m_records->cell(0, lists::RecordsColumn::State), QStringLiteral("已联系2次"));
    // The cell goes on from its own 4 to 5, but the store record is new and so stands at 1
    // afterwards.
    launcher->ChatFromRecordsList(*m_records, 1, {false, true, {}});
    QCOMPARE(m_records->cell(1, lists::RecordsColumn::State), QStringLiteral("已联系5次"));
    QCOMPARE(lianxi(QStringLiteral("22")), QStringLiteral("1"));
}

// The mark and the count may only follow a chat that really started. Each failed single chat shows
// its own message box, hence one expect() before each call.
void ContactLauncherTest::failedChatIsNeitherMarkedNorCounted()
{
    auto launcher = makeLauncher();
    shopRow(QStringLiteral("甲"), {}, QStringLiteral("11"));
    recordRow(QStringLiteral("乙"), QStringLiteral("21"), QStringLiteral("联系0次"));
    m_state.WangwangLaunchCommand.clear(); // no aliim: handler registered

    m_boxes->expect(Buttons::Ok, Answer::Ok);
    launcher->ChatFromShopList(*m_shops, 0, {});
    m_boxes->expect(Buttons::Ok, Answer::Ok);
    launcher->ChatFromRecordsList(*m_records, 0, {});
    QCOMPARE(m_shops->cell(0, lists::ShopColumn::State), QString());
    QCOMPARE(m_records->cell(0, lists::RecordsColumn::State), QStringLiteral("联系0次"));
    QCOMPARE(lianxi(QStringLiteral("11")), QStringLiteral("0"));
    QCOMPARE(lianxi(QStringLiteral("21")), QStringLiteral("0"));
    QCOMPARE(m_boxes->shown().at(0).title, QStringLiteral("打开旺旺失败"));

    // A client that is registered but cannot start fails the same way.
    m_state.WangwangLaunchCommand = Handler;
    // The handler is set again here, so this time the failure comes from the desktop call and not
    // from the empty command.
    m_desktop.chatWorks = false;
    m_boxes->expect(Buttons::Ok, Answer::Ok);
    launcher->ChatFromShopList(*m_shops, 0, {});
    QCOMPARE(m_shops->cell(0, lists::ShopColumn::State), QString());
    QCOMPARE(lianxi(QStringLiteral("11")), QStringLiteral("0"));
}

void ContactLauncherTest::recordsActionsNeedAShoperValue()
{
    auto launcher = makeLauncher();
    recordRow(QStringLiteral("甲"), QStringLiteral("21"), QStringLiteral("联系0次"));
    shopRow(QStringLiteral("乙"), {}, QStringLiteral("11"));
    m_state.ShoperValue.clear();
    m_notices.clear();
    launcher->ChatFromRecordsList(*m_records, 0, {});
    launcher->ClickRecordsList(*m_records, 0, lists::RecordsColumn::Action);
    launcher->OpenNRecordsList(*m_records, {}, RecordsBulkMode::Contact, [] { return 20; });
    QVERIFY(m_desktop.chats.isEmpty());
    QVERIFY(m_navigated.isEmpty());
    // Each says why nothing happened; a click beside "操作" is no action and says nothing.
    QCOMPARE(m_notices, QStringList(3, ContactLauncher::NoShoperText()));
    launcher->ClickRecordsList(*m_records, 0, lists::RecordsColumn::Number);
    QCOMPARE(m_notices.size(), 3);
    QCOMPARE(Column(*m_records, lists::RecordsColumn::State) + Column(*m_records, lists::RecordsColumn::Action), QStringLiteral("联系0次未访问"));
    // The main tab works without it.
    launcher->ChatFromShopList(*m_shops, 0, {});
    QCOMPARE(m_shops->cell(0, lists::ShopColumn::State), QStringLiteral("已联系"));
}

void ContactLauncherTest::clickShopList_data()
{
    QTest::addColumn<int>("column");
    QTest::addColumn<bool>("copyOnClick");
    QTest::addColumn<QString>("shopId");
    QTest::addColumn<QString>("outcome"); // nothing, visit, remove, copy

    QTest::newRow("店铺ID") << int(lists::ShopColumn::ShopId) << false << "11"
                          << "nothing";
    QTest::newRow("访问") << int(lists::ShopColumn::Visit) << false << "11"
                        << "visit";
    QTest::newRow("操作") << int(lists::ShopColumn::Action) << false << "11"
                        << "remove";
    QTest::newRow("店铺名字") << int(lists::ShopColumn::ShopName) << false << "11"
                          << "nothing";
    QTest::newRow("no column") << -1 << false << "11"
                               << "nothing";
    QTest::newRow("no shop id") << int(lists::ShopColumn::Visit) << false << ""
                                << "nothing";
    QTest::newRow("copy in the visit column") << int(lists::ShopColumn::Visit) << true << "11"
                                              << "copy";
    QTest::newRow("copy in the remove column") << int(lists::ShopColumn::Action) << true << "11"
                                               << "copy";
    QTest::newRow("copy elsewhere") << int(lists::ShopColumn::Number) << true << "11"
                                    << "copy";
}

void ContactLauncherTest::clickShopList()
{
    QFETCH(int, column);
    QFETCH(bool, copyOnClick);
    QFETCH(QString, shopId);
    QFETCH(QString, outcome);

    auto launcher = makeLauncher();
    shopRow(QStringLiteral("first"), {}, QStringLiteral("10"));
    shopRow(QStringLiteral("二号"), {}, shopId);
    launcher->ClickShopList(*m_shops, 1, column, copyOnClick);

    const bool visit = outcome == QLatin1String("visit");
    QCOMPARE(m_navigated, visit ? QStringList{QStringLiteral("https://shop11.taobao.com")} : QStringList());
    QCOMPARE(m_focused, visit ? 1 : 0);
    QCOMPARE(m_shops->rows(), outcome == QLatin1String("remove") ? 1 : 2);
    if (outcome == QLatin1String("remove")) {
        QCOMPARE(m_shops->cell(0, lists::ShopColumn::Account), QStringLiteral("first"));
        QCOMPARE(lianxi(QStringLiteral("11")), QStringLiteral("0")); // the store keeps the shop
        return;
    }
    QCOMPARE(m_shops->cell(1, lists::ShopColumn::Visit), visit ? QStringLiteral("已访问") : QStringLiteral("未访问"));
    QCOMPARE(m_visited, visit ? QList<int>{1} : QList<int>());
    const bool copy = outcome == QLatin1String("copy");
    QCOMPARE(m_clipboard.text, copy ? QStringLiteral("二号") : QString());
    QCOMPARE(m_shops->cell(1, lists::ShopColumn::State), copy ? QStringLiteral("已复制") : QString());
}

// Actions "2" and "3" both use the navigation callback when a row is clicked. The difference shows
// only in bulk runs, where "2" means visiting instead of chatting.
void ContactLauncherTest::clickVisitByAction_data()
{
    QTest::addColumn<QString>("action");
    QTest::addColumn<QString>("how"); // default, program, builtin
    QTest::newRow("1 default browser") << "1"
                                       << "default";
    QTest::newRow("4 named browser") << "4"
                                     << "program";
    QTest::newRow("3 built-in") << "3"
                                << "builtin";
    QTest::newRow("2 built-in") << "2"
                                << "builtin";
}

void ContactLauncherTest::clickVisitByAction()
{
    QFETCH(QString, action);
    QFETCH(QString, how);

    auto launcher = makeLauncher();
    shopRow(QStringLiteral("甲"), {}, QStringLiteral("11"));
    recordRow(QStringLiteral("乙"), QStringLiteral("21"), QStringLiteral("联系0次"));
    const QString path = QStringLiteral("/opt/my browser/$(touch x) \"b\"");
    m_state.MainClickAction = ShopClickActionFromCode(action);
    m_state.RecordsClickAction = ShopClickActionFromCode(action);
    m_state.MainBrowserPath = path;
    m_state.RecordsBrowserPath = path;
    // A visit opens the page again, whether or not the row was visited before.
    for (int i = 0; i < 2; ++i) {
        launcher->ClickShopList(*m_shops, 0, lists::ShopColumn::Visit, false);
        launcher->ClickRecordsList(*m_records, 0, lists::RecordsColumn::Action);
    }
    const QStringList addresses{QStringLiteral("https://shop11.taobao.com"),
                                QStringLiteral("https://shop21.taobao.com")};
    const QStringList expected = addresses + addresses;
    if (how == QLatin1String("default")) {
        QCOMPARE(m_desktop.opened, expected);
    } else if (how == QLatin1String("program")) {
        QCOMPARE(m_desktop.started.size(), 4);
        for (int i = 0; i < 4; ++i) {
            QCOMPARE(m_desktop.started.at(i).first, path);
            QCOMPARE(m_desktop.started.at(i).second, expected.at(i));
        }
    } else {
        QCOMPARE(m_navigated, expected);
    }
    QCOMPARE(m_focused, 4);
    QCOMPARE(m_shops->cell(0, lists::ShopColumn::Visit), QStringLiteral("已访问"));
    QCOMPARE(m_shops->cell(0, lists::ShopColumn::State), QString()); // a click visit leaves "状态" alone
    QCOMPARE(m_records->cell(0, lists::RecordsColumn::Action), QStringLiteral("已访问"));
    QVERIFY(m_desktop.chats.isEmpty());
}

// Action "1" fails through openWorks and action "4" through startWorks, so the test turns off
// both. The last row selects a named browser but gives no path.
void ContactLauncherTest::failedVisitIsNotMarked_data()
{
    QTest::addColumn<QString>("action");
    QTest::addColumn<QString>("path");
    QTest::newRow("default browser missing") << "1"
                                             << "";
    QTest::newRow("named browser missing") << "4"
                                           << "/nonexistent/browser";
    QTest::newRow("no named browser given") << "4"
                                            << "";
}

void ContactLauncherTest::failedVisitIsNotMarked()
{
    QFETCH(QString, action);
    QFETCH(QString, path);

    auto launcher = makeLauncher();
    shopRow(QStringLiteral("甲"), {}, QStringLiteral("11"));
    recordRow(QStringLiteral("乙"), QStringLiteral("21"), QStringLiteral("联系0次"));
    m_desktop.openWorks = false;
    m_desktop.startWorks = false;
    m_state.MainClickAction = ShopClickActionFromCode(action);
    m_state.RecordsClickAction = ShopClickActionFromCode(action);
    m_state.MainBrowserPath = path;
    m_state.RecordsBrowserPath = path;
    m_boxes->expect(Buttons::Ok, Answer::Ok);
    m_boxes->expect(Buttons::Ok, Answer::Ok);
    launcher->ClickShopList(*m_shops, 0, lists::ShopColumn::Visit, false);
    launcher->ClickRecordsList(*m_records, 0, lists::RecordsColumn::Action);
    QCOMPARE(m_shops->cell(0, lists::ShopColumn::Visit), QStringLiteral("未访问"));
    QCOMPARE(m_records->cell(0, lists::RecordsColumn::Action), QStringLiteral("未访问"));
    for (const auto& box : m_boxes->shown()) {
        QCOMPARE(box.title, QStringLiteral("打开浏览器失败"));
        if (!path.isEmpty())
            QVERIFY(box.text.contains(path));
    }
}

void ContactLauncherTest::clickRecordsList_data()
{
    QTest::addColumn<int>("column");
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("visits");
    QTest::newRow("提取时间") << int(lists::RecordsColumn::Fetched) << "甲" << false;
    QTest::newRow("操作") << int(lists::RecordsColumn::Action) << "甲" << true;
    QTest::newRow("状态") << int(lists::RecordsColumn::State) << "甲" << false;
    QTest::newRow("empty name") << int(lists::RecordsColumn::Action) << "" << false;
}

void ContactLauncherTest::clickRecordsList()
{
    QFETCH(int, column);
    QFETCH(QString, name);
    QFETCH(bool, visits);

    auto launcher = makeLauncher();
    recordRow(name, QStringLiteral("21"), QStringLiteral("联系0次"));
    launcher->ClickRecordsList(*m_records, 0, column);
    QCOMPARE(m_navigated, visits ? QStringList{QStringLiteral("https://shop21.taobao.com")} : QStringList());
    QCOMPARE(m_records->cell(0, lists::RecordsColumn::Action), visits ? QStringLiteral("已访问") : QStringLiteral("未访问"));
    // A click on no row reads empty cells and does nothing.
    launcher->ClickRecordsList(*m_records, -1, column);
    QCOMPARE(m_navigated.size(), visits ? 1 : 0);
}

// Rows whose state already holds a mark are skipped and do not use up N. With N at 2 and marks on
// rows 0 and 2, the run contacts rows 1 and 3 and stops before row 4.
void ContactLauncherTest::openNShopList()
{
    auto launcher = makeLauncher();
    const QStringList states{QStringLiteral("已联系"), {}, QStringLiteral("已复制"), {}, {}};
    for (int i = 0; i < states.size(); ++i)
        shopRow(QStringLiteral("n%1").arg(i), states.at(i), QString::number(30 + i));
    // A click visit writes "访问", so a later bulk run still handles the row.
    m_shops->setCell(1, lists::ShopColumn::Visit, QStringLiteral("已访问"));

    launcher->OpenNShopList(*m_shops, {false, true, {}}, [] { return 2; });
    // %6E%31 is "n1" and %6E%33 is "n3".
    QCOMPARE(m_desktop.chatLinks(), (QStringList{"aliim:sendmsg?touid=cntaobao%6E%31" + Tail,
                                                 "aliim:sendmsg?touid=cntaobao%6E%33" + Tail}));
    QCOMPARE(Column(*m_shops, lists::ShopColumn::State), QStringLiteral("已联系|已联系|已复制|已联系|"));
    QCOMPARE(lianxi(QStringLiteral("31")), QStringLiteral("1"));
    QCOMPARE(lianxi(QStringLiteral("33")), QStringLiteral("1"));
    QCOMPARE(lianxi(QStringLiteral("34")), QStringLiteral("0"));
}

void ContactLauncherTest::openNShopListVisits()
{
    auto launcher = makeLauncher();
    m_state.MainClickAction = ShopClickAction::OpenNDefaultBrowser;
    shopRow(QStringLiteral("a"), QStringLiteral("已访问"), QStringLiteral("40"));
    shopRow(QStringLiteral("b"), QStringLiteral("在"), QStringLiteral("41")); // 2 bytes: not a mark
    shopRow(QStringLiteral("c"), {}, QStringLiteral("42"));
    launcher->OpenNShopList(*m_shops, {}, [] { return 20; });
    QCOMPARE(m_desktop.opened, (QStringList{QStringLiteral("http://shop41.taobao.com"),
                                            QStringLiteral("http://shop42.taobao.com")}));
    QCOMPARE(Column(*m_shops, lists::ShopColumn::State), QStringLiteral("已访问|已访问|已访问"));
    QVERIFY(m_desktop.chats.isEmpty());
    QCOMPARE(lianxi(QStringLiteral("41")), QStringLiteral("0"));
}

void ContactLauncherTest::openNShopListCountIsReadAfresh()
{
    auto launcher = makeLauncher();
    for (int i = 0; i < 5; ++i)
        shopRow(QStringLiteral("n%1").arg(i), {}, QString::number(50 + i));
    // N is asked after every row; the box may be changed while the run goes on.
    int asked = 0;
    // The first answer is 1, which already matches the one row done, so the run ends after one
    // chat. If N were also read before the first row, the answer after that row would be 3 and the
    // run would go on.
    launcher->OpenNShopList(*m_shops, {}, [&asked] { return ++asked < 2 ? 1 : 3; });
    QCOMPARE(m_desktop.chats.size(), 1);
    m_shops->clear();
    m_desktop.chats.clear();
    for (int i = 0; i < 5; ++i)
        shopRow(QStringLiteral("m%1").arg(i), {}, QString::number(55 + i));
    asked = 0;
    launcher->OpenNShopList(*m_shops, {}, [&asked] {
        ++asked;
        return 3;
    });
    QCOMPARE(m_desktop.chats.size(), 3);
    // Three rows and three questions: N is asked once after each row and not in advance.
    QCOMPARE(asked, 3);
    // N below 1 still handles the first row.
    m_shops->clear();
    m_desktop.chats.clear();
    shopRow(QStringLiteral("x"), {}, QStringLiteral("60"));
    shopRow(QStringLiteral("y"), {}, QStringLiteral("61"));
    // The comparison comes after the row is handled, so even 0 lets one chat through.
    launcher->OpenNShopList(*m_shops, {}, [] { return 0; });
    QCOMPARE(m_desktop.chats.size(), 1);
}

// A bulk run goes on after a failure but shows just one box, so a single expect() has to be enough
// for four failing rows.
void ContactLauncherTest::openNFailuresAreReportedOncePerRun()
{
    auto launcher = makeLauncher();
    for (int i = 0; i < 4; ++i)
        shopRow(QStringLiteral("n%1").arg(i), {}, QString::number(70 + i));
    m_state.WangwangLaunchCommand.clear();
    m_boxes->expect(Buttons::Ok, Answer::Ok);
    launcher->OpenNShopList(*m_shops, {}, [] { return 20; });
    QCOMPARE(m_boxes->shown().size(), 1);
    // The fake desktop records attempts, including those that fail, which proves that all four
    // rows were tried.
    QCOMPARE(m_desktop.chats.size(), 4);
    QCOMPARE(Column(*m_shops, lists::ShopColumn::State), QStringLiteral("|||"));
    for (int i = 0; i < 4; ++i)
        QCOMPARE(lianxi(QString::number(70 + i)), QStringLiteral("0"));
}

// The mode and the click action decide together. Only BrowserVisit combined with action "2"
// visits; the other combinations here chat, and noSender is respected in Contact mode alone.
void ContactLauncherTest::openNRecordsList_data()
{
    QTest::addColumn<RecordsBulkMode>("mode");
    QTest::addColumn<QString>("clickAction");
    QTest::addColumn<bool>("noSender");
    QTest::addColumn<QString>("how"); // chat, chatWithSender, visit

    QTest::newRow("contact") << RecordsBulkMode::Contact << "3" << false << "chatWithSender";
    QTest::newRow("contact without sender") << RecordsBulkMode::Contact << "3" << true << "chat";
    QTest::newRow("browser visit") << RecordsBulkMode::BrowserVisit << "2" << true << "visit";
    // Without the bulk-visit click action the browser mode chats, always naming the sender.
    QTest::newRow("browser visit, other action")
        << RecordsBulkMode::BrowserVisit << "3" << true << "chatWithSender";
}

void ContactLauncherTest::openNRecordsList()
{
    QFETCH(RecordsBulkMode, mode);
    QFETCH(QString, clickAction);
    QFETCH(bool, noSender);
    QFETCH(QString, how);

    auto launcher = makeLauncher();
    m_state.RecordsClickAction = ShopClickActionFromCode(clickAction);
    recordRow(QStringLiteral("a"), QStringLiteral("80"), QStringLiteral("已联系2次"));
    recordRow(QStringLiteral("b"), QStringLiteral("81"), QStringLiteral("联系1次"));
    recordRow(QStringLiteral("c"), QStringLiteral("82"), QStringLiteral("联系0次"));
    recordRow(QStringLiteral("d"), QStringLiteral("83"), QStringLiteral("联系0次"));
    launcher->OpenNRecordsList(*m_records, {true, noSender, QStringLiteral("S")}, mode, [] { return 2; });

    if (how == QLatin1String("visit")) {
        QCOMPARE(m_desktop.opened, (QStringList{QStringLiteral("https://shop81.taobao.com"),
                                                QStringLiteral("https://shop82.taobao.com")}));
        QCOMPARE(Column(*m_records, lists::RecordsColumn::Action), QStringLiteral("未访问|已访问|已访问|未访问"));
        QCOMPARE(Column(*m_records, lists::RecordsColumn::State), QStringLiteral("已联系2次|联系1次|联系0次|联系0次"));
        QVERIFY(m_desktop.chats.isEmpty());
        return;
    }
    const QString sender = how == QLatin1String("chat") ? QString() : QStringLiteral("uid=cnalichnS&");
    QCOMPARE(m_desktop.chatLinks(), (QStringList{"aliim:sendmsg?" + sender + "touid=cntaobao%62" + Tail,
                                                 "aliim:sendmsg?" + sender + "touid=cntaobao%63" + Tail}));
    QCOMPARE(Column(*m_records, lists::RecordsColumn::State), QStringLiteral("已联系2次|已联系2次|已联系1次|联系0次"));
    QCOMPARE(lianxi(QStringLiteral("81")), QStringLiteral("1"));
    QCOMPARE(lianxi(QStringLiteral("82")), QStringLiteral("1"));
    QCOMPARE(lianxi(QStringLiteral("83")), QStringLiteral("0"));
    QCOMPARE(m_state.ChatSitePrefix, QStringLiteral("cnalichn"));
}

// CopyText() only builds the text, while CopyFromShopList() also puts it on the clipboard and
// reports whether that worked. The copied link ends in a slash, which the visit addresses do not
// have.
void ContactLauncherTest::copyTexts()
{
    auto launcher = makeLauncher();
    shopRow(QStringLiteral("张三"), {}, QStringLiteral("123"));
    QCOMPARE(launcher->CopyText(*m_shops, 0, CopyItem::Name), QStringLiteral("张三"));
    QCOMPARE(launcher->CopyText(*m_shops, 0, CopyItem::Link), QStringLiteral("https://shop123.taobao.com/"));
    QCOMPARE(launcher->CopyText(*m_shops, 0, CopyItem::NameAndLink),
             QStringLiteral("旺旺：张三，链接：https://shop123.taobao.com/"));
    // No row selected: the name and shop id parts are empty.
    QCOMPARE(launcher->CopyText(*m_shops, -1, CopyItem::Name), QString());
    QCOMPARE(launcher->CopyText(*m_shops, -1, CopyItem::NameAndLink),
             QStringLiteral("旺旺：，链接：https://shop.taobao.com/"));

    QVERIFY(launcher->CopyFromShopList(*m_shops, 0, CopyItem::NameAndLink));
    QCOMPARE(m_clipboard.text, QStringLiteral("旺旺：张三，链接：https://shop123.taobao.com/"));
    QCOMPARE(m_shops->cell(0, lists::ShopColumn::State), QString()); // the menu writes no cell
}

void ContactLauncherTest::copyWithoutClipboard()
{
    auto launcher = makeLauncher();
    shopRow(QStringLiteral("张三"), {}, QStringLiteral("123"));
    m_clipboard.works = false;
    QVERIFY(!launcher->CopyFromShopList(*m_shops, 0, CopyItem::Name));
    launcher->ClickShopList(*m_shops, 0, lists::ShopColumn::Visit, true);
    // Nothing claims a copy that did not happen, and nothing else happens instead.
    QCOMPARE(m_shops->cell(0, lists::ShopColumn::State), QString());
    QVERIFY(m_navigated.isEmpty());
    QVERIFY(m_boxes->shown().isEmpty());
}

// The guiless main creates a QCoreApplication, so the tests run without a display. The moc file
// has to be included below because the Q_OBJECT class is defined in this source file and not in a
// header.
QTEST_GUILESS_MAIN(ContactLauncherTest)
#include "test_contactlauncher.moc"
