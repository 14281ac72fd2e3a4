#include "service/FetchWorker.h"
#include "lists/FetchedShop.h"
#include "store/LocalStore.h"
#include "store/StoreQueue.h"
#include "support/FakePlatform.h"
#include "support/LoopbackServer.h"
#include "support/TempStore.h"

#include <QTest>

#include <thread>

using namespace pelvanto;
using pelvanto::test::LoopbackServer;

namespace {

// Collects what a fetch delivers, on the worker's own thread.
class CollectingSink final : public service::FetchSink
{
public:
    void fetchCodes(int sort, int online) override
    {
        sortCode = sort;
        onlineCode = online;
    }
    void addShop(const lists::FetchedShop& shop) override { rows.append(lists::ShopListCells(shop)); }
    void serviceInfo(const QString& software, const QString& shoper) override
    {
        infos.append({software, shoper});
    }
    bool askInvalidSignature(const QString& message) override
    {
        questions.append(message);
        return answerYes;
    }

    // -1 is a code no test here expects, so a fetch that never delivers its codes fails the
    // comparison.
    int sortCode = -1;
    int onlineCode = -1;
    // Rows, infos and questions are appended without a lock. Tests read them only after run() has
    // returned or the worker's thread has been joined.
    QList<QStringList> rows;
    QList<QPair<QString, QString>> infos;
    QStringList questions;
    bool answerYes = false;
};

// One shop element of a reply. The id goes out as a JSON string, and the extra text is spliced in
// before the closing brace, so it must begin with its own comma.
QByteArray shop(int id, const QByteArray& nick, const QByteArray& extra = {})
{
    return "{\"shop_id\":\"" + QByteArray::number(id) + "\",\"shop_user_nick\":\"" + nick +
           "\",\"shop_add_date\":\"2019-2-27\",\"shop_add_time\":\"2019-2-27 8:05:00\",\"babyid\":\"b" +
           QByteArray::number(id) + "\"" + extra + "}";
}

// An empty list gives {"data":[]}, a well-formed reply without shops, which the tests use when
// only the request matters.
QByteArray reply(const QList<QByteArray>& elements)
{
    return "{\"data\":[" + elements.join(',') + "]}";
}

struct Fetch
{
    test::TempStore temp;
    store::LocalStore& store = temp.store();
    store::StoreQueue queue{store};
    test::FakeClock clock{QDateTime(QDate(2019, 3, 1), QTime(10, 0, 0))};
    LoopbackServer server;
    service::FetchSnapshot snapshot;
    service::ServiceConfig config;
    CollectingSink sink;

    Fetch()
    {
        snapshot.fetchUrlTemplate = QStringLiteral("http://domain/newtaobao/get.php");
        snapshot.serviceHostNames = {QString::fromLatin1(server.hostPort())};
        snapshot.dateText = QStringLiteral("2019-3-1");
        snapshot.countText = QStringLiteral("20");
        snapshot.installationId = QStringLiteral("0123456789abcdef");
        snapshot.requestSignature = QStringLiteral("&sign=abc&singkey=123");
        snapshot.shoperValue = QStringLiteral("sh");
        snapshot.randomDaysSetting = QStringLiteral("3");
        snapshot.dedupeWithLocal = true;
        snapshot.saveToLocal = true;
        snapshot.localDataPolicy = LocalDataRule::KeepAll;
        snapshot.today = QDate(2019, 3, 1);
        config.totalTimeoutMs = 5000;
    }
    void answer(const QByteArray& body)
    {
        server.setHandler([body](const LoopbackServer::Request&) {
            LoopbackServer::Reply r;
            r.headerLines = {"Content-Type: application/json"};
            r.body = body;
            return r;
        });
    }
    void run()
    {
        service::FetchWorker worker(snapshot, config, queue, clock, sink);
        worker.run();
    }
    QStringList storedNicks()
    {
        QStringList nicks;
        for (const auto& r : store.AllShops())
            nicks.prepend(r.shopname);
        return nicks;
    }
    QStringList column(int c) const
    {
        QStringList cells;
        for (const auto& row : sink.rows)
            cells.append(row.value(c));
        return cells;
    }
};

} // namespace

class FetchWorkerTest : public QObject
{
    Q_OBJECT

private slots:
    // Pins the whole query, order included. The online box alone gives l=1, the locked date lock=1
    // and the items filter bb=1. The signature text is appended as it stands, with its own leading
    // ampersand, and an empty shoper value still sends its key.
    void requestLine()
    {
        Fetch f;
        f.snapshot.fetchUrlTemplate = QStringLiteral("http://domain/x/get.php");
        f.snapshot.lockDate = true;
        f.snapshot.itemsFilterCode = 1;
        f.snapshot.guaranteeFilterCode = 0;
        f.snapshot.sortCode = 4;
        f.snapshot.onlineChecked = true;
        f.snapshot.countText = QStringLiteral("12");
        f.snapshot.shoperValue.clear();
        f.answer(reply({}));
        f.run();
        const auto requests = f.server.requests();
        // QCOMPARE leaves the test on a mismatch, so the indexing below runs only when there is a
        // request.
        QCOMPARE(requests.size(), 1);
        QCOMPARE(
            requests[0].requestLine,
            QByteArray("GET /x/get.php?date=2019-3-1&l=1&ym=0123456789abcdef&system=4&tianshu=3&max=12&lock=1"
                       "&team=0&bb=1&xb=0&sign=abc&singkey=123&shoper= HTTP/1.1"));
        QCOMPARE(requests[0].header("Host"), f.server.hostPort());
        QCOMPARE(f.sink.sortCode, 4);
        QCOMPARE(f.sink.onlineCode, 1);
    }

    // With neither box ticked the online code is 3, the same as with both. Random days replace the
    // sort code 1 with 5.
    void onlineCodeAndRandomDays_data()
    {
        QTest::addColumn<bool>("online");
        QTest::addColumn<bool>("offline");
        QTest::addColumn<bool>("random");
        QTest::addColumn<QByteArray>("expected");
        QTest::newRow("online only") << true << false << false << QByteArray("&l=1&") + "&system=1&";
        QTest::newRow("offline only") << false << true << false << QByteArray("&l=0&") + "&system=1&";
        QTest::newRow("both") << true << true << false << QByteArray("&l=3&") + "&system=1&";
        QTest::newRow("neither, random days") << false << false << true << QByteArray("&l=3&") + "&system=5&";
    }
    void onlineCodeAndRandomDays()
    {
        QFETCH(bool, online);
        QFETCH(bool, offline);
        QFETCH(bool, random);
        QFETCH(QByteArray, expected);
        Fetch f;
        f.snapshot.onlineChecked = online;
        f.snapshot.offlineChecked = offline;
        f.snapshot.randomDays = random;
        f.answer(reply({}));
        f.run();
        const QByteArray line = f.server.requests().value(0).requestLine;
        // "&l=1&&system=1&" splits into "", "l=1", "", "system=1" and "", which is why the two
        // parameters sit at indexes 1 and 3.
        const QList<QByteArray> parts = expected.split('&');
        // The ampersands on both sides make it match a whole parameter, so l=1 cannot be found
        // inside a longer key or value.
        QVERIFY2(line.contains("&" + parts[1] + "&"), line);
        QVERIFY2(line.contains("&" + parts[3] + "&"), line);
        QCOMPARE(f.sink.sortCode, random ? 5 : 1);
    }

    void hostIsDrawnForEveryFetchAndReplacesEveryPlaceholder()
    {
        LoopbackServer other;
        Fetch f;
        f.snapshot.fetchUrlTemplate = QStringLiteral("http://domain/get.php?from=domain");
        f.snapshot.serviceHostNames.append(QString::fromLatin1(other.hostPort()));
        f.answer(reply({}));
        other.setHandler([](const LoopbackServer::Request&) { return LoopbackServer::Reply{}; });
        // Stops as soon as both servers have been asked. If both hosts are equally likely, 40
        // draws miss one of them about twice in 2^40 attempts, so the test practically never fails
        // by chance.
        for (int i = 0; i < 40 && (f.server.requestCount() == 0 || other.requestCount() == 0); ++i)
            f.run();
        QVERIFY(f.server.requestCount() > 0);
        QVERIFY(other.requestCount() > 0);
        const QByteArray line = other.requests()[0].requestLine;
        // Both occurrences of the placeholder are replaced, the one in the query too. The worker's
        // own parameters follow a question mark of their own even though the template already
        // holds one.
        QVERIFY2(line.startsWith("GET /get.php?from=" + other.hostPort() + "?date="), line);
    }

    // The reply does hold a shop, so an empty sink together with a request count of 0 shows that
    // the fetch ended before sending.
    void noHostNameSendsNothing()
    {
        Fetch f;
        f.snapshot.serviceHostNames.clear();
        f.answer(reply({shop(1, "a")}));
        f.run();
        QCOMPARE(f.server.requestCount(), 0);
        QVERIFY(f.sink.rows.isEmpty());
    }

    // Shops 2 and 4 are stored beforehand under the ids the reply uses. They are left out of the
    // rows, while 1, 3 and 5 are shown in reply order and stored after the two old ones.
    void rowsFollowTheReplyAndSkipStoredShops()
    {
        Fetch f;
        QVERIFY(f.store.StoreShop("2", "b2", "k2", "2019-2-1", "2019-2-1",
                                  QDateTime(QDate(2019, 2, 28), QTime())));
        QVERIFY(f.store.StoreShop("4", "b4", "k4", "2019-2-1", "2019-2-1",
                                  QDateTime(QDate(2019, 2, 28), QTime())));
        f.answer(
            reply({shop(1, "k1",
                        ",\"status\":\"在线\",\"shop_name\":\"小店\",\"xiaobao\":\"1000\",\"baby\":\"3\","
                        "\"xinyu\":\"953\""),
                   shop(2, "k2"), shop(3, "k3", ",\"xinyu\":853"), shop(4, "k4"), shop(5, "k5")}));
        f.run();
        QCOMPARE(f.column(1), (QStringList{"k1", "k3", "k5"}));
        const QStringList first = f.sink.rows[0];
        // The whole row, cell by cell: index 5 holds the shop id and index 11 the credit text made
        // from "953". The first cell stays empty.
        QCOMPARE(first, (QStringList{"", "k1", "在线", "2019-2-27", "", "1", "未访问", "删除", "小店", "1000",
                                     "3", "5皇冠", "2019-2-27 8:05:00", "b1"}));
        // Shop 2 was skipped, so index 1 is shop 3. Its credit arrives as a JSON number and is
        // still read as text.
        QCOMPARE(f.sink.rows[1][11], QStringLiteral("853"));
        QCOMPARE(f.storedNicks(), (QStringList{"k2", "k4", "k1", "k3", "k5"}));
        const auto stored = f.store.AllShops();
        // The first entry is shop 5, the last one stored. Its adding time comes from the fake
        // clock, not from the reply, and the shop's date is padded and given a midnight time.
        QCOMPARE(stored.first().addtime, QStringLiteral("2019-03-01 10:00:00"));
        QCOMPARE(stored.first().babyid, QStringLiteral("b5"));
        QCOMPARE(stored.first().shopdate, QStringLiteral("2019-02-27 00:00:00"));
    }

    void withoutDedupeEveryShopIsShownButOnlyNewOnesStored()
    {
        Fetch f;
        f.snapshot.dedupeWithLocal = false;
        QVERIFY(f.store.StoreShop("2", "b2", "k2", "2019-2-1", "2019-2-1",
                                  QDateTime(QDate(2019, 2, 28), QTime())));
        f.answer(reply({shop(1, "k1"), shop(2, "k2"), shop(3, "k3")}));
        f.run();
        QCOMPARE(f.column(1), (QStringList{"k1", "k2", "k3"}));
        QCOMPARE(f.storedNicks(), (QStringList{"k2", "k1", "k3"}));
    }

    void notSavingStoresNothing()
    {
        Fetch f;
        f.snapshot.saveToLocal = false;
        f.snapshot.dedupeWithLocal = false;
        f.answer(reply({shop(1, "k1")}));
        f.run();
        QCOMPARE(f.sink.rows.size(), 1);
        QVERIFY(f.storedNicks().isEmpty());
    }

    // Six elements give three rows. The one without an id, the one whose id is an object and the
    // bare 17 are not shown, yet each of the six reports its service info, empty where the fields
    // are absent.
    void oddElements()
    {
        Fetch f;
        QVERIFY(f.store.StoreShop("7", "b7", "same", "2019-2-1", "2019-2-1",
                                  QDateTime(QDate(2019, 2, 28), QTime())));
        f.answer(reply({"{\"shop_user_nick\":\"no id\",\"software\":\"S\",\"shoper\":\"x\"}",
                        shop(8, "same"), // keeper already stored under shop 7
                        "{\"shop_id\":4294967296,\"shop_user_nick\":\"big\"}",
                        "{\"shop_id\":{\"a\":1},\"shop_user_nick\":\"object id\"}",
                        "{\"shop_id\":12,\"shop_user_nick\":[1,2],\"status\":true,\"xinyu\":null}", "17"}));
        f.run();
        // Shop 8 is shown although its keeper is already stored, because the skipping goes by shop
        // id and not by nick.
        QCOMPARE(f.column(5), (QStringList{"8", "4294967296", "12"}));
        // A nick that is an array reads as empty text, and a status of true reads as "-1".
        QCOMPARE(f.sink.rows[2][1], QString());
        QCOMPARE(f.sink.rows[2][2], QStringLiteral("-1"));
        QCOMPARE(f.sink.infos.size(), 6);
        QCOMPARE(f.sink.infos[0], (QPair<QString, QString>{"S", "x"}));
        QCOMPARE(f.sink.infos[1], (QPair<QString, QString>{"", ""}));
        // Neither the second shop of a stored keeper nor an id beyond 32 bits can be stored.
        QCOMPARE(f.storedNicks(), (QStringList{"same", ""}));
    }

    // The leading byte order mark does not keep the reply from being parsed. Three question marks
    // in a row shrink to one, a single one stays, and the four-byte emoji is dropped from the
    // nick.
    void questionMarksAndEmoji()
    {
        Fetch f;
        f.answer("\xEF\xBB\xBF" +
                 reply({shop(1, "a???b"), shop(2, "x\xF0\x9F\x98\x80y"), shop(3, "\xE5\xBA\x97?")}));
        f.run();
        QCOMPARE(f.column(1), (QStringList{"a?b", "xy", "店?"}));
    }

    // A yes sets the clock to the service's now_time, whose seconds may have a single digit:
    // "10:30:5" becomes 10:30:05. The refused shop is shown but not stored, and the fetch carries
    // on with the next one.
    void refusedSignatureOffersTheServiceTime()
    {
        Fetch f;
        f.sink.answerYes = true;
        f.answer(reply({"{\"shop_id\":\"1\",\"shop_user_nick\":\"k1\",\"info\":\"Invalid signature\","
                        "\"msg\":\"时间不对\",\"now_time\":\"2019-3-1 10:30:5\"}",
                        shop(2, "k2")}));
        f.run();
        QCOMPARE(f.sink.questions, QStringList{"时间不对"});
        QCOMPARE(f.clock.setCalls(), (QList<QDateTime>{QDateTime(QDate(2019, 3, 1), QTime(10, 30, 5))}));
        QCOMPARE(f.column(1), (QStringList{"k1", "k2"}));
        QCOMPARE(f.storedNicks(), QStringList{"k2"});
    }

    void ageOut_data()
    {
        QTest::addColumn<QString>("policy");
        QTest::addColumn<QString>("days");
        QTest::addColumn<QStringList>("kept");
        const QStringList all{"d31", "j1", "j5", "j6"};
        QTest::newRow("five days") << "1"
                                   << "" << QStringList{"j1", "j5", "j6"};
        QTest::newRow("keep everything") << "2"
                                         << "0" << all;
        QTest::newRow("custom 1 day") << "3"
                                      << "1" << QStringList{"j5", "j6"};
        QTest::newRow("custom 2.9 days") << "3"
                                         << "2.9" << QStringList{"j5", "j6"};
        QTest::newRow("custom 0 days") << "3"
                                       << "0" << QStringList{"j6"};
        QTest::newRow("leading space reads 0") << "3"
                                               << " 9" << QStringList{"j6"};
        QTest::newRow("words read 0") << "3"
                                      << "abc" << QStringList{"j6"};
        QTest::newRow("quoted reads 0") << "3"
                                        << "\"5\"" << QStringList{"j6"};
        QTest::newRow("custom 40 days") << "3"
                                        << "40" << all;
        // The number is read as atof reads it, then its whole part taken.
        QTest::newRow("exponent: 5e1 is 50 days") << "3"
                                                  << "5e1" << all;
        QTest::newRow("exponent: 0.5e1 is 5 days") << "3"
                                                   << "0.5e1" << QStringList{"j1", "j5", "j6"};
        QTest::newRow("exponent: 1E0 is 1 day") << "3"
                                                << "1E0" << QStringList{"j5", "j6"};
        QTest::newRow("negative exponent: 9e-1 is 0 days") << "3"
                                                           << "9e-1" << QStringList{"j6"};
        QTest::newRow("incomplete exponent: 5e is 5 days") << "3"
                                                           << "5e" << QStringList{"j1", "j5", "j6"};
        QTest::newRow("trailing text: 1 day") << "3"
                                              << "1days" << QStringList{"j5", "j6"};
        QTest::newRow("huge exponent keeps everything") << "3"
                                                        << "1e999" << all;
        QTest::newRow("sign reads 0") << "3"
                                      << "-5" << QStringList{"j6"};
        QTest::newRow("hexadecimal reads its leading 0") << "3"
                                                         << "0x5" << QStringList{"j6"};
    }
    void ageOut()
    {
        QFETCH(QString, policy);
        QFETCH(QString, days);
        QFETCH(QStringList, kept);
        Fetch f;
        f.snapshot.today = QDate(2016, 1, 6);
        f.snapshot.localDataPolicy = LocalDataRuleFromCode(policy);
        f.snapshot.ageDaysText = days;
        const QList<QPair<QString, QDateTime>> added{
            {"d31", QDateTime(QDate(2015, 12, 31), QTime(23, 59, 59))},
            {"j1", QDateTime(QDate(2016, 1, 1), QTime(0, 0, 0))},
            {"j5", QDateTime(QDate(2016, 1, 5), QTime(12, 0, 0))},
            {"j6", QDateTime(QDate(2016, 1, 6), QTime(8, 0, 0))}};
        int id = 100;
        for (const auto& [nick, when] : added)
            QVERIFY(f.store.StoreShop(QString::number(++id), "", nick, "2015-1-1", "2015-1-1", when));
        // An empty reply still ages out.
        f.answer("");
        f.run();
        QCOMPARE(f.storedNicks(), kept);
    }

    // The reply holds a shop and would come after 5 seconds, so a row would appear if the 300 ms
    // limit were not kept.
    void unreachableOrSilentServiceAddsNothing()
    {
        Fetch f;
        f.config.totalTimeoutMs = 300;
        f.server.setHandler([](const LoopbackServer::Request&) {
            LoopbackServer::Reply r;
            r.delayMs = 5000;
            r.body = "{\"data\":[{\"shop_id\":\"1\"}]}";
            return r;
        });
        f.run();
        QVERIFY(f.sink.rows.isEmpty());
        {
            // The address is taken while this server lives. It is destroyed at the end of the
            // block, so the second run asks an address where it no longer answers.
            LoopbackServer gone;
            f.snapshot.serviceHostNames = {QString::fromLatin1(gone.hostPort())};
        }
        f.run();
        QVERIFY(f.sink.rows.isEmpty());
    }

    void cancelEndsAHangingFetch()
    {
        Fetch f;
        f.config.totalTimeoutMs = 60000;
        f.server.setHandler([](const LoopbackServer::Request&) {
            LoopbackServer::Reply r;
            r.delayMs = 30000;
            return r;
        });
        service::FetchWorker worker(f.snapshot, f.config, f.queue, f.clock, f.sink);
        std::thread thread([&] { worker.run(); });
        QVERIFY(f.server.waitForRequests(1, 5000));
        worker.cancel();
        thread.join(); // returns long before the reply would come
        QVERIFY(f.sink.rows.isEmpty());
    }

    void tenThousandShops()
    {
        Fetch f;
        f.snapshot.saveToLocal = false;
        QList<QByteArray> elements;
        for (int i = 1; i <= 10000; ++i)
            elements.append(shop(i, "n" + QByteArray::number(i)));
        f.answer(reply(elements));
        f.run();
        QCOMPARE(f.sink.rows.size(), 10000);
        QCOMPARE(f.sink.rows.last()[5], QStringLiteral("10000"));
    }

    // The count box's text, whatever it holds, reaches the query as one whole number within the
    // box's own bounds; the query keeps exactly its keys.
    void countReachesTheUrlAsANumber_data()
    {
        QTest::addColumn<QString>("countText");
        QTest::addColumn<QString>("max");
        // The leading number is read, cut to its whole part and held between 1 and 100. "0.9"
        // becomes 0 and is raised to 1, "1e9" is lowered to 100, and "12&x=1" stops at the
        // ampersand. Text without a number, such as "abc" or "%31%32", gives 1.
        const QList<QPair<const char*, const char*>> rows = {
            {"1", "1"},      {"12", "12"},      {"20", "20"},
            {"21", "21"},    {"50", "50"},      {"51", "51"},
            {"100", "100"},  {"101", "100"},    {"0", "1"},
            {"", "1"},       {"-5", "1"},       {"0.9", "1"},
            {"12.9", "12"},  {"5e1", "50"},     {"1e9", "100"},
            {"  7", "7"},    {"0x10", "16"},    {"nan", "1"},
            {"inf", "100"},  {"abc", "1"},      {"12&x=1", "12"},
            {"1 2", "1"},    {"3#frag", "3"},   {"4\r\nX-Evil: 1", "4"},
            {"%31%32", "1"}, {"9?max=99", "9"}, {"99999999999999999999", "100"},
        };
        for (const auto& [text, max] : rows)
            QTest::newRow(text) << QString::fromUtf8(text) << QString::fromLatin1(max);
        // Full-width digits do not count as digits, so the text holds no number and gives the
        // lower bound.
        QTest::newRow("full-width digits") << QStringLiteral("１２") << QStringLiteral("1");
    }
    void countReachesTheUrlAsANumber()
    {
        QFETCH(QString, countText);
        QFETCH(QString, max);
        service::FetchSnapshot snapshot;
        snapshot.fetchUrlTemplate = QStringLiteral("http://domain/get.php");
        snapshot.countText = countText;
        snapshot.requestSignature = QStringLiteral("&sign=s&singkey=k");
        const QString url = service::BuildFetchUrl(snapshot, 1, 3, QStringLiteral("h"));
        QCOMPARE(service::FetchCountText(countText), max);

        // Cuts at the first question mark, so one that slipped in from the count text would remain
        // in the query and spoil the comparison.
        const QString query = url.mid(url.indexOf(QLatin1Char('?')) + 1);
        QStringList keys;
        QString sent;
        for (const QString& item : query.split(QLatin1Char('&'))) {
            keys.append(item.section(QLatin1Char('='), 0, 0));
            if (keys.last() == QLatin1String("max"))
                sent = item.section(QLatin1Char('='), 1);
        }
        // The exact list catches an added key such as x as well as a second max, either of which
        // would lengthen it.
        QCOMPARE(keys, (QStringList{"date", "l", "ym", "system", "tianshu", "max", "lock", "team", "bb", "xb",
                                    "sign", "singkey", "shoper"}));
        QCOMPARE(sent, max);
    }

    void typedCountDoesNotReachTheRequest()
    {
        Fetch f;
        f.snapshot.countText = QStringLiteral("12&x=1 2");
        f.answer(reply({}));
        f.run();
        const QByteArray line = f.server.requests().value(0).requestLine;
        QVERIFY2(line.contains("&tianshu=3&max=12&lock=0&"), line.constData());
        QVERIFY2(!line.contains("&x="), line.constData());
        // A request line has two spaces, one on each side of the target. A third would mean that
        // the space typed in the count had reached it.
        QCOMPARE(line.count(' '), 2);
    }
};

// Starts the tests with a QCoreApplication and no window system. The moc file has to be included
// because the Q_OBJECT class is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(FetchWorkerTest)
#include "test_fetchworker.moc"
