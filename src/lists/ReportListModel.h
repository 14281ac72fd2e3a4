#pragma once

#include "lists/PackedRow.h"

#include <QAbstractTableModel>
#include <QList>
#include <QString>
#include <QStringList>

#include <vector>

class QItemSelectionModel;

namespace pelvanto::lists {

// The columns of ShopList ("超级列表框1"), in the order of ReportListModel::ShopListColumns().
// Every reader and writer of the list names its columns through this enum.
namespace ShopColumn {
enum : int
{
    Number = 0,     // "ID"
    Account = 1,    // "旺旺帐号": the keeper's Wangwang nickname
    Online = 2,     // "在线"
    Certified = 3,  // "认证时间": the shop's opening date from the service
    State = 4,      // "状态": contacted, copied, visited
    ShopId = 5,     // "店铺ID" (hidden)
    Visit = 6,      // "访问"
    Action = 7,     // "操作"
    ShopName = 8,   // "店铺名字"
    Protection = 9, // "消保"
    Items = 10,     // "宝贝"
    Credit = 11,    // "信誉"
    Opened = 12,    // "开店时间"
    ItemId = 13,    // "宝贝id" (hidden)
    Count = 14
};
} // namespace ShopColumn

// The columns of RecordsList ("超级列表框2"), in the order of
// ReportListModel::RecordsListColumns().
namespace RecordsColumn {
enum : int
{
    Number = 0,    // "ID": numbers its rows
    Account = 1,   // "旺旺帐号"
    Address = 2,   // "店铺地址": the secure storefront address
    OpenDate = 3,  // "开店日期"
    Online = 4,    // "在线"
    Opened = 5,    // "开店时间"
    State = 6,     // "状态": "联系N次"
    Action = 7,    // "操作": visited or not
    Fetched = 8,   // "提取时间"
    ItemId = 9,    // "宝贝id" (hidden)
    Count = 10
};
} // namespace RecordsColumn

// The texts that cells hold as marks, named once beside the columns: whatever writes a mark and
// whatever reads one uses these.
namespace CellMark {
inline const QString NotVisited = QStringLiteral("未访问"); // ShopColumn::Visit, RecordsColumn::Action
inline const QString Visited = QStringLiteral("已访问");    // the same cells, and ShopColumn::State
inline const QString Contacted = QStringLiteral("已联系");  // ShopColumn::State; begins RecordsColumn::State
inline const QString Copied = QStringLiteral("已复制");     // ShopColumn::State
inline const QString Remove = QStringLiteral("删除");       // ShopColumn::Action: the row's remove button
inline const QString Online = QStringLiteral("在线");       // the online columns
inline const QString Offline = QStringLiteral("离线");
inline const QString Unknown = QStringLiteral("未知");

// RecordsColumn::State for a shop contacted count times (count as the store holds it): "联系N次"
// as the store lists it, "已联系N次" once contacted from the list.
QString RecordsContactCount(const QString& count, bool contactedHere);
// The contact count a RecordsColumn::State cell names (0 when it names none): "联系3次" and
// "已联系3次" both give 3.
qint64 RecordsContactCountOf(const QString& stateCell);
} // namespace CellMark

// A report list: rows of text cells, an image index per cell and one title per column.
//
// Rows and columns are 0-based. Reading a cell of a row or column that does not exist (including
// -1, the "no row selected" value) gives the empty text; writing one does nothing. Image indexes
// are kept for the online column but draw nothing. A column marked numbersRows reads, in every
// row where nothing was written into it, as the row's 1-based position, so its numbers stay
// continuous whatever rows come and go.
//
// Rows are kept compactly (PackedRow): a list of a million rows costs about the size of its
// texts. Rows may be prepared as PackedRows on another thread and appended in batches; a list
// that is still being filled that way says so (isLoading), so that a run over its rows can wait
// for the rest.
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
        bool numbersRows = false; // empty cells read as the row's 1-based position
    };

    // The image index of a cell, for whoever draws or inspects it.
    static constexpr int ImageRole = Qt::UserRole + 1;

    explicit ReportListModel(QList<ColumnSpec> columns, QObject* parent = nullptr);

    // The columns of ShopList ("超级列表框1") and RecordsList ("超级列表框2") with their start titles.
    static QList<ColumnSpec> ShopListColumns();
    static QList<ColumnSpec> RecordsListColumns();

    // Appends an empty row and returns its index.
    int addRow();
    // Appends the rows in order with one insertion notice: each row's texts fill its cells from
    // column 0 (extra texts are dropped, missing ones stay empty). Returns the first new index.
    int appendRows(const QList<QStringList>& texts);
    // Appends prepared rows in order with one insertion notice. Returns the first new index.
    int appendPackedRows(std::vector<PackedRow> rows);
    // Whether rows are still being appended to complete the list (set by whoever fills it;
    // clear() abandons it).
    void setLoading(bool loading);
    bool isLoading() const { return m_loading; }
    // The rest of the rows will not come (a new query took the list): ends loading like
    // setLoading(false), after saying so with loadingAbandoned(). Nothing happens unless loading.
    void abandonLoading();
    // Whether the cell's text starts with prefix; cheaper than cell() on long lists.
    bool cellStartsWith(int row, int column, const QString& prefix) const;
    QString cell(int row, int column) const;
    void setCell(int row, int column, const QString& text);
    // -1 when unset or when the cell does not exist.
    int cellImage(int row, int column) const;
    void setCellImage(int row, int column, int image);
    // Rows below move up by one; a missing row is ignored.
    void removeRow(int row);
    // Removes every row (announced as a model reset). A long list's rows are released off the
    // calling thread.
    void clear();
    int rows() const { return static_cast<int>(m_rows.size()); }
    // A copy of every row as it is stored (empty numbering cells stay empty), for work on
    // another thread.
    std::vector<PackedRow> copyRows() const;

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
    // For generic callers; false when the range is not inside the list.
    bool removeRows(int row, int count, const QModelIndex& parent = QModelIndex()) override;

signals:
    void loadingChanged(bool loading);
    void loadingAbandoned();

private:
    bool hasCell(int row, int column) const;

    QList<ColumnSpec> m_columns;
    std::vector<PackedRow> m_rows;
    bool m_loading = false;
};

// The selected row of a list, or -1 when none is selected (or selection is null).
int SelectedRow(const QItemSelectionModel* selection);

// Selects the whole row and makes it current; a row that does not exist clears the selection.
void SelectRow(QItemSelectionModel* selection, int row);

} // namespace pelvanto::lists
