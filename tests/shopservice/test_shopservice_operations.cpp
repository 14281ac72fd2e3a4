// The pelvanto-service executable as an operator runs it: the zone it keeps whatever the host's,
// the settings it refuses to start with.
#include "ServiceChild.h"

#include <QDateTime>
#include <QFile>
#include <QTemporaryDir>
#include <QTimeZone>

using namespace pelvanto;
using namespace pelvanto::test;

namespace {

// "2019-03-01 08:05:07" as a moment in the zone; invalid when it is no such text.
QDateTime InZone(const std::string& text, const QTimeZone& zone)
{
    QDateTime moment = QDateTime::fromString(QString::fromStdString(text), QStringLiteral("yyyy-MM-dd HH:mm:ss"));
    moment.setTimeZone(zone);
    return moment;
}

QString Describe(const std::string& text, const QDateTime& from, const QDateTime& to)
{
    return QString::fromStdString(text) + QStringLiteral(" not between ") +
           from.toString(Qt::ISODate) + QStringLiteral(" and ") + to.toString(Qt::ISODate);
}

} // namespace

class ShopServiceOperationsTest : public QObject
{
    Q_OBJECT

private slots:
    void keepsItsZoneWhateverTheHosts_data()
    {
        QTest::addColumn<bool>("postgres");
        QTest::addColumn<QString>("hostZone");   // the service's TZ
        QTest::addColumn<QString>("setting");    // time_zone, empty for the default
        QTest::addColumn<QString>("zoneName");   // the zone every date must be in
        for (const bool postgres : {false, true}) {
            const char* store = postgres ? "PostgreSQL" : "SQLite";
            QTest::addRow("%s: UTC host, default zone", store)
                << postgres << "UTC" << QString() << "Asia/Shanghai";
            QTest::addRow("%s: Tokyo host, New York set", store)
                << postgres << "Asia/Tokyo" << "America/New_York" << "America/New_York";
        }
    }

    // now_time, the day a fetch takes as today (the random-days window), the installation's first
    // and last contact and the delivery's time and day are all in the service's zone, checked
    // against Qt's own zone data, whatever zone the host runs in.
    void keepsItsZoneWhateverTheHosts()
    {
        QFETCH(bool, postgres);
        QFETCH(QString, hostZone);
        QFETCH(QString, setting);
        QFETCH(QString, zoneName);
        const QTimeZone zone(zoneName.toLatin1());
        QVERIFY(zone.isValid());
        QTemporaryDir dir;
        const std::string database = DatabaseFor(postgres, dir);
        QVERIFY(!database.empty());

        // The zone's day changing while the test runs would move "today": then run it again.
        for (int attempt = 0; attempt < 2; ++attempt) {
            const QDate today = QDateTime::currentDateTimeUtc().toTimeZone(zone).date();
            {
                std::string error;
                auto store = shopservice::OpenStore(database, error);
                QVERIFY2(store, error.c_str());
                // Shops of the zone's today and of its yesterday.
                std::vector<shopservice::Shop> shops;
                for (int i = 0; i < 6; ++i) {
                    auto shop = MakeShop(700 + attempt * 10 + i, 0);
                    const QDate day = i < 3 ? today : today.addDays(-1);
                    shop.openTime = day.toString(Qt::ISODate).toStdString() + " 00:30:00";
                    shop.certifiedDate = shop.openTime.substr(0, 10);
                    shops.push_back(shop);
                }
                QCOMPARE(store->importShops(shops, error), 6);
            }
            const QString conf = WriteServiceConfig(
                dir, setting.isEmpty() ? "access_log = off\n"
                                       : ("access_log = off\ntime_zone = " + setting.toStdString() + "\n").c_str());
            QVERIFY(!conf.isEmpty());
            ServiceChild service(database, {"--config", conf}, 0, -1, {"TZ=" + hostZone});
            QVERIFY(service.port() > 0);

            char id[17];
            std::snprintf(id, sizeof id, "%016x", 0x2e0 + attempt);
            const QDateTime before = QDateTime::currentDateTimeUtc().addSecs(-1);
            const auto hello = SignedHandshake(service.port(), id);
            // The random-days window of one day: the zone's today alone.
            const auto fetched = SignedFetch(service.port(), id, FilterKeys(ProgramDate(0), 3, 5, 1, "100"));
            const QDateTime after = QDateTime::currentDateTimeUtc().addSecs(1);
            if (after.toTimeZone(zone).date() != today && attempt == 0)
                continue;

            QCOMPARE(hello.status, 200);
            const std::string now = hello.json["data"][0].value("now_time", std::string());
            const QDateTime moment = InZone(now, zone);
            QVERIFY2(moment >= before && moment <= after, qPrintable(Describe(now, before, after)));

            auto ids = RunningService::ShopIds(fetched);
            std::sort(ids.begin(), ids.end());
            const long long first = 700 + attempt * 10;
            QCOMPARE(ids, (std::vector<long long>{first, first + 1, first + 2}));

            const auto contact = StoreRows(database, "SELECT first_seen, last_seen FROM installations WHERE id = '" +
                                                         std::string(id) + "'");
            QCOMPARE(int(contact.size()), 1);
            for (const std::string& text : contact[0]) {
                const QDateTime at = InZone(text, zone);
                QVERIFY2(at >= before && at <= after, qPrintable(Describe(text, before, after)));
            }
            const auto delivered = StoreRows(
                database, "SELECT delivered_at, day FROM deliveries WHERE installation_id = '" + std::string(id) + "'");
            QCOMPARE(int(delivered.size()), 3);
            for (const auto& row : delivered) {
                const QDateTime at = InZone(row[0], zone);
                QVERIFY2(at >= before && at <= after, qPrintable(Describe(row[0], before, after)));
                QCOMPARE(QString::fromStdString(row[1]), at.date().toString(Qt::ISODate));
            }
            return;
        }
        QFAIL("the zone's day changed twice during the test");
    }

    void reimportKeepsTheFirstEntryTime_data()
    {
        QTest::addColumn<bool>("postgres");
        QTest::newRow("SQLite") << false;
        QTest::newRow("PostgreSQL") << true;
    }
    // A shop fed again (corrected name, new state) keeps the moment it was first entered: the
    // 录入时间 order and the back office's history stay true. Its other fields are updated.
    void reimportKeepsTheFirstEntryTime()
    {
        QFETCH(bool, postgres);
        QTemporaryDir dir;
        const std::string database = DatabaseFor(postgres, dir);
        QVERIFY(!database.empty());
        auto feed = [&](const QByteArray& lines) {
            QFile file(dir.filePath(QStringLiteral("feed.jsonl")));
            if (!file.open(QIODevice::WriteOnly) || file.write(lines) != lines.size())
                return -2;
            file.close();
            return RunService({"import", "--database", QString::fromStdString(database), file.fileName()});
        };
        QCOMPARE(feed("{\"shop_id\":51,\"shop_user_nick\":\"店一\",\"shop_add_time\":\"2024-5-1 9:00\","
                      "\"entered_at\":\"2024-5-1 10:00:00\"}\n"
                      "{\"shop_id\":52,\"shop_user_nick\":\"店二\",\"shop_add_time\":\"2024-5-1 9:30\"}\n"),
                 0);
        const auto first = StoreRows(database, "SELECT shop_id, entered_at FROM shops ORDER BY shop_id");
        QCOMPARE(int(first.size()), 2);
        QCOMPARE(first[0][1], std::string("2024-05-01 10:00:00"));
        QCOMPARE(feed("{\"shop_id\":51,\"shop_user_nick\":\"店一改\",\"shop_add_time\":\"2024-5-1 9:00\","
                      "\"entered_at\":\"2024-6-9 10:00:00\"}\n"
                      "{\"shop_id\":52,\"shop_user_nick\":\"店二改\",\"shop_add_time\":\"2024-5-1 9:30\"}\n"),
                 0);
        const auto again = StoreRows(database, "SELECT shop_id, entered_at, nick FROM shops ORDER BY shop_id");
        QCOMPARE(int(again.size()), 2);
        QCOMPARE(again[0][1], first[0][1]);
        QCOMPARE(again[1][1], first[1][1]);
        QCOMPARE(again[0][2], std::string("店一改"));
        QCOMPARE(again[1][2], std::string("店二改"));
    }

    void refusesToStartWith_data()
    {
        QTest::addColumn<QString>("listen");
        QTest::addColumn<QString>("settings");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("message"); // in what it writes on standard error
        QTest::newRow("an unknown time zone") << "127.0.0.1:0"
                                              << "time_zone = Asia/Peking\n" << 2 << "time_zone";
        QTest::newRow("a shoper the program would send unescaped")
            << "127.0.0.1:0"
            << "shoper = a&b=c\n" << 2 << "shoper";
        QTest::newRow("a software name with ?") << "127.0.0.1:0"
                                                << "software = 新店宝?\n" << 2 << "software";
        QTest::newRow("a public host that is a URL")
            << "127.0.0.1:0"
            << "public_hosts = https://a.example.com/\n" << 2 << "public_hosts";
        // Clients would be sent to 0.0.0.0, that is, to their own machine.
        QTest::newRow("every address without public hosts") << "0.0.0.0:0" << "" << 1 << "public_hosts";
        QTest::newRow("an outside address without public hosts") << "[::]:0" << "" << 1 << "public_hosts";
    }
    void refusesToStartWith()
    {
        QFETCH(QString, listen);
        QFETCH(QString, settings);
        QFETCH(int, status);
        QFETCH(QString, message);
        QTemporaryDir dir;
        const QString conf = WriteServiceConfig(dir, settings.toUtf8().constData());
        QVERIFY(!conf.isEmpty());
        QByteArray out, err;
        QCOMPARE(RunService({"--listen", listen, "--database", dir.filePath("x.db"), "--config", conf}, &out, &err),
                 status);
        QVERIFY2(err.contains(message.toUtf8()), err.constData());
        QVERIFY(!out.contains("listening"));
    }

    // With public hosts, every address may be listened on; the handshake names those hosts.
    void listensEverywhereWithPublicHosts()
    {
        QTemporaryDir dir;
        const QString conf = WriteServiceConfig(dir, "public_hosts = shops.example.com:8443\naccess_log = off\n");
        QVERIFY(!conf.isEmpty());
        QProcess p;
        p.start(QStringLiteral(PELVANTO_SERVICE_EXECUTABLE),
                {"--listen", "0.0.0.0:0", "--database", dir.filePath("x.db"), "--config", conf});
        QVERIFY(p.waitForStarted(10000));
        for (int i = 0; i < 300 && !p.canReadLine(); ++i)
            p.waitForReadyRead(100);
        const QString line = QString::fromUtf8(p.readLine()).trimmed();
        const int port = line.section(QLatin1Char(':'), -1).toInt();
        QVERIFY2(port > 0, qPrintable(line));
        const auto hello = SignedHandshake(port, "00000000000000e1");
        p.terminate();
        QVERIFY(p.waitForFinished(10000));
        QCOMPARE(hello.json["data"][0].value("name", std::string()), std::string("shops.example.com:8443"));
    }
};

QTEST_GUILESS_MAIN(ShopServiceOperationsTest)
#include "test_shopservice_operations.moc"
