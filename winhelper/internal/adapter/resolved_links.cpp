/*
 * Sets DNS servers, domains and the default route of a network link in systemd-resolved over
 * D-Bus, and watches whether resolved is on the bus. Each request takes its connection from
 * connected(), which reopens it in the calling thread when it is down. The setters turn their
 * values into registered D-Bus types and go through call(), where a missing bus or an error reply
 * becomes an Error; present() answers false instead.
 */
#include "resolved_links.h"

#include <lumaris_base/errors.h>

#include <QCoro/QCoroDBusPendingCall>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusServiceWatcher>
#include <QHostAddress>
#include <QMetaType>

#include <atomic>
#include <sys/socket.h>

namespace lumaris::helper::adapter {

// The wire forms of SetLinkDNS's a(iay) and SetLinkDomains's a(sb).
struct BusAddress {
    qint32 family = AF_INET;
    QByteArray address;
};

} // namespace lumaris::helper::adapter

// The macro specialises a template in the global namespace, so the adapter namespace is closed
// around it.
Q_DECLARE_METATYPE(lumaris::helper::adapter::BusAddress)
Q_DECLARE_METATYPE(lumaris::helper::adapter::LinkDomain)

namespace lumaris::helper::adapter {

// The structure calls make the two fields one (iay) element; written bare, they would not match
// the a(iay) that SetLinkDNS takes.
QDBusArgument &operator<<(QDBusArgument &arg, const BusAddress &a)
{
    arg.beginStructure();
    arg << a.family << a.address;
    arg.endStructure();
    return arg;
}

// Nothing here reads an address back, but qDBusRegisterMetaType needs this operator too. The
// fields come in the order they were written.
const QDBusArgument &operator>>(const QDBusArgument &arg, BusAddress &a)
{
    arg.beginStructure();
    arg >> a.family >> a.address;
    arg.endStructure();
    return arg;
}

QDBusArgument &operator<<(QDBusArgument &arg, const LinkDomain &d)
{
    arg.beginStructure();
    arg << d.name << d.routingOnly;
    arg.endStructure();
    return arg;
}

const QDBusArgument &operator>>(const QDBusArgument &arg, LinkDomain &d)
{
    arg.beginStructure();
    arg >> d.name >> d.routingOnly;
    arg.endStructure();
    return arg;
}

namespace {

const QString kPath = QStringLiteral("/org/freedesktop/resolve1");
const QString kManager = QStringLiteral("org.freedesktop.resolve1.Manager");

void registerTypes()
{
    static const bool once = [] {
        qDBusRegisterMetaType<BusAddress>();
        qDBusRegisterMetaType<QList<BusAddress>>();
        qDBusRegisterMetaType<LinkDomain>();
        qDBusRegisterMetaType<QList<LinkDomain>>();
        return true;
    }();
    Q_UNUSED(once);
}

// Looks up the named connection and opens it only if it is down. The dead one is dropped first,
// since connectToBus would otherwise hand it back under that name. The result may still be
// unconnected, so callers check isConnected().
QDBusConnection connected(const QString &name)
{
    QDBusConnection bus(name);
    if (bus.isConnected())
        return bus;
    QDBusConnection::disconnectFromBus(name);
    return QDBusConnection::connectToBus(QDBusConnection::SystemBus, name);
}

} // namespace

BusResolvedLinks::BusResolvedLinks()
{
    static std::atomic<int> counter{0};
    // A name of its own keeps this connection apart from others in the process, so the destructor
    // can close it without cutting them off.
    m_name = QStringLiteral("lumaris-resolved-%1").arg(counter++);
    registerTypes();
}

BusResolvedLinks::~BusResolvedLinks()
{
    // The watcher listens on the named connection, so it goes before that is closed.
    m_watcher.reset();
    QDBusConnection::disconnectFromBus(m_name);
}

void BusResolvedLinks::watchOwner(std::function<void(bool present)> onChange)
{
    // The old callback is gone from here on, also when there is no bus and the method returns
    // without a new watch.
    m_watcher.reset();
    const QDBusConnection bus = connected(m_name);
    if (!bus.isConnected())
        return;
    m_watcher = std::make_unique<QDBusServiceWatcher>(QString::fromLatin1(kResolvedService), bus,
                                                      QDBusServiceWatcher::WatchForOwnerChange);
    QObject::connect(m_watcher.get(), &QDBusServiceWatcher::serviceOwnerChanged, m_watcher.get(),
                     [onChange = std::move(onChange)](const QString &, const QString &, const QString &owner) {
                         onChange(!owner.isEmpty());
                     });
}

void BusResolvedLinks::unwatchOwner() { m_watcher.reset(); }

QCoro::Task<bool> BusResolvedLinks::present()
{
    const QDBusConnection bus = connected(m_name);
    if (!bus.isConnected())
        co_return false;
    // The question goes to the bus daemon and not to resolved, so it can be answered, with false,
    // while resolved is not running.
    QDBusMessage ask = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
                                                      QStringLiteral("org.freedesktop.DBus"), QStringLiteral("NameHasOwner"));
    ask << QString::fromLatin1(kResolvedService);
    const QDBusMessage reply = co_await bus.asyncCall(ask, int(kResolvedCallTimeout.count()));
    co_return reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty() && reply.arguments().front().toBool();
}

QCoro::Task<> BusResolvedLinks::call(const QString &method, QVariantList args)
{
    const QDBusConnection bus = connected(m_name);
    if (!bus.isConnected())
        throw Error(QStringLiteral("systemd-resolved %1: no system bus: %2").arg(method, bus.lastError().message()));
    QDBusMessage msg = QDBusMessage::createMethodCall(QString::fromLatin1(kResolvedService), kPath, kManager, method);
    msg.setArguments(args);
    const QDBusMessage reply = co_await bus.asyncCall(msg, int(kResolvedCallTimeout.count()));
    // A timeout also arrives as an error message here. The error's name stands in when it carries
    // no text.
    if (reply.type() != QDBusMessage::ReplyMessage)
        throw Error(QStringLiteral("systemd-resolved %1: %2").arg(method, reply.errorMessage().isEmpty() ? reply.errorName() : reply.errorMessage()));
}

namespace {

// The family and the bytes in network order, as resolved takes them.
QList<BusAddress> busAddresses(const QStringList &servers)
{
    QList<BusAddress> addresses;
    for (const QString &s : servers) {
        const QHostAddress a(s);
        bool v4 = false;
        const quint32 ip4 = a.toIPv4Address(&v4);
        BusAddress b;
        if (v4) {
            b.family = AF_INET;
            b.address = QByteArray(4, 0);
            for (int i = 0; i < 4; ++i)
                b.address[i] = char(ip4 >> (24 - 8 * i));
        } else if (a.protocol() == QAbstractSocket::IPv6Protocol) {
            const Q_IPV6ADDR ip6 = a.toIPv6Address();
            b.family = AF_INET6;
            b.address = QByteArray(reinterpret_cast<const char *>(ip6.c), 16);
        } else {
            throw Error(QStringLiteral("systemd-resolved SetLinkDNS: not an IP address: %1").arg(s));
        }
        addresses << b;
    }
    return addresses;
}

} // namespace

QCoro::Task<> BusResolvedLinks::setLinkDNS(int ifindex, const QStringList &servers)
{
    // An address that does not parse raises while the arguments are built, before anything is
    // sent, so the link never gets part of a list.
    QVariantList args{qint32(ifindex), QVariant::fromValue(busAddresses(servers))};
    co_await call(QStringLiteral("SetLinkDNS"), std::move(args));
}

QCoro::Task<> BusResolvedLinks::setLinkDomains(int ifindex, const QList<LinkDomain> &domains)
{
    QVariantList args{qint32(ifindex), QVariant::fromValue(domains)};
    co_await call(QStringLiteral("SetLinkDomains"), std::move(args));
}

QCoro::Task<> BusResolvedLinks::setLinkDefaultRoute(int ifindex, bool enable)
{
    // The variants' C++ types decide the wire types, here int32 and boolean; another integer type
    // for the index would change the call's signature.
    QVariantList args{qint32(ifindex), enable};
    co_await call(QStringLiteral("SetLinkDefaultRoute"), std::move(args));
}

QCoro::Task<> BusResolvedLinks::revertLink(int ifindex)
{
    QVariantList args{qint32(ifindex)};
    co_await call(QStringLiteral("RevertLink"), std::move(args));
}

} // namespace lumaris::helper::adapter
