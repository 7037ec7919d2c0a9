#include "ipv6guard.h"

#include "firewall/filter_sets.h"

namespace lumaris::helper::cmd {

FirewallIPv6Guard::FirewallIPv6Guard(FirewallContext context) : m_ctx(std::move(context)), m_filters(*m_ctx.firewall) {}

QCoro::Task<tunnel::ProgramPermits> FirewallIPv6Guard::engage(const QStringList &permittedPrograms)
{
    const QString tunnel = co_await m_ctx.tunnel();
    if (tunnel.isEmpty())
        throw Error(QStringLiteral("ipv6 guard: no tunnel adapter"));
    tunnel::ProgramPermits permits;
    const auto marks = programMarks(*m_ctx.programs, permittedPrograms, permits);
    // The policy is read at every engage: its IPv6 resolvers follow the DNS
    // guard's report.
    m_filters.enable(firewall::ipv6GuardSet(tunnel, marks, m_ctx.policyServers()));
    co_return permits;
}

QCoro::Task<> FirewallIPv6Guard::release()
{
    m_filters.disable();
    co_return;
}

} // namespace lumaris::helper::cmd
