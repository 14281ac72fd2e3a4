// What a fetch of new shops costs the program itself, per shop.
//
// For batches of 100 and 1,000 new shops served from a loopback service, the run measures
//   fetch: from the click on "获取店铺" to the last row shown (the button is back),
//   http:  the bare HTTP exchange of the same reply,
//   floor: the bare insert, one prepared INSERT per shop into a fresh encrypted file, each its
//          own commit, in the store's journal mode (write-ahead log, synchronous=NORMAL); the
//          write every fetch stands on,
//   store: LocalStore::StoreShop of the same shops into a fresh file,
//   old:   the bare insert with a rollback journal and synchronous=FULL (the store's earlier
//          mode), over 100 shops, for comparison,
// and prints the program's own cost per shop, (fetch - http) / n, and that cost as a ratio of
// the floor. Medians of several runs.
//
// Run: QT_QPA_PLATFORM=offscreen build/bench/bench_fetch

#include "core/ProgramState.h"
#include "service/HttpRequest.h"
#include "store/LocalStore.h"
#include "store/StoreQueue.h"
#include "support/FakePlatform.h"
#include "support/LoopbackServer.h"
#include "support/ScriptedMessageBoxes.h"
#include "support/ShopReplies.h"
#include "ui/DropDownList.h"
#include "ui/FetchController.h"
#include "ui/MainTab.h"
#include "ui/SettingsTab.h"
#include "lists/ReportListModel.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <sqlite3.h>

#include <algorithm>
#include <cstdio>

using namespace pelvanto;
using pelvanto::test::LoopbackServer;

namespace {

constexpr int Repetitions = 5;
constexpr int OldFloorShops = 100;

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
    lists::ReportListModel shopList(lists::ReportListModel::ShopListColumns());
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
    // The window's writes go through the store's own thread, as in the program.
    store::StoreQueue queue{store};
    ui::FetchController controller(
        {state, tab, shopList, settings, boxes, clock, network, queue, config, [](const QString&) {}});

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

// Bare inserts through the SQLCipher API, keyed like the store, one commit per shop.
double TimedBareInserts(int count, bool writeAheadLog)
{
    QTemporaryDir dir;
    const QByteArray path = QFile::encodeName(dir.filePath(QStringLiteral("bare.db")));
    const QByteArray key = "0123456789";
    sqlite3* db = nullptr;
    sqlite3_open_v2(path.constData(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    sqlite3_key(db, key.constData(), int(key.size()));
    sqlite3_exec(db, writeAheadLog ? "PRAGMA journal_mode = WAL" : "PRAGMA journal_mode = DELETE", nullptr,
                 nullptr, nullptr);
    sqlite3_exec(db,
                 writeAheadLog ? "PRAGMA synchronous = NORMAL; PRAGMA wal_autocheckpoint = 4000"
                               : "PRAGMA synchronous = FULL",
                 nullptr, nullptr, nullptr);
    sqlite3_exec(db,
                 "create table taobaoshop (id INTEGER PRIMARY KEY AUTOINCREMENT, shopid INT NOT NULL, "
                 "babyid VARCHAR(255), shopname VARCHAR(255), lianxi INT, shopdate DATETIME, status INTEGER, "
                 "shoptime DATETIME, addtime DATETIME);"
                 "create unique index ishopid on taobaoshop (shopid);"
                 "create unique index ishopname on taobaoshop (shopname);",
                 nullptr, nullptr, nullptr);
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(
        db,
        "insert into taobaoshop (shopid, babyid, shopname, lianxi, shopdate, status, shoptime, "
        "addtime) values (?, ?, ?, 0, '2019-02-27 00:00:00', 0, '2019-02-27 08:05:00', "
        "'2019-03-01 10:00:00')",
        -1, &insert, nullptr);
    QElapsedTimer timer;
    timer.start();
    for (int id = 1; id <= count; ++id) {
        const QByteArray n = QByteArray::number(id);
        const QByteArray babyId = "6" + n;
        const QByteArray nick = QByteArray("店主") + n;
        sqlite3_bind_int64(insert, 1, id);
        sqlite3_bind_text(insert, 2, babyId.constData(), int(babyId.size()), SQLITE_TRANSIENT);
        sqlite3_bind_text(insert, 3, nick.constData(), int(nick.size()), SQLITE_TRANSIENT);
        if (sqlite3_step(insert) != SQLITE_DONE)
            std::fprintf(stderr, "bare insert failed: %s\n", sqlite3_errmsg(db));
        sqlite3_reset(insert);
    }
    const double ms = timer.nsecsElapsed() / 1e6;
    sqlite3_finalize(insert);
    sqlite3_close(db);
    return ms;
}

} // namespace

int main(int argc, char* argv[])
{
    QApplication application(argc, argv);
    LoopbackServer publicPage;
    std::printf("%6s %10s %9s %12s %12s %12s %12s %7s\n", "shops", "click-last", "http", "own/shop",
                "floor/shop", "store/shop", "old/shop", "ratio");
    std::printf("%6s %10s %9s %12s %12s %12s %12s %7s\n", "", "ms", "ms", "us", "us", "us", "us", "own/flr");
    for (const int count : {100, 1000}) {
        const QByteArray body = test::FullShopsReply(count);
        LoopbackServer service([body](const LoopbackServer::Request&) {
            LoopbackServer::Reply reply;
            reply.body = body;
            return reply;
        });
        std::vector<double> fetches, exchanges, floors, inserts, olds;
        for (int i = 0; i < Repetitions; ++i) {
            fetches.push_back(TimedFetch(service, publicPage, count));
            exchanges.push_back(TimedExchange(service));
            floors.push_back(TimedBareInserts(count, true));
            inserts.push_back(TimedInserts(count));
            // A flush per row: a hundred rows show its cost well enough.
            olds.push_back(TimedBareInserts(OldFloorShops, false) * count / OldFloorShops);
        }
        const double fetch = Median(fetches);
        const double http = Median(exchanges);
        const double ownPerShop = (fetch - http) * 1000.0 / count;
        const double floorPerShop = Median(floors) * 1000.0 / count;
        std::printf("%6d %10.1f %9.1f %12.1f %12.1f %12.1f %12.1f %7.2f\n", count, fetch, http, ownPerShop,
                    floorPerShop, Median(inserts) * 1000.0 / count, Median(olds) * 1000.0 / count,
                    ownPerShop / floorPerShop);
    }
    std::printf("goals: 1,000 shops from click to last row under 200 ms; own/shop at most 2x floor/shop\n");
    return 0;
}
