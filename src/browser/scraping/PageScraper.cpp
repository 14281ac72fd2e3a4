#include "browser/scraping/PageScraper.h"

#include "browser/scraping/BrowserLog.h"
#include "browser/scraping/ShopPageFacts.h"
#include "core/ProgramState.h"
#include "lists/ReportListModel.h"

namespace pelvanto::browser::scraping {

namespace {

// ShopList columns (see ReportListModel::ShopListColumns).

// A fill below this count continues the chain: at most 21 filling loads per click.
constexpr int ChainSteps = 20;

} // namespace

PageScraper::PageScraper(ProgramState& state, lists::ReportListModel& shopList,
                         contact::MarketplaceConfig marketplace, Actions actions, QObject* parent)
    : QObject(parent), m_state(state), m_shopList(shopList), m_addresses(std::move(marketplace)),
      m_actions(std::move(actions))
{
    m_lookupLimit.setSingleShot(true);
    m_lookupLimit.setInterval(DefaultLookupTimeLimitMs);
    connect(&m_lookupLimit, &QTimer::timeout, this, &PageScraper::onLookupTimeLimit);
}

void PageScraper::QueryShopsClicked()
{
    m_steps = 0;
    m_state.LookupChainActive = true;
    m_chainRunning = true;
    NextLookup();
}

void PageScraper::NextLookup()
{
    // The list cannot change under this loop: it runs on the UI thread, which owns the list.
    const int rows = m_shopList.rows();
    for (int row = 0; row < rows; ++row) {
        if (m_shopList.cell(row, lists::ShopColumn::Account).isEmpty() ||
            !m_shopList.cell(row, lists::ShopColumn::Protection).isEmpty())
            continue;
        m_lookupAddress = m_addresses.LookupAddress(m_shopList.cell(row, lists::ShopColumn::ShopId));
        m_lookupRow = QPersistentModelIndex(m_shopList.index(row, lists::ShopColumn::Account));
        m_lookupNick = m_shopList.cell(row, lists::ShopColumn::Account);
        m_chainRunning = true;
        m_lookupLimit.start();
        m_actions.navigateLookup(m_lookupAddress);
        return;
    }
    endChain();
}

bool PageScraper::LookupPageRead(const ShopPageFacts& facts)
{
    if (facts.tmall)
        return true;
    const bool filled = fill(facts, m_lookupRow, m_lookupNick);
    if (filled) {
        m_actions.stopLookup();
        // A fill after the chain ended (a late page) keeps its row but starts nothing new.
        if (m_chainRunning) {
            m_lookupLimit.stop();
            if (m_steps < ChainSteps) {
                ++m_steps;
                NextLookup();
            } else {
                endChain();
            }
        }
    }
    m_actions.armMemoryTrim();
    return filled;
}

bool PageScraper::SidePageRead(const ShopPageFacts& facts)
{
    if (facts.tmall)
        return true;
    const bool filled = fill(facts, m_visitRow, m_visitNick);
    if (filled)
        m_actions.stopSide();
    m_actions.armMemoryTrim();
    return filled;
}

void PageScraper::RememberVisit(int row)
{
    m_visitRow = QPersistentModelIndex(m_shopList.index(row, lists::ShopColumn::Account));
    m_visitNick = m_shopList.cell(row, lists::ShopColumn::Account);
}

void PageScraper::LookupLoadFailed(const QString& address)
{
    if (!m_chainRunning || address != m_lookupAddress)
        return;
    qCWarning(lcBrowser) << "lookup chain ended: load failed for" << address;
    endChain();
}

bool PageScraper::fill(const ShopPageFacts& facts, const QPersistentModelIndex& shop, const QString& nick)
{
    if (!facts.allFound() || !SameAccount(facts.keeper, nick))
        return false;
    // The facts belong to the remembered shop, wherever a sort or a removal has moved its row
    // since the page was asked for. A shop that has left the list (a removal, a fetch that
    // emptied the list) gets nothing, and no other row takes its facts.
    if (!shop.isValid() || shop.model() != &m_shopList)
        return true;
    const int row = shop.row();
    if (m_shopList.cell(row, lists::ShopColumn::Account) != nick)
        return true;
    m_shopList.setCell(row, lists::ShopColumn::ShopName, facts.shopName);
    m_shopList.setCell(row, lists::ShopColumn::Protection, facts.protection);
    m_shopList.setCell(row, lists::ShopColumn::Items, facts.itemCount);
    return true;
}

void PageScraper::endChain()
{
    m_lookupLimit.stop();
    const bool wasRunning = m_chainRunning;
    m_chainRunning = false;
    m_state.LookupChainActive = false;
    if (wasRunning)
        emit chainEnded();
}

void PageScraper::onLookupTimeLimit()
{
    if (!m_chainRunning)
        return;
    qCWarning(lcBrowser) << "lookup chain ended: no fill within the time limit for" << m_lookupAddress;
    m_actions.stopLookup();
    endChain();
}

} // namespace pelvanto::browser::scraping
