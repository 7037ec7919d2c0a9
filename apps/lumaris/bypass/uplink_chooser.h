#pragma once
// The uplink: the physical interface that carries traffic outside the
// tunnel, and the source address the way around the tunnel binds to. The
// chooser lists the interfaces, skips the tunnel adapter and anything
// without a usable IPv4 address, asks the routing table for each one's
// route to a fixed public address, keeps those whose route leaves from one
// of their own addresses, and picks the lowest metric, a physical adapter
// before a virtual one on a tie. A scan is reused for 5 s.

#include "route_table.h"

#include <lumaris_base/async.h>
#include <lumaris_base/clock.h>

#include <QHostAddress>
#include <QList>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

namespace lumaris::app {

struct Uplink {
    int index = 0;
    qint64 metric = 0;
    QString name;
    QHostAddress address;
};

// One interface as the platform lists it.
struct NetworkInterfaceInfo {
    int index = 0;
    QString name;
    QList<QHostAddress> addresses;
};

// Lists the machine's interfaces in the platform's order. Raises SocketError
// when they cannot be read.
using InterfaceLister = std::function<QList<NetworkInterfaceInfo>()>;

// The interfaces that are up, without loopback and link-local addresses.
QList<NetworkInterfaceInfo> systemInterfaces();

// True when the lower-cased name contains a word of a virtual adapter.
bool isVirtualAdapterName(const QString &name);
// The lowest metric; on a tie a physical name beats a virtual one, else the earlier wins.
std::optional<Uplink> pickUplink(const QList<Uplink> &candidates);
// IPv4, not loopback, not link-local.
bool isUsableIpv4(const QHostAddress &address);

class UplinkChooser {
public:
    static constexpr Duration kCacheTime = std::chrono::seconds(5);
    // The tunnel adapter's name (any letter case).
    static constexpr const char *kTunnelAdapterName = "Lumaris";
    // Only the routing decision for this public resolver's address is used;
    // nothing is ever sent to it.
    static QHostAddress routeDestination();

    UplinkChooser(std::unique_ptr<RouteTable> routes, InterfaceLister interfaces, Clock &clock = systemClock());

    // The uplink or none; concurrent callers within 5 s share one scan.
    // Raises SocketError from the lister and BypassUnavailable from the
    // routing table; a failed scan is not kept.
    QCoro::Task<std::optional<Uplink>> current();
    // Drops the kept scan (binding to the uplink failed).
    void forget();

private:
    QCoro::Task<std::optional<Uplink>> scan();
    std::optional<Uplink> candidate(const NetworkInterfaceInfo &interface);

    struct Scan {
        BootTime started;
        SharedFuture<std::optional<Uplink>> result;
        quint64 id = 0;
    };
    std::unique_ptr<RouteTable> m_routes;
    InterfaceLister m_interfaces;
    Clock *m_clock;
    std::optional<Scan> m_scan;
    quint64 m_scanSeq = 0;
    std::optional<Uplink> m_lastLogged;
};

} // namespace lumaris::app
