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

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

#include <optional>

namespace pelvanto::app {
namespace {

using Answer = platform::MessageBoxes::Answer;
using Buttons = platform::MessageBoxes::Buttons;

// Step 4: false when the user chose to end the program.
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

// The store work of steps 22-23 (off the UI thread): an existing file is opened; a missing one is
// created, left open and given the row of the form's controls.
void OpenStore(store::LocalStore& store, const QString& path, const QString& password,
               const SettingsControls& formControls)
{
    if (QFileInfo::exists(path)) {
        store.OpenDatabase(path, password);
    } else {
        store.CreateAndOpenDatabase(path, password);
        WriteSettingsRow(store, DeriveSettings(formControls).values());
    }
    // The records queries' date indexes; building them on an old, big store takes a while.
    store.EnsureQueryIndexes();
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

StartupOutcome StartupSequence(StartupEnvironment& env)
{
    ProgramState& state = env.state;
    service::JsonDocument reply; // step 1

    // Steps 2-3: the records tab's date boxes.
    const QDate today = env.clock.now().date();
    state.TodayText = text::DashDateText(today);
    state.RangeStartText = text::DashDateText(today.addDays(-2));
    env.window.setRecordsSearchDates(state.RangeStartText, state.TodayText);
    state.DeleteDateText = text::DashDateText(today.addDays(-3));
    env.window.setDeleteDate(state.DeleteDateText);

    // Step 4. The probe and the handshake below block for up to seconds (a slow or dead service):
    // they run off the UI thread while a status text tells the user the program is starting.
    env.window.showStartupStatus(QStringLiteral("正在检测网络…"));
    const bool reachable = RunWhileEventsFlow<bool>([&env] {
        return service::InternetReachable(env.network, env.service.reachabilityUrl,
                                          env.service.reachabilityTimeoutMs);
    });
    if (!reachable) {
        env.window.hideStartupStatus();
        if (!GoOnWithoutNetwork(env.boxes)) {
            env.window.destroy();
            return StartupOutcome::EndProgram;
        }
    }

    // The store work of steps 22-23 (keying the encrypted file derives its key; a new file is made
    // and given its first settings row) takes a noticeable moment. It starts here, beside the
    // handshake and the window's steps: every way on from here reaches step 23, which makes a
    // missing file, and nothing changes the settings controls before then. Whatever uses the
    // store waits for it, from any thread; only an existing file's settings row is awaited at
    // step 23, because it sets the controls before the window is shown.
    const QString databasePath = ChooseDatabasePath(env.programDirectory, env.dataDirectory);
    const QString databasePassword = DatabasePasswordFor(env.installationId);
    const SettingsControls formControls = env.window.settingsControls();
    const bool storeExisted = QFileInfo::exists(databasePath);
    env.store.OpenBeside([databasePath, databasePassword, formControls](store::LocalStore& store) {
        OpenStore(store, databasePath, databasePassword, formControls);
    });

    // Steps 5-9
    state.RecordsPageSize = 20;
    state.InstallationId = env.installationId;
    state.RequestSignature =
        service::ComputeRequestSignature(env.clock.now().toMSecsSinceEpoch(), state.InstallationId,
                                         env.service.signatureMultiplier1, env.service.signatureMultiplier2);
    state.ItemsFilterCode = 3;
    state.GuaranteeFilterCode = 3;
    env.window.showStartupStatus(QStringLiteral("正在连接服务器…"));
    // The handshake's boxes and caption change still happen on the UI thread, in their order.
    ThreadMailbox uiThread;
    UiThreadBoxes boxes(uiThread, env.boxes, [&env] { env.window.hideStartupStatus(); });
    service::HandshakeContext handshake{boxes, env.clock, [&env, &uiThread](const QString& caption) {
                                            uiThread.postAndWait([&] { env.window.setCaption(caption); });
                                        }};
    const bool answered = RunWhileEventsFlow<bool>(
        [&] { return service::ServiceHandshake(env.service, state, reply, handshake); });
    env.window.hideStartupStatus();
    if (!answered)
        env.window.destroy(); // the remaining steps still run; the program ends afterwards

    // Steps 10-13
    // Step 10: nothing runs yet; the busy state is derived from the runs themselves.
    env.desktop.writeBrowserFeatureValues(env.executableName);
    // The look-up asks another program, which may take seconds: its answer arrives later.
    env.desktop.lookUpAliimLaunchCommand(
        env.owner ? env.owner : QCoreApplication::instance(),
        [&state](const QString& command) { state.WangwangLaunchCommand = command; });
    const contact::MarketplaceAddresses marketplace(env.marketplace);
    state.OnlineStatusUrl = marketplace.OnlineStatusEndpoint();

    // Steps 14-21
    env.window.appendOpenDates(service::OpenDateChoices(state, today));
    env.window.selectOpenDate(0);
    env.window.scanChatAccounts();
    state.SortCode = 1;
    env.window.selectChatAccount(0);
    env.window.navigateSideBrowser(marketplace.HomePage());
    state.RecordsRowsShown = -1;

    // Steps 22-23: the store work started after step 4 goes on by itself; the settings reach the
    // controls and the copies on this thread. A new file holds the form's own settings.
    state.DatabasePath = databasePath;
    state.DatabasePassword = databasePassword;
    std::optional<SettingsControls> loaded;
    if (storeExisted) {
        const auto row = RunWhileEventsFlow<std::optional<store::SettingsRow>>(
            [&env] { return env.store.ReadSettingsRow(); });
        loaded = LoadSettings(row, state);
    }
    if (loaded)
        env.window.applySettingsControls(*loaded);
    else
        StoreSettingsCopies(DeriveSettings(formControls), state);
    // Step 24: the toolkit delivers keys to the focused browser page itself; there is no hook.
    return answered ? StartupOutcome::Ready : StartupOutcome::EndProgram;
}

} // namespace pelvanto::app
