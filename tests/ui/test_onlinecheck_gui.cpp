#include "core/ProgramState.h"
#include "service/ServiceConfig.h"
#include "support/FakePlatform.h"
#include "support/LoopbackServer.h"
#include "support/StatusRequests.h"
#include "store/StoreQueue.h"
#include "support/ScriptedMessageBoxes.h"
#include "support/TempStore.h"
#include "ui/AccountScan.h"
#include "ui/DropDownList.h"
#include "ui/FetchController.h"
#include "ui/MainTab.h"
#include "ui/MainWindow.h"
#include "ui/OnlineCheckController.h"
#include "ui/RecordsTab.h"
#include "ui/ReportListView.h"
#include "ui/SettingsTab.h"
#include "ui/StatusLine.h"
#include "lists/ReportListModel.h"

#include <QApplication>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QTabWidget>
#include <QTest>
#include <QWebEngineProfile>

#include <memory>
#include <thread>

using namespace pelvanto;
using namespace pelvanto::ui;
using namespace pelvanto::lists;
using pelvanto::test::LoopbackServer;
using pelvanto::wangwang::CheckedList;
using Buttons = pelvanto::platform::MessageBoxes::Buttons;

namespace {

// A nickname "L<n>D<ms>" is answered with n body bytes after ms milliseconds; "L<n>H" with n
// bytes once the test releases the server's held replies.
LoopbackServer::Reply Answer(const LoopbackServer::Request& request)
{
    QByteArray nick = test::RequestedNickname(request.target);
    LoopbackServer::Reply reply;
    reply.held = nick.endsWith('H');
    if (reply.held)
        nick.chop(1);
    const qsizetype d = nick.indexOf('D');
    reply.body = QByteArray(nick.mid(1, d < 0 ? -1 : d - 1).toInt(), 'x');
    reply.delayMs = d < 0 ? 0 : nick.mid(d + 1).toInt();
    return reply;
}

} // namespace

class OnlineCheckGuiTest : public QObject
{
    Q_OBJECT

private:
    // The buttons that must be disabled while the given list is checked. controlsDuringRun()
    // expects every other button in the window to stay enabled, so a button a run newly disables
    // has to be added here. The records tab's clearOfflineButton() is left out because it stays
    // clickable and refuses by message.
    QList<QPushButton*> disabledDuring(CheckedList list) const
    {
        if (list == CheckedList::ShopList) {
            MainTab* tab = m_window->mainTab();
            return {tab->updateOnlineButton(), tab->fetchButton(), tab->openNButton()};
        }
        RecordsTab* tab = m_window->recordsTab();
        return {tab->firstPageButton(),    tab->previousPageButton(), tab->nextPageButton(),
                tab->lastPageButton(),     tab->searchButton(),       tab->allButton(),
                tab->updateOnlineButton(), tab->clearDataButton()};
    }
    // The search is recursive, so a button added anywhere in the window is covered without a
    // change here.
    QList<QPushButton*> allButtons() const { return m_window->findChildren<QPushButton*>(); }
    // The reference belongs to the current window and must not be kept past cleanup().
    ReportListModel& model(CheckedList list) const
    {
        return list == CheckedList::ShopList ? *m_window->shopListModel() : *m_window->recordsListModel();
    }
    void addRows(CheckedList list, const QStringList& nicks)
    {
        // Column 1 holds the nickname in both lists; for the records list it has to equal
        // RecordsColumn::Account, through which the tests read the names back.
        for (const QString& nick : nicks)
            model(list).setCell(model(list).addRow(), 1, nick);
    }

    void makeController(wangwang::OnlineRequestConfig config)
    {
        m_controller.reset();
        m_controller = std::make_unique<OnlineCheckController>(OnlineCheckController::Dependencies{
            m_state, *m_window->mainTab(), *m_window->recordsTab(), *m_window->settingsTab(),
            *m_window->shopListModel(), *m_window->recordsListModel(), *m_window->statusLine(), config});
    }

    // Owned by the fixture and deleted by hand in cleanupTestCase(). It must outlive every window
    // that uses it.
    QWebEngineProfile* m_profile = nullptr;
    std::unique_ptr<LoopbackServer> m_server;
    // The window and controller work on this very object: tests change it after init() and read
    // BusyFlag() from it during a run.
    ProgramState m_state;
    test::FakeDesktop m_desktop;
    test::FakeWindowTitles m_titles;
    std::unique_ptr<MainWindow> m_window;
    // Declared after the window whose tabs and models it refers to, so it is also destroyed first
    // if cleanup() has not run.
    std::unique_ptr<OnlineCheckController> m_controller;

private slots:
    void initTestCase()
    {
        // A profile made without a storage name is off the record, so browsing data from the tests
        // is not kept on disk.
        m_profile = new QWebEngineProfile;
        m_server = std::make_unique<LoopbackServer>(&Answer);
        QVERIFY(m_server->isListening());
    }

    void cleanupTestCase()
    {
        m_server.reset();
        delete m_profile;
    }

    void init()
    {
        m_state = ProgramState{};
        m_state.OnlineStatusUrl =
            QString::fromLatin1(m_server->url("/realonline.aw?v=2abcd&site=cntaobao&s=1&charset=utf-8"));
        m_titles = test::FakeWindowTitles{};
        m_window = std::make_unique<MainWindow>(
            m_state, m_desktop,
            WindowConfig{QStringLiteral("www.pelvanto.test"), QStringLiteral("about:blank")}, m_profile);
        makeController(wangwang::OnlineRequestConfig{});
        ConnectAccountScans(*m_window, m_titles);
    }

    void cleanup()
    {
        // The controller goes first because it was given references to the window's tabs, models
        // and status line.
        m_controller.reset();
        m_window.reset();
    }

    // The box holds the accounts sorted without regard to letter case, duplicates side by side,
    // with the first selected; an empty scan leaves nothing selected.
    void scanFillsChooser()
    {
        DropDownList& box = *m_window->mainTab()->chatAccountChooser();
        // Five of the six titles name an account: bob twice, Alice, carol and alice. "Terminal"
        // matches no known form and must be skipped.
        m_titles.titles = {QStringLiteral("bob - 千牛"),
                           QStringLiteral("Terminal"),
                           QStringLiteral("Alice-阿里旺旺"),
                           QStringLiteral("阿里旺旺 - carol"),
                           QStringLiteral("bob，点击查看详细资料"),
                           QStringLiteral("alice - 接待中心")};
        ScanAccounts(box, m_titles);
        QStringList items;
        for (int i = 0; i < box.count(); ++i)
            items.append(box.itemText(i));
        QCOMPARE(items.size(), 5);
        // "Alice" and "alice" are equal when case is ignored, so their order between themselves is
        // left open and both are compared in lower case.
        QCOMPARE(items.at(0).toLower(), QStringLiteral("alice"));
        QCOMPARE(items.at(1).toLower(), QStringLiteral("alice"));
        QCOMPARE(items.mid(2), (QStringList{"bob", "bob", "carol"}));
        QCOMPARE(box.currentIndex(), 0);

        // Selecting a later entry first shows that an empty scan really resets the selection to
        // -1.
        box.setCurrentIndex(3);
        m_titles.titles = {QStringLiteral("Terminal")};
        ScanAccounts(box, m_titles);
        QCOMPARE(box.count(), 0);
        QCOMPARE(box.currentIndex(), -1);
    }

    // Opening either list rescans it and replaces the user's choice; showing the records tab
    // rescans its chooser, other tabs do not.
    void scansFollowTheUser()
    {
        DropDownList& mainBox = *m_window->mainTab()->chatAccountChooser();
        DropDownList& recordsBox = *m_window->recordsTab()->chatAccountChooser();
        m_titles.titles = {QStringLiteral("a - 千牛"), QStringLiteral("b - 千牛")};
        m_window->show();
        QVERIFY(QTest::qWaitForWindowExposed(m_window.get()));

        mainBox.showPopup();
        mainBox.hidePopup();
        // The count is exact, so this also proves that building and showing the window scanned
        // nothing. Later counts build on it, which makes the order of steps matter.
        QCOMPARE(m_titles.scans, 1);
        QCOMPARE(mainBox.count(), 2);
        QCOMPARE(recordsBox.count(), 0);

        m_window->tabWidget()->setCurrentIndex(1);
        QCOMPARE(m_titles.scans, 2);
        QCOMPARE(recordsBox.count(), 2);
        // "b" is chosen, then "0" appears, which sorts before "a". A scan that kept the choice
        // would end on "b" at index 2; the expected result is "0" at index 0.
        recordsBox.setCurrentIndex(1);
        m_titles.titles.append(QStringLiteral("0 - 千牛"));
        recordsBox.showPopup();
        recordsBox.hidePopup();
        QCOMPARE(m_titles.scans, 3);
        QCOMPARE(recordsBox.currentIndex(), 0);
        QCOMPARE(recordsBox.currentText(), QStringLiteral("0"));

        m_window->tabWidget()->setCurrentIndex(2);
        m_window->tabWidget()->setCurrentIndex(0);
        QCOMPARE(m_titles.scans, 3);
        m_window->tabWidget()->setCurrentIndex(1);
        QCOMPARE(m_titles.scans, 4);
    }

    void controlsDuringRun_data()
    {
        // The list travels as an int and is cast back in the test, so the enum needs no metatype
        // declaration.
        QTest::addColumn<int>("list");
        QTest::newRow("shop list") << int(CheckedList::ShopList);
        QTest::newRow("records list") << int(CheckedList::RecordsList);
    }

    // The list's controls are disabled for the run and no others; the progress line counts the
    // rows while it runs and is gone afterwards.
    void controlsDuringRun()
    {
        QFETCH(int, list);
        const auto which = CheckedList(list);
        // Only clearOffline is changed in the snapshot; the other settings are applied again as
        // they were.
        m_window->settingsTab()->apply([this] {
            SettingsControls controls = m_window->settingsTab()->snapshot();
            controls.clearOffline = false;
            return controls;
        }());
        // Twelve equal nicknames also check that duplicates each get their own result. The 150 ms
        // delay keeps the progress at "0 / 12" while the checks below run; even one after another
        // the answers take about 1.8 s, well within the 10 s limit.
        addRows(which, QStringList(12, QStringLiteral("L3000D150")));
        m_window->show();
        QVERIFY(QTest::qWaitForWindowExposed(m_window.get()));
        QPushButton* update = which == CheckedList::ShopList ? m_window->mainTab()->updateOnlineButton()
                                                             : m_window->recordsTab()->updateOnlineButton();
        QTest::mouseClick(update, Qt::LeftButton);

        QVERIFY(m_controller->checker().isRunning());
        QCOMPARE(m_state.BusyFlag(), 1);
        const QList<QPushButton*> disabled = disabledDuring(which);
        // Compares both ways: a listed button left enabled fails, and so does an unlisted one that
        // was disabled.
        for (QPushButton* button : allButtons())
            QVERIFY2(button->isEnabled() == !disabled.contains(button), qPrintable(button->objectName()));
        StatusLine* line = m_window->statusLine();
        QVERIFY(line->isVisible());
        QVERIFY2(line->text().endsWith(QStringLiteral("0 / 12")), qPrintable(line->text()));
        QVERIFY(line->geometry().bottom() <= m_window->height());

        QTRY_VERIFY_WITH_TIMEOUT(!m_controller->checker().isRunning(), 10000);
        for (QPushButton* button : allButtons())
            QVERIFY2(button->isEnabled(), qPrintable(button->objectName()));
        QVERIFY(!line->isVisible());
        QVERIFY(line->text().isEmpty());
        QCOMPARE(m_state.BusyFlag(), 0);
        // The online column differs by list, so it is taken from the list's spec.
        const int column = wangwang::SpecOf(which).onlineColumn;
        for (int row = 0; row < 12; ++row)
            QCOMPARE(model(which).cell(row, column), QStringLiteral("在线"));
    }

    // A fetch still running when the shop-list check ends keeps "获取店铺" disabled.
    void fetchButtonStaysWithRunningFetch()
    {
        addRows(CheckedList::ShopList, {QStringLiteral("L700")});
        m_window->mainTab()->fetchButtonRule().setFetchRunning(true);
        m_controller->StartOnlineCheck(CheckedList::ShopList);
        QTRY_VERIFY_WITH_TIMEOUT(!m_controller->checker().isRunning(), 10000);
        QVERIFY(!m_window->mainTab()->fetchButton()->isEnabled());
        QVERIFY(m_window->mainTab()->updateOnlineButton()->isEnabled());
        m_window->mainTab()->fetchButtonRule().setFetchRunning(false);
        QVERIFY(m_window->mainTab()->fetchButton()->isEnabled());
    }

    void clearAfterRecordsRun_data()
    {
        QTest::addColumn<bool>("clearOffline");
        QTest::newRow("checked") << true;
        QTest::newRow("unchecked") << false;
    }

    // With "检测后清除离线数据" checked the offline rows go when the records run ends, and the
    // remaining rows are numbered afresh; unchecked, all rows stay.
    void clearAfterRecordsRun()
    {
        QFETCH(bool, clearOffline);
        SettingsControls controls = m_window->settingsTab()->snapshot();
        controls.clearOffline = clearOffline;
        m_window->settingsTab()->apply(controls);
        // Bodies of 700 and 800 bytes count as offline, those of 3000 and 10 do not. Clearing
        // therefore removes rows 0 and 2, and the survivors from rows 1 and 3 become numbers 1 and
        // 2.
        addRows(CheckedList::RecordsList, {QStringLiteral("L700"), QStringLiteral("L3000"),
                                           QStringLiteral("L800"), QStringLiteral("L10")});
        m_controller->StartOnlineCheck(CheckedList::RecordsList);
        QTRY_VERIFY_WITH_TIMEOUT(!m_controller->checker().isRunning(), 10000);
        ReportListModel& records = *m_window->recordsListModel();
        if (clearOffline) {
            QCOMPARE(records.rows(), 2);
            QCOMPARE(records.cell(0, lists::RecordsColumn::Account), QStringLiteral("L3000"));
            QCOMPARE(records.cell(1, lists::RecordsColumn::Account), QStringLiteral("L10"));
            QCOMPARE(records.cell(0, lists::RecordsColumn::Number), QStringLiteral("1"));
            QCOMPARE(records.cell(1, lists::RecordsColumn::Number), QStringLiteral("2"));
        } else {
            QCOMPARE(records.rows(), 4);
            QCOMPARE(records.cell(0, lists::RecordsColumn::Online), QStringLiteral("离线"));
        }
    }

    // "清除离线" moves records rows, so it refuses while the records list is checked and says why
    // on the status line; a check of the shop list never touches those rows and does not stop it.
    void clearOfflineRefusedOnlyDuringARecordsCheck()
    {
        SettingsControls controls = m_window->settingsTab()->snapshot();
        // With automatic clearing on, the end of the records run would remove the offline row
        // itself, and the last click would prove nothing.
        controls.clearOffline = false;
        m_window->settingsTab()->apply(controls);
        m_window->show();
        QVERIFY(QTest::qWaitForWindowExposed(m_window.get()));
        ReportListModel& records = *m_window->recordsListModel();
        QPushButton* clearOffline = m_window->recordsTab()->clearOfflineButton();
        StatusLine* line = m_window->statusLine();
        addRows(CheckedList::RecordsList, {QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c")});
        // Marked offline by hand, so the first click has a row to remove before any records check
        // has run.
        records.setCell(0, lists::RecordsColumn::Online, QStringLiteral("离线"));

        addRows(CheckedList::ShopList, {QStringLiteral("L700D300")});
        m_controller->StartOnlineCheck(CheckedList::ShopList);
        QVERIFY(m_controller->checker().isRunning());
        clearOffline->click();
        QCOMPARE(records.rows(), 2);
        QCOMPARE(records.cell(0, lists::RecordsColumn::Account), QStringLiteral("b"));
        QVERIFY(line->message(StatusLine::Topic::Notice).isEmpty());
        QTRY_VERIFY_WITH_TIMEOUT(!m_controller->checker().isRunning(), 10000);

        // Row "a" is gone, so row 1 is the former "c". Its 1500 ms delay keeps the records check
        // running across the refused click, and its 700 bytes make it offline afterwards.
        records.setCell(1, lists::RecordsColumn::Account, QStringLiteral("L700D1500"));
        m_controller->StartOnlineCheck(CheckedList::RecordsList);
        QVERIFY(clearOffline->isEnabled());
        QVERIFY(m_controller->checker().isRunning());
        clearOffline->click();
        QCOMPARE(records.rows(), 2);
        QCOMPARE(line->message(StatusLine::Topic::Notice), OnlineCheckController::ClearOfflineRefusedText());
        QVERIFY(line->isVisible());
        // Looks for the notice within the text, since the line can show the run's progress too.
        QVERIFY2(line->text().contains(OnlineCheckController::ClearOfflineRefusedText()),
                 qPrintable(line->text()));

        QTRY_VERIFY_WITH_TIMEOUT(!m_controller->checker().isRunning(), 10000);
        // The same click now works: the L700D1500 row goes, while "b", answered with an empty
        // body, is not offline and stays.
        clearOffline->click();
        QCOMPARE(records.rows(), 1);
        QCOMPARE(records.cell(0, lists::RecordsColumn::Account), QStringLiteral("b"));
        QCOMPARE(records.cell(0, lists::RecordsColumn::Number), QStringLiteral("1"));
    }

    // "获取店铺" stays disabled while either a fetch or a shop-list check runs, whichever ends
    // first, on every way a fetch can end: the probe finds no network, the handshake named no
    // host, or the service answered. The service and the check's endpoint hold their answers
    // until the test lets them go, so each order is the one named; their time limits are longer
    // than the test may run.
    void fetchButtonKeepsItsRuleOnEveryEnd_data()
    {
        QTest::addColumn<QString>("end");
        QTest::newRow("no network") << QStringLiteral("no network");
        QTest::newRow("no service host") << QStringLiteral("no host");
        QTest::newRow("answered") << QStringLiteral("answered");
    }
    void fetchButtonKeepsItsRuleOnEveryEnd()
    {
        QFETCH(QString, end);
        LoopbackServer statusEndpoint(&Answer); // its held answers are this test's alone
        m_state.OnlineStatusUrl =
            QString::fromLatin1(statusEndpoint.url("/realonline.aw?v=2abcd&site=cntaobao&s=1&charset=utf-8"));
        makeController(wangwang::OnlineRequestConfig{600000, 600000});
        test::TempStore temp;
        QVERIFY(temp.isReady());
        store::StoreQueue queue(temp.store());
        test::ScriptedMessageBoxes boxes;
        test::FakeClock clock{QDateTime(QDate(2019, 3, 1), QTime(10, 0, 0))};
        test::FakeNetworkStatus network;
        network.connected = end != QLatin1String("no network");
        // The network probe's page and the fetch are both answered by this server, when let go.
        LoopbackServer service([](const LoopbackServer::Request&) {
            LoopbackServer::Reply reply;
            reply.body = "{\"data\":[]}";
            reply.held = true;
            return reply;
        });
        m_state.InstallationId = QStringLiteral("0123456789abcdef");
        m_state.FetchUrlTemplate = QStringLiteral("http://domain/get.php");
        if (end != QLatin1String("no host")) {
            m_state.ServiceHostNames = {QString::fromLatin1(service.hostPort())};
            m_state.ServiceHostCount = 1;
        }
        service::ServiceConfig config;
        config.reachabilityUrl = QString::fromLatin1(service.url("/"));
        config.reachabilityTimeoutMs = 600000;
        config.connectTimeoutMs = 600000;
        config.totalTimeoutMs = 600000;
        FetchController fetch(FetchController::Dependencies{m_state, *m_window->mainTab(), *m_window->shopListModel(),
                                                            *m_window->settingsTab(), boxes, clock, network, queue,
                                                            config, {}, m_window->statusLine()});
        QPushButton* button = m_window->mainTab()->fetchButton();
        // Lets every answer of the service go until the fetch is over.
        const auto endFetch = [&] {
            return QTest::qWaitFor(
                [&] {
                    service.releaseHeld();
                    return !fetch.isFetching();
                },
                20000);
        };

        // The fetch first, then a check held open: the fetch ends while the check runs.
        addRows(CheckedList::ShopList, {QStringLiteral("L10H")});
        boxes.expect(Buttons::Ok, platform::MessageBoxes::Answer::Ok);
        button->click();
        QVERIFY(fetch.isFetching());
        QCOMPARE(m_controller->StartOnlineCheck(CheckedList::ShopList), wangwang::OnlineStatusChecker::StartResult::Started);
        QTRY_COMPARE_WITH_TIMEOUT(statusEndpoint.heldCount(), 1, 10000);
        QVERIFY(endFetch());
        QVERIFY(m_state.OnlineCheckActive);
        QVERIFY(!button->isEnabled());
        statusEndpoint.releaseHeld();
        QTRY_VERIFY_WITH_TIMEOUT(!m_state.OnlineCheckActive, 10000);
        QVERIFY(button->isEnabled());

        // A check while a fetch is held open: the check ends first, the button waits for the
        // fetch. (Without a network the fetch ends on its own, and may end first.)
        model(CheckedList::ShopList).clear();
        addRows(CheckedList::ShopList, {QStringLiteral("L10")});
        boxes.expect(Buttons::Ok, platform::MessageBoxes::Answer::Ok);
        button->click();
        QVERIFY(fetch.isFetching());
        QCOMPARE(m_controller->StartOnlineCheck(CheckedList::ShopList), wangwang::OnlineStatusChecker::StartResult::Started);
        QTRY_VERIFY_WITH_TIMEOUT(!m_state.OnlineCheckActive, 10000);
        if (end != QLatin1String("no network"))
            QVERIFY(fetch.isFetching());
        if (fetch.isFetching())
            QVERIFY(!button->isEnabled());
        QVERIFY(endFetch());
        QVERIFY(button->isEnabled());
    }

    // While the shop list is checked: a check of the records list waits for it and says so, and
    // a press on the shop list's header does not sort, and says why.
    void refusedOrWaitingWorkIsSaid()
    {
        addRows(CheckedList::ShopList, {QStringLiteral("L10D3000"), QStringLiteral("L1")});
        addRows(CheckedList::RecordsList, {QStringLiteral("L10")});
        QCOMPARE(m_controller->StartOnlineCheck(CheckedList::ShopList),
                 wangwang::OnlineStatusChecker::StartResult::Started);
        QCOMPARE(m_controller->StartOnlineCheck(CheckedList::RecordsList),
                 wangwang::OnlineStatusChecker::StartResult::Queued);
        StatusLine* line = m_window->statusLine();
        QCOMPARE(line->message(StatusLine::Topic::Notice),
                 OnlineCheckController::QueuedCheckText(CheckedList::ShopList, CheckedList::RecordsList));

        ReportListView* view = m_window->shopListView();
        QTest::mousePress(view->horizontalHeader()->viewport(), Qt::LeftButton, {},
                          QPoint(view->horizontalHeader()->sectionPosition(1) + 5, 5));
        QCOMPARE(line->message(StatusLine::Topic::Notice), QStringLiteral("正在更新在线或查询店铺，完成后才能排序"));
        QCOMPARE(model(CheckedList::ShopList).cell(0, 1), QStringLiteral("L10D3000"));
        QTRY_VERIFY_WITH_TIMEOUT(!m_state.OnlineCheckActive, 20000);
    }
};

int main(int argc, char** argv)
{
    // Qt WebEngine needs shared OpenGL contexts, and the attribute only takes effect if set before
    // the application object exists.
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QApplication app(argc, argv);
    OnlineCheckGuiTest test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "test_onlinecheck_gui.moc"
