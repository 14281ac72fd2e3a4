// How long the window's thread is kept from handling events while the program works.
//
// A latency probe (a zero-interval timer re-armed on every tick) records the longest gap between
// two ticks of the UI thread's event loop during
//   startup: the whole startup with a service that answers its handshake only after 3 s,
//   fetch:   a fetch of 1,000 new shops, from the click on "获取店铺" to the last row shown,
//   typing:  200 keystrokes into a settings box ("编辑框8"), one every 5 ms, each saved.
// It prints each gap in milliseconds and as a ratio of the 50 ms budget (1.00 or less meets it),
// and for the fetch the time from click to last row.
//
// Run: QT_QPA_PLATFORM=offscreen build/bench/bench_ui_latency

#include "app/shell/Program.h"
#include "support/FakePlatform.h"
#include "support/LoopbackServer.h"
#include "support/ScriptedMessageBoxes.h"
#include "support/ShopReplies.h"
#include "ui/MainTab.h"
#include "ui/MainWindow.h"
#include "ui/model/ReportListModel.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTimer>

#include <atomic>
#include <cstdio>

using namespace pelvanto;
using pelvanto::test::LoopbackServer;

namespace {

constexpr double BudgetMs = 50.0;

// Records the longest gap between two runs of the event loop while it is armed.
class LatencyProbe
{
public:
    LatencyProbe()
    {
        m_timer.setInterval(0);
        QObject::connect(&m_timer, &QTimer::timeout, [this] {
            const qint64 now = m_clock.nsecsElapsed();
            m_longestNs = qMax(m_longestNs, now - m_lastNs);
            m_lastNs = now;
        });
    }
    void start()
    {
        m_longestNs = 0;
        m_clock.start();
        m_lastNs = 0;
        m_timer.start();
    }
    double stopMs()
    {
        m_timer.stop();
        const qint64 now = m_clock.nsecsElapsed();
        return double(qMax(m_longestNs, now - m_lastNs)) / 1e6;
    }

private:
    QTimer m_timer;
    QElapsedTimer m_clock;
    qint64 m_lastNs = 0;
    qint64 m_longestNs = 0;
};

struct Run
{
    std::atomic<int> handshakeDelayMs{0};
    QByteArray fetchReply;
    LoopbackServer service{[this](const LoopbackServer::Request& request) {
        LoopbackServer::Reply reply;
        if (request.target.startsWith("/newtaobao/admin/domain")) {
            reply.body = "{\"data\":[{\"main\":\"http://domain/newtaobao/get.php\",\"name\":\"" +
                         service.hostPort() + "\",\"software\":\"新店宝\",\"shoper\":\"s1\"}]}";
            reply.delayMs = handshakeDelayMs;
        } else {
            reply.body = fetchReply;
        }
        return reply;
    }};
    LoopbackServer publicPage;
    test::ScriptedMessageBoxes boxes;
    test::FakeClock clock{QDateTime(QDate(2019, 3, 1), QTime(10, 0, 0))};
    test::FakeNetworkStatus network;
    test::FakeDesktop desktop;
    std::unique_ptr<app::Program> program;

    explicit Run(const QString& directory)
    {
        app::ProgramConfig config;
        config.service.primaryHost = QString::fromLatin1(service.hostPort());
        config.service.fallbackHost = config.service.primaryHost;
        config.service.reachabilityUrl = QString::fromLatin1(publicPage.url("/"));
        config.service.signatureMultiplier1 = 1.31;
        config.service.signatureMultiplier2 = 2.07;
        config.marketplace = {QStringLiteral("shops.localhost"), QStringLiteral("127.0.0.1:9"),
                              QStringLiteral("tmall.com")};
        config.window = {QStringLiteral("127.0.0.1:9"), QStringLiteral("about:blank")};
        config.installationId = QStringLiteral("0123456789abcdef");
        config.programDirectory = directory;
        config.dataDirectory = directory + QStringLiteral("/data");
        config.executableName = QStringLiteral("pelvanto");
        program = std::make_unique<app::Program>(app::PlatformParts{clock, network, desktop, &boxes}, config);
    }
};

void Report(const char* what, double gapMs)
{
    std::printf("%-8s longest UI-thread gap %8.1f ms   ratio to the 50 ms budget %5.2f\n", what, gapMs,
                gapMs / BudgetMs);
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QApplication application(argc, argv);
    QTemporaryDir dir;
    Run run(dir.path());
    LatencyProbe probe;

    // Startup against a service that answers after 3 s.
    run.handshakeDelayMs = 3000;
    probe.start();
    QElapsedTimer startup;
    startup.start();
    if (!run.program->start()) {
        std::fprintf(stderr, "the program did not start\n");
        return 1;
    }
    const double startupGap = probe.stopMs();
    Report("startup", startupGap);
    std::printf("         (startup took %.0f ms)\n", double(startup.elapsed()));
    run.handshakeDelayMs = 0;

    // A fetch of 1,000 new shops.
    run.fetchReply = test::FullShopsReply(1000);
    ui::MainWindow& window = run.program->window();
    window.show();
    // The first show brings up the browser boxes' engine; that is not the fetch's cost.
    QElapsedTimer shown;
    shown.start();
    while (shown.elapsed() < 2000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    QPushButton* button = window.mainTab()->fetchButton();
    ui::ReportListModel& list = *window.shopListModel();
    probe.start();
    QElapsedTimer fetch;
    fetch.start();
    button->click();
    while (list.rows() < 1000 || !button->isEnabled()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        if (fetch.elapsed() > 60000) {
            std::fprintf(stderr, "the fetch did not finish\n");
            return 1;
        }
    }
    const double fetchMs = double(fetch.nsecsElapsed()) / 1e6;
    const double fetchGap = probe.stopMs();
    Report("fetch", fetchGap);
    std::printf("         (1,000 shops from click to last row: %.0f ms)\n", fetchMs);

    // 200 keystrokes into a settings box, one every 5 ms.
    auto* edit = window.findChild<QLineEdit*>(QStringLiteral("编辑框8"));
    edit->setFocus();
    int typed = 0;
    QTimer typist;
    typist.setInterval(5);
    QObject::connect(&typist, &QTimer::timeout, [&] {
        QKeyEvent press(QEvent::KeyPress, Qt::Key_A, Qt::NoModifier, QStringLiteral("a"));
        QCoreApplication::sendEvent(edit, &press);
        if (++typed == 200)
            typist.stop();
    });
    probe.start();
    typist.start();
    while (typed < 200)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    // The coalesced write after the last keystroke belongs to the typing.
    QElapsedTimer settle;
    settle.start();
    while (settle.elapsed() < app::Program::SettingsSaveDelayMs + 200)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    Report("typing", probe.stopMs());
    return 0;
}
