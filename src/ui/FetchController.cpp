#include "ui/FetchController.h"

#include "core/Caption.h"
#include "core/ProgramState.h"
#include "platform/MessageBoxes.h"
#include "platform/SystemClock.h"
#include "service/FetchRequest.h"
#include "service/OpenDates.h"
#include "service/RequestSignature.h"
#include "service/ServiceHandshake.h"
#include "store/StoreQueue.h"
#include "text/TextCodec.h"
#include "ui/DropDownList.h"
#include "ui/MainTab.h"
#include "ui/SettingsTab.h"
#include "ui/StatusLine.h"
#include "lists/ReportListModel.h"
#include "lists/ShopListSorting.h"

#include <QCheckBox>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>

namespace pelvanto::ui {
namespace {

using Buttons = platform::MessageBoxes::Buttons;

// What the status line says once a fetch has ended; empty when there is nothing to tell.
QString OutcomeText(const service::FetchOutcome& outcome)
{
    using Kind = service::FetchOutcome::Kind;
    switch (outcome.kind) {
    case Kind::Cancelled:
        return {};
    case Kind::NoReply:
        return QStringLiteral("获取失败：服务器没有回应");
    case Kind::HttpError:
        return QStringLiteral("获取失败：服务器返回 HTTP %1").arg(outcome.httpStatus);
    case Kind::Unreadable:
        return QStringLiteral("获取失败：服务器的回答无法读取");
    case Kind::Answered:
        break;
    }
    QString text = QStringLiteral("获取完成：收到 %1 家，新增 %2 家").arg(outcome.received).arg(outcome.added);
    if (outcome.alreadyStored > 0)
        text += QStringLiteral("，%1 家已在记录中").arg(outcome.alreadyStored);
    if (outcome.waitingToStore > 0)
        text += QStringLiteral("，%1 家等待保存（本地数据库被占用）").arg(outcome.waitingToStore);
    return text;
}

} // namespace

FetchController::FetchController(Dependencies deps, QObject* parent)
    : QObject(parent), m_deps(std::move(deps)),
      m_run({m_deps.config, m_deps.store, m_deps.clock, m_deps.network, m_deps.boxes})
{
    connect(&m_run, &service::FetchRun::networkChecked, this, &FetchController::onNetworkChecked);
    connect(&m_run, &service::FetchRun::codesChosen, this, &FetchController::applyCodes);
    connect(&m_run, &service::FetchRun::rowsReady, this, &FetchController::showRows);
    connect(&m_run, &service::FetchRun::serviceInfoRead, this, &FetchController::applyServiceInfo);
    connect(&m_run, &service::FetchRun::finished, this, &FetchController::finishFetch);
    connect(m_deps.tab.fetchButton(), &QPushButton::clicked, this, &FetchController::onFetchClicked);
    connect(&m_deps.store, &store::StoreQueue::waitingShopsChanged, this, &FetchController::onShopsWaiting);
    connectOptions();
}

FetchController::~FetchController() = default;

void FetchController::connectOptions()
{
    MainTab& tab = m_deps.tab;
    ProgramState& state = m_deps.state;
    // The pointer to member lets one helper serve both filter codes. The code is written on a
    // click, not when a button is ticked by program, so setChecked on an option leaves
    // ProgramState as it was.
    auto code = [this](QRadioButton* option, int ProgramState::*field, int value) {
        connect(option, &QRadioButton::clicked, this, [this, option, field, value] {
            if (option->isChecked())
                m_deps.state.*field = value;
        });
    };
    // Both filters use the same codes: 1 for with, 0 for without and 3 for no restriction.
    code(tab.itemsWithOption(), &ProgramState::ItemsFilterCode, 1);
    code(tab.itemsWithoutOption(), &ProgramState::ItemsFilterCode, 0);
    code(tab.itemsAnyOption(), &ProgramState::ItemsFilterCode, 3);
    code(tab.guaranteedOption(), &ProgramState::GuaranteeFilterCode, 1);
    code(tab.guaranteeWithoutOption(), &ProgramState::GuaranteeFilterCode, 0);
    code(tab.guaranteeAnyOption(), &ProgramState::GuaranteeFilterCode, 3);

    const std::pair<QRadioButton*, int> sortOptions[] = {{tab.sortByCertificationOption(), 1},
                                                         {tab.sortByEntryOption(), 2},
                                                         {tab.sortBySystemOption(), 3},
                                                         {tab.sortByOpeningOption(), 4}};
    // The init capture gives each handler its own copy of the code, as the loop's binding is gone
    // by the time of a click. state is captured by reference and reaches the ProgramState behind
    // m_deps, which must outlive this controller.
    for (const auto& [option, value] : sortOptions)
        connect(option, &QRadioButton::clicked, this, [&state, value = value] { state.SortCode = value; });

    // Ticking team dedupe selects the first open date and unticks the random days; unticking it
    // selects the second date and leaves the random days alone. Together with the next handler
    // this means that a click on either box never leaves both ticked.
    connect(tab.teamDedupeCheck(), &QCheckBox::clicked, this, [&tab](bool checked) {
        if (checked) {
            tab.openDateChooser()->setCurrentIndex(0);
            tab.randomDaysCheck()->setChecked(false);
        } else {
            tab.openDateChooser()->setCurrentIndex(1);
        }
    });
    // setChecked emits toggled but not clicked, so the two handlers cannot set each other off. For
    // the same reason the date chooser keeps its choice when team dedupe is switched from here.
    connect(tab.randomDaysCheck(), &QCheckBox::clicked, this,
            [&tab](bool checked) { tab.teamDedupeCheck()->setChecked(!checked); });

    // Only the user's own edits warn: the ceiling written back below does not count as typing.
    connect(tab.countEdit(), &QLineEdit::textEdited, this, &FetchController::onCountEdited);
    connect(tab.countEdit(), &QLineEdit::editingFinished, this, &FetchController::onCountLeft);
    connect(tab.openDateChooser(), &DropDownList::aboutToOpen, this, &FetchController::fillOpenDates);
}

// Runs on each edit by the user, so the box can come up again with every further digit. The two
// limits are tested separately: a count above both is warned about first and then replaced by the
// ceiling.
void FetchController::onCountEdited(const QString& text)
{
    const qint64 count = text::WholeNumber(text);
    if (count > MainTab::FetchCountWarnedAbove)
        m_deps.boxes.ask(QStringLiteral("数据有离线提示"), QStringLiteral("获取数量大于20个会有 离线 数据"),
                         Buttons::Ok);
    if (count > MainTab::FetchCountTypedCeiling)
        m_deps.tab.countEdit()->setText(text::NumberText(MainTab::FetchCountTypedCeiling));
}

// Brings the count into range once the user leaves the field or presses Enter. An empty text or a
// number under the floor becomes the floor, and one over the ceiling becomes the ceiling; a text
// within the range is not rewritten.
void FetchController::onCountLeft()
{
    QLineEdit* edit = m_deps.tab.countEdit();
    const double count = text::TextToNumber(edit->text());
    if (edit->text().isEmpty() || count < service::FetchCountFloor)
        edit->setText(text::NumberText(service::FetchCountFloor));
    else if (count > service::FetchCountCeiling)
        edit->setText(text::NumberText(service::FetchCountCeiling));
}

// Runs each time the chooser is about to open, so a program left running past midnight asks for
// the choices with the new day's date.
void FetchController::fillOpenDates()
{
    const QStringList dates = service::OpenDateChoices(m_deps.state, m_deps.clock.now().date());
    m_deps.tab.openDateChooser()->addItems(dates);
}

void FetchController::onFetchClicked()
{
    if (isFetching()) {
        // The button is disabled while a fetch runs; a click queued before that changes nothing.
        if (m_deps.statusLine != nullptr)
            m_deps.statusLine->showNotice(QStringLiteral("上一次获取店铺还没有结束，请稍候"));
        return;
    }
    // The probe may take seconds on a slow network: it runs off the UI thread while the window
    // stays responsive, and the button stays disabled until the fetch is over. The fetch counts as
    // running from here, so that an online check ending meanwhile leaves the button disabled.
    m_deps.tab.fetchButtonRule().setFetchRunning(true);
    m_lastOutcome.reset();
    showOutcome({}); // what an earlier fetch did is no news now
    m_run.checkNetwork();
}

void FetchController::onNetworkChecked(bool reachable)
{
    if (!reachable) {
        endFetch(std::nullopt);
        m_deps.boxes.ask(QStringLiteral("无网络"), QStringLiteral("电脑无网络状态，请联网再获取店铺"),
                         Buttons::Ok);
        return;
    }
    startFetch();
}

void FetchController::startFetch()
{
    ProgramState& state = m_deps.state;
    state.RequestSignature = service::ComputeRequestSignature(
        m_deps.clock.now().toMSecsSinceEpoch(), state.InstallationId, m_deps.config.signatureMultiplier1,
        m_deps.config.signatureMultiplier2);
    // Without a host name from the handshake nothing can be asked: the list stays as it is.
    if (state.ServiceHostNames.isEmpty()) {
        service::FetchOutcome notSent;
        notSent.kind = service::FetchOutcome::Kind::NoReply;
        endFetch(notSent);
        return;
    }
    if (m_deps.tab.autoClearCheck()->isChecked())
        lists::ResetShopListForFetch(m_deps.shopList);

    m_run.fetch(takeSnapshot());
}

// Copies what the run needs out of the controls and the state, so that clicks and edits made
// during a fetch do not change the request under way. The count, date and age are passed as the
// texts shown, not as numbers.
service::FetchSnapshot FetchController::takeSnapshot() const
{
    const MainTab& tab = m_deps.tab;
    const ProgramState& state = m_deps.state;
    service::FetchSnapshot s;
    s.onlineChecked = tab.onlineCheck()->isChecked();
    s.offlineChecked = tab.offlineCheck()->isChecked();
    s.randomDays = tab.randomDaysCheck()->isChecked();
    s.lockDate = tab.lockDateCheck()->isChecked();
    s.teamDedupe = tab.teamDedupeCheck()->isChecked();
    s.dateText = tab.openDateChooser()->currentText();
    s.countText = tab.countEdit()->text();
    s.ageDaysText = m_deps.settings.snapshot().ageDays;
    s.itemsFilterCode = state.ItemsFilterCode;
    s.guaranteeFilterCode = state.GuaranteeFilterCode;
    s.sortCode = state.SortCode;
    s.installationId = state.InstallationId;
    s.requestSignature = state.RequestSignature;
    s.shoperValue = state.ShoperValue;
    s.fetchUrlTemplate = state.FetchUrlTemplate;
    // Passes on just the first ServiceHostCount names: of three names with a count of 2, the third
    // stays out. A count beyond the list's end gives the whole list.
    s.serviceHostNames = state.ServiceHostNames.mid(0, state.ServiceHostCount);
    s.randomDaysSetting = state.RandomDays;
    s.dedupeWithLocal = state.DedupeWithLocal;
    s.saveToLocal = state.SaveToLocal;
    s.localDataPolicy = state.LocalDataPolicy;
    s.today = m_deps.clock.now().date();
    return s;
}

void FetchController::finishFetch(const service::FetchOutcome& outcome)
{
    endFetch(outcome);
}

void FetchController::endFetch(const std::optional<service::FetchOutcome>& outcome)
{
    // The button comes back unless the shop list's check still runs (FetchButtonRule decides).
    m_deps.tab.fetchButtonRule().setFetchRunning(false);
    m_lastOutcome = outcome;
    showOutcome(outcome ? OutcomeText(*outcome) : QString());
    emit fetchFinished();
}

void FetchController::onShopsWaiting(int count)
{
    // The shops of the last fetch that waited for the file are written as the lock goes: the
    // status line counts down and drops the remark at 0.
    if (!m_lastOutcome || m_lastOutcome->waitingToStore == 0 || count >= m_lastOutcome->waitingToStore)
        return;
    m_lastOutcome->stored += m_lastOutcome->waitingToStore - count;
    m_lastOutcome->waitingToStore = count;
    showOutcome(OutcomeText(*m_lastOutcome));
}

void FetchController::showOutcome(const QString& text)
{
    if (m_deps.statusLine != nullptr)
        m_deps.statusLine->setMessage(StatusLine::Topic::Fetch, text);
}

void FetchController::applyCodes(int sortCode, int /*onlineFilterCode: nothing reads it after the fetch*/)
{
    // Only what the fetch changes is written back: the random-days order, never the sort option
    // the user may have clicked while the fetch was starting.
    if (sortCode == 5)
        m_deps.state.SortCode = sortCode;
}

void FetchController::showRows(const QList<lists::FetchedShop>& shops)
{
    lists::ReportListModel& list = m_deps.shopList;
    const int first = list.rows();
    QList<QStringList> rows;
    rows.reserve(shops.size());
    for (const lists::FetchedShop& shop : shops)
        rows.append(lists::ShopListCells(shop, text::NumberText(double(first + rows.size() + 1))));
    list.appendRows(rows);
}

// Both values are stored even when empty, while the caption changes only for a name that is not
// empty. The next takeSnapshot sends ShoperValue along with its request.
void FetchController::applyServiceInfo(const QString& softwareName, const QString& shoperValue)
{
    m_deps.state.SoftwareName = softwareName;
    m_deps.state.ShoperValue = shoperValue;
    if (!softwareName.isEmpty() && m_deps.setCaption)
        m_deps.setCaption(CaptionFor(softwareName));
}

} // namespace pelvanto::ui
