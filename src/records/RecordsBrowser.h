#pragma once

#include "contact/MarketplaceAddresses.h"
#include "store/LocalStore.h"

#include <QString>

#include <functional>
#include <optional>

namespace pelvanto {
struct ProgramState;
}
namespace pelvanto::platform {
class MessageBoxes;
class SystemClock;
} // namespace pelvanto::platform
namespace pelvanto::ui {
class ReportListModel;
}

namespace pelvanto::records {

// The records tab's queries: every button runs one query on the local store and shows its rows
// in RecordsList ("超级列表框2") with FillRecordsList. Paging goes by row id, with
// RecordsRowsShown and RecordsLastId of the program state remembering the rows shown last.
//
// The pages hold at most RecordsPageSize rows and are filled at once. The unbounded listings
// ("全部", "未联系", "已联系", "今日提取", "搜索") show their first batch of rows at once and
// the rest in further batches as the list is scrolled towards its end (the model's fetchMore),
// so a store of a million rows shows without delay. RecordsRowsShown and RecordsLastId then
// count the rows that reached the list so far, and the last of them.
//
// Thread affinity: the UI thread.
class RecordsBrowser
{
public:
    static constexpr int DefaultBatchRows = 500;

    struct Dependencies
    {
        ProgramState& state;
        store::LocalStore& store;
        ui::ReportListModel& list;
        platform::MessageBoxes& boxes;
        platform::SystemClock& clock;
        contact::MarketplaceAddresses addresses;
        // Whether "自动检测在线状态" is checked at the moment a page has been shown.
        std::function<bool()> autoCheckOnline;
        // The online check of RecordsList (the records tab's "更新在线"); run after a page
        // when autoCheckOnline says so. May be empty.
        std::function<void()> startOnlineCheck;
        // Rows per batch of an unbounded listing.
        int batchRows = DefaultBatchRows;
    };

    // The search radios: "按时间段", "按尾时间" or neither.
    enum class SearchMode
    {
        None,
        Range,
        EndDate
    };
    struct SearchDates
    {
        QString start; // for "编辑框3"
        QString end;   // for "编辑框4"
    };

    explicit RecordsBrowser(Dependencies deps);
    // Stops the list from asking this browser for further rows.
    ~RecordsBrowser();
    RecordsBrowser(const RecordsBrowser&) = delete;
    RecordsBrowser& operator=(const RecordsBrowser&) = delete;

    void FirstPage();    // "首页"
    void NextPage();     // "下一页"
    void PreviousPage(); // "上一页"
    void LastPage();     // "尾页"
    void NotContacted(); // "未联系"
    void Contacted();    // "已联系"
    void AddedToday();   // "今日提取"
    void All();          // "全部"
    // "搜索". A range whose start lies after its end is replaced by today minus 2 days to today;
    // the new dates are returned for the two boxes (nullopt when the boxes keep their texts).
    std::optional<SearchDates> Search(SearchMode mode, const QString& startText, const QString& endText);
    // "删除数据": asks, then deletes the rows of the opening date typed in "编辑框5".
    void DeleteData(const QString& dateText);
    // "清除数据": empties the list; the store and the paging fields stay.
    void ClearData();

    // The cells of one taobaoshop row in RecordsList; position is its 0-based place in the result.
    QStringList RecordCells(const store::ShopRecord& record, int position) const;

private:
    // Shows one bounded page.
    void fillPage(const QList<store::ShopRecord>& rows);
    // Shows an unbounded listing in batches.
    void fillListing(const store::ShopListing& listing);
    void afterFill();
    int pageSize() const;

    Dependencies m_deps;
};

} // namespace pelvanto::records
