#pragma once

namespace pelvanto::platform {

// The operating system's own report of an internet connection (InternetGetConnectedState on
// Windows; on Linux: a non-loopback interface that is up and has an address).
class NetworkStatus
{
public:
    virtual ~NetworkStatus() = default;
    virtual bool reportsConnection() = 0;
};

class RealNetworkStatus final : public NetworkStatus
{
public:
    bool reportsConnection() override;
};

} // namespace pelvanto::platform
