#pragma once
// The kernel's interface and route tables read straight over rtnetlink (the
// tables `ip link show` and `ip route show table all` print). A start asks
// them on its way to OpenVPN, where starting the `ip` program each time
// costs more than everything else the helper does there.

#include <QString>

#include <optional>

#include <vector>

namespace lumaris::helper::adapter {

struct NetLink {
    int index = 0;
    QString name;
    QString kind; // the driver's link kind ("tun", "veth", ...); empty when it names none
    // A tun device's owner and group, when it was given one ("mktun" with
    // "user", "ip tuntap add ... user"): they may attach to it without root.
    std::optional<quint32> tunOwner;
    std::optional<quint32> tunGroup;
};

// One route as `ip -j route show table all` prints it.
struct NetRoute {
    int family = 4;
    QString type;     // "unicast", "local", "broadcast", ... (by the kernel's number otherwise)
    QString dst;      // "10.0.0.1" (a host route), "10.0.0.0/24", "default"
    QString gateway;  // empty when none
    QString dev;      // empty for a route without one output device (multipath)
    QString table;    // empty for main; "local", "default" or the number
    QString protocol; // empty for boot; "kernel", "static", ... or the number
};

// Every interface of the helper's network namespace. Raises SystemError
// when the kernel cannot be asked.
std::vector<NetLink> readLinks();

// Every route of one family (4 or 6) in all tables, cached clones left out.
// Raises SystemError when the kernel cannot be asked.
std::vector<NetRoute> readRoutes(int family);

} // namespace lumaris::helper::adapter
