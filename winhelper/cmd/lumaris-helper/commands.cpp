#include "commands.h"

#include "adapter/resolved_module.h"
#include "adapter/system_dns.h"
#include "firewall/nft_firewall.h"
#include "common/go_quote.h"
#include "options.h"
#include "rundir/secure_dir.h"
#include "serve.h"
#include "service_control.h"

#include <lumaris_base/async.h>

#include <QCoreApplication>
#include <QDir>
#include <QSocketNotifier>

#include <csignal>
#include <cstdlib>
#include <sys/socket.h>
#include <unistd.h>

namespace lumaris::helper::cmd {

namespace {

const Logger kCommandsLog(QStringLiteral("helper.main"));

// Runs a task on the event loop to its end, rethrowing its error.
template <class T> T runToEnd(QCoro::Task<T> task)
{
    auto f = SharedFuture<T>::fromTask(std::move(task));
    while (!f.isReady())
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
    if (f.hasError())
        std::rethrow_exception(f.error());
    if constexpr (!std::is_void_v<T>)
        return f.value();
}

int g_signalPipe[2] = {-1, -1};

void onStopSignal(int)
{
    const char c = 1;
    [[maybe_unused]] auto n = ::write(g_signalPipe[1], &c, 1);
}

// The service: systemd stops it with SIGTERM, which goes through the stop
// function (listener closed, tunnel stopped) before the process ends.
void runAsService()
{
    if (!startedByServiceManager())
        throw Error(QStringLiteral("not started by the service manager; use: lumaris-helper install | run [-dev]"));
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, g_signalPipe) != 0)
        throw Error(QStringLiteral("socketpair failed"));
    std::signal(SIGTERM, onStopSignal);
    std::signal(SIGINT, onStopSignal);
    std::function<QCoro::Task<>()> stop;
    QSocketNotifier notifier(g_signalPipe[0], QSocketNotifier::Read);
    QObject::connect(&notifier, &QSocketNotifier::activated, [&stop, &notifier]() {
        char c;
        [[maybe_unused]] auto n = ::read(g_signalPipe[0], &c, 1);
        notifier.setEnabled(false);
        if (stop)
            spawn(stop(), kCommandsLog, QStringLiteral("service stop"));
        else
            std::exit(0); // nothing runs yet that needs stopping
    });
    runToEnd(serve(defaults(), [&stop](std::function<QCoro::Task<>()> s) { stop = std::move(s); }));
}

// What a helper whose tables did not go with it left behind. The service is
// gone either way: a sweep that fails is said, not fatal.
void sweepFirewallTables(QTextStream &out, QTextStream &err)
{
    try {
        firewall::NftFirewall fw;
        const auto swept = fw.sweep(firewall::helperSetNames());
        for (const QString &table : swept.removed)
            out << "firewall table " << table << " removed\n";
        for (const QString &failure : swept.failures)
            err << "firewall table not removed: " << failure << '\n';
    } catch (const std::exception &e) {
        err << "firewall tables not swept: " << describeError(e) << '\n';
    }
    out.flush();
    err.flush();
}

QString ownExecutable()
{
    const QString path = QFile::symLinkTarget(QStringLiteral("/proc/self/exe"));
    return path.isEmpty() ? QCoreApplication::applicationFilePath() : path;
}

} // namespace

int runCommand(const QStringList &args, QTextStream &out, QTextStream &err)
{
    try {
        const QString cmd = args.value(0);
        if (args.isEmpty()) {
            runAsService();
        } else if (cmd == QStringLiteral("run")) {
            // From a console the process simply ends: SIGTERM and SIGINT
            // kill it, and OpenVPN dies with it.
            runToEnd(serve(parseRunFlags(args.mid(1), err)));
        } else if (cmd == QStringLiteral("install")) {
            ServiceControl sc;
            sc.executable = ownExecutable();
            installService(sc, out);
        } else if (cmd == QStringLiteral("uninstall")) {
            uninstallService(ServiceControl{}, out);
            sweepFirewallTables(out, err);
        } else if (cmd == QStringLiteral("version")) {
            out << versionText() << '\n';
            out.flush();
        } else if (cmd == QStringLiteral("dns")) {
            const Options o = defaults();
            secureDir(o.runDir); // keeps the system's resolver file while ours is in place
            adapter::SystemDNS dns(std::make_shared<adapter::SystemBusResolvedLinks>(), o.resolvConf, o.runDir);
            runToEnd(adapter::setAdapterDNS(dns, args.value(1)));
        } else {
            throw Error(QStringLiteral("unknown command %1 (install | uninstall | run [-dev] | version)").arg(goQuote(cmd)));
        }
    } catch (const std::exception &e) {
        err << "error: " << describeError(e) << '\n';
        err.flush();
        return 1;
    }
    return 0;
}

} // namespace lumaris::helper::cmd
