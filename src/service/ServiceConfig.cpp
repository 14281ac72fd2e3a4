/*
 * Builds a service configuration from the build's constants; the timeouts, the reply limit and the
 * CA path are not set here and so keep the defaults the struct gives them.
 */
#include "service/ServiceConfig.h"

#include "pelvanto/BuildConfig.h"

namespace pelvanto::service {

ServiceConfig ServiceConfig::FromBuild()
{
    ServiceConfig config;
    config.scheme = QString::fromUtf8(buildconfig::ServiceScheme);
    config.primaryHost = QString::fromUtf8(buildconfig::ServicePrimaryHost);
    config.fallbackHost = QString::fromUtf8(buildconfig::ServiceFallbackHost);
    config.signatureMultiplier1 = buildconfig::SignatureMultiplier1;
    config.signatureMultiplier2 = buildconfig::SignatureMultiplier2;
    config.reachabilityUrl = QString::fromUtf8(buildconfig::ReachabilityUrl);
    return config;
}

} // namespace pelvanto::service
