// How long the window's thread is kept from handling events while the program works.
//
// A latency probe (a zero-interval timer re-armed on every tick) records the longest gap between
// two ticks of the UI thread's event loop during
//   startup: the whole startup with a service that answers its handshake only after 3 s,
//   fetch:   a fetch of 1,000 new shops, from the click on "获取店铺" to the last row shown,
//   typing:  200 keystrokes into a settings box ("编辑框8"), one every 5 ms, each saved,
// and then, while another program (the sqlcipher shell) holds the store's write lock:
//   typing:  the same 200 keystrokes,
//   open N:  "打开N个" of 20 rows (20 chats, each counted in the store),
//   delete:  "删除数据" of one opening date, from the click to its answer.
// It prints each gap in milliseconds and as a ratio of the 50 ms budget (1.00 or less meets it),
// for the fetch the time from click to last row, and, once the lock is released, how long the
// writes that waited for it took to go through.
//
// Run: QT_QPA_PLATFORM=offscreen build/bench/bench_ui_latency

#include "app/SettingsSaver.h"
#include "shell/Program.h"
#include "store/LocalStore.h"
#include "store/StoreQueue.h"
#include "support/FakePlatform.h"
#include "support/LoopbackServer.h"
#include "support/ScriptedMessageBoxes.h"
#include "support/ShopReplies.h"
#include "support/SqlcipherShell.h"
#include "ui/MainTab.h"
#include "ui/MainWindow.h"
#include "ui/RecordsTab.h"
#include "ui/StatusLine.h"
#include "lists/ReportListModel.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTimer>

#include <atomic>
#include <cstdio>
#include <ctime>

using namespace pelvanto;
using pelvanto::test::LoopbackServer;

namespace {

constexpr double BudgetMs = 50.0;

// CPU time of the calling thread: on a machine shared with other work a gap in wall-clock time
// also counts the time the thread waited for a core.
qint64 ThreadCpuNs()
{
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return qint64(now.tv_sec) * 1000000000 + now.tv_nsec;
}

struct Gap
{
    double wallMs = 0;
    double cpuMs = 0; // the UI thread's own CPU time within that gap
};

// Records the longest gap between two runs of the event loop while it is armed.
class LatencyProbe
{
public:
    LatencyProbe()
    {
        m_timer.setInterval(0);
        QObject::connect(&m_timer, &QTimer::timeout, [this] { tick(); });
    }
    void start()
    {
        m_longest = {};
        m_clock.start();
        m_lastNs = 0;
        m_lastCpuNs = ThreadCpuNs();
        m_timer.start();
    }
    Gap stop()
    {
        m_timer.stop();
        tick();
        return m_longest;
    }

private:
    void tick()
    {
        const qint64 now = m_clock.nsecsElapsed();
        const qint64 cpu = ThreadCpuNs();
        if (double(now - m_lastNs) / 1e6 > m_longest.wallMs)
            m_longest = {double(now - m_lastNs) / 1e6, double(cpu - m_lastCpuNs) / 1e6};
        m_lastNs = now;
        m_lastCpuNs = cpu;
    }

    QTimer m_timer;
    QElapsedTimer m_clock;
    qint64 m_lastNs = 0;
    qint64 m_lastCpuNs = 0;
    Gap m_longest;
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
    std::unique_ptr<shell::Program> program;

    explicit Run(const QString& directory)
    {
        shell::ProgramConfig config;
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
        desktop.aliimCommand = QStringLiteral("fake-im"); // chats "launch" and are counted
        program = std::make_unique<shell::Program>(shell::PlatformParts{clock, network, desktop, &boxes}, config);
    }
};

void Report(const char* what, const Gap& gap)
{
    std::printf(
        "%-8s longest UI-thread gap %8.1f ms (%6.1f ms of it on the CPU)   ratio to the 50 ms budget %5.2f\n",
        what, gap.wallMs, gap.cpuMs, gap.wallMs / BudgetMs);
}
void ProcessEventsFor(qint64 ms)
{
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < ms)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
}

// 200 keystrokes into the box, one every 5 ms, and the coalesced write after the last one.
void Type200(QLineEdit* edit)
{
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
    typist.start();
    while (typed < 200)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    ProcessEventsFor(app::SettingsSaver::DelayMs + 200);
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
    const Gap startupGap = probe.stop();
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
    lists::ReportListModel& list = *window.shopListModel();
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
    const Gap fetchGap = probe.stop();
    Report("fetch", fetchGap);
    std::printf("         (1,000 shops from click to last row: %.0f ms)\n", fetchMs);

    // 200 keystrokes into a settings box, one every 5 ms.
    auto* edit = window.findChild<QLineEdit*>(QStringLiteral("编辑框8"));
    probe.start();
    Type200(edit);
    Report("typing", probe.stop());

    // The same while another program holds the store's write lock.
    ProgramState& state = run.program->state();
    test::StoreWriteLock lock(state.DatabasePath, state.DatabasePassword);
    if (!lock.isHeld()) {
        std::fprintf(stderr, "the sqlcipher shell did not take the store's write lock\n");
        return 1;
    }
    std::printf("-- another program holds the store's write lock (busy time-out %d ms per statement) --\n",
                store::LocalStore::BusyTimeoutMs);
    probe.start();
    Type200(edit);
    Report("typing", probe.stop());

    window.mainTab()->openCountEdit()->setText(QStringLiteral("20"));
    probe.start();
    QElapsedTimer clickClock;
    clickClock.start();
    const qint64 clickCpuStart = ThreadCpuNs();
    window.mainTab()->openNButton()->click();
    const double clickMs = double(clickClock.nsecsElapsed()) / 1e6;
    const double clickCpuMs = double(ThreadCpuNs() - clickCpuStart) / 1e6;
    ProcessEventsFor(1000);
    Report("open N", probe.stop());
    std::printf("         (the click's handler: %.1f ms, %.1f ms of it on the CPU)\n", clickMs, clickCpuMs);
    int contacted = 0;
    for (int row = 0; row < list.rows(); ++row)
        contacted += list.cell(row, lists::ShopColumn::State) == QStringLiteral("已联系") ? 1 : 0;
    std::printf("         (%d rows marked 已联系 at once)\n", contacted);

    run.boxes.expect(platform::MessageBoxes::Buttons::OkCancel, platform::MessageBoxes::Answer::Ok);
    run.boxes.expect(platform::MessageBoxes::Buttons::Ok, platform::MessageBoxes::Answer::Ok);
    window.recordsTab()->deleteDateEdit()->setText(QStringLiteral("2019-2-26"));
    probe.start();
    QElapsedTimer answered;
    answered.start();
    window.recordsTab()->deleteDataButton()->click();
    while (run.boxes.shown().size() < 2 && answered.elapsed() < 60000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    Report("delete", probe.stop());
    std::printf("         (answered after %.0f ms: \"%s\")\n", double(answered.elapsed()),
                qPrintable(run.boxes.shown().constLast().text));
    std::printf("         status line: %s\n", qPrintable(window.statusLine()->text()));

    lock.release();
    QElapsedTimer drained;
    drained.start();
    store::StoreQueue* queue = run.program->storeQueue();
    while ((queue->waitingWrites() > 0 ||
            !window.statusLine()->message(ui::StatusLine::Topic::Store).isEmpty()) &&
           drained.elapsed() < 30000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    int counted = 0;
    for (const store::ShopRecord& record : run.program->store().AllShops())
        counted += record.lianxi.toInt() > 0 ? 1 : 0;
    std::printf(
        "lock released: the waiting writes went through within %.0f ms (%d shops counted as contacted, "
        "settings row %s)\n",
        double(drained.elapsed()), counted,
        (*run.program->store().ReadSettingsRow())[1].endsWith(QStringLiteral("aaaa")) ? "up to date"
                                                                                      : "NOT up to date");
    return 0;
}
