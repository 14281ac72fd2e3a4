#pragma once

#include "core/SettingsRecord.h"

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
    QString countText;           // "编辑框1" exactly as typed (the request carries FetchCountText of it)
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
    bool dedupeWithLocal = false; // DedupeWithLocal: skip shops already stored
    bool saveToLocal = false;     // SaveToLocal: store fetched shops
    LocalDataRule localDataPolicy = LocalDataRule::KeepAll; // LocalDataPolicy: what ages out

    QDate today;
};

// 1 when only "在线" is checked, 0 when only "离线", 3 when both or neither.
int OnlineFilterCodeFor(bool onlineChecked, bool offlineChecked);

// The bounds the count box "编辑框1" enforces when the user leaves it.
inline constexpr int FetchCountFloor = 1;
inline constexpr int FetchCountCeiling = 100;

// The count the request asks for: the whole-number part of the box's text read as atof reads
// it, held within FetchCountFloor..FetchCountCeiling as the box itself holds it on leaving. The
// box's text never reaches the URL as typed: "12&x=1" would add a query key, "1 2" a space.
QString FetchCountText(const QString& countText);

// The fetch URL: the template with every "domain" replaced by hostName, then the query keys in
// their fixed order. Values are not escaped (the service reads them as they are); the count is
// sent as FetchCountText.
QString BuildFetchUrl(const FetchSnapshot& snapshot, int sortCode, int onlineFilterCode,
                      const QString& hostName);

// The age-out cut-off after a fetch, or an invalid date when nothing ages out.
QDate AgeOutCutoff(LocalDataRule localDataPolicy, const QString& ageDaysText, const QDate& today);

// Larger day counts are cut to this one, long before the first storable date.
constexpr qint64 kMaxAgeOutDays = 1000000;

// The custom age-out day count: the number the text starts with, read as the C library's atof
// reads decimal numbers ("2.9", "5e1" is 50, "3days" is 3), its whole part, at most
// kMaxAgeOutDays. A text that does not start with a digit (a blank, a sign) reads as 0.
qint64 AgeOutDays(const QString& text);

} // namespace pelvanto::service
