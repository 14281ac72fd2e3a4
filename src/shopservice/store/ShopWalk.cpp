#include "shopservice/store/ShopWalk.h"

#include "shopservice/base/Dates.h"

#include <algorithm>
#include <cstdint>
#include <deque>
#include <tuple>

namespace pelvanto::shopservice {
namespace {

// True when a comes before b in the walk of the sort. Sorts 1 to 4 walk their columns from the
// highest down (the columns a sort does not use are equal); sort 5 walks up from the rotation.
bool Before(int sort, const WalkKey& a, const WalkKey& b)
{
    if (sort == 5)
        return std::tie(a.phase, a.number, a.shopId) < std::tie(b.phase, b.number, b.shopId);
    return std::tie(a.text1, a.text2, a.number, a.shopId) > std::tie(b.text1, b.text2, b.number, b.shopId);
}

// True when the position's walk has examined the shop at key (it lies at or before the position).
bool Examined(int sort, const WalkPosition& position, const WalkKey& key)
{
    return position.done || !Before(sort, position.last, key);
}

// The position to start from: among those whose filter covers the request's, the one that walked
// furthest (the newest watermark among equals). Nothing when there is none.
std::optional<WalkPosition> BestStart(const WalkRequest& request, const WalkDay& day)
{
    std::optional<WalkPosition> best;
    for (const WalkPosition& p : day.positions) {
        if (!FilterCovers(p.filter, request.filter))
            continue;
        if (!best) {
            best = p;
            continue;
        }
        const bool deeper = p.done != best->done ? p.done
                            : p.done             ? false
                                                 : Before(request.sort, best->last, p.last);
        const bool level = p.done == best->done && (p.done || p.last == best->last);
        if (deeper || (level && p.watermark > best->watermark))
            best = p;
    }
    return best;
}

// One day of the walk: the shops changed within the part already walked (in walk order), then
// the shops after the position, fetched a batch at a time.
struct Lane
{
    WalkDay day;
    std::optional<WalkPosition> start;
    struct Entry
    {
        WalkCandidate candidate;
        bool changed; // from the changed shops, not from after the position
    };
    std::deque<Entry> queue;
    std::size_t changedLeft = 0;        // changed shops not yet looked at
    bool changedBlocked = false;        // a changed shop could not be passed
    std::optional<WalkKey> fetchedUpTo; // the last shop fetched from after the position
    bool ended = false;                 // nothing more after the position
    std::optional<WalkKey> advanced;    // the last shop after the position the walk may pass
    bool blocked = false;               // a shop after the position could not be passed
    bool looked = false;                // the walk looked at something in this day

    bool exhausted() const { return queue.empty() && ended; }
    bool needsRows() const { return queue.empty() && !ended; }
};

class Walk
{
public:
    Walk(WalkStore& store, const WalkRequest& request) : m_store(store), m_request(request) {}

    std::vector<Shop> run()
    {
        if (m_request.sort == 5) {
            // Every day of the window at once: their shops interleave in the consumer's order.
            walkLanes(m_store.days(m_request.from, m_request.to, 40));
        } else {
            // Newest day first; earlier days only while shops are still wanted.
            std::string to = m_request.to;
            while (wanted() > 0) {
                constexpr int page = 8;
                const auto days = m_store.days(m_request.from, to, page);
                for (const WalkDay& day : days) {
                    if (wanted() == 0)
                        break;
                    walkLanes({day});
                }
                if (int(days.size()) < page)
                    break;
                const auto last = ParseDate(days.back().day);
                if (!last)
                    break;
                to = IsoDate(*last - std::chrono::days(1));
            }
        }
        return std::move(m_delivered);
    }

private:
    int wanted() const { return m_request.max - int(m_delivered.size()); }

    void walkLanes(const std::vector<WalkDay>& days)
    {
        std::vector<Lane> lanes;
        for (const WalkDay& day : days) {
            Lane lane;
            lane.day = day;
            lane.start = BestStart(m_request, day);
            if (lane.start && lane.start->done && lane.start->watermark >= day.lastSeq)
                continue; // walked to its end, and nothing has changed since
            if (lane.start) {
                lane.fetchedUpTo = lane.start->last;
                lane.ended = lane.start->done;
                if (day.lastSeq > lane.start->watermark)
                    addChanged(lane);
            }
            lanes.push_back(std::move(lane));
        }
        while (wanted() > 0) {
            fill(lanes);
            bool moved = false;
            const auto batch = take(lanes, moved);
            if (!batch.empty())
                settle(batch);
            else if (!moved)
                break; // every lane walked to its end
        }
        keepPositions(lanes);
    }

    // The day's changed shops that lie in the part the position covers; the walk after the
    // position meets the others anyway.
    void addChanged(Lane& lane)
    {
        std::vector<WalkCandidate> changed;
        for (WalkCandidate& c : m_store.changed(lane.day.day, lane.start->watermark)) {
            if (m_request.sort == 5)
                c.key.phase = c.key.number >= m_request.rotation ? 0 : 1;
            if (Examined(m_request.sort, *lane.start, c.key))
                changed.push_back(std::move(c));
        }
        std::sort(changed.begin(), changed.end(), [&](const WalkCandidate& a, const WalkCandidate& b) {
            return Before(m_request.sort, a.key, b.key);
        });
        for (WalkCandidate& c : changed)
            lane.queue.push_back({std::move(c), true});
        lane.changedLeft = lane.queue.size();
    }

    // Fetches the next shops of every lane that has run dry, in one request to the store.
    void fill(std::vector<Lane>& lanes)
    {
        std::vector<Lane*> dry;
        std::vector<WalkStart> starts;
        for (Lane& lane : lanes) {
            if (lane.needsRows()) {
                dry.push_back(&lane);
                starts.push_back({lane.day.day, lane.fetchedUpTo});
            }
        }
        if (dry.empty())
            return;
        // A little more than is wanted (most shops after a position are not the consumer's), spread
        // over the lanes, whose shops interleave at random; a lane that runs dry is fetched again.
        const int limit =
            lanes.size() > 1 ? std::max(4, wanted() * 3 / 2 / int(lanes.size()) + 2) : wanted() + 3;
        auto rows = m_store.next(starts, limit);
        rows.resize(dry.size());
        for (std::size_t i = 0; i < dry.size(); ++i) {
            Lane& lane = *dry[i];
            lane.ended = int(rows[i].size()) < limit;
            for (WalkCandidate& c : rows[i]) {
                lane.fetchedUpTo = c.key;
                lane.queue.push_back({std::move(c), false});
            }
        }
    }

    // Takes up to the wanted number of shops off the lanes in walk order, stopping where a lane
    // runs dry (its next shops may come first). A shop the installation itself holds is passed over
    // here, and holds its lane's position back.
    std::vector<std::pair<Lane*, Lane::Entry>> take(std::vector<Lane>& lanes, bool& moved)
    {
        std::vector<std::pair<Lane*, Lane::Entry>> batch;
        while (int(batch.size()) < wanted()) {
            Lane* first = nullptr;
            bool dry = false;
            for (Lane& lane : lanes) {
                if (lane.needsRows())
                    dry = true;
                if (lane.queue.empty())
                    continue;
                if (!first || Before(m_request.sort, lane.queue.front().candidate.key,
                                     first->queue.front().candidate.key))
                    first = &lane;
            }
            if (dry || !first)
                break;
            Lane::Entry entry = std::move(first->queue.front());
            first->queue.pop_front();
            first->looked = true;
            moved = true;
            if (entry.candidate.held) {
                passed(*first, entry, false);
                continue;
            }
            batch.emplace_back(first, std::move(entry));
        }
        return batch;
    }

    void settle(const std::vector<std::pair<Lane*, Lane::Entry>>& batch)
    {
        std::vector<const WalkCandidate*> candidates;
        for (const auto& [lane, entry] : batch)
            candidates.push_back(&entry.candidate);
        const auto results = m_store.claim(candidates);
        for (std::size_t i = 0; i < batch.size(); ++i) {
            const ClaimResult result = i < results.size() ? results[i] : ClaimResult::Busy;
            if (result == ClaimResult::Delivered)
                m_delivered.push_back(batch[i].second.candidate.shop);
            passed(*batch[i].first, batch[i].second, result != ClaimResult::Busy);
        }
    }

    static void passed(Lane& lane, const Lane::Entry& entry, bool mayPass)
    {
        if (entry.changed) {
            --lane.changedLeft;
            lane.changedBlocked |= !mayPass;
        } else if (!lane.blocked) {
            if (mayPass)
                lane.advanced = entry.candidate.key;
            else
                lane.blocked = true;
        }
    }

    void keepPositions(const std::vector<Lane>& lanes)
    {
        std::vector<std::pair<std::string, WalkPosition>> kept;
        for (const Lane& lane : lanes) {
            if (!lane.looked && !lane.exhausted())
                continue; // nothing learnt about this day
            WalkPosition p;
            p.filter = m_request.filter;
            const bool changedSeen = lane.changedLeft == 0 && !lane.changedBlocked;
            p.watermark = !lane.start || changedSeen ? m_request.lastSeq : lane.start->watermark;
            if (lane.advanced)
                p.last = *lane.advanced;
            else if (lane.start && !lane.start->done)
                p.last = lane.start->last;
            p.done = (lane.start && lane.start->done) || (lane.exhausted() && !lane.blocked);
            if (!p.done && !lane.advanced && !lane.start)
                continue; // nothing passed yet
            if (lane.start && *lane.start == p)
                continue;
            kept.emplace_back(lane.day.day, p);
        }
        if (!kept.empty())
            m_store.savePositions(kept);
    }

    WalkStore& m_store;
    const WalkRequest& m_request;
    std::vector<Shop> m_delivered;
};

} // namespace

std::vector<Shop> WalkShops(WalkStore& store, const WalkRequest& request)
{
    return Walk(store, request).run();
}

int FilterCode(const FetchFilter& filter)
{
    return filter.online * 100 + filter.items * 10 + filter.guarantee;
}

bool FilterCovers(int wide, int narrow)
{
    for (int unit = 100; unit >= 1; unit /= 10) {
        const int w = wide / unit % 10;
        if (w != 3 && w != narrow / unit % 10)
            return false;
    }
    return true;
}

long long WalkRotation(const std::string& consumer)
{
    // FNV-1a, then mixed so that ids differing in their last digits land far apart: the same number
    // in every instance and after every restart.
    std::uint64_t hash = 14695981039346656037ULL;
    for (const unsigned char c : consumer) {
        hash ^= c;
        hash *= 1099511628211ULL;
    }
    hash ^= hash >> 33;
    hash *= 0xff51afd7ed558ccdULL;
    hash ^= hash >> 33;
    hash *= 0xc4ceb9fe1a85ec53ULL;
    hash ^= hash >> 33;
    return static_cast<long long>(hash >> 33);
}

std::string WalkConsumer(const std::string& installationId, long long teamId, bool teamWalk)
{
    if (!teamWalk || teamId == 0)
        return installationId;
    std::string consumer = "t";
    consumer += std::to_string(teamId);
    return consumer;
}

WalkRequest FetchWalkRequest(const FetchFilter& filter, const std::string& today)
{
    WalkRequest request;
    request.sort = filter.sort;
    request.filter = FilterCode(filter);
    request.max = filter.max;
    if (filter.sort == 5) {
        const auto last = ParseDate(today).value_or(Days()); // today comes from the service's clock
        request.from = IsoDate(last - std::chrono::days(filter.randomDays - 1));
        request.to = IsoDate(last);
    } else {
        // The date asked for first; unless it is locked, earlier opening days fill up.
        request.from = filter.lockDate ? filter.date : std::string("0000-01-01");
        request.to = filter.date;
    }
    return request;
}

} // namespace pelvanto::shopservice
