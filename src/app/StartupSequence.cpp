#include "app/StartupSequence.h"

#include "app/Settings.h"
#include "app/StartupWindow.h"
#include "app/WhileEventsFlow.h"
#include "core/ProgramState.h"
#include "platform/Desktop.h"
#include "platform/MessageBoxes.h"
#include "platform/SystemClock.h"
#include "service/InternetReachable.h"
#include "service/JsonDocument.h"
#include "text/Md5.h"
#include "service/OpenDates.h"
#include "service/RequestSignature.h"
#include "service/ServiceHandshake.h"
#include "text/TextCodec.h"
#include "store/LocalStore.h"
#include "store/StoreQueue.h"
#include "store/WriteJournal.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <thread>

namespace pelvanto::app {
namespace {

using Answer = platform::MessageBoxes::Answer;
using Buttons = platform::MessageBoxes::Buttons;

// Asked when the network probe fails: false when the user chose to end the program.
bool GoOnWithoutNetwork(platform::MessageBoxes& boxes)
{
    const QString title = QStringLiteral("启动软件");
    const QString text = QStringLiteral("电脑无网络，请联网再打开软件");
    switch (boxes.ask(title, text, Buttons::AbortRetryIgnore)) {
    case Answer::Abort:
        return false;
    case Answer::Retry:
        // The connection is not tested again: Yes ends, No goes on.
        return boxes.ask(title, text, Buttons::YesNo) != Answer::Yes;
    default:
        return true;
    }
}

// How long the opener waits before it tries again a file another program holds locked.
constexpr int StoreBusyRetryMs = 1000;

// The store work of StartOpeningStore (off the UI thread): an existing file is opened; a missing
// one is created, left open and given the row of the form's controls. A file another program
// holds locked is waited for, as every write waits for it; it is never taken for unreadable.
store::LocalStore::OpenOutcome OpenStore(store::LocalStore& store, const QString& path, const QString& password,
                                         const SettingsControls& formControls)
{
    using Outcome = store::LocalStore::OpenOutcome;
    Outcome outcome = Outcome::Missing;
    if (QFileInfo::exists(path)) {
        while ((outcome = store.OpenExisting(path, password)) == Outcome::Busy)
            std::this_thread::sleep_for(std::chrono::milliseconds(StoreBusyRetryMs));
    } else if (store.CreateAndOpenDatabase(path, password)) {
        outcome = Outcome::Opened;
        WriteSettingsRow(store, DeriveSettings(formControls).values());
    } else {
        outcome = Outcome::Failed;
    }
    // The records queries' date indexes; building them on an old, big store takes a while.
    if (outcome == Outcome::Opened)
        store.EnsureQueryIndexes();
    return outcome;
}

} // namespace

QString ChooseDatabasePath(const QString& programDirectory, const QString& dataDirectory)
{
    const QString fileName = QStringLiteral("shopdata.db");
    const QString inProgram = QDir(programDirectory).filePath(fileName);
    const QString inData = QDir(dataDirectory).filePath(fileName);
    // An existing store wins wherever it is, so that a run with other rights (an administrator's
    // first run, a user's later ones) keeps finding the same history.
    for (const QString& existing : {inProgram, inData}) {
        if (QFileInfo::exists(existing))
            return existing;
    }
    const QFileInfo program(programDirectory);
    if (program.isDir() && program.isWritable())
        return inProgram;
    QDir().mkpath(dataDirectory);
    return inData;
}

QString DatabasePasswordFor(const QString& installationId)
{
    return text::Md5Hex(installationId.toLatin1()).left(10);
}

namespace {

// The records tab's date boxes: today and two days before as the search range, three days before
// as the delete date.
void FillRecordsDates(StartupEnvironment& env, const QDate& today)
{
    ProgramState& state = env.state;
    state.TodayText = text::DashDateText(today);
    state.RangeStartText = text::DashDateText(today.addDays(-2));
    env.window.setRecordsSearchDates(state.RangeStartText, state.TodayText);
    state.DeleteDateText = text::DashDateText(today.addDays(-3));
    env.window.setDeleteDate(state.DeleteDateText);
}

// The network probe, with the user's choice when it fails: false when the program is to end. The
// probe blocks for up to seconds, so it runs off the UI thread while a status text tells the user
// the program is starting.
bool NetworkOrEnd(StartupEnvironment& env)
{
    env.window.showStartupStatus(QStringLiteral("正在检测网络…"));
    const bool reachable = RunWhileEventsFlow<bool>([&env] {
        return service::InternetReachable(env.network, env.service.reachabilityUrl,
                                          env.service.reachabilityTimeoutMs);
    });
    if (reachable)
        return true;
    env.window.hideStartupStatus();
    return GoOnWithoutNetwork(env.boxes);
}

struct StoreOpening
{
    QString path;
    QString password;
    SettingsControls formControls;
    bool existed = false;
    // What the opener came to; read once the store has been awaited.
    std::shared_ptr<std::atomic<store::LocalStore::OpenOutcome>> outcome =
        std::make_shared<std::atomic<store::LocalStore::OpenOutcome>>(store::LocalStore::OpenOutcome::Missing);
};

// Starts opening the local store beside the handshake and the window's other steps: keying the
// encrypted file derives its key, and a new file is made and given its first settings row, which
// takes a noticeable moment. Every way on from here reaches ApplyStoredSettings, which needs the
// file, and nothing changes the settings controls before then. Whatever uses the store waits for
// it, from any thread; only an existing file's settings row is awaited, by ApplyStoredSettings,
// because it sets the controls before the window is shown.
StoreOpening StartOpeningStore(StartupEnvironment& env)
{
    StoreOpening opening;
    opening.path = ChooseDatabasePath(env.programDirectory, env.dataDirectory);
    opening.password = DatabasePasswordFor(env.installationId);
    opening.formControls = env.window.settingsControls();
    opening.existed = QFileInfo::exists(opening.path);
    env.store.OpenBeside([opening](store::LocalStore& store) {
        *opening.outcome = OpenStore(store, opening.path, opening.password, opening.formControls);
    });
    return opening;
}

// The program record's start values for the service: page size, installation id, request
// signature and the fetch filters.
void SetServiceStartValues(StartupEnvironment& env)
{
    ProgramState& state = env.state;
    state.RecordsPageSize = 20;
    state.InstallationId = env.installationId;
    state.RequestSignature =
        service::ComputeRequestSignature(env.clock.now().toMSecsSinceEpoch(), state.InstallationId,
                                         env.service.signatureMultiplier1, env.service.signatureMultiplier2);
    state.ItemsFilterCode = 3;
    state.GuaranteeFilterCode = 3;
}

// The handshake with the service, off the UI thread while a status text shows; its boxes and
// caption changes still happen on the UI thread, in their order. The helper thread only reads
// copies of the installation id and the signature; what the handshake learnt reaches the program
// record here, on the UI thread. False when the program is to end.
bool RunHandshake(StartupEnvironment& env, service::JsonDocument& reply)
{
    env.window.showStartupStatus(QStringLiteral("正在连接服务器…"));
    ThreadMailbox uiThread;
    UiThreadBoxes boxes(uiThread, env.boxes, [&env] { env.window.hideStartupStatus(); });
    service::HandshakeContext handshake{boxes, env.clock, [&env, &uiThread](const QString& caption) {
                                            uiThread.postAndWait([&] { env.window.setCaption(caption); });
                                        }};
    const QString installationId = env.state.InstallationId;
    const QString requestSignature = env.state.RequestSignature;
    const service::HandshakeResult result = RunWhileEventsFlow<service::HandshakeResult>([&] {
        return service::ServiceHandshake(env.service, installationId, requestSignature, reply, handshake);
    });
    env.window.hideStartupStatus();
    service::ApplyHandshakeResult(result, env.state);
    return result.answered();
}

// The desktop's part: the embedded browser's feature values, the chat program's launch command
// (asked of another program, which may take seconds: the answer arrives later) and the
// online-status address. Nothing runs yet, so no busy state is set: it is derived from the runs.
void PrepareDesktop(StartupEnvironment& env, const contact::MarketplaceAddresses& marketplace)
{
    ProgramState& state = env.state;
    env.desktop.writeBrowserFeatureValues(env.executableName);
    env.desktop.lookUpAliimLaunchCommand(
        env.owner ? env.owner : QCoreApplication::instance(),
        [&state](const QString& command) { state.WangwangLaunchCommand = command; });
    state.OnlineStatusUrl = marketplace.OnlineStatusEndpoint();
}

// The main tab: the opening dates to fetch, the chat accounts, the side browser's home page, and
// the sort and records start values.
void FillMainTab(StartupEnvironment& env, const contact::MarketplaceAddresses& marketplace, const QDate& today)
{
    ProgramState& state = env.state;
    env.window.appendOpenDates(service::OpenDateChoices(state, today));
    env.window.selectOpenDate(0);
    env.window.scanChatAccounts();
    state.SortCode = 1;
    env.window.selectChatAccount(0);
    env.window.navigateSideBrowser(marketplace.HomePage());
    state.RecordsRowsShown = -1;
}

// The settings row to show: the newest one still waiting in the pending-writes journal (the
// store's own thread writes it first thing), else the store's.
std::optional<store::SettingsRow> SettingsRowToShow(store::LocalStore& store, const StoreOpening& opening)
{
    std::optional<store::SettingsRow> row = store.ReadSettingsRow();
    store::WriteJournal journal(opening.path, opening.password);
    for (const store::WriteJournal::Entry& entry : journal.load()) {
        if (entry.write.kind == store::StoreWrite::Kind::SaveSettings) {
            store::SettingsRow pending;
            std::copy(entry.write.values.begin(), entry.write.values.end(), pending.begin());
            row = pending;
        }
    }
    return row;
}

// A store file that the key cannot read, or a damaged one, is said; Yes keeps it aside (renamed
// with the date, with its pending-writes journal) and starts a new store, No ends the program.
// No run goes on without a working store. False when the program is to end.
bool ReplaceUnreadableStore(StartupEnvironment& env, StoreOpening& opening, store::LocalStore::OpenOutcome outcome)
{
    using Outcome = store::LocalStore::OpenOutcome;
    const QString shown = QDir::toNativeSeparators(opening.path);
    if (outcome != Outcome::Unreadable) {
        env.boxes.ask(QStringLiteral("本地数据库无法打开"),
                      QStringLiteral("无法打开或创建本地数据库：\r\n%1\r\n\r\n"
                                     "请检查该文件及其所在文件夹的读写权限，然后重新打开软件。")
                          .arg(shown),
                      Buttons::Ok);
        return false;
    }
    const Answer answer = env.boxes.ask(
        QStringLiteral("本地数据库无法打开"),
        QStringLiteral("本地数据库无法读取（密钥不符或文件已损坏）：\r\n%1\r\n\r\n"
                       "【是】将该文件改名保留在原文件夹，新建本地数据库后继续；\r\n【否】退出软件。")
            .arg(shown),
        Buttons::YesNo);
    if (answer != Answer::Yes)
        return false;
    const QString stamp = env.clock.now().toString(QStringLiteral("yyyyMMdd-HHmmss"));
    const bool made = RunWhileEventsFlow<bool>([&env, &opening, &stamp] {
        if (store::SetStoreAside(opening.path, stamp).isEmpty())
            return false;
        if (!env.store.CreateAndOpenDatabase(opening.path, opening.password))
            return false;
        WriteSettingsRow(env.store, DeriveSettings(opening.formControls).values());
        env.store.EnsureQueryIndexes();
        return true;
    });
    if (!made) {
        env.boxes.ask(QStringLiteral("本地数据库无法打开"),
                      QStringLiteral("无法保留原文件并新建本地数据库：\r\n%1\r\n\r\n"
                                     "请检查该文件所在文件夹的读写权限，然后重新打开软件。")
                          .arg(shown),
                      Buttons::Ok);
        return false;
    }
    opening.existed = false;
    return true;
}

// The store opened by StartOpeningStore goes on by itself; the settings reach the controls and the
// copies on this thread. A new file holds the form's own settings. False when the store cannot be
// had and the user chose to end (goingOn: whether the program would go on at all).
bool ApplyStoredSettings(StartupEnvironment& env, StoreOpening& opening, bool goingOn)
{
    using Outcome = store::LocalStore::OpenOutcome;
    ProgramState& state = env.state;
    state.DatabasePath = opening.path;
    state.DatabasePassword = opening.password;
    // isOpen() waits for the opener, which waits as long as another program holds the file.
    env.window.showStartupStatus(QStringLiteral("正在打开本地数据库…"));
    RunWhileEventsFlow<bool>([&env] { return env.store.isOpen(); });
    env.window.hideStartupStatus();
    if (const Outcome outcome = *opening.outcome; outcome != Outcome::Opened) {
        if (!goingOn)
            return false;
        if (!ReplaceUnreadableStore(env, opening, outcome))
            return false;
    }
    std::optional<SettingsControls> loaded;
    if (opening.existed) {
        const auto row = RunWhileEventsFlow<std::optional<store::SettingsRow>>(
            [&env, &opening] { return SettingsRowToShow(env.store, opening); });
        loaded = LoadSettings(row, state);
    }
    if (loaded)
        env.window.applySettingsControls(*loaded);
    else
        StoreSettingsCopies(DeriveSettings(opening.formControls), state);
    return true;
}

} // namespace

StartupOutcome StartupSequence(StartupEnvironment& env)
{
    service::JsonDocument reply;
    const QDate today = env.clock.now().date();
    FillRecordsDates(env, today);
    if (!NetworkOrEnd(env)) {
        env.window.destroy();
        return StartupOutcome::EndProgram;
    }
    StoreOpening opening = StartOpeningStore(env);
    SetServiceStartValues(env);
    const bool answered = RunHandshake(env, reply);
    if (!answered)
        env.window.destroy(); // the remaining steps still run; the program ends afterwards
    const contact::MarketplaceAddresses marketplace(env.marketplace);
    PrepareDesktop(env, marketplace);
    FillMainTab(env, marketplace, today);
    if (!ApplyStoredSettings(env, opening, answered)) {
        if (answered)
            env.window.destroy();
        return StartupOutcome::EndProgram;
    }
    // Keys reach the focused browser page through the toolkit itself; there is nothing to hook.
    return answered ? StartupOutcome::Ready : StartupOutcome::EndProgram;
}

} // namespace pelvanto::app
