#include "dnsguard.h"

#include "firewall/filter_sets.h"

namespace lumaris::helper::cmd {

FirewallDNSGuard::FirewallDNSGuard(FirewallContext context, std::optional<firewall::ProgramMark> openVPN)
    : m_ctx(std::move(context)), m_openVPN(openVPN), m_filters(*m_ctx.firewall)
{
}

QCoro::Task<QStringList> FirewallDNSGuard::engage()
{
    const QString tunnel = co_await m_ctx.tunnel();
    if (tunnel.isEmpty())
        throw Error(QStringLiteral("dns guard: no tunnel adapter"));
    const QList<QHostAddress> servers = m_ctx.policyServers();
    // What is reported is what the installed filters let through: the list
    // of this engage once its set is in place, and nothing when it is not.
    m_filters.enable(firewall::dnsGuardSet(tunnel, m_openVPN, servers));
    co_return addrStrings(servers);
}

QCoro::Task<> FirewallDNSGuard::release()
{
    m_filters.disable();
    co_return;
}

} // namespace lumaris::helper::cmd
