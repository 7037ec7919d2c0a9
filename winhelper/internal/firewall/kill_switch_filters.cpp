/*
 * Keeps a record of what is installed beside the firewall itself. Each change goes to the firewall
 * first and the record follows only when that call returns, so a throw leaves the record as it
 * was. Repeated wishes are answered from the record without a transaction.
 */
#include "kill_switch_filters.h"

namespace lumaris::helper::firewall {

KillSwitchFilters::KillSwitchFilters(Firewall &firewall) : m_firewall(firewall) {}

void KillSwitchFilters::enable(const KillSwitchPlan &plan)
{
    if (m_plan)
        throw Error(QStringLiteral("the firewall has already been enabled"));
    // Built in full before anything is sent: a set that cannot be built
    // sends nothing.
    const FilterSet set = killSwitchSet(plan);
    m_firewall.replace(set);
    m_plan = plan;
}

void KillSwitchFilters::setAllowLAN(bool allow)
{
    if (!m_plan || m_plan->allowLAN == allow)
        return;
    KillSwitchPlan next = *m_plan;
    next.allowLAN = allow;
    m_firewall.replace(killSwitchSet(next));
    m_plan = next;
}

void KillSwitchFilters::disable()
{
    if (!m_plan)
        return;
    m_firewall.remove(QString::fromLatin1(kKillSwitchSet));
    m_plan.reset();
}

GuardFilters::GuardFilters(Firewall &firewall) : m_firewall(firewall) {}

void GuardFilters::enable(const FilterSet &set)
{
    // An empty optional equals no set, so the first call always installs, even when the set holds
    // no filters.
    if (m_set == set)
        return;
    m_firewall.replace(set);
    m_set = set;
}

void GuardFilters::disable()
{
    if (!m_set)
        return;
    m_firewall.remove(m_set->name);
    m_set.reset();
}

} // namespace lumaris::helper::firewall
