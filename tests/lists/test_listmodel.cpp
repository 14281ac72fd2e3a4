/*
 * Exercises the list model, its row selection helpers and the shop list sorting that works on it,
 * without opening a window. The tests build their own list, often through ShopListWith, whose
 * account labels tell after a sort or a removal which original row stands where. A header press is
 * played by calling SortShopList with the list, a sort state and the program state; the test then
 * compares cell texts, titles and the state's fields. The sort state has to live across the
 * presses of one test, because the direction of a press depends on the presses before it. The test
 * class has no fields, so nothing passes from one test to the next.
 */
#include "core/ProgramState.h"
#include "lists/ReportListModel.h"
#include "lists/ShopListSorting.h"

#include <QAbstractItemModelTester>
#include <QItemSelectionModel>
#include <QSignalSpy>
#include <QTest>

#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include <memory>

using pelvanto::ProgramState;
using pelvanto::lists::ReportListModel;
namespace ShopColumn = pelvanto::lists::ShopColumn;
namespace RecordsColumn = pelvanto::lists::RecordsColumn;

namespace {

// titlesAfterPresses pairs this list by index with its own list of arrow-free titles, so the two
// must keep the same order: index 5 is Protection here and "销保" there.
const QList<int> SortableColumns = {ShopColumn::Number, ShopColumn::Online,     ShopColumn::Certified,
                                     ShopColumn::State,  ShopColumn::Visit,      ShopColumn::Protection,
                                     ShopColumn::Items,  ShopColumn::Opened};

// A ShopList whose row i is named "r<i>" in its account column and holds keys[i] in `column`.
std::unique_ptr<ReportListModel> ShopListWith(int column, const QStringList& keys)
{
    // The list is handed out through a pointer because a QObject can be neither copied nor moved.
    auto list = std::make_unique<ReportListModel>(ReportListModel::ShopListColumns());
    for (int i = 0; i < keys.size(); ++i) {
        const int row = list->addRow();
        list->setCell(row, ShopColumn::Account, QStringLiteral("r%1").arg(i));
        // Written after the account label, so passing ShopColumn::Account as the column would
        // replace the labels with the keys.
        list->setCell(row, column, keys.at(i));
    }
    return list;
}

// Reads top to bottom through cell(), so comparing the result checks the row order and the texts
// at once. On a list that numbers its own rows it returns the shown number, not an empty text.
QStringList ColumnTexts(const ReportListModel& list, int column)
{
    QStringList texts;
    for (int row = 0; row < list.rows(); ++row)
        texts.append(list.cell(row, column));
    return texts;
}

// Takes the titles of the whole header, so that a comparison also notices a change in a column the
// test did not press.
QStringList Titles(const ReportListModel& list)
{
    QStringList titles;
    for (int column = 0; column < list.columns(); ++column)
        titles.append(list.columnTitle(column));
    return titles;
}

// Turns a column table into one line that a test can compare in a single step: a left-aligned "ID"
// of width 40 becomes "ID/40/L", and columns are joined by "|". The alignment must equal one of
// the two flags exactly; a combination such as AlignHCenter with AlignVCenter comes out as "?".
QString Describe(const QList<ReportListModel::ColumnSpec>& columns)
{
    QStringList parts;
    for (const auto& column : columns) {
        const QChar align = column.alignment == Qt::AlignLeft      ? u'L'
                            : column.alignment == Qt::AlignHCenter ? u'C'
                                                                   : u'?';
        parts.append(QStringLiteral("%1/%2/%3").arg(column.title).arg(column.width).arg(align));
    }
    return parts.join(u'|');
}

} // namespace

// Qt Test finds the private slots through the meta-object and runs them in the order of
// declaration. A slot ending in _data is not a test of its own: it fills the table from which the
// slot of the same name is run once per row.
class TestListModel : public QObject
{
    Q_OBJECT

private slots:
    void columnTables();
    void columnNamesMatchTheTables();
    void cellsOfMissingRowsAndColumns();
    void removeAndClear();
    void rowsArriveInBatches();
    void numberedColumnFollowsPositions();
    void compactRowsKeepEveryCell();
    void reorderRowsMovesCellsAndSelection();
    void reorderRowsRejectsNonPermutations();
    void selectedRow();

    void idColumnSortsNumerically();
    void eachColumnKeepsItsOwnDirection();
    void titlesAfterPresses_data();
    void titlesAfterPresses();
    void textColumnsAreCaseSensitive();
    void dateColumns_data();
    void dateColumns();
    void unsortableColumnsChangeNoTitleOrFlag_data();
    void unsortableColumnsChangeNoTitleOrFlag();
    void busyFlagRefusesEverything_data();
    void busyFlagRefusesEverything();
    void emptyListChangesOnlyTitles();
    void equalKeysKeepTheirOrder();
    void resetForFetchAfterVisitSort();
};

void TestListModel::columnTables()
{
    QCOMPARE(
        Describe(ReportListModel::ShopListColumns()),
        QStringLiteral("ID/40/L|旺旺帐号/160/L|在线/60/C|认证时间/100/C|状态/60/C|店铺ID/0/L|访问/60/C|"
                       "操作/50/C|店铺名字/120/L|消保/62/C|宝贝/62/C|信誉/62/C|开店时间/150/L|宝贝id/0/L"));
    QCOMPARE(Describe(ReportListModel::RecordsListColumns()),
             QStringLiteral("ID/60/L|旺旺帐号/160/L|店铺地址/180/C|开店日期/100/C|在线/45/C|开店时间/150/C|"
                            "状态/90/C|操作/60/C|提取时间/150/C|宝贝id/0/L"));

    // The click handlers find columns by pixel ranges; "访问" and "操作" must stay where they are.
    const auto shop = ReportListModel::ShopListColumns();
    // The widths before "访问" are 40 + 160 + 60 + 100 + 60 + 0 = 420, so "访问" covers pixels 420 to
    // 479 and "操作" 480 to 529. Changing the width of an earlier column shifts both ranges, even if
    // the column order stays the same.
    int left = 0;
    for (int column = 0; column < 6; ++column)
        left += shop.at(column).width;
    QCOMPARE(left, 420);
    QCOMPARE(left + shop.at(6).width + shop.at(7).width, 530);

    ReportListModel list(ReportListModel::RecordsListColumns());
    QCOMPARE(list.columnCount(), 10);
    QCOMPARE(list.headerData(2, Qt::Horizontal).toString(), QStringLiteral("店铺地址"));
    // The column table holds only the horizontal flag, as the "C" in the text above shows; the
    // header adds the vertical centring. The role delivers a plain int, which has to be turned
    // back into Qt::Alignment before it can be compared.
    QCOMPARE(Qt::Alignment(list.headerData(2, Qt::Horizontal, Qt::TextAlignmentRole).toInt()),
             Qt::AlignHCenter | Qt::AlignVCenter);
}

// Every reader and writer names columns through the enums: each name must sit on the column whose
// title it stands for, and each table must have exactly as many columns as its enum.
void TestListModel::columnNamesMatchTheTables()
{
    using Names = QList<std::pair<int, QString>>;
    const std::tuple<QList<ReportListModel::ColumnSpec>, int, Names> lists[] = {
        {ReportListModel::ShopListColumns(),
         ShopColumn::Count,
         {{ShopColumn::Number, QStringLiteral("ID")},          {ShopColumn::Account, QStringLiteral("旺旺帐号")},
          {ShopColumn::Online, QStringLiteral("在线")},        {ShopColumn::Certified, QStringLiteral("认证时间")},
          {ShopColumn::State, QStringLiteral("状态")},         {ShopColumn::ShopId, QStringLiteral("店铺ID")},
          {ShopColumn::Visit, QStringLiteral("访问")},         {ShopColumn::Action, QStringLiteral("操作")},
          {ShopColumn::ShopName, QStringLiteral("店铺名字")},  {ShopColumn::Protection, QStringLiteral("消保")},
          {ShopColumn::Items, QStringLiteral("宝贝")},         {ShopColumn::Credit, QStringLiteral("信誉")},
          {ShopColumn::Opened, QStringLiteral("开店时间")},    {ShopColumn::ItemId, QStringLiteral("宝贝id")}}},
        {ReportListModel::RecordsListColumns(),
         RecordsColumn::Count,
         {{RecordsColumn::Number, QStringLiteral("ID")},        {RecordsColumn::Account, QStringLiteral("旺旺帐号")},
          {RecordsColumn::Address, QStringLiteral("店铺地址")}, {RecordsColumn::OpenDate, QStringLiteral("开店日期")},
          {RecordsColumn::Online, QStringLiteral("在线")},      {RecordsColumn::Opened, QStringLiteral("开店时间")},
          {RecordsColumn::State, QStringLiteral("状态")},       {RecordsColumn::Action, QStringLiteral("操作")},
          {RecordsColumn::Fetched, QStringLiteral("提取时间")}, {RecordsColumn::ItemId, QStringLiteral("宝贝id")}}},
    };
    for (const auto& [columns, count, names] : lists) {
        // QCOMPARE leaves the test function on a mismatch, so at() further down is not reached
        // with an index past the end of a table that is too short. The second count guards the
        // name list in this test: a column added to the enum must be added there too.
        QCOMPARE(columns.size(), qsizetype(count));
        QCOMPARE(names.size(), qsizetype(count));
        for (const auto& [column, title] : names)
            QCOMPARE(columns.at(column).title, title);
    }
}

void TestListModel::cellsOfMissingRowsAndColumns()
{
    ReportListModel list(ReportListModel::ShopListColumns());
    // The tester listens to the model's signals and checks after changes that row counts, indexes
    // and announcements agree; in this mode a violation counts as a test failure. It is declared
    // after the list and is therefore destroyed before it.
    QAbstractItemModelTester tester(&list, QAbstractItemModelTester::FailureReportingMode::QtTest);
    QCOMPARE(list.addRow(), 0);
    QCOMPARE(list.addRow(), 1);
    list.setCell(1, ShopColumn::Online, QStringLiteral("在线"));
    list.setCellImage(1, ShopColumn::Online, 1);

    QCOMPARE(list.cell(1, ShopColumn::Online), QStringLiteral("在线"));
    QCOMPARE(list.cell(0, ShopColumn::Online), QString());
    QCOMPARE(list.cellImage(1, ShopColumn::Online), 1);
    // An image index of -1 means that the cell has no image, so 0 is a real image.
    QCOMPARE(list.cellImage(0, ShopColumn::Online), -1);
    // The pairs lie just outside each edge of a list with two rows: row -1, row 2, column -1 and
    // column Count. Reading there gives the same answer as an empty cell.
    for (const auto& [row, column] : QList<std::pair<int, int>>{
             {-1, ShopColumn::Online}, {2, ShopColumn::Online}, {1, -1}, {1, ShopColumn::Count}}) {
        QCOMPARE(list.cell(row, column), QString());
        QCOMPARE(list.cellImage(row, column), -1);
    }

    // Created after the valid writes above, so the expected count of 0 concerns only the refused
    // ones. A write past the last row must not add a row either.
    QSignalSpy changed(&list, &QAbstractItemModel::dataChanged);
    list.setCell(-1, 1, QStringLiteral("x"));
    list.setCell(2, ShopColumn::Account, QStringLiteral("x"));
    list.setCell(0, ShopColumn::Count, QStringLiteral("x"));
    list.setCellImage(-1, 2, 0);
    QCOMPARE(changed.count(), 0);
    QCOMPARE(list.rows(), 2);
    QCOMPARE(ColumnTexts(list, ShopColumn::Account), QStringList({"", ""}));

    const QModelIndex index = list.index(1, ShopColumn::Online);
    QCOMPARE(index.data().toString(), QStringLiteral("在线"));
    QCOMPARE(index.data(ReportListModel::ImageRole).toInt(), 1);
    QCOMPARE(Qt::Alignment(index.data(Qt::TextAlignmentRole).toInt()), Qt::AlignHCenter | Qt::AlignVCenter);
    // The flags do not include ItemIsEditable, so a view lets the user select a cell but not type
    // into it.
    QCOMPARE(list.flags(index), Qt::ItemIsSelectable | Qt::ItemIsEnabled | Qt::ItemNeverHasChildren);
}

void TestListModel::removeAndClear()
{
    auto list = ShopListWith(ShopColumn::Number, {"1", "2", "3"});
    QAbstractItemModelTester tester(list.get(), QAbstractItemModelTester::FailureReportingMode::QtTest);
    list->removeRow(-1);
    list->removeRow(3);
    QCOMPARE(list->rows(), 3);
    // Removing the middle row moves the last one up as a whole: row 1 now has the key "3" and the
    // label "r2".
    list->removeRow(1);
    QCOMPARE(ColumnTexts(*list, ShopColumn::Number), QStringList({"1", "3"}));
    QCOMPARE(list->cell(1, ShopColumn::Account), QStringLiteral("r2"));

    // The title is changed first to show that clear() empties the rows but leaves the header
    // alone, arrow included.
    list->setColumnTitle(ShopColumn::Number, QStringLiteral("ID▲"));
    list->clear();
    QCOMPARE(list->rows(), 0);
    QCOMPARE(list->columnTitle(ShopColumn::Number), QStringLiteral("ID▲"));
    // Row numbers start again at 0, and the new row must not show the "1" that the earlier row 0
    // held.
    QCOMPARE(list->addRow(), 0);
    QCOMPARE(list->cell(0, ShopColumn::Number), QString());
    list->clear();
    list->clear();
    QCOMPARE(list->rows(), 0);
}

void TestListModel::rowsArriveInBatches()
{
    ReportListModel list(ReportListModel::RecordsListColumns());
    QAbstractItemModelTester tester(&list, QAbstractItemModelTester::FailureReportingMode::QtTest);
    QSignalSpy inserted(&list, &QAbstractItemModel::rowsInserted);
    QSignalSpy loading(&list, &ReportListModel::loadingChanged);
    // Short rows leave the rest empty; extra cells are dropped.
    list.appendRows({{QStringLiteral("a")}, QStringList(12, QStringLiteral("x"))});
    // Two rows arrive with one rowsInserted signal, so an attached view updates once per batch and
    // not once per row.
    QCOMPARE(inserted.count(), 1);
    QCOMPARE(list.rows(), 2);
    QCOMPARE(list.cell(0, RecordsColumn::Account), QString());
    QCOMPARE(list.cell(1, RecordsColumn::ItemId), QStringLiteral("x"));
    // Column Count is 10 and lies past the last column. The second row was given 12 cells, and the
    // two beyond the table cannot be read back.
    QCOMPARE(list.cell(1, RecordsColumn::Count), QString());

    // Rows prepared elsewhere, as a worker thread prepares them, join in one insertion.
    list.setLoading(true);
    // The worker fills only this vector and never touches the list, which belongs to the test's
    // own thread.
    std::vector<pelvanto::lists::PackedRow> batch;
    std::thread worker([&batch] {
        for (int i = 0; i < 3; ++i)
            batch.emplace_back(QStringList{QString(), QStringLiteral("w%1").arg(i)});
    });
    // The join has to come before the batch is moved into the list: it ends the worker's use of
    // the vector and makes its writes visible here.
    worker.join();
    // The result is the index of the first new row. Two rows were there before, so the three new
    // ones are rows 2, 3 and 4, and "w2" is found in row 4.
    QCOMPARE(list.appendPackedRows(std::move(batch)), 2);
    QCOMPARE(inserted.count(), 2);
    QCOMPARE(list.cell(4, RecordsColumn::Account), QStringLiteral("w2"));
    // Appending a batch does not end the loading state, since more batches may follow; clear()
    // does end it. That makes two loadingChanged signals in total, one from setLoading(true) and
    // one from clear().
    QVERIFY(list.isLoading());
    list.clear();
    QVERIFY(!list.isLoading());
    QCOMPARE(loading.count(), 2);
}

// RecordsList numbers its rows itself: "ID" reads the position wherever nothing was written,
// whatever rows come and go; a written number stands until it is written again.
void TestListModel::numberedColumnFollowsPositions()
{
    ReportListModel list(ReportListModel::RecordsListColumns());
    list.appendRows({{QString(), QStringLiteral("a")},
                     {QString(), QStringLiteral("b")},
                     {QString(), QStringLiteral("c")}});
    QCOMPARE(ColumnTexts(list, RecordsColumn::Number), QStringList({"1", "2", "3"}));
    // Views read through data() and not through cell(), so the made-up number has to appear on
    // both ways.
    QCOMPARE(list.data(list.index(2, RecordsColumn::Number)).toString(), QStringLiteral("3"));
    // The number is worked out from the position at the time of reading: once "a" is gone, "b" and
    // "c" read 1 and 2 without being written.
    list.removeRow(0);
    QCOMPARE(ColumnTexts(list, RecordsColumn::Number), QStringList({"1", "2"}));
    // A written number does not influence the rows after it: the row added next reads "3", its
    // position plus one, and not "10".
    list.setCell(1, RecordsColumn::Number, QStringLiteral("9"));
    list.addRow();
    QCOMPARE(ColumnTexts(list, RecordsColumn::Number), QStringList({"1", "9", "3"}));
    // ShopList's "ID" is the running number the fetch gave; nothing is made up.
    ReportListModel shops(ReportListModel::ShopListColumns());
    shops.addRow();
    QCOMPARE(shops.cell(0, ShopColumn::Number), QString());
}

// Cells of any text, images of any index, in any column order of writing: what is read back is
// what was written, and writing one cell leaves the others alone.
void TestListModel::compactRowsKeepEveryCell()
{
    ReportListModel list(ReportListModel::ShopListColumns());
    const int row = list.addRow();
    // The texts cover a character that takes two UTF-16 units, a length above 255, line breaks, a
    // null character in first place, an empty text and a short one. A store that ends texts at a
    // null character or keeps the length in one byte would lose some of them.
    const QStringList texts{QStringLiteral("店😀"),
                            QString(300, QChar(u'长')),
                            QStringLiteral("a\r\nb"),
                            QString(QChar(0)) + QStringLiteral("z"),
                            QString(),
                            QStringLiteral("x")};
    // ShopName is column 8 and there are six texts, so text 0 goes to column 2 (Online) and text 5
    // to column 7 (Action). Writing backwards means that each new text belongs in front of those
    // already stored in the row.
    for (int column = int(texts.size()) - 1; column >= 0; --column)
        list.setCell(row, column + ShopColumn::ShopName - int(texts.size()), texts.at(column));
    // The images too are written out of column order. 70000 does not fit into 16 bits, and -7 must
    // come back as -7: of the negative numbers tried here, only -1 stands for "no image".
    list.setCellImage(row, ShopColumn::ItemId, 1);
    list.setCellImage(row, ShopColumn::Certified, 70000);
    list.setCellImage(row, ShopColumn::State, -7);
    for (int column = 0; column < int(texts.size()); ++column)
        QCOMPARE(list.cell(row, column + ShopColumn::ShopName - int(texts.size())), texts.at(column));
    QCOMPARE(list.cellImage(row, ShopColumn::ItemId), 1);
    QCOMPARE(list.cellImage(row, ShopColumn::Certified), 70000);
    QCOMPARE(list.cellImage(row, ShopColumn::State), -7);
    QCOMPARE(list.cellImage(row, ShopColumn::ShopId), -1);
    // Text and image of a cell are independent: emptying the text of 300 characters leaves image
    // 70000 in place, and the text of the neighbouring Online cell must survive the removal.
    list.setCell(row, ShopColumn::Certified, QString());
    list.setCellImage(row, ShopColumn::ItemId, -1);
    QCOMPARE(list.cell(row, ShopColumn::Certified), QString());
    QCOMPARE(list.cellImage(row, ShopColumn::Certified), 70000);
    QCOMPARE(list.cellImage(row, ShopColumn::ItemId), -1);
    QCOMPARE(list.cell(row, ShopColumn::Online), texts.at(0));
    QVERIFY(list.cellStartsWith(row, ShopColumn::Online, QStringLiteral("店")));
    // A prefix longer than the cell's text does not match, even though it begins with that text.
    // The empty prefix below matches a cell that was never written.
    QVERIFY(!list.cellStartsWith(row, ShopColumn::Online, QStringLiteral("店😀店")));
    QVERIFY(list.cellStartsWith(row, ShopColumn::Opened, QString()));
}

void TestListModel::reorderRowsMovesCellsAndSelection()
{
    auto list = ShopListWith(ShopColumn::Number, {"a", "b", "c"});
    QAbstractItemModelTester tester(list.get(), QAbstractItemModelTester::FailureReportingMode::QtTest);
    list->setCellImage(0, ShopColumn::Online, 1);
    QItemSelectionModel selection(list.get());
    // The selection is made before the reordering, because the test is about whether it follows
    // its row.
    pelvanto::lists::SelectRow(&selection, 0);
    QSignalSpy layout(list.get(), &QAbstractItemModel::layoutChanged);

    // Entry i of the order names the old row that moves to position i: {2, 0, 1} puts old row 2
    // ("c") first, then old row 0 ("a"), then old row 1 ("b"). The image and the selection
    // belonged to old row 0, so both must be found at row 1. The selection follows because the
    // selection model holds persistent indexes, which the model has to update during the layout
    // change.
    QVERIFY(list->reorderRows({2, 0, 1}));
    QCOMPARE(ColumnTexts(*list, ShopColumn::Number), QStringList({"c", "a", "b"}));
    QCOMPARE(list->cellImage(1, ShopColumn::Online), 1);
    QCOMPARE(list->cellImage(0, ShopColumn::Online), -1);
    QCOMPARE(pelvanto::lists::SelectedRow(&selection), 1);
    QCOMPARE(layout.count(), 1);
}

void TestListModel::reorderRowsRejectsNonPermutations()
{
    auto list = ShopListWith(ShopColumn::Number, {"a", "b", "c"});
    // Watches the signal that comes before a layout change, so an order must be checked completely
    // before views are told anything. The orders tried are too short, name a row twice, name a row
    // past the end, name a negative row, and are too long.
    QSignalSpy layout(list.get(), &QAbstractItemModel::layoutAboutToBeChanged);
    for (const QList<int>& order : QList<QList<int>>{{0, 1}, {0, 1, 1}, {0, 1, 3}, {-1, 0, 1}, {0, 1, 2, 3}})
        QVERIFY(!list->reorderRows(order));
    QCOMPARE(ColumnTexts(*list, ShopColumn::Number), QStringList({"a", "b", "c"}));
    QCOMPARE(layout.count(), 0);
}

void TestListModel::selectedRow()
{
    using pelvanto::lists::SelectedRow;
    using pelvanto::lists::SelectRow;
    auto list = ShopListWith(ShopColumn::Number, {"a", "b", "c"});
    QItemSelectionModel selection(list.get());
    QCOMPARE(SelectedRow(nullptr), -1);
    QCOMPARE(SelectedRow(&selection), -1);
    SelectRow(&selection, 2);
    QCOMPARE(SelectedRow(&selection), 2);
    // isRowSelected is true only if the selection covers all the columns of the row, so this shows
    // that SelectRow selects whole rows and not a single cell.
    QVERIFY(selection.isRowSelected(2, {}));
    SelectRow(&selection, 1);
    QCOMPARE(SelectedRow(&selection), 1);
    QVERIFY(!selection.isRowSelected(2, {}));
    // Row 3 does not exist in a list of three. The call still drops the selection of row 1, so
    // asking for a missing row is a way to end up with none.
    SelectRow(&selection, 3);
    QCOMPARE(SelectedRow(&selection), -1);
    SelectRow(&selection, 0);
    // When the selected row is removed, the selection does not pass to the row that takes its
    // place.
    list->removeRow(0);
    QCOMPARE(SelectedRow(&selection), -1);
}

void TestListModel::idColumnSortsNumerically()
{
    // The keys are ordered by the number they begin with: "12abc" counts as 12, " 7" as 7, and
    // "abc" and the empty text as 0, which places them above "-5". Compared as text, "10" would
    // stand below "2".
    auto list = ShopListWith(ShopColumn::Number, {"3", "10", "abc", "2", "12abc", " 7", "-5", ""});
    list->setCellImage(1, ShopColumn::Online, 0); // the image travels with the row of ID 10
    ProgramState state;
    pelvanto::lists::ShopListSortState sort;

    pelvanto::lists::SortShopList(*list, sort, state, ShopColumn::Number);
    QCOMPARE(ColumnTexts(*list, ShopColumn::Number),
             QStringList({"12abc", "10", " 7", "3", "2", "abc", "", "-5"}));
    QCOMPARE(list->cellImage(1, ShopColumn::Online), 0);
    QCOMPARE(list->cell(1, ShopColumn::Account), QStringLiteral("r1"));
    // After a descending sort "ID" shows ▲, while the other sortable columns show ▼ for the same
    // order. The arrow alone therefore does not tell the direction; it has to be read together
    // with the column.
    QCOMPARE(list->columnTitle(ShopColumn::Number), QStringLiteral("ID▲"));
    // The flag tells what the next press will do: 0, the starting value, leads to a descending
    // sort and 1 to an ascending one. Each accepted press on the column flips it.
    QCOMPARE(sort.direction[ShopColumn::Number], 1);
    QCOMPARE(sort.column, ShopColumn::Number);

    pelvanto::lists::SortShopList(*list, sort, state, ShopColumn::Number);
    // "abc" and "" both read 0 and keep the order they had.
    QCOMPARE(ColumnTexts(*list, ShopColumn::Number),
             QStringList({"-5", "abc", "", "2", "3", " 7", "10", "12abc"}));
    QCOMPARE(list->columnTitle(ShopColumn::Number), QStringLiteral("ID▼"));
    QCOMPARE(sort.direction[ShopColumn::Number], 0);
}

void TestListModel::eachColumnKeepsItsOwnDirection()
{
    auto list = ShopListWith(ShopColumn::Number, {"1", "2", "3"});
    list->setCell(0, ShopColumn::Online, QStringLiteral("b"));
    list->setCell(1, ShopColumn::Online, QStringLiteral("c"));
    list->setCell(2, ShopColumn::Online, QStringLiteral("a"));
    ProgramState state;
    pelvanto::lists::ShopListSortState sort;

    pelvanto::lists::SortShopList(*list, sort, state, ShopColumn::Number);
    // The press on "在线" takes the arrow off "ID" but leaves the flag of "ID" at 1. The third
    // column press below depends on that.
    pelvanto::lists::SortShopList(*list, sort, state, ShopColumn::Online);
    QCOMPARE(ColumnTexts(*list, ShopColumn::Online), QStringList({"c", "b", "a"}));
    QCOMPARE(list->columnTitle(ShopColumn::Number), QStringLiteral("ID"));
    QCOMPARE(list->columnTitle(ShopColumn::Online), QStringLiteral("在线▼"));
    QCOMPARE(sort.column, ShopColumn::Online);

    pelvanto::lists::SortShopList(*list, sort, state, ShopColumn::Online);
    QCOMPARE(ColumnTexts(*list, ShopColumn::Online), QStringList({"a", "b", "c"}));
    QCOMPARE(list->columnTitle(ShopColumn::Online), QStringLiteral("在线▲"));

    // "ID" was pressed once before, so this press sorts it in ascending order.
    pelvanto::lists::SortShopList(*list, sort, state, ShopColumn::Number);
    QCOMPARE(ColumnTexts(*list, ShopColumn::Number), QStringList({"1", "2", "3"}));
    QCOMPARE(list->columnTitle(ShopColumn::Number), QStringLiteral("ID▼"));
    QCOMPARE(list->columnTitle(ShopColumn::Online), QStringLiteral("在线"));
    QCOMPARE(sort.direction[ShopColumn::Number], 0);
    QCOMPARE(sort.direction[ShopColumn::Online], 0);
}

void TestListModel::titlesAfterPresses_data()
{
    QTest::addColumn<int>("column");
    QTest::addColumn<QString>("firstTitle");
    QTest::addColumn<QString>("secondTitle");
    // The column is cast to int because the type of a value put into a row must be the type
    // declared for its table column; an enum value would not match.
    QTest::newRow("ID") << int(ShopColumn::Number) << "ID▲"
                        << "ID▼";
    QTest::newRow("在线") << int(ShopColumn::Online) << "在线▼"
                          << "在线▲";
    QTest::newRow("认证时间") << int(ShopColumn::Certified) << "认证时间▼"
                              << "认证时间▲";
    QTest::newRow("状态") << int(ShopColumn::State) << "状态▼"
                          << "状态▲";
    QTest::newRow("访问") << int(ShopColumn::Visit) << "访问▼"
                          << "访问▲";
    // The row is named after the title in the column table, but a press writes "销保" in its place,
    // with or without an arrow.
    QTest::newRow("消保") << int(ShopColumn::Protection) << "销保▼"
                          << "销保▲";
    QTest::newRow("宝贝") << int(ShopColumn::Items) << "宝贝▼"
                          << "宝贝▲";
    QTest::newRow("开店时间") << int(ShopColumn::Opened) << "开店时间▼"
                              << "开店时间▲";
}

void TestListModel::titlesAfterPresses()
{
    QFETCH(int, column);
    QFETCH(QString, firstTitle);
    QFETCH(QString, secondTitle);
    // The list has no rows on purpose: titles and flags must move on with each press even when
    // there is nothing to sort.
    ReportListModel list(ReportListModel::ShopListColumns());
    ProgramState state;
    pelvanto::lists::ShopListSortState sort;
    // Every other sortable column shows its arrow-free title, "消保" written as "销保".
    QStringList expected = Titles(list);
    const QStringList plain = {"ID", "在线", "认证时间", "状态", "访问", "销保", "宝贝", "开店时间"};
    for (int i = 0; i < SortableColumns.size(); ++i)
        expected[SortableColumns.at(i)] = plain.at(i);

    expected[column] = firstTitle;
    pelvanto::lists::SortShopList(list, sort, state, column);
    QCOMPARE(Titles(list), expected);
    expected[column] = secondTitle;
    pelvanto::lists::SortShopList(list, sort, state, column);
    QCOMPARE(Titles(list), expected);
    // The third press must look like the first, since the flag has only two values and the
    // directions alternate.
    expected[column] = firstTitle;
    pelvanto::lists::SortShopList(list, sort, state, column);
    QCOMPARE(Titles(list), expected);
}

void TestListModel::textColumnsAreCaseSensitive()
{
    for (int column : {ShopColumn::Online, ShopColumn::State, ShopColumn::Visit, ShopColumn::Protection,
                       ShopColumn::Items}) {
        auto list = ShopListWith(column, {"b", "B", "a", "b", "c"});
        ProgramState state;
        pelvanto::lists::ShopListSortState sort;
        pelvanto::lists::SortShopList(*list, sort, state, column);
        // The first press gives c, b, b, a, B. The two "b" must stand side by side: a comparison
        // that ignored case would treat "B" as their equal and leave it between them, where it
        // started.
        const QStringList sorted = ColumnTexts(*list, column);
        QCOMPARE(sorted.first(), QStringLiteral("c"));
        QCOMPARE(sorted.indexOf(QStringLiteral("b")) + 1, sorted.lastIndexOf(QStringLiteral("b")));
        // Capitals order before small letters in the tests' C locale, so "B" comes last.
        QCOMPARE(sorted.last(), QStringLiteral("B"));
        QVERIFY(sorted.indexOf(QStringLiteral("a")) > sorted.indexOf(QStringLiteral("b")));
        pelvanto::lists::SortShopList(*list, sort, state, column);
        QCOMPARE(ColumnTexts(*list, column).last(), QStringLiteral("c"));
    }
}

void TestListModel::dateColumns_data()
{
    QTest::addColumn<QString>("earlier");
    QTest::addColumn<QString>("later");
    QTest::newRow("no leading zeros") << "2018-3-4"
                                      << "2018-3-5";
    // As text, "2018-3-10" comes before "2018-3-9", because "1" is smaller than "9". This row and
    // the month row pass only if the parts are compared as numbers.
    QTest::newRow("day 9 before day 10") << "2018-3-9"
                                         << "2018-3-10";
    QTest::newRow("month 9 before month 10") << "2018-9-30"
                                             << "2018-10-1";
    QTest::newRow("mixed zeros") << "2018-03-04"
                                 << "2018-3-5";
    QTest::newRow("seconds") << "2018-03-05 07:04:09"
                             << "2018-3-5 7:4:10";
    QTest::newRow("hours beat text order") << "2018-3-5 9:00:00"
                                           << "2018-3-5 10:00:00";
    // A missing time counts as 00:00:00, so one second past midnight on the same day is already
    // later. In the same way the next row takes missing seconds as 0.
    QTest::newRow("date only is midnight") << "2018-3-5"
                                           << "2018-03-05 00:00:01";
    QTest::newRow("time without seconds") << "2018-3-5 7:04"
                                          << "2018-3-5 7:04:01";
    QTest::newRow("slashes") << "2018/3/5"
                             << "2018-3-6";
    QTest::newRow("dots and blanks") << " 2018.3.5 "
                                     << "2018/03/05 1:00";
    QTest::newRow("chinese date") << "2017-12-31 23:59:59"
                                  << "2018年1月1日";
    // The fraction must not be rounded up: 9.9 seconds read as 10 would make the two keys equal.
    QTest::newRow("T and fraction") << "2018-03-05T07:04:09.9"
                                    << "2018-3-5 7:04:10";
    // The year 99 has to lie before the year 00, the reverse of the order of the bare numbers.
    QTest::newRow("two-digit years") << "99-12-31"
                                     << "00-1-1";
    // One o'clock PM counts as 13:00. The Chinese marker "下午" in the next row works the same way
    // and turns 2:00 into 14:00, which is later than 9:00.
    QTest::newRow("PM") << "2018-3-5 11:00 AM"
                        << "2018-3-5 1:00 PM";
    QTest::newRow("chinese date with time") << "2018年1月1日 9:00"
                                            << "2018/1/1 下午 2:00";
    // Text that gives no date ranks below every readable one tried here, even a date in the year
    // 100. That is why unreadable keys stand in the "earlier" column from this row on.
    QTest::newRow("time alone is not a date") << "7:04:09"
                                              << "0100-1-1 00:00:01";
    QTest::newRow("unreadable") << "abc"
                                << "1999-1-1";
    QTest::newRow("empty") << ""
                           << "0100-1-1 00:00:01";
    // An impossible day is not carried over into March. The whole key counts as unreadable and
    // falls below a date of 1999; hour 24 and text after the date are treated alike.
    QTest::newRow("no such day") << "2018-2-30"
                                 << "1999-1-1";
    QTest::newRow("no such hour") << "2018-3-5 24:00"
                                  << "1999-1-1";
    QTest::newRow("trailing text") << "2018-3-5 abc"
                                   << "1999-1-1";
}

void TestListModel::dateColumns()
{
    QFETCH(QString, earlier);
    QFETCH(QString, later);
    for (int column : {ShopColumn::Certified, ShopColumn::Opened}) {
        // Later first on the first press, earlier first on the second, whatever the start order.
        for (const QStringList& keys : {QStringList{earlier, later}, QStringList{later, earlier}}) {
            // Both start orders are needed to prove a real difference. Two keys that read as equal
            // would keep their start order, and one of the two runs would then fail at the first
            // comparison.
            auto list = ShopListWith(column, keys);
            ProgramState state;
            pelvanto::lists::ShopListSortState sort;
            pelvanto::lists::SortShopList(*list, sort, state, column);
            QCOMPARE(ColumnTexts(*list, column), QStringList({later, earlier}));
            pelvanto::lists::SortShopList(*list, sort, state, column);
            QCOMPARE(ColumnTexts(*list, column), QStringList({earlier, later}));
        }
    }
}

void TestListModel::unsortableColumnsChangeNoTitleOrFlag_data()
{
    QTest::addColumn<int>("column");
    // Besides the unsortable columns of the table, the list holds the two indexes just outside it,
    // Count and -1, which must do no harm either.
    for (int column :
         QList<int>{ShopColumn::Account, ShopColumn::ShopId, ShopColumn::Action, ShopColumn::ShopName,
                    ShopColumn::Credit, ShopColumn::ItemId, ShopColumn::Count, -1})
        QTest::addRow("column %d", column) << column;
}

void TestListModel::unsortableColumnsChangeNoTitleOrFlag()
{
    QFETCH(int, column);
    auto list = ShopListWith(ShopColumn::Number, {"2", "3", "1"});
    for (int c : {ShopColumn::ShopId, ShopColumn::Action, ShopColumn::ShopName, ShopColumn::Credit,
                  ShopColumn::ItemId}) {
        // The ID press below puts the rows in the order r1, r0, r2, where these cells read a, b,
        // c. A first press that did sort by one of these columns would go downward and turn the
        // rows round, so it could not go unnoticed.
        list->setCell(0, c, QStringLiteral("b"));
        list->setCell(1, c, QStringLiteral("a"));
        list->setCell(2, c, QStringLiteral("c"));
    }
    ProgramState state;
    pelvanto::lists::ShopListSortState sort;
    pelvanto::lists::SortShopList(*list, sort, state, ShopColumn::Number);
    const QStringList titles = Titles(*list);
    const QStringList names = ColumnTexts(*list, ShopColumn::Account);
    const auto flags = sort.direction;

    pelvanto::lists::SortShopList(*list, sort, state, column);
    // The pressed column is recorded even when it cannot be sorted, and even when it is -1 or
    // Count. Code that reads sort.column must check its range before using it as an index into
    // direction.
    QCOMPARE(sort.column, column);
    QCOMPARE(Titles(*list), titles);
    QCOMPARE(ColumnTexts(*list, ShopColumn::Account), names);
    QVERIFY(sort.direction == flags);
}

void TestListModel::busyFlagRefusesEverything_data()
{
    QTest::addColumn<bool>("check");
    QTest::addColumn<bool>("chain");
    QTest::newRow("online check") << true << false;
    QTest::newRow("lookup chain") << false << true;
    QTest::newRow("both") << true << true;
}

// While a check or the lookup chain runs every header press is refused; the end of one run does
// not let a press through while the other still runs.
void TestListModel::busyFlagRefusesEverything()
{
    QFETCH(bool, check);
    QFETCH(bool, chain);
    // The rows stand neither in ascending nor in descending order, so a sort by ID in either
    // direction would show.
    auto list = ShopListWith(ShopColumn::Number, {"1", "3", "2"});
    ProgramState state;
    pelvanto::lists::ShopListSortState sort;
    state.OnlineCheckActive = check;
    state.LookupChainActive = chain;
    QCOMPARE(state.BusyFlag(), 1);
    // Set to a column that is not pressed below, so that a refused press that still recorded its
    // column would be seen. This differs from a press on an unsortable column, which does record
    // it; Account is among the presses for that reason.
    sort.column = ShopColumn::Action;
    auto refusesAll = [&] {
        for (int column : {ShopColumn::Number, ShopColumn::Online, ShopColumn::Opened, ShopColumn::Account}) {
            pelvanto::lists::SortShopList(*list, sort, state, column);
            QCOMPARE(ColumnTexts(*list, ShopColumn::Number), QStringList({"1", "3", "2"}));
        }
        // Compared with a new list, which also shows that a refused press does not rewrite "消保" as
        // "销保".
        QCOMPARE(Titles(*list), Titles(ReportListModel(ReportListModel::ShopListColumns())));
        QCOMPARE(sort.column, ShopColumn::Action);
        QVERIFY(sort.direction == decltype(sort.direction){});
    };
    refusesAll();
    if (check && chain) {
        state.OnlineCheckActive = false; // the check ends first
        refusesAll();
    }

    state.OnlineCheckActive = false;
    state.LookupChainActive = false;
    // The first accepted press sorts in descending order, so the refused presses before it did not
    // flip the direction flag.
    pelvanto::lists::SortShopList(*list, sort, state, ShopColumn::Number);
    QCOMPARE(ColumnTexts(*list, ShopColumn::Number), QStringList({"3", "2", "1"}));
}

void TestListModel::emptyListChangesOnlyTitles()
{
    ReportListModel list(ReportListModel::ShopListColumns());
    QSignalSpy layout(&list, &QAbstractItemModel::layoutChanged);
    QSignalSpy inserted(&list, &QAbstractItemModel::rowsInserted);
    ProgramState state;
    pelvanto::lists::ShopListSortState sort;
    pelvanto::lists::SortShopList(list, sort, state, ShopColumn::Opened);
    QCOMPARE(list.rows(), 0);
    QCOMPARE(list.columnTitle(ShopColumn::Opened), QStringLiteral("开店时间▼"));
    QCOMPARE(list.columnTitle(ShopColumn::Protection), QStringLiteral("销保"));
    QCOMPARE(sort.direction[ShopColumn::Opened], 1);
    QCOMPARE(sort.column, ShopColumn::Opened);
    QCOMPARE(inserted.count(), 0);
    // With no rows there is no layout change to announce, although the title, the flag and the
    // recorded column have moved on.
    QCOMPARE(layout.count(), 0);
}

void TestListModel::equalKeysKeepTheirOrder()
{
    for (int column : {ShopColumn::Number, ShopColumn::Online, ShopColumn::Certified}) {
        auto list = ShopListWith(column, {"x", "5", "x", "5", "x"});
        ProgramState state;
        pelvanto::lists::ShopListSortState sort;
        pelvanto::lists::SortShopList(*list, sort, state, column);
        // The order of equal keys must hold in both directions. An ascending sort made by
        // reversing the descending result would list the "x" rows as r4, r2, r0.
        pelvanto::lists::SortShopList(*list, sort, state, column);
        // Each group of equal keys still lists its rows in their first order.
        QStringList xs, fives;
        // The rows are split by key before they are compared, so the test does not depend on which
        // group comes first or on whether the column tells the two keys apart at all.
        for (int row = 0; row < list->rows(); ++row)
            (list->cell(row, column) == u"x" ? xs : fives).append(list->cell(row, ShopColumn::Account));
        QCOMPARE(xs, QStringList({"r0", "r2", "r4"}));
        QCOMPARE(fives, QStringList({"r1", "r3"}));
    }
}

void TestListModel::resetForFetchAfterVisitSort()
{
    auto list = ShopListWith(ShopColumn::Visit, {"未访问", "已访问"});
    ProgramState state;
    pelvanto::lists::ShopListSortState sort;
    pelvanto::lists::SortShopList(*list, sort, state, ShopColumn::Number);
    pelvanto::lists::SortShopList(*list, sort, state, ShopColumn::Visit);
    // Puts an arrow on a column that was never pressed, to show that the reset below works on the
    // titles themselves and not on what the sort state remembers.
    list->setColumnTitle(ShopColumn::Online, QStringLiteral("在线▲"));
    QCOMPARE(list->columnTitle(ShopColumn::Visit), QStringLiteral("访问▼"));

    pelvanto::lists::ResetShopListForFetch(*list);
    QCOMPARE(list->rows(), 0);
    // The reset leaves "ID▼" and the plain "销保", lets "访问" keep the arrow it had, and takes the
    // arrow off "在线". It receives only the list, so the sort state keeps its column and flags.
    QStringList expected = Titles(ReportListModel(ReportListModel::ShopListColumns()));
    expected[ShopColumn::Number] = QStringLiteral("ID▼");
    expected[ShopColumn::Visit] = QStringLiteral("访问▼");
    expected[ShopColumn::Protection] = QStringLiteral("销保");
    QCOMPARE(Titles(*list), expected);
    QCOMPARE(sort.column, ShopColumn::Visit);
    QCOMPARE(sort.direction[ShopColumn::Visit], 1);
    QCOMPARE(sort.direction[ShopColumn::Number], 1);

    // The flags survive: the next press on "访问" sorts in ascending order.
    pelvanto::lists::SortShopList(*list, sort, state, ShopColumn::Visit);
    QCOMPARE(list->columnTitle(ShopColumn::Visit), QStringLiteral("访问▲"));
}

// Runs the tests under a QCoreApplication, so no display is needed. The generated file is included
// below because the class with Q_OBJECT is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(TestListModel)
#include "test_listmodel.moc"
