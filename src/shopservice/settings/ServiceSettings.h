#pragma once

#include "shopservice/base/Signature.h"
#include "shopservice/net/TrustedProxies.h"

#include <string>
#include <vector>

namespace pelvanto::shopservice {

// The service's configuration. Defaults suit one machine; a deployment sets the rest in a file of
// "key = value" lines ("#" starts a comment line):
//
//   software = 新店宝                  product name the program shows in its caption
//   shoper = pelvanto                  opaque value the program echoes in every fetch
//   public_hosts = a.example.com, b.example.com
//                                      host[:port] names the program may put in the fetch URL
//                                      (default: the address the service listens on)
//   signature_tolerance_seconds = 300  how far a client's clock may be off
//   signature_multiplier_1 = 1.31      the program's build values (default: this build's)
//   signature_multiplier_2 = 2.07
//   admin_password_hash = pbkdf2-sha256$...   back-office login ("pelvanto-service hash-password");
//                                      without it the back office stays closed
//   worker_threads = 64                requests served at once
//   request_timeout_seconds = 10       how long a request may take to arrive once begun, be
//                                      served (its store work ends 0.2 s before, else a 503) and
//                                      its answer be taken; slower clients are cut off
//   access_log = on                    one line per request on standard error ("off" to silence)
//   public_origin = https://admin.example.com
//                                      the back office's origin as browsers name it; a post whose
//                                      Origin is another is refused (default: the listener's
//                                      scheme and the request's Host)
//   connections_per_source_per_second = 50
//                                      new connections one source address (an IPv6 /64; not
//                                      loopback) may open per second, twice that in a burst;
//                                      past it they are reset at once (0: no bound)
//   metrics_public = false             without --admin-listen, /metrics answers loopback peers
//                                      only (404 to others); "true" serves it to every peer
//   time_zone = Asia/Shanghai          the zone of every date and time the service reads or writes
//                                      (an IANA name; the host's own zone plays no part)
//   database = /var/lib/pelvanto-service/shops.db
//                                      the store, as --database takes it (an SQLite file or a
//                                      postgresql:// connection string, its password included);
//                                      --database comes first, PELVANTO_SERVICE_DATABASE last
//   statement_timeout_seconds = 10     PostgreSQL: how long one statement may run (0: the server's)
//   lock_timeout_seconds = 10          PostgreSQL: how long a statement may wait for a lock
//   registrations_per_minute = 20      new installations one source address (an IPv6 /64) may
//                                      register per minute; past it handshake and fetch answer an
//                                      empty data array (0: no bound)
//   backup_keep_days = 7               "backup --folder" removes the folder's dated backups older
//                                      than this many days (0: keeps them all)
//   trusted_proxies = 10.0.0.5, 2001:db8:1::/48
//                                      load balancers in front of the service (addresses or
//                                      networks): from these peers the client's address is taken
//                                      from the PROXY protocol header (v1 or v2) or X-Forwarded-For;
//                                      from any other peer such a header is ignored (a PROXY header
//                                      refused). Their own address is never bounded (default: none)
//
// Values are checked when read: shoper is URL-safe text (letters, digits, ".", "_", "-"; at most
// 64), each public host is host[:port], and software holds no "?" (the program deletes every "?"
// from the handshake reply).
struct ServiceSettings
{
    std::string softwareName = "新店宝";
    std::string shoperValue = "pelvanto";
    std::vector<std::string> publicHosts;
    SignatureRule signature;
    std::string adminPasswordHash;
    int workerThreads = 64;
    int requestTimeoutSeconds = 10;
    bool accessLog = true;
    bool metricsPublic = false;
    std::string publicOrigin;
    std::string timeZone = "Asia/Shanghai";
    int registrationsPerMinute = 20;
    int connectionsPerSourcePerSecond = 50;
    std::string database;
    int statementTimeoutSeconds = 10;
    int lockTimeoutSeconds = 10;
    int backupKeepDays = 7;
    TrustedProxies trustedProxies;
    // From the command line (--admin-listen): the back office's own listener; without a host the
    // back office is served by the main listener.
    std::string adminHost;
    int adminPort = 0;
    // From the command line (--tls-cert, --tls-key): PEM files; empty for plain HTTP.
    std::string tlsCertificate;
    std::string tlsKey;

    // The build's multipliers, no hosts, the defaults above.
    static ServiceSettings Defaults();
};

// Reads the file over the defaults. False, with a reason naming the line, for an unknown key, a bad
// value or an unreadable file.
bool ReadSettingsFile(const std::string& path, ServiceSettings& settings, std::string& error);
// The same for the text of such a file.
bool ReadSettingsText(const std::string& text, ServiceSettings& settings, std::string& error);

// The single checks ReadSettingsText makes, for values that come from elsewhere.
bool IsShoperValue(const std::string& text);
bool IsPublicHost(const std::string& text);

} // namespace pelvanto::shopservice
