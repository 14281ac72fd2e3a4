#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace pelvanto::shopservice {

// One newly opened shop as the service keeps it. Dates are "YYYY-MM-DD", times
// "YYYY-MM-DD HH:MM:SS" (local time of the marketplace).
struct Shop
{
    std::int64_t shopId = 0; // 1..2147483647: the program keeps it as a 32-bit integer
    std::string nick;        // the keeper's Wangwang nickname
    std::string shopName;
    std::string certifiedDate; // shop_add_date (认证时间)
    std::string openTime;      // shop_add_time (开店时间); its date is the opening date
    bool online = false;       // status "在线" / "离线"
    int itemCount = 0;         // baby
    std::string babyId;        // one item of the shop, empty when it has none
    bool guaranteed = false;   // holds the consumer-protection deposit
    std::string guaranteeText; // xiaobao as shown: "已消保", "未消保" or an amount such as "1000.00元"
    std::string credit;        // xinyu, e.g. "0", "911" (1心), "953" (5皇冠)
    std::string enteredAt;     // when the service recorded the shop (录入时间)
    int rank = 0;              // the service's own order (系统排序), higher first

    std::string openDate() const { return openTime.substr(0, 10); }
};

// What one fetch asks for, read from its query (FetchQuery.h).
struct FetchFilter
{
    std::string date;      // "YYYY-MM-DD": the opening date asked for
    bool lockDate = false; // exactly that date; otherwise that date first, earlier dates fill up
    int online = 3;        // l: 1 online keepers only, 0 offline only, 3 either
    int items = 3;         // bb: 1 shops with goods, 0 without, 3 either
    int guarantee = 3;     // xb: 1 with the deposit, 0 without, 3 either
    int sort = 1; // system: 1 认证时间, 2 录入时间, 3 系统排序, 4 开店时间, 5 random recent days
    int randomDays = 3; // tianshu: the window of sort 5, counted back from today, 1..40
    int max = 20;       // 1..100 shops
    bool team = false;  // also skip shops any member of the installation's team already had
};

struct Team
{
    std::int64_t id = 0;
    std::string name;
    std::int64_t members = 0;
};

struct Installation
{
    std::string id;          // the 16-hex-digit installation id
    std::int64_t teamId = 0; // 0: in no team
    std::string teamName;
    std::string firstSeen;
    std::string lastSeen;
    std::int64_t delivered = 0; // shops handed to it so far
};

// One page of the installations the back office lists.
struct InstallationPage
{
    std::vector<Installation> rows;
    std::int64_t total = 0; // of all that match, on every page
};

struct DailyDeliveries
{
    std::string installationId;
    std::string day; // "YYYY-MM-DD"
    std::int64_t shops = 0;
};

} // namespace pelvanto::shopservice
