/*
 * Models the firewall as a map from set name to set. A replace or remove is counted first, then
 * uses up a pending failure, and only then touches the map; a sweep neither counts nor fails.
 */
#include "memory_firewall.h"

namespace lumaris::helper::firewall {

void MemoryFirewall::replace(const FilterSet &set)
{
    ++transactions;
    if (auto text = std::exchange(failNext, std::nullopt))
        throw FirewallError(*text);
    m_sets.insert(set.name, set);
}

void MemoryFirewall::remove(const QString &setName)
{
    ++transactions;
    if (auto text = std::exchange(failNext, std::nullopt))
        throw FirewallError(*text);
    m_sets.remove(setName);
}

Firewall::Swept MemoryFirewall::sweep(const QStringList &setNames)
{
    Swept swept;
    // The sum runs both removals, so a name found in both places leaves both and is reported once.
    for (const QString &name : setNames)
        if (leftOver.removeAll(name) + m_sets.remove(name) > 0)
            swept.removed << name;
    return swept;
}

std::optional<FilterSet> MemoryFirewall::installed(const QString &setName) const
{
    auto it = m_sets.find(setName);
    if (it == m_sets.end())
        return std::nullopt;
    return *it;
}

bool MemoryFirewall::passes(const Packet &p) const
{
    // Each set decides alone and one block is enough: a permit in one set cannot lift another's
    // block.
    for (const FilterSet &set : m_sets)
        if (decide(set, p) == Action::block)
            return false;
    return true;
}

} // namespace lumaris::helper::firewall
