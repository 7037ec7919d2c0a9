#pragma once
// The kill switch's filters and their state: on with the plan it was
// engaged with (tunnel, permitted programs, local network, policy
// resolvers), or off. Every change is one transaction of the firewall. The
// callers (the helper's kill switch, below the tunnel manager's kill-switch
// lock) serialise the calls.

#include "firewall/filter_sets.h"
#include "firewall/firewall.h"

#include <optional>

namespace lumaris::helper::firewall {

class KillSwitchFilters {
public:
    explicit KillSwitchFilters(Firewall &firewall);

    // Installs the kill switch. Raises "the firewall has already been
    // enabled" when it is on; on any other failure nothing stays installed
    // and the kill switch stays off.
    void enable(const KillSwitchPlan &plan);
    // Grants or revokes local-network access. Nothing is sent unless the
    // kill switch is on and the wish differs; on failure the previous access
    // stays and the error is raised.
    void setAllowLAN(bool allow);
    // Removes the kill switch if it is on. A removal that fails is raised
    // and the kill switch still counts as on: it still blocks.
    void disable();
    bool enabled() const { return m_plan.has_value(); }
    const std::optional<KillSwitchPlan> &plan() const { return m_plan; }

private:
    Firewall &m_firewall;
    std::optional<KillSwitchPlan> m_plan;
};

// One guard's filters: installed while on; engaging an engaged guard sends
// nothing unless the set it would install differs (the system DNS policy
// changed), in which case the set is replaced in one transaction.
class GuardFilters {
public:
    explicit GuardFilters(Firewall &firewall);
    // Installs or replaces the set. On failure the previous state stays
    // (off, or the set installed before) and the error is raised.
    void enable(const FilterSet &set);
    // Removes the set if installed; a failure is raised and the guard stays on.
    void disable();
    bool enabled() const { return m_set.has_value(); }
    const std::optional<FilterSet> &installed() const { return m_set; }

private:
    Firewall &m_firewall;
    std::optional<FilterSet> m_set;
};

} // namespace lumaris::helper::firewall
