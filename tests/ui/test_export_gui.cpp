// "导出CSV…" of both lists: what the file holds (read back byte for byte), a records listing of
// 100,000 shops exported while it is still arriving from a real store, and targets that cannot
// be written, which leave nothing behind.

#include "core/ProgramState.h"
#include "records/RecordsPager.h"
#include "store/LocalStore.h"
#include "store/RawDatabase.h"
#include "store/StoreQueue.h"
#include "support/EventLoopWatch.h"
#include "support/FakePlatform.h"
#include "support/ScriptedMessageBoxes.h"
#include "support/TempStore.h"
#include "ui/ExportController.h"
#include "ui/ReportListView.h"
#include "ui/StatusLine.h"
#include "lists/CsvExport.h"
#include "lists/ReportListModel.h"

#include <QApplication>
#include <QScopeGuard>
#include <QDir>
#include <QFile>
#include <QHeaderView>
#include <QMenu>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <sys/resource.h>

#include <csignal>
#include <memory>

using namespace pelvanto;
using Buttons = platform::MessageBoxes::Buttons;
using Answer = platform::MessageBoxes::Answer;

namespace {

const QByteArray Bom = "\xEF\xBB\xBF";

QByteArray ReadAll(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Both lists in their views, ShopList's copy menu with its three items, and the export over them.
// The save dialog answers with chosenPath.
struct Lists
{
    QTemporaryDir dir;
    lists::ReportListModel shopList{lists::ReportListModel::ShopListColumns()};
    lists::ReportListModel recordsList{lists::ReportListModel::RecordsListColumns()};
    QWidget window;
    ui::ReportListView* shopView = new ui::ReportListView(ui::ReportListView::Kind::ShopList, &window);
    ui::ReportListView* recordsView = new ui::ReportListView(ui::ReportListView::Kind::RecordsList, &window);
    ui::StatusLine* line = new ui::StatusLine(&window);
    QMenu copyMenu;
    test::ScriptedMessageBoxes boxes;
    test::FakeClock clock{QDateTime(QDate(2019, 3, 1), QTime(10, 0, 0))};
    QString chosenPath = dir.filePath(QStringLiteral("店铺.csv"));
    QStringList suggested;
    std::unique_ptr<ui::ExportController> exporter;

    Lists()
    {
        shopView->attach(&shopList, nullptr);
        recordsView->setGeometry(0, 0, 1013, 527);
        recordsView->attach(&recordsList, nullptr);
        for (const char* item : {"复制旺旺", "复制链接", "复制旺旺及链接"})
            copyMenu.addAction(QString::fromUtf8(item));
        exporter = std::make_unique<ui::ExportController>(ui::ExportController::Dependencies{
            *shopView, copyMenu, *recordsView, boxes, clock,
            contact::MarketplaceAddresses({QStringLiteral("taobao.com"), {}, {}}), line,
            [this](QWidget*, const QString& path) {
                suggested.append(path);
                return chosenPath;
            }});
    }
    ~Lists() { exporter.reset(); }

    // Chooses the item and waits until the export has ended; true when the file was written.
    bool exportWith(QAction* action)
    {
        QSignalSpy finished(exporter.get(), &ui::ExportController::exportFinished);
        action->trigger();
        if (!finished.wait(120000) && finished.isEmpty())
            return false;
        return finished.at(0).at(0).toBool();
    }
    QStringList entries() const
    {
        return QDir(dir.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
    }
};

// Fills taobaoshop with ids 1..rows in one statement of a second connection.
bool FillStore(const test::TempStore& temp, int rows)
{
    store::test::RawDatabase raw(temp.path(), temp.password());
    return raw.exec(QStringLiteral("with recursive n(x) as (select 1 union all select x + 1 from n where x < %1) "
                                   "insert into taobaoshop (shopid, babyid, shopname, lianxi, shopdate, status, "
                                   "shoptime, addtime) select 500000 + x, '', '店主,\"' || x || '\"', x % 3, "
                                   "'2019-02-27 00:00:00', 0, '2019-02-27 08:00:00', '2019-03-01 09:00:00' "
                                   "from n")
                        .arg(rows)) == SQLITE_OK;
}

// A real store of shops 1..shops (FillStore) and the records tab's queries over it, filling the
// records list of l in batches of batchRows.
struct StoredRecords
{
    test::TempStore temp;
    std::unique_ptr<store::StoreQueue> queue;
    ProgramState state;
    std::unique_ptr<records::RecordsPager> pager;
    bool opened = false;

    StoredRecords(Lists& l, int shops, int batchRows)
    {
        opened = temp.isReady() && FillStore(temp, shops);
        queue = std::make_unique<store::StoreQueue>(temp.store());
        state.RecordsPageSize = 20;
        state.RecordsRowsShown = -1;
        pager = std::make_unique<records::RecordsPager>(records::RecordsPager::Dependencies{
            state, *queue, l.recordsList, l.boxes, l.clock,
            contact::MarketplaceAddresses({QStringLiteral("taobao.com"), {}, {}}), [] { return false; }, {},
            batchRows, {}});
    }
    ~StoredRecords()
    {
        pager.reset();
        queue.reset();
    }
};

// The file's lines, split at each line feed (the fields of these fixtures hold no line break), so
// each keeps its closing carriage return.
QList<QByteArray> Lines(const QByteArray& file)
{
    QList<QByteArray> lines = file.split('\n');
    if (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();
    return lines;
}

} // namespace

class ExportTest : public QObject
{
    Q_OBJECT

private slots:
    // One field as it stands in the file.
    void fieldRules_data()
    {
        QTest::addColumn<QString>("cell");
        QTest::addColumn<QByteArray>("field");
        QTest::newRow("plain") << QStringLiteral("abc") << QByteArray("abc");
        QTest::newRow("empty") << QString() << QByteArray();
        QTest::newRow("Chinese") << QStringLiteral("店主小王") << QByteArray("店主小王");
        QTest::newRow("comma") << QStringLiteral("a,b") << QByteArray("\"a,b\"");
        QTest::newRow("quotes doubled") << QStringLiteral("say \"hi\"") << QByteArray("\"say \"\"hi\"\"\"");
        QTest::newRow("line feed") << QStringLiteral("a\nb") << QByteArray("\"a\nb\"");
        QTest::newRow("CR LF inside") << QStringLiteral("a\r\nb") << QByteArray("\"a\r\nb\"");
        QTest::newRow("formula =") << QStringLiteral("=HYPERLINK(\"x\")") << QByteArray("\"'=HYPERLINK(\"\"x\"\")\"");
        QTest::newRow("formula +") << QStringLiteral("+1") << QByteArray("'+1");
        QTest::newRow("formula -") << QStringLiteral("-2+3") << QByteArray("'-2+3");
        QTest::newRow("formula @") << QStringLiteral("@SUM(A1)") << QByteArray("'@SUM(A1)");
        QTest::newRow("leading tab") << QStringLiteral("\t=1") << QByteArray("'\t=1");
        QTest::newRow("leading CR") << QStringLiteral("\r=1") << QByteArray("\"'\r=1\"");
        QTest::newRow("sign inside is harmless") << QStringLiteral("a=b-c") << QByteArray("a=b-c");
        QTest::newRow("leading space then =") << QStringLiteral(" =1") << QByteArray(" =1");
        QTest::newRow("single quote first") << QStringLiteral("'x") << QByteArray("'x");
    }
    void fieldRules()
    {
        QFETCH(QString, cell);
        QFETCH(QByteArray, field);
        QByteArray out;
        lists::AppendCsvField(out, cell.toUtf8());
        QCOMPARE(out, field);
    }

    // The shop list through its copy menu: byte-order mark, the titles of the columns the view
    // shows in its order (the hidden "宝贝id" stays out, "操作" is a button, not data; a sorted
    // column's title without its arrow), then the shop id and the storefront address, so that
    // each lead can be traced back to its shop; every row, CR LF after each line. The dialog
    // starts at 店铺_<date>.csv in the documents folder.
    void shopListThroughTheCopyMenu()
    {
        Lists l;
        QCOMPARE(l.copyMenu.actions().size(), 4);
        QCOMPARE(l.copyMenu.actions().last(), l.exporter->shopExportAction());
        QCOMPARE(l.exporter->shopExportAction()->text(), QStringLiteral("导出CSV…"));
        l.shopList.appendRows({
            {QStringLiteral("1"), QStringLiteral("店主,甲"), QStringLiteral("在线"), QStringLiteral("2019-2-27"),
             QString(), QStringLiteral("501"), QStringLiteral("未访问"), QStringLiteral("删除"),
             QStringLiteral("小店 \"好\""), QStringLiteral("已消保"), QStringLiteral("12"), QStringLiteral("1钻"),
             QStringLiteral("2019-2-27 8:00:00"), QStringLiteral("7001")},
            {QStringLiteral("2"), QStringLiteral("=cmd|' /C calc'!A0"), QStringLiteral("-1"),
             QStringLiteral("@now"), QStringLiteral("+x"), QStringLiteral("502"), QStringLiteral("未访问"),
             QStringLiteral("删除"), QStringLiteral("第一行\r\n第二行"), QStringLiteral("\tx"),
             QStringLiteral("\ry"), QString(), QString(), QStringLiteral("7002")},
        });
        l.shopList.setColumnTitle(0, QStringLiteral("ID▲"));

        QVERIFY(l.exportWith(l.exporter->shopExportAction()));
        QCOMPARE(l.suggested,
                 QStringList{QDir(QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation))
                                 .filePath(QStringLiteral("店铺_2019-03-01.csv"))});
        QCOMPARE(ReadAll(l.chosenPath),
                 Bom + "ID,旺旺帐号,在线,认证时间,状态,访问,店铺名字,消保,宝贝,信誉,开店时间,店铺ID,店铺地址\r\n"
                       "1,\"店主,甲\",在线,2019-2-27,,未访问,\"小店 \"\"好\"\"\",已消保,12,1钻,2019-2-27 8:00:00,501,"
                       "https://shop501.taobao.com/\r\n"
                       "2,'=cmd|' /C calc'!A0,'-1,'@now,'+x,未访问,\"第一行\r\n第二行\",'\tx,\"'\ry\",,,502,"
                       "https://shop502.taobao.com/\r\n");
        QVERIFY(l.boxes.shown().isEmpty());
        QCOMPARE(l.entries(), QStringList{QStringLiteral("店铺.csv")});
        QVERIFY(l.line->text().contains(QStringLiteral("2 行")));
        QVERIFY(l.exporter->shopExportAction()->isEnabled());
    }

    // A cancelled dialog writes nothing; an empty list writes its title line.
    void cancelledDialogAndEmptyList()
    {
        Lists l;
        l.chosenPath.clear();
        l.exporter->shopExportAction()->trigger();
        QCOMPARE(l.suggested.size(), 1);
        QVERIFY(!l.exporter->isExporting());
        QVERIFY(l.entries().isEmpty());

        l.chosenPath = l.dir.filePath(QStringLiteral("empty.csv"));
        QVERIFY(l.exportWith(l.exporter->shopExportAction()));
        QCOMPARE(ReadAll(l.chosenPath),
                 Bom + "ID,旺旺帐号,在线,认证时间,状态,访问,店铺名字,消保,宝贝,信誉,开店时间,店铺ID,店铺地址\r\n");
    }

    // "全部" on a store of 100,000 shops, exported from the records list's right-click menu the
    // moment its first batch is shown: the file holds the whole listing, newest first, numbered
    // 1..100,000, in the columns the view shows in its order (a column the user moved comes
    // where they put it), and the window keeps handling events meanwhile.
    void recordsListingOfHundredThousandWhileItArrives()
    {
        constexpr int Shops = 100000;
        Lists l;
        StoredRecords stored(l, Shops, 5000);
        QVERIFY(stored.opened);
        records::RecordsPager& pager = *stored.pager;
        // "提取时间" moved to the front.
        l.recordsView->horizontalHeader()->moveSection(8, 0);
        l.window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&l.window));

        QSignalSpy finished(l.exporter.get(), &ui::ExportController::exportFinished);
        bool exportStartedWhileLoading = false;
        int rowsWhenExportStarted = 0;
        QObject::connect(&l.recordsList, &lists::ReportListModel::loadingChanged, l.exporter.get(), [&](bool loading) {
            if (!loading || !finished.isEmpty() || l.exporter->isExporting())
                return;
            exportStartedWhileLoading = true;
            rowsWhenExportStarted = l.recordsList.rows();
            // A right click on the list opens the menu with the export.
            QTest::mouseClick(l.recordsView->viewport(), Qt::RightButton, {}, QPoint(100, 30));
            QVERIFY(l.exporter->recordsMenu()->isVisible());
            l.exporter->recordsExportAction()->trigger();
            l.exporter->recordsMenu()->hide();
        });
        test::EventLoopWatch watch;
        pager.All();
        QTRY_COMPARE_WITH_TIMEOUT(finished.size(), 1, 180000);
        QVERIFY(exportStartedWhileLoading);
        QVERIFY2(rowsWhenExportStarted < Shops, qPrintable(QString::number(rowsWhenExportStarted)));
        QCOMPARE(finished.at(0).at(0).toBool(), true);
        QCOMPARE(l.recordsList.rows(), Shops);
        QVERIFY2(watch.longestPauseMs() < 1000, qPrintable(QString::number(watch.longestPauseMs())));

        const QByteArray file = ReadAll(l.chosenPath);
        QVERIFY(file.startsWith(Bom));
        const QList<QByteArray> lines = Lines(file.mid(Bom.size()));
        QCOMPARE(lines.size(), Shops + 1);
        QCOMPARE(lines.at(0), QByteArray("提取时间,ID,旺旺帐号,店铺地址,开店日期,在线,开店时间,状态,操作,店铺ID\r"));
        for (int i = 1; i <= Shops; ++i) {
            const int id = Shops + 1 - i;
            const QByteArray expected = "2019-03-01 09:00:00," + QByteArray::number(i) + ",\"店主,\"\"" +
                                        QByteArray::number(id) + "\"\"\",https://shop" +
                                        QByteArray::number(500000 + id) +
                                        ".taobao.com,2019-02-27,,2019-02-27 08:00:00,联系" +
                                        QByteArray::number(id % 3) + "次,未访问," +
                                        QByteArray::number(500000 + id) + "\r";
            if (lines.at(i) != expected)
                QFAIL(qPrintable(QStringLiteral("line %1: %2").arg(i).arg(QString::fromUtf8(lines.at(i)))));
        }
        QVERIFY(l.boxes.shown().isEmpty());
    }

    // A listing that a new query replaces before its last rows are in is not exported: the
    // export ends unwritten, without a box, and the items work again.
    void listingReplacedWhileWaiting_data()
    {
        QTest::addColumn<QString>("change");
        QTest::addColumn<int>("rowsAfter"); // -1: not checked (the listing goes on arriving)
        QTest::newRow("a new query (首页)") << QStringLiteral("first page") << 20;
        QTest::newRow("清除数据") << QStringLiteral("clear") << 0;
        QTest::newRow("a row removed") << QStringLiteral("remove") << -1;
    }
    void listingReplacedWhileWaiting()
    {
        QFETCH(QString, change);
        QFETCH(int, rowsAfter);
        Lists l;
        StoredRecords stored(l, 3000, 500);
        QVERIFY(stored.opened);
        records::RecordsPager& pager = *stored.pager;
        QSignalSpy finished(l.exporter.get(), &ui::ExportController::exportFinished);
        bool asked = false;
        QObject::connect(&l.recordsList, &lists::ReportListModel::loadingChanged, l.exporter.get(), [&](bool loading) {
            if (!loading || asked)
                return;
            asked = true;
            l.exporter->recordsExportAction()->trigger();
            QVERIFY(l.exporter->isExporting());
            if (change == QLatin1String("first page"))
                pager.FirstPage();
            else if (change == QLatin1String("clear"))
                pager.ClearData();
            else
                l.recordsList.removeRow(0);
        });
        pager.All();
        QTRY_COMPARE_WITH_TIMEOUT(finished.size(), 1, 60000);
        // Never a partial file reported as done: the export is given up, and says so.
        QCOMPARE(finished.at(0).at(0).toBool(), false);
        QTRY_VERIFY(!pager.busy());
        if (rowsAfter >= 0)
            QCOMPARE(l.recordsList.rows(), rowsAfter);
        QVERIFY(!QFile::exists(l.chosenPath));
        QVERIFY(l.boxes.shown().isEmpty());
        QVERIFY(l.exporter->recordsExportAction()->isEnabled());
    }

    // Targets that cannot be written: a box names the file, no temporary file is left beside it,
    // and a file already there keeps its contents. "disk full" cuts the write off after 256 kB
    // (the file-size limit of this process), well inside the 20,000-row file.
    void unwritableTargetLeavesNothing_data()
    {
        QTest::addColumn<QString>("target");
        QTest::newRow("folder does not exist") << QStringLiteral("missing/店铺.csv");
        QTest::newRow("name taken by a folder") << QStringLiteral("taken");
        QTest::newRow("disk full midway") << QStringLiteral("店铺.csv");
    }
    void unwritableTargetLeavesNothing()
    {
        QFETCH(QString, target);
        Lists l;
        QList<QStringList> rows;
        for (int i = 1; i <= 20000; ++i)
            rows.append({QString::number(i), QStringLiteral("店主%1").arg(i), QStringLiteral("在线"),
                         QStringLiteral("2019-2-27"), QString(), QString::number(i), QStringLiteral("未访问"),
                         QStringLiteral("删除"), QStringLiteral("一家新开的小店，卖些杂货")});
        l.shopList.appendRows(rows);
        QVERIFY(QDir(l.dir.path()).mkdir(QStringLiteral("taken")));
        l.chosenPath = l.dir.filePath(target);
        const bool diskFull = QTest::currentDataTag() == QByteArray("disk full midway");
        const QByteArray earlier = "an earlier export\r\n";
        if (diskFull) {
            QFile old(l.chosenPath);
            QVERIFY(old.open(QIODevice::WriteOnly));
            QCOMPARE(old.write(earlier), earlier.size());
        }
        const QStringList before = l.entries();

        rlimit saved{};
        QCOMPARE(getrlimit(RLIMIT_FSIZE, &saved), 0);
        const auto restore = qScopeGuard([&] {
            setrlimit(RLIMIT_FSIZE, &saved);
            std::signal(SIGXFSZ, SIG_DFL);
        });
        if (diskFull) {
            std::signal(SIGXFSZ, SIG_IGN); // a write past the limit fails with EFBIG instead
            rlimit small = saved;
            small.rlim_cur = 256 * 1024;
            QCOMPARE(setrlimit(RLIMIT_FSIZE, &small), 0);
        }
        l.boxes.expect(Buttons::Ok, Answer::Ok);
        QVERIFY(!l.exportWith(l.exporter->shopExportAction()));
        QCOMPARE(l.boxes.shown().size(), 1);
        QCOMPARE(l.boxes.shown().at(0).title, QStringLiteral("导出失败"));
        QVERIFY2(l.boxes.shown().at(0).text.contains(QDir::toNativeSeparators(l.chosenPath)),
                 qPrintable(l.boxes.shown().at(0).text));
        QCOMPARE(l.entries(), before);
        if (diskFull)
            QCOMPARE(ReadAll(l.chosenPath), earlier);
        QVERIFY(l.exporter->shopExportAction()->isEnabled());
    }
};

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    ExportTest test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "test_export_gui.moc"
