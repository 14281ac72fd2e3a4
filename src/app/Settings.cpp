#include "app/Settings.h"

#include "core/ProgramState.h"
#include "store/LocalStore.h"

namespace pelvanto::app {

void SaveSettings(store::LocalStore& store, const SettingsControls& controls, ProgramState& state)
{
    const SettingsRecord record = DeriveSettings(controls);
    StoreSettingsCopies(record, state);
    if (store.ReadSettingsRow())
        store.UpdateSettingsRow(record.values());
    else
        store.InsertSettingsRow(record.values());
}

std::optional<SettingsControls> LoadSettings(store::LocalStore& store, ProgramState& state)
{
    const auto row = store.ReadSettingsRow();
    if (!row)
        return std::nullopt;
    const SettingsControls controls = ControlsFromSettings(SettingsRecord::fromValues(*row));
    StoreSettingsCopies(DeriveSettings(controls), state);
    return controls;
}

} // namespace pelvanto::app
