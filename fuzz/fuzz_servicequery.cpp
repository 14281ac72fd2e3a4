// Feeds arbitrary request targets to the service's query reading: the split into keys and values,
// their percent-decoding, the fetch filter read from them and the signature check that takes the
// raw values. Whatever comes in, the filter the store gets stays inside its ranges.

#include "FuzzCheck.h"

#include "shopservice/base/Dates.h"
#include "shopservice/protocol/FetchQuery.h"
#include "shopservice/base/QueryString.h"
#include "shopservice/base/Signature.h"

#include <cstddef>
#include <cstdint>
#include <string>

using namespace pelvanto::shopservice;

namespace {

const std::string Today = "2030-01-02";

std::string EscapeEveryByte(const std::string& text)
{
    static const char* const digits = "0123456789ABCDEF";
    std::string out;
    for (const unsigned char c : text) {
        out += '%';
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

void CheckFilter(const QueryString& query)
{
    const auto result = ReadFetchQuery([&](const std::string& key) { return query.value(key); }, Today);
    // A filter or a reason, never both, never neither.
    PELVANTO_FUZZ_CHECK(result.filter.has_value() == result.error.empty());
    if (!result.filter) {
        // Only a date that is given and is no date is refused.
        const auto date = query.value("date");
        PELVANTO_FUZZ_CHECK(date && !date->empty() && !ParseDate(*date));
        return;
    }
    const FetchFilter& f = *result.filter;
    PELVANTO_FUZZ_CHECK(f.max >= 1 && f.max <= 100);
    PELVANTO_FUZZ_CHECK(f.randomDays >= 1 && f.randomDays <= 40);
    PELVANTO_FUZZ_CHECK(f.sort >= 1 && f.sort <= 5);
    for (const int code : {f.online, f.items, f.guarantee})
        PELVANTO_FUZZ_CHECK(code == 0 || code == 1 || code == 3);
    // The date reaches the store in its one stored form, which reads back as itself.
    PELVANTO_FUZZ_CHECK(f.date.size() == 10);
    const auto day = ParseDate(f.date);
    PELVANTO_FUZZ_CHECK(day && IsoDate(*day) == f.date);
    PELVANTO_FUZZ_CHECK(f.lockDate == (query.value("lock") == "1"));
    PELVANTO_FUZZ_CHECK(f.team == (query.value("team") == "1"));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string input(reinterpret_cast<const char*>(data), size);

    // The input as a whole request target.
    const QueryString query(input);
    CheckFilter(query);
    if (input.find('?') == std::string::npos)
        PELVANTO_FUZZ_CHECK(!query.value("") && !query.value("date") && !query.value(input));
    // A fragment is no part of the query.
    if (input.find('#') == std::string::npos) {
        const QueryString withFragment(input + "#date=2019-1-1&max=5");
        for (const char* key : {"date", "max", "l", "ym", "sign", "singkey"})
            PELVANTO_FUZZ_CHECK(withFragment.value(key) == query.value(key));
    }
    // The signature check takes whatever the query holds and decides without failing.
    const SignatureRule rule{1.31, 2.07, 300};
    const SignatureVerdict verdict =
        CheckSignature(query.text("sign"), query.text("singkey"), query.text("ym"), 1800000000, rule);
    PELVANTO_FUZZ_CHECK(verdict == SignatureVerdict::Valid || verdict == SignatureVerdict::WrongDigest ||
                        verdict == SignatureVerdict::OutOfTime);

    // Any key and value, every byte escaped, come back byte for byte, and the first of two wins.
    const auto zero = input.find('\0');
    if (zero != std::string::npos) {
        const std::string key = input.substr(0, zero);
        const std::string value = input.substr(zero + 1);
        const QueryString escaped("/newtaobao/get.php?" + EscapeEveryByte(key) + "=" +
                                  EscapeEveryByte(value) + "&" + EscapeEveryByte(key) + "=second");
        PELVANTO_FUZZ_CHECK(escaped.value(key) == value);
        CheckFilter(escaped);
    }
    return 0;
}
