#pragma once
// What the kill switch, the DNS guard and the IPv6 guard install: the
// reusable filter groups (permits for the helper's OpenVPN, loopback, the
// tunnel interface, DHCP, neighbour discovery, DNS to the policy resolvers,
// the local network; the blocks) and the three sets built from them. Pure
// functions: the same inputs give the same set, so an unchanged wish sends
// no transaction.

#include "firewall/filter.h"

namespace lumaris::helper::firewall {

// Weights of the kill switch, highest first.
constexpr quint8 kKsProgramWeight = 15;
constexpr quint8 kKsPolicyDNSWeight = 14;
constexpr quint8 kKsLoopbackWeight = 13;
constexpr quint8 kKsTunnelWeight = 12; // also DHCP and neighbour discovery
constexpr quint8 kKsBlockDNSWeight = 11;
constexpr quint8 kKsLANWeight = 10;
constexpr quint8 kKsBlockAllWeight = 0;

// Weights of the DNS guard.
constexpr quint8 kDnsGuardTunnelWeight = 15; // the helper's OpenVPN too
constexpr quint8 kDnsGuardLoopbackWeight = 14;
constexpr quint8 kDnsGuardAllowWeight = 13;
constexpr quint8 kDnsGuardDenyWeight = 12;

// Weights of the IPv6 guard.
constexpr quint8 kV6GuardProgramWeight = 15;
constexpr quint8 kV6GuardLoopbackWeight = 14;
constexpr quint8 kV6GuardTunnelWeight = 13; // also DHCPv6, neighbour discovery, policy DNS
constexpr quint8 kV6GuardNewFromTunnelWeight = 12; // forwarded flows the tunnel's far end opens
constexpr quint8 kV6GuardLANWeight = 11;
constexpr quint8 kV6GuardBlockWeight = 0;

// The local ranges: seven IPv4 ranges, four IPv6 ranges.
QList<AddressRange> lanV4Ranges();
QList<AddressRange> lanV6Ranges();

// The groups; each appends its filters in adding order.
void permitProgram(QList<Filter> &out, ProgramMark program, quint8 w);
void permitLoopback(QList<Filter> &out, quint8 w);
void permitTunInterface(QList<Filter> &out, quint8 w, const QString &tunnel);
void permitDHCPIPv4(QList<Filter> &out, quint8 w);
void permitDHCPIPv6(QList<Filter> &out, quint8 w);
void permitNdp(QList<Filter> &out, quint8 w);
// Raises "The allow weight must be greater than the deny weight" unless
// allow > deny, before anything is added.
void blockDNS(QList<Filter> &out, const QList<QHostAddress> &servers, quint8 allow, quint8 deny);
void addLANFilters(QList<Filter> &out);
void blockAll(QList<Filter> &out, quint8 w);
void permitDNSIPv6(QList<Filter> &out, quint8 w, const QList<QHostAddress> &servers);
void permitLANIPv6(QList<Filter> &out, quint8 w);
void blockIPv6(QList<Filter> &out, quint8 w);

// The groups of forwarded traffic (containers, virtual machines): it passes
// into the tunnel and back out of it; forwarded DNS only to the given
// resolvers (or into the tunnel); between local addresses, on both ends,
// when the local network is allowed (a container's own address is usually a
// local one, so its source alone says nothing about where it goes).
void permitTunForwarding(QList<Filter> &out, quint8 w, const QString &tunnel);
void blockDNSForwarding(QList<Filter> &out, const QList<QHostAddress> &servers, quint8 allow, quint8 deny);
void addLANForwarding(QList<Filter> &out);
void blockAllForwarding(QList<Filter> &out, quint8 w);
void permitDNSIPv6Forwarding(QList<Filter> &out, quint8 w, const QList<QHostAddress> &servers);
void permitLANIPv6Forwarding(QList<Filter> &out, quint8 w);
void blockIPv6Forwarding(QList<Filter> &out, quint8 w);

// What the kill switch is asked to let through.
struct KillSwitchPlan {
    QString tunnel;                    // the tunnel interface's name
    QList<ProgramMark> programs;       // permitted programs, in order
    bool allowLAN = false;
    QList<QHostAddress> policyServers; // the system DNS policy's resolvers
    bool operator==(const KillSwitchPlan &) const = default;
};

FilterSet killSwitchSet(const KillSwitchPlan &plan);
// `openVPN`: the helper's own OpenVPN, permitted first so that a server on
// port 53 keeps its tunnel (a block in this set would stop it whatever
// another set permits).
FilterSet dnsGuardSet(const QString &tunnel, std::optional<ProgramMark> openVPN, const QList<QHostAddress> &policyServers);
FilterSet ipv6GuardSet(const QString &tunnel, const QList<ProgramMark> &programs, const QList<QHostAddress> &policyServers);

} // namespace lumaris::helper::firewall
