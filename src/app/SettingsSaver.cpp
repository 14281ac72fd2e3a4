#include "app/SettingsSaver.h"

#include "core/ProgramState.h"

namespace pelvanto::app {

SettingsSaver::SettingsSaver(ProgramState& state, std::function<SettingsControls()> controls,
                             std::function<void(store::StoreWrite)> write, QObject* parent)
    : QObject(parent), m_state(state), m_controls(std::move(controls)), m_write(std::move(write))
{
    m_quiet.setSingleShot(true);
    m_quiet.setInterval(DelayMs);
    connect(&m_quiet, &QTimer::timeout, this, &SettingsSaver::flush);
}

void SettingsSaver::changed()
{
    const SettingsRecord record = DeriveSettings(m_controls());
    StoreSettingsCopies(record, m_state);
    m_pending = record.values();
    m_quiet.start();
}

void SettingsSaver::flush()
{
    m_quiet.stop();
    if (!m_pending)
        return;
    m_write(store::StoreWrite::SaveSettings(*m_pending));
    m_pending.reset();
}

} // namespace pelvanto::app
