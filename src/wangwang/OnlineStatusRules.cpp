#include "wangwang/OnlineStatusRules.h"

#include "text/TextCodec.h"
#include "lists/ReportListModel.h"

#include <QList>

#include <utility>

namespace pelvanto::wangwang {
namespace {


} // namespace

CheckedListSpec SpecOf(CheckedList list)
{
    switch (list) {
    case CheckedList::ShopList:
        return {lists::ShopColumn::Account, lists::ShopColumn::Online, 10};
    case CheckedList::RecordsList:
        return {lists::RecordsColumn::Account, lists::RecordsColumn::Online, 30};
    }
    return {};
}

OnlineVerdict VerdictForLength(qint64 bodyLength)
{
    if (bodyLength >= 600 && bodyLength <= 2000)
        return {lists::CellMark::Offline, 0, true};
    if (bodyLength >= 2001 && bodyLength <= 5000)
        return {lists::CellMark::Online, 1, false};
    return {lists::CellMark::Unknown, -1, false};
}

QByteArray OnlineStatusRequestUrl(const QString& onlineStatusUrl, const QString& nickname)
{
    const QString escaped = text::PercentEncodeBytes(text::GbkToUtf8(text::UnicodeToGbk(nickname)));
    QString url = onlineStatusUrl;
    url.replace(QStringLiteral("abcd"), QStringLiteral("&uid=") + escaped);
    return url.toUtf8();
}

void ClearOfflineRows(lists::ReportListModel& recordsList)
{
    // The offline rows go in contiguous blocks from the bottom up, so a long list costs one
    // removal per block rather than one per row.
    const QString& offline = lists::CellMark::Offline;
    QList<std::pair<int, int>> blocks; // first row, count
    for (int row = 0; row < recordsList.rows(); ++row) {
        if (!recordsList.cellStartsWith(row, lists::RecordsColumn::Online, offline))
            continue;
        if (!blocks.isEmpty() && blocks.last().first + blocks.last().second == row)
            ++blocks.last().second;
        else
            blocks.append({row, 1});
    }
    for (qsizetype i = blocks.size(); i-- > 0;)
        recordsList.removeRows(blocks.at(i).first, blocks.at(i).second);
    // The rows kept read 1, 2, 3 ... in order; a row that already reads its number (the list
    // numbers rows that nobody numbered) is left as it is.
    for (int row = 0; row < recordsList.rows(); ++row) {
        const QString number = QString::number(row + 1);
        if (recordsList.cell(row, lists::RecordsColumn::Number) != number)
            recordsList.setCell(row, lists::RecordsColumn::Number, number);
    }
}

} // namespace pelvanto::wangwang
