#include "app/StartupSequence.h"

#include "app/Settings.h"
#include "app/StartupWindow.h"
#include "core/ProgramState.h"
#include "platform/Desktop.h"
#include "platform/MessageBoxes.h"
#include "platform/SystemClock.h"
#include "service/InternetReachable.h"
#include "service/JsonDocument.h"
#include "service/Md5.h"
#include "service/OpenDates.h"
#include "service/RequestSignature.h"
#include "service/ServiceHandshake.h"
#include "service/TextCodec.h"
#include "store/LocalStore.h"

#include <QDir>
#include <QFileInfo>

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

} // namespace

QString ChooseDatabasePath(const QString& programDirectory, const QString& dataDirectory)
{
    const QString fileName = QStringLiteral("shopdata.db");
    const QFileInfo program(programDirectory);
    if (program.isDir() && program.isWritable())
        return QDir(programDirectory).filePath(fileName);
    QDir().mkpath(dataDirectory);
    return QDir(dataDirectory).filePath(fileName);
}

QString DatabasePasswordFor(const QString& installationId)
{
    return service::Md5Hex(installationId.toLatin1()).left(10);
}

StartupOutcome StartupSequence(StartupEnvironment& env)
{
    ProgramState& state = env.state;
    service::JsonDocument reply; // step 1

    // Steps 2-3: the records tab's date boxes.
    const QDate today = env.clock.now().date();
    state.TodayText = service::DashDateText(today);
    state.RangeStartText = service::DashDateText(today.addDays(-2));
    env.window.setRecordsSearchDates(state.RangeStartText, state.TodayText);
    state.DeleteDateText = service::DashDateText(today.addDays(-3));
    env.window.setDeleteDate(state.DeleteDateText);

    // Step 4
    if (!service::InternetReachable(env.network, env.service.reachabilityUrl,
                                    env.service.reachabilityTimeoutMs) &&
        !GoOnWithoutNetwork(env.boxes)) {
        env.window.destroy();
        return StartupOutcome::EndProgram;
    }

    // Steps 5-9
    state.RecordsPageSize = 20;
    state.InstallationId = env.installationId;
    state.RequestSignature =
        service::ComputeRequestSignature(env.clock.now().toMSecsSinceEpoch(), state.InstallationId,
                                         env.service.signatureMultiplier1, env.service.signatureMultiplier2);
    state.ItemsFilterCode = 3;
    state.GuaranteeFilterCode = 3;
    service::HandshakeContext handshake{env.boxes, env.clock,
                                        [&env](const QString& caption) { env.window.setCaption(caption); }};
    const bool answered = service::ServiceHandshake(env.service, state, reply, handshake);
    if (!answered)
        env.window.destroy(); // the remaining steps still run; the program ends afterwards

    // Steps 10-13
    state.BusyFlag = 0;
    env.desktop.writeBrowserFeatureValues(env.executableName);
    state.WangwangLaunchCommand = env.desktop.aliimLaunchCommand();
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

    // Steps 22-23
    state.DatabasePath = ChooseDatabasePath(env.programDirectory, env.dataDirectory);
    state.DatabasePassword = DatabasePasswordFor(state.InstallationId);
    if (QFileInfo::exists(state.DatabasePath)) {
        env.store.OpenDatabase(state.DatabasePath, state.DatabasePassword);
        if (const auto controls = LoadSettings(env.store, state))
            env.window.applySettingsControls(*controls);
        else
            StoreSettingsCopies(DeriveSettings(env.window.settingsControls()), state);
    } else {
        store::LocalStore::CreateDatabase(state.DatabasePath, state.DatabasePassword);
        env.store.OpenDatabase(state.DatabasePath, state.DatabasePassword);
        SaveSettings(env.store, env.window.settingsControls(), state);
    }
    // Step 24: the toolkit delivers keys to the focused browser page itself; there is no hook.
    return answered ? StartupOutcome::Ready : StartupOutcome::EndProgram;
}

} // namespace pelvanto::app
