#include "core/ProgramState.h"
#include "store/LocalStore.h"
#include "store/StoreQueue.h"
#include "support/FakePlatform.h"
#include "support/ScriptedMessageBoxes.h"
#include "support/TempStore.h"
#include "ui/RecordsController.h"
#include "ui/RecordsTab.h"
#include "ui/ReportListView.h"
#include "ui/SettingsTab.h"
#include "lists/ReportListModel.h"

#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTest>

#include <memory>

using namespace pelvanto;
using Buttons = platform::MessageBoxes::Buttons;
using Answer = platform::MessageBoxes::Answer;

class RecordsControllerTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void cleanup();

    void buttonsRunTheirQueries();
    void searchWritesTheResetDatesBack();
    void deleteReadsTheDateBox();
    void allArrivesWholeShownOrHidden_data();
    void allArrivesWholeShownOrHidden();
    void onlineCheckIsAskedForWhenChecked();

private:
    bool settle()
    {
        return QTest::qWaitFor([this] { return !m_controller->pager().busy(); }, 20000);
    }

    std::unique_ptr<test::TempStore> m_temp;
    // Borrowed from m_temp, which owns the store; cleared before m_temp goes.
    store::LocalStore* m_store = nullptr;
    std::unique_ptr<store::StoreQueue> m_queue;
    std::unique_ptr<QWidget> m_window;
    // Both tabs are children of m_window, which deletes them, so these pointers dangle once
    // cleanup() has reset the window.
    ui::RecordsTab* m_tab = nullptr;
    ui::SettingsTab* m_settings = nullptr;
    std::unique_ptr<lists::ReportListModel> m_list;
    std::unique_ptr<test::ScriptedMessageBoxes> m_boxes;
    // Noon on 6 December 2018, one day after all shops were added. The "today" query and the dates
    // that a search resets depend on this day.
    test::FakeClock m_clock{QDateTime(QDate(2018, 12, 6), QTime(12, 0))};
    ProgramState m_state;
    std::unique_ptr<ui::RecordsController> m_controller;
};

void RecordsControllerTest::initTestCase()
{
    // One store of 60 shops for every test (none of them deletes); shop i opens on
    // 2018-12-(1 + i % 5).
    m_temp = std::make_unique<test::TempStore>();
    QVERIFY(m_temp->isReady());
    m_store = &m_temp->store();
    QVERIFY(m_store->EnsureQueryIndexes());
    // Each of the dates 1 to 5 December gets 12 shops: shop 5 opens on the 1st, shop 6 on the 2nd.
    // The row counts in the search test follow from this.
    for (int i = 1; i <= 60; ++i)
        QVERIFY(m_store->StoreShop(QString::number(i), {}, QStringLiteral("n%1").arg(i),
                                   QStringLiteral("2018-12-%1").arg(1 + i % 5), {},
                                   QDateTime(QDate(2018, 12, 5), QTime(9, 0))));
    m_queue = std::make_unique<store::StoreQueue>(*m_store);
}

void RecordsControllerTest::init()
{
    m_window = std::make_unique<QWidget>();
    m_tab = new ui::RecordsTab(m_window.get());
    m_settings = new ui::SettingsTab(m_window.get());
    m_list = std::make_unique<lists::ReportListModel>(lists::ReportListModel::RecordsListColumns());
    m_state = ProgramState();
    m_state.RecordsPageSize = 20;
    m_state.RecordsRowsShown = -1;
    m_tab->recordsListView()->attach(m_list.get(), &m_state);
    m_boxes = std::make_unique<test::ScriptedMessageBoxes>();
    SettingsControls controls = m_settings->snapshot();
    controls.autoCheckOnline = false;
    m_settings->apply(controls);
    m_controller = std::make_unique<ui::RecordsController>(
        records::RecordsPager::Dependencies{
            m_state,
            *m_queue,
            *m_list,
            *m_boxes,
            m_clock,
            contact::MarketplaceAddresses({QStringLiteral("taobao.com"), {}, {}}),
            {},
            {},
            25},
        *m_tab, *m_settings);
    m_window->resize(1100, 700);
    m_window->show();
}

// Scripted boxes that were not shown fail the test. The controller goes before the window because
// it works on the window's tabs, and the window goes before init() replaces the model its view is
// attached to.
void RecordsControllerTest::cleanup()
{
    QCOMPARE(m_boxes->pending(), 0);
    m_controller.reset();
    m_window.reset();
}

void RecordsControllerTest::cleanupTestCase()
{
    // The queue works on the store inside m_temp, so it has to go first.
    m_queue.reset();
    m_store = nullptr;
    m_temp.reset();
}

void RecordsControllerTest::buttonsRunTheirQueries()
{
    // Sums up a finished query as first account and row count, such as "n21/20" for the second
    // page. A timeout gives a text that matches no expectation, so it shows up in the failed
    // comparison.
    auto first = [this] {
        if (!settle())
            return QStringLiteral("<still busy>");
        return m_list->cell(0, lists::RecordsColumn::Account) + QLatin1Char('/') + QString::number(m_list->rows());
    };
    m_tab->nextPageButton()->click();
    QCOMPARE(first(), QStringLiteral("n1/20"));
    m_tab->nextPageButton()->click();
    QCOMPARE(first(), QStringLiteral("n21/20"));
    m_tab->previousPageButton()->click();
    QCOMPARE(first(), QStringLiteral("n1/20"));
    m_tab->lastPageButton()->click();
    QCOMPARE(first(), QStringLiteral("n60/20"));
    m_tab->firstPageButton()->click();
    QCOMPARE(first(), QStringLiteral("n1/20"));
    m_tab->clearDataButton()->click();
    QVERIFY(settle());
    QCOMPARE(m_list->rows(), 0);
    // Clearing emptied just the list: the next query still finds all 60 shops, newest first.
    m_tab->uncontactedButton()->click();
    QCOMPARE(first(), QStringLiteral("n60/60"));
    m_tab->contactedButton()->click();
    QVERIFY(settle());
    QCOMPARE(m_list->rows(), 0);
    m_tab->todayButton()->click();
    QVERIFY(settle());
    QCOMPARE(m_list->rows(), 0); // everything was added the day before the clock's day
    m_tab->allButton()->click();
    QCOMPARE(first(), QStringLiteral("n60/60"));
}

void RecordsControllerTest::searchWritesTheResetDatesBack()
{
    m_tab->rangeStartEdit()->setText(QStringLiteral("2018-12-9"));
    m_tab->rangeEndEdit()->setText(QStringLiteral("2018-12-1"));
    m_tab->searchButton()->click();
    // Read before settle(), so the corrected dates must be in the boxes as soon as the click
    // returns. The reversed range 9 to 1 December becomes 4 to 6 December, which ends on the
    // clock's day.
    QCOMPARE(m_tab->rangeStartEdit()->text(), QStringLiteral("2018-12-4"));
    QCOMPARE(m_tab->rangeEndEdit()->text(), QStringLiteral("2018-12-6"));
    QVERIFY(settle());
    QCOMPARE(m_list->rows(), 24); // opened on 4 and 5 December

    m_tab->byEndDateOption()->click();
    m_tab->rangeEndEdit()->setText(QStringLiteral("2018-12-2"));
    m_tab->searchButton()->click();
    QVERIFY(settle());
    // This option matches the end date alone: the 12 shops opened on the 2nd, without the 12 from
    // the 1st.
    QCOMPARE(m_list->rows(), 12);
    QCOMPARE(m_list->cell(0, lists::RecordsColumn::OpenDate), QStringLiteral("2018-12-02"));
}

void RecordsControllerTest::deleteReadsTheDateBox()
{
    m_tab->deleteDateEdit()->setText(QStringLiteral("2019-1-1"));
    // Answering Cancel keeps the shared store whole for the other tests.
    m_boxes->expect(Buttons::OkCancel, Answer::Cancel);
    m_tab->deleteDataButton()->click();
    QCOMPARE(m_boxes->shown().size(), 1);
    QVERIFY(m_boxes->shown().at(0).text.startsWith(QStringLiteral("是否删除2019-1-1本地保存数据记录")));
}

void RecordsControllerTest::allArrivesWholeShownOrHidden_data()
{
    QTest::addColumn<bool>("shown");
    QTest::newRow("list on screen") << true;
    QTest::newRow("window hidden") << false;
}

// "全部" brings every row in batches of 25 without the list being scrolled, or even shown.
void RecordsControllerTest::allArrivesWholeShownOrHidden()
{
    QFETCH(bool, shown);
    if (!shown)
        m_window->hide();
    m_tab->allButton()->click();
    QVERIFY(settle());
    QCOMPARE(m_list->rows(), 60);
    QVERIFY(!m_list->isLoading());
    QCOMPARE(m_list->cell(59, lists::RecordsColumn::Number), QStringLiteral("60"));
    QCOMPARE(m_list->cell(59, lists::RecordsColumn::Account), QStringLiteral("n1"));
    // The state follows the last batch too: 25 + 25 + 10 rows shown, ending at the shop with id 1.
    QCOMPARE(m_state.RecordsRowsShown, 60);
    QCOMPARE(m_state.RecordsLastId, QStringLiteral("1"));
}

void RecordsControllerTest::onlineCheckIsAskedForWhenChecked()
{
    QSignalSpy wanted(m_controller.get(), &ui::RecordsController::onlineCheckWanted);
    m_tab->firstPageButton()->click();
    QVERIFY(settle());
    QCOMPARE(wanted.count(), 0);
    SettingsControls controls = m_settings->snapshot();
    controls.autoCheckOnline = true;
    m_settings->apply(controls);
    m_tab->firstPageButton()->click();
    // Clicked without waiting for the page before it, yet each of the two listings has to ask for
    // its own check.
    m_tab->allButton()->click();
    QVERIFY(settle());
    QCOMPARE(wanted.count(), 2);
}

QTEST_MAIN(RecordsControllerTest)
#include "test_recordscontroller_gui.moc"
