#pragma once
// systemd-resolved's settings of one network link, over the system bus
// ("org.freedesktop.resolve1"): the link's name servers, its domains
// ("~." routes every name to the link) and whether it takes the names no
// other link claims, and the undo of all of it. The desktop's resolver
// follows these; /etc/resolv.conf there is resolved's own link and is
// never written.

#include <QCoro/QCoroTask>
#include <QString>
#include <QStringList>

#include <chrono>
#include <functional>
#include <memory>
#include <utility>

class QDBusServiceWatcher;

namespace lumaris::helper::adapter {

inline constexpr char kResolvedService[] = "org.freedesktop.resolve1";
// Every call on the bus gives up after this: a resolver that holds its name
// but does not answer (stopped, wedged) must hold nothing up for long.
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

// The real one on the system bus (DBUS_SYSTEM_BUS_ADDRESS when set, as every
// client of the bus reads it). A bus that is not there counts as resolved
// not being there; the connection is tried again at the next call.
class BusResolvedLinks final : public ResolvedLinks {
public:
    BusResolvedLinks();
    ~BusResolvedLinks() override;
    QCoro::Task<bool> present() override;
    QCoro::Task<> setLinkDNS(int ifindex, const QStringList &servers) override;
    QCoro::Task<> setLinkDomains(int ifindex, const QList<LinkDomain> &domains) override;
    QCoro::Task<> setLinkDefaultRoute(int ifindex, bool enable) override;
    QCoro::Task<> revertLink(int ifindex) override;
    void watchOwner(std::function<void(bool present)> onChange) override;
    void unwatchOwner() override;

private:
    QCoro::Task<> call(const QString &method, QVariantList args);
    QString m_name;
    std::unique_ptr<QDBusServiceWatcher> m_watcher;
};

} // namespace lumaris::helper::adapter
