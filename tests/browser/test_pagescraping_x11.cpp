#include "browser/BrowserScraping.h"
#include "browser/EmbeddedBrowser.h"
#include "browser/ShopPageReader.h"
#include "core/ProgramState.h"
#include "support/LoopbackServer.h"
#include "support/ShopPages.h"
#include "lists/ReportListModel.h"

#include <QApplication>
#include <QTest>
#include <QWebEngineProfile>

#include <memory>

using namespace pelvanto;
using namespace pelvanto::test::shoppages;
using browser::BrowserScraping;
using browser::EmbeddedBrowser;
using test::LoopbackServer;
using lists::ReportListModel;

namespace {

// Column numbers in the model built from ShopListColumns; they must agree with the order of the
// columns there.
constexpr int Account = 1;
constexpr int ShopId = 5;
constexpr int Name = 8;
constexpr int Protection = 9;
constexpr int Items = 10;
constexpr int LookupTimeLimitMs = 3000;
constexpr int WaitMs = 30000;

const QString TmallDomain = QStringLiteral("tmall.com");

// Shop N's search page at shopN.localhost:PORT/search.htm.
LoopbackServer::Reply Route(const LoopbackServer::Request& request)
{
    const int shop = ShopNumber(request);
    // Shops 6 and 14 answer differently by path: the search page only opens /real.htm, and that
    // page carries the facts. The other shops ignore the path.
    const bool search = request.target == "/search.htm";
    const QString keeper = QStringLiteral("keeper%1").arg(shop);
    switch (shop) {
    case 1:
        return Html(Preformatted(PersonalText(keeper, QStringLiteral("一号小店"), 37, true, true)));
    case 2:
        return Html(Preformatted(PersonalText(keeper, QStringLiteral("二号小店"), 0, false, false)));
    case 3:
        return Html(Preformatted(
            BusinessText(keeper, QStringLiteral("三号公司店"), 1024, QStringLiteral("1000.00"))));
    case 4:
        return Html(Preformatted(TmallText(keeper, TmallDomain)));
    case 5: // the facts arrive by script after the load
        // The delay of 1200 lies between the reread delays 800 and 1600 set in init, so this shop
        // can be filled only if the reader keeps trying after its first reads.
        return Html(LateText(PersonalText(keeper, QStringLiteral("五号小店"), 5, true, true), 1200));
    case 6: // the search page opens the real one in a new window
        if (search)
            return Html("<html><body><p>跳转中</p><script>window.open('/real.htm');</script></body></html>");
        return Html(Preformatted(PersonalText(keeper, QStringLiteral("六号小店"), 6, true, true)));
    case 7: // never matches
        return Html(Preformatted(QStringLiteral("这家店铺不存在\n\n请返回首页")));
    case 8: // a 404 that shows the shop all the same
        return Html(Preformatted(PersonalText(keeper, QStringLiteral("八号小店"), 8, true, false)), 404);
    case 9: // the keeper in other letter case
        // The list holds keeper9, so this row is filled only if the names are compared without
        // regard to case.
        return Html(
            Preformatted(PersonalText(QStringLiteral("KEEPER9"), QStringLiteral("九号小店"), 9, true, true)));
    case 10: // somebody else's shop
        return Html(Preformatted(
            PersonalText(QStringLiteral("somebody"), QStringLiteral("十号小店"), 10, true, true)));
    case 11: { // the connection drops
        LoopbackServer::Reply reply;
        reply.closeWithoutAnswer = true;
        return reply;
    }
    case 12: // a business shop without a qualification
        return Html(Preformatted(BusinessText(keeper, QStringLiteral("十二号公司店"), 12, QString())));
    case 13: { // megabytes of openers without closers
        // Static, so the large body is built at the first request and reused for later ones.
        static const QByteArray hostile = Preformatted(HostileText(2 * 1024 * 1024));
        return Html(hostile);
    }
    case 14: // a link that asks for a new window, followed by script
        if (search)
            return Html("<html><body><a id='go' href='/real.htm' target='_blank'>go</a>"
                        "<script>document.getElementById('go').click();</script></body></html>");
        return Html(Preformatted(PersonalText(keeper, QStringLiteral("十四号小店"), 14, false, true)));
    default:
        return Html("<html><body>unknown</body></html>", 404);
    }
}

} // namespace

class TestPageScraping : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void cleanup();

    void chainFillsEveryKindOfShopPage();
    void chainEndsWithoutAFill_data();
    void chainEndsWithoutAFill();
    void builtInBrowserFillsTheVisitedRow_data();
    void builtInBrowserFillsTheVisitedRow();
    void hostilePageFillsNothingAndLeavesTheBoxUsable();

private:
    int addShop(int shop, const QString& account = QString());
    // Shop 3 on port 40000 gives "shop3.localhost:40000/search.htm". Navigate adds the missing
    // scheme.
    QString address(int shop) const
    {
        return QStringLiteral("shop%1.localhost:%2/search.htm").arg(shop).arg(m_server->port());
    }
    int requestsFor(int shop) const;

    QWebEngineProfile* m_profile = nullptr;
    std::unique_ptr<LoopbackServer> m_server;
    std::unique_ptr<QWidget> m_window;
    EmbeddedBrowser* m_lookup = nullptr;
    EmbeddedBrowser* m_side = nullptr;
    std::unique_ptr<ProgramState> m_state;
    std::unique_ptr<ReportListModel> m_list;
    std::unique_ptr<BrowserScraping> m_scraping;
    int m_trims = 0;
};

void TestPageScraping::initTestCase()
{
    m_profile = new QWebEngineProfile;
    m_profile->setHttpCacheType(QWebEngineProfile::NoCache);
    m_server = std::make_unique<LoopbackServer>(&Route);
    QVERIFY(m_server->isListening());
}

void TestPageScraping::cleanupTestCase()
{
    m_server.reset();
    delete m_profile;
}

void TestPageScraping::init()
{
    // The server is shared by all tests, while window, boxes, state, list and scraping are made
    // anew, so its requests must be cleared for requestsFor to count from zero.
    m_server->clearRequests();
    m_window = std::make_unique<QWidget>();
    m_window->resize(900, 600);
    // Sizes as in the main window: the lookup box is small, the built-in browser a strip.
    m_side = new EmbeddedBrowser(m_profile, m_window.get());
    m_side->setGeometry(0, 0, 238, 584);
    m_lookup = new EmbeddedBrowser(m_profile, m_window.get());
    m_lookup->setGeometry(300, 306, 119, 142);
    m_window->show();
    QVERIFY(QTest::qWaitForWindowExposed(m_window.get()));

    m_state = std::make_unique<ProgramState>();
    m_list = std::make_unique<ReportListModel>(ReportListModel::ShopListColumns());
    m_trims = 0;
    // The scraping object gets references to the state, the list and both boxes, so these have to
    // exist first and outlive it. The localhost host with the server's port makes the lookups end
    // up at the loopback server.
    m_scraping = std::make_unique<BrowserScraping>(
        *m_state, *m_list,
        contact::MarketplaceConfig{QStringLiteral("localhost:%1").arg(m_server->port()), QString(),
                                   TmallDomain},
        *m_lookup, *m_side, [this] { ++m_trims; });
    // Time limit and reread delays are shortened before any page is loaded, to keep the cases
    // without a match from taking long.
    m_scraping->scraper().setLookupTimeLimit(LookupTimeLimitMs);
    m_scraping->lookupReader().setRereadDelays({300, 800, 1600, 3000});
    m_scraping->sideReader().setRereadDelays({300, 800, 1600, 3000});
}

void TestPageScraping::cleanup()
{
    // Reset first, while the boxes it refers to still exist; the window then deletes both boxes.
    m_scraping.reset();
    m_window.reset();
}

// Appends a row and returns its index. Without an account the row gets keeperN, the name that
// Route puts on shop N's page, so that page and row belong together.
int TestPageScraping::addShop(int shop, const QString& account)
{
    const int row = m_list->addRow();
    m_list->setCell(row, Account, account.isEmpty() ? QStringLiteral("keeper%1").arg(shop) : account);
    m_list->setCell(row, ShopId, QString::number(shop));
    return row;
}

int TestPageScraping::requestsFor(int shop) const
{
    int count = 0;
    for (const LoopbackServer::Request& request : m_server->requests())
        count += ShopNumber(request) == shop ? 1 : 0;
    return count;
}

void TestPageScraping::chainFillsEveryKindOfShopPage()
{
    // A row without an account and a row already filled are passed over.
    m_list->setCell(m_list->addRow(), ShopId, QStringLiteral("7"));
    const int filled = addShop(7);
    m_list->setCell(filled, Protection, QStringLiteral("未消保"));
    for (int shop : {1, 2, 3, 5, 6, 8, 9, 14})
        addShop(shop);
    const int topLevels = QApplication::topLevelWidgets().size();

    m_scraping->QueryShopsClicked();
    QCOMPARE(m_state->BusyFlag(), 1);
    QTRY_COMPARE_WITH_TIMEOUT(m_state->BusyFlag(), 0, WaitMs);

    struct Expected
    {
        int row;
        QString name;
        QString protection;
        QString items;
    };
    const QList<Expected> expected{
        {2, QStringLiteral("一号小店"), QStringLiteral("已消保"), QStringLiteral("37")},
        {3, QStringLiteral("二号小店"), QStringLiteral("未消保"), QStringLiteral("0")},
        {4, QStringLiteral("三号公司店"), QStringLiteral("1000.00元"), QStringLiteral("1024")},
        {5, QStringLiteral("五号小店"), QStringLiteral("已消保"), QStringLiteral("5")},
        {6, QStringLiteral("六号小店"), QStringLiteral("已消保"), QStringLiteral("6")},
        {7, QStringLiteral("八号小店"), QStringLiteral("未消保"), QStringLiteral("8")},
        {8, QStringLiteral("九号小店"), QStringLiteral("已消保"), QStringLiteral("9")},
        {9, QStringLiteral("十四号小店"), QStringLiteral("已消保"), QStringLiteral("14")},
    };
    for (const Expected& e : expected) {
        QCOMPARE(m_list->cell(e.row, Name), e.name);
        QCOMPARE(m_list->cell(e.row, Protection), e.protection);
        QCOMPARE(m_list->cell(e.row, Items), e.items);
    }
    QCOMPARE(m_list->cell(0, Name), QString());
    QCOMPARE(m_list->cell(1, Name), QString());
    QCOMPARE(requestsFor(7), 0);
    QCOMPARE(m_scraping->scraper().steps(), 8); // one step per fill
    QVERIFY(m_trims >= 8);
    // The pages' new windows opened in the lookup box itself.
    QCOMPARE(QApplication::topLevelWidgets().size(), topLevels);
    QCOMPARE(m_lookup->Address(), QStringLiteral("http://%1/real.htm").arg(address(14).section('/', 0, 0)));
}

void TestPageScraping::chainEndsWithoutAFill_data()
{
    QTest::addColumn<int>("shop");
    QTest::addColumn<int>("limitMs"); // the lookup time limit
    QTest::addColumn<bool>("trims");  // the page re-arms the memory-trim timer
    QTest::addColumn<bool>("again");  // press "查询店铺" once more afterwards

    QTest::newRow("page that never matches") << 7 << LookupTimeLimitMs << true << true;
    QTest::newRow("Tmall shop") << 4 << LookupTimeLimitMs << false << false;
    QTest::newRow("somebody else's shop") << 10 << LookupTimeLimitMs << true << false;
    QTest::newRow("business without qualification") << 12 << LookupTimeLimitMs << true << false;
    // A failed load ends the chain at once, long before the time limit.
    QTest::newRow("connection drops") << 11 << 10 * WaitMs << true << false;
}

void TestPageScraping::chainEndsWithoutAFill()
{
    QFETCH(int, shop);
    QFETCH(int, limitMs);
    QFETCH(bool, trims);
    QFETCH(bool, again);

    m_scraping->scraper().setLookupTimeLimit(limitMs);
    addShop(shop);
    addShop(1);
    m_scraping->QueryShopsClicked();
    QTRY_VERIFY_WITH_TIMEOUT(requestsFor(shop) > 0, WaitMs);
    QTRY_COMPARE_WITH_TIMEOUT(m_state->BusyFlag(), 0, WaitMs);
    // Nothing retries the row, and the chain does not go on to the next one: once the lookup box
    // has settled (no load, read or re-read left), nothing has.
    QTRY_VERIFY_WITH_TIMEOUT(m_scraping->lookupReader().isIdle(), WaitMs);
    QVERIFY(!m_scraping->scraper().chainRunning());
    QCOMPARE(m_list->cell(0, Protection), QString());
    QCOMPARE(m_list->cell(1, Protection), QString());
    QCOMPARE(requestsFor(1), 0);
    QCOMPARE(m_trims > 0, trims);
    if (!again)
        return;

    // Pressing again starts over from the top, which reaches the same row first.
    m_server->clearRequests();
    m_scraping->QueryShopsClicked();
    QTRY_VERIFY_WITH_TIMEOUT(requestsFor(shop) > 0, WaitMs);
    QTRY_COMPARE_WITH_TIMEOUT(m_state->BusyFlag(), 0, WaitMs);
}

void TestPageScraping::builtInBrowserFillsTheVisitedRow_data()
{
    QTest::addColumn<int>("shop");
    QTest::addColumn<QString>("name"); // empty: nothing is filled

    QTest::newRow("personal shop") << 2 << QStringLiteral("二号小店");
    QTest::newRow("facts late by script") << 5 << QStringLiteral("五号小店");
    QTest::newRow("new window opens in place") << 14 << QStringLiteral("十四号小店");
    QTest::newRow("Tmall shop") << 4 << QString();
}

void TestPageScraping::builtInBrowserFillsTheVisitedRow()
{
    QFETCH(int, shop);
    QFETCH(QString, name);

    addShop(1);
    const int row = addShop(shop);
    const int topLevels = QApplication::topLevelWidgets().size();
    // As the visit action does: navigate, then remember the row.
    m_side->Navigate(address(shop));
    m_scraping->scraper().RememberVisit(row);

    if (name.isEmpty()) {
        QTRY_VERIFY_WITH_TIMEOUT(requestsFor(shop) > 0, WaitMs);
        // The page has loaded and been read as often as the reader reads a page; nothing is due.
        QTRY_VERIFY_WITH_TIMEOUT(m_side->FinishedAddress().toString().contains(address(shop)) &&
                                     m_scraping->sideReader().isIdle(),
                                 WaitMs);
        QCOMPARE(m_list->cell(row, Name), QString());
        QCOMPARE(m_trims, 0);
    } else {
        QTRY_COMPARE_WITH_TIMEOUT(m_list->cell(row, Name), name, WaitMs);
        QVERIFY(m_trims > 0);
    }
    QCOMPARE(m_list->cell(0, Name), QString());
    QCOMPARE(m_state->BusyFlag(), 0);
    QCOMPARE(QApplication::topLevelWidgets().size(), topLevels);
}

void TestPageScraping::hostilePageFillsNothingAndLeavesTheBoxUsable()
{
    const int hostileRow = addShop(13);
    const int row = addShop(2);
    m_side->Navigate(address(13));
    m_scraping->scraper().RememberVisit(hostileRow);
    QCOMPARE(m_scraping->scraper().visitNick(), QStringLiteral("keeper13"));
    // The page is read (each read re-arms the timer) and matches nothing.
    QTRY_VERIFY_WITH_TIMEOUT(m_trims > 0, 3 * WaitMs);
    QCOMPARE(m_list->cell(hostileRow, Protection), QString());

    // The next page in the same box is read as usual.
    m_side->Navigate(address(2));
    m_scraping->scraper().RememberVisit(row);
    QCOMPARE(m_scraping->scraper().visitNick(), QStringLiteral("keeper2"));
    QTRY_COMPARE_WITH_TIMEOUT(m_list->cell(row, Name), QStringLiteral("二号小店"), WaitMs);
    QCOMPARE(m_list->cell(hostileRow, Protection), QString());
}

int main(int argc, char** argv)
{
    // Qt takes this attribute into account when the application object is constructed, so it has
    // to come before the next line.
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QApplication app(argc, argv);
    TestPageScraping test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "test_pagescraping_x11.moc"
