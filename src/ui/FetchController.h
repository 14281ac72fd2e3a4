#pragma once

#include "service/FetchRun.h"
#include "service/ServiceConfig.h"

#include <QList>
#include <QObject>
#include <QStringList>

#include <functional>
#include <optional>

namespace pelvanto {
struct ProgramState;
}
namespace pelvanto::platform {
class MessageBoxes;
class NetworkStatus;
class SystemClock;
} // namespace pelvanto::platform
namespace pelvanto::store {
class StoreQueue;
}

namespace pelvanto::lists {
class ReportListModel;
}

namespace pelvanto::ui {

class MainTab;
class SettingsTab;
class StatusLine;

// The main tab's fetch: the "获取店铺" button and the filter options beside it. Lives on the UI
// thread. A click starts the fetch's run (service::FetchRun: probe, worker, batches); once the
// network has answered, the run gets a snapshot of the controls and state, and its rows, codes,
// service values and outcome are applied here to the list, ProgramState and the status line.
class FetchController final : public QObject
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
        store::StoreQueue& store;
        service::ServiceConfig config;
        std::function<void(const QString&)> setCaption;
        // Where the window tells what each fetch did (may be null).
        StatusLine* statusLine = nullptr;
    };

    explicit FetchController(Dependencies deps, QObject* parent = nullptr);
    // A running fetch ends early with the run (see service::FetchRun).
    ~FetchController() override;

    // True from the click until the button accepts the next one (probe and worker).
    bool isFetching() const { return m_run.isRunning(); }

signals:
    // A fetch ended and the button accepts the next click.
    void fetchFinished();

private:
    void onFetchClicked();
    // Once the network probe of a click has answered.
    void onNetworkChecked(bool reachable);
    void startFetch();
    // Numbers a batch of the run's rows on from the list's end and adds them with one insertion.
    void showRows(const QList<lists::FetchedShop>& shops);
    void applyCodes(int sortCode, int onlineFilterCode);
    void applyServiceInfo(const QString& softwareName, const QString& shoperValue);
    void connectOptions();
    void onCountEdited(const QString& text);
    void onCountLeft();
    void fillOpenDates();
    void finishFetch(const service::FetchOutcome& outcome);
    // Every end of a click goes through here: the probe said no, nothing could be sent, or the
    // fetch ended (outcome given when there is one to tell).
    void endFetch(const std::optional<service::FetchOutcome>& outcome);
    void onShopsWaiting(int count);
    void showOutcome(const QString& text);
    service::FetchSnapshot takeSnapshot() const;

    Dependencies m_deps;
    service::FetchRun m_run;
    // What the status line says of the last fetch, while shops of it wait to be written.
    std::optional<service::FetchOutcome> m_lastOutcome;
};

} // namespace pelvanto::ui
