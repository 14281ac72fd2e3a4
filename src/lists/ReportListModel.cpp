#include "lists/ReportListModel.h"

#include "text/TextCodec.h"

#include <QItemSelectionModel>
#include <QThreadPool>

#include <memory>
#include <utility>

namespace pelvanto::lists {
namespace {

// Freeing this many rows takes long enough (tens of milliseconds for a million) that the UI
// thread hands the work to a pool thread.
constexpr std::size_t ReleaseElsewhereRows = 20000;

void ReleaseRows(std::vector<PackedRow> rows)
{
    // A shorter list is freed right here, as the parameter goes out of scope on return.
    if (rows.size() < ReleaseElsewhereRows)
        return;
    // The pool takes a callable that can be copied, which a lambda holding a vector of move-only
    // rows is not; the shared pointer makes it so.
    auto released = std::make_shared<std::vector<PackedRow>>(std::move(rows));
    QThreadPool::globalInstance()->start([released]() mutable { released.reset(); });
}

} // namespace

ReportListModel::ReportListModel(QList<ColumnSpec> columns, QObject* parent)
    : QAbstractTableModel(parent), m_columns(std::move(columns))
{
}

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
        {QStringLiteral("ID"), 60, Qt::AlignLeft, true},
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
    return row >= 0 && row < rows() && column >= 0 && column < columns();
}

// The new row starts without cells; the returned index is the one to pass to setCell and
// setCellImage.
int ReportListModel::addRow()
{
    const int row = rows();
    beginInsertRows(QModelIndex(), row, row);
    m_rows.emplace_back();
    endInsertRows();
    return row;
}

int ReportListModel::appendRows(const QList<QStringList>& texts)
{
    std::vector<PackedRow> rows;
    rows.reserve(std::size_t(texts.size()));
    // Texts beyond the last column are cut off. A row with fewer texts stays short, and its
    // missing cells read as empty.
    for (const QStringList& rowTexts : texts)
        rows.emplace_back(rowTexts.mid(0, columns()));
    return appendPackedRows(std::move(rows));
}

int ReportListModel::appendPackedRows(std::vector<PackedRow> rows)
{
    const int first = this->rows();
    // Without this return the last row given to beginInsertRows would lie before the first, which
    // is no valid range. The result is then the index the next added row will get.
    if (rows.empty())
        return first;
    // The range includes both ends: three rows added to a list of five are announced as 5 to 7.
    beginInsertRows(QModelIndex(), first, first + int(rows.size()) - 1);
    // An empty list takes over the whole vector, which spares moving the rows one by one.
    if (m_rows.empty())
        m_rows = std::move(rows);
    else
        m_rows.insert(m_rows.end(), std::make_move_iterator(rows.begin()),
                      std::make_move_iterator(rows.end()));
    endInsertRows();
    return first;
}

void ReportListModel::abandonLoading()
{
    if (!m_loading)
        return;
    // Sent while m_loading is still true, so listeners hear of the abandonment before
    // loadingChanged(false). If one of them ends the loading itself, the call below does nothing.
    emit loadingAbandoned();
    setLoading(false);
}

void ReportListModel::setLoading(bool loading)
{
    if (m_loading == loading)
        return;
    // The flag is set before the signal, so a slot that asks the model sees the new state.
    m_loading = loading;
    emit loadingChanged(loading);
}

std::vector<PackedRow> ReportListModel::copyRows() const
{
    std::vector<PackedRow> copy;
    copy.reserve(m_rows.size());
    for (const PackedRow& row : m_rows)
        copy.push_back(row.clone());
    return copy;
}

QString ReportListModel::cell(int row, int column) const
{
    if (!hasCell(row, column))
        return {};
    QString text = m_rows[std::size_t(row)].text(column);
    // The number is made at reading and never stored, so it follows the row's current position
    // after a removal or a reordering. A text set in such a column takes its place.
    if (text.isEmpty() && m_columns.at(column).numbersRows)
        return QString::number(row + 1);
    return text;
}

bool ReportListModel::cellStartsWith(int row, int column, const QString& prefix) const
{
    if (!hasCell(row, column))
        return prefix.isEmpty();
    // A numbering cell may show a number that is not in the packed row, so it is compared as
    // shown. Other columns compare the stored UTF-8 bytes, without making a QString for each row.
    if (m_columns.at(column).numbersRows)
        return cell(row, column).startsWith(prefix);
    return m_rows[std::size_t(row)].textStartsWith(column, prefix.toUtf8());
}

void ReportListModel::setCell(int row, int column, const QString& text)
{
    if (!hasCell(row, column))
        return;
    m_rows[std::size_t(row)].setText(column, text);
    const QModelIndex changed = index(row, column);
    // Naming the role tells views that only the text changed and the image did not.
    emit dataChanged(changed, changed, {Qt::DisplayRole});
}

int ReportListModel::cellImage(int row, int column) const
{
    return hasCell(row, column) ? m_rows[std::size_t(row)].image(column) : -1;
}

void ReportListModel::setCellImage(int row, int column, int image)
{
    if (!hasCell(row, column))
        return;
    m_rows[std::size_t(row)].setImage(column, image);
    const QModelIndex changed = index(row, column);
    emit dataChanged(changed, changed, {ImageRole});
}

void ReportListModel::removeRow(int row)
{
    removeRows(row, 1);
}

bool ReportListModel::removeRows(int row, int count, const QModelIndex& parent)
{
    // Compared by subtraction, since row + count could overflow for a large count. A row past the
    // end makes the right side zero or negative, so it is refused too.
    if (parent.isValid() || row < 0 || count <= 0 || count > rows() - row)
        return false;
    beginRemoveRows(QModelIndex(), row, row + count - 1);
    m_rows.erase(m_rows.begin() + row, m_rows.begin() + row + count);
    endRemoveRows();
    return true;
}

// A reset rather than a removal: views let go of a long list at once, where the notice of a
// removal of a million rows costs them a tenth of a second. The list views keep their column
// widths and hidden columns over a reset (ReportListView).
void ReportListModel::clear()
{
    // Rows still on their way will not come: whoever waits for the whole list hears so first,
    // never that loading simply ended.
    abandonLoading();
    if (m_rows.empty())
        return;
    beginResetModel();
    std::vector<PackedRow> removed;
    removed.swap(m_rows);
    endResetModel();
    ReleaseRows(std::move(removed));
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

// newOrder names, for each new position, the row that moves there. It must hold each present row
// exactly once; otherwise the result is false and nothing has changed.
bool ReportListModel::reorderRows(const QList<int>& newOrder)
{
    const int count = rows();
    if (newOrder.size() != count)
        return false;
    // The inverse of newOrder, needed to move the persistent indexes: for the order 2, 0, 1 it
    // holds 1, 2, 0. The -1 marks rows not yet seen and so exposes duplicates; with the size
    // already checked, no duplicate also means no row is left out.
    QList<int> newPositionOf(count, -1);
    for (int position = 0; position < count; ++position) {
        const int old = newOrder.at(position);
        if (old < 0 || old >= count || newPositionOf.at(old) != -1)
            return false;
        newPositionOf[old] = position;
    }

    // Views may create persistent indexes in answer to this signal, so the list of them is fetched
    // only afterwards.
    emit layoutAboutToBeChanged({}, QAbstractItemModel::VerticalSortHint);
    std::vector<PackedRow> reordered;
    reordered.reserve(std::size_t(count));
    for (int old : newOrder)
        reordered.push_back(std::move(m_rows[std::size_t(old)]));
    m_rows = std::move(reordered);

    const QModelIndexList before = persistentIndexList();
    QModelIndexList after;
    after.reserve(before.size());
    for (const QModelIndex& index : before)
        after.append(this->index(newPositionOf.at(index.row()), index.column()));
    // Selections and current rows rest on persistent indexes; moving these before layoutChanged
    // keeps them on the same records instead of the same positions.
    changePersistentIndexList(before, after);
    emit layoutChanged({}, QAbstractItemModel::VerticalSortHint);
    return true;
}

int ReportListModel::rowCount(const QModelIndex& parent) const
{
    // A table's cells have no children, so a valid parent has no rows.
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
    // Alignments go out as int: Qt 6.4's delegates and headers read this role with toInt().
    switch (role) {
    case Qt::DisplayRole:
        return cell(index.row(), index.column());
    case Qt::TextAlignmentRole:
        return (m_columns.at(index.column()).alignment | Qt::AlignVCenter).toInt();
    case ImageRole:
        return cellImage(index.row(), index.column());
    default:
        return {};
    }
}

QVariant ReportListModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    // Row headers and sections out of range are left to the base class, which numbers the sections
    // from 1.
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
    // With several ranges selected, this is the top row of the first range in the selection, which
    // need not be the topmost selected row.
    return selection->selection().first().top();
}

void SelectRow(QItemSelectionModel* selection, int row)
{
    if (selection == nullptr || selection->model() == nullptr)
        return;
    const QAbstractItemModel* model = selection->model();
    if (row < 0 || row >= model->rowCount()) {
        // Drops the current index along with the selection, so an index such as -1 serves to
        // select nothing.
        selection->clear();
        return;
    }
    // The index names column 0 only; the Rows flag widens the selection to the whole row, and
    // ClearAndSelect drops what was selected before.
    selection->setCurrentIndex(model->index(row, 0),
                               QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
}

QString CellMark::RecordsContactCount(const QString& count, bool contactedHere)
{
    return (contactedHere ? Contacted : QStringLiteral("联系")) + count + QStringLiteral("次");
}

qint64 CellMark::RecordsContactCountOf(const QString& stateCell)
{
    // Every "联系", "次" and "已" removed, the rest read as a number.
    QString rest = stateCell;
    rest.remove(QStringLiteral("联系"));
    rest.remove(QStringLiteral("次"));
    rest.remove(QStringLiteral("已"));
    return text::WholeNumber(rest);
}

} // namespace pelvanto::lists
