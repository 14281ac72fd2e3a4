#include "shopservice/ShopFeed.h"

#include "shopservice/base/Dates.h"

#include <nlohmann/json.hpp>

#include <charconv>

namespace pelvanto::shopservice {
namespace {

// False for empty text and for signs, spaces and decimal points, so callers can hand what passes
// to std::stoi or std::stoll once they have bounded its length.
bool IsDigits(const std::string& text)
{
    if (text.empty())
        return false;
    for (const char c : text) {
        if (c < '0' || c > '9')
            return false;
    }
    return true;
}

// Splits CSV text into records of fields; quoted fields may hold commas, quotes ("") and line
// breaks. lineOf receives the line each record starts on.
std::vector<std::vector<std::string>> ParseCsv(const std::string& text, std::vector<int>& lineOf)
{
    std::vector<std::vector<std::string>> records;
    std::vector<std::string> record;
    std::string field;
    bool quoted = false;
    bool fieldStarted = false;
    int line = 1;
    // Kept apart from line because a quoted field may span lines: a problem is reported at the
    // line where its record begins.
    int recordLine = 1;
    auto endField = [&] {
        record.push_back(field);
        field.clear();
        fieldStarted = false;
    };
    auto endRecord = [&] {
        endField();
        // A blank line arrives here as one empty field and is dropped, without an entry in lineOf,
        // so records and lineOf keep matching indexes.
        if (!(record.size() == 1 && record[0].empty())) {
            records.push_back(record);
            lineOf.push_back(recordLine);
        }
        record.clear();
    };
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (quoted) {
            if (c == '"') {
                // A doubled quote stands for one quote and the field stays open: "a ""b"", c"
                // yields a "b", c as a single field.
                if (i + 1 < text.size() && text[i + 1] == '"') {
                    field += '"';
                    ++i;
                } else {
                    quoted = false;
                }
            } else {
                if (c == '\n')
                    ++line;
                field += c;
            }
            continue;
        }
        // A quote opens a quoted field only as its first character; later in an unquoted field it
        // is ordinary text. fieldStarted stays set after the closing quote, so what follows up to
        // the comma is appended.
        if (c == '"' && !fieldStarted) {
            quoted = true;
            fieldStarted = true;
        } else if (c == ',') {
            endField();
        } else if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
            continue;
        } else if (c == '\n') {
            endRecord();
            recordLine = ++line;
        } else {
            field += c;
            fieldStarted = true;
        }
    }
    // Flushes a last record that has no line break after it; after a final line break all three
    // are empty and no extra record appears.
    if (fieldStarted || !field.empty() || !record.empty())
        endRecord();
    return records;
}

// Gives a JSON value the text a CSV cell would hold, so ShopFromFields needs no second set of
// rules: true becomes "1", which status reads as online. Null, arrays and objects become empty
// text and so count as missing.
std::string JsonFieldText(const nlohmann::json& value)
{
    if (value.is_string())
        return value.get<std::string>();
    if (value.is_boolean())
        return value.get<bool>() ? "1" : "0";
    if (value.is_number_integer() || value.is_number_unsigned())
        return value.dump();
    if (value.is_number_float()) {
        const double d = value.get<double>();
        // A whole float loses its fraction, so 12.0 becomes "12" and passes as a count, while 12.5
        // keeps its point and is refused there.
        if (d == double((long long)d))
            return std::to_string((long long)d);
        return value.dump();
    }
    return {};
}

} // namespace

bool ShopFromFields(const std::map<std::string, std::string>& fields, const std::string& now, Shop& shop,
                    std::string& reason)
{
    auto get = [&](const char* key) {
        const auto found = fields.find(key);
        return found == fields.end() ? std::string() : found->second;
    };
    const std::string id = get("shop_id");
    long long shopId = 0;
    // The digit and length tests must come before std::stoll, which throws on text it cannot
    // convert. Ten digits always fit a long long, so 9999999999 converts and is then refused by
    // the range test.
    if (!IsDigits(id) || id.size() > 10 || (shopId = std::stoll(id)) < 1 || shopId > 2147483647LL) {
        reason = "shop_id must be a whole number from 1 to 2147483647";
        return false;
    }
    // Clears whatever the caller's object held. A later failure leaves it partly filled, so its
    // content counts only when the function returns true.
    shop = Shop();
    shop.shopId = shopId;
    shop.nick = get("shop_user_nick");
    if (shop.nick.empty() || shop.nick.size() > 200) {
        reason = "shop_user_nick must be 1 to 200 bytes";
        return false;
    }
    const auto openTime = NormalDateTime(get("shop_add_time"));
    if (!openTime) {
        reason = "shop_add_time is not a date and time";
        return false;
    }
    shop.openTime = *openTime;
    const std::string certified = get("shop_add_date");
    if (certified.empty()) {
        // Relies on openTime being set above, as openDate() is cut from it.
        shop.certifiedDate = shop.openDate();
    } else if (const auto normal = NormalDateTime(certified)) {
        shop.certifiedDate = normal->substr(0, 10);
    } else {
        reason = "shop_add_date is not a date";
        return false;
    }
    shop.shopName = get("shop_name");
    const std::string status = get("status");
    shop.online = status == "在线" || status == "1" || status == "true";
    const std::string baby = get("baby");
    if (!baby.empty()) {
        // Nine digits at most, so the largest value, 999999999, fits an int.
        if (!IsDigits(baby) || baby.size() > 9) {
            reason = "baby must be a whole number of items";
            return false;
        }
        shop.itemCount = std::stoi(baby);
    }
    shop.babyId = get("babyid");
    shop.guaranteeText = get("xiaobao");
    shop.guaranteed = !(shop.guaranteeText.empty() || shop.guaranteeText == "未消保" ||
                        shop.guaranteeText == "无消保" || shop.guaranteeText == "0");
    shop.credit = get("xinyu");
    if (shop.credit.empty())
        shop.credit = "0";
    const std::string entered = get("entered_at");
    const auto enteredAt = entered.empty() ? std::optional<std::string>(now) : NormalDateTime(entered);
    if (!enteredAt) {
        reason = "entered_at is not a date and time";
        return false;
    }
    shop.enteredAt = *enteredAt;
    const std::string rank = get("rank");
    if (!rank.empty()) {
        const auto r = std::from_chars(rank.data(), rank.data() + rank.size(), shop.rank);
        // The end pointer must reach the end of the text, or "12a" would pass as 12. A leading
        // minus is accepted; a plus sign, a space or a value too large for int is refused.
        if (r.ec != std::errc() || r.ptr != rank.data() + rank.size()) {
            reason = "rank must be a whole number";
            return false;
        }
    }
    return true;
}

FeedResult ReadShopFeed(const std::string& input, const std::string& now)
{
    FeedResult result;
    std::string text = input;
    if (text.rfind("\xEF\xBB\xBF", 0) == 0)
        text.erase(0, 3);
    // Only looks past leading blanks and leaves them in the text, so that line numbers still match
    // the input.
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos)
        return result;

    auto take = [&](const std::map<std::string, std::string>& fields, int line) {
        Shop shop;
        std::string reason;
        if (ShopFromFields(fields, now, shop, reason))
            result.shops.push_back(std::move(shop));
        else
            result.problems.push_back("line " + std::to_string(line) + ": " + reason);
    };

    if (text[first] == '{') {
        std::size_t start = 0;
        int line = 0;
        // An end without a line break sets start to one past the size, which ends the loop; a
        // final line break gives one more empty row, skipped below.
        while (start <= text.size()) {
            std::size_t end = text.find('\n', start);
            if (end == std::string::npos)
                end = text.size();
            ++line;
            const std::string row = text.substr(start, end - start);
            start = end + 1;
            if (row.find_first_not_of(" \t\r") == std::string::npos)
                continue;
            // With exceptions turned off, a malformed row comes back as a discarded value and
            // costs only that row.
            const auto object = nlohmann::json::parse(row, nullptr, false);
            if (object.is_discarded() || !object.is_object()) {
                result.problems.push_back("line " + std::to_string(line) + ": not a JSON object");
                continue;
            }
            std::map<std::string, std::string> fields;
            for (const auto& [key, value] : object.items())
                fields[key] = JsonFieldText(value);
            take(fields, line);
        }
        return result;
    }

    std::vector<int> lineOf;
    const auto records = ParseCsv(text, lineOf);
    if (records.empty())
        return result;
    const std::vector<std::string>& header = records[0];
    for (std::size_t r = 1; r < records.size(); ++r) {
        // Fields are matched to names by position, so a record of another length could put values
        // under the wrong names; it is reported instead.
        if (records[r].size() != header.size()) {
            result.problems.push_back("line " + std::to_string(lineOf[r]) + ": " +
                                      std::to_string(records[r].size()) + " fields, the header has " +
                                      std::to_string(header.size()));
            continue;
        }
        // Header names are used exactly as written. Columns that ShopFromFields does not ask for
        // have no effect, and of two columns with the same name the later one counts.
        std::map<std::string, std::string> fields;
        for (std::size_t c = 0; c < header.size(); ++c)
            fields[header[c]] = records[r][c];
        take(fields, lineOf[r]);
    }
    return result;
}

} // namespace pelvanto::shopservice
