/*
 * Keeps each thread's deadline scopes as a linked stack: the constructor pushes, the destructor
 * pops, and the static functions work on the top. Scopes must therefore end in reverse order of
 * their creation, on the thread that made them.
 */
#include "shopservice/base/StoreDeadline.h"

namespace pelvanto::shopservice {
namespace {

thread_local StoreDeadline* Innermost = nullptr;

} // namespace

StoreDeadline::StoreDeadline(Clock::time_point at) : m_at(at), m_outer(Innermost)
{
    Innermost = this;
}

StoreDeadline::~StoreDeadline()
{
    Innermost = m_outer;
}

std::optional<StoreDeadline::Clock::time_point> StoreDeadline::Current()
{
    if (!Innermost)
        return std::nullopt;
    return Innermost->m_at;
}

bool StoreDeadline::Passed()
{
    return Innermost && Clock::now() >= Innermost->m_at;
}

void StoreDeadline::NoteOvertime(bool outcomeUnknown)
{
    if (!Innermost)
        return;
    Innermost->m_overtime = true;
    // Once set, the flag stays: a later overtime with a known outcome must not clear it.
    Innermost->m_outcomeUnknown = Innermost->m_outcomeUnknown || outcomeUnknown;
}

void StoreDeadline::NoteUnknownOutcome()
{
    if (Innermost)
        Innermost->m_outcomeUnknown = true;
}

} // namespace pelvanto::shopservice
