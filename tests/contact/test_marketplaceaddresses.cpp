/*
 * Checks the addresses that MarketplaceAddresses builds from the hosts given to its constructor,
 * and the way back from a storefront address to the shop id. Each test makes its own object, so no
 * state is shared.
 */
#include "contact/MarketplaceAddresses.h"

#include <QTest>

using pelvanto::contact::MarketplaceAddresses;

class MarketplaceAddressesTest : public QObject
{
    Q_OBJECT

private slots:
    void addressForms()
    {
        // The first host ends up in the shop and home addresses, the second in the status
        // endpoint; the third appears in none of the addresses compared here.
        const MarketplaceAddresses a(
            {QStringLiteral("taobao.com"), QStringLiteral("amos.example.com"), QStringLiteral("tmall.com")});
        QCOMPARE(a.SecureStorefrontUrl(QStringLiteral("123")), QStringLiteral("https://shop123.taobao.com"));
        QCOMPARE(a.PlainStorefrontUrl(QStringLiteral("123")), QStringLiteral("http://shop123.taobao.com"));
        QCOMPARE(a.LookupAddress(QStringLiteral("123")), QStringLiteral("shop123.taobao.com/search.htm"));
        QCOMPARE(a.HomePage(), QStringLiteral("www.taobao.com"));
        QCOMPARE(
            a.OnlineStatusEndpoint(),
            QStringLiteral("http://amos.example.com/realonline.aw?v=2abcd&site=cntaobao&s=1&charset=utf-8"));
    }

    void shopIdRoundTrip_data()
    {
        QTest::addColumn<QString>("url");
        QTest::addColumn<QString>("id");
        QTest::newRow("secure form") << "https://shop57301.taobao.com"
                                     << "57301";
        QTest::newRow("domain inside the id is kept") << "https://shop1.taobao.com.taobao.com"
                                                      << "1.taobao.com";
        QTest::newRow("plain form keeps its scheme") << "http://shop9.taobao.com"
                                                     << "http://shop9";
    }
    void shopIdRoundTrip()
    {
        QFETCH(QString, url);
        QFETCH(QString, id);
        const MarketplaceAddresses a({QStringLiteral("taobao.com"), {}, {}});
        QCOMPARE(a.ShopIdFromSecureStorefrontUrl(url), id);
    }
};

QTEST_GUILESS_MAIN(MarketplaceAddressesTest)
#include "test_marketplaceaddresses.moc"
