// The fetch's run without the window: what it reports on the UI thread, in which order, and what
// closing it in the middle leaves behind.

#include "lists/ReportListModel.h"
#include "lists/FetchedShop.h"
#include "platform/MessageBoxes.h"
#include "service/FetchRun.h"
#include "store/LocalStore.h"
#include "store/StoreQueue.h"
#include "support/FakePlatform.h"
#include "support/LoopbackServer.h"
#include "support/TempStore.h"

#include <QElapsedTimer>
#include <QTest>
#include <QThread>

#include <functional>
#include <memory>

using namespace pelvanto;
using pelvanto::test::LoopbackServer;
using Kind = service::FetchOutcome::Kind;

namespace {

QByteArray shop(int id, const QByteArray& extra = {})
{
    return "{\"shop_id\":\"" + QByteArray::number(id) + "\",\"shop_user_nick\":\"nick" + QByteArray::number(id) +
           "\",\"shop_add_date\":\"2019-2-27\",\"shop_add_time\":\"2019-2-27 8:00:00\"" + extra + "}";
}

QByteArray shopsReply(int first, int count)
{
    QByteArrayList elements;
    for (int id = first; id < first + count; ++id)
        elements.append(shop(id, ",\"software\":\"新店宝\",\"shoper\":\"s" + QByteArray::number(id) + "\""));
    return "{\"data\":[" + elements.join(',') + "]}";
}

// Message boxes that hand the question to the test, which answers it.
class QuestionBoxes final : public platform::MessageBoxes
{
public:
    Answer ask(const QString& title, const QString& text, Buttons buttons) override
    {
        asked.append(title + QLatin1Char('|') + text);
        return buttons == Buttons::YesNo && onAsk ? onAsk() : Answer::No;
    }
    QStringList asked;
    std::function<Answer()> onAsk;
};

// What a run reported, in order, with the thread it reported on.
struct Reports
{
    QStringList events;
    QList<QStringList> rows;
    QList<int> batchSizes;
    QList<service::FetchOutcome> outcomes;
    bool allOnThisThread = true;

    void listen(service::FetchRun& run)
    {
        QThread* const owner = QThread::currentThread();
        const auto note = [this, owner](const QString& event) {
            events.append(event);
            allOnThisThread = allOnThisThread && QThread::currentThread() == owner;
        };
        QObject::connect(&run, &service::FetchRun::networkChecked, [note](bool reachable) {
            note(reachable ? QStringLiteral("network") : QStringLiteral("no network"));
        });
        QObject::connect(&run, &service::FetchRun::codesChosen, [note](int sort, int online) {
            note(QStringLiteral("codes %1 %2").arg(sort).arg(online));
        });
        QObject::connect(&run, &service::FetchRun::rowsReady, [this, note](const QList<lists::FetchedShop>& batch) {
            note(QStringLiteral("rows"));
            for (const lists::FetchedShop& shop : batch)
                rows.append(lists::ShopListCells(shop));
            batchSizes.append(batch.size());
        });
        QObject::connect(&run, &service::FetchRun::serviceInfoRead,
                         [note](const QString&, const QString& shoper) { note(QStringLiteral("info ") + shoper); });
        QObject::connect(&run, &service::FetchRun::finished, [this, note](const service::FetchOutcome& outcome) {
            note(QStringLiteral("finished"));
            outcomes.append(outcome);
        });
    }
    QStringList column(int c) const
    {
        QStringList cells;
        for (const QStringList& row : rows)
            cells.append(row.value(c));
        return cells;
    }
};

QStringList range(const QString& prefix, int from, int to)
{
    QStringList list;
    for (int i = from; i <= to; ++i)
        list.append(prefix + QString::number(i));
    return list;
}

struct Setup
{
    test::TempStore temp;
    store::LocalStore& store = temp.store();
    store::StoreQueue queue{store};
    test::FakeClock clock;
    test::FakeNetworkStatus network;
    QuestionBoxes boxes;
    LoopbackServer service;
    LoopbackServer publicPage;
    service::ServiceConfig config;
    service::FetchSnapshot snapshot;
    Reports reports;
    std::unique_ptr<service::FetchRun> run;

    Setup()
    {
        config.reachabilityUrl = QString::fromLatin1(publicPage.url("/"));
        config.totalTimeoutMs = 60000;
        snapshot.fetchUrlTemplate = QStringLiteral("http://domain/get.php");
        snapshot.serviceHostNames = {QString::fromLatin1(service.hostPort())};
        snapshot.dateText = QStringLiteral("2019-3-1");
        snapshot.countText = QStringLiteral("100");
        snapshot.installationId = QStringLiteral("0123456789abcdef");
        snapshot.dedupeWithLocal = true;
        snapshot.saveToLocal = true;
        snapshot.localDataPolicy = LocalDataRule::KeepAll;
        snapshot.today = QDate(2019, 3, 1);
    }
    void start()
    {
        run = std::make_unique<service::FetchRun>(
            service::FetchRun::Dependencies{config, queue, clock, network, boxes});
        reports.listen(*run);
    }
    void answer(const QByteArray& body, int delayMs = 0)
    {
        service.setHandler(LoopbackServer::Answering(body, delayMs));
    }
    // The ids from..to that the store holds.
    QStringList storedAmong(int from, int to)
    {
        QStringList ids;
        for (const QString& id : range(QString(), from, to))
            if (store.IsShopStored(id))
                ids.append(id);
        return ids;
    }
};

} // namespace

class FetchRunTest : public QObject
{
    Q_OBJECT

private slots:
    // A probe, then a fetch of three hundred shops: every row arrives whole and in reply order in
    // batches on this thread, the codes before the first row, the end once and after the last
    // row. Neither a second fetch nor a probe starts while one runs; the next fetch starts clean.
    void batchesArriveInOrderAndTheEndOnce()
    {
        Setup s;
        s.start();
        s.answer(shopsReply(1, 300), 300);
        QVERIFY(s.run->checkNetwork());
        QVERIFY(s.run->isRunning());
        QVERIFY(!s.run->fetch(s.snapshot));
        QTRY_COMPARE(s.reports.events, QStringList{QStringLiteral("network")});
        QVERIFY(!s.run->isRunning());

        QVERIFY(s.run->fetch(s.snapshot));
        QVERIFY(!s.run->fetch(s.snapshot));
        QVERIFY(!s.run->checkNetwork());
        QTRY_COMPARE_WITH_TIMEOUT(s.reports.outcomes.size(), 1, 30000);
        QVERIFY(!s.run->isRunning());
        QCOMPARE(s.service.requestCount(), 1);
        QCOMPARE(s.publicPage.requestCount(), 1);
        QVERIFY(s.reports.allOnThisThread);

        QCOMPARE(s.reports.outcomes[0].kind, Kind::Answered);
        QCOMPARE(s.reports.outcomes[0].added, 300);
        QCOMPARE(s.reports.column(lists::ShopColumn::ShopId), range(QString(), 1, 300));
        QCOMPARE(s.reports.column(lists::ShopColumn::Account), range(QStringLiteral("nick"), 1, 300));
        for (const QStringList& row : s.reports.rows) {
            QCOMPARE(row.size(), int(lists::ShopColumn::Count));
            QVERIFY(row[lists::ShopColumn::Number].isEmpty());
        }
        const QStringList& events = s.reports.events;
        QCOMPARE(events.value(1), QStringLiteral("codes 1 3"));
        QVERIFY(events.indexOf(QStringLiteral("rows")) > 1);
        QCOMPARE(events.last(), QStringLiteral("finished"));
        QCOMPARE(events.count(QStringLiteral("finished")), 1);
        QVERIFY(!s.reports.batchSizes.contains(0));
        QCOMPARE(events.filter(QStringLiteral("info ")), range(QStringLiteral("info s"), 1, 300));
        QCOMPARE(s.storedAmong(1, 300), range(QString(), 1, 300));

        // The next fetch: its own rows and its own single end, nothing left over from the first.
        s.reports = {}; // still listening: the connections hold its address
        s.answer(shopsReply(301, 2));
        QVERIFY(s.run->fetch(s.snapshot));
        QTRY_COMPARE_WITH_TIMEOUT(s.reports.outcomes.size(), 1, 30000);
        QCOMPARE(s.reports.column(lists::ShopColumn::ShopId), range(QString(), 301, 302));
        QCOMPARE(s.reports.events.count(QStringLiteral("finished")), 1);
    }

    void noNetworkIsReportedAndNothingIsAsked()
    {
        Setup s;
        s.network.connected = false;
        s.start();
        QVERIFY(s.run->checkNetwork());
        QTRY_COMPARE(s.reports.events, QStringList{QStringLiteral("no network")});
        QVERIFY(!s.run->isRunning());
        QCOMPARE(s.service.requestCount(), 0);
    }

    // The clock question comes after the rows found before it. The program closes while the box
    // is open: the run ends without waiting for the box, reports nothing more, and the answer
    // given afterwards sets nothing. The shops stored before the question stay stored; none after
    // it is shown or stored.
    void closingWhileTheClockQuestionIsOpen()
    {
        Setup s;
        s.start();
        s.answer("{\"data\":[" + shop(1) + "," + shop(2) + "," +
                 shop(3, ",\"info\":\"Invalid signature\",\"msg\":\"请校准时间\","
                         "\"now_time\":\"2019-3-1 11:00:00\"") +
                 "," + shop(4) + "]}");
        QStringList rowsBeforeTheQuestion;
        QElapsedTimer closing;
        qint64 closingMs = -1;
        s.boxes.onAsk = [&] {
            rowsBeforeTheQuestion = s.reports.column(lists::ShopColumn::ShopId);
            closing.start();
            s.run.reset(); // the program closes while the box is open
            closingMs = closing.elapsed();
            return platform::MessageBoxes::Answer::Yes;
        };
        QVERIFY(s.run->fetch(s.snapshot));
        QTRY_VERIFY_WITH_TIMEOUT(!s.run, 30000);
        QCOMPARE(s.boxes.asked, QStringList{QStringLiteral("系统异常|请校准时间")});
        QCOMPARE(rowsBeforeTheQuestion, (QStringList{"1", "2", "3"}));
        QVERIFY2(closingMs >= 0 && closingMs < 20000, qPrintable(QString::number(closingMs)));
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents();
        QCOMPARE(s.reports.column(lists::ShopColumn::ShopId), (QStringList{"1", "2", "3"}));
        QVERIFY(s.reports.outcomes.isEmpty());
        QVERIFY(s.clock.setCalls().isEmpty());
        QCOMPARE(s.storedAmong(1, 4), (QStringList{"1", "2"}));
    }

    // The program closes during the probe or while the service has not answered: the run ends
    // at once (not after the probe's or the exchange's time limit) and reports nothing more.
    void closingMidRunEndsAtOnce_data()
    {
        QTest::addColumn<bool>("duringProbe");
        QTest::newRow("during the probe") << true;
        QTest::newRow("awaiting the reply") << false;
    }
    void closingMidRunEndsAtOnce()
    {
        QFETCH(bool, duringProbe);
        Setup s;
        s.config.reachabilityTimeoutMs = 60000;
        s.publicPage.setHandler(LoopbackServer::Answering({}, 60000));
        s.answer(shopsReply(1, 2), 60000);
        s.start();
        if (duringProbe) {
            QVERIFY(s.run->checkNetwork());
            QVERIFY(s.publicPage.waitForRequests(1, 10000));
        } else {
            QVERIFY(s.run->fetch(s.snapshot));
            QVERIFY(s.service.waitForRequests(1, 10000));
        }
        QElapsedTimer closing;
        closing.start();
        s.run.reset();
        QVERIFY2(closing.elapsed() < 20000, qPrintable(QString::number(closing.elapsed())));
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents();
        // At most the fetch codes, if they were handed over before the close.
        QCOMPARE(s.reports.events.filter(QStringLiteral("codes")).size(), s.reports.events.size());
        QVERIFY(s.reports.rows.isEmpty());
        QVERIFY(s.storedAmong(1, 2).isEmpty());
    }
};

QTEST_GUILESS_MAIN(FetchRunTest)
#include "test_fetchrun.moc"
