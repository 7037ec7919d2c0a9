#pragma once
// systemd-resolved on the system bus (DBUS_SYSTEM_BUS_ADDRESS when set, as
// every client of the bus reads it), with the client on the bus loaded from
// its module at the first call that needs it. A module that cannot be
// loaded counts as resolved not being there, and says why once.

#include "adapter/resolved_links.h"
#include "helperlog/structured_log.h"

#include <optional>

namespace lumaris::helper::adapter {

// The module beside the running program.
QString busModulePath();

// Loads a module of the helper's own and gives its client: the file must
// be a plain file (not a link) of the program's own owner that nobody else
// may write, since whatever it holds runs as the helper. Raises why not.
std::unique_ptr<ResolvedLinks> loadBusModule(const QString &path);

class SystemBusResolvedLinks final : public ResolvedLinks {
public:
    explicit SystemBusResolvedLinks(QString module = busModulePath(),
                                    std::shared_ptr<StructuredLog> log = StructuredLog::discard());
    ~SystemBusResolvedLinks() override;
    QCoro::Task<bool> present() override;
    QCoro::Task<> setLinkDNS(int ifindex, const QStringList &servers) override;
    QCoro::Task<> setLinkDomains(int ifindex, const QList<LinkDomain> &domains) override;
    QCoro::Task<> setLinkDefaultRoute(int ifindex, bool enable) override;
    QCoro::Task<> revertLink(int ifindex) override;
    void watchOwner(std::function<void(bool present)> onChange) override;
    void unwatchOwner() override;
    // The client, once a call has loaded it.
    bool loaded() const { return bool(m_bus); }

private:
    ResolvedLinks *bus();
    QCoro::Task<> forward(const QString &method, std::function<QCoro::Task<>(ResolvedLinks &)> call);

    QString m_module;
    std::shared_ptr<StructuredLog> m_log;
    std::unique_ptr<ResolvedLinks> m_bus;
    std::optional<QString> m_loadError;
};

} // namespace lumaris::helper::adapter
