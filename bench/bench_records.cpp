// What "全部" on the records tab costs on a big store.
//
// For stores of 100,000 and 1,000,000 shops (or the sizes given as arguments) the run measures
//   shown:  from the click on "全部" to the list painted with its first rows,
//   read:   reading every row of the same listing from the store alone (LocalStore::AllShops),
// and prints shown / read. It then scrolls the list to its last row the way a user dragging
// the scroll bar to the bottom would, again and again until every row has arrived, and prints
// the longest single stall of the UI thread (one scroll step with the batch it pulls in and the
// repaint; wall clock, and the thread's own CPU time of that step, since the machine may be
// shared), the time to the end and the process's peak memory.
//
// Run: QT_QPA_PLATFORM=offscreen build/bench/bench_records [rows ...]

#include "core/ProgramState.h"
#include "records/RecordsBrowser.h"
#include "store/LocalStore.h"
#include "support/FakePlatform.h"
#include "support/ScriptedMessageBoxes.h"
#include "ui/ReportListView.h"
#include "ui/model/ReportListModel.h"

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

    clock.restart();
    const qsizetype read = store.AllShops().size();
    const qint64 readMs = clock.elapsed();

    // The same rows in the batches the list asks for, from the store alone.
    clock.restart();
    qint64 below = -1;
    qint64 longestBatchNs = 0;
    for (;;) {
        QElapsedTimer batchClock;
        batchClock.start();
        const QList<store::ShopRecord> batch =
            store.ListingBatch({}, below, records::RecordsBrowser::DefaultBatchRows);
        longestBatchNs = std::max(longestBatchNs, batchClock.nsecsElapsed());
        if (batch.isEmpty())
            break;
        below = batch.last().id.toLongLong();
    }
    const qint64 batchedMs = clock.elapsed();

    ProgramState state;
    state.RecordsPageSize = 20;
    state.RecordsRowsShown = -1;
    ui::ReportListModel list(ui::ReportListModel::RecordsListColumns());
    ui::ReportListView view(ui::ReportListView::Kind::RecordsList);
    view.attach(&list, &state);
    view.resize(1013, 527);
    view.show();
    QCoreApplication::processEvents();
    test::ScriptedMessageBoxes boxes;
    test::FakeClock fakeClock;
    records::RecordsBrowser browser({state,
                                     store,
                                     list,
                                     boxes,
                                     fakeClock,
                                     contact::MarketplaceAddresses({QStringLiteral("taobao.com"), {}, {}}),
                                     [] { return false; },
                                     {}});

    clock.restart();
    browser.All();
    view.repaint();
    QCoreApplication::processEvents();
    const qint64 shownMs = clock.elapsed();

    // Drag to the bottom until the last row is there; each step is one stretch of UI-thread work.
    QElapsedTimer step;
    qint64 longestStepNs = 0;
    qint64 longestStepCpuNs = 0;
    int steps = 0;
    clock.restart();
    while (list.canFetchMore({}) || view.verticalScrollBar()->value() < view.verticalScrollBar()->maximum()) {
        step.start();
        const qint64 cpuStart = ThreadCpuNs();
        view.verticalScrollBar()->setValue(view.verticalScrollBar()->maximum());
        view.repaint();
        QCoreApplication::processEvents();
        longestStepNs = std::max(longestStepNs, step.nsecsElapsed());
        longestStepCpuNs = std::max(longestStepCpuNs, ThreadCpuNs() - cpuStart);
        if (++steps > 10 * rows)
            break;
    }
    const qint64 endMs = clock.elapsed();

    std::printf("%d rows (store made in %.1f s):\n", rows, createSeconds);
    std::printf(
        "  shown in %lld ms; reading all %lld rows from the store alone %lld ms; ratio shown/read %.4f\n",
        static_cast<long long>(shownMs), static_cast<long long>(read), static_cast<long long>(readMs),
        readMs > 0 ? double(shownMs) / double(readMs) : 0.0);
    std::printf("  the same rows in batches of %d from the store alone: %lld ms, longest batch %.1f ms\n",
                records::RecordsBrowser::DefaultBatchRows, static_cast<long long>(batchedMs),
                longestBatchNs / 1e6);
    std::printf(
        "  scrolled to the end (%d rows listed, last \"ID\" %s) in %d steps, %.1f s; longest UI-thread "
        "stall %.1f ms (%.1f ms of it on the CPU)\n",
        list.rows(), qPrintable(list.cell(list.rows() - 1, 0)), steps, endMs / 1000.0, longestStepNs / 1e6,
        longestStepCpuNs / 1e6);
    std::printf("  peak memory so far %.0f MB\n", PeakMemoryKb() / 1024.0);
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
