#pragma once
// The tunnel manager's IPv6 guard on the firewall: IPv6 passes only for the
// permitted programs, on loopback and the tunnel, for DHCPv6 and neighbour
// discovery, for DNS to the policy's IPv6 resolvers and to the local ranges.

#include "firewall/kill_switch_filters.h"
#include "firewall_context.h"
#include "tunnel/config.h"

namespace lumaris::helper::cmd {

class FirewallIPv6Guard final : public tunnel::IPv6Guard {
public:
    explicit FirewallIPv6Guard(FirewallContext context);
    QCoro::Task<tunnel::ProgramPermits> engage(const QStringList &permittedPrograms) override;
    QCoro::Task<> release() override;
    bool active() const { return m_filters.enabled(); }

private:
    FirewallContext m_ctx;
    firewall::GuardFilters m_filters;
};

} // namespace lumaris::helper::cmd
