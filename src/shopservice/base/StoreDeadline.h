#pragma once

#include <chrono>
#include <optional>

namespace pelvanto::shopservice {

// The time by which the store work of the calling thread must end: a request's deadline. While one
// is in scope, a store waits for a lock, a connection or its writer no longer than that, and
// cancels a statement still running then. The store tells the scope what the deadline cost: the
// work was cut short (nothing was written), or a commit was cut short and may have happened without
// being confirmed (the outcome is unknown). Scopes nest; the innermost counts. One thread's only.
class StoreDeadline
{
public:
    using Clock = std::chrono::steady_clock;

    explicit StoreDeadline(Clock::time_point at);
    ~StoreDeadline();
    StoreDeadline(const StoreDeadline&) = delete;
    StoreDeadline& operator=(const StoreDeadline&) = delete;

    Clock::time_point at() const { return m_at; }
    // The store work ran into the deadline.
    bool overtime() const { return m_overtime; }
    // A commit ran into it, or its connection broke: it may have happened, unconfirmed.
    bool outcomeUnknown() const { return m_outcomeUnknown; }

    // For the stores: the deadline in scope on this thread, if any.
    static std::optional<Clock::time_point> Current();
    // The deadline in scope has passed.
    static bool Passed();
    // The deadline cut the work short; outcomeUnknown when it cut a commit short.
    static void NoteOvertime(bool outcomeUnknown);
    // A commit's outcome was not told (its connection broke while it ran), deadline or not.
    static void NoteUnknownOutcome();

private:
    Clock::time_point m_at;
    bool m_overtime = false;
    bool m_outcomeUnknown = false;
    StoreDeadline* m_outer;
};

} // namespace pelvanto::shopservice
