// The records tab's automatic online check and offline clean-up over a listing of many batches,
// with the records list on screen and off it.

#include "core/ProgramState.h"
#include "store/LocalStore.h"
#include "store/RawDatabase.h"
#include "store/StoreQueue.h"
#include "support/FakePlatform.h"
#include "support/LoopbackServer.h"
#include "support/ScriptedMessageBoxes.h"
#include "support/StatusRequests.h"
#include "support/TempStore.h"
#include "ui/MainWindow.h"
#include "ui/OnlineCheckController.h"
#include "ui/RecordsController.h"
#include "ui/RecordsTab.h"
#include "ui/SettingsTab.h"
#include "ui/StatusLine.h"
#include "lists/ReportListModel.h"

#include <QApplication>
#include <QPushButton>
#include <QTabWidget>
#include <QTest>
#include <QWebEngineProfile>

#include <memory>

using namespace pelvanto;
using pelvanto::test::LoopbackServer;

namespace {

// Divisible by 3, so Shops / 3 is exactly the number of offline shops: 400 of 1200.
constexpr int Shops = 1200;
// 1200 rows arrive as 500 + 500 + 200, so the check has to cope with a list that is filled in
// several steps.
constexpr int BatchRows = 500;

} // namespace

class RecordsCheckTest : public QObject
{
    Q_OBJECT

private slots:
    // One profile serves both data rows. The windows that use it are locals of the test function,
    // so they are gone before cleanupTestCase() deletes it.
    void initTestCase() { m_profile = new QWebEngineProfile; }
    void cleanupTestCase() { delete m_profile; }

    void wholeListingCheckedAndCleaned_data()
    {
        QTest::addColumn<bool>("shown");
        QTest::newRow("records list on screen") << true;
        QTest::newRow("records list off screen") << false;
    }

    // "全部" on 1,200 shops (three batches) with "自动检测在线状态" and "检测后清除离线数据"
    // checked: every row is checked once, every offline one (each third) is cleared, and the
    // rest are numbered 1..800 without a gap, whether or not the records list is looked at.
    void wholeListingCheckedAndCleaned()
    {
        QFETCH(bool, shown);
        test::TempStore temp;
        QVERIFY(temp.isReady());
        {
            store::test::RawDatabase raw(temp.path(), temp.password());
            QCOMPARE(raw.exec(QStringLiteral("begin")), SQLITE_OK);
            for (int i = 1; i <= Shops; ++i)
                QCOMPARE(raw.exec(QStringLiteral(
                                      "insert into taobaoshop (shopid, babyid, shopname, lianxi, shopdate, "
                                      "status, shoptime, addtime) values (%1, '', '%2', 0, "
                                      "'2019-03-01 00:00:00', 0, NULL, '2019-03-01 09:00:00')")
                                      .arg(i)
                                      .arg((i % 3 == 0 ? QStringLiteral("off") : QStringLiteral("on")) +
                                           QString::number(i))),
                         SQLITE_OK);
            QCOMPARE(raw.exec(QStringLiteral("commit")), SQLITE_OK);
        }
        store::LocalStore& store = temp.store();
        store::StoreQueue queue(store);
        LoopbackServer endpoint([](const LoopbackServer::Request& request) {
            LoopbackServer::Reply reply;
            reply.body =
                QByteArray(test::RequestedNickname(request.target).startsWith("off") ? 700 : 3000, 'x');
            return reply;
        });

        ProgramState state;
        state.RecordsPageSize = 20;
        state.RecordsRowsShown = -1;
        state.OnlineStatusUrl =
            QString::fromLatin1(endpoint.url("/realonline.aw?v=2abcd&site=cntaobao&s=1&charset=utf-8"));
        test::FakeDesktop desktop;
        test::ScriptedMessageBoxes boxes;
        test::FakeClock clock;
        ui::MainWindow window(state, desktop, {QStringLiteral("127.0.0.1:9"), QStringLiteral("about:blank")},
                              m_profile);
        ui::OnlineCheckController checks(
            {state, *window.mainTab(), *window.recordsTab(), *window.settingsTab(), *window.shopListModel(),
             *window.recordsListModel(), *window.statusLine(), wangwang::OnlineRequestConfig{}});
        ui::RecordsController records({state,
                                       queue,
                                       *window.recordsListModel(),
                                       boxes,
                                       clock,
                                       contact::MarketplaceAddresses({QStringLiteral("taobao.com"), {}, {}}),
                                       {},
                                       {},
                                       BatchRows},
                                      *window.recordsTab(), *window.settingsTab());
        QObject::connect(&records, &ui::RecordsController::onlineCheckWanted, &checks,
                         [&checks] { checks.StartOnlineCheck(wangwang::CheckedList::RecordsList); });
        QVERIFY(window.settingsTab()->snapshot().autoCheckOnline);
        QVERIFY(window.settingsTab()->snapshot().clearOffline);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        window.tabWidget()->setCurrentIndex(shown ? 1 : 0);

        lists::ReportListModel& list = *window.recordsListModel();
        window.recordsTab()->allButton()->click();
        QTRY_VERIFY(checks.checker().isRunning());
        QTRY_VERIFY_WITH_TIMEOUT(!checks.checker().isRunning() && !records.pager().busy(), 120000);

        QCOMPARE(endpoint.requestCount(), Shops);
        QCOMPARE(list.rows(), Shops - Shops / 3);
        for (int row = 0; row < list.rows(); ++row) {
            QCOMPARE(list.cell(row, lists::RecordsColumn::Number), QString::number(row + 1));
            QVERIFY2(list.cell(row, lists::RecordsColumn::Account).startsWith(QStringLiteral("on")), qPrintable(list.cell(row, lists::RecordsColumn::Account)));
            QCOMPARE(list.cell(row, lists::RecordsColumn::Online), QStringLiteral("在线"));
        }
        // Newest first, as the listing reads.
        QCOMPARE(list.cell(0, lists::RecordsColumn::Account), QStringLiteral("on1199"));
        QCOMPARE(list.cell(list.rows() - 1, lists::RecordsColumn::Account), QStringLiteral("on1"));
        QCOMPARE(state.RecordsRowsShown, Shops);
        QCOMPARE(boxes.pending(), 0);
    }

private:
    QWebEngineProfile* m_profile = nullptr;
};

int main(int argc, char** argv)
{
    // Qt WebEngine needs this attribute set before the application object exists, which is why
    // main() is written out here in place of QTEST_MAIN.
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QApplication app(argc, argv);
    RecordsCheckTest test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "test_recordscheck_gui.moc"
