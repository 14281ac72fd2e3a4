#pragma once

#include "core/ThreadMailbox.h"
#include "service/FetchWorker.h"
#include "service/ServiceConfig.h"

#include <QObject>

class QTimer;

#include <QList>
#include <QStringList>

#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace pelvanto {
struct ProgramState;
}
namespace pelvanto::platform {
class MessageBoxes;
class NetworkStatus;
class SystemClock;
} // namespace pelvanto::platform
namespace pelvanto::store {
class LocalStore;
}

namespace pelvanto::lists {
class ReportListModel;
}

namespace pelvanto::ui {

class MainTab;
class SettingsTab;
class StatusLine;

// The main tab's fetch: the "获取店铺" button, the filter options beside it and the fetch worker's
// thread. Lives on the UI thread. The worker gets a snapshot of the controls and state when it
// starts; its rows, codes and service values come back to the UI thread in reply order.
class FetchController final : public QObject, public service::FetchSink
{
    Q_OBJECT

public:
    struct Dependencies
    {
        ProgramState& state;
        MainTab& tab;
        lists::ReportListModel& shopList;
        SettingsTab& settings;
        platform::MessageBoxes& boxes;
        platform::SystemClock& clock;
        platform::NetworkStatus& network;
        store::LocalStore& store;
        service::ServiceConfig config;
        std::function<void(const QString&)> setCaption;
        // Where the window tells what each fetch did (may be null).
        StatusLine* statusLine = nullptr;
    };

    // How long the rows the worker delivers are gathered before they are shown.
    static constexpr int RowBatchMs = 30;

    explicit FetchController(Dependencies deps, QObject* parent = nullptr);
    // Ends a running fetch early and waits for its thread.
    ~FetchController() override;

    // True from the click until the button accepts the next one (probe and worker).
    bool isFetching() const { return m_probing || m_worker != nullptr; }

signals:
    // A fetch ended and the button accepts the next click.
    void fetchFinished();

private:
    void onFetchClicked();
    // Back on the UI thread once the network probe of a click has answered.
    void onProbeAnswered(bool reachable);
    void startWorker();
    // Moves the rows the worker has delivered so far into the list with one insertion.
    void flushRows();
    void connectOptions();
    void onCountEdited(const QString& text);
    void onCountLeft();
    void fillOpenDates();
    void finishFetch(const service::FetchOutcome& outcome);
    void showOutcome(const QString& text);
    service::FetchSnapshot takeSnapshot() const;

    // FetchSink, called on the worker thread (public only so the worker can be handed *this).
    void fetchCodes(int sortCode, int onlineFilterCode) override;
    void addRow(const QStringList& cells) override;
    void serviceInfo(const QString& softwareName, const QString& shoperValue) override;
    bool askInvalidSignature(const QString& message) override;

    Dependencies m_deps;
    // Everything the probe and the worker hand to the UI thread goes through here, in order.
    ThreadMailbox m_uiThread;
    std::unique_ptr<service::FetchWorker> m_worker;
    std::thread m_thread;
    // Runs the network probe of a click; the button stays disabled meanwhile.
    std::thread m_probeThread;
    bool m_probing = false;
    // Rows delivered by the worker and not yet in the list; a flush is due while non-empty. Rows
    // are gathered for a short while so a fast reply reaches the list in a few insertions.
    std::mutex m_pendingMutex;
    QList<QStringList> m_pendingRows;
    QTimer* m_flushTimer = nullptr;
    std::atomic<bool> m_closing{false};
};

} // namespace pelvanto::ui
