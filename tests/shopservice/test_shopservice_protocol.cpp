/*
 * Checks the service's HTTP replies with real requests to a server that runs inside the test
 * process, reading its store alongside where the reply alone does not tell enough. Week supplies
 * fifty shops whose properties follow from their ids, so the expected ids can be worked out by
 * hand. Every test starts its own RunningService, because the store remembers which installation
 * got which shop and an earlier fetch changes what a later one finds. The two draining tests share
 * EveryShopOnceWhenDrained, which lets many threads fetch until nothing is left.
 */
#include "ServiceFixture.h"

#include <QTest>

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <optional>
#include <mutex>
#include <set>

using namespace pelvanto;
using pelvanto::test::FilterKeys;
using pelvanto::test::MakeShop;
using pelvanto::test::ProgramDate;
using pelvanto::test::RunningService;

namespace {

// Installation ids in the form the service accepts, sixteen lower-case hexadecimal digits; three
// are enough to tell one's own, a teammate's and a stranger's deliveries apart.
const std::string Alice = "00000000000000a1";
const std::string Bob = "00000000000000b2";
const std::string Carol = "00000000000000c3";

// Ten shops for each of the last five days (ids day*100 + n), with every filter value present:
// odd n online, n % 3 == 0 without goods, n < 4 with the deposit.
std::vector<shopservice::Shop> Week()
{
    std::vector<shopservice::Shop> shops;
    for (int day = 0; day < 5; ++day) {
        for (int n = 0; n < 10; ++n) {
            // The day counts back from today and the opening hour is 8 + n. Shop 1207 was opened
            // two days ago at 15 o'clock, and within a day a larger n is newer.
            auto shop = MakeShop(1000 + day * 100 + n, day, 8 + n);
            shop.online = n % 2 == 1;
            // Shops 0, 3, 6 and 9 of a day have no goods and, by the next line, no baby id either.
            shop.itemCount = n % 3 == 0 ? 0 : n * 10;
            shop.babyId = shop.itemCount ? "b" + std::to_string(shop.shopId) : "";
            shop.guaranteed = n < 4;
            shop.guaranteeText = shop.guaranteed ? "已消保" : "未消保";
            // Mixes the order so that it differs from the opening order: n = 7, 4 and 1 get the
            // ranks 9, 8 and 7 and lead when the highest rank comes first.
            shop.rank = (n * 7) % 10;
            // Runs against the opening time: n = 0 is entered at 23:19 and n = 9 at 23:10, so
            // sorting by entry time reverses the day. The first 11 characters keep the date and
            // the separator.
            shop.enteredAt = shop.openTime.substr(0, 11) + "23:" + std::to_string(10 + (9 - n)) + ":00";
            shops.push_back(shop);
        }
    }
    return shops;
}

std::string HandshakeTarget(const RunningService& s, const std::string& keys)
{
    return std::string(shopservice::ShopService::HandshakePath()) + "?" + keys;
}

} // namespace

// Fetches from `threads` threads at once, each until its fetch gives no shop (fetch(t) is thread
// t's next fetch: the shop ids it was given, nullopt when it failed), then checks that no fetch
// failed and that every one of the `shops` was handed out exactly once.
static void EveryShopOnceWhenDrained(int threads, int shops,
                                     const std::function<std::optional<std::vector<long long>>(int)>& fetch)
{
    // Guards handedOut only; failures is atomic because it is counted without the lock.
    std::mutex mutex;
    std::map<long long, int> handedOut;
    std::atomic<int> failures{0};
    std::vector<std::thread> running;
    for (int t = 0; t < threads; ++t) {
        running.emplace_back([&, t] {
            for (;;) {
                // Fetches without holding the mutex, so that the requests really overlap. Under
                // the lock they would run one by one and the test would prove nothing.
                const std::optional<std::vector<long long>> ids = fetch(t);
                if (!ids) {
                    // Failures are only counted here. A Qt check in this thread would merely leave
                    // the lambda, so the verdict waits until the threads are joined.
                    ++failures;
                    return;
                }
                if (ids->empty())
                    return;
                std::lock_guard lock(mutex);
                for (const long long id : *ids)
                    ++handedOut[id];
            }
        });
    }
    // All threads are joined before the first check: a failing QCOMPARE returns at once, and
    // destroying a thread that is still joinable ends the program. After the joins the map can be
    // read without the lock.
    for (auto& thread : running)
        thread.join();
    QCOMPARE(failures.load(), 0);
    // The map has one entry per different id, so its size shows that no shop was left out; the
    // loop below shows that none was given twice.
    QCOMPARE(int(handedOut.size()), shops);
    for (const auto& [id, times] : handedOut)
        QVERIFY2(times == 1,
                 ("shop " + std::to_string(id) + " handed out " + std::to_string(times) + " times").c_str());
}

// A slot ending in _data fills a table, and Qt Test runs the slot of the same name once for each
// row, so every row gets a fresh service and store.
class ShopServiceProtocolTest : public QObject
{
    Q_OBJECT

private slots:
    void handshakeNamesTheFetchEndpointAndEveryHost()
    {
        auto settings = shopservice::ServiceSettings::Defaults();
        settings.publicHosts = {"a.example.com", "b.example.com:8080"};
        settings.softwareName = "新店宝";
        settings.shoperValue = "edition-7";
        RunningService s({}, settings);
        const auto reply = s.get(HandshakeTarget(s, s.signedKeys(Alice)));
        QCOMPARE(reply.status, 200);
        // The program recodes a reply that names its charset once too often: it is never named.
        QCOMPARE(reply.header("Content-Type"), std::string("application/json"));
        const auto& data = reply.json["data"];
        // One element per public host, in the configured order. The fetch endpoint stands in the
        // first element alone, the software name and shoper value in all of them.
        QCOMPARE(int(data.size()), 2);
        QCOMPARE(data[0]["main"].get<std::string>(), std::string("http://domain/newtaobao/get.php"));
        QCOMPARE(data[0]["name"].get<std::string>(), std::string("a.example.com"));
        QCOMPARE(data[1]["name"].get<std::string>(), std::string("b.example.com:8080"));
        QVERIFY(!data[1].contains("main"));
        for (const auto& e : data) {
            // Every element replaces the program's software name, so every element carries it.
            QCOMPARE(e["software"].get<std::string>(), std::string("新店宝"));
            QCOMPARE(e["shoper"].get<std::string>(), std::string("edition-7"));
            // A refused signature is marked by "info", so an accepted handshake must not carry it.
            QVERIFY(!e.contains("info"));
        }
        // now_time as year-month-day hours:minutes:seconds, on our clock.
        const auto now = data[0]["now_time"].get<std::string>();
        QVERIFY2(shopservice::NormalDateTime(now).has_value(), now.c_str());
        // Today is taken in the service's time zone, which can be on another day than the machine
        // running the test.
        QCOMPARE(now.substr(0, 10), shopservice::IsoDate(test::ServiceZone().today()));
        QVERIFY(!data[0].contains("msg"));
        // The installation is known from its first handshake on.
        const auto installations = s.store().installations({}, 0, 1000).rows;
        QCOMPARE(int(installations.size()), 1);
        QCOMPARE(installations[0].id, Alice);
    }

    void handshakeDefaultsToTheListeningAddress()
    {
        // Without public hosts in the settings the service names the address it is bound to, with
        // the port it really got.
        RunningService s;
        const auto reply = s.get(HandshakeTarget(s, s.signedKeys(Alice)));
        QCOMPARE(reply.json["data"][0]["name"].get<std::string>(), "127.0.0.1:" + std::to_string(s.port()));
    }

    void backOfficeMessageIsShownOncePerInstallation()
    {
        RunningService s;
        QVERIFY(s.store().setMessage("周末维护，请提前获取店铺"));
        // Performs a handshake and returns its message, or an empty text if the reply has no
        // "msg", so that both cases can be compared as strings.
        auto message = [&](const std::string& who) {
            const auto data = s.get(HandshakeTarget(s, s.signedKeys(who))).json["data"];
            return data[0].contains("msg") ? data[0]["msg"].get<std::string>() : std::string();
        };
        QCOMPARE(message(Alice), std::string("周末维护，请提前获取店铺"));
        // Alice has seen this text, so her second handshake brings nothing, while Bob still gets
        // it on the next line: what was shown is remembered per installation.
        QCOMPARE(message(Alice), std::string());
        QCOMPARE(message(Bob), std::string("周末维护，请提前获取店铺"));
        // A new text counts as unseen for everybody, also for Alice, who had the old one.
        QVERIFY(s.store().setMessage("新消息"));
        QCOMPARE(message(Alice), std::string("新消息"));
        QVERIFY(s.store().setMessage(""));
        // An empty text withdraws the message. Carol has not seen any so far, so her empty result
        // comes from the withdrawal and not from an earlier showing.
        QCOMPARE(message(Carol), std::string());
    }

    // Most rows hold a code word instead of a query, because the real keys need the current time
    // and a running service; the test puts them in. Nine cases for two endpoints make 18 rows.
    void refusedSignatures_data()
    {
        QTest::addColumn<bool>("handshake");
        QTest::addColumn<QString>("keys");
        for (const bool handshake : {false, true}) {
            const char* what = handshake ? "handshake" : "fetch";
            QTest::addRow("%s: wrong digest", what) << handshake << QStringLiteral("BADSIGN");
            QTest::addRow("%s: clock 10 minutes behind", what) << handshake << QStringLiteral("LATE");
            QTest::addRow("%s: clock 10 minutes ahead", what) << handshake << QStringLiteral("EARLY");
            QTest::addRow("%s: other installation's signature", what) << handshake << QStringLiteral("OTHER");
            QTest::addRow("%s: no signature", what)
                << handshake << QString(QStringLiteral("ym=") + QString::fromStdString(Alice));
            QTest::addRow("%s: no installation", what) << handshake << QStringLiteral("NOYM");
            QTest::addRow("%s: upper-case installation", what) << handshake << QStringLiteral("UPPER");
            QTest::addRow("%s: stamp with a fraction", what) << handshake << QStringLiteral("FRACTION");
            QTest::addRow("%s: stamp not a number", what) << handshake << QStringLiteral("NAN");
        }
    }
    void refusedSignatures()
    {
        QFETCH(bool, handshake);
        QFETCH(QString, keys);
        RunningService s(Week());
        // A genuine signature for Alice at this moment. Most cases below reuse its parts and
        // change one thing, so the refusal can be traced to that change.
        const auto good = shopservice::ComputeSignature(std::time(nullptr), Alice,
                                                        shopservice::ServiceSettings::Defaults().signature);
        std::string query = keys.toStdString();
        if (query == "BADSIGN")
            query = "ym=" + Alice + "&sign=" + std::string(32, '0') + "&singkey=" + good.stamp;
        else if (query == "LATE")
            query = s.signedKeys(Alice, -600);
        else if (query == "EARLY")
            query = s.signedKeys(Alice, 600);
        else if (query == "OTHER")
            query = "ym=" + Bob + "&sign=" + good.sign + "&singkey=" + good.stamp;
        else if (query == "NOYM")
            query = "sign=" + good.sign + "&singkey=" + good.stamp;
        else if (query == "UPPER")
            query = "ym=00000000000000A1&sign=" + good.sign + "&singkey=" + good.stamp;
        else if (query == "FRACTION")
            query = "ym=" + Alice + "&sign=" + good.sign + "&singkey=" + good.stamp + ".5";
        else if (query == "NAN")
            query = "ym=" + Alice + "&sign=" + good.sign + "&singkey=nan";
        // Both endpoints get the same keys; the fetch also needs valid filters, so that nothing
        // but the signature can be the reason for a refusal.
        const std::string target = handshake ? HandshakeTarget(s, query)
                                             : std::string(shopservice::ShopService::FetchPath()) + "?" +
                                                   FilterKeys(ProgramDate(0)) + "&" + query + "&shoper=x";
        const auto reply = s.get(target);
        // A refusal is still a 200 reply; the client learns of it from the data array.
        QCOMPARE(reply.status, 200);
        const auto& data = reply.json["data"];
        QVERIFY2(data.is_array(), reply.body.c_str());
        // These two have a correct digest over a time 600 seconds off. The service can tell such a
        // client from one that could not sign, and only this one is told to set its clock.
        const bool clockOnly = keys == "LATE" || keys == "EARLY";
        if (!clockOnly) {
            // No genuine client signed this: no element at all, so no offer to set a clock that is
            // not the problem, and the program falls back and ends with its own box.
            QVERIFY2(data.empty(), reply.body.c_str());
            // A query that fails the check leaves no trace in the installation list, unlike an
            // accepted handshake, which registers its sender.
            QCOMPARE(int(s.store().installations({}, 0, 1000).rows.size()), 0);
        } else {
            QVERIFY2(!data.empty(), reply.body.c_str());
            QCOMPARE(data[0]["info"].get<std::string>(), std::string("Invalid signature"));
            const auto now = data[0]["now_time"].get<std::string>();
            QVERIFY(shopservice::NormalDateTime(now).has_value());
            // The message offers the service's time as the new clock.
            QVERIFY2(data[0]["msg"].get<std::string>().find(now) != std::string::npos, reply.body.c_str());
            // The reason may be given, but no element of a refused reply may hold a shop.
            for (const auto& e : data)
                QVERIFY2(!e.contains("shop_id"), reply.body.c_str());
            // A genuine client with a wrong clock still learns the endpoint from the handshake, so
            // that it can fetch once the clock is set.
            QCOMPARE(data[0].contains("main"), handshake);
            QCOMPARE(data[0].contains("name"), handshake);
            // A handshake reply can have one element per host, so only the fetch refusal is held
            // to a single element.
            if (!handshake)
                QCOMPARE(int(data.size()), 1);
        }
        QCOMPARE(s.store().deliveriesPerDay("2000-01-01").size(), std::size_t(0));
    }

    void toleranceComesFromTheConfiguration()
    {
        auto settings = shopservice::ServiceSettings::Defaults();
        // One hour instead of the default, under which 600 seconds are already refused. An offset
        // of 3000 seconds either way now passes and 4000 does not.
        settings.signature.toleranceSeconds = 3600;
        RunningService s(Week(), settings);
        auto target = [&](long long offset) {
            return std::string(shopservice::ShopService::FetchPath()) + "?" +
                   FilterKeys(ProgramDate(0), 3, 1, 3, "2") + "&" + s.signedKeys(Alice, offset) + "&shoper=x";
        };
        // The same installation fetches twice and gets two shops each time, because plenty of the
        // fifty are left for the second request.
        QCOMPARE(RunningService::ShopIds(s.get(target(-3000))).size(), std::size_t(2));
        QCOMPARE(RunningService::ShopIds(s.get(target(3000))).size(), std::size_t(2));
        QCOMPARE(s.get(target(-4000)).json["data"][0]["info"].get<std::string>(),
                 std::string("Invalid signature"));
    }

    void shopElementCarriesEveryMember()
    {
        // The largest signed 32-bit number as id, to show that it comes through the store and the
        // JSON whole.
        auto shop = MakeShop(2147483647, 1, 9);
        shop.nick = "甜甜的小店";
        shop.shopName = "杭州原创女装工作室 utf-8 UTF-8";
        shop.online = true;
        shop.itemCount = 37;
        shop.babyId = "612345678901";
        shop.guaranteed = true;
        shop.guaranteeText = "已消保";
        shop.credit = "953";
        // Certified three days ago but opened yesterday: with two different dates, a mix-up of the
        // two date members in the reply would be noticed.
        shop.certifiedDate = shopservice::IsoDate(test::ServiceZone().today() - std::chrono::days(3));
        RunningService s({shop});
        const auto reply = s.fetch(Alice, FilterKeys(ProgramDate(0)));
        const auto& e = reply.json["data"][0];
        QCOMPARE(e["shop_id"].get<long long>(), 2147483647LL);
        QCOMPARE(e["shop_user_nick"].get<std::string>(), std::string("甜甜的小店"));
        QCOMPARE(e["status"].get<std::string>(), std::string("在线"));
        QCOMPARE(e["shop_add_date"].get<std::string>(), shop.certifiedDate);
        QCOMPARE(e["shop_name"].get<std::string>(), std::string("杭州原创女装工作室 utf-8 UTF-8"));
        // The parsed name above still contains "utf-8" while the raw body must not, so the service
        // has to write the text in an escaped form that JSON decoding turns back.
        QVERIFY2(reply.body.find("utf-8") == std::string::npos, reply.body.c_str());
        QCOMPARE(reply.header("Content-Type"), std::string("application/json"));
        QCOMPARE(e["xiaobao"].get<std::string>(), std::string("已消保"));
        QCOMPARE(e["baby"].get<int>(), 37);
        QCOMPARE(e["xinyu"].get<std::string>(), std::string("953"));
        QCOMPARE(e["shop_add_time"].get<std::string>(), shop.openTime);
        QCOMPARE(e["babyid"].get<std::string>(), std::string("612345678901"));
        QCOMPARE(e["software"].get<std::string>(), std::string("新店宝"));
        QCOMPARE(e["shoper"].get<std::string>(), std::string("pelvanto"));
        QVERIFY(!e.contains("info"));
    }

    // FilterKeys takes by position the date, the online state (1 online, 0 offline, 3 both), sort,
    // days, maximum, date lock, team de-duplication, goods and deposit, where 1 is with, 0 without
    // and 3 either.
    void filters_data()
    {
        QTest::addColumn<QString>("keys");
        QTest::addColumn<QList<long long>>("expected"); // exact ids in reply order
        // Builds ids as Week does: ids(2, {9, 8}) is 1209, 1208.
        auto ids = [](int day, std::initializer_list<int> ns) {
            QList<long long> list;
            for (int n : ns)
                list.append(1000 + day * 100 + n);
            return list;
        };
        // Sort 1 orders by certification date, then opening time, newest first.
        QTest::newRow("locked date, all")
            << QString::fromStdString(FilterKeys(ProgramDate(2), 3, 1, 3, "20", 1))
            << ids(2, {9, 8, 7, 6, 5, 4, 3, 2, 1, 0});
        // The maximum cuts the list after sorting, so the three newest shops remain.
        QTest::newRow("locked date, max 3")
            << QString::fromStdString(FilterKeys(ProgramDate(2), 3, 1, 3, "3", 1)) << ids(2, {9, 8, 7});
        QTest::newRow("online keepers")
            << QString::fromStdString(FilterKeys(ProgramDate(2), 1, 1, 3, "20", 1))
            << ids(2, {9, 7, 5, 3, 1});
        QTest::newRow("offline keepers")
            << QString::fromStdString(FilterKeys(ProgramDate(2), 0, 1, 3, "20", 1))
            << ids(2, {8, 6, 4, 2, 0});
        // Leaves out 0, 3, 6 and 9, whose item count is zero.
        QTest::newRow("with goods") << QString::fromStdString(
                                           FilterKeys(ProgramDate(2), 3, 1, 3, "20", 1, 0, 1))
                                    << ids(2, {8, 7, 5, 4, 2, 1});
        QTest::newRow("without goods")
            << QString::fromStdString(FilterKeys(ProgramDate(2), 3, 1, 3, "20", 1, 0, 0))
            << ids(2, {9, 6, 3, 0});
        QTest::newRow("with deposit")
            << QString::fromStdString(FilterKeys(ProgramDate(2), 3, 1, 3, "20", 1, 0, 3, 1))
            << ids(2, {3, 2, 1, 0});
        // The filters add up: online leaves 9, 7, 5, 3, 1, goods removes 9 and 3, and no deposit
        // removes 1.
        QTest::newRow("without deposit, online, with goods")
            << QString::fromStdString(FilterKeys(ProgramDate(2), 1, 1, 3, "20", 1, 0, 1, 0))
            << ids(2, {7, 5});
        // Latest entry first, which is the smallest n because the entry times run backwards.
        QTest::newRow("entry time order")
            << QString::fromStdString(FilterKeys(ProgramDate(2), 3, 2, 3, "3", 1)) << ids(2, {0, 1, 2});
        // Highest rank first: n = 7, 4 and 1 have the ranks 9, 8 and 7.
        QTest::newRow("system order")
            << QString::fromStdString(FilterKeys(ProgramDate(2), 3, 3, 3, "3", 1)) << ids(2, {7, 4, 1});
        QTest::newRow("opening time order")
            << QString::fromStdString(FilterKeys(ProgramDate(2), 3, 4, 3, "2", 1)) << ids(2, {9, 8});
        // Unlocked: the date asked for first, then earlier days; later days never.
        QTest::newRow("unlocked fills from earlier days")
            << QString::fromStdString(FilterKeys(ProgramDate(3), 1, 4, 3, "8", 0))
            << ids(3, {9, 7, 5, 3, 1}) + ids(4, {9, 7, 5});
        // Nine days back lies before all shops, and a locked date is not replaced by another day;
        // an empty result is the right answer.
        QTest::newRow("locked date without shops")
            << QString::fromStdString(FilterKeys(ProgramDate(9), 3, 1, 3, "20", 1)) << QList<long long>();
        // Unlocking only reaches further back, never forward, so the newer shops stay out here
        // too.
        QTest::newRow("unlocked before every shop")
            << QString::fromStdString(FilterKeys(ProgramDate(9), 3, 1, 3, "20", 0)) << QList<long long>();
        // IsoDate pads month and day to two digits, unlike the program's own date text; the
        // service has to read both forms as the same day.
        QTest::newRow("date with leading zeros")
            << QString::fromStdString(FilterKeys(
                   shopservice::IsoDate(test::ServiceZone().today() - std::chrono::days(2)), 3, 4, 3, "1", 1))
            << ids(2, {9});
    }
    void filters()
    {
        QFETCH(QString, keys);
        QFETCH(QList<long long>, expected);
        RunningService s(Week());
        const auto reply = s.fetch(Alice, keys.toStdString());
        QCOMPARE(reply.status, 200);
        const auto got = RunningService::ShopIds(reply);
        // Compares the lists in order, so the sorting is checked along with the choice of shops.
        QCOMPARE(QList<long long>(got.begin(), got.end()), expected);
    }

    void randomDaysDrawFromTheLastDays_data()
    {
        QTest::addColumn<int>("days");
        QTest::newRow("1 day") << 1;
        QTest::newRow("3 days") << 3;
        QTest::newRow("40 days") << 40;
    }
    void randomDaysDrawFromTheLastDays()
    {
        QFETCH(int, days);
        RunningService s(Week());
        // The date asked for plays no part; lock neither.
        const auto got =
            RunningService::ShopIds(s.fetch(Alice, FilterKeys(ProgramDate(4), 3, 5, days, "100", 1)));
        // Week covers five days of ten shops, so 1, 3 and 40 days give 10, 30 and 50; days beyond
        // the stock add nothing.
        QCOMPARE(int(got.size()), std::min(days, 5) * 10);
        // Recovers the day from the id: (1207 - 1000) / 100 is 2, which must be less than the
        // number of days asked for.
        for (const long long id : got)
            QVERIFY2((id - 1000) / 100 < days, std::to_string(id).c_str());
        // Random order: two installations almost surely get different orders of 50 shops.
        if (days == 40) {
            // Bob asks, since Alice has had all fifty shops and would get none.
            const auto other =
                RunningService::ShopIds(s.fetch(Bob, FilterKeys(ProgramDate(0), 3, 5, days, "100")));
            QCOMPARE(other.size(), got.size());
            QVERIFY(other != got);
        }
    }

    void maxIsClamped_data()
    {
        QTest::addColumn<QString>("max");
        QTest::addColumn<int>("count");
        QTest::newRow("0 gives 1") << "0" << 1;
        QTest::newRow("negative gives 1") << "-5" << 1;
        QTest::newRow("empty gives 1") << "" << 1;
        QTest::newRow("text gives 1") << "abc" << 1;
        QTest::newRow("12") << "12" << 12;
        // Leading digits count and the rest is ignored; a text that begins with no digits ends up
        // at the minimum of 1.
        QTest::newRow("12 with text after it") << "12abc" << 12;
        QTest::newRow("100") << "100" << 100;
        QTest::newRow("101 gives 100") << "101" << 100;
        // Too large for a 64-bit integer. It has to end at the upper limit and must not wrap
        // around or be taken for unreadable text, which would give 1.
        QTest::newRow("huge gives 100") << "99999999999999999999999999999999" << 100;
    }
    void maxIsClamped()
    {
        QFETCH(QString, max);
        QFETCH(int, count);
        std::vector<shopservice::Shop> many;
        // The stock of 150 is larger than the limit, so a count of 100 comes from the clamping and
        // not from a lack of shops.
        for (int i = 1; i <= 150; ++i)
            many.push_back(MakeShop(i, 0, i % 24));
        RunningService s(many);
        const auto got =
            RunningService::ShopIds(s.fetch(Alice, FilterKeys(ProgramDate(0), 3, 1, 3, max.toStdString())));
        QCOMPARE(int(got.size()), count);
    }

    void aShopGoesToAnInstallationOnce()
    {
        RunningService s(Week());
        std::set<long long> seen;
        for (int round = 0; round < 6; ++round) {
            const auto got =
                RunningService::ShopIds(s.fetch(Alice, FilterKeys(ProgramDate(0), 3, 1, 3, "12")));
            // Twelve at a time from fifty: four full rounds make 48, the fifth brings the last 2
            // and the sixth is empty.
            QCOMPARE(int(got.size()), round < 4 ? 12 : round == 4 ? 2 : 0);
            for (const long long id : got)
                QVERIFY2(seen.insert(id).second, std::to_string(id).c_str());
        }
        QCOMPARE(int(seen.size()), 50);
        // Another installation without a team gets every shop again.
        QCOMPARE(RunningService::ShopIds(s.fetch(Bob, FilterKeys(ProgramDate(0), 3, 1, 3, "100"))).size(),
                 std::size_t(50));
    }

    void teamDedupeSkipsWhatTeammatesHad()
    {
        RunningService s(Week());
        std::string error;
        QVERIFY(s.store().createTeam("一组", error));
        const long long team = s.store().teams().at(0).id;
        for (const auto& who : {Alice, Bob, Carol}) {
            // Registers the id first, because none of the three has contacted the service yet and
            // the team assignment needs a known installation.
            s.store().touchInstallation(who, test::ServiceZone().nowText());
            QVERIFY(s.store().assignInstallation(who, team));
        }
        const auto alice =
            RunningService::ShopIds(s.fetch(Alice, FilterKeys(ProgramDate(0), 3, 1, 3, "20", 0, 1)));
        QCOMPARE(alice.size(), std::size_t(20));
        // Bob asks with team de-duplication: none of Alice's shops.
        const auto bob =
            RunningService::ShopIds(s.fetch(Bob, FilterKeys(ProgramDate(0), 3, 1, 3, "100", 0, 1)));
        // Fifty shops less the twenty Alice had leave thirty, even though Bob asks for a hundred.
        QCOMPARE(bob.size(), std::size_t(30));
        for (const long long id : bob)
            QVERIFY(std::find(alice.begin(), alice.end(), id) == alice.end());
        // Carol asks without it: everything, teammates' shops included.
        QCOMPARE(
            RunningService::ShopIds(s.fetch(Carol, FilterKeys(ProgramDate(0), 3, 1, 3, "100", 0, 0))).size(),
            std::size_t(50));
        // Alice with team de-duplication now finds nothing left.
        QCOMPARE(
            RunningService::ShopIds(s.fetch(Alice, FilterKeys(ProgramDate(0), 3, 1, 3, "100", 0, 1))).size(),
            std::size_t(0));
        // Deliveries are counted per installation and day.
        std::map<std::string, long long> perInstallation;
        // Adds up the entries, so the result does not depend on how many an installation has for
        // the day.
        for (const auto& d : s.store().deliveriesPerDay(shopservice::IsoDate(test::ServiceZone().today())))
            perInstallation[d.installationId] += d.shops;
        QCOMPARE(perInstallation[Alice], 20LL);
        QCOMPARE(perInstallation[Bob], 30LL);
        QCOMPARE(perInstallation[Carol], 50LL);
        // And in all, as the back office lists the installations.
        std::map<std::string, long long> total;
        for (const auto& i : s.store().installations({}, 0, 1000).rows)
            total[i.id] = i.delivered;
        // Whole maps are compared, so an installation too many or too few fails the check as well
        // as a wrong number.
        QCOMPARE(total, perInstallation);
    }

    void concurrentTeamMembersNeverShareAShop()
    {
        std::vector<shopservice::Shop> shops;
        // 600 shops over three days; at 7 per fetch it takes at least 86 successful requests to
        // empty the stock, enough for the threads to meet.
        for (int i = 1; i <= 600; ++i)
            shops.push_back(MakeShop(i, i % 3, i % 24));
        RunningService s(shops);
        std::string error;
        QVERIFY(s.store().createTeam("大团队", error));
        const long long team = s.store().teams().at(0).id;
        std::vector<std::string> members;
        for (int m = 0; m < 8; ++m) {
            // Sixteen digits and the closing zero byte. The padding turns 0xabc0 into
            // "000000000000abc0", a valid installation id.
            char id[17];
            std::snprintf(id, sizeof id, "%016x", 0xabc0 + m);
            members.push_back(id);
            s.store().touchInstallation(id, test::ServiceZone().nowText());
            QVERIFY(s.store().assignInstallation(id, team));
        }
        // Each member fetches from four threads at once until nothing is left.
        EveryShopOnceWhenDrained(32, 600, [&](int t) -> std::optional<std::vector<long long>> {
            // 32 threads over 8 members give each member four, so requests compete within one
            // installation as well as between teammates.
            const std::string& who = members[std::size_t(t) % members.size()];
            // Odd threads draw at random and even ones take the sorted order, so both ways of
            // choosing shops run against each other.
            const auto reply = s.fetch(who, FilterKeys(ProgramDate(0), 3, t % 2 ? 5 : 1, 3, "7", 0, 1));
            if (reply.status != 200)
                return std::nullopt;
            return RunningService::ShopIds(reply);
        });
    }

    void twoInstancesSharingOneStoreNeverShareATeamsShop()
    {
        std::vector<shopservice::Shop> shops;
        for (int i = 1; i <= 300; ++i)
            shops.push_back(MakeShop(i, i % 2, i % 24));
        RunningService first(shops);
        std::string error;
        // A second store object on the same database. Whatever keeps the two services from giving
        // out one shop twice has to work through that database, since a lock inside one object is
        // unknown to the other.
        auto secondStore = shopservice::OpenStore(first.database(), error);
        QVERIFY2(secondStore, error.c_str());
        auto settings = shopservice::ServiceSettings::Defaults();
        settings.accessLog = false;
        shopservice::ShopService second(*secondStore, settings, nullptr);
        QVERIFY(second.bind("127.0.0.1", 0, error));
        // run() occupies its thread until stop() is called, so from here on the test has to reach
        // the stop and the join at its end.
        std::thread serving([&] { second.run(); });

        QVERIFY(first.store().createTeam("两台服务", error));
        const long long team = first.store().teams().at(0).id;
        std::vector<std::string> members;
        for (int m = 0; m < 6; ++m) {
            char id[17];
            std::snprintf(id, sizeof id, "%016x", 0xdef0 + m);
            members.push_back(id);
            first.store().touchInstallation(id, test::ServiceZone().nowText());
            QVERIFY(first.store().assignInstallation(id, team));
        }
        EveryShopOnceWhenDrained(12, 300, [&](int t) -> std::optional<std::vector<long long>> {
            const std::string& who = members[std::size_t(t) % members.size()];
            // Two threads of a member are six apart and so have the same parity: each member stays
            // with one service, while the team is split between both.
            const int port = t % 2 ? second.port() : first.port();
            const auto sig = shopservice::ComputeSignature(std::time(nullptr), who, settings.signature);
            // Each fetch opens its own client, so the threads share no connection.
            httplib::Client client("127.0.0.1", port);
            client.set_read_timeout(30, 0);
            const auto reply = client.Get(std::string(shopservice::ShopService::FetchPath()) + "?" +
                                          FilterKeys(ProgramDate(0), 3, 1, 3, "9", 0, 1) + "&ym=" + who +
                                          "&sign=" + sig.sign + "&singkey=" + sig.stamp);
            if (!reply || reply->status != 200)
                return std::nullopt;
            // The request did not go through the fixture's own methods, so the reply is put
            // together here for ShopIds to read. The false turns off exceptions, which must not
            // escape from a thread.
            RunningService::Reply r;
            r.json = nlohmann::json::parse(reply->body, nullptr, false);
            return RunningService::ShopIds(r);
        });
        // Reached after a failed comparison too, since that only leaves the helper. Stop comes
        // before join: the thread ends when run() returns, and the service may be destroyed only
        // after that.
        second.stop();
        serving.join();
    }

    void badInputGetsClearAnswers_data()
    {
        QTest::addColumn<QString>("filterKeys");
        QTest::addColumn<int>("status");
        QTest::addColumn<int>("shops");
        const std::string today = ProgramDate(0);
        // An unreadable date is the one filter error answered with 400. Other odd values in these
        // rows get a 200, because they are reduced to a usable number or a default.
        QTest::newRow("date not a date") << "date=yesterday&max=5" << 400 << 0;
        QTest::newRow("date 2019-2-30") << "date=2019-2-30&max=5" << 400 << 0;
        QTest::newRow("SQL in date") << "date=2019-1-1'%20OR%20'1'='1&max=5" << 400 << 0;
        // Only the leading 5 is used as the maximum; the rest of the text has no effect on the
        // reply or on the stock checked at the end.
        QTest::newRow("SQL in max") << QString::fromStdString("date=" + today + "&max=5;DROP%20TABLE%20shops")
                                    << 200 << 5;
        QTest::newRow("SQL in l") << QString::fromStdString("date=" + today + "&l=1%20OR%201=1&max=50") << 200
                                  << 50;
        QTest::newRow("SQL in bb") << QString::fromStdString("date=" + today + "&bb=0)%20OR%20(1=1&max=50")
                                   << 200 << 50;
        // With no filter keys at all the service falls back to its defaults, which hand out 20
        // shops.
        QTest::newRow("every filter key missing") << "" << 200 << 20;
        // The first of two equal keys counts, so 2 and not 50.
        QTest::newRow("key twice") << QString::fromStdString("date=" + today + "&max=2&max=50") << 200 << 2;
        // More days than a 64-bit number can hold are treated as very many, so all fifty shops
        // qualify.
        QTest::newRow("huge tianshu")
            << QString::fromStdString("date=" + today + "&system=5&tianshu=99999999999999999999&max=100")
            << 200 << 50;
        QTest::newRow("system out of range")
            << QString::fromStdString("date=" + today + "&system=77&max=3") << 200 << 3;
        // The decoded text does not start with a digit, so the maximum becomes 1, as for any other
        // text.
        QTest::newRow("percent garbage")
            << QString::fromStdString("date=" + today + "&max=%ZZ%00%FF") << 200 << 1;
        QTest::newRow("long date") << QString::fromStdString("date=" + std::string(3000, '9') + "&max=1")
                                   << 400 << 0;
    }
    void badInputGetsClearAnswers()
    {
        QFETCH(QString, filterKeys);
        QFETCH(int, status);
        QFETCH(int, shops);
        RunningService s(Week());
        // The signature is genuine in every row, so the outcome depends on the filter keys alone.
        const auto reply = s.get(std::string(shopservice::ShopService::FetchPath()) + "?" +
                                 filterKeys.toStdString() + "&" + s.signedKeys(Alice) + "&shoper=x");
        QCOMPARE(reply.status, status);
        // A 400 reply has the same JSON shape as a good one, an object with a "data" array, so a
        // client can read both the same way.
        QVERIFY2(reply.json.is_object() && reply.json["data"].is_array(), reply.body.c_str());
        QCOMPARE(int(RunningService::ShopIds(reply).size()), shops);
        // The shops are all still there.
        QCOMPARE(s.store().shopCount(), 50LL);
    }

    void oversizedAndStrayRequests()
    {
        RunningService s(Week());
        // A query beyond any sensible length is refused before it reaches the store.
        const auto huge =
            s.get(std::string(shopservice::ShopService::FetchPath()) + "?date=" + std::string(20000, '1'));
        // Either status will do: the request may be stopped for its length or for its date.
        QVERIFY2(huge.status == 414 || huge.status == 400, std::to_string(huge.status).c_str());
        QCOMPARE(s.get("/newtaobao/nothing.php").status, 404);
        httplib::Client client("127.0.0.1", s.port());
        const auto post =
            client.Post(shopservice::ShopService::FetchPath(), "x=1", "application/x-www-form-urlencoded");
        // A reply must have come at all before its status is read on the next line.
        QVERIFY(post);
        QVERIFY(post->status == 404 || post->status == 405);
        // The dot in the endpoint's path is a dot.
        QCOMPARE(s.get("/newtaobao/getXphp?" + s.signedKeys(Alice)).status, 404);
        // The health check works without a signature.
        const auto health = s.get("/healthz");
        QCOMPARE(health.status, 200);
        QCOMPARE(health.body, std::string("ok\n"));
        // The service still answers after all of it.
        QCOMPARE(RunningService::ShopIds(s.fetch(Alice, FilterKeys(ProgramDate(0), 3, 1, 3, "3"))).size(),
                 std::size_t(3));
    }

    void stopFinishesRequestsInFlight()
    {
        std::vector<shopservice::Shop> shops;
        // 300 shops within 30 days, all inside the 40 days asked for below. A client makes only 20
        // requests for one shop each and cannot run out, so a 200 reply without a shop would be a
        // real failure.
        for (int i = 1; i <= 300; ++i)
            shops.push_back(MakeShop(i, i % 30, i % 24));
        // Held by pointer so that the service can be stopped in the middle of the test by
        // destroying it.
        auto service = std::make_unique<RunningService>(shops);
        const int port = service->port();
        // Port and signature rule are copied out beforehand, because the threads go on using them
        // after the service is gone.
        const auto rule = shopservice::ServiceSettings::Defaults().signature;
        std::atomic<int> answered{0};
        std::atomic<int> refused{0};
        std::atomic<int> other{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < 16; ++t) {
            threads.emplace_back([&, t] {
                char id[17];
                // Each thread is an installation of its own, so no client uses up the shops of
                // another.
                std::snprintf(id, sizeof id, "%016x", 0x100 + t);
                for (int i = 0; i < 20; ++i) {
                    const auto sig = shopservice::ComputeSignature(std::time(nullptr), id, rule);
                    httplib::Client client("127.0.0.1", port);
                    const auto reply = client.Get(std::string(shopservice::ShopService::FetchPath()) + "?" +
                                                  FilterKeys(ProgramDate(0), 3, 5, 40, "1") + "&ym=" + id +
                                                  "&sign=" + sig.sign + "&singkey=" + sig.stamp);
                    if (!reply)
                        ++refused; // after the stop, connections are refused
                    else if (reply->status == 200 && reply->body.find("shop_id") != std::string::npos)
                        ++answered;
                    else
                        ++other;
                }
            });
        }
        // Stop while the clients are busy: once some have been answered, however slow the machine.
        for (int i = 0; i < 1000 && answered.load() < 5; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        service.reset(); // stops and waits for the server loop
        for (auto& thread : threads)
            thread.join();
        // Every request either got its whole answer or found the door shut: none was cut off.
        QVERIFY(answered.load() > 0);
        QCOMPARE(other.load(), 0);
        // 16 threads with 20 requests each make 320, and every one must be accounted for as
        // answered or refused.
        QCOMPARE(answered.load() + refused.load(), 16 * 20);
    }
};

QTEST_GUILESS_MAIN(ShopServiceProtocolTest)
#include "test_shopservice_protocol.moc"
