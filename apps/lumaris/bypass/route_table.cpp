/*
 * Asks the Linux kernel over rtnetlink how an IPv4 destination would be reached through one given
 * interface. bestRoute() puts two questions through askRoute(): the first returns the matching
 * routing table entry, for its type, interface and priority, and the second the resolved route,
 * for the source address. Each question opens its own socket, sends one RTM_GETROUTE and reads
 * until parseRoute() can turn the reply into a RouteAnswer. A kernel answer without a route is an
 * ordinary empty result, while a failing socket call throws BypassUnavailable.
 */
#include "route_table.h"

#include "bypass_errors.h"

#include <QScopeGuard>

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace lumaris::app {
namespace {

constexpr int kReceiveTimeoutMs = 1000;

// Reads errno, so it must be called straight after the failed call, before anything else can
// change it.
[[noreturn]] void unavailable(const char *what)
{
    throw BypassUnavailable(QStringLiteral("netlink: %1: %2").arg(QString::fromLatin1(what),
                                                                  QString::fromLocal8Bit(std::strerror(errno))));
}

// What one RTM_GETROUTE answer said.
struct RouteAnswer {
    // Stays false in a default RouteAnswer, which is how askRoute() returns "no route".
    bool found = false;
    unsigned char type = 0;
    std::optional<int> oif;
    bool multipathThrough = false; // a nexthop of a multipath route leaves through the interface
    qint64 priority = 0;
    std::optional<quint32> prefsrc; // network byte order
};

// Appends one attribute at the aligned end of the message and moves nlmsg_len past it. With a
// 16-byte header and a 12-byte rtmsg the message starts at 28; a 4-byte value takes 8 with its
// attribute header, giving 36 and then 44 after the second. An attribute that would exceed
// `capacity` is left out and the length stays as it was.
void addAttribute(nlmsghdr *header, size_t capacity, unsigned short type, const void *data, size_t length)
{
    const size_t at = NLMSG_ALIGN(header->nlmsg_len);
    const size_t total = RTA_LENGTH(length);
    if (at + RTA_ALIGN(total) > capacity)
        return;
    auto *rta = reinterpret_cast<rtattr *>(reinterpret_cast<char *>(header) + at);
    rta->rta_type = type;
    rta->rta_len = static_cast<unsigned short>(total);
    std::memcpy(RTA_DATA(rta), data, length);
    header->nlmsg_len = static_cast<__u32>(at + RTA_ALIGN(total));
}

// The caller must have checked that the message is long enough for an rtmsg. `index` matters only
// for multipath routes, whose interfaces are listed per nexthop instead of in RTA_OIF.
RouteAnswer parseRoute(const nlmsghdr *header, int index)
{
    RouteAnswer answer;
    const auto *rt = static_cast<const rtmsg *>(NLMSG_DATA(header));
    answer.found = true;
    answer.type = rt->rtm_type;
    // What remains after both headers is attributes: a 60-byte message leaves 60 - 28 = 32 bytes
    // to walk.
    int length = int(header->nlmsg_len) - int(NLMSG_LENGTH(sizeof(rtmsg)));
    for (auto *rta = RTM_RTA(rt); RTA_OK(rta, length); rta = RTA_NEXT(rta, length)) {
        const size_t payload = RTA_PAYLOAD(rta);
        switch (rta->rta_type) {
        case RTA_OIF:
            if (payload >= sizeof(int))
                answer.oif = *static_cast<const int *>(RTA_DATA(rta));
            break;
        // A route without this attribute keeps priority 0.
        case RTA_PRIORITY:
            if (payload >= sizeof(quint32))
                answer.priority = *static_cast<const quint32 *>(RTA_DATA(rta));
            break;
        case RTA_PREFSRC:
            if (payload >= sizeof(quint32))
                answer.prefsrc = *static_cast<const quint32 *>(RTA_DATA(rta));
            break;
        case RTA_MULTIPATH: {
            int left = int(payload);
            auto *nh = static_cast<const rtnexthop *>(RTA_DATA(rta));
            // Each nexthop states its own length. One shorter than its header could keep the loop
            // from advancing, and one longer than the rest would lead past the attribute, so
            // either ends the walk.
            while (left >= int(sizeof(rtnexthop)) && nh->rtnh_len >= sizeof(rtnexthop) && nh->rtnh_len <= left) {
                if (nh->rtnh_ifindex == index)
                    answer.multipathThrough = true;
                left -= RTNH_ALIGN(nh->rtnh_len);
                nh = RTNH_NEXT(nh);
            }
            break;
        }
        default:
            break;
        }
    }
    return answer;
}

// One RTM_GETROUTE for the destination through the interface. An answer
// of "no route" (an error from the kernel) gives found == false.
RouteAnswer askRoute(int index, quint32 destination, bool fibMatch)
{
    const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd < 0)
        unavailable("socket");
    auto closeSocket = qScopeGuard([fd] { ::close(fd); });
    timeval timeout{kReceiveTimeoutMs / 1000, (kReceiveTimeoutMs % 1000) * 1000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    // nl_pid stays 0, which lets the kernel assign the socket a port id of its own, so several
    // sockets can be open at once.
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    if (::bind(fd, reinterpret_cast<sockaddr *>(&local), sizeof local) != 0)
        unavailable("bind");

    // Aligned because netlink structs are laid over the bytes, and zeroed so that padding and
    // unset fields go out as 0. The 64 spare bytes hold the two attributes, which need 16.
    alignas(nlmsghdr) char request[NLMSG_SPACE(sizeof(rtmsg)) + 64] = {};
    auto *header = reinterpret_cast<nlmsghdr *>(request);
    header->nlmsg_len = NLMSG_LENGTH(sizeof(rtmsg));
    header->nlmsg_type = RTM_GETROUTE;
    header->nlmsg_flags = NLM_F_REQUEST;
    header->nlmsg_seq = 1;
    auto *rt = static_cast<rtmsg *>(NLMSG_DATA(header));
    rt->rtm_family = AF_INET;
    // All 32 bits count: the question is about this single host, not a network.
    rt->rtm_dst_len = 32;
    // With the flag the kernel returns the table entry that matched; without it, the route as
    // resolved for this destination.
    rt->rtm_flags = fibMatch ? RTM_F_FIB_MATCH : 0;
    addAttribute(header, sizeof request, RTA_DST, &destination, sizeof destination);
    const int oif = index;
    addAttribute(header, sizeof request, RTA_OIF, &oif, sizeof oif);

    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(fd, request, header->nlmsg_len, 0, reinterpret_cast<sockaddr *>(&kernel), sizeof kernel) < 0)
        unavailable("send");

    alignas(nlmsghdr) char reply[16384];
    for (;;) {
        const ssize_t received = ::recv(fd, reply, sizeof reply, 0);
        // A signal only restarts the wait. When the receive timeout passes, recv() fails as well
        // and ends in BypassUnavailable, so a silent kernel cannot block the caller forever.
        if (received < 0) {
            if (errno == EINTR)
                continue;
            unavailable("receive");
        }
        int left = int(received);
        for (auto *h = reinterpret_cast<nlmsghdr *>(reply); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
            // Only replies carrying the sequence number of the request count; if a datagram holds
            // none, the outer loop receives again.
            if (h->nlmsg_seq != 1)
                continue;
            if (h->nlmsg_type == NLMSG_ERROR)
                return {}; // no route (or an acknowledgement without one)
            if (h->nlmsg_type == RTM_NEWROUTE && h->nlmsg_len >= NLMSG_LENGTH(sizeof(rtmsg)))
                return parseRoute(h, index);
            if (h->nlmsg_type == NLMSG_DONE)
                return {};
        }
    }
}

} // namespace

std::optional<RouteChoice> NetlinkRouteTable::bestRoute(int index, const QHostAddress &destination)
{
    bool ok = false;
    const quint32 host = destination.toIPv4Address(&ok);
    // Covers a destination with no IPv4 form; interface indexes start at 1.
    if (!ok || index <= 0)
        return std::nullopt;
    // Route attributes carry addresses in network byte order, while QHostAddress works in host
    // order, hence the conversion here and back at the end.
    const quint32 wire = htonl(host);

    const RouteAnswer route = askRoute(index, wire, true);
    // Entries such as blackhole or unreachable also match a destination but deliver nothing, so
    // only unicast counts.
    if (!route.found || route.type != RTN_UNICAST)
        return std::nullopt;
    if (!(route.oif == index || route.multipathThrough))
        return std::nullopt; // the route leaves through another interface

    // The table entry names a source address only if one was configured on it, so the resolved
    // lookup is asked for the one the kernel would pick.
    const RouteAnswer lookup = askRoute(index, wire, false);
    if (!lookup.found || !lookup.prefsrc)
        return std::nullopt;
    return RouteChoice{route.priority, QHostAddress(ntohl(*lookup.prefsrc))};
}

} // namespace lumaris::app
