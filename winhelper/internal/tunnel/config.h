#pragma once
// What the tunnel manager drives: the OpenVPN launcher and the platform's
// adapter, DNS, route, kill-switch and guard collaborators. The manager does
// no platform work itself; a collaborator left unset is skipped wherever it
// would be used, which is how tests and builds without a firewall run it.

#include "helperlog/structured_log.h"

#include <lumaris_base/async.h>
#include <lumaris_base/clock.h>
#include <lumaris_base/errors.h>

#include <QByteArrayView>
#include <QCoro/QCoroTask>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>
#include <vector>


namespace lumaris::helper::tunnel {

using helper::StructuredLog;

// The end of a process with a non-zero exit code: "exit status <code>", the
// code in decimal below 65,536 and as "0x" and lower-case hex from there up.
class ExitError : public Error {
public:
    explicit ExitError(qint64 code);
    qint64 code() const { return m_code; }
    static QString exitText(qint64 code);

private:
    qint64 m_code;
};

// A started OpenVPN.
class Process {
public:
    virtual ~Process() = default;
    // Ends the process at once; the outcome shows in `finished`.
    virtual void kill() = 0;
    // Completes when the process has ended: no error for exit code 0, an
    // ExitError for another code, any other error for an end without a code.
    virtual SharedFuture<void> finished() const = 0;
    // The operating system's process id (checks who connects to management).
    virtual qint64 pid() const = 0;
};

// Receives what a started program writes to its standard output and error,
// in pieces as they come.
using OutputSink = std::function<void(QByteArrayView output)>;

// Starts a program with arguments; completes once it runs. Its output goes
// to the sink, or nowhere when the sink is unset.
using Launcher = std::function<QCoro::Task<std::shared_ptr<Process>>(const QString &program, const QStringList &args,
                                                                     OutputSink output)>;

// The tunnel's name service: its servers and the search domains that go
// with them (a profile's or a server's "dhcp-option DNS" and "DOMAIN").
struct TunnelDNS {
    QStringList servers; // canonical IP texts, in order
    QStringList domains{}; // lower case, without the trailing dot
    bool isEmpty() const { return servers.isEmpty(); }
    bool operator==(const TunnelDNS &) const = default;
};

// The tunnel adapter's own name servers. `clear` puts back what `set`
// changed.
class DNSSetter {
public:
    virtual ~DNSSetter() = default;
    virtual QCoro::Task<> set(const TunnelDNS &dns) = 0;
    virtual QCoro::Task<> clear() = 0;
};

// Keeps DNS lookups inside the tunnel. `engage` gives the system DNS-policy
// resolvers it leaves reachable (empty: only through the tunnel); engaging an
// engaged guard changes nothing.
class DNSGuard {
public:
    virtual ~DNSGuard() = default;
    virtual QCoro::Task<QStringList> engage() = 0;
    virtual QCoro::Task<> release() = 0;
};

// What an engage of the kill switch or the IPv6 guard let through of the
// programs it was asked to permit.
struct ProgramPermits {
    QStringList permitted;  // the programs the installed rules let through, in order
    QStringList unresolved; // one error text per program that could not be resolved
};

// Keeps IPv6 inside the tunnel, except for the permitted programs. A program
// that cannot be let through (or resolved) is blocked like everything else:
// the guard is on without it.
class IPv6Guard {
public:
    virtual ~IPv6Guard() = default;
    virtual QCoro::Task<ProgramPermits> engage(const QStringList &permittedPrograms) = 0;
    virtual QCoro::Task<> release() = 0;
};

// Blocks all traffic outside the tunnel but the permitted programs' (and the
// local network's, when allowed). Outlives sessions. Like the IPv6 guard, it
// is on without the programs it cannot let through.
class KillSwitch {
public:
    virtual ~KillSwitch() = default;
    virtual bool active() const = 0;
    virtual QCoro::Task<ProgramPermits> engage(const QStringList &permittedPrograms, bool allowLAN) = 0;
    virtual QCoro::Task<> release() = 0;
    virtual QCoro::Task<> setAllowLAN(bool allow) = 0;
};

// Removes the routes OpenVPN leaves behind: those on the tunnel adapter, and
// host routes to the given addresses that appeared after the last
// `noteExistingRoutes` (routes that were there before belong to others).
// `clearAdapter` also takes the adapter's addresses and every route that
// goes with them: an OpenVPN that was killed leaves them on the persistent
// device, where they would lead their networks into a dead tunnel.
class RouteFlusher {
public:
    virtual ~RouteFlusher() = default;
    virtual QCoro::Task<> noteExistingRoutes() = 0;
    virtual QCoro::Task<> flush(const QStringList &ips) = 0;
    virtual QCoro::Task<> clearAdapter() = 0;
};

// Makes sure the tunnel adapter exists before OpenVPN starts.
using Prepare = std::function<QCoro::Task<>()>;

constexpr Duration kDefaultAttachTimeout = std::chrono::seconds(10);

struct Config {
    QString openVPN;          // launched for every session; first of the permitted programs
    QString runDir;           // receives the per-session profile copies
    QStringList extraArgs;    // after the fixed OpenVPN arguments
    Launcher launch;
    QString openVPNLog;       // OpenVPN's own log file, written from its output; empty for none
    std::shared_ptr<DNSSetter> dns;
    std::shared_ptr<KillSwitch> killSwitch;
    std::shared_ptr<DNSGuard> dnsGuard;
    std::shared_ptr<IPv6Guard> ipv6Guard;
    Prepare prepare;
    std::shared_ptr<RouteFlusher> routes;
    bool traceManagement = false;
    Duration attachTimeout{0}; // 0 or negative: kDefaultAttachTimeout
    std::shared_ptr<StructuredLog> logger;
    Clock *clock = nullptr; // the system clock when unset
};

} // namespace lumaris::helper::tunnel
