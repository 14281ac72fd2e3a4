#pragma once

#include "shopservice/store/Shop.h"

#include <functional>
#include <optional>
#include <string>

namespace pelvanto::shopservice {

// Reads the filter keys of a fetch (date, l, lock, system, tianshu, max, team, bb, xb) from the
// query. lookup returns a key's value, or nothing when the key is absent. Numbers are read as the
// program reads its own boxes (atof, then the whole part) and clamped (max to 1..100, tianshu to
// 1..40, an empty or missing tianshu being 3); a code outside its set counts as "either". A
// missing date means today. Returns nothing, with a reason, only for values that
// cannot mean anything: a date that is no date.
struct FetchQueryResult
{
    std::optional<FetchFilter> filter;
    std::string error;
};

FetchQueryResult ReadFetchQuery(const std::function<std::optional<std::string>(const std::string&)>& lookup,
                                const std::string& today);

} // namespace pelvanto::shopservice
