#pragma once

#include <QString>

namespace pelvanto::service {

// What the service client needs to know of the shop-data service and the network probe. The
// program takes the build's values (FromBuild); tests point the same code at loopback servers.
struct ServiceConfig
{
    // Scheme of the handshake's endpoints: "http" or "https".
    QString scheme = QStringLiteral("http");
    QString primaryHost;  // host[:port] of the handshake's primary endpoint
    QString fallbackHost; // host[:port] of the fallback endpoint
    double signatureMultiplier1 = 0;
    double signatureMultiplier2 = 0;
    QString reachabilityUrl; // public page the network probe opens
    // CA file trusted for the service's TLS in place of the system's; empty = the system's.
    QByteArray caInfoPath;

    // Limits of one exchange with the service (the platform defaults would wait minutes).
    int connectTimeoutMs = 10000;
    int totalTimeoutMs = 60000;
    // The largest reply the service is taken to send. A fetch of the most shops the count box
    // allows answers with some tens of kilobytes, a handshake with less; anything near this size
    // is not the service's answer, and reading it whole would only fill the memory.
    qsizetype maxReplyBytes = 16 * 1024 * 1024;
    // The network probe answers quickly or counts as "no network".
    int reachabilityTimeoutMs = 5000;

    static ServiceConfig FromBuild();
};

} // namespace pelvanto::service
