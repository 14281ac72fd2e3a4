#include "lists/ShopListSorting.h"

#include "text/StoreValues.h"

#include <QDate>
#include <QRegularExpression>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <numeric>
#include <string>

namespace pelvanto::lists {

namespace {

enum class SortRule
{
    None,
    Number,
    Text,
    Date
};

SortRule RuleOf(int column)
{
    switch (column) {
    case ShopColumn::Number:
        return SortRule::Number;
    case ShopColumn::Online:
    case ShopColumn::State:
    case ShopColumn::Visit:
    case ShopColumn::Protection:
    case ShopColumn::Items:
        return SortRule::Text;
    case ShopColumn::Certified:
    case ShopColumn::Opened:
        return SortRule::Date;
    default:
        return SortRule::None;
    }
}

struct SortableColumn
{
    int column;
    const char* plainTitle;
};

// The sortable columns with the titles they show when another column was sorted last. Column 9
// starts as "消保" but is written as "销保" from the first title update on.
constexpr SortableColumn SortableColumns[] = {
    {ShopColumn::Number, "ID"},           {ShopColumn::Online, "在线"},   {ShopColumn::Certified, "认证时间"},
    {ShopColumn::State, "状态"},          {ShopColumn::Visit, "访问"},    {ShopColumn::Protection, "销保"},
    {ShopColumn::Items, "宝贝"},          {ShopColumn::Opened, "开店时间"},
};

const SortableColumn* FindSortable(int column)
{
    for (const SortableColumn& sortable : SortableColumns) {
        if (sortable.column == column)
            return &sortable;
    }
    return nullptr;
}

// The text read as atof reads it (leading blanks, then the longest decimal number prefix; no
// number gives 0), with the fraction dropped. Not text::WholeNumber: a sort key keeps the order of
// numbers beyond that reader's limit (1e20 after 1e16), and only decimal digits make a number here
// ("0x10" and "inf" sort as 0).
double IntegerKey(const QString& text)
{
    static const QRegularExpression leadingNumber(
        QStringLiteral("^\\s*([+-]?)((?:\\d+\\.?\\d*|\\.\\d+)(?:[eE][+-]?\\d+)?)"));
    const QRegularExpressionMatch match = leadingNumber.match(text);
    if (!match.hasMatch())
        return 0;
    const std::string digits = match.captured(2).toStdString();
    double value = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (error == std::errc::result_out_of_range) {
        // Only a negative exponent can underflow; everything else out of range is huge.
        const bool underflow =
            digits.find("e-") != std::string::npos || digits.find("E-") != std::string::npos;
        value = underflow ? 0 : std::numeric_limits<double>::infinity();
    } else if (error != std::errc()) {
        return 0;
    }
    if (match.captured(1) == QLatin1String("-"))
        value = -value;
    return std::trunc(value);
}

constexpr qint64 SecondsPerDay = 24 * 60 * 60;

// Seconds since the start of the Julian period of the text read by the stored-date reader (the
// forms a desktop database reads: "2018-3-5", "2018/03/05 7:04", "2018.3.5", "2018年3月5日",
// "2018-03-05T07:04:09.5", "18-3-5 7:04 PM", ...). Text that is not such a date, or a date before
// year 100, reads as 1 January of year 100, the earliest date.
qint64 DateKey(const QString& text)
{
    static const qint64 earliest = QDate(100, 1, 1).toJulianDay() * SecondsPerDay;
    const auto dateTime = text::ReadJetDateTime(text);
    if (!dateTime || dateTime->date().year() < 100)
        return earliest;
    return dateTime->date().toJulianDay() * SecondsPerDay + dateTime->time().msecsSinceStartOfDay() / 1000;
}

// Row order for the keys: positions 0..n-1 stably sorted by `before(a, b)`.
template <typename Before> QList<int> StableOrder(qsizetype count, Before before)
{
    QList<int> order(count);
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(), before);
    return order;
}

template <typename Key, typename Compare>
QList<int> OrderByKeys(const QList<Key>& keys, bool descending, Compare compare)
{
    return StableOrder(keys.size(), [&](int a, int b) {
        const int result = compare(keys.at(a), keys.at(b));
        return descending ? result > 0 : result < 0;
    });
}

template <typename Key> int CompareValues(const Key& a, const Key& b)
{
    return a < b ? -1 : (b < a ? 1 : 0);
}

template <typename Key, typename ReadKey> QList<Key> ReadKeys(const QStringList& texts, ReadKey readKey)
{
    QList<Key> keys;
    keys.reserve(texts.size());
    for (const QString& text : texts)
        keys.append(readKey(text));
    return keys;
}

} // namespace

void SortShopList(ReportListModel& shopList, ShopListSortState& sort, const ProgramState& state, int column)
{
    if (state.BusyFlag() == 1)
        return;
    sort.column = column;

    QStringList texts;
    texts.reserve(shopList.rows());
    for (int row = 0; row < shopList.rows(); ++row)
        texts.append(shopList.cell(row, column));

    const SortableColumn* sortable = FindSortable(column);
    const bool flagWasSet = sortable != nullptr && sort.direction.at(std::size_t(column)) != 0;
    // Flag 0 sorts in descending order, flag 1 in ascending order, for every rule.
    const bool descending = !flagWasSet;

    QList<int> order;
    switch (RuleOf(column)) {
    case SortRule::Number:
        order = OrderByKeys(ReadKeys<double>(texts, IntegerKey), descending, CompareValues<double>);
        break;
    case SortRule::Text:
        order = OrderByKeys(texts, descending, [](const QString& a, const QString& b) {
            return QString::localeAwareCompare(a, b);
        });
        break;
    case SortRule::Date:
        order = OrderByKeys(ReadKeys<qint64>(texts, DateKey), descending, CompareValues<qint64>);
        break;
    case SortRule::None:
        break;
    }
    if (!order.isEmpty())
        shopList.reorderRows(order);

    if (sortable == nullptr)
        return;
    sort.direction[std::size_t(column)] = flagWasSet ? 0 : 1;

    for (const SortableColumn& other : SortableColumns)
        shopList.setColumnTitle(other.column, QString::fromUtf8(other.plainTitle));
    // "ID" shows the arrow the other way round from the rest.
    const bool pointsUp = (column == ShopColumn::Number) != flagWasSet;
    shopList.setColumnTitle(column, QString::fromUtf8(sortable->plainTitle) +
                                        (pointsUp ? QStringLiteral("▲") : QStringLiteral("▼")));
}

void ResetShopListForFetch(ReportListModel& shopList)
{
    shopList.clear();
    shopList.setColumnTitle(ShopColumn::Number, QStringLiteral("ID▼"));
    shopList.setColumnTitle(ShopColumn::Online, QStringLiteral("在线"));
    shopList.setColumnTitle(ShopColumn::Certified, QStringLiteral("认证时间"));
    shopList.setColumnTitle(ShopColumn::State, QStringLiteral("状态"));
    shopList.setColumnTitle(ShopColumn::Opened, QStringLiteral("开店时间"));
}

} // namespace pelvanto::lists
