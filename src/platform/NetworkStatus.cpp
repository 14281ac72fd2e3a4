#include "platform/NetworkStatus.h"

#include "platform/PlatformLog.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <sys/socket.h>

namespace pelvanto::platform {

bool RealNetworkStatus::reportsConnection()
{
    // An interface that is up, not loopback, with an IPv4 or IPv6 address: the closest Linux
    // counterpart of InternetGetConnectedState's "connected through a LAN or modem".
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) {
        qCWarning(lcPlatform) << "Listing the network interfaces failed";
        return false;
    }
    bool connected = false;
    for (ifaddrs* entry = list; entry != nullptr && !connected; entry = entry->ifa_next) {
        if (entry->ifa_addr == nullptr)
            continue;
        const int family = entry->ifa_addr->sa_family;
        const unsigned flags = entry->ifa_flags;
        connected = (family == AF_INET || family == AF_INET6) && (flags & IFF_UP) && (flags & IFF_RUNNING) &&
                    !(flags & IFF_LOOPBACK);
    }
    freeifaddrs(list);
    return connected;
}

} // namespace pelvanto::platform
