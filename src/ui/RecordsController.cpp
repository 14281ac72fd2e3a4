#include "ui/RecordsController.h"

#include "ui/RecordsTab.h"
#include "ui/SettingsTab.h"

#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>

namespace pelvanto::ui {

RecordsController::RecordsController(records::RecordsPager::Dependencies pagerDeps, RecordsTab& tab,
                                     SettingsTab& settings, QObject* parent)
    : QObject(parent), m_tab(tab)
{
    pagerDeps.autoCheckOnline = [&settings] { return settings.snapshot().autoCheckOnline; };
    pagerDeps.startOnlineCheck = [this] { emit onlineCheckWanted(); };
    m_pager = std::make_unique<records::RecordsPager>(std::move(pagerDeps));
    records::RecordsPager* pager = m_pager.get();

    const std::pair<QPushButton*, void (records::RecordsPager::*)()> queries[] = {
        {tab.firstPageButton(), &records::RecordsPager::FirstPage},
        {tab.previousPageButton(), &records::RecordsPager::PreviousPage},
        {tab.nextPageButton(), &records::RecordsPager::NextPage},
        {tab.lastPageButton(), &records::RecordsPager::LastPage},
        {tab.uncontactedButton(), &records::RecordsPager::NotContacted},
        {tab.contactedButton(), &records::RecordsPager::Contacted},
        {tab.todayButton(), &records::RecordsPager::AddedToday},
        {tab.allButton(), &records::RecordsPager::All},
        {tab.clearDataButton(), &records::RecordsPager::ClearData},
    };
    for (const auto& [button, query] : queries)
        connect(button, &QPushButton::clicked, this, [pager, query = query] { (pager->*query)(); });
    connect(tab.searchButton(), &QPushButton::clicked, this, &RecordsController::search);
    connect(tab.deleteDataButton(), &QPushButton::clicked, this,
            [this] { m_pager->DeleteData(m_tab.deleteDateEdit()->text()); });
}

RecordsController::~RecordsController() = default;

void RecordsController::search()
{
    using Mode = records::RecordsPager::SearchMode;
    const Mode mode = m_tab.byRangeOption()->isChecked()     ? Mode::Range
                      : m_tab.byEndDateOption()->isChecked() ? Mode::EndDate
                                                             : Mode::None;
    const auto reset = m_pager->Search(mode, m_tab.rangeStartEdit()->text(), m_tab.rangeEndEdit()->text());
    if (reset) {
        m_tab.rangeEndEdit()->setText(reset->end);
        m_tab.rangeStartEdit()->setText(reset->start);
    }
}

} // namespace pelvanto::ui
