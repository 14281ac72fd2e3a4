#pragma once

#include "contact/MarketplaceAddresses.h"

#include <QObject>
#include <QPersistentModelIndex>
#include <QString>
#include <QTimer>

#include <functional>

namespace pelvanto {
struct ProgramState;
}

namespace pelvanto::lists {
class ReportListModel;
}

namespace pelvanto::browser::scraping {

struct ShopPageFacts;

// Fills the "店铺名字", "消保" and "宝贝" cells of ShopList rows from shop pages, and runs the
// "查询店铺" lookup chain that walks the list in the lookup browser.
//
// Knows the browser boxes only through Actions, and gets each page's facts through
// LookupPageRead / SidePageRead, so that the rules are exercised without a browser engine.
// Everything runs on the UI thread; the chain is a sequence of loads driven by those calls, never
// a loop that waits.
//
// The chain ends (LookupChainActive false) when no row qualifies, after the fill that leaves steps() at
// 20, when the lookup page fails to load, and when the lookup page has not filled its row within
// the lookup time limit. Without the last two the flag would stay set after a page that never
// matches, and header sorting would stay refused with no sign.
class PageScraper : public QObject
{
    Q_OBJECT

public:
    struct Actions
    {
        std::function<void(const QString& address)> navigateLookup; // Navigate the lookup browser
        std::function<void()> stopLookup;                           // Stop the lookup browser
        std::function<void()> stopSide;                             // Stop the built-in browser
        std::function<void()> armMemoryTrim;                        // re-arm the memory-trim timer
    };

    static constexpr int DefaultLookupTimeLimitMs = 30000;

    // state and shopList must outlive the scraper.
    PageScraper(ProgramState& state, lists::ReportListModel& shopList, contact::MarketplaceConfig marketplace,
                Actions actions, QObject* parent = nullptr);

    // Time a lookup page gets, from its navigation, to fill its row before the chain ends.
    void setLookupTimeLimit(int ms) { m_lookupLimit.setInterval(ms); }

    // "查询店铺" clicked: steps() 0, LookupChainActive set, then NextLookup.
    void QueryShopsClicked();
    // Loads the search page of the first row with an account and an empty "消保" cell, or ends
    // the chain when there is none.
    void NextLookup();

    // One notification of the lookup browser / built-in browser with the facts of the page it
    // shows. Returns true when the page is done with: its row was filled or it is a Tmall page.
    bool LookupPageRead(const ShopPageFacts& facts);
    bool SidePageRead(const ShopPageFacts& facts);
    // The lookup browser failed to load address (connection refused, stopped, ...). Ends the chain
    // when address is the page the chain is waiting for.
    void LookupLoadFailed(const QString& address);

    // A ShopList row whose storefront page the visit action opened: the built-in browser's page
    // facts go to it (while it still shows the same nickname).
    void RememberVisit(int row);

    bool chainRunning() const { return m_chainRunning; }
    // The fills the chain has counted since "查询店铺" (ScrapeCount).
    int steps() const { return m_steps; }
    // The row the chain's page is for (-1 when it has left the list) and its nickname (ScrapeNick).
    int lookupRow() const { return m_lookupRow.isValid() ? m_lookupRow.row() : -1; }
    const QString& lookupNick() const { return m_lookupNick; }
    // The row and nickname RememberVisit took last (VisitRow, VisitNick).
    int visitRow() const { return m_visitRow.isValid() ? m_visitRow.row() : -1; }
    const QString& visitNick() const { return m_visitNick; }
    // The address (without scheme) of the page the chain waits for; empty when it waits for none.
    QString pendingLookupAddress() const { return m_chainRunning ? m_lookupAddress : QString(); }

signals:
    // The chain ended, for whatever reason; LookupChainActive is false.
    void chainEnded();

private:
    // True when the page is done with: its facts are the remembered shop's (all found, the
    // keeper is nick). They are written into the shop's row only while it is in the list.
    bool fill(const ShopPageFacts& facts, const QPersistentModelIndex& shop, const QString& nick);
    void endChain();
    void onLookupTimeLimit();

    ProgramState& m_state;
    lists::ReportListModel& m_shopList;
    contact::MarketplaceAddresses m_addresses;
    Actions m_actions;
    QTimer m_lookupLimit;
    QString m_lookupAddress;
    bool m_chainRunning = false;
    // The rows the pages are for follow their shops through sorts and removals (invalid once the
    // shop has left the list); a page's facts are written only while the row still shows the
    // remembered nickname.
    QPersistentModelIndex m_lookupRow;
    QString m_lookupNick;
    int m_steps = 0;
    QPersistentModelIndex m_visitRow;
    QString m_visitNick;
};

} // namespace pelvanto::browser::scraping
