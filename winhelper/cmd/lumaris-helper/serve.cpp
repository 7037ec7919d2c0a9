#include "serve.h"

#include "adapter/resolved_module.h"
#include "adapter/system_dns.h"
#include "adapter/tun_adapter.h"
#include "common/helper_error.h"
#include "diagnose.h"
#include "dnsguard.h"
#include "firewall/nft_firewall.h"
#include "helper_log.h"
#include "ipv6guard.h"
#include "killswitch.h"
#include "process/exec_process.h"
#include "recovery.h"
#include "rundir/secure_dir.h"
#include "service_control.h"
#include "server/process_authorizer.h"
#include "server/server.h"
#include "tunnel/manager.h"

#include <QDir>
#include <QTcpServer>

#include <net/if.h>

namespace lumaris::helper::cmd {

void sweepFirewall(firewall::Firewall &fw, const StructuredLog &log)
{
    const auto swept = fw.sweep(firewall::helperSetNames());
    if (!swept.removed.isEmpty())
        log.info(QStringLiteral("firewall tables removed"), {{QStringLiteral("tables"), swept.removed}});
    for (const QString &failure : swept.failures)
        log.warn(QStringLiteral("firewall table not removed"), {{QStringLiteral("error"), failure}});
}

namespace {

// A tunnel device left with an owner or group (a profile's "mktun" with
// "user") lets that user hold it and fail every tunnel: it is made again.
QCoro::Task<> remakeOwnedTunnelDevice(const StructuredLog &log)
{
    try {
        if (co_await adapter::remakeOwnedAdapter())
            log.warn(QStringLiteral("tunnel device had an owner; made again"), {});
    } catch (const std::exception &e) {
        log.warn(QStringLiteral("tunnel device with an owner not made again"), {{QStringLiteral("error"), e}});
    }
}

} // namespace

QCoro::Task<> serve(Options o, std::function<void(std::function<QCoro::Task<>()>)> onListening)
{
    // 1. The log.
    OpenedLog opened = newLogger(o.logFile, kHelperLogLimit, startedByServiceManager());
    auto logger = opened.log;
    const int bridge = bridgeBaseLoggers(logger);
    auto closeLog = qScopeGuard([&] {
        LogRoot::removeListener(bridge);
        opened.close();
    });

    // 2. The run folder, root's alone, and what an earlier run that ended
    // without cleaning up left in place.
    try {
        secureDir(o.runDir);
    } catch (...) {
        throw WrappedError(QStringLiteral("run dir"), std::current_exception());
    }
    auto dns = std::make_shared<adapter::SystemDNS>(std::make_shared<adapter::SystemBusResolvedLinks>(adapter::busModulePath(), logger),
                                                    o.resolvConf, o.runDir, QString::fromLatin1(adapter::kAdapterName), logger);
    auto routes = std::make_shared<adapter::IpRouteFlusher>();
    co_await recoverAfterUncleanEnd(o.runDir, *dns, *routes, *logger);

    // 3. Who may connect.
    auto auth = std::make_shared<server::ProcessAuthorizer>(server::ProcessAuthorizer::Options{o.apps, o.appGroup, o.dev});

    // 4. The firewall, without what an earlier run left; the tunnel manager
    // and its collaborators.
    std::shared_ptr<firewall::Firewall> fw;
    try {
        fw = std::make_shared<firewall::NftFirewall>();
    } catch (...) {
        throw WrappedError(QStringLiteral("firewall"), std::current_exception());
    }
    sweepFirewall(*fw, *logger);
    co_await remakeOwnedTunnelDevice(*logger);
    const adapter::PolicyFolder policy(o.policyDir());
    FirewallContext protection;
    protection.firewall = fw;
    protection.programs = std::make_shared<firewall::MarkedPrograms>(QMap<QString, firewall::ProgramMark>{{o.openvpn, firewall::kOpenVPNMark}}, logger);
    protection.policyServers = [policy]() {
        QList<QHostAddress> servers;
        for (const QString &s : policy.systemDNS())
            servers << QHostAddress(s);
        return servers;
    };
    // Asked of the kernel directly: this runs three times at every CONNECTED.
    protection.tunnel = []() -> QCoro::Task<QString> {
        if (::if_nametoindex(adapter::kAdapterName) == 0)
            throw Error(QStringLiteral("adapter \"%1\" not found").arg(QLatin1String(adapter::kAdapterName)));
        co_return QString::fromLatin1(adapter::kAdapterName);
    };

    tunnel::Config cfg;
    cfg.openVPN = o.openvpn;
    cfg.runDir = o.runDir;
    cfg.extraArgs = adapter::openVPNAdapterArgs() + firewall::openVPNMarkArgs();
    cfg.launch = &process::launchOpenVPN;
    cfg.openVPNLog = o.openVPNLog();
    cfg.prepare = adapter::ensureAdapter();
    cfg.dns = dns;
    cfg.routes = routes;
    cfg.killSwitch = std::make_shared<FirewallKillSwitch>(protection);
    cfg.dnsGuard = std::make_shared<FirewallDNSGuard>(protection, firewall::kOpenVPNMark);
    cfg.ipv6Guard = std::make_shared<FirewallIPv6Guard>(protection);
    cfg.traceManagement = o.trace;
    cfg.logger = logger;
    tunnel::Manager mgr(cfg);

    // 5. The app's port, on loopback only.
    server::AppListener listener;
    if (!listener.listen(QHostAddress::LocalHost, quint16(o.port)))
        throw Error(QStringLiteral("listen tcp 127.0.0.1:%1: %2").arg(o.port).arg(listener.errorString()));

    // 6-7.
    server::Server srv({&mgr, auth, versionText(), logger, [policy]() { return diagnose(policy); }, nullptr,
                        std::make_shared<server::SubordinateIds>()});
    logger->info(QStringLiteral("helper listening"),
                 {{QStringLiteral("version"), versionText()},
                  {QStringLiteral("addr"), QStringLiteral("127.0.0.1:%1").arg(listener.serverPort())},
                  {QStringLiteral("openvpn"), o.openvpn},
                  {QStringLiteral("dev"), o.dev},
                  {QStringLiteral("apps"), o.apps},
                  {QStringLiteral("app_group"), o.appGroup}});
    if (!o.dev && !auth->groupExists())
        logger->warn(QStringLiteral("app group missing: only root may use the helper"), {{QStringLiteral("group"), o.appGroup}});

    // 8. The stop path of the service.
    if (onListening) {
        onListening([&srv, &mgr, &listener, fw, logger]() -> QCoro::Task<> {
            // No new app first; the server itself ends only after the tunnel
            // has stopped, since its end takes the manager with it. Nothing
            // of the firewall outlives the service.
            listener.close();
            co_await mgr.stop();
            sweepFirewall(*fw, *logger);
            srv.close();
        });
    }

    // 9.
    co_await srv.serve(listener);
}

} // namespace lumaris::helper::cmd
