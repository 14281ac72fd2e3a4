#include "records/RecordsPager.h"

#include "core/ProgramState.h"
#include "platform/MessageBoxes.h"
#include "platform/SystemClock.h"
#include "text/TextCodec.h"
#include "store/StoreQueue.h"
#include "text/StoreValues.h"
#include "lists/ReportListModel.h"

#include <utility>
#include <vector>

namespace pelvanto::records {
namespace {

using Buttons = platform::MessageBoxes::Buttons;
using Answer = platform::MessageBoxes::Answer;

// The date a search box means: a text that is no date counts as the earliest date.
QDate SearchDate(const QString& text)
{
    if (const auto read = text::ReadJetDateTime(text))
        return read->date();
    return QDate(100, 1, 1);
}

} // namespace

// Rows read on the store thread, ready for the list.
struct RecordsPager::Rows
{
    std::vector<lists::PackedRow> rows;
    QString lastId;       // id text of the last row kept
    qint64 belowId = -1;  // where the next batch of a listing starts
    bool complete = true; // no rows follow these
};

namespace {

// Turns what a query read into list rows, on the store thread; rows whose id cannot be read are
// passed over.
template <typename Rows>
Rows PackRecords(const contact::MarketplaceAddresses& addresses, const QList<store::ShopRecord>& records)
{
    Rows packed;
    packed.rows.reserve(std::size_t(records.size()));
    for (const store::ShopRecord& record : records) {
        bool ok = false;
        const qint64 id = record.id.toLongLong(&ok);
        if (record.id.isEmpty() || !ok)
            continue;
        packed.rows.emplace_back(RecordsPager::RecordCells(addresses, record));
        packed.lastId = record.id;
        packed.belowId = id;
    }
    return packed;
}

} // namespace

RecordsPager::RecordsPager(Dependencies deps) : m_deps(std::move(deps)) {}

RecordsPager::~RecordsPager()
{
    m_deps.list.abandonLoading();
}

int RecordsPager::pageSize() const
{
    return m_deps.state.RecordsPageSize;
}

QStringList RecordsPager::RecordCells(const contact::MarketplaceAddresses& addresses,
                                        const store::ShopRecord& record)
{
    const qsizetype blank = record.shopdate.indexOf(QLatin1Char(' '));
    // "ID" stays empty: the list numbers its rows.
    QStringList cells(lists::RecordsColumn::Count);
    cells[lists::RecordsColumn::Account] = record.shopname;
    cells[lists::RecordsColumn::Address] = addresses.SecureStorefrontUrl(record.shopid);
    cells[lists::RecordsColumn::OpenDate] = blank < 0 ? record.shopdate : record.shopdate.left(blank);
    cells[lists::RecordsColumn::Opened] = record.shoptime;
    cells[lists::RecordsColumn::State] = lists::CellMark::RecordsContactCount(record.lianxi, false);
    cells[lists::RecordsColumn::Action] = lists::CellMark::NotVisited;
    cells[lists::RecordsColumn::Fetched] = record.addtime;
    cells[lists::RecordsColumn::ItemId] = record.babyid;
    return cells;
}

bool RecordsPager::busy() const
{
    return m_waiting || !m_clicks.empty() || m_deps.list.isLoading();
}

void RecordsPager::enqueue(Click click)
{
    m_clicks.push_back(std::move(click));
    runClicks();
}

void RecordsPager::runClicks()
{
    while (!m_waiting && !m_clicks.empty()) {
        const Click click = std::move(m_clicks.front());
        m_clicks.pop_front();
        m_waiting = !click();
    }
}

void RecordsPager::clickDone()
{
    m_waiting = false;
    runClicks();
}

bool RecordsPager::queryPage(std::function<QList<store::ShopRecord>(store::LocalStore&)> query)
{
    ++m_generation; // a listing still arriving stops here
    m_deps.list.abandonLoading();
    m_deps.store.read([query = std::move(query), addresses = m_deps.addresses](
                          store::LocalStore& store) { return PackRecords<Rows>(addresses, query(store)); },
                      &m_context,
                      [this](Rows rows) {
                          showPage(std::move(rows));
                          clickDone();
                      });
    return false;
}

void RecordsPager::showPage(Rows rows)
{
    ProgramState& state = m_deps.state;
    m_deps.list.clear();
    state.RecordsRowsShown = int(rows.rows.size());
    if (!rows.rows.empty())
        state.RecordsLastId = rows.lastId;
    m_deps.list.appendPackedRows(std::move(rows.rows));
    afterFill();
}

bool RecordsPager::queryListing(const store::ShopListing& listing)
{
    const int generation = ++m_generation;
    m_deps.list.abandonLoading();
    requestBatch(listing, -1, generation);
    return false;
}

void RecordsPager::requestBatch(const store::ShopListing& listing, qint64 belowId, int generation)
{
    const int batchRows = qMax(1, m_deps.batchRows);
    m_deps.store.read(
        [listing, belowId, batchRows, addresses = m_deps.addresses](store::LocalStore& store) {
            const QList<store::ShopRecord> batch = store.ListingBatch(listing, belowId, batchRows);
            Rows rows = PackRecords<Rows>(addresses, batch);
            rows.complete = batch.size() < batchRows || rows.rows.empty();
            return rows;
        },
        &m_context,
        [this, listing, generation, first = belowId < 0](Rows rows) {
            appendBatch(listing, std::move(rows), generation, first);
        });
}

void RecordsPager::appendBatch(const store::ShopListing& listing, Rows rows, int generation, bool first)
{
    if (generation != m_generation)
        return; // a newer query, or "清除数据", took the list
    ProgramState& state = m_deps.state;
    lists::ReportListModel& list = m_deps.list;
    if (first) {
        list.clear();
        state.RecordsRowsShown = 0;
    }
    const bool complete = rows.complete;
    const qint64 belowId = rows.belowId;
    if (!rows.rows.empty()) {
        state.RecordsRowsShown += int(rows.rows.size());
        state.RecordsLastId = rows.lastId;
        list.appendPackedRows(std::move(rows.rows));
    }
    list.setLoading(!complete);
    if (!complete)
        requestBatch(listing, belowId, generation);
    if (first) {
        afterFill();
        clickDone();
    }
}

void RecordsPager::afterFill()
{
    if (m_deps.autoCheckOnline && m_deps.autoCheckOnline() && m_deps.startOnlineCheck)
        m_deps.startOnlineCheck();
}

void RecordsPager::FirstPage()
{
    enqueue([this] {
        const int n = pageSize();
        return queryPage([n](store::LocalStore& store) { return store.FirstPage(n); });
    });
}

void RecordsPager::NextPage()
{
    enqueue([this] {
        const ProgramState& state = m_deps.state;
        const int n = pageSize();
        if (state.RecordsRowsShown >= n) {
            const qint64 after = text::WholeNumber(state.RecordsLastId);
            return queryPage([n, after](store::LocalStore& store) { return store.PageAfter(n, after); });
        }
        if (state.RecordsRowsShown == -1)
            return queryPage([n](store::LocalStore& store) { return store.FirstPage(n); });
        return true; // a short page is the end: the list stays as it is
    });
}

void RecordsPager::PreviousPage()
{
    enqueue([this] {
        const ProgramState& state = m_deps.state;
        const int n = pageSize();
        // The page before the one shown starts n ids before its first id: from 41..45 that is
        // 21..40, from 21..40 it is 1..20.
        const qint64 before = text::WholeNumber(state.RecordsLastId) - state.RecordsRowsShown - n;
        return queryPage([n, before](store::LocalStore& store) { return store.PageAfter(n, before); });
    });
}

void RecordsPager::LastPage()
{
    enqueue([this] {
        const int n = pageSize();
        return queryPage([n](store::LocalStore& store) { return store.LastPage(n); });
    });
}

void RecordsPager::NotContacted()
{
    enqueue([this] { return queryListing({store::ShopListing::Kind::NotContacted, {}, {}, {}}); });
}

void RecordsPager::Contacted()
{
    enqueue([this] { return queryListing({store::ShopListing::Kind::Contacted, {}, {}, {}}); });
}

void RecordsPager::AddedToday()
{
    enqueue([this] {
        return queryListing({store::ShopListing::Kind::AddedAfter, m_deps.clock.now().date(), {}, {}});
    });
}

void RecordsPager::All()
{
    enqueue([this] { return queryListing({store::ShopListing::Kind::All, {}, {}, {}}); });
}

std::optional<RecordsPager::SearchDates> RecordsPager::Search(SearchMode mode, const QString& startText,
                                                                  const QString& endText)
{
    if (mode == SearchMode::EndDate) {
        enqueue([this, endText] {
            return queryListing({store::ShopListing::Kind::OpenedOn, {}, {}, endText});
        });
        return std::nullopt;
    }
    if (mode != SearchMode::Range)
        return std::nullopt;

    QDate start = SearchDate(startText);
    QDate end = SearchDate(endText);
    std::optional<SearchDates> reset;
    if (start > end) {
        ProgramState& state = m_deps.state;
        end = m_deps.clock.now().date();
        start = end.addDays(-2);
        state.TodayText = text::DashDateText(end);
        state.RangeStartText = text::DashDateText(start);
        reset = SearchDates{state.RangeStartText, state.TodayText};
    }
    // Both ends are days included.
    const store::ShopListing listing{
        store::ShopListing::Kind::OpenedBetween, start.addDays(-1), end.addDays(1), {}};
    enqueue([this, listing] { return queryListing(listing); });
    return reset;
}

void RecordsPager::DeleteData(const QString& dateText)
{
    const Answer answer = m_deps.boxes.ask(QStringLiteral("是否删除本机提取记录"),
                                           QStringLiteral("是否删除") + dateText +
                                               QStringLiteral("本地保存数据记录，删除后无法恢复\r\n\r\n"
                                                              "【确定】删除，【取消】不删除"),
                                           Buttons::OkCancel);
    if (answer != Answer::Ok)
        return;
    // A text that is no date would delete nothing; saying it worked would be wrong.
    if (!text::ReadJetDateTime(dateText)) {
        m_deps.boxes.ask(
            QStringLiteral("删除数据"),
            QStringLiteral("“") + dateText +
                QStringLiteral("”不是有效的日期，没有删除任何记录。\r\n请按 2018-12-5 的格式填写开店日期。"),
            Buttons::Ok);
        return;
    }
    enqueue([this, dateText] {
        m_deps.store.write(
            [dateText](store::LocalStore& store) {
                bool lockedOut = false;
                const bool ok = store.DeleteShopsOpenedOn(dateText, &lockedOut);
                return store::OutcomeOf(ok, lockedOut);
            },
            &m_context,
            [this, dateText](store::WriteOutcome outcome) {
                if (outcome == store::WriteOutcome::Written) {
                    m_deps.boxes.ask(QStringLiteral("操作成功"),
                                     QStringLiteral("删除") + dateText + QStringLiteral("记录成功"),
                                     Buttons::Ok);
                } else {
                    if (outcome == store::WriteOutcome::LockedOut && m_deps.notify)
                        m_deps.notify(QStringLiteral("本地数据库正被其他程序占用，") + dateText +
                                      QStringLiteral("的记录没有删除"));
                    m_deps.boxes.ask(QStringLiteral("删除数据"),
                                     QStringLiteral("删除") + dateText + QStringLiteral("记录失败"),
                                     Buttons::Ok);
                }
                clickDone();
            });
        return false;
    });
}

void RecordsPager::ClearData()
{
    enqueue([this] {
        ++m_generation;
        m_deps.list.clear();
        return true;
    });
}

} // namespace pelvanto::records
