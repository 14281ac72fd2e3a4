#include "platform/Desktop.h"

#include "platform/PlatformLog.h"

#include <QProcess>

namespace pelvanto::platform {

void RealDesktop::writeBrowserFeatureValues(const QString& executableName)
{
    // Only the Windows browser control reads these FeatureControl values; the embedded engine
    // here has no document modes to select.
}

QString RealDesktop::aliimLaunchCommand()
{
#if defined(Q_OS_WIN)
    return {}; // the Windows build reads HKCU\Software\Classes\aliim\Shell\Open\Command
#else
    QProcess query;
    query.start(QStringLiteral("xdg-mime"), {QStringLiteral("query"), QStringLiteral("default"),
                                             QStringLiteral("x-scheme-handler/aliim")});
    if (!query.waitForFinished(5000)) {
        query.kill();
        query.waitForFinished(1000);
        return {};
    }
    if (query.exitStatus() != QProcess::NormalExit || query.exitCode() != 0)
        return {};
    return QString::fromLocal8Bit(query.readAllStandardOutput()).trimmed();
#endif
}

bool RealDesktop::startProgram(const QString& program, const QString& argument)
{
    // No shell: the argument reaches the program byte for byte.
    const bool started = QProcess::startDetached(program, {argument});
    if (!started)
        qCWarning(lcPlatform) << "Starting" << program << "failed";
    return started;
}

bool RealDesktop::openInDefaultBrowser(const QString& text)
{
    // A bare host name is opened as a web address, as a browser's address bar would.
    const QString address = text.contains(QLatin1String("://")) ? text : QStringLiteral("http://") + text;
#if defined(Q_OS_WIN)
    return QProcess::startDetached(QStringLiteral("explorer.exe"), {address});
#else
    // xdg-open gets the text unchanged; QDesktopServices would rewrite its escapes.
    return QProcess::startDetached(QStringLiteral("xdg-open"), {address});
#endif
}

} // namespace pelvanto::platform
