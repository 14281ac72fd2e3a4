#include "service/FetchRun.h"

#include "platform/MessageBoxes.h"
#include "service/InternetReachable.h"

namespace pelvanto::service {

FetchRun::FetchRun(Dependencies deps, QObject* parent) : QObject(parent), m_deps(std::move(deps))
{
    m_flushTimer.setSingleShot(true);
    m_flushTimer.setInterval(RowBatchMs);
    connect(&m_flushTimer, &QTimer::timeout, this, &FetchRun::flushRows);
}

FetchRun::~FetchRun()
{
    m_closing = true;
    if (m_worker)
        m_worker->cancel();
    // Releases a worker waiting for the clock question's answer (as a "No"), and drops what the
    // threads post from now on.
    m_uiThread.close();
    if (m_thread.joinable())
        m_thread.join();
}

bool FetchRun::checkNetwork()
{
    if (isRunning())
        return false;
    m_phase = Phase::Probing;
    m_thread = std::thread(
        [this, url = m_deps.config.reachabilityUrl, timeoutMs = m_deps.config.reachabilityTimeoutMs] {
            const bool reachable = InternetReachable(m_deps.network, url, timeoutMs, &m_closing);
            m_uiThread.post([this, reachable] { onNetworkAnswered(reachable); });
        });
    return true;
}

void FetchRun::onNetworkAnswered(bool reachable)
{
    m_thread.join();
    m_phase = Phase::Idle;
    emit networkChecked(reachable);
}

bool FetchRun::fetch(FetchSnapshot snapshot)
{
    if (isRunning())
        return false;
    m_phase = Phase::Fetching;
    FetchSink& sink = *this;
    m_worker = std::make_unique<FetchWorker>(std::move(snapshot), m_deps.config, m_deps.store, m_deps.clock, sink);
    m_thread = std::thread([this, worker = m_worker.get()] {
        const FetchOutcome outcome = worker->run();
        m_uiThread.post([this, outcome] { onWorkerEnded(outcome); });
    });
    return true;
}

void FetchRun::onWorkerEnded(const FetchOutcome& outcome)
{
    m_thread.join();
    flushRows();
    m_worker.reset();
    m_phase = Phase::Idle;
    emit finished(outcome);
}

void FetchRun::fetchCodes(int sortCode, int onlineFilterCode)
{
    m_uiThread.post([this, sortCode, onlineFilterCode] { emit codesChosen(sortCode, onlineFilterCode); });
}

void FetchRun::addShop(const lists::FetchedShop& shop)
{
    bool flushQueued = false;
    {
        std::lock_guard lock(m_pendingMutex);
        flushQueued = !m_pendingRows.isEmpty();
        m_pendingRows.append(shop);
    }
    if (!flushQueued)
        m_uiThread.post([this] { m_flushTimer.start(); });
}

void FetchRun::flushRows()
{
    m_flushTimer.stop();
    QList<lists::FetchedShop> rows;
    {
        std::lock_guard lock(m_pendingMutex);
        rows.swap(m_pendingRows);
    }
    if (!rows.isEmpty())
        emit rowsReady(rows);
}

void FetchRun::serviceInfo(const QString& softwareName, const QString& shoperValue)
{
    m_uiThread.post([this, softwareName, shoperValue] { emit serviceInfoRead(softwareName, shoperValue); });
}

bool FetchRun::askInvalidSignature(const QString& message)
{
    using Answer = platform::MessageBoxes::Answer;
    // Written on the UI thread; read here only when the mailbox says the question was answered.
    const auto yes = std::make_shared<bool>(false);
    const bool answered = m_uiThread.postAndWait([this, yes, message] {
        flushRows(); // the rows before the question are shown first
        platform::MessageBoxes& boxes = m_deps.boxes;
        // The run may be destroyed while the box is open (the program closes): after the box,
        // only the shared answer is touched.
        *yes = boxes.ask(QStringLiteral("系统异常"), message, platform::MessageBoxes::Buttons::YesNo) ==
               Answer::Yes;
    });
    return answered && *yes;
}

} // namespace pelvanto::service
