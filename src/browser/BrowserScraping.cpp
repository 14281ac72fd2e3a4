#include "browser/BrowserScraping.h"

#include "browser/EmbeddedBrowser.h"
#include "browser/ShopPageReader.h"

namespace pelvanto::browser {

BrowserScraping::BrowserScraping(ProgramState& state, lists::ReportListModel& shopList,
                                 contact::MarketplaceConfig marketplace, EmbeddedBrowser& lookupBrowser,
                                 EmbeddedBrowser& sideBrowser, std::function<void()> armMemoryTrim,
                                 QObject* parent)
    : QObject(parent)
{
    const QString tmallDomain = marketplace.tmallDomain;
    lookupBrowser.setNewWindowPolicy(EmbeddedBrowser::NewWindowPolicy::OpenInPlace);
    sideBrowser.setNewWindowPolicy(EmbeddedBrowser::NewWindowPolicy::OpenInPlace);

    scraping::PageScraper::Actions actions;
    actions.navigateLookup = [&lookupBrowser](const QString& address) { lookupBrowser.Navigate(address); };
    actions.stopLookup = [&lookupBrowser] { lookupBrowser.Stop(); };
    actions.stopSide = [&sideBrowser] { sideBrowser.Stop(); };
    actions.armMemoryTrim = std::move(armMemoryTrim);
    m_scraper = new scraping::PageScraper(state, shopList, std::move(marketplace), std::move(actions), this);

    scraping::PageScraper* scraper = m_scraper;
    m_lookupReader = new ShopPageReader(
        lookupBrowser, tmallDomain,
        [scraper](const scraping::ShopPageFacts& facts) { return scraper->LookupPageRead(facts); },
        [scraper](const QUrl& address) {
            // The chain remembers its page without a scheme, as it navigated.
            const QString pending = scraper->pendingLookupAddress();
            if (!pending.isEmpty() && QUrl::fromUserInput(pending).matches(address, QUrl::StripTrailingSlash))
                scraper->LookupLoadFailed(pending);
        },
        this);
    m_sideReader = new ShopPageReader(
        sideBrowser, tmallDomain,
        [scraper](const scraping::ShopPageFacts& facts) { return scraper->SidePageRead(facts); }, {}, this);
}

BrowserScraping::~BrowserScraping() = default;

} // namespace pelvanto::browser
