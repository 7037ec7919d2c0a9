/*
 * Builds the kill switch, DNS guard and IPv6 guard as plain lists of filters; installing them is
 * left to the caller. Small helpers append filters to the list they are handed, and the three
 * functions at the end call them with the weights that rank the filters against each other.
 * Because a block in any set is final, no set can lean on another's permits, so each repeats those
 * for the tunnel, loopback and its programs. An empty address list matches every address, which is
 * why server permits are left out when there are no servers.
 */
#include "filter_sets.h"

#include "firewall/firewall.h"

namespace lumaris::helper::firewall {

namespace {

// IPv4-mapped IPv6 addresses count as the IPv4 address they carry.
QHostAddress unmapped(const QHostAddress &a)
{
    bool ok = false;
    const quint32 v4 = a.toIPv4Address(&ok);
    return ok ? QHostAddress(v4) : a;
}

QList<AddressRange> serversOf(const QList<QHostAddress> &servers, IpVersion version)
{
    QList<AddressRange> out;
    for (const QHostAddress &s : servers) {
        const QHostAddress a = unmapped(s);
        const bool v4 = a.protocol() == QAbstractSocket::IPv4Protocol;
        const AddressRange r = AddressRange::single(a);
        if (v4 == (version == IpVersion::v4) && !out.contains(r))
            out << r;
    }
    return out;
}

// The port and the protocols are different fields and must both match, while the two protocols are
// alternatives: UDP to port 53 and TCP to port 53 match, UDP to port 853 does not. The port is the
// remote one on inbound layers too, so a query that a peer sends to port 53 on this machine is not
// covered.
Conditions dnsConditions()
{
    Conditions c;
    c.remotePorts = {53};
    c.protocols = {kProtoUdp, kProtoTcp};
    return c;
}

// Left without conditions, the filter matches everything in its layer; the block-all helpers
// depend on that.
void add(QList<Filter> &out, const char *name, Layer layer, quint8 w, Action action, Conditions c = {})
{
    out << Filter{QString::fromLatin1(name), layer, w, action, std::move(c)};
}

// Without a remote range the message is accepted from or to any address. Type and code must both
// match.
Conditions ndp(quint8 type, std::optional<AddressRange> remote = std::nullopt)
{
    Conditions c;
    c.protocols = {kProtoIcmpV6};
    c.icmpTypes = {type};
    c.icmpCodes = {0};
    if (remote)
        c.remoteAddresses = {*remote};
    return c;
}

} // namespace

// Uses the same constants as the set builders below, so these names agree with those of the sets
// they return.
QStringList helperSetNames()
{
    return {QString::fromLatin1(kKillSwitchSet), QString::fromLatin1(kDNSGuardSet), QString::fromLatin1(kIPv6GuardSet)};
}

QList<AddressRange> lanV4Ranges()
{
    QList<AddressRange> out;
    for (const char *r : {"10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16", "169.254.0.0/16", "224.0.0.0/24", "239.0.0.0/8",
                          "255.255.255.255/32"})
        out << AddressRange::parse(QString::fromLatin1(r));
    return out;
}

// The IPv6 counterpart: link-local and unique local addresses, then multicast of link and site
// scope. fc00::/7 takes in the fd00 addresses as well. Multicast of wider scope, such as ff0e::,
// stays outside.
QList<AddressRange> lanV6Ranges()
{
    QList<AddressRange> out;
    for (const char *r : {"fe80::/10", "fc00::/7", "ff02::/16", "ff05::/16"})
        out << AddressRange::parse(QString::fromLatin1(r));
    return out;
}

void permitProgram(QList<Filter> &out, ProgramMark program, quint8 w)
{
    // Windows distinguishes a hard and a soft program permit (whether lower
    // layers may still block); here each set decides alone, so one form serves.
    Conditions c;
    // Only packets carrying exactly this mark match, whatever their address, port or interface.
    // Forwarded traffic belongs to no program, so there is no forward layer here.
    c.programs = {program};
    add(out, "Permit unrestricted outbound traffic for Lumaris programs (IPv4)", kConnectV4, w, Action::permit, c);
    add(out, "Permit unrestricted inbound traffic for Lumaris programs (IPv4)", kRecvAcceptV4, w, Action::permit, c);
    add(out, "Permit unrestricted outbound traffic for Lumaris programs (IPv6)", kConnectV6, w, Action::permit, c);
    add(out, "Permit unrestricted inbound traffic for Lumaris programs (IPv6)", kRecvAcceptV6, w, Action::permit, c);
}

void permitLoopback(QList<Filter> &out, quint8 w)
{
    Conditions c;
    c.loopback = true;
    add(out, "Permit outbound on loopback (IPv4)", kConnectV4, w, Action::permit, c);
    add(out, "Permit inbound on loopback (IPv4)", kRecvAcceptV4, w, Action::permit, c);
    add(out, "Permit outbound on loopback (IPv6)", kConnectV6, w, Action::permit, c);
    add(out, "Permit inbound on loopback (IPv6)", kRecvAcceptV6, w, Action::permit, c);
}

void permitTunInterface(QList<Filter> &out, quint8 w, const QString &tunnel)
{
    Conditions c;
    // The interface name is the only condition, so everything inside the tunnel passes, DNS to any
    // server included, as long as this weight is above that of the DNS blocks in the same set.
    c.interfaces = {tunnel};
    add(out, "Permit outbound IPv4 traffic on TUN", kConnectV4, w, Action::permit, c);
    add(out, "Permit inbound IPv4 traffic on TUN", kRecvAcceptV4, w, Action::permit, c);
    add(out, "Permit outbound IPv6 traffic on TUN", kConnectV6, w, Action::permit, c);
    add(out, "Permit inbound IPv6 traffic on TUN", kRecvAcceptV6, w, Action::permit, c);
}

void permitDHCPIPv4(QList<Filter> &out, quint8 w)
{
    Conditions request;
    request.protocols = {kProtoUdp};
    request.localPorts = {68};
    request.remotePorts = {67};
    // Requests match only when sent to the broadcast address; the text has no prefix, so it is
    // parsed as a /32.
    request.remoteAddresses = {AddressRange::parse(QStringLiteral("255.255.255.255"))};
    add(out, "Permit outbound DHCP request (IPv4)", kConnectV4, w, Action::permit, request);
    Conditions response;
    // The response has no remote address condition, because a client can't know its DHCP server's
    // address in advance. Ports are seen from this machine, so the client port 68 is the local one
    // in both directions.
    response.protocols = {kProtoUdp};
    response.localPorts = {68};
    response.remotePorts = {67};
    add(out, "Permit inbound DHCP response (IPv4)", kRecvAcceptV4, w, Action::permit, response);
}

void permitDHCPIPv6(QList<Filter> &out, quint8 w)
{
    const AddressRange linkLocal = AddressRange::parse(QStringLiteral("fe80::/10"));
    Conditions request;
    request.protocols = {kProtoUdp};
    // The two multicast groups that DHCPv6 clients send to, relays and servers on the link and
    // servers in the site. They are alternatives, so one filter covers both.
    request.remoteAddresses = {AddressRange::parse(QStringLiteral("ff02::1:2")), AddressRange::parse(QStringLiteral("ff05::1:3"))};
    request.remotePorts = {547};
    request.localAddresses = {linkLocal};
    request.localPorts = {546};
    add(out, "Permit outbound DHCP request (IPv6)", kConnectV6, w, Action::permit, request);
    Conditions response;
    response.protocols = {kProtoUdp};
    // Unlike the IPv4 response, this one is held to link-local addresses at both ends.
    response.remoteAddresses = {linkLocal};
    response.remotePorts = {547};
    response.localAddresses = {linkLocal};
    response.localPorts = {546};
    add(out, "Permit inbound DHCP response (IPv6)", kRecvAcceptV6, w, Action::permit, response);
}

// Without neighbour discovery even permitted IPv6 traffic could not find its next hop on a network
// such as Ethernet, so these go wherever IPv6 is blocked as a whole. Solicitations and
// advertisements between neighbours (135, 136) pass both ways and from any address. Router
// advertisements and redirects (134, 137) are only accepted inbound from link-local senders, and
// router solicitations (133) only go out to the all-routers group.
void permitNdp(QList<Filter> &out, quint8 w)
{
    const AddressRange linkLocal = AddressRange::parse(QStringLiteral("fe80::/10"));
    add(out, "Permit NDP type 133", kConnectV6, w, Action::permit, ndp(133, AddressRange::parse(QStringLiteral("ff02::2"))));
    add(out, "Permit NDP type 134", kRecvAcceptV6, w, Action::permit, ndp(134, linkLocal));
    add(out, "Permit NDP type 135", kConnectV6, w, Action::permit, ndp(135));
    add(out, "Permit NDP type 135", kRecvAcceptV6, w, Action::permit, ndp(135));
    add(out, "Permit NDP type 136", kConnectV6, w, Action::permit, ndp(136));
    add(out, "Permit NDP type 136", kRecvAcceptV6, w, Action::permit, ndp(136));
    add(out, "Permit NDP type 137", kRecvAcceptV6, w, Action::permit, ndp(137, linkLocal));
}

void blockDNS(QList<Filter> &out, const QList<QHostAddress> &servers, quint8 allow, quint8 deny)
{
    // With equal weights the adding order would decide, and the blocks are added first, so the
    // servers would never be reached. The check comes before the first add, so on an error the
    // list is unchanged.
    if (allow <= deny)
        throw FirewallError(QStringLiteral("The allow weight must be greater than the deny weight"));
    add(out, "Block DNS outbound (IPv4)", kConnectV4, deny, Action::block, dnsConditions());
    add(out, "Block DNS inbound (IPv4)", kRecvAcceptV4, deny, Action::block, dnsConditions());
    add(out, "Block DNS outbound (IPv6)", kConnectV6, deny, Action::block, dnsConditions());
    add(out, "Block DNS inbound (IPv6)", kRecvAcceptV6, deny, Action::block, dnsConditions());
    // The permit may only be added with at least one server: an empty address list would match
    // every remote address and open DNS to all. With no servers of either version just the four
    // blocks remain.
    if (const auto v4 = serversOf(servers, IpVersion::v4); !v4.isEmpty()) {
        Conditions c = dnsConditions();
        c.remoteAddresses = v4;
        add(out, "Allow DNS outbound (IPv4)", kConnectV4, allow, Action::permit, c);
        add(out, "Allow DNS inbound (IPv4)", kRecvAcceptV4, allow, Action::permit, c);
    }
    if (const auto v6 = serversOf(servers, IpVersion::v6); !v6.isEmpty()) {
        Conditions c = dnsConditions();
        c.remoteAddresses = v6;
        add(out, "Allow DNS outbound (IPv6)", kConnectV6, allow, Action::permit, c);
        add(out, "Allow DNS inbound (IPv6)", kRecvAcceptV6, allow, Action::permit, c);
    }
}

void addLANFilters(QList<Filter> &out)
{
    add(out, "Block DNS outside the tunnel (IPv4)", kConnectV4, kKsBlockDNSWeight, Action::block, dnsConditions());
    add(out, "Block DNS outside the tunnel (IPv6)", kConnectV6, kKsBlockDNSWeight, Action::block, dnsConditions());
    Conditions v4;
    // The remote end is the peer in both directions, so the same ranges serve the outbound and the
    // inbound filter.
    v4.remoteAddresses = lanV4Ranges();
    add(out, "Permit outbound to the local network (IPv4)", kConnectV4, kKsLANWeight, Action::permit, v4);
    add(out, "Permit inbound from the local network (IPv4)", kRecvAcceptV4, kKsLANWeight, Action::permit, v4);
    Conditions v6;
    v6.remoteAddresses = lanV6Ranges();
    add(out, "Permit outbound to the local network (IPv6)", kConnectV6, kKsLANWeight, Action::permit, v6);
    add(out, "Permit inbound from the local network (IPv6)", kRecvAcceptV6, kKsLANWeight, Action::permit, v6);
}

// The catch-all for what no other filter has decided. Its weight has to be below that of every
// permit in the set, or those permits lose their effect.
void blockAll(QList<Filter> &out, quint8 w)
{
    add(out, "Block all outbound (IPv4)", kConnectV4, w, Action::block);
    add(out, "Block all inbound (IPv4)", kRecvAcceptV4, w, Action::block);
    add(out, "Block all outbound (IPv6)", kConnectV6, w, Action::block);
    add(out, "Block all inbound (IPv6)", kRecvAcceptV6, w, Action::block);
}

void permitDNSIPv6(QList<Filter> &out, quint8 w, const QList<QHostAddress> &servers)
{
    const auto v6 = serversOf(servers, IpVersion::v6);
    // Returning early is what keeps this narrow: with an empty address list the permits would let
    // DNS through to any IPv6 server.
    if (v6.isEmpty())
        return;
    Conditions c = dnsConditions();
    c.remoteAddresses = v6;
    add(out, "Permit DNS to the system DNS policy (IPv6 guard)", kConnectV6, w, Action::permit, c);
    add(out, "Permit DNS from the system DNS policy (IPv6 guard)", kRecvAcceptV6, w, Action::permit, c);
}

// In contrast to addLANFilters this adds no DNS block, so within this set local IPv6 resolvers
// stay reachable.
void permitLANIPv6(QList<Filter> &out, quint8 w)
{
    Conditions c;
    c.remoteAddresses = lanV6Ranges();
    add(out, "Permit outbound to the local network (IPv6 guard)", kConnectV6, w, Action::permit, c);
    add(out, "Permit inbound from the local network (IPv6 guard)", kRecvAcceptV6, w, Action::permit, c);
}

// Covers the IPv6 layers only. IPv4 packets meet no block in the guard that uses this.
void blockIPv6(QList<Filter> &out, quint8 w)
{
    add(out, "Block all outbound (IPv6 guard)", kConnectV6, w, Action::block);
    add(out, "Block all inbound (IPv6 guard)", kRecvAcceptV6, w, Action::block);
}

// Into the tunnel anything may go; out of it only the replies of flows that
// went in: a flow the far end opens would otherwise be routed on to the
// local network (and to the uplink beyond).
void permitTunForwarding(QList<Filter> &out, quint8 w, const QString &tunnel)
{
    Conditions into;
    into.interfaces = {tunnel};
    Conditions from;
    from.arrivalInterfaces = {tunnel};
    // Narrows the second permit to answers. A container's request leaves by the tunnel and matches
    // the first condition, its answer arrives by the tunnel as a reply and matches this one. A
    // packet from the tunnel that opens a flow matches neither, unless it would leave by the
    // tunnel again.
    from.replies = true;
    add(out, "Permit forwarded IPv4 traffic into TUN", kForwardV4, w, Action::permit, into);
    add(out, "Permit forwarded IPv4 traffic from TUN", kForwardV4, w, Action::permit, from);
    add(out, "Permit forwarded IPv6 traffic into TUN", kForwardV6, w, Action::permit, into);
    add(out, "Permit forwarded IPv6 traffic from TUN", kForwardV6, w, Action::permit, from);
}

// The forwarding twin of blockDNS, with one layer per IP version in place of an outbound and an
// inbound one. The weight rule is the same, and is again checked before anything is added.
void blockDNSForwarding(QList<Filter> &out, const QList<QHostAddress> &servers, quint8 allow, quint8 deny)
{
    if (allow <= deny)
        throw FirewallError(QStringLiteral("The allow weight must be greater than the deny weight"));
    add(out, "Block forwarded DNS (IPv4)", kForwardV4, deny, Action::block, dnsConditions());
    add(out, "Block forwarded DNS (IPv6)", kForwardV6, deny, Action::block, dnsConditions());
    // As in blockDNS, no servers must mean no permit, because an empty address list matches all
    // destinations.
    if (const auto v4 = serversOf(servers, IpVersion::v4); !v4.isEmpty()) {
        Conditions c = dnsConditions();
        c.remoteAddresses = v4;
        add(out, "Allow forwarded DNS (IPv4)", kForwardV4, allow, Action::permit, c);
    }
    if (const auto v6 = serversOf(servers, IpVersion::v6); !v6.isEmpty()) {
        Conditions c = dnsConditions();
        c.remoteAddresses = v6;
        add(out, "Allow forwarded DNS (IPv6)", kForwardV6, allow, Action::permit, c);
    }
}

// New flows from the tunnel, above the local network's permit (the far
// end's addresses may well be local ones).
void blockNewFromTunnel(QList<Filter> &out, quint8 w, const QString &tunnel, bool v4)
{
    // The condition fits every packet that arrives by the tunnel, replies included. Replies get
    // through only because permitTunForwarding permits them in the same set, and that permit has
    // to carry the higher weight.
    Conditions c;
    c.arrivalInterfaces = {tunnel};
    // The IPv6 filter is added in either case; the flag only decides about the IPv4 one.
    if (v4)
        add(out, "Block forwarded new flows from TUN (IPv4)", kForwardV4, w, Action::block, c);
    add(out, "Block forwarded new flows from TUN (IPv6)", kForwardV6, w, Action::block, c);
}

void addLANForwarding(QList<Filter> &out, const QString &tunnel)
{
    blockNewFromTunnel(out, kKsBlockDNSWeight, tunnel, true);
    add(out, "Block forwarded DNS outside the tunnel (IPv4)", kForwardV4, kKsBlockDNSWeight, Action::block, dnsConditions());
    add(out, "Block forwarded DNS outside the tunnel (IPv6)", kForwardV6, kKsBlockDNSWeight, Action::block, dnsConditions());
    Conditions v4;
    v4.localAddresses = lanV4Ranges();
    v4.remoteAddresses = lanV4Ranges();
    add(out, "Permit forwarded traffic within the local network (IPv4)", kForwardV4, kKsLANWeight, Action::permit, v4);
    Conditions v6;
    v6.localAddresses = lanV6Ranges();
    v6.remoteAddresses = lanV6Ranges();
    add(out, "Permit forwarded traffic within the local network (IPv6)", kForwardV6, kKsLANWeight, Action::permit, v6);
}

void blockAllForwarding(QList<Filter> &out, quint8 w)
{
    add(out, "Block all forwarded (IPv4)", kForwardV4, w, Action::block);
    add(out, "Block all forwarded (IPv6)", kForwardV6, w, Action::block);
}

// For forwarded traffic the remote end is the destination, so this permits queries on their way to
// the policy servers. With no IPv6 servers nothing is added, for the same reason as in
// permitDNSIPv6.
void permitDNSIPv6Forwarding(QList<Filter> &out, quint8 w, const QList<QHostAddress> &servers)
{
    const auto v6 = serversOf(servers, IpVersion::v6);
    if (v6.isEmpty())
        return;
    Conditions c = dnsConditions();
    c.remoteAddresses = v6;
    add(out, "Permit forwarded DNS to the system DNS policy (IPv6 guard)", kForwardV6, w, Action::permit, c);
}

void permitLANIPv6Forwarding(QList<Filter> &out, quint8 w)
{
    Conditions c;
    // Source and destination are both limited, as in addLANForwarding, so being routed by this
    // machine doesn't open a way from the local network to outside addresses.
    c.localAddresses = lanV6Ranges();
    c.remoteAddresses = lanV6Ranges();
    add(out, "Permit forwarded traffic within the local network (IPv6 guard)", kForwardV6, w, Action::permit, c);
}

void blockIPv6Forwarding(QList<Filter> &out, quint8 w)
{
    add(out, "Block all forwarded (IPv6 guard)", kForwardV6, w, Action::block);
}

// Permits the known exceptions and blocks the rest, first for the machine's own traffic, then for
// what it forwards. Filters that share a weight constant here all have the same action, so the
// order of the calls doesn't change a verdict while the constants differ. Keep that in mind when
// adding a filter to an existing weight.
FilterSet killSwitchSet(const KillSwitchPlan &plan)
{
    FilterSet set{QString::fromLatin1(kKillSwitchSet), {}};
    for (const ProgramMark &p : plan.programs)
        permitProgram(set.filters, p, kKsProgramWeight);
    permitLoopback(set.filters, kKsLoopbackWeight);
    permitTunInterface(set.filters, kKsTunnelWeight, plan.tunnel);
    permitDHCPIPv4(set.filters, kKsTunnelWeight);
    permitDHCPIPv6(set.filters, kKsTunnelWeight);
    permitNdp(set.filters, kKsTunnelWeight);
    // Without policy servers no separate DNS filters are needed: DNS outside the tunnel falls to
    // the final block, and addLANFilters brings its own DNS block when the local network is open.
    if (!plan.policyServers.isEmpty())
        blockDNS(set.filters, plan.policyServers, kKsPolicyDNSWeight, kKsBlockDNSWeight);
    if (plan.allowLAN)
        addLANFilters(set.filters);
    blockAll(set.filters, kKsBlockAllWeight);
    // What this machine routes for others leaves only by the tunnel, with
    // the same exceptions as its own traffic.
    permitTunForwarding(set.filters, kKsTunnelWeight, plan.tunnel);
    if (!plan.policyServers.isEmpty())
        blockDNSForwarding(set.filters, plan.policyServers, kKsPolicyDNSWeight, kKsBlockDNSWeight);
    if (plan.allowLAN)
        addLANForwarding(set.filters, plan.tunnel);
    blockAllForwarding(set.filters, kKsBlockAllWeight);
    return set;
}

// Blocks nothing but DNS. There is no catch-all, so other traffic either meets one of the permits
// or gets no decision from this set.
FilterSet dnsGuardSet(const QString &tunnel, std::optional<ProgramMark> openVPN, const QList<QHostAddress> &policyServers)
{
    FilterSet set{QString::fromLatin1(kDNSGuardSet), {}};
    if (openVPN)
        permitProgram(set.filters, *openVPN, kDnsGuardTunnelWeight);
    permitTunInterface(set.filters, kDnsGuardTunnelWeight, tunnel);
    permitLoopback(set.filters, kDnsGuardLoopbackWeight);
    // Called even without policy servers, unlike in the kill switch, because here nothing else
    // would stop DNS. An empty list leaves the blocks alone, and DNS then passes only by the
    // tunnel, by loopback or with the OpenVPN mark.
    blockDNS(set.filters, policyServers, kDnsGuardAllowWeight, kDnsGuardDenyWeight);
    permitTunForwarding(set.filters, kDnsGuardTunnelWeight, tunnel);
    blockDNSForwarding(set.filters, policyServers, kDnsGuardAllowWeight, kDnsGuardDenyWeight);
    return set;
}

// Blocks IPv6 outside the tunnel and leaves IPv4 undecided or permitted. Local IPv6 traffic is let
// through unconditionally, with no switch like the kill switch's allowLAN.
FilterSet ipv6GuardSet(const QString &tunnel, const QList<ProgramMark> &programs, const QList<QHostAddress> &policyServers)
{
    FilterSet set{QString::fromLatin1(kIPv6GuardSet), {}};
    for (const ProgramMark &p : programs)
        permitProgram(set.filters, p, kV6GuardProgramWeight);
    permitLoopback(set.filters, kV6GuardLoopbackWeight);
    permitTunInterface(set.filters, kV6GuardTunnelWeight, tunnel);
    permitDHCPIPv6(set.filters, kV6GuardTunnelWeight);
    permitNdp(set.filters, kV6GuardTunnelWeight);
    permitDNSIPv6(set.filters, kV6GuardTunnelWeight, policyServers);
    permitLANIPv6(set.filters, kV6GuardLANWeight);
    blockIPv6(set.filters, kV6GuardBlockWeight);
    permitTunForwarding(set.filters, kV6GuardTunnelWeight, tunnel);
    permitDNSIPv6Forwarding(set.filters, kV6GuardTunnelWeight, policyServers);
    // False leaves out the IPv4 block, since this set must not stop IPv4. The weight has to lie
    // between the tunnel's and the local network's: below the first so that replies pass, above
    // the second so that a far end with a local address can't open flows into the local network.
    blockNewFromTunnel(set.filters, kV6GuardNewFromTunnelWeight, tunnel, false);
    permitLANIPv6Forwarding(set.filters, kV6GuardLANWeight);
    blockIPv6Forwarding(set.filters, kV6GuardBlockWeight);
    return set;
}

} // namespace lumaris::helper::firewall
