#include "browser/scraping/PageScraper.h"
#include "browser/scraping/ShopPageFacts.h"
#include "core/ProgramState.h"
#include "lists/ReportListModel.h"
#include "lists/ShopListSorting.h"

#include <QSignalSpy>
#include <QTest>

using namespace pelvanto;
using browser::scraping::PageScraper;
using browser::scraping::ShopPageFacts;
using lists::ReportListModel;

namespace {

// Column positions as cell() and setCell() take them. They have to agree with the order that
// ReportListModel::ShopListColumns() sets up, or the tests read and write the wrong cells.
constexpr int Account = 1;
constexpr int ShopId = 5;
constexpr int Name = 8;
constexpr int Protection = 9;
constexpr int Items = 10;

// Gives facts complete enough to fill a row, so a test spoils just the one field it is about. The
// keeper has no default because it decides which remembered account the page matches.
ShopPageFacts Facts(const QString& keeper, const QString& name = QStringLiteral("小店"))
{
    ShopPageFacts facts;
    facts.keeper = keeper;
    facts.itemCount = QStringLiteral("37");
    facts.countFound = true;
    facts.shopName = name;
    facts.nameFound = true;
    facts.protection = QStringLiteral("已消保");
    facts.protectionFound = true;
    return facts;
}

} // namespace

class TestPageScraper : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void nothingQualifies_data();
    void nothingQualifies();
    void chainWalksQualifyingRows();
    void fillNeedsAllFactsAndTheRowsAccount_data();
    void fillNeedsAllFactsAndTheRowsAccount();
    void tmallPageDoesNothing();
    void chainStopsAfterTwentyOneFills();
    void pageThatNeverMatchesEndsTheChain();
    void failedLoadEndsTheChain();
    void builtInBrowserFillsTheVisitedRow();
    void factsStayWithTheirShop_data();
    void factsStayWithTheirShop();

private:
    int addShop(const QString& account, const QString& shopId, const QString& protection = QString());
    void makeScraper();
    // Remembers a row as the visit action does.
    void visit(int row) { m_scraper->RememberVisit(row); }

    // The scraper is built with references to the state and the list, so it is declared after
    // them: members are destroyed in reverse order and it goes first.
    std::unique_ptr<ProgramState> m_state;
    std::unique_ptr<ReportListModel> m_list;
    std::unique_ptr<PageScraper> m_scraper;
    // Requested addresses in order. Nothing is loaded, so a chain stands still until the test
    // reports a page or a failure, or the time limit passes.
    QStringList m_navigated;
    int m_lookupStops = 0;
    int m_sideStops = 0;
    int m_trims = 0;
};

// Qt Test calls this before each test function and again for each data row, so counters and list
// start empty every time.
void TestPageScraper::init()
{
    m_state = std::make_unique<ProgramState>();
    m_list = std::make_unique<ReportListModel>(ReportListModel::ShopListColumns());
    m_navigated.clear();
    m_lookupStops = m_sideStops = m_trims = 0;
    makeScraper();
}

// Drops the scraper before the next init() replaces the state and list it refers to.
void TestPageScraper::cleanup()
{
    m_scraper.reset();
}

void TestPageScraper::makeScraper()
{
    // The lambdas capture this and write to members, which is fine because the scraper never
    // outlives the fixture that owns it.
    PageScraper::Actions actions;
    actions.navigateLookup = [this](const QString& address) { m_navigated << address; };
    actions.stopLookup = [this] { ++m_lookupStops; };
    actions.stopSide = [this] { ++m_sideStops; };
    actions.armMemoryTrim = [this] { ++m_trims; };
    // With taobao.com as the first domain, a row whose shop ID is 3 leads to the address
    // shop3.taobao.com/search.htm, which the tests below compare literally.
    m_scraper = std::make_unique<PageScraper>(
        *m_state, *m_list,
        contact::MarketplaceConfig{QStringLiteral("taobao.com"), QString(), QStringLiteral("tmall.com")},
        std::move(actions));
}

int TestPageScraper::addShop(const QString& account, const QString& shopId, const QString& protection)
{
    const int row = m_list->addRow();
    m_list->setCell(row, Account, account);
    m_list->setCell(row, ShopId, shopId);
    m_list->setCell(row, Protection, protection);
    return row;
}

void TestPageScraper::nothingQualifies_data()
{
    // The two lists run in parallel, one entry per row. In the second case rows 0 and 2 drop out
    // by their protection text and row 1 by its missing account.
    QTest::addColumn<QStringList>("accounts");
    QTest::addColumn<QStringList>("protections");

    QTest::newRow("empty list") << QStringList() << QStringList();
    QTest::newRow("every row has a protection text or no account")
        << QStringList{"a", "", "c"} << QStringList{"已消保", "", "未消保"};
}

void TestPageScraper::nothingQualifies()
{
    QFETCH(QStringList, accounts);
    QFETCH(QStringList, protections);
    for (int i = 0; i < accounts.size(); ++i)
        addShop(accounts.at(i), QString::number(100 + i), protections.at(i));

    // The spy has to exist before the click: a chain with nothing to look up ends inside
    // QueryShopsClicked() itself, and a spy records only what is emitted after its construction.
    QSignalSpy ended(m_scraper.get(), &PageScraper::chainEnded);
    m_scraper->QueryShopsClicked();
    QCOMPARE(m_navigated, QStringList());
    QCOMPARE(m_state->BusyFlag(), 0);
    QCOMPARE(ended.count(), 1);
    QVERIFY(!m_scraper->chainRunning());

    // The end of a chain leaves an online check that still runs busy.
    m_state->OnlineCheckActive = true;
    m_scraper->QueryShopsClicked();
    QVERIFY(!m_scraper->chainRunning());
    QCOMPARE(m_state->BusyFlag(), 1);
}

void TestPageScraper::chainWalksQualifyingRows()
{
    addShop(QStringLiteral("done"), QStringLiteral("1"), QStringLiteral("未消保"));
    addShop(QString(), QStringLiteral("2"));
    addShop(QStringLiteral("Keeper3"), QStringLiteral("3"));
    addShop(QStringLiteral("keeper4"), QStringLiteral("4"));

    m_scraper->QueryShopsClicked();
    QCOMPARE(m_state->BusyFlag(), 1);
    QCOMPARE(m_navigated, QStringList{QStringLiteral("shop3.taobao.com/search.htm")});
    QCOMPARE(m_scraper->lookupRow(), 2);
    QCOMPARE(m_scraper->lookupNick(), QStringLiteral("Keeper3"));
    QCOMPARE(m_scraper->pendingLookupAddress(), QStringLiteral("shop3.taobao.com/search.htm"));

    // The keeper is shown in other letter case: the row is filled, the next row's page requested.
    QVERIFY(m_scraper->LookupPageRead(Facts(QStringLiteral("keeper3"), QStringLiteral("三号店"))));
    QCOMPARE(m_list->cell(2, Name), QStringLiteral("三号店"));
    QCOMPARE(m_list->cell(2, Protection), QStringLiteral("已消保"));
    QCOMPARE(m_list->cell(2, Items), QStringLiteral("37"));
    QCOMPARE(m_lookupStops, 1);
    QCOMPARE(m_trims, 1);
    QCOMPARE(m_scraper->steps(), 1);
    QCOMPARE(m_navigated.constLast(), QStringLiteral("shop4.taobao.com/search.htm"));
    QCOMPARE(m_scraper->lookupRow(), 3);

    // A late notification of the older page does not match the newly remembered account.
    QVERIFY(!m_scraper->LookupPageRead(Facts(QStringLiteral("keeper3"))));
    QCOMPARE(m_list->cell(3, Name), QString());

    QSignalSpy ended(m_scraper.get(), &PageScraper::chainEnded);
    QVERIFY(m_scraper->LookupPageRead(Facts(QStringLiteral("keeper4"))));
    QCOMPARE(m_navigated.size(), 2);
    QCOMPARE(ended.count(), 1);
    QCOMPARE(m_state->BusyFlag(), 0);
    QCOMPARE(m_list->cell(0, Name), QString());
}

void TestPageScraper::fillNeedsAllFactsAndTheRowsAccount_data()
{
    QTest::addColumn<ShopPageFacts>("facts");
    QTest::addColumn<bool>("fills");

    // Each failing case starts again from complete facts, so exactly one condition is missing. The
    // capital K also differs from the row's "keeper", which shows that letter case does not
    // prevent a fill.
    ShopPageFacts facts = Facts(QStringLiteral("Keeper"));
    QTest::newRow("all found, same account") << facts << true;
    facts.countFound = false;
    QTest::newRow("count not found") << facts << false;
    facts = Facts(QStringLiteral("Keeper"));
    facts.nameFound = false;
    QTest::newRow("name not found") << facts << false;
    facts = Facts(QStringLiteral("Keeper"));
    facts.protectionFound = false;
    QTest::newRow("protection not found") << facts << false;
    QTest::newRow("other account") << Facts(QStringLiteral("Keeper2")) << false;
    QTest::newRow("no account shown") << Facts(QString()) << false;
}

void TestPageScraper::fillNeedsAllFactsAndTheRowsAccount()
{
    QFETCH(ShopPageFacts, facts);
    QFETCH(bool, fills);
    addShop(QStringLiteral("keeper"), QStringLiteral("9"));
    m_scraper->QueryShopsClicked();

    // The result tells whether the page is done with. On false the row, the browser and the chain
    // are left as they were.
    QCOMPARE(m_scraper->LookupPageRead(facts), fills);
    QCOMPARE(m_list->cell(0, Name), fills ? QStringLiteral("小店") : QString());
    QCOMPARE(m_lookupStops, fills ? 1 : 0);
    QCOMPARE(m_trims, 1); // re-armed also when nothing was filled
    // Without a fill the chain waits for further notifications of the same page.
    QCOMPARE(m_state->BusyFlag(), fills ? 0 : 1);
}

void TestPageScraper::tmallPageDoesNothing()
{
    addShop(QStringLiteral("keeper"), QStringLiteral("9"));
    m_scraper->QueryShopsClicked();
    ShopPageFacts facts = Facts(QStringLiteral("keeper"));
    facts.tmall = true;
    QVERIFY(m_scraper->LookupPageRead(facts));
    visit(0);
    QVERIFY(m_scraper->SidePageRead(facts));
    QCOMPARE(m_list->cell(0, Name), QString());
    QCOMPARE(m_trims, 0);
    QCOMPARE(m_lookupStops + m_sideStops, 0);
}

void TestPageScraper::chainStopsAfterTwentyOneFills()
{
    for (int i = 0; i < 25; ++i)
        addShop(QStringLiteral("k%1").arg(i), QString::number(i));
    m_scraper->QueryShopsClicked();
    for (int fill = 0; fill < 20; ++fill)
        QVERIFY(m_scraper->LookupPageRead(Facts(m_scraper->lookupNick())));
    QCOMPARE(m_scraper->steps(), 20);
    QCOMPARE(m_navigated.size(), 21); // with 19 steps a fill still requests one more page
    QCOMPARE(m_state->BusyFlag(), 1);

    QVERIFY(m_scraper->LookupPageRead(Facts(m_scraper->lookupNick())));
    QCOMPARE(m_navigated.size(), 21);
    QCOMPARE(m_state->BusyFlag(), 0);
    QCOMPARE(m_list->cell(20, Name), QStringLiteral("小店"));
    QCOMPARE(m_list->cell(21, Name), QString());

    // Pressing again starts over and reaches the first row still empty.
    m_scraper->QueryShopsClicked();
    QCOMPARE(m_navigated.constLast(), QStringLiteral("shop21.taobao.com/search.htm"));
    QCOMPARE(m_scraper->steps(), 0);
}

void TestPageScraper::pageThatNeverMatchesEndsTheChain()
{
    // Short enough for the chain to give up well within the five seconds that QTRY_COMPARE waits
    // by default.
    m_scraper->setLookupTimeLimit(200);
    addShop(QStringLiteral("keeper"), QStringLiteral("1"));
    addShop(QStringLiteral("other"), QStringLiteral("2"));
    QSignalSpy ended(m_scraper.get(), &PageScraper::chainEnded);
    m_scraper->QueryShopsClicked();
    // Facts without a keeper match no account, so this reading leaves the chain waiting and only
    // the time limit can end it.
    QVERIFY(!m_scraper->LookupPageRead(ShopPageFacts()));
    QCOMPARE(m_state->BusyFlag(), 1);

    // QTRY_COMPARE keeps processing events while it waits; a plain QCOMPARE would give the timer
    // no chance to fire.
    QTRY_COMPARE(ended.count(), 1);
    QCOMPARE(m_state->BusyFlag(), 0);
    QCOMPARE(m_lookupStops, 1);
    QCOMPARE(m_scraper->pendingLookupAddress(), QString());

    // The page matching after all still fills its row, but starts no further lookup.
    QVERIFY(m_scraper->LookupPageRead(Facts(QStringLiteral("keeper"))));
    QCOMPARE(m_list->cell(0, Name), QStringLiteral("小店"));
    // Still the one request from the click: running out of time ends the whole chain instead of
    // passing on to "other".
    QCOMPARE(m_navigated.size(), 1);
    QCOMPARE(m_state->BusyFlag(), 0);
    QCOMPARE(ended.count(), 1);
}

void TestPageScraper::failedLoadEndsTheChain()
{
    addShop(QStringLiteral("keeper"), QStringLiteral("1"));
    QSignalSpy ended(m_scraper.get(), &PageScraper::chainEnded);
    m_scraper->QueryShopsClicked();
    // A failure counts only for the address being waited for. shop0 is not the pending shop1, so
    // the chain stays busy.
    m_scraper->LookupLoadFailed(QStringLiteral("shop0.taobao.com/search.htm")); // an older page
    QCOMPARE(m_state->BusyFlag(), 1);
    m_scraper->LookupLoadFailed(QStringLiteral("shop1.taobao.com/search.htm"));
    QCOMPARE(m_state->BusyFlag(), 0);
    QCOMPARE(ended.count(), 1);
}

void TestPageScraper::builtInBrowserFillsTheVisitedRow()
{
    addShop(QStringLiteral("a"), QStringLiteral("1"));
    addShop(QStringLiteral("Visited"), QStringLiteral("2"));
    visit(1);
    // Account "a" is in the list, but the visited row is the other one. Facts are matched against
    // the remembered account, not searched for in the list.
    QVERIFY(!m_scraper->SidePageRead(Facts(QStringLiteral("a"))));
    QVERIFY(m_scraper->SidePageRead(Facts(QStringLiteral("VISITED"))));
    QCOMPARE(m_list->cell(1, Name), QStringLiteral("小店"));
    QCOMPARE(m_sideStops, 1);
    // Both readings armed the trim, the refused one included, while only the accepted one stopped
    // the browser.
    QCOMPARE(m_trims, 2);
    QCOMPARE(m_navigated, QStringList()); // no chain
    QCOMPARE(m_state->BusyFlag(), 0);

    // A shop that has left the list gets nothing, and nothing else is written.
    m_list->removeRow(1);
    // The account still matches VisitNick, so the page counts as done with, yet the remembered row
    // is gone and there is nowhere to write.
    QVERIFY(m_scraper->SidePageRead(Facts(QStringLiteral("visited"))));
    QCOMPARE(m_list->rows(), 1);
    QCOMPARE(m_list->cell(0, Name), QString());
}

void TestPageScraper::factsStayWithTheirShop_data()
{
    QTest::addColumn<QString>("change");
    QTest::addColumn<bool>("lookup");
    // Three list changes for each of the two browsers give six cases, all run through the same
    // checks.
    for (const bool lookup : {true, false}) {
        const char* browser = lookup ? "lookup browser" : "built-in browser";
        QTest::addRow("header sort, %s", browser) << "sort" << lookup;
        QTest::addRow("removal above, %s", browser) << "remove above" << lookup;
        QTest::addRow("fetch with 自动清除, %s", browser) << "fetch" << lookup;
    }
}

// The list changes between the visit or lookup and the reading of the page: the facts go to
// the remembered shop's row wherever it now is, or nowhere once it has left; the row that took
// its place keeps its cells, and is looked up in turn.
void TestPageScraper::factsStayWithTheirShop()
{
    QFETCH(QString, change);
    QFETCH(bool, lookup);
    addShop(QStringLiteral("x"), QStringLiteral("1"), QStringLiteral("未消保"));
    addShop(QStringLiteral("shopX"), QStringLiteral("2"));
    addShop(QStringLiteral("shopY"), QStringLiteral("3"));
    for (int row = 0; row < 3; ++row)
        m_list->setCell(row, lists::ShopColumn::Number, QString::number(row + 1));
    if (lookup) {
        m_scraper->QueryShopsClicked();
        QCOMPARE(m_scraper->lookupNick(), QStringLiteral("shopX"));
    } else {
        visit(1);
    }

    int shopXRow = -1;
    if (change == QLatin1String("sort")) {
        // Sorting is refused while the chain runs; a visit has no chain.
        m_state->LookupChainActive = false;
        lists::ShopListSortState sort;
        lists::SortShopList(*m_list, sort, *m_state, 0); // descending by "ID": shopY, shopX, x
        shopXRow = 1;
        QCOMPARE(m_list->cell(0, Account), QStringLiteral("shopY"));
        m_state->LookupChainActive = lookup;
    } else if (change == QLatin1String("remove above")) {
        m_list->removeRow(0);
        shopXRow = 0;
        QCOMPARE(m_list->cell(1, Account), QStringLiteral("shopY"));
    } else {
        lists::ResetShopListForFetch(*m_list);
        addShop(QStringLiteral("shopZ"), QStringLiteral("4"));
        addShop(QStringLiteral("shopY"), QStringLiteral("3"));
    }

    const ShopPageFacts facts = Facts(QStringLiteral("shopX"), QStringLiteral("X店"));
    QVERIFY(lookup ? m_scraper->LookupPageRead(facts) : m_scraper->SidePageRead(facts));
    for (int row = 0; row < m_list->rows(); ++row) {
        const bool isShopX = m_list->cell(row, Account) == QLatin1String("shopX");
        QCOMPARE(row == shopXRow, isShopX);
        QCOMPARE(m_list->cell(row, Name), isShopX ? QStringLiteral("X店") : QString());
        if (m_list->cell(row, Account) != QLatin1String("x"))
            QCOMPARE(m_list->cell(row, Protection), isShopX ? QStringLiteral("已消保") : QString());
    }
    if (lookup) {
        // The page was done with: the chain went on to the first row still without facts.
        const bool emptied = change == QLatin1String("fetch");
        QCOMPARE(m_lookupStops, 1);
        QCOMPARE(m_navigated.constLast(), emptied ? QStringLiteral("shop4.taobao.com/search.htm")
                                                  : QStringLiteral("shop3.taobao.com/search.htm"));
        QCOMPARE(m_scraper->lookupNick(), emptied ? QStringLiteral("shopZ") : QStringLiteral("shopY"));
    }
}

// Runs under a QCoreApplication, which supplies the event loop for the time limit without needing
// a display. The .moc include below is required because the Q_OBJECT class is defined in this
// source file.
QTEST_GUILESS_MAIN(TestPageScraper)
#include "test_pagescraper.moc"
