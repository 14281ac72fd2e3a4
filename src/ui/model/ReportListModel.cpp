/*
 * Implements a flat table whose rows are lists of cells, each row created with one cell per
 * column. Changes to the list are bracketed by Qt's begin/end or layout notices, so attached views
 * and persistent indexes stay in step with m_rows. Rows come either from direct calls or from an
 * optional source that fetchMore() asks for one batch at a time. Two free functions translate
 * between a selection model and a plain row number, with -1 for no row.
 */
#include "ui/model/ReportListModel.h"

#include <QItemSelectionModel>
#include <QScopedValueRollback>

#include <utility>

namespace pelvanto::ui {

ReportListModel::ReportListModel(QList<ColumnSpec> columns, QObject* parent)
    : QAbstractTableModel(parent), m_columns(std::move(columns))
{
}

// The position in this list is the column number that cell() and setCell() take, so reordering
// entries changes what callers read and write. The online column, for example, is number 2 here
// but number 4 in RecordsListColumns().
QList<ReportListModel::ColumnSpec> ReportListModel::ShopListColumns()
{
    return {
        {QStringLiteral("ID"), 40, Qt::AlignLeft},        {QStringLiteral("旺旺帐号"), 160, Qt::AlignLeft},
        {QStringLiteral("在线"), 60, Qt::AlignHCenter},   {QStringLiteral("认证时间"), 100, Qt::AlignHCenter},
        {QStringLiteral("状态"), 60, Qt::AlignHCenter},   {QStringLiteral("店铺ID"), 0, Qt::AlignLeft},
        {QStringLiteral("访问"), 60, Qt::AlignHCenter},   {QStringLiteral("操作"), 50, Qt::AlignHCenter},
        {QStringLiteral("店铺名字"), 120, Qt::AlignLeft}, {QStringLiteral("消保"), 62, Qt::AlignHCenter},
        {QStringLiteral("宝贝"), 62, Qt::AlignHCenter},   {QStringLiteral("信誉"), 62, Qt::AlignHCenter},
        {QStringLiteral("开店时间"), 150, Qt::AlignLeft}, {QStringLiteral("宝贝id"), 0, Qt::AlignLeft},
    };
}

QList<ReportListModel::ColumnSpec> ReportListModel::RecordsListColumns()
{
    return {
        {QStringLiteral("ID"), 60, Qt::AlignLeft},
        {QStringLiteral("旺旺帐号"), 160, Qt::AlignLeft},
        {QStringLiteral("店铺地址"), 180, Qt::AlignHCenter},
        {QStringLiteral("开店日期"), 100, Qt::AlignHCenter},
        {QStringLiteral("在线"), 45, Qt::AlignHCenter},
        {QStringLiteral("开店时间"), 150, Qt::AlignHCenter},
        {QStringLiteral("状态"), 90, Qt::AlignHCenter},
        {QStringLiteral("操作"), 60, Qt::AlignHCenter},
        {QStringLiteral("提取时间"), 150, Qt::AlignHCenter},
        {QStringLiteral("宝贝id"), 0, Qt::AlignLeft},
    };
}

bool ReportListModel::hasCell(int row, int column) const
{
    // The accessors rely on this check before they index the nested lists, since QList does not
    // accept an index out of range.
    return row >= 0 && row < rows() && column >= 0 && column < columns();
}

int ReportListModel::addRow()
{
    const int row = rows();
    beginInsertRows(QModelIndex(), row, row);
    m_rows.append(Row(columns()));
    endInsertRows();
    return row;
}

int ReportListModel::appendRows(const QList<QStringList>& texts)
{
    const int first = rows();
    // An empty insertion has no valid range to announce: the last row would lie before the first.
    if (texts.isEmpty())
        return first;
    // The last row is inclusive: 3 texts appended to 10 rows announce rows 10 to 12.
    beginInsertRows(QModelIndex(), first, first + int(texts.size()) - 1);
    for (const QStringList& rowTexts : texts) {
        Row row(columns());
        for (int column = 0; column < columns() && column < rowTexts.size(); ++column)
            row[column].text = rowTexts[column];
        m_rows.append(std::move(row));
    }
    endInsertRows();
    return first;
}

void ReportListModel::setMoreRows(MoreRows source, int batchRows)
{
    m_moreRows = std::move(source);
    m_batchRows = qMax(1, batchRows);
}

bool ReportListModel::canFetchMore(const QModelIndex& parent) const
{
    // Stays true after a short batch, because only an empty answer ends the source. With 250 rows
    // in batches of 100, the fetches add 100, 100 and 50 rows, and a fourth finds nothing and
    // drops the source.
    return !parent.isValid() && bool(m_moreRows);
}

void ReportListModel::fetchMore(const QModelIndex& parent)
{
    // Views and testers may ask again from inside the insertion notices of a batch.
    if (parent.isValid() || !m_moreRows || m_fetching)
        return;
    // The flag returns to false on every way out, including an exception thrown by the source, so
    // a later fetch is not blocked.
    const QScopedValueRollback<bool> fetching(m_fetching, true);
    // The source may clear or refill the list itself; it is kept alive for the call.
    const MoreRows source = m_moreRows;
    const QList<QStringList> rows = source(m_batchRows);
    if (rows.isEmpty()) {
        m_moreRows = nullptr;
        return;
    }
    appendRows(rows);
}

QString ReportListModel::cell(int row, int column) const
{
    return hasCell(row, column) ? m_rows.at(row).at(column).text : QString();
}

void ReportListModel::setCell(int row, int column, const QString& text)
{
    if (!hasCell(row, column))
        return;
    m_rows[row][column].text = text;
    const QModelIndex changed = index(row, column);
    emit dataChanged(changed, changed, {Qt::DisplayRole});
}

int ReportListModel::cellImage(int row, int column) const
{
    return hasCell(row, column) ? m_rows.at(row).at(column).image : -1;
}

void ReportListModel::setCellImage(int row, int column, int image)
{
    if (!hasCell(row, column))
        return;
    m_rows[row][column].image = image;
    const QModelIndex changed = index(row, column);
    emit dataChanged(changed, changed, {ImageRole});
}

void ReportListModel::removeRow(int row)
{
    removeRows(row, 1);
}

bool ReportListModel::removeRows(int row, int count, const QModelIndex& parent)
{
    // Comparing count with the rows left avoids the overflow that row + count could run into. With
    // 5 rows and row 3, a count of 2 passes and 3 is refused.
    if (parent.isValid() || row < 0 || count <= 0 || count > rows() - row)
        return false;
    beginRemoveRows(QModelIndex(), row, row + count - 1);
    m_rows.remove(row, count);
    endRemoveRows();
    return true;
}

// Removal rather than a model reset: a reset makes attached headers forget their section sizes
// and hidden columns.
void ReportListModel::clear()
{
    // Dropped before the empty check, so a list that has no rows yet also loses its source and
    // cannot fill up again after being cleared.
    m_moreRows = nullptr;
    if (m_rows.isEmpty())
        return;
    beginRemoveRows(QModelIndex(), 0, rows() - 1);
    m_rows.clear();
    endRemoveRows();
}

QString ReportListModel::columnTitle(int column) const
{
    return column >= 0 && column < columns() ? m_columns.at(column).title : QString();
}

void ReportListModel::setColumnTitle(int column, const QString& title)
{
    if (column < 0 || column >= columns())
        return;
    m_columns[column].title = title;
    emit headerDataChanged(Qt::Horizontal, column, column);
}

bool ReportListModel::reorderRows(const QList<int>& newOrder)
{
    const int count = rows();
    if (newOrder.size() != count)
        return false;
    // The inverse of newOrder, needed to move persistent indexes. For newOrder {2, 0, 1} it
    // becomes {1, 2, 0}: old row 0 ends at position 1. An entry that is already set reveals a
    // duplicate, and with equal sizes and no duplicates newOrder must be a permutation.
    QList<int> newPositionOf(count, -1);
    for (int position = 0; position < count; ++position) {
        const int old = newOrder.at(position);
        if (old < 0 || old >= count || newPositionOf.at(old) != -1)
            return false;
        newPositionOf[old] = position;
    }

    // Sent only after the whole order has been checked, so a refused order leaves views
    // undisturbed.
    emit layoutAboutToBeChanged({}, QAbstractItemModel::VerticalSortHint);
    QList<Row> reordered;
    reordered.reserve(count);
    // Each row is moved from exactly once, which the permutation check guarantees.
    for (int old : newOrder)
        reordered.append(std::move(m_rows[old]));
    m_rows = std::move(reordered);

    // Read after layoutAboutToBeChanged, because views may create persistent indexes in response
    // to that signal. These indexes still hold the old row numbers, which is what newPositionOf
    // expects.
    const QModelIndexList before = persistentIndexList();
    QModelIndexList after;
    after.reserve(before.size());
    for (const QModelIndex& index : before)
        after.append(this->index(newPositionOf.at(index.row()), index.column()));
    changePersistentIndexList(before, after);
    emit layoutChanged({}, QAbstractItemModel::VerticalSortHint);
    return true;
}

int ReportListModel::rowCount(const QModelIndex& parent) const
{
    // A valid parent is a cell, and cells of a flat table have no children.
    return parent.isValid() ? 0 : rows();
}

int ReportListModel::columnCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : columns();
}

QVariant ReportListModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid() || !hasCell(index.row(), index.column()))
        return {};
    const Cell& cell = m_rows.at(index.row()).at(index.column());
    // Alignments go out as int: Qt 6.4's delegates and headers read this role with toInt().
    switch (role) {
    case Qt::DisplayRole:
        return cell.text;
    case Qt::TextAlignmentRole:
        return (m_columns.at(index.column()).alignment | Qt::AlignVCenter).toInt();
    case ImageRole:
        return cell.image;
    default:
        return {};
    }
}

QVariant ReportListModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    // Vertical headers fall through to the base class, which numbers the rows from 1.
    if (orientation != Qt::Horizontal || section < 0 || section >= columns())
        return QAbstractTableModel::headerData(section, orientation, role);
    switch (role) {
    case Qt::DisplayRole:
        return m_columns.at(section).title;
    case Qt::TextAlignmentRole:
        return (m_columns.at(section).alignment | Qt::AlignVCenter).toInt();
    default:
        return {};
    }
}

Qt::ItemFlags ReportListModel::flags(const QModelIndex& index) const
{
    if (!index.isValid())
        return Qt::NoItemFlags;
    return Qt::ItemIsSelectable | Qt::ItemIsEnabled | Qt::ItemNeverHasChildren;
}

int SelectedRow(const QItemSelectionModel* selection)
{
    if (selection == nullptr || !selection->hasSelection())
        return -1;
    // The top row of the first selected range; with several ranges this need not be the topmost
    // selected row.
    return selection->selection().first().top();
}

void SelectRow(QItemSelectionModel* selection, int row)
{
    if (selection == nullptr || selection->model() == nullptr)
        return;
    const QAbstractItemModel* model = selection->model();
    if (row < 0 || row >= model->rowCount()) {
        // Clears the current index as well as the selection.
        selection->clear();
        return;
    }
    selection->setCurrentIndex(model->index(row, 0),
                               QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
}

} // namespace pelvanto::ui
