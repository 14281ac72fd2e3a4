#include "wangwang/OnlineStatusRules.h"

#include "service/TextCodec.h"
#include "ui/model/ReportListModel.h"

#include <QList>

#include <utility>

namespace pelvanto::wangwang {
namespace {

constexpr int RecordsIdColumn = 0;
constexpr int RecordsOnlineColumn = 4;

} // namespace

CheckedListSpec SpecOf(CheckedList list)
{
    switch (list) {
    case CheckedList::ShopList:
        return {1, 2, 10};
    case CheckedList::RecordsList:
        return {1, RecordsOnlineColumn, 30};
    }
    return {};
}

OnlineVerdict VerdictForLength(qint64 bodyLength)
{
    if (bodyLength >= 600 && bodyLength <= 2000)
        return {QStringLiteral("离线"), 0, true};
    if (bodyLength >= 2001 && bodyLength <= 5000)
        return {QStringLiteral("在线"), 1, false};
    return {QStringLiteral("未知"), -1, false};
}

QByteArray OnlineStatusRequestUrl(const QString& onlineStatusUrl, const QString& nickname)
{
    const QString escaped = service::PercentEncodeBytes(service::GbkToUtf8(service::UnicodeToGbk(nickname)));
    QString url = onlineStatusUrl;
    url.replace(QStringLiteral("abcd"), QStringLiteral("&uid=") + escaped);
    return url.toUtf8();
}

void ClearOfflineRows(ui::ReportListModel& recordsList)
{
    // The rows kept are numbered in order; the offline ones go in contiguous blocks from the
    // bottom up, so a long list costs one removal per block rather than one per row.
    QList<std::pair<int, int>> blocks; // first row, count
    int position = 1;
    for (int row = 0; row < recordsList.rows(); ++row) {
        if (recordsList.cell(row, RecordsOnlineColumn).startsWith(QStringLiteral("离线"))) {
            if (!blocks.isEmpty() && blocks.last().first + blocks.last().second == row)
                ++blocks.last().second;
            else
                blocks.append({row, 1});
        } else {
            recordsList.setCell(row, RecordsIdColumn, QString::number(position++));
        }
    }
    for (qsizetype i = blocks.size(); i-- > 0;)
        recordsList.removeRows(blocks.at(i).first, blocks.at(i).second);
}

} // namespace pelvanto::wangwang
