#pragma once

#include <cstddef>
#include <iterator>
#include <list>
#include <string>
#include <unordered_map>
#include <utility>

namespace pelvanto::shopservice {

// What a per-source bound keeps for each source (as SourceOf() names it), at most `capacity` of
// them: when the table is full, a new source takes the place of the one seen least recently, so
// that a flood of sources weakens the bound for the quietest ones rather than refusing every
// newcomer. What counts as "seen" is the caller's to say (seen()). Not thread-safe on its own.
template <typename Value>
class SourceTable
{
public:
    explicit SourceTable(std::size_t capacity) : m_capacity(capacity > 0 ? capacity : 1) {}

    // The source's value; a new source gets make() (and counts as seen just now).
    template <typename Make>
    Value& at(const std::string& source, Make make)
    {
        auto found = m_entries.find(source);
        if (found == m_entries.end()) {
            if (m_entries.size() >= m_capacity) {
                m_entries.erase(m_byAge.front());
                m_byAge.pop_front();
            }
            m_byAge.push_back(source);
            found = m_entries.emplace(source, Entry{make(), std::prev(m_byAge.end())}).first;
        }
        return found->second.value;
    }

    // The source (one at() has given) was seen now: it is the last to make room.
    void seen(const std::string& source)
    {
        const auto found = m_entries.find(source);
        if (found != m_entries.end())
            m_byAge.splice(m_byAge.end(), m_byAge, found->second.age);
    }

private:
    struct Entry
    {
        Value value;
        std::list<std::string>::iterator age; // its place in m_byAge
    };
    const std::size_t m_capacity;
    std::unordered_map<std::string, Entry> m_entries;
    std::list<std::string> m_byAge; // least recently seen first
};

} // namespace pelvanto::shopservice
