/*
 * Asks the kernel for its links and routes with netlink dump requests and turns the binary answers
 * into NetLink and NetRoute values. Each read opens its own NetlinkSocket, whose dump() sends one
 * request and passes the answer messages to a callback until the kernel marks the end. The
 * callback splits a message into its fixed part and its attributes, and small helpers turn those
 * into text. readRoutes() first calls readLinks(), since a route names its output device only by
 * index.
 */
#include "route_netlink.h"

#include "common/helper_error.h"

#include <QByteArray>
#include <QHash>
#include <QHostAddress>

#include <cerrno>
#include <cstring>

#include <arpa/inet.h>
#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace lumaris::helper::adapter {

namespace {

// The kernel answers a dump at once; the bound only keeps a wedged kernel
// from holding a start.
constexpr int kReplyTimeoutSeconds = 2;
constexpr const char kWhat[] = "rtnetlink";

class NetlinkSocket {
public:
    NetlinkSocket() : m_fd(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE))
    {
        // A throw from the constructor means the destructor never runs, so close() is not called
        // on -1.
        if (m_fd < 0)
            throw SystemError(QStringLiteral("socket"), QString::fromLatin1(kWhat), errno);
        // The limit holds for each recv() and not for the dump as a whole. When it runs out,
        // recv() fails and dump() raises.
        timeval limit{kReplyTimeoutSeconds, 0};
        ::setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    }
    ~NetlinkSocket() { ::close(m_fd); }
    // The object owns its descriptor; a copy would close it a second time.
    NetlinkSocket(const NetlinkSocket &) = delete;
    NetlinkSocket &operator=(const NetlinkSocket &) = delete;

    // Sends one dump request and hands each answer message to `take`.
    template <class Take> void dump(quint16 type, const void *request, size_t length, Take take)
    {
        // Header and request in one buffer: a 12-byte rtmsg after the 16-byte header gives a
        // length of 28. The zero fill leaves the header's port id at 0.
        QByteArray message(int(NLMSG_LENGTH(length)), '\0');
        auto *header = reinterpret_cast<nlmsghdr *>(message.data());
        header->nlmsg_len = quint32(message.size());
        header->nlmsg_type = type;
        header->nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
        // Answers carry the number of their request, which is how the loop below tells them from
        // other messages.
        header->nlmsg_seq = ++m_seq;
        std::memcpy(NLMSG_DATA(header), request, length);
        sockaddr_nl kernel{};
        kernel.nl_family = AF_NETLINK;
        if (::sendto(m_fd, message.constData(), size_t(message.size()), 0, reinterpret_cast<sockaddr *>(&kernel),
                     sizeof kernel)
            < 0)
            throw SystemError(QStringLiteral("send"), QString::fromLatin1(kWhat), errno);

        QByteArray buffer(64 * 1024, '\0');
        // A dump can span many datagrams, and one datagram many messages. Only NLMSG_DONE ends it
        // well; running out of messages in the buffer just means another recv().
        for (;;) {
            const ssize_t n = ::recv(m_fd, buffer.data(), size_t(buffer.size()), 0);
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                throw SystemError(QStringLiteral("recv"), QString::fromLatin1(kWhat), errno);
            }
            int left = int(n);
            for (auto *h = reinterpret_cast<const nlmsghdr *>(buffer.constData()); NLMSG_OK(h, left);
                 h = NLMSG_NEXT(h, left)) {
                if (h->nlmsg_seq != m_seq)
                    continue;
                if (h->nlmsg_type == NLMSG_DONE)
                    return;
                if (h->nlmsg_type == NLMSG_ERROR) {
                    const auto *e = static_cast<const nlmsgerr *>(NLMSG_DATA(h));
                    // The kernel sends the error number negated, so -1 becomes EPERM. An error of
                    // 0 is an acknowledgement, which is no answer to a dump, and is raised as EIO.
                    throw SystemError(QStringLiteral("dump"), QString::fromLatin1(kWhat), e->error ? -e->error : EIO);
                }
                take(h);
            }
        }
    }

private:
    int m_fd;
    quint32 m_seq = 0;
};

// The attributes that follow a message's fixed part, by type.
template <class Fixed> QHash<int, QByteArray> attributesOf(const nlmsghdr *h)
{
    // The values are copies, so they outlive the receive buffer. When a type occurs twice, the
    // later one replaces the earlier.
    QHash<int, QByteArray> out;
    const auto *fixed = static_cast<const Fixed *>(NLMSG_DATA(h));
    // What remains after the fixed part: a 52-byte route message less 16 for the header and 12 for
    // rtmsg leaves 24, room for three attributes of 8 bytes. RTA_OK stops the walk at an attribute
    // that would run past this.
    int left = int(h->nlmsg_len) - int(NLMSG_LENGTH(sizeof(Fixed)));
    for (auto *a = reinterpret_cast<const rtattr *>(reinterpret_cast<const char *>(fixed) + NLMSG_ALIGN(sizeof(Fixed)));
         RTA_OK(a, left); a = RTA_NEXT(a, left))
        out.insert(a->rta_type & NLA_TYPE_MASK, QByteArray(static_cast<const char *>(RTA_DATA(a)), int(RTA_PAYLOAD(a))));
    return out;
}

QString cString(const QByteArray &bytes)
{
    // The kernel ends its strings with a NUL inside the payload, which must not become part of the
    // text. Bytes without one are taken whole.
    const qsizetype end = bytes.indexOf('\0');
    return QString::fromUtf8(end < 0 ? bytes : bytes.left(end));
}

quint32 u32(const QByteArray &bytes)
{
    quint32 v = 0;
    // Too few bytes, or an attribute that was absent, give 0. The copy avoids reading through a
    // pointer that may not be aligned.
    if (bytes.size() >= int(sizeof v))
        std::memcpy(&v, bytes.constData(), sizeof v);
    return v;
}

QString addressText(int family, const QByteArray &bytes)
{
    if (family == AF_INET && bytes.size() == 4) {
        quint32 v = 0;
        std::memcpy(&v, bytes.constData(), 4);
        return QHostAddress(ntohl(v)).toString();
    }
    if (family == AF_INET6 && bytes.size() == 16)
        return QHostAddress(reinterpret_cast<const quint8 *>(bytes.constData())).toString();
    // A missing attribute arrives here as empty bytes, so a route without a gateway gets an empty
    // text and not an error.
    return {};
}

// Names as iproute2 prints them (its default tables of names).
QString tableName(quint32 table)
{
    switch (table) {
    case RT_TABLE_MAIN: return {};
    case RT_TABLE_LOCAL: return QStringLiteral("local");
    case RT_TABLE_DEFAULT: return QStringLiteral("default");
    default: return QString::number(table);
    }
}

QString protocolName(quint8 protocol)
{
    switch (protocol) {
    case RTPROT_BOOT: return {};
    case RTPROT_UNSPEC: return QStringLiteral("unspec");
    case RTPROT_REDIRECT: return QStringLiteral("redirect");
    case RTPROT_KERNEL: return QStringLiteral("kernel");
    case RTPROT_STATIC: return QStringLiteral("static");
    case RTPROT_DHCP: return QStringLiteral("dhcp");
    default: return QString::number(protocol);
    }
}

// Unlike the two above, the common case is spelled out: unicast is never left empty.
QString typeName(quint8 type)
{
    switch (type) {
    case RTN_UNICAST: return QStringLiteral("unicast");
    case RTN_LOCAL: return QStringLiteral("local");
    case RTN_BROADCAST: return QStringLiteral("broadcast");
    case RTN_ANYCAST: return QStringLiteral("anycast");
    case RTN_MULTICAST: return QStringLiteral("multicast");
    case RTN_BLACKHOLE: return QStringLiteral("blackhole");
    case RTN_UNREACHABLE: return QStringLiteral("unreachable");
    case RTN_PROHIBIT: return QStringLiteral("prohibit");
    case RTN_THROW: return QStringLiteral("throw");
    default: return QString::number(type);
    }
}

} // namespace

std::vector<NetLink> readLinks()
{
    NetlinkSocket socket;
    ifinfomsg request{};
    request.ifi_family = AF_UNSPEC;
    std::vector<NetLink> links;
    socket.dump(RTM_GETLINK, &request, sizeof request, [&links](const nlmsghdr *h) {
        if (h->nlmsg_type != RTM_NEWLINK)
            return;
        const auto *info = static_cast<const ifinfomsg *>(NLMSG_DATA(h));
        const auto attributes = attributesOf<ifinfomsg>(h);
        NetLink link;
        link.index = info->ifi_index;
        link.name = cString(attributes.value(IFLA_IFNAME));
        // The kind sits nested in IFLA_LINKINFO.
        const QByteArray linkInfo = attributes.value(IFLA_LINKINFO);
        int left = int(linkInfo.size());
        // Kept until the loop ends, because its contents can be read only once the kind is known,
        // and the loop relies on no order between the two.
        QByteArray infoData;
        for (auto *a = reinterpret_cast<const rtattr *>(linkInfo.constData()); RTA_OK(a, left); a = RTA_NEXT(a, left)) {
            if ((a->rta_type & NLA_TYPE_MASK) == IFLA_INFO_KIND)
                link.kind = cString(QByteArray(static_cast<const char *>(RTA_DATA(a)), int(RTA_PAYLOAD(a))));
            else if ((a->rta_type & NLA_TYPE_MASK) == IFLA_INFO_DATA)
                infoData = QByteArray(static_cast<const char *>(RTA_DATA(a)), int(RTA_PAYLOAD(a)));
        }
        // A tun device names its owner and group only when it has them.
        if (link.kind == QLatin1String("tun")) {
            int dataLeft = int(infoData.size());
            for (auto *a = reinterpret_cast<const rtattr *>(infoData.constData()); RTA_OK(a, dataLeft);
                 a = RTA_NEXT(a, dataLeft)) {
                // A payload shorter than four bytes is passed over, so the copy below never reads
                // beyond it. The owner or group then stays unset, which differs from an id of 0,
                // root.
                if (RTA_PAYLOAD(a) < sizeof(quint32))
                    continue;
                quint32 id = 0;
                std::memcpy(&id, RTA_DATA(a), sizeof id);
                if ((a->rta_type & NLA_TYPE_MASK) == IFLA_TUN_OWNER)
                    link.tunOwner = id;
                else if ((a->rta_type & NLA_TYPE_MASK) == IFLA_TUN_GROUP)
                    link.tunGroup = id;
            }
        }
        links.push_back(std::move(link));
    });
    return links;
}

std::vector<NetRoute> readRoutes(int family)
{
    // Anything but 6 is read as IPv4.
    const int af = family == 6 ? AF_INET6 : AF_INET;
    const int hostLength = af == AF_INET6 ? 128 : 32;
    QHash<int, QString> names;
    // Read before the routes, in a dump of its own: a link that appears in between has no name
    // here and shows as "if7" for index 7.
    for (const NetLink &l : readLinks())
        names.insert(l.index, l.name);

    NetlinkSocket socket;
    rtmsg request{};
    request.rtm_family = quint8(af);
    std::vector<NetRoute> routes;
    socket.dump(RTM_GETROUTE, &request, sizeof request, [&](const nlmsghdr *h) {
        if (h->nlmsg_type != RTM_NEWROUTE)
            return;
        const auto *r = static_cast<const rtmsg *>(NLMSG_DATA(h));
        // Cloned entries are cached results of lookups, not configured routes.
        if (r->rtm_family != af || (r->rtm_flags & RTM_F_CLONED))
            return;
        const auto attributes = attributesOf<rtmsg>(h);
        NetRoute route;
        route.family = family == 6 ? 6 : 4;
        route.type = typeName(r->rtm_type);
        if (attributes.contains(RTA_DST)) {
            route.dst = addressText(af, attributes.value(RTA_DST));
            if (r->rtm_dst_len != hostLength)
                route.dst += QLatin1Char('/') + QString::number(r->rtm_dst_len);
        } else {
            // The kernel leaves the destination out when it is all zeros. Length 0 is the default
            // route; any other length keeps its number, as in "0/8".
            route.dst = r->rtm_dst_len == 0 ? QStringLiteral("default") : QStringLiteral("0/%1").arg(r->rtm_dst_len);
        }
        route.gateway = addressText(af, attributes.value(RTA_GATEWAY));
        if (attributes.contains(RTA_OIF))
            route.dev = names.value(int(u32(attributes.value(RTA_OIF))),
                                    QStringLiteral("if%1").arg(u32(attributes.value(RTA_OIF))));
        // rtm_table has only eight bits, so a table such as 1000 is given in full only by the
        // attribute, which therefore goes first.
        route.table = tableName(attributes.contains(RTA_TABLE) ? u32(attributes.value(RTA_TABLE)) : r->rtm_table);
        route.protocol = protocolName(r->rtm_protocol);
        routes.push_back(std::move(route));
    });
    return routes;
}

} // namespace lumaris::helper::adapter
