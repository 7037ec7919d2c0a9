#pragma once
// The tunnel manager's DNS guard on the firewall: DNS passes only on the
// tunnel, on loopback, to the system DNS policy's resolvers, and for the
// helper's own OpenVPN (whose server may listen on port 53). Engaged again
// with a changed policy, it replaces its filters in one transaction and
// reports the resolvers it now lets through.

#include "firewall/kill_switch_filters.h"
#include "firewall_context.h"
#include "tunnel/config.h"

namespace lumaris::helper::cmd {

class FirewallDNSGuard final : public tunnel::DNSGuard {
public:
    FirewallDNSGuard(FirewallContext context, std::optional<firewall::ProgramMark> openVPN);
    QCoro::Task<QStringList> engage() override;
    QCoro::Task<> release() override;
    bool active() const { return m_filters.enabled(); }

private:
    FirewallContext m_ctx;
    std::optional<firewall::ProgramMark> m_openVPN;
    firewall::GuardFilters m_filters;
};

} // namespace lumaris::helper::cmd
