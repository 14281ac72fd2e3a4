// What "导出CSV…" costs on a long records list, and how much of it the window waits for.
//
// Load: a records list of 100,000 rows (or the count given as the first argument) in a records
// view of the window's size (offscreen); each row as "全部" shows it: a Chinese nickname, the
// storefront address, dates and the contact count. The export goes through the menu item's path
// (ExportController::exportTo) into a file in a temporary folder on the local disk.
// The run measures
//   export: from the item to the file complete on the disk (exportFinished),
//   ui:     the longest single pause of the UI thread's event loop meanwhile (a 1 ms timer; the
//           window has been shown and painted before), against the longest pause of the same
//           idle window in the second before the export (the machine may be shared),
//   share:  the UI thread's own share, the item's call (copying the rows, starting the writer),
//   write:  writing the same rows with WriteCsvFile alone, on the calling thread,
// and prints the time to export, the file's size, and the ratios ui / export, export pause / idle
// pause and share / write.
//
// Run: QT_QPA_PLATFORM=offscreen build/bench/bench_export [rows]

#include "support/FakePlatform.h"
#include "support/ScriptedMessageBoxes.h"
#include "ui/ExportController.h"
#include "ui/ReportListView.h"
#include "lists/CsvExport.h"
#include "lists/ReportListModel.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QHeaderView>
#include <QMenu>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <cstdio>

using namespace pelvanto;

namespace {

std::vector<lists::PackedRow> RecordsRows(int count)
{
    std::vector<lists::PackedRow> rows;
    rows.reserve(std::size_t(count));
    for (int i = count; i >= 1; --i) {
        const QString id = QString::number(100000 + i);
        rows.emplace_back(QStringList{QString(), QStringLiteral("店主_") + QString::number(i),
                                      QStringLiteral("https://shop") + id + QStringLiteral(".taobao.com"),
                                      QStringLiteral("2018-12-0%1").arg(1 + i % 5), QString(),
                                      QStringLiteral("2018-12-05 09:07:03"),
                                      QStringLiteral("联系%1次").arg(i % 3), QStringLiteral("未访问"),
                                      QStringLiteral("2018-12-05 09:07:03"), QString::number(7000000 + i)});
    }
    return rows;
}

QList<int> ShownColumns(const ui::ReportListView& view)
{
    QList<int> columns;
    for (int c = 0; c < view.listModel()->columns(); ++c)
        if (!view.isColumnHidden(c))
            columns.append(c);
    return columns;
}

} // namespace

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    const int rows = argc > 1 ? QByteArray(argv[1]).toInt() : 100000;
    QTemporaryDir dir;
    if (rows <= 0 || !dir.isValid()) {
        std::fprintf(stderr, "usage: bench_export [rows]\n");
        return 2;
    }

    QWidget window;
    window.resize(1013, 527);
    lists::ReportListModel shopList(lists::ReportListModel::ShopListColumns());
    lists::ReportListModel records(lists::ReportListModel::RecordsListColumns());
    auto* shopView = new ui::ReportListView(ui::ReportListView::Kind::ShopList, &window);
    auto* recordsView = new ui::ReportListView(ui::ReportListView::Kind::RecordsList, &window);
    shopView->attach(&shopList, nullptr);
    recordsView->attach(&records, nullptr);
    recordsView->setGeometry(0, 0, 1013, 527);
    records.appendPackedRows(RecordsRows(rows));
    window.show();
    // The first paint of the window is not the export's: let it pass.
    if (!QTest::qWaitForWindowExposed(&window))
        return 1;
    QTest::qWait(300);
    QMenu copyMenu;
    test::ScriptedMessageBoxes boxes;
    test::FakeClock clock;
    ui::ExportController exporter(
        {*shopView, copyMenu, *recordsView, boxes, clock, contact::MarketplaceAddresses({QStringLiteral("taobao.com"), {}, {}}),
         nullptr, [](QWidget*, const QString&) { return QString(); }});

    // The export as the user starts it, with the UI thread's pauses watched; before it, the same
    // watch for a second of an idle window, since the machine may be shared.
    const QString path = dir.filePath(QStringLiteral("export.csv"));
    QSignalSpy finished(&exporter, &ui::ExportController::exportFinished);
    QElapsedTimer sinceTick;
    sinceTick.start();
    qint64 longestPauseNs = 0;
    QTimer ticker;
    ticker.setTimerType(Qt::PreciseTimer);
    QObject::connect(&ticker, &QTimer::timeout,
                     [&] { longestPauseNs = qMax(longestPauseNs, sinceTick.nsecsElapsed()), sinceTick.restart(); });
    ticker.start(1);
    QTest::qWait(1000);
    const qint64 idlePauseNs = longestPauseNs;
    longestPauseNs = 0;
    QElapsedTimer exportTime;
    qint64 callNs = 0;
    QTimer::singleShot(10, [&] {
        exportTime.start();
        sinceTick.start();
        exporter.exportTo(*recordsView, path);
        callNs = exportTime.nsecsElapsed();
    });
    while (finished.isEmpty())
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    const qint64 exportNs = exportTime.nsecsElapsed();
    longestPauseNs = qMax(longestPauseNs, sinceTick.nsecsElapsed());
    ticker.stop();
    if (!finished.at(0).at(0).toBool()) {
        std::fprintf(stderr, "the export failed\n");
        return 1;
    }
    const qint64 bytes = QFileInfo(path).size();

    // The writing half on its own, from a copy of the rows taken again.
    const lists::CsvSnapshot snapshot = lists::TakeCsvSnapshot(records, ShownColumns(*recordsView));
    QElapsedTimer writeTime;
    writeTime.start();
    const bool written = lists::WriteCsvFile(dir.filePath(QStringLiteral("alone.csv")), snapshot).written;
    const qint64 writeNs = writeTime.nsecsElapsed();
    if (!written) {
        std::fprintf(stderr, "the second write failed\n");
        return 1;
    }

    std::printf("load: %d records rows, %d columns shown, file %.1f MB (local disk, temporary folder)\n", rows,
                int(snapshot.columns.size()), double(bytes) / 1e6);
    std::printf("export of %d rows: %.1f ms (%.0f MB/s)\n", rows, double(exportNs) / 1e6,
                double(bytes) / 1e6 / (double(exportNs) / 1e9));
    std::printf("longest UI-thread pause during the export: %.1f ms; ui / export = %.3f\n",
                double(longestPauseNs) / 1e6, double(longestPauseNs) / double(exportNs));
    std::printf("longest pause of the idle window in the second before: %.1f ms; export pause / idle pause = %.2f\n",
                double(idlePauseNs) / 1e6, double(longestPauseNs) / double(qMax<qint64>(1, idlePauseNs)));
    std::printf("the UI thread's own share (the item's call: copying the rows, starting the writer): %.1f ms; "
                "write alone: %.1f ms; share / write = %.3f\n",
                double(callNs) / 1e6, double(writeNs) / 1e6, double(callNs) / double(writeNs));
    return 0;
}
