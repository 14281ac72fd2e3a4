#include "platform/Desktop.h"

#include "platform/PlatformLog.h"

#include <QProcess>
#include <QTimer>

#include <memory>

namespace pelvanto::platform {

void RealDesktop::writeBrowserFeatureValues(const QString& executableName)
{
    // Only the Windows browser control reads these FeatureControl values; the embedded engine
    // here has no document modes to select.
}

void Desktop::lookUpAliimLaunchCommand(QObject* context, std::function<void(const QString&)> done)
{
    (void)context;
    done(aliimLaunchCommand());
}

namespace {

#if !defined(Q_OS_WIN)
const QString XdgMime = QStringLiteral("xdg-mime");
const QStringList AliimQuery = {QStringLiteral("query"), QStringLiteral("default"),
                                QStringLiteral("x-scheme-handler/aliim")};
constexpr int AliimQueryTimeoutMs = 5000;

QString AliimQueryResult(QProcess& query)
{
    if (query.exitStatus() != QProcess::NormalExit || query.exitCode() != 0)
        return {};
    return QString::fromLocal8Bit(query.readAllStandardOutput()).trimmed();
}
#endif

} // namespace

QString RealDesktop::aliimLaunchCommand()
{
#if defined(Q_OS_WIN)
    return {}; // the Windows build reads HKCU\Software\Classes\aliim\Shell\Open\Command
#else
    QProcess query;
    query.start(XdgMime, AliimQuery);
    if (!query.waitForFinished(AliimQueryTimeoutMs)) {
        query.kill();
        query.waitForFinished(1000);
        return {};
    }
    return AliimQueryResult(query);
#endif
}

void RealDesktop::lookUpAliimLaunchCommand(QObject* context, std::function<void(const QString&)> done)
{
#if defined(Q_OS_WIN)
    Desktop::lookUpAliimLaunchCommand(context, std::move(done));
#else
    // The process belongs to context: it dies with it, and with it every pending answer.
    auto* query = new QProcess(context);
    auto answered = std::make_shared<bool>(false);
    auto finish = [query, answered, done = std::move(done)](const QString& command) {
        if (*answered)
            return;
        *answered = true;
        done(command);
        query->deleteLater();
    };
    QObject::connect(query, &QProcess::finished, query, [query, finish] { finish(AliimQueryResult(*query)); });
    QObject::connect(query, &QProcess::errorOccurred, query, [finish](QProcess::ProcessError error) {
        if (error == QProcess::FailedToStart)
            finish(QString());
    });
    QTimer::singleShot(AliimQueryTimeoutMs, query, [query, finish] {
        query->kill();
        finish(QString());
    });
    query->start(XdgMime, AliimQuery);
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

bool RealDesktop::launchChat(const QString& link, const QString& launchCommand)
{
    if (launchCommand.trimmed().isEmpty())
        return false;
#if defined(Q_OS_WIN)
    // The registered command line ends in a three-character placeholder for the link (" %1");
    // without it the line names the program, which gets the link as its command line as
    // written, untouched by argument quoting.
    QString program = launchCommand.left(launchCommand.size() - 3).trimmed();
    if (program.size() >= 2 && program.startsWith(QLatin1Char('"')) && program.endsWith(QLatin1Char('"')))
        program = program.mid(1, program.size() - 2);
    QProcess process;
    process.setProgram(program);
    process.setNativeArguments(link);
    return process.startDetached();
#else
    // xdg-open hands the link to the registered handler as one argument, byte for byte; a
    // QUrl on the way would rewrite its percent-escapes.
    return QProcess::startDetached(QStringLiteral("xdg-open"), {link});
#endif
}

} // namespace pelvanto::platform
