#pragma once

#include "shopservice/store/Shop.h"

#include <map>
#include <string>
#include <vector>

namespace pelvanto::shopservice {

// A shop feed: JSON lines (one object per line) or CSV with a header row (RFC 4180 quoting), told
// apart by the first character. Both name their fields as the fetch reply does: shop_id,
// shop_user_nick, shop_name, shop_add_date, shop_add_time, status, xiaobao, baby, babyid, xinyu;
// optionally entered_at and rank. A UTF-8 byte-order mark is skipped. Records that fail the
// checks (ShopFromFields) are left out, each with one problem line naming its line number.
struct FeedResult
{
    std::vector<Shop> shops;
    std::vector<std::string> problems;
};

FeedResult ReadShopFeed(const std::string& text, const std::string& now);

// One record by field name. status: "在线"/"1"/"true" online, anything else offline; baby: the
// item count (0 when missing); xiaobao: shown as given, and a shop holds the deposit unless it is
// empty, "未消保", "无消保" or "0"; shop_add_date defaults to the date of shop_add_time, entered_at
// to now. Returns false with a reason for a shop id outside 1..2147483647, an empty nickname or a
// time that is no date.
bool ShopFromFields(const std::map<std::string, std::string>& fields, const std::string& now, Shop& shop,
                    std::string& reason);

} // namespace pelvanto::shopservice
