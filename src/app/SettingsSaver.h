#pragma once

#include "core/SettingsRecord.h"
#include "store/StoreWrite.h"

#include <QObject>
#include <QTimer>

#include <functional>
#include <optional>

namespace pelvanto {
struct ProgramState;
}

namespace pelvanto::app {

// The settings' one road from a keystroke to the store. Every change of a settings control puts
// the derived copies into the program record at once; the row itself is handed to write once the
// tab has been still for DelayMs, so a burst of keystrokes is one write (a keyed StoreWrite: a
// newer row stands for an older one still waiting). Lives on the UI thread.
class SettingsSaver final : public QObject
{
    Q_OBJECT

public:
    static constexpr int DelayMs = 300;

    // controls reads the settings tab as it stands; write hands a row to the store.
    SettingsSaver(ProgramState& state, std::function<SettingsControls()> controls,
                  std::function<void(store::StoreWrite)> write, QObject* parent = nullptr);

    // A settings control changed.
    void changed();
    // Hands a change that waits for quiet to write now (the program closes).
    void flush();
    // A change waits for quiet: a row is still to be handed on.
    bool waiting() const { return m_pending.has_value(); }

private:
    ProgramState& m_state;
    std::function<SettingsControls()> m_controls;
    std::function<void(store::StoreWrite)> m_write;
    QTimer m_quiet;
    // The row derived at the last change, until it is handed on.
    std::optional<store::SettingsRow> m_pending;
};

} // namespace pelvanto::app
