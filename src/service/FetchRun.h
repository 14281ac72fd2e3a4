#pragma once

#include "core/ThreadMailbox.h"
#include "service/FetchWorker.h"
#include "service/ServiceConfig.h"

#include <QList>
#include <QObject>
#include <QStringList>
#include <QTimer>

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>

namespace pelvanto::platform {
class MessageBoxes;
class NetworkStatus;
class SystemClock;
} // namespace pelvanto::platform
namespace pelvanto::store {
class StoreQueue;
}

namespace pelvanto::service {

// The fetch of one click on "获取店铺", run off the UI thread: the network probe, then the fetch
// worker (request, reply, storing shops). Lives on the UI thread and reports there, by signals, in
// the order the worker found things: the fetch codes, the new rows in batches, the service values,
// and the end. When the service refuses the signature, the clock question is asked here, on the
// UI thread, after the rows found before it, while the worker waits for the answer.
//
// The caller reads the window in between: checkNetwork() answers with networkChecked(), and only
// then does the caller take the snapshot for fetch(), so a control changed while the probe runs
// counts for this fetch.
class FetchRun final : public QObject, private FetchSink
{
    Q_OBJECT

public:
    struct Dependencies
    {
        ServiceConfig config;
        store::StoreQueue& store;
        platform::SystemClock& clock;
        platform::NetworkStatus& network;
        platform::MessageBoxes& boxes;
    };

    // How long the rows the worker delivers are gathered before rowsReady, so that a fast reply
    // reaches the list in a few insertions.
    static constexpr int RowBatchMs = 30;

    explicit FetchRun(Dependencies deps, QObject* parent = nullptr);
    // Ends a running probe or fetch early and waits for its thread; nothing is reported after.
    ~FetchRun() override;

    // From checkNetwork() until networkChecked(), and from fetch() until finished().
    bool isRunning() const { return m_phase != Phase::Idle; }

    // Starts the network probe; networkChecked() follows. False, and nothing starts, while running.
    bool checkNetwork();
    // Starts the fetch; finished() follows, once. False, and nothing starts, while running.
    bool fetch(FetchSnapshot snapshot);

signals:
    void networkChecked(bool reachable);
    // The sort code the fetch used (5 after a random-days fetch) and its online code.
    void codesChosen(int sortCode, int onlineFilterCode);
    // New shops in reply order, for the shop list.
    void rowsReady(const QList<lists::FetchedShop>& shops);
    // The software name and shoper value of one reply element (possibly empty).
    void serviceInfoRead(const QString& softwareName, const QString& shoperValue);
    // The fetch is over; every row went out before this.
    void finished(const FetchOutcome& outcome);

private:
    enum class Phase
    {
        Idle,
        Probing,
        Fetching,
    };

    void onNetworkAnswered(bool reachable);
    void onWorkerEnded(const FetchOutcome& outcome);
    // Sends the rows gathered so far as one batch.
    void flushRows();

    // FetchSink, called on the worker thread.
    void fetchCodes(int sortCode, int onlineFilterCode) override;
    void addShop(const lists::FetchedShop& shop) override;
    void serviceInfo(const QString& softwareName, const QString& shoperValue) override;
    bool askInvalidSignature(const QString& message) override;

    Dependencies m_deps;
    // Everything the probe and the worker hand to the UI thread goes through here, in order.
    ThreadMailbox m_uiThread;
    Phase m_phase = Phase::Idle;
    // The probe's thread, then the worker's: one at a time.
    std::thread m_thread;
    std::unique_ptr<FetchWorker> m_worker;
    // Ends the probe early when the run is destroyed.
    std::atomic<bool> m_closing{false};
    // Rows delivered by the worker and not yet sent; a flush is due while non-empty.
    std::mutex m_pendingMutex;
    QList<lists::FetchedShop> m_pendingRows;
    QTimer m_flushTimer;
};

} // namespace pelvanto::service
