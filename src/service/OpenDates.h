#pragma once

#include <QDate>
#include <QStringList>

namespace pelvanto {
struct ProgramState;
}

namespace pelvanto::service {

// The open-date chooser receives today and each earlier day down to 39 days ago, once: returns
// the entries still to append (today minus c days for c from DateChoiceCount up to 39, as
// DashDateText) and raises DateChoiceCount to 40. Empty once the chooser has all 40.
QStringList OpenDateChoices(ProgramState& state, const QDate& today);

} // namespace pelvanto::service
