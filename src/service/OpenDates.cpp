/*
 * Produces the dates a chooser still lacks and records each one in the shared program state.
 */
#include "service/OpenDates.h"

#include "core/ProgramState.h"
#include "text/TextCodec.h"

namespace pelvanto::service {

QStringList OpenDateChoices(ProgramState& state, const QDate& today)
{
    constexpr int ChoiceCount = 40;
    QStringList entries;
    // With DateChoiceCount at 38, offsets 38 and 39 follow.
    for (int c = state.DateChoiceCount; c < ChoiceCount; ++c) {
        entries.append(text::DashDateText(today.addDays(-c)));
        state.DateChoiceCount = c + 1;
    }
    return entries;
}

} // namespace pelvanto::service
