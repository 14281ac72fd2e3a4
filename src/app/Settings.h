#pragma once

#include "core/SettingsRecord.h"
#include "store/LocalStore.h"
#include "store/StoreQueue.h"

#include <optional>

namespace pelvanto {
struct ProgramState;
}
namespace pelvanto::app {

// Writes the settings row: the update of row 1, or its insert when there is none yet.
store::WriteOutcome WriteSettingsRow(store::LocalStore& store, const store::SettingsRow& row);

// Takes row 1 as read from the store (ReadSettingsRow) and returns the control states to show,
// after setting the copies from them; nothing is written. Without a row the controls keep their
// states: returns nothing, and the copies are not touched.
std::optional<SettingsControls> LoadSettings(const std::optional<store::SettingsRow>& row,
                                             ProgramState& state);

} // namespace pelvanto::app
