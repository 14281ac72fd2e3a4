// The pelvanto-service executable tried as an attacker would: other methods than GET on the
// protocol's paths, forged installations, the back office under guessing and framing.
#include "ServiceChild.h"

#include <QTemporaryDir>

using namespace pelvanto;
using namespace pelvanto::test;

namespace {

std::vector<shopservice::Shop> SomeShops(int count)
{
    std::vector<shopservice::Shop> shops;
    for (int i = 1; i <= count; ++i)
        shops.push_back(MakeShop(i, i % 3, i % 24));
    return shops;
}

// A store for one test, with shops in it.
std::string StoreWith(bool postgres, const QTemporaryDir& dir, const std::vector<shopservice::Shop>& shops)
{
    const std::string database = DatabaseFor(postgres, dir);
    if (database.empty())
        return {};
    std::string error;
    auto store = shopservice::OpenStore(database, error);
    if (!store || store->importShops(shops, error) != int(shops.size()))
        return {};
    return database;
}

} // namespace

class ShopServiceAbuseTest : public QObject
{
    Q_OBJECT

private slots:
    void onlyGetReachesTheProtocol_data()
    {
        QTest::addColumn<bool>("postgres");
        QTest::newRow("SQLite") << false;
        QTest::newRow("PostgreSQL") << true;
    }

    // Every other method on the handshake and fetch paths gets 405 before anything is recorded:
    // no installation is registered, no shop is handed out (a HEAD on the fetch used to record
    // the deliveries and send no body). The back office keeps its forms.
    void onlyGetReachesTheProtocol()
    {
        QFETCH(bool, postgres);
        QTemporaryDir dir;
        const std::string database = StoreWith(postgres, dir, SomeShops(40));
        QVERIFY(!database.empty());
        const QString conf = WriteServiceConfig(dir, "access_log = on\n");
        ServiceChild service(database, {"--config", conf});
        QVERIFY(service.port() > 0);
        const std::string who = "00000000000000f1";
        for (const char* method : {"HEAD", "POST", "PUT", "DELETE", "OPTIONS", "PATCH"}) {
            for (const char* path : {shopservice::ShopService::HandshakePath(), shopservice::ShopService::FetchPath()}) {
                const auto reply = Exchange(service.port(), method,
                                            SignedTarget(path, who, FilterKeys(ProgramDate(0), 3, 1, 3, "10")), 30,
                                            {}, std::string(method) == "POST" ? "x=1" : "");
                QVERIFY2(reply.status == 405, (std::string(method) + " " + path + ": " +
                                               std::to_string(reply.status) + " " + reply.failure)
                                                  .c_str());
                QCOMPARE(reply.header("Allow"), std::string("GET"));
            }
        }
        QCOMPARE(int(StoreRows(database, "SELECT id FROM installations").size()), 0);
        QCOMPARE(int(StoreRows(database, "SELECT shop_id FROM deliveries").size()), 0);
        // The same requests as GET do what they do.
        QCOMPARE(SignedHandshake(service.port(), who).status, 200);
        QCOMPARE(RunningService::ShopIds(SignedFetch(service.port(), who, FilterKeys(ProgramDate(0), 3, 1, 3, "10")))
                     .size(),
                 std::size_t(10));
        QCOMPARE(int(StoreRows(database, "SELECT shop_id FROM deliveries").size()), 10);
        // The back office's forms still take POST (closed here: no password is set).
        QCOMPARE(Exchange(service.port(), "POST", "/admin/login", 30, {}, "password=x").status, 403);
    }
};

QTEST_GUILESS_MAIN(ShopServiceAbuseTest)
#include "test_shopservice_abuse.moc"
