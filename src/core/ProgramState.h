#pragma once

#include "core/SettingsRecord.h"

#include <QString>
#include <QStringList>


namespace pelvanto {

// The one program-wide record. Created before the main window, lives until the program ends.
//
// Thread affinity: owned by the UI thread. The fetch worker never touches it directly: it gets a
// snapshot of the fields it reads when it starts, and its writes (SortCode, SoftwareName,
// ShoperValue) are posted back to the UI thread. Texts are held as Unicode; the
// byte forms that leave the program are produced at the boundaries.
struct ProgramState
{
    // Service link
    QString InstallationId;   // 16 lowercase hex characters
    QString RequestSignature; // "&sign=...&singkey=..."
    QString FetchUrlTemplate; // fetch endpoint URL containing the placeholder word "domain"
    QStringList ServiceHostNames;
    int ServiceHostCount = 0;
    QString SoftwareName;
    QString ShoperValue;

    // Fetch options and fetch worker
    int ItemsFilterCode = 0;     // 0 "无宝贝", 1 "有宝贝", 3 "不限"
    int GuaranteeFilterCode = 0; // 0 "无消保", 1 "已消保", 3 "不限"
    int SortCode = 0;            // 1..4 by the sort options, 5 after a random-days fetch
    int DateChoiceCount = 0;

    // Copies of the saved settings (kept equal to what the settings tab would save), typed; the
    // stored row keeps its codes and "0"/"1" texts. Until settings are loaded: nothing is skipped,
    // stored or aged out, and a visit opens the built-in browser.
    ShopClickAction MainClickAction = ShopClickAction::BuiltInBrowser;    // zdjcz
    QString MainBrowserPath;                                              // zmb
    LocalDataRule LocalDataPolicy = LocalDataRule::KeepAll;               // zclsj
    bool DedupeWithLocal = false;                                         // zbcf "0": skip shops already stored
    QString RandomDays;                                                   // zsjts
    bool SaveToLocal = false;                                             // zsfbc "0": keep fetched shops
    ShopClickAction RecordsClickAction = ShopClickAction::BuiltInBrowser; // tdjcz
    QString RecordsBrowserPath;                                           // tmb

    // Records tab and dates
    QString TodayText;
    QString RangeStartText;
    QString DeleteDateText;
    int RecordsPageSize = 0;
    int RecordsRowsShown = 0;
    QString RecordsLastId;

    // Local database
    QString DatabasePath;
    QString DatabasePassword; // kept in memory only, never stored or shown

    // Wangwang and online checks
    QString WangwangLaunchCommand;
    QString OnlineStatusUrl;
    int OnlineCheckMaxThreads = 0;
    int OnlineCheckRunning = 0;
    int OnlineCheckNextRow = 0;
    QString ChatSitePrefix;

    // Whether a run is going on that header sorting must not disturb: an online check of either
    // list, and the "查询店铺" lookup chain. Each run writes only its own flag, so the end of one
    // never clears the other's; BusyFlag() is derived from both.
    bool OnlineCheckActive = false;
    bool LookupChainActive = false;
    int BusyFlag() const { return OnlineCheckActive || LookupChainActive ? 1 : 0; }
};

} // namespace pelvanto
