/*
 * Composes the marketplace's addresses by joining fixed text, the shop id and the configured host
 * names, and takes the id back out of a secure storefront address. Ids are inserted as given,
 * without a check or escaping.
 */
#include "contact/MarketplaceAddresses.h"

#include "pelvanto/BuildConfig.h"

namespace pelvanto::contact {

MarketplaceConfig MarketplaceConfig::FromBuild()
{
    // Filled by position, so the order must match the declaration: domain, status host, Tmall
    // domain. All three are texts, and a swap would still compile.
    return {QString::fromUtf8(buildconfig::MarketplaceDomain),
            QString::fromUtf8(buildconfig::OnlineStatusHost), QString::fromUtf8(buildconfig::TmallDomain)};
}

QString MarketplaceAddresses::SecureStorefrontUrl(const QString& shopId) const
{
    return QStringLiteral("https://shop") + shopId + QLatin1Char('.') + m_config.domain;
}

QString MarketplaceAddresses::PlainStorefrontUrl(const QString& shopId) const
{
    return QStringLiteral("http://shop") + shopId + QLatin1Char('.') + m_config.domain;
}

QString MarketplaceAddresses::LookupAddress(const QString& shopId) const
{
    return QStringLiteral("shop") + shopId + QLatin1Char('.') + m_config.domain +
           QStringLiteral("/search.htm");
}

QString MarketplaceAddresses::HomePage() const
{
    return QStringLiteral("www.") + m_config.domain;
}

QString MarketplaceAddresses::OnlineStatusEndpoint() const
{
    return QStringLiteral("http://") + m_config.onlineStatusHost +
           QStringLiteral("/realonline.aw?v=2abcd&site=cntaobao&s=1&charset=utf-8");
}

QString MarketplaceAddresses::ShopIdFromSecureStorefrontUrl(const QString& url) const
{
    QString id = url;
    const QString front = QStringLiteral("https://shop");
    const QString back = QLatin1Char('.') + m_config.domain;
    if (id.startsWith(front))
        id.remove(0, front.size());
    if (id.endsWith(back))
        id.chop(back.size());
    return id;
}

} // namespace pelvanto::contact
