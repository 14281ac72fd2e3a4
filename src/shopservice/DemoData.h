#pragma once

#include "shopservice/base/Dates.h"
#include "shopservice/store/Shop.h"

#include <cstdint>
#include <string>
#include <vector>

namespace pelvanto::shopservice {

class ShopStore;

// Made-up but plausible new shops: Chinese nicknames and shop names, opening times spread over each
// day (the day of now only up to now, "YYYY-MM-DD HH:MM:SS" in the service's zone), about a third with the
// deposit, a third without goods, mostly no credit yet. Shop ids are derived from the opening day, so days
// generated later never collide.
std::vector<Shop> DemoShops(Days firstDay, Days lastDay, const std::string& now, std::uint32_t seed);

// Fills an empty store with demo shops for the last 40 days up to today; a store that got demo
// shops on an earlier day gets the days since then (at most 40), so the demo stays current.
// A store holding other shops is left alone. Returns the number of shops added, -1 on failure.
int FillDemoData(ShopStore& store, Days today, const std::string& now, std::string& error);

} // namespace pelvanto::shopservice
