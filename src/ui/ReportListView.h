#pragma once

#include "core/ProgramState.h"

#include "lists/ReportListModel.h"
#include "lists/ShopListSorting.h"

#include <QPersistentModelIndex>
#include <QPoint>
#include <QPointer>
#include <QTableView>

namespace pelvanto::ui {

// A report list: whole-row single selection, grid lines, no editing, rows 24 pixels high, column
// widths from the model's column specs (width 0 hides a column, which still holds data).
//
// ShopList ("超级列表框1"): the user can neither resize nor move its columns, and any mouse button
// pressed on its header sorts by the column under the pointer (SortShopList). RecordsList
// ("超级列表框2"): a plain header whose columns can be resized by dragging; nothing sorts it.
//
// Row events: leftPressed on every left-button press in the list (x in pixels from the viewport's
// left edge); rowClicked after the press and release of a left click, with the column under its
// press (the list's own column, whatever the user resized, moved or scrolled); rowActivated on a double-click on a row or Enter; rightClicked on the release
// of a right click. The row a click or double-click reports is the one under the pointer when
// its button went down (followed if rows move or leave before the release: -1 when it left);
// Enter reports the keyboard's current row when it is selected. -1 means no row (a press on
// empty space, which also clears the selection). The second click of a double-click raises no
// rowClicked.
class ReportListView : public QTableView
{
    Q_OBJECT

public:
    enum class Kind
    {
        ShopList,
        RecordsList
    };

    explicit ReportListView(Kind kind, QWidget* parent = nullptr);

    // Shows the model and applies its column widths. Neither is owned; state may be null (then
    // presses are only signalled and header presses do not sort).
    void attach(lists::ReportListModel* model, ProgramState* state);

    Kind kind() const { return m_kind; }
    // How the shop list was last sorted by a header press.
    const lists::ShopListSortState& sortState() const { return m_sort; }
    lists::ReportListModel* listModel() const { return m_model; }
    // The selected row, -1 when none.
    int selectedRow() const;

signals:
    void leftPressed(int x);
    void rowClicked(int row, int column);
    void rowActivated(int row);
    void rightClicked(int row);
    // Ctrl+C (the platform's copy keys) and Delete on the current, selected row.
    void copyRequested(int row);
    void deleteRequested(int row);
    // A header press found the list busy (an online check or the page lookups run): no sort.
    void sortRefused();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    void applyColumnLayout();
    // Over a model reset (an emptied list): the widths the user gave the columns stay.
    void rememberColumnWidths();
    void restoreColumnWidths();
    void sortByHeaderPress(int x);
    static int RowOf(const QPersistentModelIndex& index) { return index.isValid() ? index.row() : -1; }

    Kind m_kind;
    QPointer<lists::ReportListModel> m_model;
    QList<int> m_widthsBeforeReset;
    ProgramState* m_state = nullptr;
    lists::ShopListSortState m_sort;
    // Set by the second press of a double-click, so that its release raises no click.
    bool m_inDoubleClick = false;
    // The last header press that sorted (time stamp in ms, position), to tell the second press of
    // a double-click from a new click: the toolkit delivers both as presses.
    quint64 m_lastHeaderPressMs = 0;
    QPoint m_lastHeaderPressPos;
    bool m_lastHeaderPressSorted = false;
    // Which buttons were pressed inside this view, so that a release raises a click only then.
    Qt::MouseButtons m_pressedHere;
    // The row under the pointer at the latest left and right press (invalid on empty space).
    QPersistentModelIndex m_leftPressRow;
    int m_leftPressColumn = -1;
    QPersistentModelIndex m_rightPressRow;
};

} // namespace pelvanto::ui
