#include "core/ProgramState.h"
#include "core/ThreadMailbox.h"
#include "store/LocalStore.h"
#include "store/StoreQueue.h"
#include "support/FakePlatform.h"
#include "support/LoopbackServer.h"
#include "support/ScriptedMessageBoxes.h"
#include "support/TempStore.h"
#include "ui/DropDownList.h"
#include "ui/FetchController.h"
#include "ui/MainTab.h"
#include "ui/SettingsTab.h"
#include "lists/ReportListModel.h"

#include <QCheckBox>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSignalSpy>
#include <QTimer>
#include <QTest>

#include <functional>
#include <memory>

using namespace pelvanto;
using pelvanto::test::LoopbackServer;
using Buttons = platform::MessageBoxes::Buttons;
using Answer = platform::MessageBoxes::Answer;

namespace {

// Builds the service's JSON for consecutive shop ids: shopsReply(10, 2) holds shops 10 and 11 with
// the nicks nick10 and nick11. The text in extra goes unchanged behind the last member of each
// element, so it has to start with a comma. A count of 0 gives an empty but valid data array,
// because join() puts commas only between elements.
QByteArray shopsReply(int first, int count, const QByteArray& extra = {})
{
    QByteArrayList elements;
    for (int id = first; id < first + count; ++id) {
        elements.append("{\"shop_id\":\"" + QByteArray::number(id) + "\",\"shop_user_nick\":\"nick" +
                        QByteArray::number(id) +
                        "\",\"shop_add_date\":\"2019-2-27\",\"shop_add_time\":\"2019-2-27 8:00:00\"" + extra +
                        "}");
    }
    return "{\"data\":[" + elements.join(',') + "]}";
}

// The main tab and the settings tab with a fetch controller over a real store and a loopback
// service, without the rest of the window.
struct Window
{
    test::TempStore temp;
    LoopbackServer service;
    LoopbackServer publicPage;
    ProgramState state;
    ui::MainTab tab;
    ui::SettingsTab settings;
    lists::ReportListModel shopList{lists::ReportListModel::ShopListColumns()};
    test::ScriptedMessageBoxes boxes;
    test::FakeClock clock{QDateTime(QDate(2019, 3, 1), QTime(10, 0, 0))};
    test::FakeNetworkStatus network;
    store::LocalStore& store = temp.store();
    store::StoreQueue queue{store};
    QStringList captions;
    std::unique_ptr<ui::FetchController> controller;

    // adjust changes the service configuration the controller gets.
    explicit Window(const std::function<void(service::ServiceConfig&)>& adjust = {})
    {
        state.InstallationId = QStringLiteral("0123456789abcdef");
        state.ItemsFilterCode = 3;
        state.GuaranteeFilterCode = 3;
        state.SortCode = 1;
        state.FetchUrlTemplate = QStringLiteral("http://domain/get.php");
        state.ServiceHostNames = {QString::fromLatin1(service.hostPort())};
        state.ServiceHostCount = 1;
        StoreSettingsCopies(DeriveSettings(settings.snapshot()), state);
        tab.openDateChooser()->addItems({QStringLiteral("2019-3-1"), QStringLiteral("2019-2-28")});
        state.DateChoiceCount = 40;

        service::ServiceConfig config;
        config.reachabilityUrl = QString::fromLatin1(publicPage.url("/"));
        config.totalTimeoutMs = 10000;
        config.signatureMultiplier1 = 1.31;
        config.signatureMultiplier2 = 2.07;
        if (adjust)
            adjust(config);
        controller = std::make_unique<ui::FetchController>(ui::FetchController::Dependencies{
            state, tab, shopList, settings, boxes, clock, network, queue, config,
            [this](const QString& caption) { captions.append(caption); }, nullptr});
    }
    void answer(const QByteArray& body, int delayMs = 0)
    {
        service.setHandler(LoopbackServer::Answering(body, delayMs));
    }
    // Clicks "获取店铺" and waits until the button is back.
    bool fetch()
    {
        QSignalSpy finished(controller.get(), &ui::FetchController::fetchFinished);
        tab.fetchButton()->click();
        if (!controller->isFetching())
            return false;
        return finished.wait(20000);
    }
    QStringList column(int c) const
    {
        QStringList cells;
        for (int row = 0; row < shopList.rows(); ++row)
            cells.append(shopList.cell(row, c));
        return cells;
    }
    // Clicks "获取店铺", waits until the button is back, and returns the request's "max" value.
    QByteArray fetchMax()
    {
        if (!fetch())
            return "(no fetch)";
        const QByteArray target = service.requests().value(service.requestCount() - 1).target;
        for (const QByteArray& item : target.mid(target.indexOf('?') + 1).split('&')) {
            if (item.startsWith("max="))
                return item.mid(4);
        }
        return "(no max)";
    }
    QByteArray lastRequestLine() const
    {
        return service.requests().value(service.requestCount() - 1).requestLine;
    }
};

// Polls condition without handling this thread's events; false when it still fails after 20 s.
bool WaitWithoutEvents(const std::function<bool()>& condition)
{
    for (int waited = 0; waited < 20000; waited += 5) {
        if (condition())
            return true;
        QTest::qSleep(5);
    }
    return condition();
}

// Both ends are included: numbers(1, 3) gives "1", "2", "3". They are texts because list cells are
// compared as texts.
QStringList numbers(int from, int to)
{
    QStringList list;
    for (int i = from; i <= to; ++i)
        list.append(QString::number(i));
    return list;
}

} // namespace

class FetchControllerTest : public QObject
{
    Q_OBJECT

private slots:
    void hundredShopsThenNoneAgain()
    {
        Window w;
        w.answer(shopsReply(1, 100, ",\"software\":\"新店宝\",\"shoper\":\"sv\""));
        QVERIFY(w.fetch());
        QCOMPARE(w.shopList.rows(), 100);
        QCOMPARE(w.column(0), numbers(1, 100));
        QCOMPARE(w.shopList.cell(99, lists::ShopColumn::Account), QStringLiteral("nick100"));
        QCOMPARE(w.shopList.cell(0, lists::ShopColumn::Visit), QStringLiteral("未访问"));
        QCOMPARE(w.store.AllShops().size(), 100);
        QCOMPARE(w.state.ShoperValue, QStringLiteral("sv"));
        QCOMPARE(w.captions.last(), QStringLiteral("新店宝 v5.8"));
        QVERIFY(w.tab.fetchButton()->isEnabled());

        // The same batch again: "自动清除" empties the list and de-duplication hides every shop.
        QVERIFY(w.fetch());
        QCOMPARE(w.shopList.rows(), 0);
        QCOMPARE(w.shopList.columnTitle(0), QStringLiteral("ID▼"));
        QVERIFY(w.lastRequestLine().contains("&shoper=sv HTTP/1.1"));
    }

    void withoutAutoClearRowsAreNumberedOn()
    {
        Window w;
        w.tab.autoClearCheck()->setChecked(false);
        w.answer(shopsReply(1, 3));
        QVERIFY(w.fetch());
        // Ids 10 and 11 are new to the store, so de-duplication does not hide them. The row
        // numbers run on to 4 and 5 while the id column jumps from 3 to 10.
        w.answer(shopsReply(10, 2));
        QVERIFY(w.fetch());
        QCOMPARE(w.column(0), numbers(1, 5));
        QCOMPARE(w.column(5), (QStringList{"1", "2", "3", "10", "11"}));
    }

    // Each control is moved away from its neighbour's choice first, then the request line is
    // compared: date index 1 becomes date=2019-2-28, sorting by opening becomes system=4 and the
    // count 12 becomes max=12.
    void requestCarriesTheControls()
    {
        Window w;
        w.answer(shopsReply(1, 1));
        w.tab.offlineCheck()->setChecked(true);
        w.tab.onlineCheck()->setChecked(false);
        w.tab.itemsWithOption()->click();
        w.tab.guaranteeWithoutOption()->click();
        w.tab.sortByOpeningOption()->click();
        w.tab.openDateChooser()->setCurrentIndex(1);
        w.tab.countEdit()->setText(QStringLiteral("12"));
        const QString before = w.state.RequestSignature;
        QVERIFY(w.fetch());
        const QByteArray line = w.lastRequestLine();
        // The comparison stops at "sign=" because the signature differs from fetch to fetch; its
        // value is checked against the state afterwards.
        QVERIFY2(line.startsWith(
                     "GET /get.php?date=2019-2-28&l=0&ym=0123456789abcdef&system=4&tianshu=3&max=12&lock=0"
                     "&team=1&bb=1&xb=0&sign="),
                 line);
        // A new signature is made for every fetch.
        QVERIFY(w.state.RequestSignature != before);
        QVERIFY(line.contains(w.state.RequestSignature.toLatin1()));
    }

    // A fetch with random days ticked stores sort code 5 in the state. Unticking the box restores
    // the team box but not the earlier sort code, so the second fetch still sends system=5, until
    // the click on sorting by entry makes it 2.
    void randomDaysKeepsSortCodeFiveUntilASortOptionIsClicked()
    {
        Window w;
        w.answer(shopsReply(1, 1));
        w.tab.randomDaysCheck()->click();
        QVERIFY(!w.tab.teamDedupeCheck()->isChecked());
        QVERIFY(w.fetch());
        QVERIFY(w.lastRequestLine().contains("&system=5&"));
        w.tab.randomDaysCheck()->click();
        QVERIFY(w.tab.teamDedupeCheck()->isChecked());
        QVERIFY(w.fetch());
        QVERIFY(w.lastRequestLine().contains("&system=5&"));
        QCOMPARE(w.state.SortCode, 5);
        w.tab.sortByEntryOption()->click();
        QVERIFY(w.fetch());
        QVERIFY(w.lastRequestLine().contains("&system=2&"));
    }

    void teamDedupeMovesTheDate()
    {
        Window w;
        // Set with setChecked() and not with a click, because a click on this box also unticks the
        // team box, as the previous test shows. The first click on the team box below would then
        // tick it instead of unticking it.
        w.tab.randomDaysCheck()->setChecked(true);
        w.tab.teamDedupeCheck()->click(); // now unchecked: yesterday
        QCOMPARE(w.tab.openDateChooser()->currentIndex(), 1);
        QVERIFY(w.tab.randomDaysCheck()->isChecked());
        w.tab.teamDedupeCheck()->click(); // checked again: today, and no random days
        QCOMPARE(w.tab.openDateChooser()->currentIndex(), 0);
        QVERIFY(!w.tab.randomDaysCheck()->isChecked());
    }

    void countBox()
    {
        Window w;
        QLineEdit* edit = w.tab.countEdit();
        edit->setFocus();
        edit->clear();
        // The answer has to be queued before the keys are sent, since the box comes up in the
        // middle of the typing. "6" passes quietly; "60" is above 20, warns once and is cut to 50.
        w.boxes.expect(Buttons::Ok, Answer::Ok);
        QTest::keyClicks(edit, QStringLiteral("60"));
        QCOMPARE(edit->text(), QStringLiteral("50"));
        QCOMPARE(w.boxes.shown().size(), 1);
        QCOMPARE(w.boxes.shown()[0].title, QStringLiteral("数据有离线提示"));
        QCOMPARE(w.boxes.shown()[0].text, QStringLiteral("获取数量大于20个会有 离线 数据"));

        edit->clear();
        // A zero is left standing while the user types, since more digits may change it, and
        // becomes 1 when the box is left. An empty box ends as 1 as well.
        QTest::keyClicks(edit, QStringLiteral("0"));
        emit edit->editingFinished();
        QCOMPARE(edit->text(), QStringLiteral("1"));
        edit->clear();
        emit edit->editingFinished();
        QCOMPARE(edit->text(), QStringLiteral("1"));
        // Read as a number, "1e3" is 1000, which leaving the box cuts to 100. Text written by the
        // program raises no warning, so the number of boxes stays at 1.
        edit->setText(QStringLiteral("1e3"));
        emit edit->editingFinished();
        QCOMPARE(edit->text(), QStringLiteral("100"));
        QCOMPARE(w.boxes.shown().size(), 1);
    }

    // The count box "编辑框1" at its boundaries, from the keys the user types to the "max" value
    // the fetch request carries.
    void countBoxBoundaries_data()
    {
        // Two limits apply at different moments: typing warns above 20 and cuts at 50, while
        // leaving the box holds the value between 1 and 100. The text is therefore checked after
        // each step, and the request after both.
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("typed");   // typed key by key, else written by the program
        QTest::addColumn<int>("warnings"); // "获取数量大于20个会有 离线 数据" boxes while typing
        QTest::addColumn<QString>("afterTyping");
        QTest::addColumn<QString>("afterLeaving");
        QTest::addColumn<QByteArray>("max");

        QTest::newRow("20 typed") << "20" << true << 0 << "20"
                                  << "20" << QByteArray("20");
        QTest::newRow("21 typed") << "21" << true << 1 << "21"
                                  << "21" << QByteArray("21");
        QTest::newRow("50 typed") << "50" << true << 1 << "50"
                                  << "50" << QByteArray("50");
        // "5" is harmless and "51" crosses both typing limits at once: one warning, and the text
        // becomes 50.
        QTest::newRow("51 typed") << "51" << true << 1 << "50"
                                  << "50" << QByteArray("50");
        QTest::newRow("100 typed") << "100" << true << 1 << "50"
                                   << "50" << QByteArray("50");
        QTest::newRow("100 written") << "100" << false << 0 << "100"
                                     << "100" << QByteArray("100");
        // Written text skips the typing limit of 50, so 100 stands, and 101 stays until leaving
        // the box brings it down to 100.
        QTest::newRow("101 written") << "101" << false << 0 << "101"
                                     << "100" << QByteArray("100");
        QTest::newRow("1 typed") << "1" << true << 0 << "1"
                                 << "1" << QByteArray("1");
        QTest::newRow("0 typed") << "0" << true << 0 << "0"
                                 << "1" << QByteArray("1");
        // The number at the front counts and the rest of the text stays in the box: 12 is not
        // above 20, so nothing warns, and the request carries 12.
        QTest::newRow("12&x=1 typed") << "12&x=1" << true << 0 << "12&x=1"
                                      << "12&x=1" << QByteArray("12");
        QTest::newRow("1 2 typed") << "1 2" << true << 0 << "1 2"
                                   << "1 2" << QByteArray("1");
        // The check runs again with each key. "3" is quiet, "30" warns, and the four keys after it
        // still leave a leading 30, which makes 1 + 4 = 5 warnings.
        QTest::newRow("30 then junk typed") << "30&x=1" << true << 5 << "30&x=1"
                                            << "30&x=1" << QByteArray("30");
    }
    void countBoxBoundaries()
    {
        QFETCH(QString, text);
        QFETCH(bool, typed);
        QFETCH(int, warnings);
        QFETCH(QString, afterTyping);
        QFETCH(QString, afterLeaving);
        QFETCH(QByteArray, max);

        Window w;
        QLineEdit* edit = w.tab.countEdit();
        edit->setFocus();
        edit->clear();
        // One answer is queued for each expected box; the count of boxes shown is then compared,
        // so a box too few fails the test too.
        for (int i = 0; i < warnings; ++i)
            w.boxes.expect(Buttons::Ok, Answer::Ok);
        if (typed)
            QTest::keyClicks(edit, text);
        else
            edit->setText(text);
        QCOMPARE(edit->text(), afterTyping);
        QCOMPARE(w.boxes.shown().size(), warnings);
        // Sent by hand to stand for the user leaving the box, so the result does not depend on
        // window focus.
        emit edit->editingFinished();
        QCOMPARE(edit->text(), afterLeaving);
        QCOMPARE(w.fetchMax(), max);
    }

    void noNetworkLeavesEverythingAlone()
    {
        Window w;
        // This row is a marker: a fetch that got under way would empty the list through "自动清除".
        // Finding it afterwards shows that the click stopped before that step.
        w.shopList.setCell(w.shopList.addRow(), lists::ShopColumn::Account, QStringLiteral("kept"));
        w.network.connected = false;
        w.boxes.expect(Buttons::Ok, Answer::Ok);
        w.tab.fetchButton()->click();
        // Waits for the controller's state and not for fetchFinished, so the test holds whether or
        // not a click that ends this early sends the signal.
        QTRY_VERIFY(!w.controller->isFetching());
        QVERIFY(w.tab.fetchButton()->isEnabled());
        QCOMPARE(w.boxes.shown().value(0).title, QStringLiteral("无网络"));
        QCOMPARE(w.boxes.shown().value(0).text, QStringLiteral("电脑无网络状态，请联网再获取店铺"));
        QCOMPARE(w.shopList.rows(), 1);
        QCOMPARE(w.service.requestCount(), 0);
    }

    void noHostNameLeavesEverythingAlone()
    {
        Window w;
        w.shopList.setCell(w.shopList.addRow(), lists::ShopColumn::Account, QStringLiteral("kept"));
        // The names and their count are kept side by side in the state, so both are emptied
        // together. Unlike the case without a network, no answer is queued here because no box is
        // expected.
        w.state.ServiceHostNames.clear();
        w.state.ServiceHostCount = 0;
        w.tab.fetchButton()->click();
        QTRY_VERIFY(!w.controller->isFetching());
        QVERIFY(w.tab.fetchButton()->isEnabled());
        QCOMPARE(w.shopList.rows(), 1);
        QCOMPARE(w.service.requestCount(), 0);
    }

    void theWindowKeepsWorkingDuringAFetchAndNoSecondFetchStarts()
    {
        Window w;
        w.answer(shopsReply(1, 2), 1500);
        QSignalSpy finished(w.controller.get(), &ui::FetchController::fetchFinished);
        w.tab.fetchButton()->click();
        QVERIFY(w.controller->isFetching());
        QVERIFY(!w.tab.fetchButton()->isEnabled());
        // Once the service has counted the request, the worker is waiting out the 1500 ms delay,
        // and the steps below fall inside the fetch.
        QTRY_VERIFY_WITH_TIMEOUT(w.service.requestCount() >= 1, 5000);
        // The settings save while the worker waits for its reply.
        QVERIFY(w.store.InsertSettingsRow(DeriveSettings(w.settings.snapshot()).values()));
        w.tab.itemsWithoutOption()->click();
        QCOMPARE(w.state.ItemsFilterCode, 0);
        w.tab.fetchButton()->click(); // ignored: the button is disabled
        QVERIFY(finished.wait(10000));
        QCOMPARE(w.service.requestCount(), 1);
        QCOMPARE(w.shopList.rows(), 2);
        QVERIFY(w.tab.fetchButton()->isEnabled());
    }

    void refusedSignatureIsAskedOnTheWindowThread()
    {
        Window w;
        // The refusal comes inside an ordinary shop element: "info" marks it, "msg" becomes the
        // text of the box and "now_time" the time offered for the clock.
        w.answer("{\"data\":[{\"shop_id\":\"5\",\"shop_user_nick\":\"k\",\"info\":\"Invalid signature\","
                 "\"msg\":\"请校准时间\",\"now_time\":\"2019-3-1 11:00:00\"}]}");
        w.boxes.expect(Buttons::YesNo, Answer::Yes);
        QVERIFY(w.fetch());
        QCOMPARE(w.boxes.shown().value(0).title, QStringLiteral("系统异常"));
        QCOMPARE(w.boxes.shown().value(0).text, QStringLiteral("请校准时间"));
        // Answering Yes sets the clock to the reply's 11:00, one hour ahead of the fake clock. The
        // row is still shown, but the shop is not stored.
        QCOMPARE(w.clock.setCalls(), (QList<QDateTime>{QDateTime(QDate(2019, 3, 1), QTime(11, 0))}));
        QCOMPARE(w.shopList.rows(), 1);
        QVERIFY(w.store.AllShops().isEmpty());
    }

    void hangingServiceGivesTheButtonBack()
    {
        Window w;
        w.answer(shopsReply(1, 1), 60000);
        w.shopList.addRow();
        QSignalSpy finished(w.controller.get(), &ui::FetchController::fetchFinished);
        // A short limit stands in for the minute the program allows.
        w.controller.reset();
        service::ServiceConfig config;
        config.reachabilityUrl = QString::fromLatin1(w.publicPage.url("/"));
        config.totalTimeoutMs = 500;
        w.controller = std::make_unique<ui::FetchController>(ui::FetchController::Dependencies{
            w.state, w.tab, w.shopList, w.settings, w.boxes, w.clock, w.network, w.queue, config, {}, nullptr});
        QVERIFY(w.fetch());
        QCOMPARE(w.shopList.rows(), 0);
        QVERIFY(w.tab.fetchButton()->isEnabled());
    }

    // The program closes during a fetch whose reply is held back: the fetch is abandoned, not
    // waited out. The exchange's own limits are longer than the test may run, so a close that
    // waited for the reply or a limit would never return.
    void closingDuringAFetchEndsIt()
    {
        Window w([](service::ServiceConfig& config) {
            config.connectTimeoutMs = 600000;
            config.totalTimeoutMs = 600000;
        });
        w.service.setHandler([](const LoopbackServer::Request&) {
            LoopbackServer::Reply reply;
            reply.body = shopsReply(1, 1);
            reply.held = true;
            return reply;
        });
        w.tab.fetchButton()->click();
        QTRY_COMPARE_WITH_TIMEOUT(w.service.heldCount(), 1, 10000);
        w.controller.reset(); // the program closes
        QCoreApplication::processEvents();
        QCOMPARE(w.shopList.rows(), 0);
        QVERIFY(w.store.AllShops().isEmpty());
    }

    // The network probe of a click runs off the window's thread: the click returns while the
    // probe's page is still unanswered, and the window goes on handling events for as long as
    // it stays so; the button stays disabled until the fetch is over. The probe's page is held
    // back and the probe's limit is longer than the test may run, so a click that waited for
    // the probe would never return.
    void slowProbeKeepsTheWindowResponsive()
    {
        Window w([](service::ServiceConfig& config) { config.reachabilityTimeoutMs = 600000; });
        w.answer(shopsReply(1, 3));
        w.publicPage.setHandler([](const LoopbackServer::Request&) {
            LoopbackServer::Reply reply;
            reply.held = true;
            return reply;
        });
        QSignalSpy finished(w.controller.get(), &ui::FetchController::fetchFinished);
        w.tab.fetchButton()->click();
        QVERIFY(w.controller->isFetching());
        QVERIFY(!w.tab.fetchButton()->isEnabled());
        w.tab.fetchButton()->click(); // ignored while the probe runs
        QVERIFY(w.publicPage.waitForHeld(1, 10000));
        // The window's timers keep firing while the probe waits for its page.
        int ticksWhileProbing = 0;
        QTimer ticker;
        QObject::connect(&ticker, &QTimer::timeout, [&] {
            if (w.publicPage.heldCount() == 1 && w.controller->isFetching())
                ++ticksWhileProbing;
        });
        ticker.start(10);
        QTRY_VERIFY_WITH_TIMEOUT(ticksWhileProbing >= 20, 20000);
        QCOMPARE(w.service.requestCount(), 0);
        QVERIFY(!w.tab.fetchButton()->isEnabled());
        w.publicPage.releaseHeld();
        QVERIFY(finished.wait(10000));
        QCOMPARE(w.publicPage.requestCount(), 1);
        QCOMPARE(w.service.requestCount(), 1);
        QCOMPARE(w.shopList.rows(), 3);
        QVERIFY(w.tab.fetchButton()->isEnabled());
    }

    // One reply's rows reach the list whole, in at most one insertion per gathering period, never
    // cell by cell.
    void rowsArriveInBatches()
    {
        Window w;
        w.answer(shopsReply(1, 300));
        QSignalSpy inserted(&w.shopList, &QAbstractItemModel::rowsInserted);
        QSignalSpy changed(&w.shopList, &QAbstractItemModel::dataChanged);
        QElapsedTimer elapsed;
        elapsed.start();
        QVERIFY(w.fetch());
        const qint64 periods = elapsed.elapsed() / service::FetchRun::RowBatchMs;
        QCOMPARE(w.shopList.rows(), 300);
        QCOMPARE(w.column(0), numbers(1, 300));
        QVERIFY2(inserted.size() <= periods + 2,
                 qPrintable(QStringLiteral("%1 insertions in %2 periods").arg(inserted.size()).arg(periods)));
        QCOMPARE(changed.size(), 0);
    }

    // A sort option clicked while a fetch starts is not overwritten by the fetch; only the
    // random-days order is written back.
    void fetchWritesBackOnlyWhatItChanges()
    {
        Window w;
        w.answer(shopsReply(1, 1), 800);
        QSignalSpy finished(w.controller.get(), &ui::FetchController::fetchFinished);
        w.tab.onlineCheck()->setChecked(true);
        w.tab.offlineCheck()->setChecked(false);
        w.tab.fetchButton()->click();
        QTRY_VERIFY_WITH_TIMEOUT(w.service.requestCount() >= 1, 5000);
        w.tab.sortByOpeningOption()->click();
        QCOMPARE(w.state.SortCode, 4);
        QVERIFY(finished.wait(10000));
        QCOMPARE(w.state.SortCode, 4);
    }

    void refusedSignatureAnsweredNoChangesNothing()
    {
        Window w;
        w.answer("{\"data\":[{\"shop_id\":\"5\",\"shop_user_nick\":\"k\",\"info\":\"Invalid signature\","
                 "\"msg\":\"请校准时间\",\"now_time\":\"2019-3-1 11:00:00\"}]}");
        // The same refusal as in refusedSignatureIsAskedOnTheWindowThread; with No as the answer,
        // the clock receives no call and the store stays empty.
        w.boxes.expect(Buttons::YesNo, Answer::No);
        QVERIFY(w.fetch());
        QCOMPARE(w.boxes.shown().size(), 1);
        QVERIFY(w.clock.setCalls().isEmpty());
        QVERIFY(w.store.AllShops().isEmpty());
        QVERIFY(w.tab.fetchButton()->isEnabled());
    }

    // The program closes while the worker waits for the answer to the clock question: the worker
    // gives up as if the answer were No, and nothing is asked or set afterwards.
    void closingWhileTheClockQuestionWaits()
    {
        Window w;
        w.answer("{\"data\":[{\"shop_id\":\"5\",\"shop_user_nick\":\"k\",\"info\":\"Invalid signature\","
                 "\"msg\":\"请校准时间\",\"now_time\":\"2019-3-1 11:00:00\"}]}",
                 300);
        w.tab.fetchButton()->click();
        QTRY_VERIFY_WITH_TIMEOUT(w.service.requestCount() >= 1, 5000);
        // Without running the window's events: the reply arrives and the worker posts the
        // question and waits for its answer.
        QVERIFY(WaitWithoutEvents([] { return ThreadMailbox::WaitingPosters() == 1; }));
        // The worker waits for an answer that never comes unless closing lets it go.
        w.controller.reset();
        QCoreApplication::processEvents();
        QVERIFY(w.boxes.shown().isEmpty());
        QVERIFY(w.clock.setCalls().isEmpty());
        QVERIFY(w.store.AllShops().isEmpty());
    }

    void openDateChooserFillsOnlyOnce()
    {
        Window w;
        w.tab.openDateChooser()->clear();
        // Entry n stands for the day n days before today. Counting from 38 gives 2019-3-1 less 38
        // days, which is 2019-1-22, and then less 39 days, 2019-1-21. Opening the chooser a second
        // time adds nothing.
        w.state.DateChoiceCount = 38;
        w.tab.openDateChooser()->showPopup();
        QCOMPARE(w.tab.openDateChooser()->count(), 2);
        QCOMPARE(w.tab.openDateChooser()->itemText(0), QStringLiteral("2019-1-22"));
        QCOMPARE(w.tab.openDateChooser()->itemText(1), QStringLiteral("2019-1-21"));
        w.tab.openDateChooser()->hidePopup();
        w.tab.openDateChooser()->showPopup();
        QCOMPARE(w.tab.openDateChooser()->count(), 2);
        w.tab.openDateChooser()->hidePopup();
    }
};

// Supplies main() with an application object for the widgets and runs the class. The .moc file has
// to be included here because a class with Q_OBJECT is defined in this source file and not in a
// header.
QTEST_MAIN(FetchControllerTest)
#include "test_fetchcontroller_gui.moc"
