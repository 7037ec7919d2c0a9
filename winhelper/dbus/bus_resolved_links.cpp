/*
 * Sends per-link DNS settings to systemd-resolved over a system bus connection of its own and
 * tells whether resolved is there. Both present() and call() first get the connection from bus(),
 * which connects on a separate thread when needed; requests made meanwhile wait on the same
 * future. The setters pack their values into D-Bus types and hand them to call(), which raises on
 * failure, while present() turns failure into false. The owner watch uses a connection that is
 * already up and starts none.
 */
#include "bus_resolved_links.h"

#include <QCoro/QCoroDBusPendingCall>
#include <QCoro/QCoroSignal>
#include <QDBusArgument>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusServiceWatcher>
#include <QFutureWatcher>
#include <QHostAddress>
#include <QMetaType>
#include <QPromise>

#include <atomic>
#include <stdexcept>
#include <thread>

#include <sys/socket.h>

namespace lumaris::helper::adapter {

// The wire forms of SetLinkDNS's a(iay) and SetLinkDomains's a(sb).
struct BusAddress {
    qint32 family = AF_INET;
    QByteArray address;
};

} // namespace lumaris::helper::adapter

Q_DECLARE_METATYPE(lumaris::helper::adapter::BusAddress)
Q_DECLARE_METATYPE(lumaris::helper::adapter::LinkDomain)

namespace lumaris::helper::adapter {

QDBusArgument &operator<<(QDBusArgument &arg, const BusAddress &a)
{
    arg.beginStructure();
    arg << a.family << a.address;
    arg.endStructure();
    return arg;
}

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
    // The static's initialiser runs once, however many objects are made. The list types are
    // registered besides their elements, since QtDBus needs the whole a(iay) or a(sb) type to
    // marshal an argument.
    static const bool once = [] {
        qDBusRegisterMetaType<BusAddress>();
        qDBusRegisterMetaType<QList<BusAddress>>();
        qDBusRegisterMetaType<LinkDomain>();
        qDBusRegisterMetaType<QList<LinkDomain>>();
        return true;
    }();
    Q_UNUSED(once);
}

[[noreturn]] void fail(const QString &text) { throw std::runtime_error(text.toStdString()); }

} // namespace

BusResolvedLinks::BusResolvedLinks()
{
    // QtDBus connection names are shared by the whole process. The counter gives the first object
    // lumaris-resolved-0 and the next lumaris-resolved-1, so closing one leaves the other's
    // connection up.
    static std::atomic<int> counter{0};
    m_name = QStringLiteral("lumaris-resolved-%1").arg(counter++);
    registerTypes();
}

BusResolvedLinks::~BusResolvedLinks()
{
    m_watcher.reset();
    // A connect still under way holds the bus library's lock: it ends (and
    // its connection with the process) on its own.
    if (!m_connecting || m_connecting->isFinished())
        QDBusConnection::disconnectFromBus(m_name);
}

QCoro::Task<std::optional<QDBusConnection>> BusResolvedLinks::bus()
{
    if (!m_connecting) {
        if (QDBusConnection known(m_name); known.isConnected())
            co_return known;
        // connectToBus hands back an existing connection of the same name, even a dead one, so the
        // old entry has to go first.
        QDBusConnection::disconnectFromBus(m_name);
        // Connecting is one blocking call (the socket, the authentication,
        // the Hello), and a bus daemon that hangs would hold the helper's
        // loop for as long as the bus library waits (25 s). It runs on a
        // thread of its own; until it is done nothing here touches the bus,
        // whose lock it holds.
        auto promise = std::make_shared<QPromise<bool>>();
        m_connecting = std::make_shared<QFuture<bool>>(promise->future());
        promise->start();
        // The thread holds the promise and a copy of the name but nothing of this object, which
        // may be destroyed before the connect ends.
        std::thread([promise, name = m_name]() {
            promise->addResult(QDBusConnection::connectToBus(QDBusConnection::SystemBus, name).isConnected());
            promise->finish();
        }).detach();
    }
    // Another caller may clear or replace m_connecting during the wait; the copy keeps this
    // attempt's future and tells it from a newer one.
    const std::shared_ptr<QFuture<bool>> connecting = m_connecting;
    if (!connecting->isFinished()) {
        QFutureWatcher<bool> watcher;
        watcher.setFuture(*connecting);
        if (!connecting->isFinished())
            co_await qCoro(&watcher, &QFutureWatcherBase::finished, kResolvedCallTimeout);
        // Still connecting: no bus for this call; the next one waits again.
        if (!connecting->isFinished())
            co_return std::nullopt;
    }
    // Of several callers waiting on one attempt, the first to resume clears it and, if it failed,
    // drops the name so that a later call connects anew. The others find the pointer changed and
    // leave the name alone, as a newer attempt may be using it.
    if (m_connecting == connecting) {
        m_connecting.reset();
        if (!connecting->result())
            QDBusConnection::disconnectFromBus(m_name);
    }
    // A newer connect may be under way by now (the bus went meanwhile).
    if (m_connecting || !connecting->result())
        co_return std::nullopt;
    co_return QDBusConnection(m_name);
}

void BusResolvedLinks::watchOwner(std::function<void(bool present)> onChange)
{
    // An earlier watch ends even if no new one can be set up. onChange hears of changes only; the
    // current state comes from present().
    m_watcher.reset();
    // Asked right after a setting on the bus, which connected it.
    if (m_connecting)
        return;
    const QDBusConnection bus(m_name);
    if (!bus.isConnected())
        return;
    m_watcher = std::make_unique<QDBusServiceWatcher>(QString::fromLatin1(kResolvedService), bus,
                                                      QDBusServiceWatcher::WatchForOwnerChange);
    QObject::connect(m_watcher.get(), &QDBusServiceWatcher::serviceOwnerChanged, m_watcher.get(),
                     [onChange = std::move(onChange)](const QString &, const QString &, const QString &owner) {
                         // The last argument is the new owner, empty when the name was given up: a
                         // restart of resolved gives false, then true.
                         onChange(!owner.isEmpty());
                     });
}

void BusResolvedLinks::unwatchOwner() { m_watcher.reset(); }

QCoro::Task<bool> BusResolvedLinks::present()
{
    const std::optional<QDBusConnection> bus = co_await this->bus();
    if (!bus)
        co_return false;
    // The bus daemon itself answers NameHasOwner, so asking does not start resolved. An error or a
    // timeout counts as absent.
    QDBusMessage ask = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
                                                      QStringLiteral("org.freedesktop.DBus"), QStringLiteral("NameHasOwner"));
    ask << QString::fromLatin1(kResolvedService);
    const QDBusMessage reply = co_await bus->asyncCall(ask, int(kResolvedCallTimeout.count()));
    co_return reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty() && reply.arguments().front().toBool();
}

// A failure is raised through the task and reaches the caller at its co_await. The method name is
// a reference still read after the waits, so it must outlive them; the setters' temporaries do, as
// they last until their co_await expression ends.
QCoro::Task<> BusResolvedLinks::call(const QString &method, QVariantList args)
{
    const std::optional<QDBusConnection> bus = co_await this->bus();
    if (!bus)
        fail(QStringLiteral("systemd-resolved %1: no system bus that answers").arg(method));
    QDBusMessage msg = QDBusMessage::createMethodCall(QString::fromLatin1(kResolvedService), kPath, kManager, method);
    msg.setArguments(args);
    // asyncCall takes milliseconds. This wait comes on top of the one in bus(), so one call can
    // take about twice kResolvedCallTimeout.
    const QDBusMessage reply = co_await bus->asyncCall(msg, int(kResolvedCallTimeout.count()));
    if (reply.type() != QDBusMessage::ReplyMessage)
        fail(QStringLiteral("systemd-resolved %1: %2").arg(method, reply.errorMessage().isEmpty() ? reply.errorName() : reply.errorMessage()));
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
            fail(QStringLiteral("systemd-resolved SetLinkDNS: not an IP address: %1").arg(s));
        }
        addresses << b;
    }
    return addresses;
}

} // namespace

QCoro::Task<> BusResolvedLinks::setLinkDNS(int ifindex, const QStringList &servers)
{
    // The addresses are converted before call() touches the bus, so one bad entry fails the whole
    // list with nothing sent.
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
    QVariantList args{qint32(ifindex), enable};
    co_await call(QStringLiteral("SetLinkDefaultRoute"), std::move(args));
}

QCoro::Task<> BusResolvedLinks::revertLink(int ifindex)
{
    QVariantList args{qint32(ifindex)};
    co_await call(QStringLiteral("RevertLink"), std::move(args));
}

} // namespace lumaris::helper::adapter

// The module's one entry, found by name when the helper loads it.
extern "C" Q_DECL_EXPORT lumaris::helper::adapter::ResolvedLinks *lumaris_helper_bus_resolved_links()
{
    // Nothing here keeps the pointer, so deleting the object falls to the caller.
    return new lumaris::helper::adapter::BusResolvedLinks();
}
// A lookup by name checks no types; this stops the build when the signature and BusModuleEntry
// differ.
static_assert(std::is_same_v<decltype(lumaris_helper_bus_resolved_links), lumaris::helper::adapter::BusModuleEntry>);
