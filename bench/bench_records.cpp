// What "全部" on the records tab costs on a big store.
//
// Load: stores of 100,000 and 1,000,000 shops (or the sizes given as arguments); the listing is
// read on the store's own thread in batches of RecordsPager::DefaultBatchRows and shown in a
// records list of the window's size (offscreen).
// For each size the run measures
//   shown:  from the click on "全部" to the list painted with its first rows,
//   read:   reading every row of the same listing from the store alone, batch by batch,
// and prints shown / read. While the rest of the listing arrives the list is scrolled to its last
// row again and again, as a user dragging the scroll bar to the bottom would, until every row is
// in; it prints the longest single stall of the UI thread (one scroll step with the batch it took
// in and the repaint; wall clock, and the thread's own CPU time of that step, since the machine
// may be shared) and the time to the whole listing. A second "全部" then empties the full list
// and fills it again: its longest stall is printed too. Last, the process's peak memory.
//
// Run: QT_QPA_PLATFORM=offscreen build/bench/bench_records [rows ...]

#include "core/ProgramState.h"
#include "records/RecordsPager.h"
#include "store/LocalStore.h"
#include "store/StoreQueue.h"
#include "support/FakePlatform.h"
#include "support/ScriptedMessageBoxes.h"
#include "ui/ReportListView.h"
#include "lists/ReportListModel.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QScrollBar>
#include <QTemporaryDir>

#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <ctime>

using namespace pelvanto;

namespace {

const QString Password = QStringLiteral("0123456789");

// Fills taobaoshop with ids 1..rows in one transaction of a second connection (storing shop by
// shop through the program would take hours for a million rows).
bool FillStore(const QString& path, int rows)
{
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(QFile::encodeName(path).constData(), &db, SQLITE_OPEN_READWRITE, nullptr) !=
        SQLITE_OK)
        return false;
    const QByteArray sql = "PRAGMA key = '" + Password.toUtf8() +
                           "';"
                           "begin;"
                           "with recursive n(x) as (select 1 union all select x + 1 from n where x < " +
                           QByteArray::number(rows) +
                           ") insert into taobaoshop (shopid, babyid, shopname, lianxi, shopdate, status, "
                           "shoptime, addtime) select 100000 + x, '5' || (7000000 + x), '店主_' || x, x % 3, "
                           "'2018-12-0' || (1 + x % 5) || ' 00:00:00', 0, "
                           "'2018-12-0' || (1 + x % 5) || ' 08:30:00', '2018-12-05 09:07:03' from n;"
                           "commit;";
    const bool ok = sqlite3_exec(db, sql.constData(), nullptr, nullptr, nullptr) == SQLITE_OK;
    sqlite3_close_v2(db);
    return ok;
}

// CPU time of the calling thread: on a machine shared with other work the wall-clock stall also
// counts the time the thread waited for a core.
qint64 ThreadCpuNs()
{
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return qint64(now.tv_sec) * 1000000000 + now.tv_nsec;
}

long PeakMemoryKb()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').first().toLong();
    return -1;
}

struct Stall
{
    qint64 wallNs = 0;
    qint64 cpuNs = 0;
    int steps = 0;
};

// Scrolls to the bottom, repaints and handles what arrived, step after step, until the pager
// has shown the whole listing; returns the longest step.
Stall ScrollUntilListed(const records::RecordsPager& pager, ui::ReportListView& view, int maxSteps)
{
    Stall stall;
    QElapsedTimer step;
    while (pager.busy() && stall.steps < maxSteps) {
        step.start();
        const qint64 cpuStart = ThreadCpuNs();
        view.verticalScrollBar()->setValue(view.verticalScrollBar()->maximum());
        view.repaint();
        QCoreApplication::processEvents();
        stall.wallNs = std::max(stall.wallNs, step.nsecsElapsed());
        stall.cpuNs = std::max(stall.cpuNs, ThreadCpuNs() - cpuStart);
        ++stall.steps;
    }
    return stall;
}

void Measure(int rows)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("shopdata.db"));
    QElapsedTimer clock;
    clock.start();
    if (!store::LocalStore::CreateDatabase(path, Password) || !FillStore(path, rows)) {
        std::printf("%d rows: could not create the store\n", rows);
        return;
    }
    store::LocalStore store;
    if (!store.OpenDatabase(path, Password) || !store.EnsureQueryIndexes()) {
        std::printf("%d rows: could not open the store\n", rows);
        return;
    }
    const double createSeconds = clock.elapsed() / 1000.0;

    // The same rows in the batches the pager asks for, from the store alone (none kept).
    clock.restart();
    qint64 below = -1;
    qint64 longestBatchNs = 0;
    qint64 read = 0;
    for (;;) {
        QElapsedTimer batchClock;
        batchClock.start();
        const QList<store::ShopRecord> batch =
            store.ListingBatch({}, below, records::RecordsPager::DefaultBatchRows);
        longestBatchNs = std::max(longestBatchNs, batchClock.nsecsElapsed());
        if (batch.isEmpty())
            break;
        read += batch.size();
        below = batch.last().id.toLongLong();
    }
    const qint64 readMs = clock.elapsed();

    ProgramState state;
    state.RecordsPageSize = 20;
    state.RecordsRowsShown = -1;
    lists::ReportListModel list(lists::ReportListModel::RecordsListColumns());
    ui::ReportListView view(ui::ReportListView::Kind::RecordsList);
    view.attach(&list, &state);
    view.resize(1013, 527);
    view.show();
    QCoreApplication::processEvents();
    test::ScriptedMessageBoxes boxes;
    test::FakeClock fakeClock;
    store::StoreQueue queue(store);
    records::RecordsPager pager({state,
                                     queue,
                                     list,
                                     boxes,
                                     fakeClock,
                                     contact::MarketplaceAddresses({QStringLiteral("taobao.com"), {}, {}}),
                                     [] { return false; },
                                     {}});

    clock.restart();
    pager.All();
    while (list.rows() == 0 && clock.elapsed() < 60000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    view.repaint();
    QCoreApplication::processEvents();
    const qint64 shownMs = clock.elapsed();

    const Stall first = ScrollUntilListed(pager, view, 10 * rows);
    const qint64 endMs = clock.elapsed();

    // "全部" again on the full list: it is emptied and filled anew.
    clock.restart();
    pager.All();
    const Stall again = ScrollUntilListed(pager, view, 10 * rows);
    const qint64 againMs = clock.elapsed();

    std::printf("%d rows (store made in %.1f s):\n", rows, createSeconds);
    std::printf(
        "  shown in %lld ms; reading all %lld rows from the store alone %lld ms; ratio shown/read %.4f\n",
        static_cast<long long>(shownMs), static_cast<long long>(read), static_cast<long long>(readMs),
        readMs > 0 ? double(shownMs) / double(readMs) : 0.0);
    std::printf("  the same rows in batches of %d from the store alone: longest batch %.1f ms\n",
                records::RecordsPager::DefaultBatchRows, longestBatchNs / 1e6);
    std::printf(
        "  whole listing in the list (%d rows, last \"ID\" %s) after %.1f s of scrolling to the end, %d "
        "steps; longest UI-thread stall %.1f ms (%.1f ms of it on the CPU), ratio to the 50 ms budget "
        "%.2f\n",
        list.rows(), qPrintable(list.cell(list.rows() - 1, 0)), endMs / 1000.0, first.steps,
        first.wallNs / 1e6, first.cpuNs / 1e6, first.wallNs / 1e6 / 50.0);
    std::printf(
        "  \"全部\" again on the full list: listed again in %.1f s; longest UI-thread stall %.1f ms (%.1f "
        "ms on the CPU)\n",
        againMs / 1000.0, again.wallNs / 1e6, again.cpuNs / 1e6);
    std::printf("  peak memory of the process so far %.0f MB (goal for 1,000,000 rows: 300 MB)\n",
                PeakMemoryKb() / 1024.0);
    std::fflush(stdout);
}

} // namespace

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    QList<int> sizes;
    for (int i = 1; i < argc; ++i)
        sizes.append(QByteArray(argv[i]).toInt());
    if (sizes.isEmpty())
        sizes = {100000, 1000000};
    for (int rows : sizes)
        if (rows > 0)
            Measure(rows);
    return 0;
}
