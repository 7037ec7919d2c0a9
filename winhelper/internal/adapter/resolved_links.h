#pragma once
// systemd-resolved's settings of one network link, over the system bus
// ("org.freedesktop.resolve1"): the link's name servers, its domains
// ("~." routes every name to the link) and whether it takes the names no
// other link claims, and the undo of all of it. The desktop's resolver
// follows these; /etc/resolv.conf there is resolved's own link and is
// never written.
//
// The client on the bus is a module of its own (winhelper/dbus), loaded at
// the first call that needs it: a machine without resolved never loads
// QtDBus and what it brings. This header is all the module and the helper
// share, so it holds nothing but Qt and QCoro.

#include <QCoro/QCoroTask>
#include <QString>
#include <QStringList>

#include <chrono>
#include <functional>
#include <memory>

namespace lumaris::helper::adapter {

inline constexpr char kResolvedService[] = "org.freedesktop.resolve1";
// Every call on the bus gives up after this: a resolver that holds its name
// but does not answer (stopped, wedged) must hold nothing up for long. So
// does the wait for a connection to the bus itself.
constexpr std::chrono::milliseconds kResolvedCallTimeout{1000};

// One domain of a link: a routing-only domain only says where names go (the
// root domain "." routing only, "~." as resolvectl writes it, takes every
// name), a search domain also completes single-label names.
struct LinkDomain {
    QString name;
    bool routingOnly = false;
    bool operator==(const LinkDomain &) const = default;
};

class ResolvedLinks {
public:
    virtual ~ResolvedLinks() = default;
    // Whether resolved has its name on the system bus now.
    virtual QCoro::Task<bool> present() = 0;
    // Each raises "systemd-resolved <method>: <error>".
    virtual QCoro::Task<> setLinkDNS(int ifindex, const QStringList &servers) = 0;
    virtual QCoro::Task<> setLinkDomains(int ifindex, const QList<LinkDomain> &domains) = 0;
    virtual QCoro::Task<> setLinkDefaultRoute(int ifindex, bool enable) = 0;
    virtual QCoro::Task<> revertLink(int ifindex) = 0;
    // Calls `onChange` (true: resolved has its name again) each time the
    // name changes hands, until unwatchOwner; a restarted resolved has
    // forgotten every link's settings.
    virtual void watchOwner(std::function<void(bool present)> onChange) = 0;
    virtual void unwatchOwner() = 0;
};

// The module: a file beside the helper's program, and the function in it
// that makes its client (the caller owns it). The client's failures are
// std::runtime_error: the module carries none of the helper's libraries.
inline constexpr char kBusModuleFile[] = "lumaris-helper-dbus.so";
inline constexpr char kBusModuleEntry[] = "lumaris_helper_bus_resolved_links";
using BusModuleEntry = ResolvedLinks *();

} // namespace lumaris::helper::adapter
