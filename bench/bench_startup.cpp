// How long the program takes from exec to its windows.
//
// Load: the program as main() runs it (the real platform parts), started again and again in a
// fresh folder (no store yet: it is created, keyed and filled with the first settings row), with
// a loopback shop-data service that answers the handshake at once and a loopback page for the
// network probe. Each run is a child process (this program with --child); the times are taken
// from just before the exec to the first exposure of the startup status window and of the main
// window on the X display, and to the moment the window's thread is free again after bringing up
// the built-in browser's engine, which the window starts right after its first paint. It prints
// the median, the fastest and the slowest of each, the main window's median as a ratio of the
// 0.8 s goal (1.00 or less meets it), and the machine's load average before and after.
//
// Run under X11 (xvfb-run -a -s "-screen 0 1600x1000x24"), QTWEBENGINE_DISABLE_SANDBOX=1 when
// run as root: build/bench/bench_startup [runs]

#include "shell/Program.h"
#include "browser/EmbeddedBrowser.h"
#include "support/LoopbackServer.h"
#include "ui/MainWindow.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>
#include <QWidget>
#include <QWindow>

#include <algorithm>
#include <cstdio>
#include <ctime>

using namespace pelvanto;
using pelvanto::test::LoopbackServer;

namespace {

constexpr double GoalMs = 800.0;

qint64 MonotonicNs()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return qint64(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// In the child: prints the moment each of the two windows is first exposed, and the moment the
// window's thread comes back from bringing up the built-in browser's engine; then ends.
class ExposureWatch final : public QObject
{
public:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() != QEvent::Expose)
            return false;
        auto* window = qobject_cast<QWindow*>(watched);
        if (window == nullptr || !window->isExposed())
            return false;
        for (QWidget* widget : QApplication::topLevelWidgets()) {
            if (widget->windowHandle() != window)
                continue;
            if (widget->objectName() == QLatin1String("startupStatus") && !m_statusSeen) {
                m_statusSeen = true;
                std::printf("status %lld\n", static_cast<long long>(MonotonicNs()));
            } else if (auto* main = qobject_cast<ui::MainWindow*>(widget); main != nullptr && !m_mainSeen) {
                m_mainSeen = true;
                std::printf("main %lld\n", static_cast<long long>(MonotonicNs()));
                auto* poll = new QTimer(main);
                QObject::connect(poll, &QTimer::timeout, main, [main] {
                    if (!main->sideBrowser()->hasEngine())
                        return;
                    std::printf("engine %lld\n", static_cast<long long>(MonotonicNs()));
                    std::fflush(stdout);
                    QCoreApplication::exit(0);
                });
                poll->start(1);
            }
        }
        return false;
    }

private:
    bool m_statusSeen = false;
    bool m_mainSeen = false;
};

int RunChild(int argc, char** argv)
{
    const QString directory = QString::fromLocal8Bit(argv[2]);
    const QString service = QString::fromLatin1(argv[3]);
    const QString probe = QString::fromLatin1(argv[4]);
    shell::PrepareApplication();
    QApplication application(argc, argv);
    ExposureWatch watch;
    application.installEventFilter(&watch);
    shell::ProgramConfig config = shell::ProgramConfig::FromBuild();
    config.service.primaryHost = service;
    config.service.fallbackHost = service;
    config.service.reachabilityUrl = probe;
    config.programDirectory = directory;
    config.dataDirectory = directory + QStringLiteral("/data");
    config.window.backofficeUrl = QStringLiteral("about:blank");
    // The marketplace's home page stays on this machine (it fails at once).
    config.marketplace.domain = QStringLiteral("shops.localhost");
    return shell::RunProgram(config);
}

struct Times
{
    double statusMs = -1;
    double mainMs = -1;
    double engineMs = -1;
};

QByteArray LoadAverage()
{
    QFile file(QStringLiteral("/proc/loadavg"));
    return file.open(QIODevice::ReadOnly) ? file.readAll().split(' ').mid(0, 3).join(' ') : QByteArray("?");
}

Times RunOnce(const QString& program, const QByteArray& service, const QByteArray& probe)
{
    QTemporaryDir folder;
    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), folder.filePath(QStringLiteral("config")));
    env.insert(QStringLiteral("XDG_DATA_HOME"), folder.filePath(QStringLiteral("share")));
    env.insert(QStringLiteral("XDG_CACHE_HOME"), folder.filePath(QStringLiteral("cache")));
    child.setProcessEnvironment(env);
    child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    const qint64 start = MonotonicNs();
    child.start(program, {QStringLiteral("--child"), folder.path(), QString::fromLatin1(service),
                          QString::fromLatin1(probe)});
    if (!child.waitForFinished(60000)) {
        child.kill();
        child.waitForFinished();
    }
    Times times;
    for (const QByteArray& line : child.readAllStandardOutput().split('\n')) {
        const QList<QByteArray> parts = line.split(' ');
        if (parts.size() != 2)
            continue;
        const double ms = double(parts[1].toLongLong() - start) / 1e6;
        if (parts[0] == "status")
            times.statusMs = ms;
        else if (parts[0] == "main")
            times.mainMs = ms;
        else if (parts[0] == "engine")
            times.engineMs = ms;
    }
    return times;
}

double Median(QList<double> values)
{
    std::sort(values.begin(), values.end());
    const qsizetype n = values.size();
    return n == 0 ? -1 : n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc >= 5 && QByteArray(argv[1]) == "--child")
        return RunChild(argc, argv);

    QCoreApplication application(argc, argv);
    const int runs = argc > 1 ? qMax(1, QByteArray(argv[1]).toInt()) : 9;
    LoopbackServer service([&service](const LoopbackServer::Request&) {
        LoopbackServer::Reply reply;
        reply.body = "{\"data\":[{\"main\":\"http://domain/newtaobao/get.php\",\"name\":\"" +
                     service.hostPort() + "\",\"software\":\"新店宝\",\"shoper\":\"s1\"}]}";
        return reply;
    });
    LoopbackServer probe;
    const QString program = QCoreApplication::applicationFilePath();

    // One run first, unmeasured: it brings the program's files into the page cache.
    const QByteArray loadBefore = LoadAverage();
    RunOnce(program, service.hostPort(), probe.url("/"));
    QList<double> status;
    QList<double> main;
    QList<double> engine;
    int failed = 0;
    for (int run = 0; run < runs; ++run) {
        const Times times = RunOnce(program, service.hostPort(), probe.url("/"));
        if (times.statusMs < 0 || times.mainMs < 0 || times.engineMs < 0) {
            ++failed;
            continue;
        }
        status.append(times.statusMs);
        main.append(times.mainMs);
        engine.append(times.engineMs);
    }
    std::printf(
        "load: %d starts of the program in a fresh folder each (store created), loopback service answering "
        "at once%s; machine load average %s before, %s after\n",
        runs, failed > 0 ? qPrintable(QStringLiteral(" (%1 runs failed)").arg(failed)) : "",
        loadBefore.constData(), LoadAverage().constData());
    if (main.isEmpty())
        return 1;
    std::sort(status.begin(), status.end());
    std::sort(main.begin(), main.end());
    std::sort(engine.begin(), engine.end());
    std::printf("startup status window shown: median %6.0f ms (fastest %6.0f, slowest %6.0f)\n",
                Median(status), status.first(), status.last());
    std::printf(
        "main window shown:           median %6.0f ms (fastest %6.0f, slowest %6.0f)   ratio to the %.1f s "
        "goal %.2f\n",
        Median(main), main.first(), main.last(), GoalMs / 1000.0, Median(main) / GoalMs);
    std::printf(
        "built-in browser's engine up, window free again: median %6.0f ms (fastest %6.0f, slowest %6.0f)\n",
        Median(engine), engine.first(), engine.last());
    return 0;
}
