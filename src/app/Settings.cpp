/*
 * Saves a settings row through the store, and on loading turns one into controls and the program
 * state's copies.
 */
#include "app/Settings.h"

#include "core/ProgramState.h"
#include "store/LocalStore.h"

namespace pelvanto::app {

store::WriteOutcome WriteSettingsRow(store::LocalStore& store, const store::SettingsRow& row)
{
    return store.Apply(store::StoreWrite::SaveSettings(row));
}

std::optional<SettingsControls> LoadSettings(const std::optional<store::SettingsRow>& row,
                                             ProgramState& state)
{
    // Without a row, state is left untouched and the caller gets no controls.
    if (!row)
        return std::nullopt;
    const SettingsControls controls = ControlsFromSettings(SettingsRecord::fromValues(*row));
    StoreSettingsCopies(DeriveSettings(controls), state);
    return controls;
}

} // namespace pelvanto::app
