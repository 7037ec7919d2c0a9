#pragma once
// The helper's client of systemd-resolved on the system bus, in a module of
// its own that the helper loads when it first needs it
// (adapter/resolved_module.h). It uses Qt, QtDBus and QCoro alone.

#include "adapter/resolved_links.h"

#include <QDBusConnection>
#include <QFuture>

class QDBusServiceWatcher;

namespace lumaris::helper::adapter {

// DBUS_SYSTEM_BUS_ADDRESS when set, as every client of the bus reads it. A
// bus that is not there counts as resolved not being there; the connection
// is tried again at the next call.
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
    // The connection, or none while there is no bus that answers.
    QCoro::Task<std::optional<QDBusConnection>> bus();
    QCoro::Task<> call(const QString &method, QVariantList args);
    QString m_name;
    std::shared_ptr<QFuture<bool>> m_connecting; // a connect that runs on its own thread
    std::unique_ptr<QDBusServiceWatcher> m_watcher;
};

} // namespace lumaris::helper::adapter
