#include "serve.h"

#include "adapter/tun_adapter.h"
#include "common/helper_error.h"
#include "helper_log.h"
#include "process/exec_process.h"
#include "rundir/secure_dir.h"
#include "server/server.h"
#include "tunnel/manager.h"

#include <QDir>
#include <QTcpServer>

namespace lumaris::helper::cmd {

QCoro::Task<> serve(Options o, std::function<void(std::function<QCoro::Task<>()>)> onListening)
{
    // 1. The log.
    OpenedLog opened = newLogger(o.logFile);
    auto logger = opened.log;
    const int bridge = bridgeBaseLoggers(logger);
    auto closeLog = qScopeGuard([&] {
        LogRoot::removeListener(bridge);
        opened.close();
    });

    // 2. The run folder, root's alone.
    try {
        secureDir(o.runDir);
    } catch (...) {
        throw WrappedError(QStringLiteral("run dir"), std::current_exception());
    }

    // 3. Who may connect.
    auto auth = std::make_shared<server::ProcessAuthorizer>(o.apps, o.dev);

    // 4. The tunnel manager and its collaborators.
    tunnel::Config cfg;
    cfg.openVPN = o.openvpn;
    cfg.runDir = o.runDir;
    cfg.extraArgs = adapter::openVPNAdapterArgs();
    cfg.launch = &process::launchOpenVPN;
    cfg.openVPNLog = o.openVPNLog();
    cfg.prepare = adapter::ensureAdapter();
    cfg.dns = std::make_shared<adapter::ResolvConfDNS>(o.resolvConf, QDir(o.runDir).filePath(QStringLiteral("resolv.conf.saved")));
    cfg.routes = std::make_shared<adapter::IpRouteFlusher>();
    cfg.traceManagement = o.trace;
    cfg.logger = logger;
    tunnel::Manager mgr(cfg);

    // 5. The app's port, on loopback only.
    server::AppListener listener;
    if (!listener.listen(QHostAddress::LocalHost, quint16(o.port)))
        throw Error(QStringLiteral("listen tcp 127.0.0.1:%1: %2").arg(o.port).arg(listener.errorString()));

    // 6-7.
    server::Server srv({&mgr, auth, versionText(), logger, {}});
    logger->info(QStringLiteral("helper listening"),
                 {{QStringLiteral("version"), versionText()},
                  {QStringLiteral("addr"), QStringLiteral("127.0.0.1:%1").arg(listener.serverPort())},
                  {QStringLiteral("openvpn"), o.openvpn},
                  {QStringLiteral("dev"), o.dev},
                  {QStringLiteral("apps"), o.apps}});

    // 8. The stop path of the service.
    if (onListening) {
        onListening([&srv, &mgr, &listener]() -> QCoro::Task<> {
            // No new app first; the server itself ends only after the tunnel
            // has stopped, since its end takes the manager with it.
            listener.close();
            co_await mgr.stop();
            srv.close();
        });
    }

    // 9.
    co_await srv.serve(listener);
}

} // namespace lumaris::helper::cmd
