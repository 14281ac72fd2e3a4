#pragma once

#include "service/FetchWorker.h"
#include "service/ServiceConfig.h"

#include <QObject>

#include <functional>
#include <memory>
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

namespace pelvanto::ui {

class MainTab;
class ReportListModel;
class SettingsTab;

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
        ReportListModel& shopList;
        SettingsTab& settings;
        platform::MessageBoxes& boxes;
        platform::SystemClock& clock;
        platform::NetworkStatus& network;
        store::LocalStore& store;
        service::ServiceConfig config;
        std::function<void(const QString&)> setCaption;
    };

    explicit FetchController(Dependencies deps, QObject* parent = nullptr);
    // Ends a running fetch early and waits for its thread.
    ~FetchController() override;

    bool isFetching() const { return m_worker != nullptr; }

signals:
    // A fetch ended and the button accepts the next click.
    void fetchFinished();

private:
    void onFetchClicked();
    void connectOptions();
    void onCountEdited(const QString& text);
    void onCountLeft();
    void fillOpenDates();
    void finishFetch();
    service::FetchSnapshot takeSnapshot() const;

    // FetchSink, called on the worker thread (public only so the worker can be handed *this).
    void fetchCodes(int sortCode, int onlineFilterCode) override;
    void addRow(const QStringList& cells) override;
    void serviceInfo(const QString& softwareName, const QString& shoperValue) override;
    bool askInvalidSignature(const QString& message) override;

    Dependencies m_deps;
    std::unique_ptr<service::FetchWorker> m_worker;
    std::thread m_thread;
    std::atomic<bool> m_closing{false};
};

} // namespace pelvanto::ui
