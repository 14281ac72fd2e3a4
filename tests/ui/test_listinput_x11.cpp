// The shop list under real input while an online check runs beside the user: clicks, double-clicks
// and held presses go through the X server (XTest) at a person's pace, as a mouse would send them.

#include "contact/ChatUri.h"
#include "contact/ContactLauncher.h"
#include "core/ProgramState.h"
#include "store/LocalStore.h"
#include "store/StoreQueue.h"
#include "support/FakePlatform.h"
#include "support/LoopbackServer.h"
#include "support/ScriptedMessageBoxes.h"
#include "support/StatusRequests.h"
#include "support/TempStore.h"
#include "ui/ContactController.h"
#include "ui/MainTab.h"
#include "ui/MainWindow.h"
#include "ui/RecordsTab.h"
#include "ui/OnlineCheckController.h"
#include "ui/ReportListView.h"
#include "ui/StatusLine.h"
#include "lists/ReportListModel.h"

#include <QApplication>
#include <QHeaderView>
#include <QPushButton>
#include <QTabWidget>
#include <QScrollBar>
#include <QTest>
#include <QTimer>
#include <QWebEngineProfile>

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <condition_variable>
#include <memory>
#include <mutex>

using namespace pelvanto;
using pelvanto::test::LoopbackServer;

namespace {

constexpr int Rows = 600;
constexpr int AnswerDelayMs = 50;
// Rows from here on are answered only once the user is done, so that all of it happens while the
// check runs, however slow the machine.
constexpr int HeldFromRow = 300;

// The x positions of a click inside ShopList columns ("旺旺帐号", "操作").
constexpr int NameX = 120;
constexpr int RemoveX = 505;

// The pointer and its left button, moved and pressed through the X server. The X server itself
// spaces the events of one gesture (XTest's delays), so a loaded machine cannot stretch a
// double-click into two clicks; the test's events flow while the gesture plays out.
class RealPointer
{
public:
    RealPointer() : m_display(XOpenDisplay(nullptr)) {}
    ~RealPointer()
    {
        if (m_display != nullptr)
            XCloseDisplay(m_display);
    }
    bool isUsable() const
    {
        int event = 0, error = 0, major = 0, minor = 0;
        return m_display != nullptr && XTestQueryExtension(m_display, &event, &error, &major, &minor);
    }
    // One click: the pointer moves there, and 40 ms later the button goes down for holdMs.
    void click(QPoint global, int holdMs) { play(global, {40, holdMs}); }
    // Two clicks 250 ms apart, each press held 80 ms.
    void doubleClick(QPoint global) { play(global, {40, 80, 250 - 80, 80}); }

private:
    // Moves to global, then toggles the button after each delay in turn (down, up, down, ...).
    void play(QPoint global, const QList<int>& delaysMs)
    {
        XTestFakeMotionEvent(m_display, -1, global.x(), global.y(), CurrentTime);
        bool down = true;
        int total = 0;
        for (int delay : delaysMs) {
            XTestFakeButtonEvent(m_display, 1, down ? True : False, delay);
            down = !down;
            total += delay;
        }
        XFlush(m_display);
        // The server plays the gesture out; the window handles it as it comes.
        QTest::qWait(total + 50);
        XSync(m_display, False);
    }

    Display* m_display;
};

// The contact actions behind a window's lists, as the program wires them.
struct Contacts
{
    Contacts(ProgramState& state, store::StoreQueue& queue, test::FakeDesktop& desktop, test::FakeClipboard& clipboard,
             test::ScriptedMessageBoxes& boxes, ui::MainWindow& window)
        : launcher({state, queue, desktop, clipboard, boxes,
                    contact::MarketplaceAddresses({QStringLiteral("taobao.com"), {}, {}}), {}, {}}),
          controller({state, *window.mainTab(), *window.recordsTab(), *window.settingsTab(), *window.shopListModel(),
                      *window.recordsListModel(), boxes, launcher})
    {
    }
    contact::ContactLauncher launcher;
    ui::ContactController controller;
};

// The keyboard, through the X server: a key with an optional modifier held around it.
class RealKeyboard
{
public:
    RealKeyboard() : m_display(XOpenDisplay(nullptr)) {}
    ~RealKeyboard()
    {
        if (m_display != nullptr)
            XCloseDisplay(m_display);
    }
    void press(KeySym key, KeySym modifier = NoSymbol)
    {
        const KeyCode code = XKeysymToKeycode(m_display, key);
        const KeyCode held = modifier == NoSymbol ? 0 : XKeysymToKeycode(m_display, modifier);
        if (held != 0)
            XTestFakeKeyEvent(m_display, held, True, 0);
        XTestFakeKeyEvent(m_display, code, True, 40);
        XTestFakeKeyEvent(m_display, code, False, 90);
        if (held != 0)
            XTestFakeKeyEvent(m_display, held, False, 40);
        XFlush(m_display);
        QTest::qWait(250);
        XSync(m_display, False);
    }

private:
    Display* m_display;
};

// Counts the mouse-button releases a widget receives: once a click's release has arrived, the
// window has handled its press too.
class ReleaseCounter : public QObject
{
public:
    explicit ReleaseCounter(QWidget* widget) { widget->installEventFilter(this); }
    int count() const { return m_count; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::MouseButtonRelease)
            ++m_count;
        return QObject::eventFilter(watched, event);
    }

private:
    int m_count = 0;
};

} // namespace

class ListInputTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        if (!RealPointer().isUsable())
            QSKIP("needs an X display with the XTEST extension");
        m_profile = new QWebEngineProfile;
    }
    void cleanupTestCase() { delete m_profile; }

    // Two double-clicks on early rows and a held press on "操作" while a check of 600 rows runs
    // against an endpoint that answers each row after 50 ms: the chats go to the rows clicked,
    // only those are marked "已联系" and counted, the press removes the row it was made on, and the
    // list never moves: its first visible row and the user's selection stay where they were.
    void userWorksTheListWhileItIsChecked();

    // The keys people expect in a list, typed on the keyboard: Ctrl+C copies the selected row's
    // nickname (as "复制旺旺"), Delete removes a shop-list row (as its "操作"), Enter opens the
    // chat; Ctrl+C on the records list copies its row's nickname. Without a selected row nothing
    // happens.
    void keysWorkTheLists();

    // After the user widens a records column and scrolls the list sideways, a press on "操作"
    // still visits its shop, and a press on any other column (also where "操作" used to be)
    // does nothing.
    void pressesFindTheirColumnAfterAResizeAndAScroll();

private:
    QWebEngineProfile* m_profile = nullptr;
};

void ListInputTest::userWorksTheListWhileItIsChecked()
{
    test::TempStore temp;
    QVERIFY(temp.isReady());
    store::LocalStore& store = temp.store();
    std::mutex heldMutex;
    std::condition_variable heldRelease;
    bool released = false;
    auto release = [&] {
        {
            std::lock_guard lock(heldMutex);
            released = true;
        }
        heldRelease.notify_all();
    };
    LoopbackServer endpoint([&](const LoopbackServer::Request& request) {
        if (test::RequestedNickname(request.target).mid(1).toInt() >= HeldFromRow) {
            std::unique_lock lock(heldMutex);
            heldRelease.wait(lock, [&] { return released; });
        }
        LoopbackServer::Reply reply;
        reply.delayMs = AnswerDelayMs;
        reply.body = QByteArray(3000, 'x');
        return reply;
    });
    // Lets the held answers go before the endpoint ends, also when the test stops early.
    const std::shared_ptr<void> releaseAtEnd(nullptr, [&](void*) { release(); });

    ProgramState state;
    state.OnlineStatusUrl =
        QString::fromLatin1(endpoint.url("/realonline.aw?v=2abcd&site=cntaobao&s=1&charset=utf-8"));
    state.WangwangLaunchCommand = QStringLiteral("fake-im %1");
    state.MainClickAction = ShopClickAction::BuiltInBrowser;
    test::FakeDesktop desktop;
    test::FakeClipboard clipboard;
    test::ScriptedMessageBoxes boxes;
    ui::MainWindow window(state, desktop, {QStringLiteral("127.0.0.1:9"), QStringLiteral("about:blank")},
                          m_profile);
    lists::ReportListModel& list = *window.shopListModel();
    {
        QList<QStringList> rows;
        for (int i = 0; i < Rows; ++i) {
            const QString shopId = QString::number(5000 + i);
            rows.append({QString::number(i + 1), QStringLiteral("n%1").arg(i), QString(), QString(),
                         QString(), shopId, QStringLiteral("未访问"), QStringLiteral("删除")});
            QVERIFY(store.StoreShop(shopId, {}, QStringLiteral("n%1").arg(i), QStringLiteral("2019-3-1"), {},
                                    QDateTime(QDate(2019, 3, 1), QTime(9, 0))));
        }
        list.appendRows(rows);
    }
    store::StoreQueue queue(store);
    Contacts contacts(state, queue, desktop, clipboard, boxes, window);
    ui::OnlineCheckController checks({state, *window.mainTab(), *window.recordsTab(), *window.settingsTab(),
                                      list, *window.recordsListModel(), *window.statusLine(),
                                      wangwang::OnlineRequestConfig{}});
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    window.activateWindow();
    QTest::qWait(100);

    ui::ReportListView* view = window.shopListView();
    QWidget* viewport = view->viewport();
    auto at = [&](int row, int x) {
        return viewport->mapToGlobal(QPoint(x, view->rowViewportPosition(row) + view->rowHeight(row) / 2));
    };
    auto rowOf = [&list](const QString& nick) {
        for (int row = 0; row < list.rows(); ++row)
            if (list.cell(row, lists::ShopColumn::Account) == nick)
                return row;
        return -1;
    };

    // The list's first visible row, watched all through the check.
    QList<int> firstRowsSeen;
    QTimer watch;
    QObject::connect(&watch, &QTimer::timeout, [&] {
        const int first = view->rowAt(0);
        if (firstRowsSeen.isEmpty() || firstRowsSeen.last() != first)
            firstRowsSeen.append(first);
    });
    watch.start(5);

    RealPointer pointer;
    QPushButton* update = window.mainTab()->updateOnlineButton();
    pointer.click(update->mapToGlobal(update->rect().center()), 150);
    QTRY_VERIFY(checks.checker().isRunning());
    QTRY_VERIFY(list.cell(0, lists::ShopColumn::Online) == QStringLiteral("在线"));

    pointer.doubleClick(at(2, NameX));
    QTest::qWait(300);
    pointer.click(at(5, RemoveX), 150);
    QTest::qWait(300);
    pointer.doubleClick(at(rowOf(QStringLiteral("n8")), NameX));
    QTest::qWait(300);
    // All of it happened while the check was still running.
    QVERIFY(checks.checker().isRunning());
    QVERIFY2(checks.checker().rowsDone() < Rows - 1,
             qPrintable(QString::number(checks.checker().rowsDone())));
    release();
    QTRY_VERIFY_WITH_TIMEOUT(!checks.checker().isRunning(), 60000);
    watch.stop();

    QCOMPARE(firstRowsSeen, QList<int>{0});
    QCOMPARE(view->verticalScrollBar()->value(), 0);
    // The selection is the user's last double-click, not a row the check moved to.
    QCOMPARE(view->selectedRow(), rowOf(QStringLiteral("n8")));
    QCOMPARE(view->currentIndex().row(), rowOf(QStringLiteral("n8")));

    QCOMPARE(list.rows(), Rows - 1);
    QCOMPARE(rowOf(QStringLiteral("n5")), -1);
    QCOMPARE(
        desktop.chatLinks(),
        QStringList({contact::ChatUri(QStringLiteral("n2"), QStringLiteral("cntaobao"), QString(), true),
                     contact::ChatUri(QStringLiteral("n8"), QStringLiteral("cntaobao"), QString(), true)}));
    QVERIFY(queue.waitUntilIdle());
    for (int row = 0; row < list.rows(); ++row) {
        const QString nick = list.cell(row, lists::ShopColumn::Account);
        const bool chatted = nick == QLatin1String("n2") || nick == QLatin1String("n8");
        QCOMPARE(list.cell(row, lists::ShopColumn::State), chatted ? QStringLiteral("已联系") : QString());
        QCOMPARE(list.cell(row, lists::ShopColumn::Online), QStringLiteral("在线"));
    }
    int counted = 0;
    for (const store::ShopRecord& record : store.AllShops()) {
        const bool chatted = record.shopname == QLatin1String("n2") || record.shopname == QLatin1String("n8");
        QCOMPARE(record.lianxi, chatted ? QStringLiteral("1") : QStringLiteral("0"));
        counted += chatted ? 1 : 0;
    }
    QCOMPARE(counted, 2);
    QCOMPARE(boxes.pending(), 0);
}

void ListInputTest::keysWorkTheLists()
{
    test::TempStore temp;
    QVERIFY(temp.isReady());
    ProgramState state;
    state.WangwangLaunchCommand = QStringLiteral("fake-im %1");
    state.ShoperValue = QStringLiteral("s1");
    test::FakeDesktop desktop;
    test::FakeClipboard clipboard;
    test::ScriptedMessageBoxes boxes;
    ui::MainWindow window(state, desktop, {QStringLiteral("127.0.0.1:9"), QStringLiteral("about:blank")},
                          m_profile);
    lists::ReportListModel& list = *window.shopListModel();
    for (int i = 0; i < 5; ++i)
        list.appendRows({{QString::number(i + 1), QStringLiteral("店主%1").arg(i), QString(), QString(), QString(),
                          QString::number(7000 + i), QStringLiteral("未访问"), QStringLiteral("删除")}});
    lists::ReportListModel& records = *window.recordsListModel();
    QStringList recordsRow(lists::RecordsColumn::Count);
    recordsRow[lists::RecordsColumn::Account] = QStringLiteral("记录店主");
    records.appendRows({recordsRow});
    store::StoreQueue queue(temp.store());
    Contacts contacts(state, queue, desktop, clipboard, boxes, window);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    window.activateWindow();
    QTest::qWait(100);

    ui::ReportListView* view = window.shopListView();
    auto at = [](ui::ReportListView* v, int row) {
        return v->viewport()->mapToGlobal(QPoint(NameX, v->rowViewportPosition(row) + v->rowHeight(row) / 2));
    };
    RealPointer pointer;
    RealKeyboard keyboard;

    // No row chosen yet: the keys do nothing.
    view->setFocus();
    keyboard.press(XK_c, XK_Control_L);
    keyboard.press(XK_Delete);
    QCOMPARE(clipboard.text, QString());
    QCOMPARE(list.rows(), 5);

    pointer.click(at(view, 1), 80);
    QTRY_COMPARE(view->selectedRow(), 1);
    keyboard.press(XK_c, XK_Control_L);
    QTRY_COMPARE(clipboard.text, QStringLiteral("店主1"));
    keyboard.press(XK_Delete);
    QTRY_COMPARE(list.rows(), 4);
    QCOMPARE(list.cell(1, lists::ShopColumn::Account), QStringLiteral("店主2"));

    pointer.click(at(view, 2), 80);
    QTRY_COMPARE(view->selectedRow(), 2);
    keyboard.press(XK_Return);
    QTRY_COMPARE(desktop.chatLinks().size(), 1);
    QCOMPARE(desktop.chatLinks().at(0),
             contact::ChatUri(QStringLiteral("店主3"), QStringLiteral("cntaobao"), QString(), true));

    window.tabWidget()->setCurrentIndex(1);
    ui::ReportListView* recordsView = window.recordsTab()->recordsListView();
    QTRY_VERIFY(recordsView->isVisible());
    pointer.click(at(recordsView, 0), 80);
    QTRY_COMPARE(recordsView->selectedRow(), 0);
    keyboard.press(XK_c, XK_Control_L);
    QTRY_COMPARE(clipboard.text, QStringLiteral("记录店主"));
    // Delete leaves the records list alone: its rows are the store's history.
    keyboard.press(XK_Delete);
    QCOMPARE(records.rows(), 1);
}

void ListInputTest::pressesFindTheirColumnAfterAResizeAndAScroll()
{
    test::TempStore temp;
    QVERIFY(temp.isReady());
    ProgramState state;
    state.ShoperValue = QStringLiteral("s1");
    state.RecordsClickAction = ShopClickAction::DefaultBrowser;
    test::FakeDesktop desktop;
    test::FakeClipboard clipboard;
    test::ScriptedMessageBoxes boxes;
    ui::MainWindow window(state, desktop, {QStringLiteral("127.0.0.1:9"), QStringLiteral("about:blank")},
                          m_profile);
    lists::ReportListModel& records = *window.recordsListModel();
    QStringList row(lists::RecordsColumn::Count);
    row[lists::RecordsColumn::Account] = QStringLiteral("记录店主");
    row[lists::RecordsColumn::Address] = QStringLiteral("https://shop21.taobao.com");
    row[lists::RecordsColumn::Action] = QStringLiteral("未访问");
    records.appendRows({row});
    store::StoreQueue queue(temp.store());
    Contacts contacts(state, queue, desktop, clipboard, boxes, window);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    window.activateWindow();
    window.tabWidget()->setCurrentIndex(1);
    ui::ReportListView* view = window.recordsTab()->recordsListView();
    QTRY_VERIFY(view->isVisible());

    // Where "操作" lies before: the pixels a fixed range would have kept to.
    const int oldActionX = view->columnViewportPosition(lists::RecordsColumn::Action) +
                           view->columnWidth(lists::RecordsColumn::Action) / 2;
    view->horizontalHeader()->resizeSection(lists::RecordsColumn::Fetched,
                                            view->columnWidth(lists::RecordsColumn::Fetched) + 500);
    // Sideways as far as it goes: "操作" moves left, "提取时间" comes where it was.
    QTRY_VERIFY(view->horizontalScrollBar()->maximum() > 0);
    view->horizontalScrollBar()->setValue(view->horizontalScrollBar()->maximum());
    QTRY_VERIFY(view->horizontalScrollBar()->value() > 0);
    auto atX = [view](int x) {
        return view->viewport()->mapToGlobal(QPoint(x, view->rowViewportPosition(0) + view->rowHeight(0) / 2));
    };
    RealPointer pointer;
    ReleaseCounter releases(view->viewport());

    QVERIFY(view->columnAt(oldActionX) != lists::RecordsColumn::Action);
    pointer.click(atX(oldActionX), 80);
    QTRY_COMPARE(releases.count(), 1);
    QCoreApplication::processEvents();
    QCOMPARE(desktop.opened, QStringList());
    QCOMPARE(records.cell(0, lists::RecordsColumn::Action), QStringLiteral("未访问"));

    const int actionX = view->columnViewportPosition(lists::RecordsColumn::Action) +
                        view->columnWidth(lists::RecordsColumn::Action) / 2;
    QVERIFY(actionX > 0 && actionX < view->viewport()->width());
    pointer.click(atX(actionX), 80);
    QTRY_COMPARE(desktop.opened, QStringList{QStringLiteral("https://shop21.taobao.com")});
    QCOMPARE(records.cell(0, lists::RecordsColumn::Action), QStringLiteral("已访问"));
}

int main(int argc, char** argv)
{
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QApplication app(argc, argv);
    ListInputTest test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "test_listinput_x11.moc"
