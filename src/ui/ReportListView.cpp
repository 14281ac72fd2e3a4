#include "ui/ReportListView.h"

#include "core/ProgramState.h"
#include "lists/ShopListSorting.h"

#include <QGuiApplication>
#include <QHeaderView>
#include <QKeyEvent>
#include <QKeySequence>
#include <QMouseEvent>
#include <QStyleHints>

namespace pelvanto::ui {

namespace {

constexpr int RowHeight = 24;

} // namespace

ReportListView::ReportListView(Kind kind, QWidget* parent) : QTableView(parent), m_kind(kind)
{
    setObjectName(kind == Kind::ShopList ? QStringLiteral("超级列表框1") : QStringLiteral("超级列表框2"));
    setSelectionBehavior(QAbstractItemView::SelectRows);
    setSelectionMode(QAbstractItemView::SingleSelection);
    setShowGrid(true);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setSortingEnabled(false);
    setWordWrap(false);
    setCornerButtonEnabled(false);
    setTabKeyNavigation(false);
    setDragEnabled(false);

    QHeaderView* rowsHeader = verticalHeader();
    rowsHeader->hide();
    rowsHeader->setMinimumSectionSize(RowHeight);
    rowsHeader->setDefaultSectionSize(RowHeight);
    rowsHeader->setSectionResizeMode(QHeaderView::Fixed);

    QHeaderView* columnsHeader = horizontalHeader();
    columnsHeader->setSectionsClickable(true);
    columnsHeader->setSectionsMovable(false);
    columnsHeader->setHighlightSections(false);
    columnsHeader->setSortIndicatorShown(false);
    columnsHeader->setStretchLastSection(false);
    // Qt raises a section to the header's minimum size, so 0 lets narrow widths from the model's
    // specs take effect unaltered.
    columnsHeader->setMinimumSectionSize(0);
    if (kind == Kind::ShopList) {
        // Fixed stops dragging by the user; resizeSection() still works, which applyColumnLayout()
        // relies on.
        columnsHeader->setSectionResizeMode(QHeaderView::Fixed);
        // Mouse presses on the header never reach it: they sort instead of resizing or moving.
        columnsHeader->viewport()->installEventFilter(this);
    } else {
        columnsHeader->setSectionResizeMode(QHeaderView::Interactive);
    }
}

void ReportListView::attach(lists::ReportListModel* model, ProgramState* state)
{
    // Only this class's own connections: the base class keeps its model connections itself.
    if (m_model != nullptr) {
        // This also matters when the same model is attached again: without it, each slot would run
        // twice per reset. A deleted model has already cleared the QPointer and its own
        // connections.
        disconnect(m_model, &QAbstractItemModel::modelAboutToBeReset, this,
                   &ReportListView::rememberColumnWidths);
        disconnect(m_model, &QAbstractItemModel::modelReset, this, &ReportListView::restoreColumnWidths);
        disconnect(m_model, &QAbstractItemModel::columnsInserted, this, &ReportListView::applyColumnLayout);
    }
    m_model = model;
    m_state = state;
    setModel(model);
    if (model != nullptr) {
        // Connected after setModel(): Qt calls slots in connection order, so on a reset or
        // inserted columns the base class has updated its sections before the widths are set.
        connect(model, &QAbstractItemModel::modelAboutToBeReset, this, &ReportListView::rememberColumnWidths);
        connect(model, &QAbstractItemModel::modelReset, this, &ReportListView::restoreColumnWidths);
        connect(model, &QAbstractItemModel::columnsInserted, this, &ReportListView::applyColumnLayout);
    }
    applyColumnLayout();
}

int ReportListView::selectedRow() const
{
    return lists::SelectedRow(selectionModel());
}

void ReportListView::applyColumnLayout()
{
    if (m_model == nullptr)
        return;
    QHeaderView* columnsHeader = horizontalHeader();
    for (int column = 0; column < m_model->columns(); ++column) {
        const int width = m_model->column(column).width;
        // Unhiding comes before resizing, because Qt merely stores a size given to a hidden
        // section.
        setColumnHidden(column, width <= 0);
        if (width > 0)
            columnsHeader->resizeSection(column, width);
    }
}

void ReportListView::rememberColumnWidths()
{
    m_widthsBeforeReset.clear();
    const QHeaderView* columnsHeader = horizontalHeader();
    // A hidden column is recorded as 0, which keeps list positions equal to column numbers.
    for (int column = 0; column < columnsHeader->count(); ++column)
        m_widthsBeforeReset.append(columnsHeader->sectionSize(column));
}

void ReportListView::restoreColumnWidths()
{
    // The spec widths go on first and remain if the column count changed: with 5 remembered widths
    // and 6 columns, position no longer tells which width belongs where.
    applyColumnLayout();
    if (m_model == nullptr || m_widthsBeforeReset.size() != m_model->columns())
        return;
    QHeaderView* columnsHeader = horizontalHeader();
    for (int column = 0; column < m_model->columns(); ++column)
        if (!isColumnHidden(column))
            columnsHeader->resizeSection(column, m_widthsBeforeReset.at(column));
}

void ReportListView::sortByHeaderPress(int x)
{
    if (m_model == nullptr || m_state == nullptr)
        return;
    const int column = horizontalHeader()->logicalIndexAt(x);
    if (column < 0)
        return;
    if (m_state->BusyFlag() == 1) {
        // Sorting waits for the online check or the page lookups that write into the rows.
        emit sortRefused();
        return;
    }
    lists::SortShopList(*m_model, m_sort, *m_state, column);
}

bool ReportListView::eventFilter(QObject* watched, QEvent* event)
{
    if (m_kind != Kind::ShopList || watched != horizontalHeader()->viewport())
        return QTableView::eventFilter(watched, event);
    switch (event->type()) {
    case QEvent::MouseButtonPress: {
        // A double-click sorts once: its second press arrives within the double-click time and
        // distance of a press that sorted, and is passed over (a third press sorts again).
        const auto* press = static_cast<QMouseEvent*>(event);
        const QPoint pos = press->position().toPoint();
        const QStyleHints* hints = QGuiApplication::styleHints();
        // With an interval of 500 ms and presses on one spot at 1000, 1300 and 1500 ms, the first
        // sorts, the second is passed over and clears the flag, so the third sorts although it
        // comes only 200 ms later.
        const bool secondOfDouble =
            m_lastHeaderPressSorted &&
            press->timestamp() - m_lastHeaderPressMs < quint64(hints->mouseDoubleClickInterval()) &&
            (pos - m_lastHeaderPressPos).manhattanLength() <= hints->mouseDoubleClickDistance();
        m_lastHeaderPressMs = press->timestamp();
        m_lastHeaderPressPos = pos;
        m_lastHeaderPressSorted = !secondOfDouble;
        if (!secondOfDouble)
            sortByHeaderPress(pos.x());
        return true;
    }
    // Swallowed as well, so the header gets no release or double-click without its press.
    case QEvent::MouseButtonRelease:
    case QEvent::MouseButtonDblClick:
        return true;
    default:
        return QTableView::eventFilter(watched, event);
    }
}

void ReportListView::mousePressEvent(QMouseEvent* event)
{
    m_inDoubleClick = false;
    m_pressedHere |= event->button();
    const QPoint pos = event->position().toPoint();
    const QModelIndex under = indexAt(pos);
    if (event->button() == Qt::RightButton)
        m_rightPressRow = under;
    if (event->button() == Qt::LeftButton) {
        m_leftPressRow = under;
        m_leftPressColumn = columnAt(pos.x());
        emit leftPressed(pos.x());
    }
    QTableView::mousePressEvent(event);
}

void ReportListView::mouseReleaseEvent(QMouseEvent* event)
{
    const bool pressedHere = m_pressedHere.testFlag(event->button());
    m_pressedHere.setFlag(event->button(), false);
    QTableView::mouseReleaseEvent(event);
    if (!pressedHere)
        return;
    if (event->button() == Qt::LeftButton) {
        if (m_inDoubleClick) {
            m_inDoubleClick = false;
            return;
        }
        emit rowClicked(RowOf(m_leftPressRow), m_leftPressColumn);
    } else if (event->button() == Qt::RightButton) {
        emit rightClicked(RowOf(m_rightPressRow));
    }
}

void ReportListView::mouseDoubleClickEvent(QMouseEvent* event)
{
    // The base class may replay the event as a press (through mousePressEvent above), so the
    // double-click mark is set only afterwards.
    QTableView::mouseDoubleClickEvent(event);
    if (event->button() != Qt::LeftButton)
        return;
    m_inDoubleClick = true;
    const QModelIndex under = indexAt(event->position().toPoint());
    // Empty space raises nothing here, whereas rowClicked reports it as -1.
    if (under.isValid())
        emit rowActivated(under.row());
}

void ReportListView::keyPressEvent(QKeyEvent* event)
{
    const bool enter = event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter;
    const bool copy = event->matches(QKeySequence::Copy);
    const bool remove = event->key() == Qt::Key_Delete && event->modifiers() == Qt::NoModifier;
    if (enter || copy || remove) {
        // The keyboard's current row, when it is the one shown selected (the view makes a row
        // current by itself on focus, which the user has not chosen).
        const QModelIndex current = currentIndex();
        if (current.isValid() && selectionModel()->isRowSelected(current.row(), QModelIndex())) {
            if (enter)
                emit rowActivated(current.row());
            else if (copy)
                emit copyRequested(current.row());
            else
                emit deleteRequested(current.row());
        }
        event->accept();
        return;
    }
    QTableView::keyPressEvent(event);
}

} // namespace pelvanto::ui
