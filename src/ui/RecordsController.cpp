#include "ui/RecordsController.h"

#include "ui/RecordsTab.h"
#include "ui/SettingsTab.h"

#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>

namespace pelvanto::ui {

RecordsController::RecordsController(records::RecordsBrowser::Dependencies browserDeps, RecordsTab& tab,
                                     SettingsTab& settings, QObject* parent)
    : QObject(parent), m_tab(tab)
{
    browserDeps.autoCheckOnline = [&settings] { return settings.snapshot().autoCheckOnline; };
    browserDeps.startOnlineCheck = [this] { emit onlineCheckWanted(); };
    m_browser = std::make_unique<records::RecordsBrowser>(std::move(browserDeps));
    records::RecordsBrowser* browser = m_browser.get();

    const std::pair<QPushButton*, void (records::RecordsBrowser::*)()> queries[] = {
        {tab.firstPageButton(), &records::RecordsBrowser::FirstPage},
        {tab.previousPageButton(), &records::RecordsBrowser::PreviousPage},
        {tab.nextPageButton(), &records::RecordsBrowser::NextPage},
        {tab.lastPageButton(), &records::RecordsBrowser::LastPage},
        {tab.uncontactedButton(), &records::RecordsBrowser::NotContacted},
        {tab.contactedButton(), &records::RecordsBrowser::Contacted},
        {tab.todayButton(), &records::RecordsBrowser::AddedToday},
        {tab.allButton(), &records::RecordsBrowser::All},
        {tab.clearDataButton(), &records::RecordsBrowser::ClearData},
    };
    for (const auto& [button, query] : queries)
        connect(button, &QPushButton::clicked, this, [browser, query = query] { (browser->*query)(); });
    connect(tab.searchButton(), &QPushButton::clicked, this, &RecordsController::search);
    connect(tab.deleteDataButton(), &QPushButton::clicked, this,
            [this] { m_browser->DeleteData(m_tab.deleteDateEdit()->text()); });
}

RecordsController::~RecordsController() = default;

void RecordsController::search()
{
    using Mode = records::RecordsBrowser::SearchMode;
    const Mode mode = m_tab.byRangeOption()->isChecked()     ? Mode::Range
                      : m_tab.byEndDateOption()->isChecked() ? Mode::EndDate
                                                             : Mode::None;
    const auto reset = m_browser->Search(mode, m_tab.rangeStartEdit()->text(), m_tab.rangeEndEdit()->text());
    if (reset) {
        m_tab.rangeEndEdit()->setText(reset->end);
        m_tab.rangeStartEdit()->setText(reset->start);
    }
}

} // namespace pelvanto::ui
