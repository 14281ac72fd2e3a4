/*
 * Checks the shop service's rules as data-driven Qt tests, without a running service: request
 * signatures, query and feed reading, settings, client addresses, time zones, passwords, the
 * command line, demo shops and connection lending. Qt Test runs the private slots in the order
 * they are declared; a slot whose name ends in _data fills a table first, and its partner then
 * runs once per row, reading cells with QFETCH by column name and exact type. The slots share no
 * fixture, so each one builds its own rules, stores and pools.
 */
#include "shopservice/net/ClientSource.h"
#include "shopservice/CommandLine.h"
#include "shopservice/base/Dates.h"
#include "shopservice/DemoData.h"
#include "shopservice/postgres/FairPool.h"
#include "shopservice/protocol/FetchQuery.h"
#include "shopservice/base/PasswordHash.h"
#include "shopservice/net/ProxyHeader.h"
#include "shopservice/base/QueryString.h"
#include "shopservice/protocol/RegistrationLimit.h"
#include "shopservice/settings/ServiceSettings.h"
#include "shopservice/ShopFeed.h"
#include "shopservice/base/Signature.h"
#include "shopservice/sqlite/SqliteShopStore.h"
#include "shopservice/base/TimeZone.h"

#include <QTemporaryDir>
#include <QTest>

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <thread>

using namespace pelvanto::shopservice;

// Table cells travel in a QVariant, so a column of std::string needs this declaration. It must
// stand at global scope and ahead of the first addColumn<std::string>.
Q_DECLARE_METATYPE(std::string)

class ShopServiceRulesTest : public QObject
{
    Q_OBJECT

private slots:
    // Pins the exact output bytes, because both sides must compute the same text. A change in
    // number formatting alters the digest even if the arithmetic stays right.
    void signatureMatchesTheClientsFormula()
    {
        // t = 1700000000 with the multipliers 1.31 and 2.07: A = 2227000000, B = 3519000000,
        // sign = MD5(first ten of MD5("22270000003519000000") + id).
        const SignatureRule rule{1.31, 2.07, 300};
        // The returned stamp is the product with the second multiplier. The first product is not
        // returned; it takes part just in the digest.
        const Signature s = ComputeSignature(1700000000, "0123456789abcdef", rule);
        QCOMPARE(s.stamp, std::string("3519000000"));
        QCOMPARE(s.sign, std::string("4ab78c1d947c043d5da5c69f3f3bacc0"));
        // A stamp with decimals is written with up to 13 significant digits.
        QCOMPARE(ComputeSignature(1700000001, "0123456789abcdef", rule).stamp, std::string("3519000002.07"));
    }

    // Pins the time window at its edges. With a tolerance of 300 seconds the window is inclusive
    // both ways: 300 seconds off still passes, 301 does not.
    void signatureVerdicts_data()
    {
        QTest::addColumn<long long>("signedAt");
        // The verdict is stored as int, so the enum needs no metatype declaration of its own.
        QTest::addColumn<int>("verdict");
        // Must equal the clock value given to CheckSignature in signatureVerdicts(); if one
        // changes alone, the offsets in the rows no longer mean what their names say.
        const long long now = 1800000000;
        QTest::newRow("now") << now << int(SignatureVerdict::Valid);
        QTest::newRow("tolerance behind") << now - 300 << int(SignatureVerdict::Valid);
        QTest::newRow("tolerance ahead") << now + 300 << int(SignatureVerdict::Valid);
        QTest::newRow("one second too old") << now - 301 << int(SignatureVerdict::OutOfTime);
        QTest::newRow("one second too new") << now + 301 << int(SignatureVerdict::OutOfTime);
        QTest::newRow("a year off") << now - 31536000 << int(SignatureVerdict::OutOfTime);
    }
    void signatureVerdicts()
    {
        QFETCH(long long, signedAt);
        QFETCH(int, verdict);
        const SignatureRule rule{1.31, 2.07, 300};
        // The signing time is not handed to the check, so a verdict on age has to come from the
        // stamp and the rule. For the row of 301 seconds too old the stamp is 1799999699 * 2.07 =
        // 3725999376.93.
        const Signature s = ComputeSignature(signedAt, "00000000deadbeef", rule);
        QCOMPARE(int(CheckSignature(s.sign, s.stamp, "00000000deadbeef", 1800000000, rule)), verdict);
        // The same signature never passes for another installation or other multipliers.
        QCOMPARE(CheckSignature(s.sign, s.stamp, "00000000deadbeee", 1800000000, rule),
                 SignatureVerdict::WrongDigest);
        // Read with 2.08, a stamp made with 2.07 at 1800000000 means about 1791346154, some 8.6
        // million seconds off. The verdict is still WrongDigest, as it is for the rows out of time
        // above: a wrong digest is reported ahead of a wrong time.
        const SignatureRule other{1.31, 2.08, 300};
        QCOMPARE(CheckSignature(s.sign, s.stamp, "00000000deadbeef", 1800000000, other),
                 SignatureVerdict::WrongDigest);
    }

    // Stamps that differ from the genuine "3726000000" as text. Two of them, the padded one and
    // the exponent form, are the same number when parsed, so comparing values alone would let them
    // through.
    void forgedStampsAreRefused_data()
    {
        QTest::addColumn<std::string>("stamp");
        QTest::newRow("empty") << std::string();
        QTest::newRow("padded") << std::string(" 3726000000");
        QTest::newRow("exponent form") << std::string("3.726e9");
        QTest::newRow("huge") << std::string("1e308");
        QTest::newRow("negative") << std::string("-3726000000");
        QTest::newRow("infinite") << std::string("inf");
        // 5000 nines are far beyond the range of a double, and the text is long as well; the row
        // expects a plain refusal, not a crash or an overflow.
        QTest::newRow("very long") << std::string(5000, '9');
    }
    void forgedStampsAreRefused()
    {
        QFETCH(std::string, stamp);
        const SignatureRule rule{1.31, 2.07, 300};
        // The sign stays the one computed for the genuine stamp, and the clock matches it. The
        // stamp text is thus the sole cause of a refusal.
        const Signature s = ComputeSignature(1800000000, "00000000deadbeef", rule);
        QCOMPARE(CheckSignature(s.sign, stamp, "00000000deadbeef", 1800000000, rule),
                 SignatureVerdict::WrongDigest);
    }

    void queryString()
    {
        // One target packs the awkward cases together: a repeated key, an escaped key, broken
        // escapes, a key without "=", an empty value, a plus sign and a fragment.
        const QueryString q(
            "/p?date=2019-3-1&max=5=3&max=7&a%41=%E6%96%B0&bad=%ZZ%4&flag&empty=&plus=a+b#frag=1");
        QCOMPARE(q.text("date"), std::string("2019-3-1"));
        QCOMPARE(q.text("max"), std::string("5=3")); // split at the first "=", first value wins
        // Keys are decoded like values: %41 is "A", so "a%41" is found as "aA". The three escaped
        // bytes of the value are one character in UTF-8.
        QCOMPARE(q.text("aA"), std::string("新"));
        // Escapes that cannot be decoded stay as typed: "ZZ" is not hexadecimal, and "%4" ends one
        // digit early.
        QCOMPARE(q.text("bad"), std::string("%ZZ%4"));
        // A key without "=" counts as present with empty text. text() alone cannot tell that from
        // a missing key, which is why value() returns an optional.
        QVERIFY(q.value("flag").has_value());
        QCOMPARE(q.text("flag"), std::string());
        QVERIFY(q.value("empty").has_value());
        // A plus stays a plus and does not become a space, unlike in form encoding. The fetch
        // query row with "+7" relies on this.
        QCOMPARE(q.text("plus"), std::string("a+b"));
        // The "#" ends the query, so nothing behind it becomes a key.
        QVERIFY(!q.value("frag").has_value());
        QVERIFY(!q.value("missing").has_value());
        // Without a "?" there is no query at all; the path is not mistaken for a key.
        QVERIFY(!QueryString("/p").value("p").has_value());
    }

    // The expected cell is the whole filter written as one line, with TODAY standing for the
    // fallback date and ERROR for a refusal. In the rows here only a bad date is refused; other
    // odd values fall back to a default or are brought into range.
    void fetchQuery_data()
    {
        QTest::addColumn<QString>("query");
        QTest::addColumn<QString>("expected"); // date lock l bb xb system tianshu max team
        QTest::newRow("the program's own request")
            << "date=2019-3-1&l=1&system=4&tianshu=3&max=12&lock=1&team=0&bb=1&xb=0"
            << "2019-03-01 1 1 1 0 4 3 12 0";
        // This line is the set of defaults, and the later rows differ from it just in the field
        // they test: lock off, the three codes at 3, system 1, tianshu 3, max 20, team 0.
        QTest::newRow("nothing given") << ""
                                       << "TODAY 0 3 3 3 1 3 20 0";
        // A code outside its set gives the default, it is not moved to the nearest permitted code:
        // system=9 becomes 1, and l=2 becomes 3.
        QTest::newRow("codes outside their sets") << "l=2&bb=-1&xb=x&system=9&lock=yes&team=2"
                                                  << "TODAY 0 3 3 3 1 3 20 0";
        // max is a quantity, so it is clamped to 1..100 and not reset: 0 gives 1, not the default
        // of 20.
        QTest::newRow("max below 1") << "max=0"
                                     << "TODAY 0 3 3 3 1 3 1 0";
        QTest::newRow("max above 100") << "max=100000"
                                       << "TODAY 0 3 3 3 1 3 100 0";
        QTest::newRow("max as typed with spaces") << "max=%2030"
                                                  << "TODAY 0 3 3 3 1 3 30 0";
        // With system 5, tianshu is clamped to 1..40: 400 gives 40, and 0 gives 1.
        QTest::newRow("tianshu clamped") << "system=5&tianshu=400"
                                         << "TODAY 0 3 3 3 5 40 20 0";
        QTest::newRow("tianshu 0") << "system=5&tianshu=0"
                                   << "TODAY 0 3 3 3 5 1 20 0";
        // Numbers as atof reads them, then their whole part.
        QTest::newRow("max with an exponent") << "max=1e1"
                                              << "TODAY 0 3 3 3 1 3 10 0";
        QTest::newRow("max in hexadecimal") << "max=0x1A"
                                            << "TODAY 0 3 3 3 1 3 26 0";
        QTest::newRow("max with decimals") << "max=12.9"
                                           << "TODAY 0 3 3 3 1 3 12 0";
        // Decodes to a tab followed by "+7". Leading white space and a sign are both accepted, as
        // atof does, which works only because the query string leaves the plus alone.
        QTest::newRow("max with a plus and a tab") << "max=%09+7"
                                                   << "TODAY 0 3 3 3 1 3 7 0";
        // Infinity has no whole part that fits an int, so it must meet the upper bound while it is
        // still a floating-point value.
        QTest::newRow("max inf") << "max=inf"
                                 << "TODAY 0 3 3 3 1 3 100 0";
        // NaN compares false with both bounds, so an ordinary clamp would let it pass, and
        // converting it to int is undefined. The rule pinned here is that it ends at the lower
        // bound.
        QTest::newRow("max nan") << "max=nan"
                                 << "TODAY 0 3 3 3 1 3 1 0";
        // Reading stops at the comma, or gives 7.9 in a locale with decimal commas; the whole part
        // is 7 in both cases.
        QTest::newRow("max with a decimal comma") << "max=7,9"
                                                  << "TODAY 0 3 3 3 1 3 7 0";
        QTest::newRow("system with decimals") << "system=4.7"
                                              << "TODAY 0 3 3 3 4 3 20 0";
        // An empty value is treated as not given. Were it passed on to atof it would read as 0 and
        // be clamped to 1, as in the tianshu 0 row, instead of giving 3.
        QTest::newRow("empty tianshu is the default") << "system=5&tianshu="
                                                      << "TODAY 0 3 3 3 5 3 20 0";
        QTest::newRow("tianshu with an exponent") << "system=5&tianshu=1.5e1"
                                                  << "TODAY 0 3 3 3 5 15 20 0";
        QTest::newRow("slashes in the date") << "date=2020/2/29"
                                             << "2020-02-29 0 3 3 3 1 3 20 0";
        // 2019 is not a leap year, while the row before takes the same day in 2020: the day is
        // checked against the calendar, not just against 31.
        QTest::newRow("no such day") << "date=2019-2-29"
                                     << "ERROR";
        QTest::newRow("two-digit year") << "date=19-3-1"
                                        << "ERROR";
        QTest::newRow("trailing text") << "date=2019-3-1x"
                                       << "ERROR";
    }
    void fetchQuery()
    {
        QFETCH(QString, query);
        QFETCH(QString, expected);
        const QueryString q("/f?" + query.toStdString());
        // The reader knows nothing of URLs. It asks for values through the callback, where an
        // empty optional means the key is missing, and it is told today's date so that the result
        // does not depend on the clock.
        const auto result =
            ReadFetchQuery([&](const std::string& key) { return q.value(key); }, "2030-01-02");
        // A refusal leaves the filter empty and puts a reason in the error text; callers must look
        // at the filter before using it.
        if (expected == "ERROR") {
            QVERIFY(!result.filter);
            QVERIFY(!result.error.empty());
            return;
        }
        QVERIFY(result.filter);
        const FetchFilter& f = *result.filter;
        // One string makes a failure show all nine fields at once. The order of the markers must
        // match the order in the expected cells. The fallback date lies outside the dates in the
        // rows, so TODAY can come only from the fallback.
        const QString got = QStringLiteral("%1 %2 %3 %4 %5 %6 %7 %8 %9")
                                .arg(QString::fromStdString(f.date == "2030-01-02" ? "TODAY" : f.date))
                                .arg(f.lockDate)
                                .arg(f.online)
                                .arg(f.items)
                                .arg(f.guarantee)
                                .arg(f.sort)
                                .arg(f.randomDays)
                                .arg(f.max)
                                .arg(f.team);
        QCOMPARE(got, expected);
    }

    // One JSON object per line. Lines that cannot be used become problems with their line number,
    // and the reading goes on behind them.
    void jsonLinesFeed()
    {
        // Ten lines: two good shops, one blank line that is skipped in silence but still counted,
        // and seven bad ones. The feed also starts with a byte order mark, mixes line endings and
        // ends without a line break, none of which may cost a shop.
        const std::string feed =
            "\xEF\xBB\xBF{\"shop_id\":123,\"shop_user_nick\":\"小美\",\"shop_name\":\"小美的店\",\"shop_add_"
            "date\":"
            "\"2019-3-1\",\"shop_add_time\":\"2019-3-2 8:05:07\",\"status\":\"在线\",\"xiaobao\":\"已消保\","
            "\"baby\":12,\"babyid\":\"55\",\"xinyu\":953,\"rank\":7}\n"
            "\n"
            "{\"shop_id\":\"124\",\"shop_user_nick\":\"阿强\",\"shop_add_time\":\"2019-03-02\",\"status\":0}"
            "\r\n"
            "not json\n"
            "[1,2]\n"
            "{\"shop_id\":0,\"shop_user_nick\":\"x\",\"shop_add_time\":\"2019-3-2\"}\n"
            "{\"shop_id\":2147483648,\"shop_user_nick\":\"x\",\"shop_add_time\":\"2019-3-2\"}\n"
            "{\"shop_id\":125,\"shop_user_nick\":\"\",\"shop_add_time\":\"2019-3-2\"}\n"
            "{\"shop_id\":126,\"shop_user_nick\":\"y\",\"shop_add_time\":\"2019-13-2\"}\n"
            "{\"shop_id\":127,\"shop_user_nick\":\"z\",\"shop_add_time\":\"2019-3-2\",\"baby\":\"many\"}";
        // The second argument is the moment of the import; it ends up in enteredAt, so the test
        // needs no clock.
        const FeedResult r = ReadShopFeed(feed, "2019-03-05 10:00:00");
        // An id must lie in 1..2147483647: the lines with 0 and with 2147483648 are both refused,
        // just outside either end.
        QCOMPARE(int(r.shops.size()), 2);
        const Shop& a = r.shops[0];
        QCOMPARE(a.shopId, 123LL);
        QCOMPARE(a.nick, std::string("小美"));
        QCOMPARE(a.certifiedDate, std::string("2019-03-01"));
        // The time is padded to fixed width, so "8:05:07" becomes "08:05:07". Text comparison then
        // gives the order in time, which demoShopsLookReal() uses.
        QCOMPARE(a.openTime, std::string("2019-03-02 08:05:07"));
        QCOMPARE(a.openDate(), std::string("2019-03-02"));
        QVERIFY(a.online);
        QVERIFY(a.guaranteed);
        QCOMPARE(a.itemCount, 12);
        // Credit is kept as text even though the feed sent a number. The shop id goes the other
        // way: the second shop sends it in quotes, and it becomes a number.
        QCOMPARE(a.credit, std::string("953"));
        QCOMPARE(a.rank, 7);
        QCOMPARE(a.enteredAt, std::string("2019-03-05 10:00:00"));
        const Shop& b = r.shops[1];
        QCOMPARE(b.shopId, 124LL);
        // This shop gives its status as the number 0, the first one as a word; both forms must be
        // understood.
        QVERIFY(!b.online);
        QVERIFY(!b.guaranteed);
        QCOMPARE(b.certifiedDate, std::string("2019-03-02")); // from the opening time
        // An opening time without a clock part counts as midnight.
        QCOMPARE(b.openTime, std::string("2019-03-02 00:00:00"));
        QCOMPARE(b.credit, std::string("0"));
        QCOMPARE(int(r.problems.size()), 7);
        QVERIFY2(r.problems[0].rfind("line 4:", 0) == 0, r.problems[0].c_str());
        QVERIFY2(r.problems[6].rfind("line 10:", 0) == 0, r.problems[6].c_str());
    }

    // The same reader takes CSV with a header row. Quoted fields may hold commas, doubled quotes
    // and line breaks, so a record can be longer than a line.
    void csvFeed()
    {
        const std::string feed = "shop_id,shop_user_nick,shop_name,shop_add_time,status,xiaobao,baby\r\n"
                                 "1,\"逗号,店主\",\"引号\"\"店\"\"\",2019-3-2 9:00,在线,1000.00元,3\r\n"
                                 "2,换行店主,\"第一行\n第二行\",2019-3-3,离线,未消保,0\r\n"
                                 "3,少一列,x,2019-3-3,离线,未消保\r\n"
                                 "4,坏编号x,x,2019-3-3,离线,未消保,0\n"
                                 "x5,坏编号,x,2019-3-3,离线,未消保,0\n";
        // The good ids are 1, 2 and 4. Record 3 has six fields for seven columns, and the last
        // record's id is not a number. The record with id 4 has an odd nick but is valid.
        const FeedResult r = ReadShopFeed(feed, "2019-03-05 10:00:00");
        QCOMPARE(int(r.shops.size()), 3);
        QCOMPARE(r.shops[0].nick, std::string("逗号,店主"));
        QCOMPARE(r.shops[0].shopName, std::string("引号\"店\""));
        // Seconds may be missing: "9:00" is filled up to "09:00:00".
        QCOMPARE(r.shops[0].openTime, std::string("2019-03-02 09:00:00"));
        // An amount in the guarantee column counts as guaranteed, and the text itself is kept
        // beside the flag. The second shop shows the word for not guaranteed.
        QVERIFY(r.shops[0].guaranteed);
        QCOMPARE(r.shops[0].guaranteeText, std::string("1000.00元"));
        QCOMPARE(r.shops[1].shopName, std::string("第一行\n第二行"));
        QVERIFY(!r.shops[1].guaranteed);
        // The record after the short one is still read, so one bad record does not stop the
        // import.
        QCOMPARE(r.shops[2].shopId, 4LL);
        QCOMPARE(int(r.problems.size()), 2);
        QVERIFY2(r.problems[0].rfind("line 5:", 0) == 0,
                 r.problems[0].c_str()); // counted across the quoted line break
        QVERIFY2(r.problems[1].rfind("line 7:", 0) == 0, r.problems[1].c_str());
    }

    void settingsFile()
    {
        // Reading changes just the keys found in the text and leaves the others as they were, so
        // the starting values matter.
        ServiceSettings s = ServiceSettings::Defaults();
        std::string error;
        // Few rounds keep the test quick. The result is spliced into the text below to show that a
        // real hash passes the format check.
        const std::string hash = HashPassword("secret", 1000);
        // The text also covers the loose forms that must be accepted: a byte order mark, comments,
        // blank lines, an equals sign with or without spaces, and a comma at the end of a list.
        QVERIFY(
            ReadSettingsText("\xEF\xBB\xBF# comment\n\nsoftware = 开店宝\nshoper=abc\n"
                             "public_hosts = a.example.com, b.example.com:81 ,\n"
                             "signature_tolerance_seconds = 60\nsignature_multiplier_2 = 3.5\n"
                             "admin_password_hash = " +
                                 hash +
                                 "\nworker_threads = 8\nrequest_timeout_seconds = 3\naccess_log = off\n"
                                 "time_zone = America/New_York\npublic_origin = https://Admin.example.com/\n"
                                 "metrics_public = true\nbackup_keep_days = 30\n",
                             s, error));
        QCOMPARE(s.backupKeepDays, 30);
        // The value read must differ from the default, or the check above would pass even if the
        // key were ignored.
        QCOMPARE(ServiceSettings::Defaults().backupKeepDays, 7);
        // The slash at the end is dropped and the capital letter is kept. A longer path is
        // refused, see badSettings_data().
        QCOMPARE(s.publicOrigin, std::string("https://Admin.example.com"));
        QVERIFY(s.metricsPublic);
        QVERIFY(!ServiceSettings::Defaults().metricsPublic);
        QCOMPARE(s.softwareName, std::string("开店宝"));
        QCOMPARE(s.shoperValue, std::string("abc"));
        // The empty entry after the last comma is dropped, and a port stays part of its host's
        // text.
        QCOMPARE(s.publicHosts, (std::vector<std::string>{"a.example.com", "b.example.com:81"}));
        QCOMPARE(s.signature.toleranceSeconds, std::int64_t(60));
        // Absent from the text, so it keeps the default although its sibling on the next line was
        // changed.
        QCOMPARE(s.signature.multiplier1, ServiceSettings::Defaults().signature.multiplier1);
        QCOMPARE(s.signature.multiplier2, 3.5);
        QCOMPARE(s.adminPasswordHash, hash);
        QCOMPARE(s.workerThreads, 8);
        QCOMPARE(s.requestTimeoutSeconds, 3);
        QVERIFY(!s.accessLog);
        QCOMPARE(s.timeZone, std::string("America/New_York"));
        QCOMPARE(ServiceSettings::Defaults().timeZone, std::string("Asia/Shanghai"));
    }

    // Each row is one line that must stop the reading. Together they show that a wrong value is
    // reported, not replaced by a default.
    void badSettings_data()
    {
        QTest::addColumn<std::string>("text");
        // Unknown keys are errors, so that a misspelt key does not leave its default in force
        // unnoticed.
        QTest::newRow("unknown key") << std::string("softwar = x\n");
        QTest::newRow("no equals") << std::string("software\n");
        QTest::newRow("negative tolerance") << std::string("signature_tolerance_seconds = -1\n");
        // The whole value has to be a number; reading the 5 and dropping the "m" would quietly
        // give five seconds.
        QTest::newRow("tolerance not a number") << std::string("signature_tolerance_seconds = 5m\n");
        QTest::newRow("zero multiplier") << std::string("signature_multiplier_1 = 0\n");
        // The value has to have the form of a hash, so a password written in plain text by mistake
        // is refused at once.
        QTest::newRow("plain password") << std::string("admin_password_hash = hunter2\n");
        QTest::newRow("no threads") << std::string("worker_threads = 0\n");
        QTest::newRow("no request timeout") << std::string("request_timeout_seconds = 0\n");
        // 3600 is the longest timeout the limit in the row's name allows; this is one above it.
        QTest::newRow("request timeout over an hour") << std::string("request_timeout_seconds = 3601\n");
        // Switches do not share their words: access_log takes "off" and refuses "yes", while
        // metrics_public takes "true" and refuses "on".
        QTest::newRow("access log yes") << std::string("access_log = yes\n");
        QTest::newRow("unknown time zone") << std::string("time_zone = China/Beijing\n");
        QTest::newRow("time zone as an offset text") << std::string("time_zone = +08:00\n");
        // The program echoes shoper in its fetch URL unescaped.
        QTest::newRow("shoper with &") << std::string("shoper = a&b\n");
        QTest::newRow("shoper with a space") << std::string("shoper = a b\n");
        QTest::newRow("shoper in Chinese") << std::string("shoper = 店铺\n");
        // One more than the 64 characters that goodHostsAndShopers() accepts.
        QTest::newRow("shoper of 65") << "shoper = " + std::string(65, 'a') + "\n";
        QTest::newRow("software with ?") << std::string("software = 新店宝?\n");
        QTest::newRow("public host with a scheme") << std::string("public_hosts = http://a.example.com\n");
        QTest::newRow("public host with a path") << std::string("public_hosts = a.example.com/x\n");
        QTest::newRow("public host with a user") << std::string("public_hosts = u@a.example.com\n");
        QTest::newRow("public host, port 0") << std::string("public_hosts = a.example.com:0\n");
        QTest::newRow("public host, port too big") << std::string("public_hosts = a.example.com:65536\n");
        QTest::newRow("public host, empty port") << std::string("public_hosts = a.example.com:\n");
        QTest::newRow("public host with a space") << std::string("public_hosts = a example.com\n");
        // The second entry is the bad one, so a check that stops after the first would fail here.
        QTest::newRow("second public host bad") << std::string("public_hosts = a.example.com, b?c\n");
        // Without brackets the last colon could just as well start a port.
        QTest::newRow("IPv6 host without brackets") << std::string("public_hosts = ::1\n");
        QTest::newRow("metrics_public on") << std::string("metrics_public = on\n");
        QTest::newRow("negative connection rate") << std::string("connections_per_source_per_second = -1\n");
        QTest::newRow("public origin without a scheme") << std::string("public_origin = admin.example.com\n");
        QTest::newRow("public origin with a path") << std::string("public_origin = https://a.example.com/admin\n");
        QTest::newRow("public origin, another scheme") << std::string("public_origin = ftp://a.example.com\n");
        QTest::newRow("negative backup days") << std::string("backup_keep_days = -1\n");
        QTest::newRow("backup days with a unit") << std::string("backup_keep_days = 7d\n");
        QTest::newRow("trusted proxy, a name") << std::string("trusted_proxies = lb.example.com\n");
        QTest::newRow("trusted proxy, IPv4 prefix 33") << std::string("trusted_proxies = 10.0.0.0/33\n");
        QTest::newRow("trusted proxy, IPv6 prefix 129") << std::string("trusted_proxies = 2001:db8::/129\n");
        QTest::newRow("trusted proxy, empty prefix") << std::string("trusted_proxies = 10.0.0.0/\n");
        // The first 8 bits are the network, yet bits behind them are set. Such an entry is refused
        // instead of being cut down to the network.
        QTest::newRow("trusted proxy, host bits") << std::string("trusted_proxies = 10.1.2.3/8\n");
        QTest::newRow("trusted proxy, second bad") << std::string("trusted_proxies = 10.0.0.1, 10.0.0.300\n");
        QTest::newRow("trusted proxy with a port") << std::string("trusted_proxies = 10.0.0.1:80\n");
        // IPv4-mapped addresses share their first 96 bits, and a prefix of 64 ends before the IPv4
        // part starts, so it has no IPv4 meaning. A prefix of 104 is accepted in
        // trustedNetworks_data().
        QTest::newRow("trusted proxy, mapped prefix 64")
            << std::string("trusted_proxies = ::ffff:10.0.0.0/64\n");
    }
    void badSettings()
    {
        QFETCH(std::string, text);
        ServiceSettings s = ServiceSettings::Defaults();
        std::string error;
        QVERIFY(!ReadSettingsText("# first\n" + text, s, error));
        QVERIFY2(error.rfind("line 2: ", 0) == 0, error.c_str());
    }

    // Which peers are trusted, and which client the service then takes: the PROXY header's source,
    // then X-Forwarded-For from the right up to the first address not trusted. An untrusted peer
    // is the client whatever it sends.
    void forwardedClients_data()
    {
        QTest::addColumn<std::string>("peer");
        QTest::addColumn<std::string>("proxied");
        QTest::addColumn<std::string>("forwardedFor");
        QTest::addColumn<std::string>("client");
        const std::string none;
        QTest::newRow("untrusted peer, spoofed header")
            << std::string("198.51.100.9") << none << std::string("203.0.113.5")
            << std::string("198.51.100.9");
        QTest::newRow("untrusted IPv6 peer, spoofed header")
            << std::string("2001:db8:2::1") << none << std::string("203.0.113.5")
            << std::string("2001:db8:2::1");
        // With no header to go by, the peer itself is the client, trusted or not.
        QTest::newRow("trusted peer, no header")
            << std::string("10.0.0.5") << none << none << std::string("10.0.0.5");
        QTest::newRow("trusted peer, one client")
            << std::string("10.0.0.5") << none << std::string("203.0.113.5") << std::string("203.0.113.5");
        // The client wrote its own header first: only what the trusted hop appended counts.
        QTest::newRow("client's own entry before the real one")
            << std::string("10.0.0.5") << none << std::string("1.2.3.4, 203.0.113.5")
            << std::string("203.0.113.5");
        // Read from the right: the last entry is trusted and skipped, the middle one is not and is
        // taken, and the first is never reached.
        QTest::newRow("two trusted hops")
            << std::string("10.0.0.5") << none << std::string("1.2.3.4, 203.0.113.5, 10.9.9.9")
            << std::string("203.0.113.5");
        // When the walk finds no untrusted address it ends at the leftmost entry, the one farthest
        // from the service.
        QTest::newRow("every entry trusted")
            << std::string("10.0.0.5") << none << std::string("10.1.1.1,10.2.2.2") << std::string("10.1.1.1");
        // Text that is no address breaks the chain. The result falls back to the peer and not to
        // the entry further left, for which no readable hop vouches.
        QTest::newRow("an entry that is no address")
            << std::string("10.0.0.5") << none << std::string("203.0.113.5, unknown")
            << std::string("10.0.0.5");
        // The explicit length of 13 is 11 characters of address, the zero byte and the "x".
        // Without it the literal would end at the zero and the row would hold a good address.
        QTest::newRow("an entry with a zero byte")
            << std::string("10.0.0.5") << none << std::string("203.0.113.5\0x", 13)
            << std::string("10.0.0.5");
        QTest::newRow("empty entry") << std::string("10.0.0.5") << none << std::string("203.0.113.5, ")
                                     << std::string("10.0.0.5");
        // The spaces around an entry are trimmed before it is read.
        QTest::newRow("IPv6 client") << std::string("10.0.0.5") << none << std::string(" 2001:db8:5::7 ")
                                     << std::string("2001:db8:5::7");
        QTest::newRow("IPv6 trusted network") << std::string("2001:db8:1:ff::2") << none
                                              << std::string("203.0.113.5") << std::string("203.0.113.5");
        // An IPv6 socket may report an IPv4 peer in mapped form; it has to match the plain IPv4
        // entry.
        QTest::newRow("mapped trusted peer") << std::string("::ffff:10.0.0.5") << none
                                             << std::string("203.0.113.5") << std::string("203.0.113.5");
        QTest::newRow("PROXY source")
            << std::string("10.0.0.5") << std::string("203.0.113.5") << none << std::string("203.0.113.5");
        // The PROXY source is not trusted: a header it sent is its own word.
        QTest::newRow("PROXY source, header it sent") << std::string("10.0.0.5") << std::string("203.0.113.5")
                                                      << std::string("1.2.3.4") << std::string("203.0.113.5");
        // The source named by the PROXY header is itself in a trusted network, so the walk goes on
        // into the forwarded header. In the row before it is not, and the header is ignored.
        QTest::newRow("PROXY source trusted, header after")
            << std::string("10.0.0.5") << std::string("10.0.0.6") << std::string("203.0.113.5")
            << std::string("203.0.113.5");
        // The first address behind the /24, whose last one ends in 255.
        QTest::newRow("just past the network")
            << std::string("10.0.1.0") << none << std::string("203.0.113.5") << std::string("10.0.1.0");
        QTest::newRow("peer not an address")
            << std::string("") << none << std::string("203.0.113.5") << std::string("");
    }
    void forwardedClients()
    {
        QFETCH(std::string, peer);
        QFETCH(std::string, proxied);
        QFETCH(std::string, forwardedFor);
        QFETCH(std::string, client);
        TrustedProxies trusted;
        std::string error;
        // The rows depend on this list, which mixes networks and single addresses, with and
        // without a space after the comma. An address changed here can turn a trusted hop into a
        // client.
        QVERIFY2(trusted.read("10.0.0.0/24, 10.1.1.1, 10.2.2.2,10.9.9.9, 2001:db8:1::/48", error),
                 error.c_str());
        QCOMPARE(ForwardedClient(peer, proxied, forwardedFor, trusted), client);
    }

    // Tests membership alone, with emphasis on prefixes that end inside a byte and on mapped
    // addresses.
    void trustedNetworks_data()
    {
        QTest::addColumn<std::string>("entries");
        QTest::addColumn<std::string>("address");
        QTest::addColumn<bool>("trusted");
        QTest::newRow("address itself") << std::string("192.0.2.10") << std::string("192.0.2.10") << true;
        QTest::newRow("neighbour") << std::string("192.0.2.10") << std::string("192.0.2.11") << false;
        QTest::newRow("/0 takes every IPv4") << std::string("0.0.0.0/0") << std::string("8.8.8.8") << true;
        QTest::newRow("/0 IPv4 takes no IPv6")
            << std::string("0.0.0.0/0") << std::string("2001:db8::1") << false;
        // A /13 fixes the first byte and five bits of the second, leaving three free: 0 to 7 are
        // inside, and 8 in the next row is outside.
        QTest::newRow("odd prefix, inside")
            << std::string("10.0.0.0/13") << std::string("10.7.255.255") << true;
        QTest::newRow("odd prefix, outside")
            << std::string("10.0.0.0/13") << std::string("10.8.0.0") << false;
        // One free bit gives two addresses, ending in 0 and 1; 2 is already outside.
        QTest::newRow("IPv6 /127") << std::string("2001:db8::/127") << std::string("2001:db8::1") << true;
        QTest::newRow("IPv6 /127 past")
            << std::string("2001:db8::/127") << std::string("2001:db8::2") << false;
        QTest::newRow("mapped peer, IPv4 entry")
            << std::string("127.0.0.1") << std::string("::ffff:127.0.0.1") << true;
        // The mapped prefix loses its 96 common bits: 104 - 96 = 8, an ordinary IPv4 /8.
        QTest::newRow("mapped entry, IPv4 peer")
            << std::string("::ffff:10.0.0.0/104") << std::string("10.0.0.9") << true;
        QTest::newRow("IPv6 loopback") << std::string("::1") << std::string("::1") << true;
        QTest::newRow("IPv4 loopback is not ::1") << std::string("127.0.0.1") << std::string("::1") << false;
        // An empty list is valid and trusts nobody, not even the local host.
        QTest::newRow("no entries") << std::string("") << std::string("127.0.0.1") << false;
        QTest::newRow("not an address") << std::string("10.0.0.0/8") << std::string("10.0.0.x") << false;
    }
    void trustedNetworks()
    {
        QFETCH(std::string, entries);
        QFETCH(std::string, address);
        QFETCH(bool, trusted);
        TrustedProxies proxies;
        std::string error;
        QVERIFY2(proxies.read(entries, error), error.c_str());
        QCOMPARE(proxies.contains(address), trusted);
    }

    // The PROXY protocol header at the start of a connection, both versions: what is taken, what
    // needs more bytes, what is refused, and what is no header at all (a request, a ClientHello).
    void proxyHeaders_data()
    {
        QTest::addColumn<std::string>("input");
        QTest::addColumn<int>("kind");
        // The number of bytes the header takes, its end included, so the caller knows where the
        // real data starts. It is compared only for Complete; the 0 in other rows is a filler.
        QTest::addColumn<int>("length");
        QTest::addColumn<std::string>("source");
        using K = ProxyHeader::Kind;
        // Builds a version 2 header: 12 signature bytes, one byte with the version in the high
        // half and the command in the low half, one with address family and transport, then the
        // body length with the high byte first. The fixed part is 16 bytes, so the expected length
        // is 16 plus the body.
        const auto v2 = [](unsigned char command, unsigned char family, std::string body) {
            // The signature has a zero as its fifth byte, so the length must be given or the
            // string would end after four.
            std::string h("\r\n\r\n\0\r\nQUIT\n", 12);
            h += char(command);
            h += char(family);
            h += char(body.size() >> 8);
            h += char(body.size() & 0xff);
            return h + body;
        };
        // Twelve bytes: source address, destination address, source port, destination port. The
        // length is given because the literal holds zero bytes.
        const std::string v4Addresses("\xcb\x00\x71\x05\x0a\x00\x00\x01\x1f\x90\x01\xbb", 12); // 203.0.113.5
        // 36 bytes are two addresses of 16 and two ports of 2. The source comes first and ends at
        // index 15.
        std::string v6Addresses(36, '\0');
        v6Addresses[0] = '\x20';
        v6Addresses[1] = '\x01';
        v6Addresses[2] = '\x0d';
        v6Addresses[3] = '\xb8';
        v6Addresses[15] = '\x07'; // 2001:db8::7
        const std::string get = "GET / HTTP/1.1\r\n\r\n";
        const std::string v1 = "PROXY TCP4 203.0.113.5 10.0.0.1 56324 443\r\n";
        // A request follows the header, as on a real connection; the length has to stop at the
        // header's own line end.
        QTest::newRow("v1 TCP4") << v1 + get << int(K::Complete) << int(v1.size())
                                 << std::string("203.0.113.5");
        QTest::newRow("v1 TCP6") << "PROXY TCP6 2001:db8::7 2001:db8::1 1 65535\r\n" + get << int(K::Complete)
                                 << 44 << std::string("2001:db8::7");
        // UNKNOWN tells the receiver to ignore the rest of the line. The header is consumed in
        // full, but the addresses in it are not taken as a source.
        QTest::newRow("v1 UNKNOWN") << "PROXY UNKNOWN ffff::1 ffff::2 1 2\r\n" + get << int(K::Complete) << 35
                                    << std::string();
        QTest::newRow("v1 bare UNKNOWN")
            << "PROXY UNKNOWN\r\n" + get << int(K::Complete) << 15 << std::string();
        QTest::newRow("v1 truncated") << v1.substr(0, 30) << int(K::Incomplete) << 0 << std::string();
        // These three letters may still become "PROXY", so more bytes are needed. The PROPFIND row
        // shows the other outcome: its fourth letter rules the header out.
        QTest::newRow("v1 first bytes") << std::string("PRO") << int(K::Incomplete) << 0 << std::string();
        QTest::newRow("v1 IPv6 address as TCP4")
            << "PROXY TCP4 2001:db8::7 10.0.0.1 1 2\r\n" + get << int(K::Malformed) << 0 << std::string();
        QTest::newRow("v1 IPv4 address as TCP6")
            << "PROXY TCP6 203.0.113.5 2001:db8::1 1 2\r\n" + get << int(K::Malformed) << 0 << std::string();
        QTest::newRow("v1 unknown protocol")
            << "PROXY UDP4 203.0.113.5 10.0.0.1 1 2\r\n" + get << int(K::Malformed) << 0 << std::string();
        QTest::newRow("v1 missing port")
            << "PROXY TCP4 203.0.113.5 10.0.0.1 1\r\n" + get << int(K::Malformed) << 0 << std::string();
        QTest::newRow("v1 extra field")
            << "PROXY TCP4 203.0.113.5 10.0.0.1 1 2 3\r\n" + get << int(K::Malformed) << 0 << std::string();
        QTest::newRow("v1 port too big")
            << "PROXY TCP4 203.0.113.5 10.0.0.1 65536 2\r\n" + get << int(K::Malformed) << 0 << std::string();
        // Fields are separated by exactly one space; a second one makes an empty field.
        QTest::newRow("v1 double space")
            << "PROXY TCP4  203.0.113.5 10.0.0.1 1 2\r\n" + get << int(K::Malformed) << 0 << std::string();
        QTest::newRow("v1 bare LF") << "PROXY TCP4 203.0.113.5 10.0.0.1 1 2\n" + get << int(K::Malformed) << 0
                                    << std::string();
        // Read in pieces it is refused at the line feed; read whole, too.
        QTest::newRow("v1 UNKNOWN with a bare LF inside")
            << "PROXY UNKNOWN x\ny\r\n" + get << int(K::Malformed) << 0 << std::string();
        // 131 characters without a line end. A version 1 header has at most 107 bytes, so this is
        // refused instead of waiting for more input.
        QTest::newRow("v1 too long") << "PROXY TCP4 " + std::string(120, '1') << int(K::Malformed) << 0
                                     << std::string();
        QTest::newRow("v2 TCP4") << v2(0x21, 0x11, v4Addresses) + get << int(K::Complete) << 28
                                 << std::string("203.0.113.5");
        QTest::newRow("v2 TCP6") << v2(0x21, 0x21, v6Addresses) + get << int(K::Complete) << 52
                                 << std::string("2001:db8::7");
        // The four extra bytes are an extension: a type, a two-byte length of 1 and one byte of
        // value. They are skipped but count towards the length, 16 + 12 + 4 = 32.
        QTest::newRow("v2 with extensions")
            << v2(0x21, 0x11, v4Addresses + std::string("\x04\x00\x01x", 4)) + get << int(K::Complete) << 32
            << std::string("203.0.113.5");
        QTest::newRow("v2 LOCAL (health check)")
            << v2(0x20, 0x00, "") + get << int(K::Complete) << 16 << std::string();
        // LOCAL means the proxy speaks for itself. The addresses must be skipped, 16 + 12 = 28
        // bytes, and must not be reported as a source.
        QTest::newRow("v2 LOCAL with addresses")
            << v2(0x20, 0x11, v4Addresses) + get << int(K::Complete) << 28 << std::string();
        QTest::newRow("v2 unspecified family")
            << v2(0x21, 0x00, "") << int(K::Complete) << 16 << std::string();
        // Two socket paths of 108 bytes make the 216, and 16 + 216 = 232. The header is valid but
        // names no IP address, so the source stays empty.
        QTest::newRow("v2 unix socket")
            << v2(0x21, 0x31, std::string(216, '\0')) << int(K::Complete) << 232 << std::string();
        QTest::newRow("v2 unknown family")
            << v2(0x21, 0x41, v4Addresses) << int(K::Malformed) << 0 << std::string();
        QTest::newRow("v2 unknown transport")
            << v2(0x21, 0x13, v4Addresses) << int(K::Malformed) << 0 << std::string();
        QTest::newRow("v2 unknown command")
            << v2(0x22, 0x11, v4Addresses) << int(K::Malformed) << 0 << std::string();
        QTest::newRow("v2 version 1")
            << v2(0x11, 0x11, v4Addresses) << int(K::Malformed) << 0 << std::string();
        // The stated length is 8, which cannot hold the 12 bytes of IPv4 addresses. More input
        // would not help, so it is Malformed and not Incomplete.
        QTest::newRow("v2 too short for IPv4")
            << v2(0x21, 0x11, v4Addresses.substr(0, 8)) << int(K::Malformed) << 0 << std::string();
        QTest::newRow("v2 too short for IPv6")
            << v2(0x21, 0x21, v4Addresses) << int(K::Malformed) << 0 << std::string();
        // Here the stated length is right and the bytes have not arrived yet: 20 of 28. This one
        // must wait.
        QTest::newRow("v2 truncated addresses")
            << v2(0x21, 0x11, v4Addresses).substr(0, 20) << int(K::Incomplete) << 0 << std::string();
        QTest::newRow("v2 truncated signature")
            << v2(0x21, 0x11, v4Addresses).substr(0, 7) << int(K::Incomplete) << 0 << std::string();
        // The body alone fills the limit, so the 16 bytes in front of it push the header over.
        QTest::newRow("v2 over the bound") << v2(0x21, 0x11, std::string(ProxyHeader::Limit, 'x'))
                                           << int(K::Malformed) << 0 << std::string();
        QTest::newRow("a request") << get << int(K::None) << 0 << std::string();
        QTest::newRow("a POST") << std::string("POST /admin/login HTTP/1.1\r\n") << int(K::None) << 0
                                << std::string();
        QTest::newRow("a PROPFIND") << std::string("PROPFIND / HTTP/1.1\r\n") << int(K::None) << 0
                                    << std::string();
        QTest::newRow("a ClientHello")
            << std::string("\x16\x03\x01\x02\x00\x01", 6) << int(K::None) << 0 << std::string();
        // No bytes rule nothing out, so the answer is to wait, not None.
        QTest::newRow("nothing yet") << std::string() << int(K::Incomplete) << 0 << std::string();
    }
    void proxyHeaders()
    {
        QFETCH(std::string, input);
        QFETCH(int, kind);
        QFETCH(int, length);
        QFETCH(std::string, source);
        const ProxyHeader h = ProxyHeader::Read(input);
        QCOMPARE(int(h.kind), kind);
        // The other kinds carry no length or source worth comparing.
        if (h.kind != ProxyHeader::Kind::Complete)
            return;
        QCOMPARE(int(h.length), length);
        QCOMPARE(h.source, source);
        // Fed a byte at a time, a header is never taken before its last byte.
        for (int n = 1; n < length; ++n)
            QCOMPARE(int(ProxyHeader::Read(std::string_view(input).substr(0, std::size_t(n))).kind),
                     int(ProxyHeader::Kind::Incomplete));
    }

    // A full table of sources does not refuse newcomers: the source that registered least
    // recently makes room (a full table used to refuse every new installation from a new
    // source), while the sources still counting keep their bound.
    void registrationTableMakesRoom()
    {
        using Clock = RegistrationLimit::Clock;
        // Two registrations per source and room for three sources. Both bounds are this small so
        // that a few calls reach them.
        RegistrationLimit limit(2, 3);
        // The calls are given their time, so a minute passes without sleeping. The offsets have to
        // grow from call to call, as real time would.
        const Clock::time_point t0 = Clock::now();
        QVERIFY(limit.allow("10.0.0.2", t0));
        QVERIFY(limit.allow("10.0.0.3", t0 + std::chrono::seconds(1)));
        QVERIFY(limit.allow("10.0.0.1", t0 + std::chrono::seconds(2)));
        QVERIFY(limit.allow("10.0.0.1", t0 + std::chrono::seconds(2)));
        // The third call of this source is refused, although the two before it at the same moment
        // passed.
        QVERIFY(!limit.allow("10.0.0.1", t0 + std::chrono::seconds(2)));
        // The table is full: a newcomer comes in and pushes out the least recent source
        // (10.0.0.2); the most recent keeps its count.
        QVERIFY(limit.allow("10.0.1.1", t0 + std::chrono::seconds(3)));
        // Still refused: making room for the newcomer did not reset the count of a source that
        // remained in the table.
        QVERIFY(!limit.allow("10.0.0.1", t0 + std::chrono::seconds(3)));
        // Ten new sources pass through a table of three, so room must be made again and again, not
        // just once.
        for (int i = 10; i < 20; ++i)
            QVERIFY(limit.allow("10.0.1." + std::to_string(i), t0 + std::chrono::seconds(4)));
        // An IPv6 /64 is one source; a mapped IPv4 address is the address.
        QVERIFY(limit.allow("2001:db8:1:2::1", t0 + std::chrono::seconds(5)));
        QVERIFY(limit.allow("2001:db8:1:2::ffff", t0 + std::chrono::seconds(5)));
        // The first four groups are the same as in the two calls before, so this is the third
        // registration of one source.
        QVERIFY(!limit.allow("2001:db8:1:2:aaaa::1", t0 + std::chrono::seconds(5)));
        // The fourth group differs, which makes it another /64 with a count of its own.
        QVERIFY(limit.allow("2001:db8:1:3::1", t0 + std::chrono::seconds(5)));
        QCOMPARE(SourceOf("::ffff:10.0.0.9"), std::string("10.0.0.9"));
        QCOMPARE(SourceOf("2001:db8:1:2:aaaa::1"), SourceOf("2001:db8:1:2::1"));
        // A minute later a source counts afresh.
        QVERIFY(limit.allow("2001:db8:1:3::1", t0 + std::chrono::seconds(5)));
        QVERIFY(!limit.allow("2001:db8:1:3::1", t0 + std::chrono::seconds(6)));
        // 61 seconds after the two registrations that counted, both have run out.
        QVERIFY(limit.allow("2001:db8:1:3::1", t0 + std::chrono::seconds(66)));
    }

    // Expected texts worked out by hand from fixed moments, so neither the clock nor the zone of
    // the machine plays a part.
    void timeZones_data()
    {
        QTest::addColumn<std::string>("zone");
        QTest::addColumn<long long>("moment");
        QTest::addColumn<std::string>("text");
        // 1700000000 is 2023-11-14 22:13:20 UTC, 1690000000 is 2023-07-22 04:26:40 UTC.
        QTest::newRow("China, evening in UTC is the next morning")
            << std::string("Asia/Shanghai") << 1700000000LL << std::string("2023-11-15 06:13:20");
        // Eight hours ahead in July as in November: 04:26:40 becomes 12:26:40.
        QTest::newRow("China keeps no daylight saving")
            << std::string("Asia/Shanghai") << 1690000000LL << std::string("2023-07-22 12:26:40");
        // Five hours behind in winter: 22:13:20 becomes 17:13:20. In the July row the offset is
        // four hours, and 04:26:40 becomes 00:26:40.
        QTest::newRow("New York in winter")
            << std::string("America/New_York") << 1700000000LL << std::string("2023-11-14 17:13:20");
        QTest::newRow("New York in summer, the day before in UTC")
            << std::string("America/New_York") << 1690000000LL << std::string("2023-07-22 00:26:40");
        QTest::newRow("half-hour offset")
            << std::string("Asia/Kolkata") << 1700000000LL << std::string("2023-11-15 03:43:20");
        QTest::newRow("UTC") << std::string("UTC") << 1700000000LL << std::string("2023-11-14 22:13:20");
        // One day before the epoch. A negative moment has to round down to its day, not towards
        // zero.
        QTest::newRow("before 1970") << std::string("Asia/Shanghai") << -86400LL
                                     << std::string("1969-12-31 08:00:00");
    }
    void timeZones()
    {
        QFETCH(std::string, zone);
        QFETCH(long long, moment);
        QFETCH(std::string, text);
        const auto z = TimeZone::Find(zone);
        QVERIFY(z);
        QCOMPARE(z->dateTimeText(std::time_t(moment)), text);
        // dayOf() has to give the day of the zone, not that of UTC: for the first row the 15th,
        // while UTC still has the 14th.
        QCOMPARE(IsoDate(z->dayOf(std::time_t(moment))), text.substr(0, 10));
    }

    void unknownTimeZones()
    {
        for (const char* name : {"", "Mars/Olympus_Mons", "Asia/Shanghai/x", "Etc/Unknown"})
            QVERIFY2(!TimeZone::Find(name), name);
        // Proves that zone data is there at all; without it the refusals above would pass for the
        // wrong reason.
        QVERIFY(TimeZone::Find("Asia/Shanghai"));
    }

    // The counterpart to badSettings_data(): both functions must not refuse too much either.
    void goodHostsAndShopers()
    {
        for (const char* host : {"a.example.com", "a.example.com:8080", "127.0.0.1:18580", "[::1]:80",
                                 "[2001:db8::1]", "localhost", "xn--fiqs8s.example:443"})
            QVERIFY2(IsPublicHost(host), host);
        // An empty value is allowed, as are letters, digits, dots, underscores and hyphens.
        for (const char* shoper : {"", "pelvanto", "edition-7", "a.b_c-D9"})
            QVERIFY2(IsShoperValue(shoper), shoper);
        QVERIFY(IsShoperValue(std::string(64, 'z')));
    }

    void passwordHash()
    {
        const std::string hash = HashPassword("正确的密码", 1000);
        QVERIFY(IsPasswordHash(hash));
        QVERIFY(hash.find("正确") == std::string::npos);
        // The salt and the number of rounds are part of the stored text, so the hash alone is
        // enough to verify against.
        QVERIFY(VerifyPassword("正确的密码", hash));
        // The password is not trimmed; a space at its end makes it another one.
        QVERIFY(!VerifyPassword("正确的密码 ", hash));
        QVERIFY(!VerifyPassword("", hash));
        // Two hashes of one password differ by their salt.
        QVERIFY(HashPassword("正确的密码", 1000) != hash);
        // The salt "zz" is not hexadecimal. Damaged stored text gives a plain no, as does an empty
        // one.
        QVERIFY(!VerifyPassword("x", "pbkdf2-sha256$1000$zz$00"));
        QVERIFY(!VerifyPassword("x", ""));
        QVERIFY(!IsPasswordHash("pbkdf2-sha256$10$00$" + std::string(64, '0'))); // too few rounds
    }

    // The expected cell is the parsed result as one line. A missing path shows as "-", but a
    // missing database is left blank, which explains the double spaces in some rows.
    void commandLine_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QString>("expected");
        QTest::newRow("serve") << QStringList{"--listen", "127.0.0.1:18580", "--database", "/tmp/x.db"}
                               << "serve 127.0.0.1 18580 /tmp/x.db 0 -";
        // Options may come in any order. The brackets around an IPv6 host are taken off, and port
        // 0, with which the system picks a free port, is accepted.
        QTest::newRow("serve, every option")
            << QStringList{"--demo-data",       "--config", "c.conf", "--database",
                           "postgresql://h/db", "--listen", "[::1]:0"}
            << "serve ::1 0 postgresql://h/db 1 c.conf";
        QTest::newRow("import") << QStringList{"import", "--database", "x.db", "feed.csv"}
                                << "import x.db feed.csv";
        QTest::newRow("help") << QStringList{"--help"} << "help";
        // Help wins over whatever else is given, even over a command line that could be served.
        QTest::newRow("help among others") << QStringList{"--listen", "a:1", "-h"} << "help";
        QTest::newRow("hash") << QStringList{"hash-password"} << "hash";
        QTest::newRow("no listen") << QStringList{"--database", "x.db"} << "invalid";
        // The database may come from the environment or the settings, so that no password needs
        // to be on the command line.
        QTest::newRow("no database") << QStringList{"--listen", "a:1"} << "serve a 1  0 -";
        QTest::newRow("admin listener without a port")
            << QStringList{"--listen", "a:1", "--admin-listen", "b"} << "invalid";
        QTest::newRow("a certificate without a key")
            << QStringList{"--listen", "a:1", "--tls-cert", "c.pem"} << "invalid";
        QTest::newRow("port too big") << QStringList{"--listen", "a:70000", "--database", "x"} << "invalid";
        QTest::newRow("no port") << QStringList{"--listen", "localhost", "--database", "x"} << "invalid";
        QTest::newRow("unknown option")
            << QStringList{"--listen", "a:1", "--database", "x", "--fast"} << "invalid";
        QTest::newRow("import without file") << QStringList{"import", "--database", "x"} << "invalid";
        // Options are checked against the mode: --listen is fine for serving but an error for
        // import and backup.
        QTest::newRow("import with listen")
            << QStringList{"import", "--listen", "a:1", "--database", "x", "f"} << "invalid";
        QTest::newRow("missing value") << QStringList{"--listen", "a:1", "--database"} << "invalid";
        QTest::newRow("backup") << QStringList{"backup",   "--database", "x.db",
                                               "--config", "c.conf",     "copy.db"}
                                << "backup x.db copy.db - c.conf";
        QTest::newRow("backup into a folder")
            << QStringList{"backup", "--folder", "/var/backups"} << "backup  - /var/backups -";
        QTest::newRow("restore") << QStringList{"restore", "--database", "x.db", "copy.db"}
                                 << "restore x.db copy.db - -";
        // A backup needs exactly one target, a file or a folder: this row has neither and the next
        // has both.
        QTest::newRow("backup without a target") << QStringList{"backup", "--database", "x.db"} << "invalid";
        QTest::newRow("backup to a file and a folder")
            << QStringList{"backup", "--folder", "d", "copy.db"} << "invalid";
        QTest::newRow("backup with listen")
            << QStringList{"backup", "--listen", "a:1", "copy.db"} << "invalid";
        QTest::newRow("restore without a file") << QStringList{"restore", "--database", "x.db"} << "invalid";
        // Restoring takes one named file; a folder would leave open which copy is meant.
        QTest::newRow("restore into a folder") << QStringList{"restore", "--folder", "d", "f"} << "invalid";
        QTest::newRow("restore of two files") << QStringList{"restore", "a.db", "b.db"} << "invalid";
    }
    void commandLine()
    {
        QFETCH(QStringList, arguments);
        QFETCH(QString, expected);
        std::vector<std::string> args;
        for (const QString& a : arguments)
            args.push_back(a.toStdString());
        const CommandLine c = ParseCommandLine(args);
        QString got;
        switch (c.mode) {
        case CommandLine::Mode::Serve:
            // Chained arg() calls scan text already filled in, so a path holding something like
            // "%4" would be garbled. Keep such text out of the rows.
            got = QStringLiteral("serve %1 %2 %3 %4 %5")
                      .arg(QString::fromStdString(c.listenHost))
                      .arg(c.listenPort)
                      .arg(QString::fromStdString(c.database))
                      .arg(c.demoData)
                      .arg(c.configPath.empty() ? QStringLiteral("-") : QString::fromStdString(c.configPath));
            break;
        case CommandLine::Mode::Import:
            got = QStringLiteral("import %1 %2")
                      .arg(QString::fromStdString(c.database), QString::fromStdString(c.feedPath));
            break;
        case CommandLine::Mode::Backup:
        case CommandLine::Mode::Restore:
            got = QStringLiteral("%1 %2 %3 %4 %5")
                      .arg(c.mode == CommandLine::Mode::Backup ? "backup" : "restore")
                      .arg(QString::fromStdString(c.database))
                      .arg(c.backupPath.empty() ? QStringLiteral("-") : QString::fromStdString(c.backupPath))
                      .arg(c.backupFolder.empty() ? QStringLiteral("-")
                                                  : QString::fromStdString(c.backupFolder))
                      .arg(c.configPath.empty() ? QStringLiteral("-") : QString::fromStdString(c.configPath));
            break;
        case CommandLine::Mode::Help:
            got = "help";
            break;
        case CommandLine::Mode::HashPassword:
            got = "hash";
            break;
        case CommandLine::Mode::Invalid:
            got = "invalid";
            // A refusal has to say why; its wording is left open.
            QVERIFY(!c.error.empty());
            break;
        }
        QCOMPARE(got, expected);
    }

    void demoShopsLookReal()
    {
        const Days today = ParseDate("2026-12-16").value();
        // Both ends are included: 39 days back plus today makes 40 days, from 2026-11-07 to
        // 2026-12-16.
        const auto shops = DemoShops(today - std::chrono::days(39), today, "2026-12-16 12:00:00", 1);
        std::set<long long> ids;
        std::set<std::string> nicks;
        std::map<std::string, int> perDay;
        int online = 0, withGoods = 0, guaranteed = 0;
        for (const Shop& s : shops) {
            // The same range that the feed reader accepts for ids.
            QVERIFY(s.shopId >= 1 && s.shopId <= 2147483647LL);
            // insert() reports false for a value already there, so this line finds duplicates.
            QVERIFY(ids.insert(s.shopId).second);
            QVERIFY2(nicks.insert(s.nick).second, s.nick.c_str());
            // In UTF-8 the common Chinese characters start at U+4E00, whose first byte is 0xE4.
            // The cast matters because a plain char may be signed and would compare as negative.
            QVERIFY(static_cast<unsigned char>(s.nick[0]) >= 0xE4); // starts with a Chinese character
            QVERIFY(static_cast<unsigned char>(s.shopName[0]) >= 0xE4);
            // Normalizing must change nothing, which proves the text already has its fixed-width
            // form. The comparisons of times as text below depend on that.
            QVERIFY(NormalDateTime(s.openTime) == s.openTime);
            QVERIFY(s.certifiedDate <= s.openDate());
            QVERIFY(s.enteredAt >= s.openTime);
            // Nothing may lie in the future of the moment given: today's shops stop at noon.
            QVERIFY2(s.openTime <= "2026-12-16 12:00:00" && s.enteredAt <= "2026-12-16 12:00:00",
                     s.openTime.c_str());
            // A shop has a baby id exactly when it has goods; either one without the other is an
            // error.
            QCOMPARE(s.babyId.empty(), s.itemCount == 0);
            ++perDay[s.openDate()];
            online += s.online;
            withGoods += s.itemCount > 0;
            guaranteed += s.guaranteed;
        }
        // A day appears in the map only through a shop, so 40 entries mean that no day stayed
        // empty.
        QCOMPARE(int(perDay.size()), 40);
        QCOMPARE(perDay.begin()->first, std::string("2026-11-07"));
        QVERIFY(perDay["2026-12-15"] >= 200);
        QVERIFY(perDay["2026-12-16"] < perDay["2026-12-15"]); // only the morning so far
        const int n = int(shops.size());
        // Wide bands instead of exact counts, so the generator can be tuned while gross errors,
        // such as all shops online, are still found.
        QVERIFY(online > n / 5 && online < n * 3 / 5);
        QVERIFY(withGoods > n / 2 && withGoods < n * 9 / 10);
        QVERIFY(guaranteed > n / 5 && guaranteed < n / 2);
    }

    void demoDataFillsOnceAndCatchesUp()
    {
        // Declared before the stores and so destroyed after them: the database files are closed
        // before their folder is removed.
        QTemporaryDir dir;
        SqliteShopStore store(dir.filePath("demo.db").toStdString());
        std::string error;
        QVERIFY(store.open(error));
        const Days day1 = ParseDate("2026-12-10").value();
        const std::string now = "2026-12-20 09:30:00";
        const int first = FillDemoData(store, day1, now, error);
        // More than 8000 shops, that is over 200 a day on average if the first fill covers 40
        // days.
        QVERIFY(first > 40 * 200);
        // The last day filled is kept in the store. The next call starts from it, so the same day
        // adds nothing and a later day adds just the gap.
        QCOMPARE(store.lastDemoDay(), std::string("2026-12-10"));
        QCOMPARE(FillDemoData(store, day1, now, error), 0);
        // Three days later the missing days are added; the shops already there keep their ids.
        const int later = FillDemoData(store, day1 + std::chrono::days(3), now, error);
        QVERIFY(later > 3 * 200);
        // The old shops are still there: the total is at least the first fill plus 600.
        QVERIFY(store.shopCount() > first + 3 * 200 - 1);
        QCOMPARE(store.lastDemoDay(), std::string("2026-12-13"));

        // A store that holds imported shops gets no demo shops.
        SqliteShopStore other(dir.filePath("other.db").toStdString());
        QVERIFY(other.open(error));
        Shop shop;
        shop.shopId = 1;
        shop.nick = "x";
        shop.openTime = "2026-12-01 00:00:00";
        shop.certifiedDate = "2026-12-01";
        shop.enteredAt = shop.openTime;
        // One imported shop is enough to mark the store as real, and the fill then leaves it
        // alone.
        QCOMPARE(other.importShops({shop}, error), 1);
        QCOMPARE(FillDemoData(other, day1, now, error), 0);
        QCOMPARE(other.shopCount(), 1LL);
    }

    // Borrowers that find every connection lent wait in turn: each connection given back goes to
    // the one that has waited longest, and a connection is made only when none is free.
    void fairPoolServesWaitersInTurn()
    {
        using Pool = FairPool<int>;
        // Atomic because the pool may call the factory on whichever thread is borrowing.
        std::atomic<int> made{0};
        // One place, so a single lease held makes everybody else wait. The limit of 60 seconds is
        // far above what the test needs, so a slow machine does not turn a wait into a timeout.
        Pool pool(1, std::chrono::seconds(60), [&] { return std::make_unique<int>(++made); });
        // Held through a pointer so that the lease can be given back at a chosen moment by
        // reset().
        auto first = std::make_unique<Pool::Lease>(pool.borrow());
        QVERIFY(first->get());
        std::mutex mutex;
        std::vector<int> order;
        std::vector<std::thread> waiters;
        for (int w = 0; w < 4; ++w) {
            waiters.emplace_back([&, w] {
                auto lease = pool.borrow();
                // Declared after the lease, so the lock is released first and the lease given back
                // last. The number is recorded while the connection is still held, hence before
                // the next waiter can get it, and the list shows the true order of service.
                std::lock_guard lock(mutex);
                order.push_back(lease.get() ? w : -1);
            });
            // The next thread starts only once this one is queued. Without this wait the scheduler
            // would decide the order and the check below would mean nothing.
            while (pool.waiting() < w + 1)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        // Sets off the chain: each waiter passes the one connection on to the next when its lease
        // ends.
        first.reset();
        for (auto& waiter : waiters)
            waiter.join();
        QCOMPARE(order, std::vector<int>({0, 1, 2, 3}));
        // All five borrowers shared one connection; the factory ran once.
        QCOMPARE(made.load(), 1);
        QCOMPARE(pool.waiting(), 0);
    }

    // A borrower gets nothing once the wait runs out; a connection that cannot be made, or that
    // broke, leaves its place to the next borrower.
    void fairPoolGivesUpAndRecovers()
    {
        using Pool = FairPool<int>;
        // The factory captures this by reference, so setting it to true later is like the server
        // coming back.
        bool reachable = false;
        Pool pool(1, std::chrono::milliseconds(20),
                  [&] { return reachable ? std::make_unique<int>(7) : nullptr; });
        {
            auto refused = pool.borrow();
            QVERIFY(!refused.get());
            // An empty lease has two causes, and callers can tell them apart: here the connection
            // could not be made, and no wait ran out.
            QVERIFY(!refused.timedOut());
        }
        // The failed attempt has given its place back. Had it kept it, this pool of one could
        // never lend again.
        QCOMPARE(pool.open(), 0);
        reachable = true;
        {
            auto held = pool.borrow();
            QVERIFY(held.get());
            // The only place is taken by this same thread, so nobody can free it and the 20
            // milliseconds must run out.
            auto late = pool.borrow();
            QVERIFY(!late.get());
            QVERIFY(late.timedOut());
            // Takes effect when the lease ends: the connection is thrown away instead of going
            // back into the pool, so the count is 0 after this block.
            held.markBroken();
        }
        QCOMPARE(pool.open(), 0);
        // The lease is a temporary that ends with this statement. Its healthy connection stays in
        // the pool, which the count of 1 below confirms.
        QVERIFY(pool.borrow().get());
        QCOMPARE(pool.open(), 1);
    }
};

// Runs the slots under a QCoreApplication, so no display is needed. The include below is required
// because a class with Q_OBJECT is defined in a source file, and the generated code needs to see
// its full definition first.
QTEST_GUILESS_MAIN(ShopServiceRulesTest)
#include "test_shopservice_rules.moc"
