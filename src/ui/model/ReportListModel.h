#pragma once

#include <QAbstractTableModel>
#include <QList>
#include <QString>
#include <QStringList>

#include <functional>

class QItemSelectionModel;

namespace pelvanto::ui {

// A report list: rows of text cells, an image index per cell and one title per column.
//
// Rows and columns are 0-based. Reading a cell of a row or column that does not exist (including
// -1, the "no row selected" value) gives the empty text; writing one does nothing. Image indexes
// are kept for the online column but draw nothing.
//
// A list may be given a source of further rows (setMoreRows): the rows then arrive in batches as
// a view scrolls towards the end (canFetchMore/fetchMore), so a very long result shows at once.
//
// Thread affinity: the UI thread. Worker threads post their cell writes to it.
class ReportListModel : public QAbstractTableModel
{
    Q_OBJECT

public:
    struct ColumnSpec
    {
        QString title;
        int width = 0; // pixels; 0 makes a hidden column that still holds data
        Qt::Alignment alignment = Qt::AlignLeft;
    };

    // The image index of a cell, for whoever draws or inspects it.
    static constexpr int ImageRole = Qt::UserRole + 1;

    explicit ReportListModel(QList<ColumnSpec> columns, QObject* parent = nullptr);

    // The columns of ShopList ("超级列表框1") and RecordsList ("超级列表框2") with their start titles.
    static QList<ColumnSpec> ShopListColumns();
    static QList<ColumnSpec> RecordsListColumns();

    // Gives at most maxRows further rows, each as its cell texts in column order (missing cells
    // are empty); an empty result means the source is used up.
    using MoreRows = std::function<QList<QStringList>(int maxRows)>;

    // Appends an empty row and returns its index.
    int addRow();
    // Appends the rows in order with one insertion notice: each row's texts fill its cells from
    // column 0 (extra texts are dropped, missing ones stay empty). Returns the first new index.
    int appendRows(const QList<QStringList>& texts);
    // Sets (or, with an empty function, drops) the source of further rows; clear() drops it too.
    // batchRows is the most rows one fetchMore() adds.
    void setMoreRows(MoreRows source, int batchRows);
    bool hasMoreRows() const { return bool(m_moreRows); }
    QString cell(int row, int column) const;
    void setCell(int row, int column, const QString& text);
    // -1 when unset or when the cell does not exist.
    int cellImage(int row, int column) const;
    void setCellImage(int row, int column, int image);
    // Rows below move up by one; a missing row is ignored.
    void removeRow(int row);
    void clear();
    int rows() const { return static_cast<int>(m_rows.size()); }

    int columns() const { return static_cast<int>(m_columns.size()); }
    // Precondition for column(): 0 <= column < columns().
    const ColumnSpec& column(int column) const { return m_columns.at(column); }
    QString columnTitle(int column) const;
    void setColumnTitle(int column, const QString& title);

    // Puts the rows in a new order: newOrder[i] is the current index of the row that goes to
    // position i. Selections and other persistent indexes follow their rows. Returns false and
    // changes nothing unless newOrder is a permutation of 0..rows()-1.
    bool reorderRows(const QList<int>& newOrder);

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;
    bool canFetchMore(const QModelIndex& parent) const override;
    // Adds the next batch of the row source; the source is dropped once it gives no rows.
    void fetchMore(const QModelIndex& parent) override;
    // For generic callers; false when the range is not inside the list.
    bool removeRows(int row, int count, const QModelIndex& parent = QModelIndex()) override;

private:
    struct Cell
    {
        QString text;
        int image = -1;
    };
    using Row = QList<Cell>;

    bool hasCell(int row, int column) const;

    QList<ColumnSpec> m_columns;
    QList<Row> m_rows;
    MoreRows m_moreRows;
    int m_batchRows = 0;
    bool m_fetching = false;
};

// The selected row of a list, or -1 when none is selected (or selection is null).
int SelectedRow(const QItemSelectionModel* selection);

// Selects the whole row and makes it current; a row that does not exist clears the selection.
void SelectRow(QItemSelectionModel* selection, int row);

} // namespace pelvanto::ui
