/*
 * Turns the machine's interfaces into one cached answer about which interface and source address
 * to use outside the tunnel. A call to current() either joins the kept scan or starts a new one.
 * The scan lists the interfaces, runs each through candidate(), which filters it and asks the
 * routing table, and leaves the choice to pickUplink(). Callers share the result through a future,
 * and forget() or a failed scan empties the cache so that the next call looks again.
 */
#include "uplink_chooser.h"

#include <lumaris_base/log.h>

#include <QNetworkInterface>

namespace lumaris::app {
namespace {

const Logger kUplinkChooserLog(QStringLiteral("app.bypass"));

// Entries must be lower case, because the interface name is lower-cased before the search. They
// match anywhere in the name, so "vmware" also finds "VMware Network Adapter".
const char *const kVirtualWords[] = {"lumaris", "tailscale", "zerotier", "wireguard", "openvpn", "vethernet",
                                     "hyper-v", "virtualbox", "vmware", "wsl", "bluetooth", "loopback"};

// Compares only what a socket would bind to. A change of metric alone counts as the same uplink
// and so writes no new log line.
bool sameUplink(const std::optional<Uplink> &a, const std::optional<Uplink> &b)
{
    if (!a || !b)
        return !a && !b;
    return a->index == b->index && a->address.toString() == b->address.toString();
}

} // namespace

QList<NetworkInterfaceInfo> systemInterfaces()
{
    QList<NetworkInterfaceInfo> out;
    for (const QNetworkInterface &i : QNetworkInterface::allInterfaces()) {
        if (!i.flags().testFlag(QNetworkInterface::IsUp) || i.flags().testFlag(QNetworkInterface::IsLoopBack))
            continue;
        NetworkInterfaceInfo info{i.index(), i.name(), {}};
        for (const QNetworkAddressEntry &entry : i.addressEntries()) {
            const QHostAddress ip = entry.ip();
            if (!ip.isLoopback() && !ip.isLinkLocal())
                info.addresses << ip;
        }
        // An interface left with nothing but loopback or link-local addresses is dropped here.
        if (!info.addresses.isEmpty())
            out << info;
    }
    return out;
}

bool isVirtualAdapterName(const QString &name)
{
    const QString lower = name.toLower();
    for (const char *word : kVirtualWords)
        if (lower.contains(QLatin1String(word)))
            return true;
    return false;
}

std::optional<Uplink> pickUplink(const QList<Uplink> &candidates)
{
    std::optional<Uplink> best;
    for (const Uplink &c : candidates) {
        // The strict comparison keeps the earlier candidate on an ordinary tie. With "wsl0" at
        // metric 100 followed by "eth0" at 100, the second clause lets "eth0" replace it; in the
        // reverse order "eth0" simply stays.
        if (!best || c.metric < best->metric
            || (c.metric == best->metric && isVirtualAdapterName(best->name) && !isVirtualAdapterName(c.name)))
            best = c;
    }
    return best;
}

bool isUsableIpv4(const QHostAddress &address)
{
    return address.protocol() == QAbstractSocket::IPv4Protocol && !address.isLoopback() && !address.isLinkLocal()
        && !address.toString().startsWith(QStringLiteral("169.254."));
}

QHostAddress UplinkChooser::routeDestination()
{
    return QHostAddress(QStringLiteral("9.9.9.9"));
}

UplinkChooser::UplinkChooser(std::unique_ptr<RouteTable> routes, InterfaceLister interfaces, Clock &clock)
    : m_routes(std::move(routes)), m_interfaces(std::move(interfaces)), m_clock(&clock)
{
}

void UplinkChooser::forget()
{
    // Callers already waiting keep their own copy of the future and still get that scan's result;
    // only later calls start afresh.
    m_scan.reset();
}

QCoro::Task<std::optional<Uplink>> UplinkChooser::current()
{
    // A sleep of the machine counts: the network may be another after it.
    const BootTime now = m_clock->bootNow();
    SharedFuture<std::optional<Uplink>> shared;
    // The age runs from the start of the scan, and at exactly 5 s a new one begins.
    if (m_scan && now - m_scan->started < kCacheTime) {
        shared = m_scan->result;
    } else {
        const quint64 id = ++m_scanSeq;
        shared = SharedFuture<std::optional<Uplink>>::fromTask(scan());
        m_scan = Scan{now, shared, id};
        // A scan that fails is not kept, so the next call scans again.
        shared.onReady([this, id, shared] {
            // The id stops a late failure of an older scan from dropping a newer one stored after
            // forget() or after the cache time ran out.
            if (shared.hasError() && m_scan && m_scan->id == id)
                m_scan.reset();
        });
    }
    co_return co_await shared;
}

QCoro::Task<std::optional<Uplink>> UplinkChooser::scan()
{
    QList<Uplink> candidates;
    const QList<NetworkInterfaceInfo> interfaces = m_interfaces();
    // An exception from the routing table ends the whole scan, not just this candidate, and
    // reaches everyone who shares the future.
    for (const NetworkInterfaceInfo &i : interfaces)
        if (auto c = candidate(i))
            candidates << *c;
    const std::optional<Uplink> chosen = pickUplink(candidates);
    // Both none counts as the same, so the app's first scan logs only when
    // it finds an uplink.
    if (!sameUplink(chosen, m_lastLogged)) {
        if (chosen)
            kUplinkChooserLog.info(QStringLiteral("uplink %1#%2 %3 metric %4")
                          .arg(chosen->name)
                          .arg(chosen->index)
                          .arg(chosen->address.toString())
                          .arg(chosen->metric));
        else
            kUplinkChooserLog.info(QStringLiteral("no uplink outside the tunnel"));
    }
    m_lastLogged = chosen;
    co_return chosen;
}

std::optional<Uplink> UplinkChooser::candidate(const NetworkInterfaceInfo &interface)
{
    // The tunnel's own adapter must never be chosen, or traffic meant to go around the tunnel
    // would go into it.
    if (interface.name.compare(QLatin1String(kTunnelAdapterName), Qt::CaseInsensitive) == 0)
        return std::nullopt;
    // Qt reports index 0 when it cannot determine one, and the route lookup needs a real index.
    if (interface.index <= 0)
        return std::nullopt;
    QStringList own;
    for (const QHostAddress &a : interface.addresses)
        if (isUsableIpv4(a))
            own << a.toString();
    if (own.isEmpty())
        return std::nullopt;
    const std::optional<RouteChoice> choice = m_routes->bestRoute(interface.index, routeDestination());
    if (!choice)
        return std::nullopt;
    // The route may name a source that belongs to another interface. Only an address found in this
    // interface's own list is accepted, and it is the route's source, not the first listed
    // address, that goes into the uplink.
    if (isUsableIpv4(choice->source) && own.contains(choice->source.toString()))
        return Uplink{interface.index, choice->metric, interface.name, choice->source};
    kUplinkChooserLog.warning(QStringLiteral("uplink %1#%2: Windows would send from %3, not one of its own addresses; skipped")
                     .arg(interface.name)
                     .arg(interface.index)
                     .arg(choice->source.toString()));
    return std::nullopt;
}

} // namespace lumaris::app
