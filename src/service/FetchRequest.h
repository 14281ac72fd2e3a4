#pragma once

#include <QDate>
#include <QString>
#include <QStringList>

namespace pelvanto::service {

// Everything a fetch reads, taken on the UI thread when the fetch starts: the filter controls,
// the service link, the fetch codes and the settings copies. Later changes apply to the next fetch.
struct FetchSnapshot
{
    // Controls of the main tab
    bool onlineChecked = false;  // "在线"
    bool offlineChecked = false; // "离线"
    bool randomDays = false;     // "随机近几天"
    bool lockDate = false;       // "锁定日期"
    bool teamDedupe = false;     // "团队去重"
    QString dateText;            // selected entry of "组合框1"
    QString countText;           // "编辑框1" exactly as typed
    QString ageDaysText;         // "编辑框7" of the settings tab

    // Program state
    int itemsFilterCode = 3;
    int guaranteeFilterCode = 3;
    int sortCode = 1;
    QString installationId;
    QString requestSignature;
    QString shoperValue;
    QString fetchUrlTemplate;
    QStringList serviceHostNames;
    QString randomDaysSetting; // RandomDays
    QString dedupeWithLocal;   // DedupeWithLocal: "0" skips shops already stored
    QString saveToLocal;       // SaveToLocal: "0" stores fetched shops
    QString localDataPolicy;   // LocalDataPolicy: "1" five days, "3" the days box, else none

    QDate today;
};

// 1 when only "在线" is checked, 0 when only "离线", 3 when both or neither.
int OnlineFilterCodeFor(bool onlineChecked, bool offlineChecked);

// The fetch URL: the template with every "domain" replaced by hostName, then the query keys in
// their fixed order. No value is escaped: the service reads them as typed.
QString BuildFetchUrl(const FetchSnapshot& snapshot, int sortCode, int onlineFilterCode,
                      const QString& hostName);

// The credit text of a xinyu value: values starting with "9" become their second-to-last
// character followed by 心/钻/皇冠/金冠 for a last character of 1/2/3/4 (953 -> 5皇冠); other
// values starting with "9" show their last two characters; everything else shows unchanged.
QString CreditText(const QString& xinyu);

// The age-out cut-off after a fetch, or an invalid date when nothing ages out.
QDate AgeOutCutoff(const QString& localDataPolicy, const QString& ageDaysText, const QDate& today);

} // namespace pelvanto::service
