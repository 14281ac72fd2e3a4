/*
 * Makes up demo shops day by day from random draws and word lists, and loads them into a
 * ShopStore. FillDemoData decides which days are due from the last demo day kept in the store, has
 * DemoShops build them, imports them and only then moves that day forward. Each day has a random
 * generator of its own and a block of shop ids of its own, so the ids of a day do not depend on
 * which other days are made with it.
 */
#include "shopservice/DemoData.h"

#include "shopservice/store/ShopStore.h"

#include <array>
#include <random>
#include <set>

namespace pelvanto::shopservice {
namespace {

constexpr std::array NickStarts{"小", "阿", "大", "老", "萌", "甜", "暖", "星", "月", "云", "糖", "果"};
constexpr std::array NickCores{"美", "丽", "婷", "芳", "雪", "梅", "兰", "琪", "佳", "欣", "晨", "阳",
                               "明", "华", "强", "军", "磊", "涛", "静", "敏", "燕", "霞", "杰", "鹏",
                               "宇", "轩", "涵", "萱", "悦", "然", "诺", "一", "可", "乐", "童", "桃"};
constexpr std::array NickEnds{"的小店", "的店铺", "宝贝屋", "小铺", "",   "",   "",
                              "优选",   "严选",   "工作室", "妈妈", "哥", "姐", "家"};
constexpr std::array Cities{"杭州", "义乌", "广州", "深圳", "上海", "苏州", "温州", "泉州",
                            "成都", "厦门", "北京", "武汉", "南京", "长沙", "青岛"};
constexpr std::array Styles{"优品", "精选", "潮流", "时尚", "原创", "甜蜜", "小清新",
                            "复古", "简约", "森系", "日系", "韩版", "潮牌", "实惠"};
constexpr std::array Goods{"女装",     "男装",     "童装",     "鞋包",     "美妆",     "零食",
                           "茶叶",     "数码配件", "家居百货", "母婴用品", "宠物用品", "饰品",
                           "户外运动", "手机壳",   "文具",     "花卉绿植", "内衣",     "汽车用品"};
constexpr std::array Kinds{"小店", "店", "专营店", "工作室", "小铺", "杂货铺", "精品店", "生活馆", "旗舰店"};

// Both bounds of the distribution are included, hence size() - 1; the array must not be empty, or
// that subtraction wraps around.
template <typename Array> const char* Pick(std::mt19937& random, const Array& array)
{
    return array[std::uniform_int_distribution<std::size_t>(0, array.size() - 1)(random)];
}

// Both ends can come up; low must not be greater than high.
int Between(std::mt19937& random, int low, int high)
{
    return std::uniform_int_distribution<int>(low, high)(random);
}

bool Chance(std::mt19937& random, double p)
{
    return std::bernoulli_distribution(p)(random);
}

// Expects 0 to 86399; the leading blank in the format joins time to date. 29107 gives " 08:05:07":
// 29107 / 3600 = 8, 29107 / 60 % 60 = 5, 29107 % 60 = 7.
std::string TimeOfDay(Days day, int secondOfDay)
{
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, " %02d:%02d:%02d", secondOfDay / 3600, secondOfDay / 60 % 60,
                  secondOfDay % 60);
    return IsoDate(day) + buffer;
}

} // namespace

// nowText must have the full "YYYY-MM-DD HH:MM:SS" form: it is cut at fixed positions, and substr
// or stoi throws on a shorter or non-numeric text.
std::vector<Shop> DemoShops(Days firstDay, Days lastDay, const std::string& nowText, std::uint32_t seed)
{
    std::vector<Shop> shops;
    std::set<std::string> nicks;
    for (Days day = firstDay; day <= lastDay; day += std::chrono::days(1)) {
        // Seeding from the day itself keeps its draws from shifting with the number of draws made
        // for earlier days. The product simply wraps at 32 bits.
        std::mt19937 random(seed ^ std::uint32_t(day.time_since_epoch().count() * 2654435761u));
        const bool today = IsoDate(day) == nowText.substr(0, 10);
        const int secondsNow = std::stoi(nowText.substr(11, 2)) * 3600 +
                               std::stoi(nowText.substr(14, 2)) * 60 + std::stoi(nowText.substr(17, 2));
        // The first draw of the day, so a day has the same count each time. At most 320 stays
        // below the 1000 ids a day owns.
        const int count = Between(random, 220, 320);
        // 600000000 + days since 2000-01-01 * 1000 + n keeps every id inside 32 bits until 2040.
        const long long dayNumber =
            (day - Days(std::chrono::year_month_day{std::chrono::year(2000), std::chrono::January,
                                                    std::chrono::day(1)}))
                .count();
        for (int n = 0; n < count; ++n) {
            const int second = Between(random, 0, 86399);
            Shop shop;
            // 2019-03-01 is day 6999, so its shop number 5 gets 606999005.
            shop.shopId = 600000000LL + dayNumber * 1000 + n;
            std::string nick = std::string(Pick(random, NickStarts)) + Pick(random, NickCores) +
                               (Chance(random, 0.5) ? Pick(random, NickCores) : "") + Pick(random, NickEnds);
            if (Chance(random, 0.35) || nicks.count(nick))
                nick += std::to_string(Between(random, 1, 9999));
            // A numbered nick can still be taken; each pass makes it longer until it is new. Only
            // nicks of this call are compared, not those in the store.
            while (nicks.count(nick))
                nick += std::to_string(Between(random, 0, 9));
            nicks.insert(nick);
            shop.nick = nick;
            shop.shopName = std::string(Chance(random, 0.5) ? Pick(random, Cities) : "") +
                            Pick(random, Styles) + Pick(random, Goods) + Pick(random, Kinds);
            shop.openTime = TimeOfDay(day, second);
            // Zero to five days back, so certification does not come after opening.
            shop.certifiedDate = IsoDate(day - std::chrono::days(Between(random, 0, 5)));
            shop.online = Chance(random, 0.4);
            shop.itemCount = Chance(random, 0.35)
                                 ? 0
                                 : (Chance(random, 0.7) ? Between(random, 1, 30) : Between(random, 31, 400));
            if (shop.itemCount > 0)
                shop.babyId = std::to_string(Between(random, 60000, 69999)) +
                              std::to_string(Between(random, 1000000, 9999999));
            // One draw sets both fields so that they agree: 20 gives true and "已消保", 33 gives true
            // and "1000.00元", 80 gives false and "未消保".
            const int deposit = Between(random, 1, 100);
            shop.guaranteed = deposit <= 35;
            shop.guaranteeText = deposit <= 30 ? "已消保" : deposit <= 35 ? "1000.00元" : "未消保";
            shop.credit = Chance(random, 0.7) ? "0" : "9" + std::to_string(Between(random, 1, 5)) + "1";
            // Capped at 23:59:59 so that entry stays on the opening day: 86000 + 7200 becomes
            // 86399. On the current day the next line also caps it at the present moment.
            const int enteredSecond = std::min(second + Between(random, 300, 7200), 86399);
            shop.enteredAt = TimeOfDay(day, today ? std::min(enteredSecond, secondsNow) : enteredSecond);
            shop.rank = Between(random, 0, 1000);
            // Every shop draws the same numbers whether or not it is kept, so a day generated again
            // later gives the same shops under the same ids, and more of them.
            if (!today || second <= secondsNow)
                shops.push_back(std::move(shop));
        }
    }
    return shops;
}

int FillDemoData(ShopStore& store, Days today, const std::string& now, std::string& error)
{
    Days first = today - std::chrono::days(39);
    const std::string last = store.lastDemoDay();
    if (last.empty()) {
        if (store.shopCount() > 0)
            return 0;
    } else {
        // An unreadable stored day counts as nothing to do, as does a day that is today or later.
        const auto lastDay = ParseDate(last);
        if (!lastDay || *lastDay >= today)
            return 0;
        // Today's shops were generated only up to the moment of that run; regenerate that day too
        // (its shop ids stay the same, so shops already delivered keep their deliveries).
        first = std::max(first, *lastDay);
    }
    // The seed is fixed, so a day made again starts from the same generator state.
    const auto shops = DemoShops(first, today, now, 0x5045u);
    const int written = store.importShops(shops, error);
    // A short count is a failure, and the stored day stays put, so the next run tries the same
    // days again.
    if (written != int(shops.size()))
        return -1;
    store.setLastDemoDay(IsoDate(today));
    return written;
}

} // namespace pelvanto::shopservice
