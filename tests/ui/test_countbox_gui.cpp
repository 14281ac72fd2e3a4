/*
 * Runs a table of texts through the main tab's count edit, each in a fresh Window that joins a
 * FetchController to loopback servers, a temporary database and scripted boxes. boundaries()
 * enters the text, checks it and the number of warnings, signals that the edit was left, checks it
 * again, and has fetchMax() click the fetch button and read the number from the request the server
 * received. The order matters, since each step starts from the text the one before it left behind.
 */
#include "core/ProgramState.h"
#include "store/LocalStore.h"
#include "support/FakePlatform.h"
#include "support/LoopbackServer.h"
#include "support/ScriptedMessageBoxes.h"
#include "ui/DropDownList.h"
#include "ui/FetchController.h"
#include "ui/MainTab.h"
#include "ui/SettingsTab.h"
#include "ui/model/ReportListModel.h"

#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

// The count box "编辑框1" at its boundaries, from the keys the user types to the "max" value
// the fetch request carries.

using namespace pelvanto;
using pelvanto::test::LoopbackServer;
using Buttons = platform::MessageBoxes::Buttons;
using Answer = platform::MessageBoxes::Answer;

namespace {

// Members are destroyed in reverse order: the controller goes first, while the tabs, list and
// store it was given still exist, and the directory goes last, after the store whose file it
// holds.
struct Window
{
    QTemporaryDir dir;
    LoopbackServer service;
    LoopbackServer publicPage;
    ProgramState state;
    ui::MainTab tab;
    ui::SettingsTab settings;
    ui::ReportListModel shopList{ui::ReportListModel::ShopListColumns()};
    test::ScriptedMessageBoxes boxes;
    test::FakeClock clock{QDateTime(QDate(2019, 3, 1), QTime(10, 0, 0))};
    test::FakeNetworkStatus network;
    store::LocalStore store;
    std::unique_ptr<ui::FetchController> controller;

    Window()
    {
        const QString path = dir.filePath(QStringLiteral("shopdata.db"));
        store::LocalStore::CreateDatabase(path, QStringLiteral("0123456789"));
        store.OpenDatabase(path, QStringLiteral("0123456789"));
        state.InstallationId = QStringLiteral("0123456789abcdef");
        state.FetchUrlTemplate = QStringLiteral("http://domain/get.php");
        // The host in the template is just a word; this list holds the loopback server's address,
        // where fetchMax() looks for the request.
        state.ServiceHostNames = {QString::fromLatin1(service.hostPort())};
        state.ServiceHostCount = 1;
        // Fills the state with the values that follow from the settings tab's initial controls.
        StoreSettingsCopies(DeriveSettings(settings.snapshot()), state);
        tab.openDateChooser()->addItems({QStringLiteral("2019-3-1")});
        state.DateChoiceCount = 40;
        // An empty data array is enough, since only the request is examined.
        service.setHandler([](const LoopbackServer::Request&) {
            LoopbackServer::Reply reply;
            reply.body = "{\"data\":[]}";
            return reply;
        });

        service::ServiceConfig config;
        config.reachabilityUrl = QString::fromLatin1(publicPage.url("/"));
        // Shorter than the 20 seconds fetchMax() waits, so a fetch that runs into this limit can
        // still end within the wait.
        config.totalTimeoutMs = 10000;
        controller = std::make_unique<ui::FetchController>(ui::FetchController::Dependencies{
            state, tab, shopList, settings, boxes, clock, network, store, config, [](const QString&) {}});
    }
    // Clicks "获取店铺", waits until the button is back, and returns the request's "max" value.
    QByteArray fetchMax()
    {
        // The spy exists before the click, so it also sees an early end. If the click started no
        // fetch, isFetching() is false and the row fails at once instead of after the full wait.
        QSignalSpy finished(controller.get(), &ui::FetchController::fetchFinished);
        tab.fetchButton()->click();
        if (!controller->isFetching() || !finished.wait(20000))
            return "(no fetch)";
        const QByteArray target = service.requests().value(service.requestCount() - 1).target;
        // The raw target is split, so a percent-encoded value would come back still encoded.
        // Without a '?' indexOf() gives -1 and the whole target is searched.
        for (const QByteArray& item : target.mid(target.indexOf('?') + 1).split('&')) {
            if (item.startsWith("max="))
                return item.mid(4);
        }
        return "(no max)";
    }
};

} // namespace

class CountBoxTest : public QObject
{
    Q_OBJECT

private slots:
    void boundaries_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("typed");   // typed key by key, else written by the program
        QTest::addColumn<int>("warnings"); // "获取数量大于20个会有 离线 数据" boxes while typing
        QTest::addColumn<QString>("afterTyping");
        QTest::addColumn<QString>("afterLeaving");
        QTest::addColumn<QByteArray>("max");

        QTest::newRow("20 typed") << "20" << true << 0 << "20"
                                  << "20" << QByteArray("20");
        // The key 2 leaves the box at 2; only the 1 after it makes 21 and brings the box.
        QTest::newRow("21 typed") << "21" << true << 1 << "21"
                                  << "21" << QByteArray("21");
        QTest::newRow("50 typed") << "50" << true << 1 << "50"
                                  << "50" << QByteArray("50");
        // Typing is capped at 50: the second key makes 51, which warns once and is cut back.
        QTest::newRow("51 typed") << "51" << true << 1 << "50"
                                  << "50" << QByteArray("50");
        QTest::newRow("100 typed") << "100" << true << 1 << "50"
                                   << "50" << QByteArray("50");
        // setText() does not emit textEdited as keys do. Written text gets neither the warning nor
        // the cap of 50.
        QTest::newRow("100 written") << "100" << false << 0 << "100"
                                     << "100" << QByteArray("100");
        // On leaving, a cap of 100 applies, so 101 stands until then.
        QTest::newRow("101 written") << "101" << false << 0 << "101"
                                     << "100" << QByteArray("100");
        QTest::newRow("1 typed") << "1" << true << 0 << "1"
                                 << "1" << QByteArray("1");
        QTest::newRow("0 typed") << "0" << true << 0 << "0"
                                 << "1" << QByteArray("1");
        // Junk after the number stays in the box, while max carries just the leading 12.
        QTest::newRow("12&x=1 typed") << "12&x=1" << true << 0 << "12&x=1"
                                      << "12&x=1" << QByteArray("12");
        QTest::newRow("1 2 typed") << "1 2" << true << 0 << "1 2"
                                   << "1 2" << QByteArray("1");
        // The 0 makes 30 and warns; each of the four keys after it still reads as 30 and warns
        // again, 1 + 4 = 5.
        QTest::newRow("30 then junk typed") << "30&x=1" << true << 5 << "30&x=1"
                                            << "30&x=1" << QByteArray("30");
    }
    void boundaries()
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
        // The boxes come up while the keys are being typed, so all answers are scripted first.
        for (int i = 0; i < warnings; ++i)
            w.boxes.expect(Buttons::Ok, Answer::Ok);
        if (typed)
            QTest::keyClicks(edit, text);
        else
            edit->setText(text);
        QCOMPARE(edit->text(), afterTyping);
        QCOMPARE(w.boxes.shown().size(), warnings);
        // Nothing here takes the focus away, so the signal for leaving the box is emitted by hand.
        emit edit->editingFinished();
        QCOMPARE(edit->text(), afterLeaving);
        QCOMPARE(w.fetchMax(), max);
    }
};

QTEST_MAIN(CountBoxTest)
#include "test_countbox_gui.moc"
