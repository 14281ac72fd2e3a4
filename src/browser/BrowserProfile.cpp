#include "browser/BrowserProfile.h"

#include <QDir>
#include <QWebEngineProfile>

namespace pelvanto::browser {

std::unique_ptr<QWebEngineProfile> MakeSharedProfile(const QString& directory)
{
    if (directory.isEmpty()) {
        auto profile = std::make_unique<QWebEngineProfile>();
        profile->setHttpAcceptLanguage(QStringLiteral("zh-CN"));
        return profile;
    }
    // A named profile is persistent; its paths are then pointed at the program's own directory.
    auto profile = std::make_unique<QWebEngineProfile>(QStringLiteral("Pelvanto"));
    const QDir root(directory);
    root.mkpath(QStringLiteral("."));
    profile->setPersistentStoragePath(root.filePath(QStringLiteral("storage")));
    profile->setCachePath(root.filePath(QStringLiteral("cache")));
    profile->setPersistentCookiesPolicy(QWebEngineProfile::AllowPersistentCookies);
    profile->setHttpCacheType(QWebEngineProfile::DiskHttpCache);
    // Pages are asked for in Chinese, as the program's users read them.
    profile->setHttpAcceptLanguage(QStringLiteral("zh-CN"));
    return profile;
}

} // namespace pelvanto::browser
