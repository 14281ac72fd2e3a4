#include "shell/Program.h"
#include "browser/BrowserScraping.h"
#include "browser/EmbeddedBrowser.h"
#include "core/SettingsRecord.h"
#include "text/Md5.h"
#include "store/LocalStore.h"
#include "support/EventLoopWatch.h"
#include "support/FakePlatform.h"
#include "support/LoopbackServer.h"
#include "support/ScriptedMessageBoxes.h"
#include "support/ShopReplies.h"
#include "support/SqlcipherShell.h"
#include "ui/DropDownList.h"
#include "ui/ExportController.h"
#include "ui/FetchController.h"
#include "ui/MainTab.h"
#include "ui/MainWindow.h"
#include "ui/ReportListView.h"
#include "ui/StatusLine.h"
#include "lists/ReportListModel.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QCheckBox>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QRadioButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

using namespace pelvanto;
using pelvanto::test::LoopbackServer;
using Buttons = platform::MessageBoxes::Buttons;
using Answer = platform::MessageBoxes::Answer;

namespace {

// The shop-data service: the handshake names this server as the fetch host.
class Service
{
public:
    Service()
        : m_server([this](const LoopbackServer::Request& request) {
              LoopbackServer::Reply reply;
              if (request.target.startsWith("/newtaobao/admin/domain5.8.php"))
                  reply.body = "{\"data\":[{\"main\":\"http://domain/newtaobao/get.php\",\"name\":\"" +
                               m_server.hostPort() + "\",\"software\":\"新店宝\",\"shoper\":\"s1\"}]}";
              else
                  reply.body = fetchReply;
              return reply;
          })
    {
    }
    QString hostPort() const { return QString::fromLatin1(m_server.hostPort()); }
    LoopbackServer& server() { return m_server; }
    QByteArray fetchReply;

private:
    LoopbackServer m_server;
};

struct Run
{
    Service service;
    LoopbackServer publicPage;
    test::ScriptedMessageBoxes boxes;
    test::FakeClock clock{QDateTime(QDate(2019, 3, 1), QTime(10, 0, 0))};
    test::FakeNetworkStatus network;
    test::FakeDesktop desktop;
    test::FakeWindowTitles titles;
    std::unique_ptr<shell::Program> program;

    explicit Run(const QString& programDirectory)
    {
        shell::ProgramConfig config;
        config.service.primaryHost = service.hostPort();
        config.service.fallbackHost = service.hostPort();
        config.service.reachabilityUrl = QString::fromLatin1(publicPage.url("/"));
        config.service.totalTimeoutMs = 10000;
        config.service.signatureMultiplier1 = 1.31;
        config.service.signatureMultiplier2 = 2.07;
        // *.localhost stays on this machine inside the browser engine: the side browser's home
        // page load fails at once instead of waiting for a name lookup.
        config.marketplace = {QStringLiteral("shops.localhost"), QStringLiteral("127.0.0.1:9"),
                              QStringLiteral("tmall.com")};
        config.window = {QStringLiteral("127.0.0.1:9"), QStringLiteral("about:blank")};
        config.installationId = QStringLiteral("0123456789abcdef");
        config.programDirectory = programDirectory;
        config.dataDirectory = programDirectory + QStringLiteral("/data");
        config.executableName = QStringLiteral("pelvanto");
        program = std::make_unique<shell::Program>(shell::PlatformParts{clock, network, desktop, &boxes, &titles},
                                                 config);
    }
    ui::MainWindow& window() { return program->window(); }
    template <typename T> T* control(const QString& name) { return window().findChild<T*>(name); }
};

} // namespace

class ProgramTest : public QObject
{
    Q_OBJECT

private slots:
    void firstStartThenSettingsAreSavedOnEveryChange()
    {
        QTemporaryDir dir;
        Run run(dir.path());
        QVERIFY(run.program->start());
        ui::MainWindow& window = run.window();
        QCOMPARE(window.windowTitle(), QStringLiteral("新店宝 v5.8"));
        QCOMPARE(run.control<QLineEdit>(QStringLiteral("编辑框3"))->text(), QStringLiteral("2019-2-27"));
        QCOMPARE(run.control<QLineEdit>(QStringLiteral("编辑框4"))->text(), QStringLiteral("2019-3-1"));
        QCOMPARE(run.control<QLineEdit>(QStringLiteral("编辑框5"))->text(), QStringLiteral("2019-2-26"));
        auto* dates = run.control<ui::DropDownList>(QStringLiteral("组合框1"));
        QCOMPARE(dates->count(), 40);
        QCOMPARE(dates->currentText(), QStringLiteral("2019-3-1"));
        // A new store is made beside the window's start; reading it waits for that.
        QCOMPARE(*run.program->store().ReadSettingsRow(), DeriveSettings(SettingsControls{}).values());
        QVERIFY(QFile::exists(dir.filePath(QStringLiteral("shopdata.db"))));

        // Unchecking "是否保存数据到本地" also unchecks "提取数据与本地数据不重复"; both are stored.
        // The copies follow at once; the row is written once the tab has been still a moment.
        run.control<QCheckBox>(QStringLiteral("选择框15"))->click();
        QCOMPARE(run.program->state().SaveToLocal, false);
        QCOMPARE(run.program->state().DedupeWithLocal, false);
        QTRY_COMPARE((*run.program->store().ReadSettingsRow())[6], QStringLiteral("1"));
        auto row = *run.program->store().ReadSettingsRow();
        QCOMPARE(row[4], QStringLiteral("1"));

        // Each keystroke saves; the box keeps its quotes, the row and the copy do not.
        auto* path = run.control<QLineEdit>(QStringLiteral("编辑框8"));
        path->setFocus();
        path->selectAll();
        QTest::keyClicks(path, QStringLiteral("\"C:\\x.exe\""));
        QCOMPARE(path->text(), QStringLiteral("\"C:\\x.exe\""));
        QCOMPARE(run.program->state().MainBrowserPath, QStringLiteral("C:\\x.exe"));
        QTRY_COMPARE((*run.program->store().ReadSettingsRow())[1], QStringLiteral("C:\\x.exe"));
    }

    // Typing right before the program closes is not lost: the pending write happens at the close.
    void lastKeystrokesAreSavedWhenTheProgramCloses()
    {
        QTemporaryDir dir;
        {
            Run run(dir.path());
            QVERIFY(run.program->start());
            auto* days = run.control<QLineEdit>(QStringLiteral("编辑框7"));
            days->setFocus();
            days->selectAll();
            QTest::keyClicks(days, QStringLiteral("12"));
            QCOMPARE((*run.program->store().ReadSettingsRow())[3], QStringLiteral("5")); // not yet
        }
        Run again(dir.path());
        QVERIFY(again.program->start());
        QCOMPARE(again.control<QLineEdit>(QStringLiteral("编辑框7"))->text(), QStringLiteral("12"));
    }

    // Another program holds the store's write lock while the user types in a settings box and
    // contacts a shop: the window never waits for the file, the status line says what waits, and
    // once the lock is gone the row and the count are written without anything more from the user.
    void lockedStoreNeitherFreezesNorLosesWrites()
    {
        QTemporaryDir dir;
        Run run(dir.path());
        run.desktop.aliimCommand = QStringLiteral("fake-im");
        QVERIFY(run.program->start());
        ui::MainWindow& window = run.window();
        run.service.fetchReply = test::FullShopsReply(2);
        window.mainTab()->fetchButton()->click();
        QTRY_COMPARE_WITH_TIMEOUT(window.shopListModel()->rows(), 2, 20000);
        QTRY_VERIFY_WITH_TIMEOUT(window.mainTab()->fetchButton()->isEnabled(), 20000);

        ProgramState& state = run.program->state();
        test::StoreWriteLock lock(state.DatabasePath, state.DatabasePassword);
        QVERIFY(lock.isHeld());
        test::EventLoopWatch watch;
        auto* days = run.control<QLineEdit>(QStringLiteral("编辑框7"));
        days->setFocus();
        days->selectAll();
        QTest::keyClicks(days, QStringLiteral("12"));
        emit window.shopListView()->rowActivated(0);
        QCOMPARE(window.shopListModel()->cell(0, lists::ShopColumn::State), QStringLiteral("已联系"));
        ui::StatusLine* line = window.statusLine();
        QTRY_COMPARE_WITH_TIMEOUT(line->message(ui::StatusLine::Topic::Store),
                                  shell::Program::WaitingWritesText(2), 4 * store::LocalStore::BusyTimeoutMs);
        QVERIFY(!line->isHidden());
        // A wait for the file would have stopped the window for the busy time-out.
        QVERIFY2(watch.longestPauseMs() < store::LocalStore::BusyTimeoutMs / 2,
                 qPrintable(QString::number(watch.longestPauseMs())));

        lock.release();
        QTRY_VERIFY_WITH_TIMEOUT(line->message(ui::StatusLine::Topic::Store).isEmpty(),
                                 4 * store::LocalStore::BusyTimeoutMs);
        QCOMPARE((*run.program->store().ReadSettingsRow())[3], QStringLiteral("12"));
        const QString shopId = window.shopListModel()->cell(0, lists::ShopColumn::ShopId);
        for (const store::ShopRecord& shop : run.program->store().AllShops())
            QCOMPARE(shop.lianxi, shop.shopid == shopId ? QStringLiteral("1") : QStringLiteral("0"));
    }

    // The program closes while another program still holds the store: it ends at once, without
    // waiting for the lock, and what waited (a contact, a settings keystroke) is kept beside the
    // store; the next start, with the lock gone, shows and writes it, each change once.
    void closingWhileTheStoreIsHeldKeepsEveryChange()
    {
        QTemporaryDir dir;
        QString shopId;
        QString path;
        QString password;
        {
            auto run = std::make_unique<Run>(dir.path());
            run->desktop.aliimCommand = QStringLiteral("fake-im");
            QVERIFY(run->program->start());
            ui::MainWindow& window = run->window();
            run->service.fetchReply = test::FullShopsReply(2);
            window.mainTab()->fetchButton()->click();
            QTRY_COMPARE_WITH_TIMEOUT(window.shopListModel()->rows(), 2, 20000);
            QTRY_VERIFY_WITH_TIMEOUT(window.mainTab()->fetchButton()->isEnabled(), 20000);
            shopId = window.shopListModel()->cell(0, lists::ShopColumn::ShopId);
            path = run->program->state().DatabasePath;
            password = run->program->state().DatabasePassword;

            test::StoreWriteLock lock(path, password);
            QVERIFY(lock.isHeld());
            auto* days = run->control<QLineEdit>(QStringLiteral("编辑框7"));
            days->setFocus();
            days->selectAll();
            QTest::keyClicks(days, QStringLiteral("9"));
            emit window.shopListView()->rowActivated(0);
            QTRY_COMPARE_WITH_TIMEOUT(window.statusLine()->message(ui::StatusLine::Topic::Store),
                                      shell::Program::WaitingWritesText(2), 4 * store::LocalStore::BusyTimeoutMs);
            // One more keystroke, still within the settings' quiet time, when the window closes.
            QTest::keyClicks(days, QStringLiteral("9"));
            QElapsedTimer closing;
            closing.start();
            run.reset();
            qInfo("the program closed in %lld ms with the store held", qint64(closing.elapsed()));
            QVERIFY2(closing.elapsed() < store::LocalStore::BusyTimeoutMs, qPrintable(QString::number(closing.elapsed())));
            QCOMPARE((*[&] {
                         store::LocalStore look;
                         look.OpenDatabase(path, password);
                         return look.ReadSettingsRow();
                     }())[3],
                     QStringLiteral("5"));
        }
        QVERIFY(QFileInfo::exists(path + QStringLiteral(".pending")));

        Run again(dir.path());
        QVERIFY(again.program->start());
        QCOMPARE(again.control<QLineEdit>(QStringLiteral("编辑框7"))->text(), QStringLiteral("99"));
        QTRY_VERIFY_WITH_TIMEOUT(!QFileInfo::exists(path + QStringLiteral(".pending")), 10000);
        QCOMPARE((*again.program->store().ReadSettingsRow())[3], QStringLiteral("99"));
        for (const store::ShopRecord& shop : again.program->store().AllShops())
            QCOMPARE(shop.lianxi, shop.shopid == shopId ? QStringLiteral("1") : QStringLiteral("0"));
        QTRY_VERIFY(again.window().statusLine()->message(ui::StatusLine::Topic::Store).isEmpty());
    }

    // A service that answers only after seconds: the window's events keep flowing meanwhile and a
    // status text says the program is starting; it is gone once the window is ready.
    void slowServiceKeepsStartupResponsive()
    {
        QTemporaryDir dir;
        Run run(dir.path());
        QByteArray handshake = "{\"data\":[{\"main\":\"http://domain/newtaobao/get.php\",\"name\":\"" +
                               run.service.server().hostPort() +
                               "\",\"software\":\"新店宝\",\"shoper\":\"s1\"}]}";
        run.service.server().setHandler([handshake](const LoopbackServer::Request&) {
            LoopbackServer::Reply reply;
            reply.body = handshake;
            reply.delayMs = 1500;
            return reply;
        });
        int ticks = 0;
        bool statusSeen = false;
        QTimer ticker;
        QObject::connect(&ticker, &QTimer::timeout, [&] {
            ++ticks;
            for (QWidget* top : QApplication::topLevelWidgets())
                if (top->objectName() == QStringLiteral("startupStatus") && top->isVisible())
                    statusSeen = true;
        });
        ticker.start(20);
        QVERIFY(run.program->start());
        QVERIFY2(ticks > 30, qPrintable(QString::number(ticks)));
        QVERIFY(statusSeen);
        for (QWidget* top : QApplication::topLevelWidgets())
            if (top->objectName() == QStringLiteral("startupStatus"))
                QVERIFY(!top->isVisible());
        QCOMPARE(run.window().windowTitle(), QStringLiteral("新店宝 v5.8"));
    }

    void laterStartShowsTheStoredRow()
    {
        QTemporaryDir dir;
        {
            Run first(dir.path());
            QVERIFY(first.program->start());
            SettingsRecord stored = DeriveSettings(SettingsControls{});
            stored.zdjcz = QStringLiteral("7");
            stored.zclsj = QStringLiteral("3");
            stored.zts = QStringLiteral("9");
            QVERIFY(first.program->store().UpdateSettingsRow(stored.values()));
        }
        Run again(dir.path());
        QVERIFY(again.program->start());
        QVERIFY(again.control<QRadioButton>(QStringLiteral("单选框18"))->isChecked());
        QVERIFY(again.control<QRadioButton>(QStringLiteral("单选框14"))->isChecked());
        QCOMPARE(again.control<QLineEdit>(QStringLiteral("编辑框7"))->text(), QStringLiteral("9"));
        QCOMPARE(again.program->state().LocalDataPolicy, LocalDataRule::AgeOutDaysBox);
        QCOMPARE(again.program->state().MainClickAction, ShopClickAction::BuiltInBrowser);
        // Loading wrote nothing: the unknown code is still there.
        QCOMPARE((*again.program->store().ReadSettingsRow())[0], QStringLiteral("7"));
    }

    void fetchFromTheWindow()
    {
        QTemporaryDir dir;
        Run run(dir.path());
        run.service.fetchReply =
            "{\"data\":[{\"shop_id\":\"31\",\"shop_user_nick\":\"甲\",\"xinyu\":\"912\"},"
            "{\"shop_id\":\"32\",\"shop_user_nick\":\"乙\",\"software\":\"新店宝二\"}]}";
        QVERIFY(run.program->start());
        run.window().mainTab()->fetchButton()->click();
        lists::ReportListModel& list = *run.window().shopListModel();
        QTRY_COMPARE_WITH_TIMEOUT(list.rows(), 2, 20000);
        QTRY_VERIFY(run.window().mainTab()->fetchButton()->isEnabled());
        QCOMPARE(list.cell(0, lists::ShopColumn::Account), QStringLiteral("甲"));
        QCOMPARE(list.cell(0, lists::ShopColumn::Credit), QStringLiteral("1钻"));
        QCOMPARE(list.cell(1, lists::ShopColumn::Number), QStringLiteral("2"));
        QCOMPARE(run.window().windowTitle(), QStringLiteral("新店宝二 v5.8"));
        QCOMPARE(run.program->store().AllShops().size(), 2);
        ui::StatusLine* status = run.window().statusLine();
        QCOMPARE(status->text(), QStringLiteral("获取完成：收到 2 家，新增 2 家"));
        QVERIFY(!status->isHidden());
        const QByteArray line = run.service.server().requests().last().requestLine;
        QVERIFY2(
            line.startsWith("GET /newtaobao/get.php?date=2019-3-1&l=1&ym=0123456789abcdef&system=1&tianshu=3"
                            "&max=20&lock=0&team=1&bb=3&xb=3&sign="),
            line);
        QVERIFY2(line.endsWith("&shoper=s1 HTTP/1.1"), line);

        // The same shops again: the list is emptied for the fetch and stays empty, and the line
        // says why.
        run.window().mainTab()->fetchButton()->click();
        QVERIFY(status->text().isEmpty());
        QTRY_VERIFY_WITH_TIMEOUT(run.window().mainTab()->fetchButton()->isEnabled(), 20000);
        QCOMPARE(list.rows(), 0);
        QCOMPARE(status->text(), QStringLiteral("获取完成：收到 2 家，新增 0 家，2 家已在记录中"));
    }

    // The right-click menus of both lists: ShopList's copy menu ends with the export, RecordsList
    // has the export alone; the export writes the list shown.
    void exportFromBothLists()
    {
        QTemporaryDir dir;
        Run run(dir.path());
        run.service.fetchReply = "{\"data\":[{\"shop_id\":\"31\",\"shop_user_nick\":\"=甲\"}]}";
        QVERIFY(run.program->start());
        auto texts = [](const QMenu* menu) {
            QStringList list;
            for (const QAction* action : menu->actions())
                list.append(action->text());
            return list;
        };
        const auto* copyMenu = run.window().findChild<QMenu*>(QStringLiteral("复制"));
        QVERIFY(copyMenu);
        QCOMPARE(texts(copyMenu), (QStringList{QStringLiteral("复制旺旺"), QStringLiteral("复制链接"),
                                               QStringLiteral("复制旺旺及链接"), QStringLiteral("导出CSV…")}));
        ui::ExportController* exporter = run.program->exportController();
        QVERIFY(exporter);
        QCOMPARE(texts(exporter->recordsMenu()), QStringList{QStringLiteral("导出CSV…")});

        run.window().mainTab()->fetchButton()->click();
        QTRY_COMPARE_WITH_TIMEOUT(run.window().shopListModel()->rows(), 1, 20000);
        QTRY_VERIFY(run.window().mainTab()->fetchButton()->isEnabled());
        const QString path = dir.filePath(QStringLiteral("shops.csv"));
        QSignalSpy finished(exporter, &ui::ExportController::exportFinished);
        exporter->exportTo(*run.window().shopListView(), path);
        QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 1, 20000);
        QCOMPARE(finished.at(0).at(0).toBool(), true);
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll(), QByteArray("\xEF\xBB\xBFID,旺旺帐号,在线,认证时间,状态,访问,店铺名字,消保,宝贝,"
                                            "信誉,开店时间,店铺ID,店铺地址\r\n1,'=甲,,,,未访问,,,,,,31,"
                                            "https://shop31.shops.localhost/\r\n"));
    }

    // The start scans the accounts into "组合框3"; "更新在线" checks the fetched rows (the
    // online-status host of this configuration refuses, so they read "未知").
    void accountsAndOnlineCheckFromTheWindow()
    {
        QTemporaryDir dir;
        Run run(dir.path());
        run.titles.titles = {QStringLiteral("zed - 千牛"), QStringLiteral("Amy-阿里旺旺"),
                             QStringLiteral("editor")};
        run.service.fetchReply = "{\"data\":[{\"shop_id\":\"31\",\"shop_user_nick\":\"甲\"}]}";
        QVERIFY(run.program->start());
        ui::DropDownList* chooser = run.window().mainTab()->chatAccountChooser();
        QCOMPARE(chooser->count(), 2);
        QCOMPARE(chooser->itemText(0), QStringLiteral("Amy"));
        QCOMPARE(chooser->currentIndex(), 0);

        run.window().mainTab()->fetchButton()->click();
        lists::ReportListModel& list = *run.window().shopListModel();
        QTRY_COMPARE_WITH_TIMEOUT(list.rows(), 1, 20000);
        QTRY_VERIFY(run.window().mainTab()->fetchButton()->isEnabled());
        ui::StatusLine* status = run.window().statusLine();
        const QString fetched = QStringLiteral("获取完成：收到 1 家，新增 1 家");
        QCOMPARE(status->text(), fetched);
        run.window().mainTab()->updateOnlineButton()->click();
        QCOMPARE(run.program->state().BusyFlag(), 1);
        QVERIFY(!run.window().mainTab()->fetchButton()->isEnabled());
        // The check's progress stands in for the fetch's word while it runs.
        QCOMPARE(status->text(), QStringLiteral("主界面 更新在线：0 / 1"));
        QTRY_COMPARE_WITH_TIMEOUT(list.cell(0, lists::ShopColumn::Online), QStringLiteral("未知"), 20000);
        QTRY_COMPARE(run.program->state().BusyFlag(), 0);
        QVERIFY(run.window().mainTab()->fetchButton()->isEnabled());
        QCOMPARE(status->text(), fetched);
    }

    void queryShopsButtonRunsTheLookupChain()
    {
        QTemporaryDir dir;
        Run run(dir.path());
        QVERIFY(run.program->start());
        ui::MainWindow& window = run.window();
        lists::ReportListModel& list = *window.shopListModel();
        const int row = list.addRow();
        list.setCell(row, lists::ShopColumn::Account, QStringLiteral("keeper"));
        list.setCell(row, lists::ShopColumn::ShopId, QStringLiteral("9"));
        QVERIFY(!window.memoryTrimTimer()->isActive());
        // The window was never shown: no box has brought up its browser engine yet.
        QVERIFY(!QFileInfo::exists(dir.filePath(QStringLiteral("data/browser"))));
        run.control<QPushButton>(QStringLiteral("按钮1"))->click();
        QCOMPARE(run.program->state().BusyFlag(), 1);
        // The lookup browser's engine came up for it; the boxes keep their profile in the data
        // directory.
        QVERIFY(QFileInfo(dir.filePath(QStringLiteral("data/browser"))).isDir());
        QCOMPARE(run.program->scraping()->scraper().lookupNick(), QStringLiteral("keeper"));
        QTRY_COMPARE_WITH_TIMEOUT(window.lookupBrowser()->Address(),
                                  QStringLiteral("http://shop9.shops.localhost/search.htm"), 30000);
        // Nothing listens there: the failed load ends the chain, and the page read arms the timer.
        QTRY_COMPARE_WITH_TIMEOUT(run.program->state().BusyFlag(), 0, 30000);
        QTRY_VERIFY_WITH_TIMEOUT(window.memoryTrimTimer()->isActive(), 30000);
        QCOMPARE(window.memoryTrimTimer()->interval(), 3000);
        QCOMPARE(list.cell(row, lists::ShopColumn::Protection), QString());
    }

    void serviceDownEndsTheProgram()
    {
        QTemporaryDir dir;
        Run run(dir.path());
        run.service.server().setHandler(
            [](const LoopbackServer::Request&) { return LoopbackServer::Reply{}; });
        run.boxes.expect(Buttons::Ok, Answer::Ok);
        QVERIFY(!run.program->start());
        QCOMPARE(run.boxes.shown().value(0).text, QStringLiteral("启动软件失败，请联系系统管理员"));
        QVERIFY(!run.window().isVisible());
    }
};

int main(int argc, char** argv)
{
    // The browser boxes share GPU contexts with the window: set before the application exists.
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QApplication application(argc, argv);
    ProgramTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_program_gui.moc"
