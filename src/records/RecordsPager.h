#pragma once

#include "contact/MarketplaceAddresses.h"
#include "store/LocalStore.h"

#include <QObject>
#include <QString>

#include <deque>
#include <functional>
#include <optional>

namespace pelvanto {
struct ProgramState;
}
namespace pelvanto::platform {
class MessageBoxes;
class SystemClock;
} // namespace pelvanto::platform
namespace pelvanto::store {
class StoreQueue;
}
namespace pelvanto::lists {
class ReportListModel;
}

namespace pelvanto::records {

// The records tab's queries: every button runs one query on the local store and shows its rows
// in RecordsList ("超级列表框2") with FillRecordsList. Paging goes by row id, with
// RecordsRowsShown and RecordsLastId of the program state remembering the rows shown last.
//
// Every statement runs on the store's own thread (StoreQueue): a click returns at once, and the
// rows are shown when they arrive. Clicks take effect in the order they were made: a page asked
// for while another query is under way is worked out from the rows that query shows.
//
// The pages hold at most RecordsPageSize rows and are shown at once. The unbounded listings
// ("全部", "未联系", "已联系", "今日提取", "搜索") show their first batch of rows at once and
// the rest follows batch by batch, whether or not the list is on screen, until the whole listing
// is in the list (the list says isLoading meanwhile, so an online check of it waits for the last
// rows). RecordsRowsShown and RecordsLastId count the rows that have arrived, and the last of
// them. A new query or "清除数据" drops the rest of a listing. The list numbers its rows itself
// ("ID"), so the numbers stay continuous when offline rows are cleared.
//
// Thread affinity: the UI thread.
class RecordsPager
{
public:
    static constexpr int DefaultBatchRows = 2000;

    struct Dependencies
    {
        ProgramState& state;
        store::StoreQueue& store;
        lists::ReportListModel& list;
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
        // Tells the user something on the window's status line. May be empty.
        std::function<void(const QString&)> notify;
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

    explicit RecordsPager(Dependencies deps);
    // Rows and answers still on their way are dropped.
    ~RecordsPager();
    RecordsPager(const RecordsPager&) = delete;
    RecordsPager& operator=(const RecordsPager&) = delete;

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
    // "删除数据": asks, then deletes the rows of the opening date typed in "编辑框5"; the outcome
    // is shown once the store has answered.
    void DeleteData(const QString& dateText);
    // "清除数据": empties the list; the store and the paging fields stay.
    void ClearData();

    // Whether a click is still waiting for the store, or a listing is still arriving.
    bool busy() const;

    // The cells of one taobaoshop row in RecordsList; "ID" is left to the list's own numbering.
    static QStringList RecordCells(const contact::MarketplaceAddresses& addresses,
                                   const store::ShopRecord& record);

private:
    // A click's work, run once the clicks before it are done. It returns false when it waits
    // for the store; it then calls clickDone() when its answer has been shown.
    using Click = std::function<bool()>;
    struct Rows;

    void enqueue(Click click);
    void runClicks();
    void clickDone();
    // Asks for one bounded page, or for the first batch of an unbounded listing.
    bool queryPage(std::function<QList<store::ShopRecord>(store::LocalStore&)> query);
    bool queryListing(const store::ShopListing& listing);
    void requestBatch(const store::ShopListing& listing, qint64 belowId, int generation);
    void showPage(Rows rows);
    void appendBatch(const store::ShopListing& listing, Rows rows, int generation, bool first);
    void afterFill();
    int pageSize() const;

    Dependencies m_deps;
    // Answers for a pager that is gone are dropped (see StoreQueue::read).
    QObject m_context;
    std::deque<Click> m_clicks;
    bool m_waiting = false;
    // Counts queries; rows of an older listing still arriving are dropped.
    int m_generation = 0;
};

} // namespace pelvanto::records
