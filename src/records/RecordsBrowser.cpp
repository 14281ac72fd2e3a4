#include "records/RecordsBrowser.h"

#include "core/ProgramState.h"
#include "platform/MessageBoxes.h"
#include "platform/SystemClock.h"
#include "service/TextCodec.h"
#include "store/StoreValues.h"
#include "ui/model/ReportListModel.h"

#include <memory>

namespace pelvanto::records {
namespace {

using Buttons = platform::MessageBoxes::Buttons;
using Answer = platform::MessageBoxes::Answer;

// The date a search box means: a text that is no date counts as the earliest date.
QDate SearchDate(const QString& text)
{
    if (const auto read = store::ReadJetDateTime(text))
        return read->date();
    return QDate(100, 1, 1);
}

// The number an id text holds, 0 when it holds none.
qint64 IdNumber(const QString& text)
{
    const double value = service::TextToNumber(text);
    if (!(value == value))
        return 0;
    return qint64(qBound(-1e15, value, 1e15));
}

} // namespace

RecordsBrowser::RecordsBrowser(Dependencies deps) : m_deps(std::move(deps)) {}

RecordsBrowser::~RecordsBrowser()
{
    m_deps.list.setMoreRows(nullptr, 1);
}

int RecordsBrowser::pageSize() const
{
    return m_deps.state.RecordsPageSize;
}

QStringList RecordsBrowser::RecordCells(const store::ShopRecord& record, int position) const
{
    const qsizetype blank = record.shopdate.indexOf(QLatin1Char(' '));
    return {QString::number(position + 1),
            record.shopname,
            m_deps.addresses.SecureStorefrontUrl(record.shopid),
            blank < 0 ? record.shopdate : record.shopdate.left(blank),
            QString(),
            record.shoptime,
            QStringLiteral("联系") + record.lianxi + QStringLiteral("次"),
            QStringLiteral("未访问"),
            record.addtime,
            record.babyid};
}

void RecordsBrowser::fillPage(const QList<store::ShopRecord>& rows)
{
    ProgramState& state = m_deps.state;
    m_deps.list.clear();
    state.RecordsRowsShown = 0;
    QList<QStringList> cells;
    for (const store::ShopRecord& record : rows) {
        // A row whose id cannot be read is passed over.
        if (record.id.isEmpty())
            continue;
        state.RecordsFillRow = int(cells.size());
        cells.append(RecordCells(record, state.RecordsFillRow));
        state.RecordsLastId = record.id;
        ++state.RecordsRowsShown;
    }
    m_deps.list.appendRows(cells);
    afterFill();
}

void RecordsBrowser::fillListing(const store::ShopListing& listing)
{
    ProgramState& state = m_deps.state;
    m_deps.list.clear();
    state.RecordsRowsShown = 0;

    struct Cursor
    {
        qint64 belowId = -1; // -1: from the newest row on
        int position = 0;
        bool done = false;
    };
    auto cursor = std::make_shared<Cursor>();
    auto next = [this, listing, cursor](int maxRows) -> QList<QStringList> {
        if (cursor->done)
            return {};
        ProgramState& state = m_deps.state;
        const QList<store::ShopRecord> batch = m_deps.store.ListingBatch(listing, cursor->belowId, maxRows);
        cursor->done = batch.size() < maxRows;
        QList<QStringList> rows;
        rows.reserve(batch.size());
        for (const store::ShopRecord& record : batch) {
            bool ok = false;
            const qint64 id = record.id.toLongLong(&ok);
            if (!ok)
                continue;
            cursor->belowId = id;
            state.RecordsFillRow = cursor->position;
            rows.append(RecordCells(record, cursor->position++));
            state.RecordsLastId = record.id;
            ++state.RecordsRowsShown;
        }
        if (rows.isEmpty())
            cursor->done = true;
        return rows;
    };
    const int batchRows = qMax(1, m_deps.batchRows);
    m_deps.list.appendRows(next(batchRows));
    if (!cursor->done)
        m_deps.list.setMoreRows(next, batchRows);
    afterFill();
}

void RecordsBrowser::afterFill()
{
    if (m_deps.autoCheckOnline && m_deps.autoCheckOnline() && m_deps.startOnlineCheck)
        m_deps.startOnlineCheck();
}

void RecordsBrowser::FirstPage()
{
    fillPage(m_deps.store.FirstPage(pageSize()));
}

void RecordsBrowser::NextPage()
{
    const ProgramState& state = m_deps.state;
    if (state.RecordsRowsShown >= pageSize())
        fillPage(m_deps.store.PageAfter(pageSize(), IdNumber(state.RecordsLastId)));
    else if (state.RecordsRowsShown == -1)
        FirstPage();
    // A short page is the end: the list stays as it is.
}

void RecordsBrowser::PreviousPage()
{
    const ProgramState& state = m_deps.state;
    // The page before the one shown starts pageSize ids before its first id: from 41..45 that is
    // 21..40, from 21..40 it is 1..20.
    const qint64 before = IdNumber(state.RecordsLastId) - state.RecordsRowsShown - pageSize();
    fillPage(m_deps.store.PageAfter(pageSize(), before));
}

void RecordsBrowser::LastPage()
{
    fillPage(m_deps.store.LastPage(pageSize()));
}

void RecordsBrowser::NotContacted()
{
    fillListing({store::ShopListing::Kind::NotContacted, {}, {}, {}});
}

void RecordsBrowser::Contacted()
{
    fillListing({store::ShopListing::Kind::Contacted, {}, {}, {}});
}

void RecordsBrowser::AddedToday()
{
    fillListing({store::ShopListing::Kind::AddedAfter, m_deps.clock.now().date(), {}, {}});
}

void RecordsBrowser::All()
{
    fillListing({store::ShopListing::Kind::All, {}, {}, {}});
}

std::optional<RecordsBrowser::SearchDates> RecordsBrowser::Search(SearchMode mode, const QString& startText,
                                                                  const QString& endText)
{
    if (mode == SearchMode::EndDate) {
        fillListing({store::ShopListing::Kind::OpenedOn, {}, {}, endText});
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
        state.TodayText = service::DashDateText(end);
        state.RangeStartText = service::DashDateText(start);
        reset = SearchDates{state.RangeStartText, state.TodayText};
    }
    // Both ends are days included.
    fillListing({store::ShopListing::Kind::OpenedBetween, start.addDays(-1), end.addDays(1), {}});
    return reset;
}

void RecordsBrowser::DeleteData(const QString& dateText)
{
    const Answer answer = m_deps.boxes.ask(QStringLiteral("是否删除本机提取记录"),
                                           QStringLiteral("是否删除") + dateText +
                                               QStringLiteral("本地保存数据记录，删除后无法恢复\r\n\r\n"
                                                              "【确定】删除，【取消】不删除"),
                                           Buttons::OkCancel);
    if (answer != Answer::Ok)
        return;
    // A text that is no date would delete nothing; saying it worked would be wrong.
    if (!store::ReadJetDateTime(dateText)) {
        m_deps.boxes.ask(
            QStringLiteral("删除数据"),
            QStringLiteral("“") + dateText +
                QStringLiteral("”不是有效的日期，没有删除任何记录。\r\n请按 2018-12-5 的格式填写开店日期。"),
            Buttons::Ok);
        return;
    }
    if (!m_deps.store.DeleteShopsOpenedOn(dateText)) {
        m_deps.boxes.ask(QStringLiteral("删除数据"),
                         QStringLiteral("删除") + dateText + QStringLiteral("记录失败"), Buttons::Ok);
        return;
    }
    m_deps.boxes.ask(QStringLiteral("操作成功"),
                     QStringLiteral("删除") + dateText + QStringLiteral("记录成功"), Buttons::Ok);
}

void RecordsBrowser::ClearData()
{
    m_deps.list.clear();
}

} // namespace pelvanto::records
