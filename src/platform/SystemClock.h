#pragma once

#include <QDateTime>

namespace pelvanto::platform {

// The computer's clock: read for dates and request signatures, set when the user accepts the
// service's time.
class SystemClock
{
public:
    virtual ~SystemClock() = default;
    virtual QDateTime now() const = 0; // local time
    // Sets the computer's local time. Returns false when the platform refuses (for example for
    // lack of rights); callers ignore that.
    virtual bool setLocalTime(const QDateTime& localTime) = 0;
};

// The real clock. Setting it needs CAP_SYS_TIME on Linux (SeSystemtimePrivilege on Windows).
class RealSystemClock final : public SystemClock
{
public:
    QDateTime now() const override;
    bool setLocalTime(const QDateTime& localTime) override;
};

} // namespace pelvanto::platform
