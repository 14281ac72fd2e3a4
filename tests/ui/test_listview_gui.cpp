/*
 * Drives a ReportListView with synthetic mouse and key events and checks the rows, column titles,
 * widths, selection and signals that come of them. A test builds a ShownList, which fills a model,
 * attaches it and a ProgramState to the view and waits for the window, because the points to press
 * are worked out from the laid-out view. Header presses are judged by the model's row order and
 * titles and by the view's sort state, presses on cells by the signals that spies or a log
 * collect. Later steps in a test build on the rows, selection and sort state that earlier ones
 * left, so their order matters.
 */
#include "core/ProgramState.h"
#include "ui/ReportListView.h"
#include "lists/ReportListModel.h"
#include "lists/ShopListSorting.h"

#include <QApplication>
#include <QHeaderView>
#include <QMouseEvent>
#include <QSignalSpy>
#include <QStyleHints>
#include <QTest>

#include <memory>

using pelvanto::ProgramState;
using pelvanto::lists::ReportListModel;
using pelvanto::ui::ReportListView;
namespace ShopColumn = pelvanto::lists::ShopColumn;
namespace RecordsColumn = pelvanto::lists::RecordsColumn;

namespace {

// A shown list of either kind with `rows` rows; row i reads "<i+1>" in its "ID" column and "r<i>"
// in its "旺旺帐号" column.
struct ShownList
{
    // The column indexes are picked per kind because the two lists number their columns
    // separately; the tests can then fill and read either list through the same two members.
    explicit ShownList(ReportListView::Kind kind, int rows = 3)
        : numberColumn(kind == ReportListView::Kind::ShopList ? int(ShopColumn::Number)
                                                              : int(RecordsColumn::Number)),
          accountColumn(kind == ReportListView::Kind::ShopList ? int(ShopColumn::Account)
                                                               : int(RecordsColumn::Account)),
          model(kind == ReportListView::Kind::ShopList ? ReportListModel::ShopListColumns()
                                                       : ReportListModel::RecordsListColumns()),
          view(kind)
    {
        // The rows go in before the view is attached, so the view has to pick up a model that is
        // already filled; layout() also adds a row afterwards to cover the other order.
        for (int i = 0; i < rows; ++i) {
            const int row = model.addRow();
            model.setCell(row, numberColumn, QString::number(i + 1));
            model.setCell(row, accountColumn, QStringLiteral("r%1").arg(i));
        }
        // The view gets the addresses of the model and the state, so a test can change either one
        // later and the view works on the changed object.
        view.attach(&model, &state);
        view.resize(1100, 400);
        view.show();
        // Section and row positions are read only after this wait, once the window has been shown
        // and laid out.
        QVERIFY(QTest::qWaitForWindowExposed(&view));
    }

    // Reads the account column from top to bottom in the model's current order, so a sort or a
    // removal shows directly: three rows sorted by falling ID give r2, r1, r0.
    QStringList names() const
    {
        QStringList texts;
        for (int row = 0; row < model.rows(); ++row)
            texts.append(model.cell(row, accountColumn));
        return texts;
    }

    QHeaderView* header() const { return view.horizontalHeader(); }
    // The point is in the header viewport's coordinates, where the mouse events are sent. A
    // section that starts at 100 and is 60 wide gives x = 130.
    QPoint sectionCentre(int column) const
    {
        return {header()->sectionViewportPosition(column) + header()->sectionSize(column) / 2,
                header()->height() / 2};
    }
    // The last pixel of a section: on the divider to the next one.
    QPoint sectionEdge(int column) const
    {
        // For a section that starts at 100 and is 60 wide this gives x = 159, close enough to the
        // divider for the header to take a press as the start of a resize where resizing is
        // allowed.
        return {header()->sectionViewportPosition(column) + header()->sectionSize(column) - 1,
                header()->height() / 2};
    }
    // x is a pixel position in the viewport, not a column number. The 12 is half of the 24-pixel
    // row height that layout() checks, so the point lies in the middle of the row.
    QPoint cellPoint(int row, int x) const { return {x, view.rowViewportPosition(row) + 12}; }

    // Members are built in the order they are declared and destroyed in reverse. The view comes
    // last, so it goes first, while the model and the state it was attached to still exist.
    const int numberColumn;  // "ID"
    const int accountColumn; // "旺旺帐号"
    ProgramState state;
    ReportListModel model;
    ReportListView view;
};

// Press, move and release the left button on the header as a user dragging it would.
void DragOnHeader(QHeaderView* header, QPoint from, QPoint to)
{
    // A header is a scroll area, and its mouse events arrive at its viewport; events sent to the
    // header widget itself would miss its handlers.
    QWidget* target = header->viewport();
    QTest::mousePress(target, Qt::LeftButton, {}, from);
    // Dividing a QPoint rounds to whole pixels. A drag of 60 moves in steps of 15 and ends
    // exactly; one of 30 moves in steps of 8 and reaches 32, so the release at the given end point
    // sets the final position.
    const QPoint step = (to - from) / 4;
    for (int i = 1; i <= 4; ++i)
        QTest::mouseMove(target, from + step * i);
    QTest::mouseRelease(target, Qt::LeftButton, {}, to);
}

// The sizes are listed by logical index and a hidden section counts as 0. A hidden column that
// reappears therefore changes the list, but a section that has only been moved does not.
QList<int> SectionSizes(const QHeaderView* header)
{
    QList<int> sizes;
    for (int section = 0; section < header->count(); ++section)
        sizes.append(header->sectionSize(section));
    return sizes;
}

} // namespace

// QTest runs the private slots in the order they are declared. A slot ending in _data is not a
// test of its own: it supplies the rows for which the slot of the same name is run.
class TestListViewGui : public QObject
{
    Q_OBJECT

private slots:
    void layout_data();
    void layout();
    void shopHeaderPressSorts_data();
    void shopHeaderPressSorts();
    void shopHeaderDoubleClickSortsOnce();
    void shopHeaderPressWhileBusyChangesNothing();
    void recordsHeaderPressDoesNotSort();
    void shopHeaderCannotBeResizedOrMoved();
    void recordsHeaderResizesByDragging();
    void leftClickCarriesItsColumn_data();
    void leftClickCarriesItsColumn();
    void clickFollowsPress();
    void clickOnEmptySpaceSelectsNothing();
    void doubleClickActivatesOnce();
    void enterActivatesSelectedRow();
    void rightClickSelectsAndReports();
    void eventsReportThePressedRow();
    void sortAndResetKeepTheColumnLayout();
};

// Lists the columns hidden in each kind; layout() expects the remaining ones to be visible at the
// model's width.
void TestListViewGui::layout_data()
{
    QTest::addColumn<ReportListView::Kind>("kind");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QList<int>>("hidden");
    QTest::newRow("ShopList") << ReportListView::Kind::ShopList << "超级列表框1"
                              << QList<int>{ShopColumn::ShopId, ShopColumn::ItemId};
    QTest::newRow("RecordsList") << ReportListView::Kind::RecordsList << "超级列表框2"
                                 << QList<int>{RecordsColumn::ItemId};
}

void TestListViewGui::layout()
{
    QFETCH(ReportListView::Kind, kind);
    QFETCH(QString, name);
    QFETCH(QList<int>, hidden);
    ShownList list(kind);
    QCOMPARE(list.view.objectName(), name);
    QVERIFY(list.view.verticalHeader()->isHidden());
    QVERIFY(list.header()->isVisible());
    for (int row = 0; row < list.model.rows(); ++row)
        QCOMPARE(list.view.rowHeight(row), 24);
    // Hidden columns are left out of the width check because a table view reports their width as
    // 0, whatever width the model gives them.
    for (int column = 0; column < list.model.columns(); ++column) {
        QCOMPARE(list.view.isColumnHidden(column), hidden.contains(column));
        if (!hidden.contains(column))
            QCOMPARE(list.view.columnWidth(column), list.model.column(column).width);
    }
    // A hidden column still holds data.
    list.model.setCell(0, hidden.first(), QStringLiteral("123456"));
    QCOMPARE(list.model.cell(0, hidden.first()), QStringLiteral("123456"));

    // Whole-row, single selection is what lets the other tests speak of one selected row, and
    // without edit triggers a double-click or a key does not open an editor in the cell.
    QCOMPARE(list.view.selectionBehavior(), QAbstractItemView::SelectRows);
    QCOMPARE(list.view.selectionMode(), QAbstractItemView::SingleSelection);
    QCOMPARE(list.view.editTriggers(), QAbstractItemView::NoEditTriggers);
    QVERIFY(list.view.showGrid());
    // With Qt's own sorting switched on, a header click would also call the model's sort(). Here a
    // press sorts through the view's own sort state instead.
    QVERIFY(!list.view.isSortingEnabled());

    // Rows added later get the same height.
    const int row = list.model.addRow();
    QCOMPARE(list.view.rowHeight(row), 24);
}

// The same steps run for three buttons, since a header press sorts whichever of them is used.
void TestListViewGui::shopHeaderPressSorts_data()
{
    QTest::addColumn<Qt::MouseButton>("button");
    QTest::newRow("left") << Qt::LeftButton;
    QTest::newRow("right") << Qt::RightButton;
    QTest::newRow("middle") << Qt::MiddleButton;
}

void TestListViewGui::shopHeaderPressSorts()
{
    QFETCH(Qt::MouseButton, button);
    ShownList list(ReportListView::Kind::ShopList);
    // The letters b, a, c are in neither rising nor falling order, so a sort on this column gives
    // an order that differs from both orders of the ID column.
    list.model.setCell(0, ShopColumn::Online, QStringLiteral("b"));
    list.model.setCell(1, ShopColumn::Online, QStringLiteral("a"));
    list.model.setCell(2, ShopColumn::Online, QStringLiteral("c"));
    QWidget* header = list.header()->viewport();

    QTest::mousePress(header, button, {}, list.sectionCentre(ShopColumn::Number));
    QTest::mouseRelease(header, button, {}, list.sectionCentre(ShopColumn::Number));
    // Exactly one sort has happened: the release adds none, or a second sort would have brought
    // back r0, r1, r2.
    QCOMPARE(list.names(), QStringList({"r2", "r1", "r0"}));
    QCOMPARE(list.model.columnTitle(ShopColumn::Number), QStringLiteral("ID▲"));
    // The header gets its text through headerData, so the mark must be seen there as well as in
    // the model's own title.
    QCOMPARE(list.header()->model()->headerData(ShopColumn::Number, Qt::Horizontal).toString(),
             QStringLiteral("ID▲"));

    // Only the press is sent, so the sort cannot be waiting for a release. The values c, b, a in
    // falling order belong to r2, r0 and r1.
    QTest::mousePress(header, button, {}, list.sectionCentre(ShopColumn::Online));
    QCOMPARE(list.names(), QStringList({"r2", "r0", "r1"}));
    // The mark belongs to one column at a time: sorting by another column gives the ID column its
    // plain title back.
    QCOMPARE(list.model.columnTitle(ShopColumn::Number), QStringLiteral("ID"));
    QCOMPARE(list.model.columnTitle(ShopColumn::Online), QStringLiteral("在线▼"));
    QCOMPARE(list.view.sortState().column, ShopColumn::Online);

    // A press on an unsortable column sets SortColumn and nothing else.
    QTest::mousePress(header, button, {}, list.sectionCentre(ShopColumn::Account));
    QCOMPARE(list.view.sortState().column, ShopColumn::Account);
    QCOMPARE(list.model.columnTitle(ShopColumn::Online), QStringLiteral("在线▼"));
    QCOMPARE(list.names(), QStringList({"r2", "r0", "r1"}));

    // Past the last column there is no column to sort.
    const QPoint beyond(list.header()->length() + 20, list.header()->height() / 2);
    // The previous press left Account as the sort column, so finding it unchanged shows that a
    // press beyond the sections is ignored and stores no invalid index.
    QTest::mousePress(header, button, {}, beyond);
    QCOMPARE(list.view.sortState().column, ShopColumn::Account);
}

// Sends one mouse event to the header at a chosen time stamp (ms), as the window system does.
void SendHeaderMouse(QWidget* header, QEvent::Type type, QPoint pos, quint64 timestamp)
{
    // A mouse event carries the buttons still down after it, so a release of the only pressed
    // button carries none.
    const Qt::MouseButtons buttons = type == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::LeftButton;
    QMouseEvent event(type, pos, header->mapToGlobal(pos), Qt::LeftButton, buttons, Qt::NoModifier);
    // The explicit time stamp lets a test place clicks milliseconds or seconds apart without
    // waiting. The event may live on the stack because sendEvent returns only after it has been
    // handled.
    event.setTimestamp(timestamp);
    QApplication::sendEvent(header, &event);
}

// Follows the sort direction of the ID column, which starts at 0: 1 after the first click, still 1
// after the second press of the double-click, 0 after the third press, then 1 and 0 after two slow
// clicks.
void TestListViewGui::shopHeaderDoubleClickSortsOnce()
{
    ShownList list(ReportListView::Kind::ShopList);
    QWidget* header = list.header()->viewport();
    const QPoint at = list.sectionCentre(ShopColumn::Number);
    auto click = [&](quint64 t, bool second) {
        SendHeaderMouse(header, QEvent::MouseButtonPress, at, t);
        if (second)
            SendHeaderMouse(header, QEvent::MouseButtonDblClick, at, t);
        SendHeaderMouse(header, QEvent::MouseButtonRelease, at, t + 10);
    };
    // A double-click: press, release, press + double-click, release; the list sorts once.
    click(100000, false);
    // This press comes 100 ms after the first one. Were it to sort too, the direction would be
    // back at 0 and the rows at r0, r1, r2.
    click(100100, true);
    QCOMPARE(list.view.sortState().direction[ShopColumn::Number], 1);
    QCOMPARE(list.model.columnTitle(ShopColumn::Number), QStringLiteral("ID▲"));
    QCOMPARE(list.names(), QStringList({"r2", "r1", "r0"}));
    // A third quick press is a click of its own.
    click(100200, false);
    QCOMPARE(list.view.sortState().direction[ShopColumn::Number], 0);
    // Two clicks further apart than the double-click time sort twice.
    const quint64 later = 100200 + quint64(QGuiApplication::styleHints()->mouseDoubleClickInterval()) + 50;
    // With an interval of 400 ms, for example, this click is stamped 100650, which is 450 ms after
    // the third press and so too late to pair with it.
    click(later, false);
    QCOMPARE(list.view.sortState().direction[ShopColumn::Number], 1);
    click(later + 5000, false);
    QCOMPARE(list.view.sortState().direction[ShopColumn::Number], 0);
    QCOMPARE(list.names(), QStringList({"r0", "r1", "r2"}));
}

void TestListViewGui::shopHeaderPressWhileBusyChangesNothing()
{
    ShownList list(ReportListView::Kind::ShopList);
    // The flag is set after the view was attached, so the view must look at the state when the
    // press comes and not keep an earlier reading.
    list.state.OnlineCheckActive = true;
    QTest::mousePress(list.header()->viewport(), Qt::LeftButton, {}, list.sectionCentre(ShopColumn::Number));
    QCOMPARE(list.names(), QStringList({"r0", "r1", "r2"}));
    QCOMPARE(list.model.columnTitle(ShopColumn::Number), QStringLiteral("ID"));
    QCOMPARE(list.view.sortState().direction[ShopColumn::Number], 0);
}

void TestListViewGui::recordsHeaderPressDoesNotSort()
{
    ShownList list(ReportListView::Kind::RecordsList);
    QSignalSpy pressed(&list.view, &ReportListView::leftPressed);
    for (Qt::MouseButton button : {Qt::LeftButton, Qt::RightButton}) {
        QTest::mouseClick(list.header()->viewport(), button, {}, list.sectionCentre(RecordsColumn::Number));
        QTest::mouseClick(list.header()->viewport(), button, {}, list.sectionCentre(RecordsColumn::Online));
    }
    // The last clicks fell on the Online column, yet the sort column is still Number. In the shop
    // list even a press on an unsortable column would have changed it.
    QCOMPARE(list.names(), QStringList({"r0", "r1", "r2"}));
    QCOMPARE(list.model.columnTitle(RecordsColumn::Number), QStringLiteral("ID"));
    QCOMPARE(list.view.sortState().column, RecordsColumn::Number);
    QCOMPARE(list.view.sortState().direction[RecordsColumn::Number], 0);
    // leftPressed speaks for the cells only; a press on the header must not raise it.
    QCOMPARE(pressed.count(), 0);
}

void TestListViewGui::shopHeaderCannotBeResizedOrMoved()
{
    ShownList list(ReportListView::Kind::ShopList);
    const QList<int> sizes = SectionSizes(list.header());

    // Widen "旺旺帐号" at its divider, narrow "在线", drag past the hidden "店铺ID", move "访问".
    DragOnHeader(list.header(), list.sectionEdge(ShopColumn::Account),
                 list.sectionEdge(ShopColumn::Account) + QPoint(60, 0));
    DragOnHeader(list.header(), list.sectionEdge(ShopColumn::Online),
                 list.sectionEdge(ShopColumn::Online) - QPoint(40, 0));
    DragOnHeader(list.header(), list.sectionEdge(ShopColumn::State),
                 list.sectionEdge(ShopColumn::State) + QPoint(30, 0));
    DragOnHeader(list.header(), list.sectionCentre(ShopColumn::Visit),
                 list.sectionCentre(ShopColumn::Account));
    // A double-click on a divider normally fits the column to its contents, which is another way
    // of resizing that has to stay off.
    QTest::mouseDClick(list.header()->viewport(), Qt::LeftButton, {}, list.sectionEdge(ShopColumn::ShopName));

    QCOMPARE(SectionSizes(list.header()), sizes);
    // The sizes are listed by logical index and would look the same after a move, so the visual
    // positions are checked separately.
    for (int column = 0; column < list.model.columns(); ++column)
        QCOMPARE(list.header()->visualIndex(column), column);
    QVERIFY(list.view.isColumnHidden(ShopColumn::ShopId));
    QVERIFY(list.view.isColumnHidden(ShopColumn::ItemId));
}

void TestListViewGui::recordsHeaderResizesByDragging()
{
    ShownList list(ReportListView::Kind::RecordsList);
    QCOMPARE(list.view.columnWidth(RecordsColumn::Account), 160);
    DragOnHeader(list.header(), list.sectionEdge(RecordsColumn::Account),
                 list.sectionEdge(RecordsColumn::Account) + QPoint(40, 0));
    QCOMPARE(list.view.columnWidth(RecordsColumn::Account), 200);
    // The neighbour keeps its width: the 40 pixels make the whole header longer, from 160 to 200
    // in this column, and are not taken from the next one.
    QCOMPARE(list.view.columnWidth(RecordsColumn::Address), 180);
    // A new page empties the list first: the width the user gave stays, the hidden column too.
    list.model.clear();
    list.model.addRow();
    QCOMPARE(list.view.columnWidth(RecordsColumn::Account), 200);
    QCOMPARE(list.view.columnWidth(RecordsColumn::Address), 180);
    QVERIFY(list.view.isColumnHidden(RecordsColumn::ItemId));
}

void TestListViewGui::leftClickCarriesItsColumn_data()
{
    QTest::addColumn<ReportListView::Kind>("kind");
    QTest::newRow("ShopList") << ReportListView::Kind::ShopList;
    QTest::newRow("RecordsList") << ReportListView::Kind::RecordsList;
}

void TestListViewGui::leftClickCarriesItsColumn()
{
    QFETCH(ReportListView::Kind, kind);
    ShownList list(kind);
    QSignalSpy pressed(&list.view, &ReportListView::leftPressed);
    QSignalSpy clicked(&list.view, &ReportListView::rowClicked);
    QWidget* viewport = list.view.viewport();

    // 437 is an x position somewhere among the columns. Which column it meets depends on the kind
    // of list, so the expected value is asked from the view.
    QTest::mousePress(viewport, Qt::LeftButton, {}, list.cellPoint(1, 437));
    QTest::mouseRelease(viewport, Qt::LeftButton, {}, list.cellPoint(1, 437));
    QCOMPARE(clicked.count(), 1);
    // The click carries the column under its press, as the view lays the columns out.
    QCOMPARE(clicked.at(0).at(1).toInt(), list.view.columnAt(437));
    // columnAt gives -1 where there is no column, and two values of -1 would pass the comparison
    // above; this makes sure that a real column was hit.
    QVERIFY(clicked.at(0).at(1).toInt() >= 0);
    QCOMPARE(pressed.count(), 1);
    // leftPressed carries the x position itself, whereas rowClicked carries the row and then the
    // column.
    QCOMPARE(pressed.at(0).at(0).toInt(), 437);

    // Below the last row still counts; other buttons do not.
    QTest::mouseClick(viewport, Qt::LeftButton, {}, QPoint(12, viewport->height() - 5));
    QCOMPARE(clicked.count(), 2);
    QCOMPARE(clicked.at(1).at(1).toInt(), list.view.columnAt(12));
    QTest::mouseClick(viewport, Qt::RightButton, {}, list.cellPoint(0, 300));
    QTest::mouseClick(viewport, Qt::MiddleButton, {}, list.cellPoint(0, 300));
    QCOMPARE(clicked.count(), 2);
    // The two presses counted are the one on row 1 and the one below the rows; the right and
    // middle buttons added neither a press nor a click.
    QCOMPARE(pressed.count(), 2);
}

void TestListViewGui::clickFollowsPress()
{
    ShownList list(ReportListView::Kind::ShopList);
    QStringList log;
    connect(&list.view, &ReportListView::leftPressed, this,
            [&](int x) { log << QStringLiteral("press %1").arg(x); });
    // The selection is read inside the handler, which shows that the clicked row is already
    // selected when rowClicked is raised, so a handler may rely on selectedRow().
    connect(&list.view, &ReportListView::rowClicked, this, [&](int row) {
        log << QStringLiteral("click %1 selected %2").arg(row).arg(list.view.selectedRow());
    });
    QTest::mouseClick(list.view.viewport(), Qt::LeftButton, {}, list.cellPoint(1, 500));
    QCOMPARE(log, QStringList({"press 500", "click 1 selected 1"}));

    // A handler that removes the clicked row (the "操作" column) leaves the view usable.
    connect(&list.view, &ReportListView::rowClicked, &list.model, &ReportListModel::removeRow);
    // Both handlers run during the signal, so the model loses row 0 while the view is still busy
    // with the click. Only r0 may go: a second signal would remove another row.
    QTest::mouseClick(list.view.viewport(), Qt::LeftButton, {}, list.cellPoint(0, 500));
    QCOMPARE(list.names(), QStringList({"r1", "r2"}));
}

void TestListViewGui::clickOnEmptySpaceSelectsNothing()
{
    ShownList list(ReportListView::Kind::ShopList);
    QSignalSpy clicked(&list.view, &ReportListView::rowClicked);
    QSignalSpy activated(&list.view, &ReportListView::rowActivated);
    QWidget* viewport = list.view.viewport();
    // Selects a row first, so that the click on the empty area has a selection to clear.
    QTest::mouseClick(viewport, Qt::LeftButton, {}, list.cellPoint(2, 100));
    QCOMPARE(list.view.selectedRow(), 2);

    // Three rows of 24 pixels take up 72, so a point 5 pixels above the bottom of this
    // 400-pixel-high view lies well below them.
    const QPoint empty(100, viewport->height() - 5);
    QTest::mouseClick(viewport, Qt::LeftButton, {}, empty);
    QCOMPARE(list.view.selectedRow(), -1);
    QCOMPARE(clicked.count(), 2);
    // A click below the rows is still reported, with -1 as its row, so handlers of rowClicked must
    // expect a row that does not exist.
    QCOMPARE(clicked.at(1).at(0).toInt(), -1);

    // Selects row 0 again before the double-click on the empty area; an activation that fell back
    // on the selected row would show up in the count.
    QTest::mouseClick(viewport, Qt::LeftButton, {}, list.cellPoint(0, 100));
    QTest::mousePress(viewport, Qt::LeftButton, {}, empty);
    QTest::mouseDClick(viewport, Qt::LeftButton, {}, empty);
    QTest::mouseRelease(viewport, Qt::LeftButton, {}, empty);
    QCOMPARE(list.view.selectedRow(), -1);
    QCOMPARE(activated.count(), 0);
}

void TestListViewGui::doubleClickActivatesOnce()
{
    ShownList list(ReportListView::Kind::ShopList);
    QSignalSpy clicked(&list.view, &ReportListView::rowClicked);
    QSignalSpy activated(&list.view, &ReportListView::rowActivated);
    QWidget* viewport = list.view.viewport();
    const QPoint point = list.cellPoint(2, 200);

    // The event sequence of a real double-click: press, release, press, double-click, release.
    QTest::mouseClick(viewport, Qt::LeftButton, {}, point);
    QTest::mousePress(viewport, Qt::LeftButton, {}, point);
    QTest::mouseDClick(viewport, Qt::LeftButton, {}, point);
    QTest::mouseRelease(viewport, Qt::LeftButton, {}, point);

    QCOMPARE(activated.count(), 1);
    QCOMPARE(activated.at(0).at(0).toInt(), 2);
    // The one click counted is the first press and release of the pair. The release that ends the
    // double-click must not raise another, or a handler would act on the row a second time.
    QCOMPARE(clicked.count(), 1);

    // The next single click is a click again.
    QTest::mouseClick(viewport, Qt::LeftButton, {}, list.cellPoint(0, 200));
    // Shows that whatever held back the click after the double-click is cleared again by the next
    // press.
    QCOMPARE(clicked.count(), 2);
    QCOMPARE(activated.count(), 1);
}

void TestListViewGui::enterActivatesSelectedRow()
{
    ShownList list(ReportListView::Kind::RecordsList);
    QSignalSpy activated(&list.view, &ReportListView::rowActivated);
    // Nothing is selected yet, so Return has no row to report and must raise nothing, not even a
    // signal with -1.
    QTest::keyClick(&list.view, Qt::Key_Return);
    QCOMPARE(activated.count(), 0);

    list.view.selectRow(1);
    QTest::keyClick(&list.view, Qt::Key_Return);
    // Key_Return is the main key and Key_Enter the one on the keypad; Qt tells them apart, so both
    // are tried.
    QTest::keyClick(&list.view, Qt::Key_Enter);
    QCOMPARE(activated.count(), 2);
    QCOMPARE(activated.at(0).at(0).toInt(), 1);
    QCOMPARE(activated.at(1).at(0).toInt(), 1);
}

void TestListViewGui::rightClickSelectsAndReports()
{
    ShownList list(ReportListView::Kind::ShopList);
    QSignalSpy right(&list.view, &ReportListView::rightClicked);
    QSignalSpy clicked(&list.view, &ReportListView::rowClicked);
    QTest::mouseClick(list.view.viewport(), Qt::RightButton, {}, list.cellPoint(1, 50));
    QCOMPARE(right.count(), 1);
    QCOMPARE(right.at(0).at(0).toInt(), 1);
    QCOMPARE(list.view.selectedRow(), 1);
    // The right button has its own signal; raising rowClicked as well would run the left button's
    // actions on the row.
    QCOMPARE(clicked.count(), 0);
}

// What a click, a double-click and a right click report is the row the button went down on,
// even when the selection is moved or rows are removed above it before the release; a row that
// left in between is no row.
void TestListViewGui::eventsReportThePressedRow()
{
    ShownList list(ReportListView::Kind::ShopList, 6);
    QSignalSpy clicked(&list.view, &ReportListView::rowClicked);
    QSignalSpy activated(&list.view, &ReportListView::rowActivated);
    QSignalSpy right(&list.view, &ReportListView::rightClicked);
    QWidget* viewport = list.view.viewport();

    // The press falls on r3 at row 3. Removing row 0 moves r3 up to row 2, and the release then
    // lies over r4 at row 3, so only following the pressed row gives the expected 2.
    QTest::mousePress(viewport, Qt::LeftButton, {}, list.cellPoint(3, 100));
    list.view.selectRow(5);
    list.model.removeRow(0);
    QTest::mouseRelease(viewport, Qt::LeftButton, {}, list.cellPoint(3, 100));
    QCOMPARE(clicked.count(), 1);
    QCOMPARE(clicked.at(0).at(0).toInt(), 2);
    QCOMPARE(list.model.cell(2, ShopColumn::Account), QStringLiteral("r3"));

    // The list now reads r1, r2, r3, r4, r5, and the press is on r2. Once r2 is removed, r3 slides
    // under the pointer, but the click must report -1 and not the row that took its place.
    QTest::mousePress(viewport, Qt::LeftButton, {}, list.cellPoint(1, 100));
    list.model.removeRow(1);
    QTest::mouseRelease(viewport, Qt::LeftButton, {}, list.cellPoint(1, 100));
    QCOMPARE(clicked.count(), 2);
    QCOMPARE(clicked.at(1).at(0).toInt(), -1);

    const QPoint point = list.cellPoint(2, 100); // "r4"
    QTest::mouseClick(viewport, Qt::LeftButton, {}, point);
    QTest::mousePress(viewport, Qt::LeftButton, {}, point);
    QTest::mouseDClick(viewport, Qt::LeftButton, {}, point);
    // Moves the selection to r1 before the button comes up; the activation must still name r4,
    // where the double-click was made.
    list.view.selectRow(0);
    QTest::mouseRelease(viewport, Qt::LeftButton, {}, point);
    QCOMPARE(activated.count(), 1);
    QCOMPARE(list.model.cell(activated.at(0).at(0).toInt(), 1), QStringLiteral("r4"));

    // The rows are r1, r3, r4, r5. Removing r1 puts r3 at row 0, while the selection has moved to
    // r4 and the release lies over row 1, so row 0 is the only right answer.
    QTest::mousePress(viewport, Qt::RightButton, {}, list.cellPoint(1, 50)); // "r3"
    list.view.selectRow(2);
    list.model.removeRow(0);
    QTest::mouseRelease(viewport, Qt::RightButton, {}, list.cellPoint(1, 50));
    QCOMPARE(right.count(), 1);
    QCOMPARE(list.model.cell(right.at(0).at(0).toInt(), 1), QStringLiteral("r3"));
}

void TestListViewGui::sortAndResetKeepTheColumnLayout()
{
    ShownList list(ReportListView::Kind::ShopList);
    list.view.selectRow(0);
    // The first press sorts by falling ID, so r0 moves from row 0 to row 2 and the selection has
    // to move with it.
    QTest::mousePress(list.header()->viewport(), Qt::LeftButton, {}, list.sectionCentre(ShopColumn::Number));
    // The selection stays with its shop.
    QCOMPARE(list.view.selectedRow(), 2);
    QCOMPARE(list.model.cell(2, ShopColumn::Account), QStringLiteral("r0"));

    // Taken after the sort and before the reset, so the comparison below shows what the reset
    // alone does to the widths.
    const QList<int> sizes = SectionSizes(list.header());
    pelvanto::lists::ResetShopListForFetch(list.model);
    QCOMPARE(list.view.selectedRow(), -1);
    // A row added after the reset must get the 24-pixel height again, as rows added to a fresh
    // list do.
    const int row = list.model.addRow();
    QCOMPARE(SectionSizes(list.header()), sizes);
    QVERIFY(list.view.isColumnHidden(ShopColumn::ShopId));
    QVERIFY(list.view.isColumnHidden(ShopColumn::ItemId));
    QCOMPARE(list.view.rowHeight(row), 24);
    // The press above had set the title to "ID▲". The reset changes the mark, and the header must
    // show the new title and not the one from the sort.
    QCOMPARE(list.header()->model()->headerData(ShopColumn::Number, Qt::Horizontal).toString(),
             QStringLiteral("ID▼"));
}

QTEST_MAIN(TestListViewGui)
#include "test_listview_gui.moc"
