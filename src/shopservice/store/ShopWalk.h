#pragma once

#include "shopservice/store/Shop.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace pelvanto::shopservice {

// How a fetch picks its shops, the same for every store: a walk through the opening days in the
// order asked for, which claims the first shops the consumer lacks. The consumer is the team for a
// fetch with team de-duplication by a team member, else the installation.
//
// A walk costs what it returns, not what the consumer already holds: for every opening day, order
// and filter the consumer keeps a position, the last shop its walk examined, and the next walk goes
// on from there. What a position promises: every shop of the day up to it (in walk order) that
// matches its filter and was entered or last changed at or before its watermark (the store's shop
// sequence number, which every import of a new or changed shop raises) is the consumer's already.
// So a position stays true whatever happens later (claims are never taken back), a position walked
// with a wider filter serves a narrower one, and shops entered or changed after the watermark are
// looked at separately, as few as they are. A walk never moves a position past a shop it could not
// claim for a reason that may pass (another fetch claiming it at that moment), nor, for a team,
// past a shop only the installation itself holds: the team does not hold it yet.
//
// Sort 5 (random recent days) walks each day in a random order fixed per consumer: the shops'
// shuffle numbers (drawn when a shop is first imported) rotated by a number derived from the
// consumer, so consumers draw in different orders and the days of the window interleave at random.

// The last shop a walk examined, by the columns of its order.
struct WalkKey
{
    std::string text1;    // sort 1: certified date; 2: entry time; 4: opening time
    std::string text2;    // sort 1: opening time
    long long number = 0; // sort 3: rank; 5: shuffle number
    long long shopId = 0;
    int phase = 0; // sort 5: 0 from the consumer's starting number up, 1 once wrapped to 0

    bool operator==(const WalkKey&) const = default;
};

struct WalkPosition
{
    int filter = 0;          // FilterCode of the walk that left it
    long long watermark = 0; // shop sequence number the walk saw
    bool done = false;       // the whole day was walked (last is then meaningless)
    WalkKey last;

    bool operator==(const WalkPosition&) const = default;
};

// One opening day with shops, and the consumer's positions on it in the walk's order (any filter).
struct WalkDay
{
    std::string day;
    long long lastSeq = 0; // the newest sequence number among the day's shops
    std::vector<WalkPosition> positions;
};

struct WalkCandidate
{
    Shop shop;
    WalkKey key;
    long long seq = 0;
    bool held = false; // team walk: the installation itself has it (from before it joined the team)
};

enum class ClaimResult
{
    Delivered, // now the consumer's
    Taken,     // someone's already (a claim committed meanwhile): the walk may pass it
    Busy,      // another fetch is claiming it right now: the walk may not pass it
};

struct WalkStart
{
    std::string day;
    std::optional<WalkKey> after; // nothing: from the beginning of the day
};

// What one fetch asks of the walk.
struct WalkRequest
{
    int sort = 1;
    int filter = 333; // FilterCode
    int max = 20;
    std::string from, to;   // opening days, inclusive ("YYYY-MM-DD")
    long long rotation = 0; // sort 5: the consumer's starting shuffle number
    long long lastSeq = 0;  // the store's shop sequence number when the fetch began
};

// The store's side of one walk, inside the fetch's transaction. Every shop it returns matches the
// request's filter and is not the consumer's (not delivered to the installation; for a team walk,
// not claimed by the team, `held` telling whether the installation has it).
class WalkStore
{
public:
    virtual ~WalkStore() = default;
    // Up to limit days that have shops, from..to, newest first, each with the consumer's positions.
    virtual std::vector<WalkDay> days(const std::string& from, const std::string& to, int limit) = 0;
    // The day's shops whose sequence number is above `after`, in any order.
    virtual std::vector<WalkCandidate> changed(const std::string& day, long long after) = 0;
    // For each start, up to limit shops of its day after it, in walk order.
    virtual std::vector<std::vector<WalkCandidate>> next(const std::vector<WalkStart>& starts, int limit) = 0;
    // Claims the candidates for the consumer and delivers them to the installation, as one unit
    // with the rest of the fetch; a result for each, in order.
    virtual std::vector<ClaimResult> claim(const std::vector<const WalkCandidate*>& candidates) = 0;
    // Keeps the consumer's new positions (day, position); a store may skip one that another fetch
    // is writing at the same moment.
    virtual void savePositions(const std::vector<std::pair<std::string, WalkPosition>>& positions) = 0;
};

// Runs the walk; the shops delivered, in walk order.
std::vector<Shop> WalkShops(WalkStore& store, const WalkRequest& request);

// The code of a filter: online * 100 + items * 10 + guarantee, each 0, 1 or 3 (either).
int FilterCode(const FetchFilter& filter);

// What a fetch with filter asks of the walk on the service's day today: its sort, filter code and
// count, and its opening days (sort 5: the random days up to today; else the date asked for and,
// unless it is locked, every earlier day). The rotation and the sequence number are the store's.
WalkRequest FetchWalkRequest(const FetchFilter& filter, const std::string& today);
// True when a walk with filter `wide` examined every shop a walk with `narrow` would.
bool FilterCovers(int wide, int narrow);
// Shuffle numbers are drawn from [0, ShuffleSpan).
constexpr long long ShuffleSpan = 1LL << 31;
// The consumer's starting shuffle number for sort 5.
long long WalkRotation(const std::string& consumer);
// The consumer of a fetch: "t" and the team id for a team walk, else the installation id.
std::string WalkConsumer(const std::string& installationId, long long teamId, bool teamWalk);

} // namespace pelvanto::shopservice
