#pragma once
// The tunnel adapter on Linux: a persistent tun device named "Lumaris" that
// OpenVPN attaches to ("--dev Lumaris --dev-type tun"), its name servers
// (the resolv.conf of the helper's network namespace), the routes OpenVPN
// leaves behind, and the system DNS policy (a folder under the helper's data
// folder in place of the Windows policy table). Every outside tool runs with
// an argument list, never through a shell.

#include "adapter/route_netlink.h"
#include "tunnel/config.h"

#include <QHostAddress>
#include <QSet>
#include <QString>
#include <QStringList>

#include <optional>

namespace lumaris::helper::adapter {

inline constexpr char kAdapterName[] = "Lumaris";
inline constexpr char kIpProgram[] = "/usr/sbin/ip";

// The one comparison of adapter names used everywhere: exact, as the kernel
// compares interface names.
bool isAdapterName(const QString &name, const QString &wanted = QString::fromLatin1(kAdapterName));

// OpenVPN's arguments that put it on the adapter (after the fixed ones).
QStringList openVPNAdapterArgs();

// The Prepare hook: finds the tun device by exact name in the kernel's
// interface table and creates it (persistent, owned by root) when it is
// missing, or makes it again when it has an owner or group. Errors: "ip
// tuntap add: <err>", "ip link delete: <err>", "adapter \"Lumaris\" exists
// but is not a tun device", or the table's own read error.
tunnel::Prepare ensureAdapter(QString ipProgram = QString::fromLatin1(kIpProgram));

// Whether a tun device has an owner or a group: they may attach to it
// without root, and while one holds it every tunnel fails ("Device or
// resource busy"). The helper's device never has either.
bool hasOwner(const NetLink &link);

// At the helper's start: a device "Lumaris" with an owner or group (left by
// "mktun" with "user" or "group") is deleted, which detaches whoever holds
// it, and made again, root's alone. True when it was.
QCoro::Task<bool> remakeOwnedAdapter(QString ipProgram = QString::fromLatin1(kIpProgram));

// The interface index of the adapter (the stand-in for its LUID); raises
// "adapter \"<name>\" not found".
QCoro::Task<int> adapterIndex(QString name = QString::fromLatin1(kAdapterName));

// An address text in canonical form (IPv4-mapped IPv6 turned into IPv4), or
// none when it is no address.
std::optional<QString> canonicalIp(const QString &text);

// The adapter's name servers (and search domains) through the resolver
// file of the helper's namespace. The file's earlier contents are kept in
// the run folder and put back by clear(). A link at the file is refused:
// nothing is ever written through a link.
class ResolvConfDNS final : public tunnel::DNSSetter {
public:
    ResolvConfDNS(QString resolvConf, QString savedCopy);
    QCoro::Task<> set(const tunnel::TunnelDNS &dns) override;
    QCoro::Task<> clear() override;
    // A copy of the system's file is kept (ours is in place, or was when an
    // earlier run ended).
    bool hasSavedCopy() const;
    // The file holds the helper's own text.
    bool holdsOurText() const;
    // The saved copy goes back, but only over the helper's own text (or no
    // file): a file the system wrote since, or a link it made, is newer and
    // stays. Gives what it did; empty when there was no copy.
    QString putBack();
    // The system wrote the file: its new text is what goes back at the end.
    void keepSystemText();

private:
    QString m_resolvConf;
    QString m_saved;
};

// The "dns" sub-command: sets the servers (comma-separated text) or, for an
// empty text, clears them.
QCoro::Task<> setAdapterDNS(tunnel::DNSSetter &dns, const QString &servers);

// Static routes OpenVPN leaves: those on the adapter, and host routes to the
// given addresses that were not there when noteExistingRoutes ran.
class IpRouteFlusher final : public tunnel::RouteFlusher {
public:
    explicit IpRouteFlusher(QString ipProgram = QString::fromLatin1(kIpProgram),
                            QString adapter = QString::fromLatin1(kAdapterName));
    QCoro::Task<> noteExistingRoutes() override;
    QCoro::Task<> flush(const QStringList &ips) override;
    // The adapter's addresses (both families) go, and with them the routes
    // the kernel made for them; then the static routes on it.
    QCoro::Task<> clearAdapter() override;

    // A route as `ip -j route` prints it, as the flusher sees it.
    struct Route {
        int family = 4;
        QString dst;     // as printed: "10.0.0.1", "10.0.0.0/24", "default"
        QString gateway; // empty when none
        QString dev;
        QString table;    // empty for main
        QString protocol; // empty for boot
        QString key() const;
    };
    // Which rows a flush deletes (tables of cases in the tests).
    static bool isStatic(const Route &r);
    static bool isHostRouteTo(const Route &r, const QSet<QString> &ips);

private:
    QCoro::Task<QList<Route>> readRoutes();

    QString m_ip;
    QString m_adapter;
    QSet<QString> m_before;
    std::optional<QList<Route>> m_afterFlush; // the table a flush just left
};

// The system DNS policy: rule files in a folder tree under the data folder
// standing in for the two policy keys (service parameters, then group
// policy). Each "*.rule" file holds lines "Name=<namespace>" (repeatable) and
// "GenericDNSServers=<servers>"; "." is the catch-all namespace.
class PolicyFolder {
public:
    explicit PolicyFolder(QString root);
    // The servers text of the first catch-all rule, or none.
    std::optional<QString> catchAllNRPT() const;
    // Its servers as canonical addresses, in order; empty without a rule.
    QStringList systemDNS() const;

private:
    QString m_root;
};

} // namespace lumaris::helper::adapter
