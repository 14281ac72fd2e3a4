#pragma once

#include "browser/scraping/PageScraper.h"
#include "contact/MarketplaceAddresses.h"

#include <QObject>

#include <functional>

namespace pelvanto {
struct ProgramState;
}

namespace pelvanto::lists {
class ReportListModel;
}

namespace pelvanto::browser {

class EmbeddedBrowser;
class ShopPageReader;

// The page scraping of the lookup browser and the built-in browser: a PageScraper fed by a
// ShopPageReader on each box. Both boxes open new-window requests in place.
class BrowserScraping : public QObject
{
    Q_OBJECT

public:
    // Everything given must outlive this object.
    BrowserScraping(ProgramState& state, lists::ReportListModel& shopList,
                    contact::MarketplaceConfig marketplace, EmbeddedBrowser& lookupBrowser,
                    EmbeddedBrowser& sideBrowser, std::function<void()> armMemoryTrim,
                    QObject* parent = nullptr);
    ~BrowserScraping() override;

    scraping::PageScraper& scraper() { return *m_scraper; }
    ShopPageReader& lookupReader() { return *m_lookupReader; }
    ShopPageReader& sideReader() { return *m_sideReader; }

    // The "查询店铺" click.
    void QueryShopsClicked() { m_scraper->QueryShopsClicked(); }

private:
    scraping::PageScraper* m_scraper = nullptr;
    ShopPageReader* m_lookupReader = nullptr;
    ShopPageReader* m_sideReader = nullptr;
};

} // namespace pelvanto::browser
