#pragma once

#include <QString>

namespace pelvanto::contact {

// The marketplace's names, configuration of the build.
struct MarketplaceConfig
{
    QString domain;           // MarketplaceDomain, e.g. taobao.com
    QString onlineStatusHost; // OnlineStatusHost
    QString tmallDomain;      // TmallDomainName

    static MarketplaceConfig FromBuild();
};

// The addresses the program opens and reads. shopId is the decimal text of the service's shop_id.
class MarketplaceAddresses
{
public:
    explicit MarketplaceAddresses(MarketplaceConfig config) : m_config(std::move(config)) {}

    // "https://shop<id>.<domain>", no path.
    QString SecureStorefrontUrl(const QString& shopId) const;
    // "http://shop<id>.<domain>", no path.
    QString PlainStorefrontUrl(const QString& shopId) const;
    // "shop<id>.<domain>/search.htm", no scheme.
    QString LookupAddress(const QString& shopId) const;
    // "www.<domain>", no scheme.
    QString HomePage() const;
    // "http://<host>/realonline.aw?v=2abcd&site=cntaobao&s=1&charset=utf-8"; "abcd" is replaced per request.
    QString OnlineStatusEndpoint() const;
    // The shop id of a secure storefront address: "https://shop" removed in front and
    // "." + domain behind (each only where it stands).
    QString ShopIdFromSecureStorefrontUrl(const QString& url) const;

    const MarketplaceConfig& config() const { return m_config; }

private:
    MarketplaceConfig m_config;
};

} // namespace pelvanto::contact
