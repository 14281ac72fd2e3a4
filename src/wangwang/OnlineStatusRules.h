#pragma once

#include <QByteArray>
#include <QString>

namespace pelvanto::lists {
class ReportListModel;
}

// The rules of the online check that need no network: which columns and limits a list has, the
// request address of a nickname, and what a reply's body length means.
namespace pelvanto::wangwang {

enum class CheckedList
{
    ShopList,   // "超级列表框1"
    RecordsList // "超级列表框2"
};

struct CheckedListSpec
{
    int nicknameColumn = 1;
    int onlineColumn = 0;
    int maxInFlight = 0; // requests in flight at most during a run of this list
};
CheckedListSpec SpecOf(CheckedList list);

// What a reply body of the given length (in bytes; 0 for a failed request) writes into the online
// cell. image is -1 when the cell's image index stays as it is; imageFirst says whether the image
// is set before the text (offline) or after it (online).
struct OnlineVerdict
{
    QString text;
    int image = -1;
    bool imageFirst = false;
};
OnlineVerdict VerdictForLength(qint64 bodyLength);

// The request address for a nickname: the nickname as GBK text (characters GBK cannot hold become
// "?"), recoded to UTF-8 and escaped byte by byte ("a" -> %61, byte 0A -> %A), put in place of
// every "abcd" of onlineStatusUrl as "&uid=" + escaped text. The result is sent as is.
QByteArray OnlineStatusRequestUrl(const QString& onlineStatusUrl, const QString& nickname);

// Removes the rows whose online cell (column 4) begins with "离线" and numbers the remaining ones
// 1, 2, 3 ... in column 0. Touches only the list. Call only while no check runs: it moves rows.
void ClearOfflineRows(lists::ReportListModel& recordsList);

} // namespace pelvanto::wangwang
