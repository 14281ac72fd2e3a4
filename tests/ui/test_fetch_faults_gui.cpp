// A fetch against a shop-data service that fails in the ways services fail in the wild, and
// against a store another program has locked: what the window shows afterwards (the list and the
// status line's word on the fetch) and what the store file holds, checked from outside the
// program with the sqlcipher shell.

#include "core/ProgramState.h"
#include "core/SettingsRecord.h"
#include "store/LocalStore.h"
#include "store/StoreQueue.h"
#include "support/EventLoopWatch.h"
#include "support/FakePlatform.h"
#include "support/FaultyReplies.h"
#include "support/LoopbackServer.h"
#include "support/ScriptedMessageBoxes.h"
#include "support/SqlcipherShell.h"
#include "support/TempStore.h"
#include "ui/DropDownList.h"
#include "ui/FetchController.h"
#include "ui/MainTab.h"
#include "ui/SettingsTab.h"
#include "ui/StatusLine.h"
#include "lists/ReportListModel.h"

#include <QCheckBox>
#include <QElapsedTimer>
#include <QFile>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

#include <memory>

using namespace pelvanto;
using pelvanto::test::LoopbackServer;
using pelvanto::test::ServiceFault;

namespace {

const QString kPassword = QStringLiteral("0123456789");

QByteArray shopsReply(int first, int count)
{
    QByteArray reply = "{\"data\":[";
    for (int id = first; id < first + count; ++id) {
        if (id != first)
            reply += ',';
        reply += "{\"shop_id\":\"" + QByteArray::number(id) + "\",\"shop_user_nick\":\"nick" +
                 QByteArray::number(id) +
                 "\",\"shop_add_date\":\"2019-2-27\",\"shop_add_time\":\"2019-2-27 8:00:00\","
                 "\"software\":\"新店宝\",\"shoper\":\"s1\"}";
    }
    return reply + "]}";
}

const QString NoReplyLine = QStringLiteral("获取失败：服务器没有回应");
const QString UnreadableLine = QStringLiteral("获取失败：服务器的回答无法读取");

QString AnsweredLine(int received, int added)
{
    return QStringLiteral("获取完成：收到 %1 家，新增 %2 家").arg(received).arg(added);
}

// What the status line says after a fetch whose five-shop reply met the fault.
QString FaultLine(ServiceFault fault)
{
    switch (fault) {
    case ServiceFault::None:
        return AnsweredLine(5, 5);
    case ServiceFault::HtmlErrorPage:
        return QStringLiteral("获取失败：服务器返回 HTTP 502");
    // A reply came whole, but it is not the service's JSON (a body without a length ends where
    // the connection closes, so half a reply is a whole one to HTTP).
    case ServiceFault::CutWithoutLength:
    case ServiceFault::RandomBinary:
    case ServiceFault::TruncatedJson:
    case ServiceFault::HtmlPage:
    case ServiceFault::PhpNoticeFirst:
    case ServiceFault::TrailingGarbage:
    case ServiceFault::Empty:
        return UnreadableLine;
    // Nothing whole within the limit, a connection closed early, or no HTTP at all.
    case ServiceFault::LateHeaders:
    case ServiceFault::DribbledBody:
    case ServiceFault::StalledBody:
    case ServiceFault::CutWithLength:
    case ServiceFault::CutChunked:
    case ServiceFault::CloseWithoutAnswer:
    case ServiceFault::Http09:
        break;
    }
    return NoReplyLine;
}

QStringList range(const QString& prefix, int from, int to)
{
    QStringList list;
    for (int i = from; i <= to; ++i)
        list.append(prefix + QString::number(i));
    return list;
}

// The main tab and the settings tab with a fetch controller over a real store and a loopback
// service. "自动清除" is off, so the rows of earlier fetches stay in the list.
struct Window
{
    test::TempStore temp{kPassword};
    QString path = temp.path();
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
    QWidget window;
    ui::StatusLine line{&window};
    std::unique_ptr<ui::FetchController> controller;

    explicit Window(int timeLimitMs = test::FaultTimeLimitMs)
    {
        state.InstallationId = QStringLiteral("0123456789abcdef");
        state.FetchUrlTemplate = QStringLiteral("http://domain/get.php");
        state.ServiceHostNames = {QString::fromLatin1(service.hostPort())};
        state.ServiceHostCount = 1;
        StoreSettingsCopies(DeriveSettings(settings.snapshot()), state);
        state.DedupeWithLocal = true;
        state.SaveToLocal = true;
        state.LocalDataPolicy = LocalDataRule::KeepAll;
        tab.openDateChooser()->addItems({QStringLiteral("2019-3-1"), QStringLiteral("2019-2-28")});
        state.DateChoiceCount = 40;
        tab.autoClearCheck()->setChecked(false);

        service::ServiceConfig config;
        config.reachabilityUrl = QString::fromLatin1(publicPage.url("/"));
        config.connectTimeoutMs = timeLimitMs;
        config.totalTimeoutMs = timeLimitMs;
        controller = std::make_unique<ui::FetchController>(ui::FetchController::Dependencies{
            state, tab, shopList, settings, boxes, clock, network, queue, config, {}, &line});
    }
    void answer(const QByteArray& body) { service.setHandler(test::FaultyService(ServiceFault::None, body)); }
    // Clicks "获取店铺" and waits until the button is back.
    bool fetch(int timeoutMs = 20000)
    {
        QSignalSpy finished(controller.get(), &ui::FetchController::fetchFinished);
        tab.fetchButton()->click();
        return controller->isFetching() && finished.wait(timeoutMs);
    }
    QStringList nicks() const
    {
        QStringList cells;
        for (int row = 0; row < shopList.rows(); ++row)
            cells.append(shopList.cell(row, lists::ShopColumn::Account));
        return cells;
    }
    QStringList storedIds() const { return test::StoredShopIds(path, kPassword); }
    QString integrity() const { return test::IntegrityCheck(path, kPassword); }
};

// Peak resident memory of this process since the last reset, in kB; -1 when the system does
// not offer it.
qint64 PeakResidentKb()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').value(0).toLongLong();
    }
    return -1;
}

bool ResetPeakResident()
{
    QFile clear(QStringLiteral("/proc/self/clear_refs"));
    return clear.open(QIODevice::WriteOnly) && clear.write("5") == 1;
}

} // namespace

class FetchFaultsTest : public QObject
{
    Q_OBJECT

private slots:
    // Whatever the service does wrong, the fetch ends on its own within the time limit, the
    // window keeps handling events, no box appears, the list keeps exactly the rows it had and
    // the store exactly the shops it had; the next sound reply is taken in full.
    void serviceFaults_data()
    {
        QTest::addColumn<int>("fault");
        QTest::addColumn<bool>("down");
        QTest::newRow("sound reply (control)") << int(ServiceFault::None) << false;
        QTest::newRow("nothing listening") << int(ServiceFault::None) << true;
        for (const auto& [name, fault] : test::AllServiceFaults())
            QTest::newRow(name) << int(fault) << false;
    }
    void serviceFaults()
    {
        QFETCH(int, fault);
        QFETCH(bool, down);
        const bool sound = fault == int(ServiceFault::None) && !down;
        Window w;
        w.answer(shopsReply(1, 2));
        QVERIFY(w.fetch());
        QCOMPARE(w.nicks(), range(QStringLiteral("nick"), 1, 2));
        QCOMPARE(w.line.text(), AnsweredLine(2, 2));

        std::unique_ptr<LoopbackServer> gone;
        if (down) {
            gone = std::make_unique<LoopbackServer>();
            w.state.ServiceHostNames = {QString::fromLatin1(gone->hostPort())};
            gone.reset(); // nothing listens on that port any more
        }
        w.service.setHandler(test::FaultyService(ServiceFault(fault), shopsReply(3, 5)));
        test::EventLoopWatch watch;
        QElapsedTimer elapsed;
        elapsed.start();
        QVERIFY(w.fetch());
        QVERIFY2(elapsed.elapsed() < 4 * test::FaultTimeLimitMs,
                 qPrintable(QString::number(elapsed.elapsed())));
        QVERIFY2(watch.longestPauseMs() < 1000, qPrintable(QString::number(watch.longestPauseMs())));

        QVERIFY(w.tab.fetchButton()->isEnabled());
        QVERIFY(w.boxes.shown().isEmpty());
        QCOMPARE(w.line.text(), down ? NoReplyLine : FaultLine(ServiceFault(fault)));
        QVERIFY(!w.line.isHidden());
        QCOMPARE(w.integrity(), QStringLiteral("ok"));
        if (sound) {
            QCOMPARE(w.nicks(), range(QStringLiteral("nick"), 1, 7));
            QCOMPARE(w.storedIds(), range(QString(), 1, 7));
            return;
        }
        QCOMPARE(w.nicks(), range(QStringLiteral("nick"), 1, 2));
        QCOMPARE(w.storedIds(), range(QString(), 1, 2));

        // The service recovers: its next reply is taken as a whole.
        w.state.ServiceHostNames = {QString::fromLatin1(w.service.hostPort())};
        w.answer(shopsReply(3, 5));
        QVERIFY(w.fetch());
        QCOMPARE(w.nicks(), range(QStringLiteral("nick"), 1, 7));
        QCOMPARE(w.storedIds(), range(QString(), 1, 7));
        QCOMPARE(w.line.text(), AnsweredLine(5, 5));
        QCOMPARE(w.integrity(), QStringLiteral("ok"));
    }

    // The status line after a reply the program could read, and after replies with a status of
    // 400 or more or without the "data" array: the shops received, the new ones shown and those
    // skipped because the store holds them. The list holds the new ones, and no box appears.
    void statusLineSaysWhatTheFetchDid_data()
    {
        QTest::addColumn<QStringList>("storedBefore");
        QTest::addColumn<bool>("dedupe");
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("line");
        QTest::addColumn<int>("rows");
        const QStringList none;
        const QStringList twoAndFour{QStringLiteral("2"), QStringLiteral("4")};
        QTest::newRow("five new") << none << true << 200 << shopsReply(1, 5) << AnsweredLine(5, 5) << 5;
        QTest::newRow("two of five stored")
            << twoAndFour << true << 200 << shopsReply(1, 5)
            << QStringLiteral("获取完成：收到 5 家，新增 3 家，2 家已在记录中") << 3;
        QTest::newRow("every shop stored")
            << QStringList{QStringLiteral("1"), QStringLiteral("2")} << true << 200 << shopsReply(1, 2)
            << QStringLiteral("获取完成：收到 2 家，新增 0 家，2 家已在记录中") << 0;
        QTest::newRow("stored shops shown again without de-duplication")
            << twoAndFour << false << 200 << shopsReply(1, 5) << AnsweredLine(5, 5) << 5;
        QTest::newRow("byte-order mark before the JSON")
            << none << true << 200 << QByteArray("\xEF\xBB\xBF") + shopsReply(1, 1) << AnsweredLine(1, 1) << 1;
        QTest::newRow("empty data") << none << true << 200 << QByteArray("{\"data\":[]}") << AnsweredLine(0, 0)
                                    << 0;
        QTest::newRow("elements without a shop id")
            << none << true << 200 << QByteArray("{\"data\":[{\"software\":\"新店宝\",\"shoper\":\"s2\"}]}")
            << AnsweredLine(0, 0) << 0;
        QTest::newRow("data is an object") << none << true << 200
                                           << QByteArray("{\"data\":{\"shop_id\":\"1\"}}") << UnreadableLine << 0;
        QTest::newRow("no data member") << none << true << 200 << QByteArray("{\"error\":\"busy\"}")
                                        << UnreadableLine << 0;
        QTest::newRow("JSON array at the top") << none << true << 200 << QByteArray("[{\"shop_id\":\"1\"}]")
                                               << UnreadableLine << 0;
        QTest::newRow("HTTP 500 with the service's JSON")
            << none << true << 500 << QByteArray("{\"data\":[]}") << QStringLiteral("获取失败：服务器返回 HTTP 500")
            << 0;
        QTest::newRow("HTTP 404") << none << true << 404 << QByteArray("Not Found")
                                  << QStringLiteral("获取失败：服务器返回 HTTP 404") << 0;
        QTest::newRow("HTTP 400") << none << true << 400 << QByteArray()
                                  << QStringLiteral("获取失败：服务器返回 HTTP 400") << 0;
    }
    void statusLineSaysWhatTheFetchDid()
    {
        QFETCH(QStringList, storedBefore);
        QFETCH(bool, dedupe);
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(QString, line);
        QFETCH(int, rows);
        Window w;
        for (const QString& id : storedBefore)
            QVERIFY(w.store.StoreShop(id, QString(), QStringLiteral("kept") + id, QStringLiteral("2019-2-20"),
                                      QString(), w.clock.now()));
        w.state.DedupeWithLocal = dedupe;
        w.service.setHandler([status, body](const LoopbackServer::Request&) {
            LoopbackServer::Reply reply;
            reply.status = status;
            reply.body = body;
            return reply;
        });
        QVERIFY(w.line.isHidden());
        QVERIFY(w.fetch());
        QCOMPARE(w.line.text(), line);
        QCOMPARE(w.line.message(ui::StatusLine::Topic::Fetch), line);
        QCOMPARE(w.shopList.rows(), rows);
        QVERIFY(w.boxes.shown().isEmpty());
    }

    // A reply far larger than any the service sends (a misrouted download, a runaway script) is
    // refused while it arrives: it is never held whole, the fetch ends promptly and adds nothing.
    void fiftyMegabyteReply_data()
    {
        QTest::addColumn<bool>("announced");
        QTest::newRow("Content-Length announces it") << true;
        QTest::newRow("no length, ends by closing") << false;
    }
    void fiftyMegabyteReply()
    {
        QFETCH(bool, announced);
        Window w(60000); // only the size may end this exchange
        w.answer(shopsReply(1, 2));
        QVERIFY(w.fetch());
        QByteArray huge = shopsReply(3, 400000);
        huge.truncate(huge.lastIndexOf('{'));
        huge += "{\"shop_id\":\"99999999\"}]}";
        QVERIFY(huge.size() > 50 * 1000 * 1000);
        w.service.setHandler([huge, announced](const LoopbackServer::Request&) {
            LoopbackServer::Reply reply;
            reply.body = huge;
            if (!announced) {
                reply.addContentLength = false;
                reply.headerLines = {"Connection: close"};
            }
            return reply;
        });
        huge.clear();
        const bool peakKnown = ResetPeakResident();
        const qint64 before = PeakResidentKb();

        QElapsedTimer elapsed;
        elapsed.start();
        QVERIFY(w.fetch(60000));
        QVERIFY2(elapsed.elapsed() < 15000, qPrintable(QString::number(elapsed.elapsed())));
        QCOMPARE(w.nicks(), range(QStringLiteral("nick"), 1, 2));
        QCOMPARE(w.storedIds(), range(QString(), 1, 2));
        QVERIFY(w.boxes.shown().isEmpty());
        QVERIFY(w.tab.fetchButton()->isEnabled());
        QCOMPARE(w.line.text(), UnreadableLine); // an answer came, too large to be the service's
        if (peakKnown && before > 0) {
            // The server's own copy of the reply is already counted in before.
            const qint64 grownKb = PeakResidentKb() - before;
            QVERIFY2(grownKb < 40 * 1024, qPrintable(QStringLiteral("peak grew by %1 kB").arg(grownKb)));
        }
    }

    // Another program holds a write transaction on the store for the whole fetch: the rows are
    // shown, the fetch does not wait out the lock row by row, and the status line says the shops
    // wait to be stored. The service never hands them out again, so they are not dropped: once
    // the lock is gone they are stored, the remark goes, and the same shops offered again are
    // known to de-duplication.
    void storeLockedByAnotherProgram()
    {
        Window w;
        w.answer(shopsReply(1, 2));
        QVERIFY(w.fetch());
        {
            test::StoreWriteLock other(w.path, kPassword);
            QVERIFY(other.isHeld());
            w.answer(shopsReply(3, 20));
            test::EventLoopWatch watch;
            QElapsedTimer elapsed;
            elapsed.start();
            QVERIFY(w.fetch(60000));
            QVERIFY2(elapsed.elapsed() < 15000, qPrintable(QString::number(elapsed.elapsed())));
            QVERIFY2(watch.longestPauseMs() < 1000, qPrintable(QString::number(watch.longestPauseMs())));
            QCOMPARE(w.nicks(), range(QStringLiteral("nick"), 1, 22));
            QCOMPARE(w.line.text(), AnsweredLine(20, 20) + QStringLiteral("，20 家等待保存（本地数据库被占用）"));
            QVERIFY(w.boxes.shown().isEmpty());
            QVERIFY(w.tab.fetchButton()->isEnabled());
            QCOMPARE(w.storedIds(), range(QString(), 1, 2));
        }
        QTRY_COMPARE_WITH_TIMEOUT(w.line.text(), AnsweredLine(20, 20), 10000);
        QCOMPARE(w.storedIds(), range(QString(), 1, 22));
        QCOMPARE(w.integrity(), QStringLiteral("ok"));

        w.shopList.clear();
        QVERIFY(w.fetch());
        QCOMPARE(w.nicks(), QStringList());
        QCOMPARE(w.storedIds(), range(QString(), 1, 22));
    }
};

QTEST_MAIN(FetchFaultsTest)
#include "test_fetch_faults_gui.moc"
