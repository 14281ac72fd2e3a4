#include "platform/SystemClock.h"

#include "platform/PlatformLog.h"

#include <cerrno>
#include <cstring>
#include <ctime>

namespace pelvanto::platform {

QDateTime RealSystemClock::now() const
{
    return QDateTime::currentDateTime();
}

bool RealSystemClock::setLocalTime(const QDateTime& localTime)
{
    if (!localTime.isValid())
        return false;
#if defined(Q_OS_WIN)
    // The Windows build sets the clock with SetLocalTime (needs SeSystemtimePrivilege).
    return false;
#else
    // Needs CAP_SYS_TIME; EPERM for an ordinary user, which the caller ignores.
    const qint64 ms = localTime.toMSecsSinceEpoch();
    timespec ts{};
    ts.tv_sec = static_cast<time_t>(ms / 1000);
    ts.tv_nsec = static_cast<long>((ms % 1000) * 1000000);
    if (clock_settime(CLOCK_REALTIME, &ts) == 0)
        return true;
    qCWarning(lcPlatform) << "Setting the clock failed:" << strerror(errno);
    return false;
#endif
}

} // namespace pelvanto::platform
