// What a fetch of new shops costs the program itself, per shop.
//
// For batches of 100 and 1,000 new shops served from a loopback service, the run measures
//   fetch: from the click on "获取店铺" to the last row shown (the button is back),
//   http:  the bare HTTP exchange of the same reply,
//   store: bare encrypted-store inserts of the same shops into a fresh file,
// and prints the program's own cost per shop, (fetch - http) / n, and that cost as a ratio of
// the store's insert per shop, the floor every fetch stands on. Medians of several runs.
//
// Run: QT_QPA_PLATFORM=offscreen build/bench/bench_fetch

#include "core/ProgramState.h"
#include "service/HttpRequest.h"
#include "store/LocalStore.h"
#include "support/FakePlatform.h"
#include "support/LoopbackServer.h"
#include "support/ScriptedMessageBoxes.h"
#include "ui/DropDownList.h"
#include "ui/FetchController.h"
#include "ui/MainTab.h"
#include "ui/SettingsTab.h"
#include "ui/model/ReportListModel.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>

using namespace pelvanto;
using pelvanto::test::LoopbackServer;

namespace {

constexpr int Repetitions = 5;

QByteArray ShopsReply(int count)
{
    QByteArrayList elements;
    for (int id = 1; id <= count; ++id) {
        const QByteArray n = QByteArray::number(id);
        elements.append("{\"shop_id\":\"" + n + "\",\"shop_user_nick\":\"店主" + n +
                        "\",\"status\":\"在线\",\"shop_add_date\":\"2019-2-27\",\"shop_name\":\"新店" + n +
                        "\",\"xiaobao\":\"0\",\"baby\":\"12\",\"xinyu\":\"953\","
                        "\"shop_add_time\":\"2019-2-27 8:05:00\",\"babyid\":\"6" +
                        n + "\"}");
    }
    return "{\"data\":[" + elements.join(',') + "]}";
}

QString FreshStore(QTemporaryDir& dir, store::LocalStore& store)
{
    const QString path = dir.filePath(QStringLiteral("shopdata.db"));
    store::LocalStore::CreateDatabase(path, QStringLiteral("0123456789"));
    store.OpenDatabase(path, QStringLiteral("0123456789"));
    return path;
}

double Median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// One click on "获取店铺" against a fresh store; milliseconds until the button is back.
double TimedFetch(LoopbackServer& service, LoopbackServer& publicPage, int expectedRows)
{
    QTemporaryDir dir;
    store::LocalStore store;
    FreshStore(dir, store);
    ProgramState state;
    ui::MainTab tab;
    ui::SettingsTab settings;
    ui::ReportListModel shopList(ui::ReportListModel::ShopListColumns());
    test::ScriptedMessageBoxes boxes;
    test::FakeClock clock;
    test::FakeNetworkStatus network;
    state.InstallationId = QStringLiteral("0123456789abcdef");
    state.FetchUrlTemplate = QStringLiteral("http://domain/get.php");
    state.ServiceHostNames = {QString::fromLatin1(service.hostPort())};
    state.ServiceHostCount = 1;
    StoreSettingsCopies(DeriveSettings(settings.snapshot()), state);
    tab.openDateChooser()->addItem(QStringLiteral("2019-3-1"));
    service::ServiceConfig config;
    config.reachabilityUrl = QString::fromLatin1(publicPage.url("/"));
    ui::FetchController controller(
        {state, tab, shopList, settings, boxes, clock, network, store, config, [](const QString&) {}});

    QSignalSpy finished(&controller, &ui::FetchController::fetchFinished);
    QElapsedTimer timer;
    timer.start();
    tab.fetchButton()->click();
    finished.wait(120000);
    const double ms = timer.nsecsElapsed() / 1e6;
    if (shopList.rows() != expectedRows)
        std::fprintf(stderr, "unexpected row count %d\n", shopList.rows());
    return ms;
}

double TimedExchange(LoopbackServer& service)
{
    QElapsedTimer timer;
    timer.start();
    service::HttpRequest(service.url("/get.php?date=2019-3-1"));
    return timer.nsecsElapsed() / 1e6;
}

double TimedInserts(int count)
{
    QTemporaryDir dir;
    store::LocalStore store;
    FreshStore(dir, store);
    const QDateTime now = QDateTime::currentDateTime();
    QElapsedTimer timer;
    timer.start();
    for (int id = 1; id <= count; ++id) {
        const QString n = QString::number(id);
        store.StoreShop(n, QStringLiteral("6") + n, QStringLiteral("店主") + n, QStringLiteral("2019-2-27"),
                        QStringLiteral("2019-2-27 8:05:00"), now);
    }
    return timer.nsecsElapsed() / 1e6;
}

} // namespace

int main(int argc, char* argv[])
{
    QApplication application(argc, argv);
    LoopbackServer publicPage;
    std::printf("%6s %12s %12s %14s %16s %8s\n", "shops", "fetch ms", "http ms", "own us/shop",
                "insert us/shop", "ratio");
    for (const int count : {100, 1000}) {
        const QByteArray body = ShopsReply(count);
        LoopbackServer service([body](const LoopbackServer::Request&) {
            LoopbackServer::Reply reply;
            reply.body = body;
            return reply;
        });
        std::vector<double> fetches, exchanges, inserts;
        for (int i = 0; i < Repetitions; ++i) {
            fetches.push_back(TimedFetch(service, publicPage, count));
            exchanges.push_back(TimedExchange(service));
            inserts.push_back(TimedInserts(count));
        }
        const double fetch = Median(fetches);
        const double http = Median(exchanges);
        const double ownPerShop = (fetch - http) * 1000.0 / count;
        const double insertPerShop = Median(inserts) * 1000.0 / count;
        std::printf("%6d %12.1f %12.1f %14.1f %16.1f %8.2f\n", count, fetch, http, ownPerShop, insertPerShop,
                    ownPerShop / insertPerShop);
    }
    return 0;
}
