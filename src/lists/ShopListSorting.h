#pragma once

#include "core/ProgramState.h"
#include "lists/ReportListModel.h"

#include <array>

namespace pelvanto::lists {

// How ShopList was last sorted: the column of the last header press (SortColumn) and a direction
// flag per column (SortDirection; only the sortable ones are ever flipped). Kept by the view whose
// header is pressed.
struct ShopListSortState
{
    int column = 0;
    std::array<int, ShopColumn::Count> direction{};
};

// Sorts ShopList by one column after a header press and writes the header titles.
//
// Refused without any change while state.BusyFlag() is 1 (a check or the lookup chain runs). Otherwise sets
// sort.column, sorts by the column's rule using the direction flag as it was before this press, then
// flips the flag of a sortable column (0, 2, 3, 4, 6, 9, 10, 12) and writes the titles. The key texts are
// read once before anything moves; rows whose keys compare equal keep their relative order. A press on any
// other column (also one outside the list) changes no order, no title and no flag.
void SortShopList(ReportListModel& shopList, ShopListSortState& sort, const ProgramState& state, int column);

// Empties ShopList before a fetch and resets the titles of columns 0, 2, 3, 4 and 12. Other
// titles, the direction flags and the sort column stay as they are.
void ResetShopListForFetch(ReportListModel& shopList);

} // namespace pelvanto::lists
