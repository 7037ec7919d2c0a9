#include "manager.h"

#include "common/helper_error.h"
#include "helperlog/openvpn_log_file.h"
#include "mgmt/management_listener.h"
#include "mgmt/management_session.h"
#include "ovpnconf/profile_sanitizer.h"
#include "rundir/secure_dir.h"
#include "tunnel/pushed_dns.h"

#include <QDir>
#include <QFileInfo>
#include <QRandomGenerator>

namespace lumaris::helper::tunnel {

namespace {

const Logger kTaskLog(QStringLiteral("helper.tunnel"));

QString joined(const QStringList &list) { return list.join(QLatin1Char(',')); }

std::exception_ptr errorOf(const QString &text) { return std::make_exception_ptr(Error(text)); }

QString unresolvedText(const QStringList &unresolved)
{
    return QStringLiteral("not permitted, blocked like all other traffic: ") + unresolved.join(QStringLiteral("; "));
}

const QString kConnectedState = QStringLiteral("CONNECTED");
const QString kConnectedWithErrors = QStringLiteral("ERROR");

// The CONNECTED stage of a session that has no DNS server at all says so:
// with the DNS guard on, nothing resolves until the user sees why.
const QString kNoTunnelDns = QStringLiteral("no DNS server for the tunnel");
// ... and when its servers could not be set, why.
const QString kDnsNotSet = QStringLiteral("tunnel DNS not set: ");

// What a profile must never change, whatever the sanitiser let through:
// options after "--config" on OpenVPN's command line override the profile's.
const QStringList kPinnedOptions = {QStringLiteral("--script-security"), QStringLiteral("1")};

} // namespace

ExitError::ExitError(qint64 code) : Error(QStringLiteral("exit status ") + exitText(code)), m_code(code) {}

QString ExitError::exitText(qint64 code)
{
    if (code >= 0 && code < 65536)
        return QString::number(code);
    return QStringLiteral("0x") + QString::number(quint64(code) & 0xffffffffu, 16);
}

RefusalError::RefusalError(QString kind, std::exception_ptr err)
    : Error(describeError(err)), m_kind(std::move(kind)), m_err(std::move(err))
{
}

RefusalError::RefusalError(QString kind, const QString &text) : RefusalError(std::move(kind), errorOf(text)) {}

QString randomHex(int count)
{
    QByteArray bytes(count, Qt::Uninitialized);
    auto *gen = QRandomGenerator::system();
    for (int i = 0; i < count; ++i)
        bytes[i] = char(gen->bounded(256));
    return QString::fromLatin1(bytes.toHex());
}

qint64 exitCodeOf(std::exception_ptr waitError)
{
    if (!waitError)
        return 0;
    if (auto exit = findCause<ExitError>(waitError))
        return exit->code();
    return -1;
}

struct Manager::Session {
    std::shared_ptr<Process> proc;
    Promise<void> done;
    QStringList files;
    std::shared_ptr<OpenVPNLogFile> openVPNLog;
    std::shared_ptr<mgmt::ManagementSession> mgmt;
    std::function<QCoro::Task<>()> undo;
    TunnelDNS dns;              // the profile's usable servers, set at CONNECTED
    bool profileNamesDns = false; // the profile has "dhcp-option DNS" lines
    std::optional<QString> dnsNote; // what CONNECTED says of the tunnel's DNS
    AsyncMutex dnsMu;               // one setting of the tunnel's DNS at a time
    TimerHandle dnsRetry;           // the next try after a setting failed
    Duration dnsRetryAfter = kDnsRetryFirst;
    QStringList profileDomains;
    TunnelDNS pushed;           // the server's last complete push
    TunnelDNS pushing;          // a push whose continuation is still coming
    TunnelDNS applied;          // what is set now
    QStringList remotes;
    std::optional<MonotonicTime> stopAt;
    bool asked = false;
    qint64 exitCode = 0;
    bool reading = false;
    Promise<void> readerDone;
    AsyncMutex guardMu;
    bool ended = false;
};

Manager::Manager(Config cfg)
    : m_cfg(std::move(cfg)), m_clock(m_cfg.clock ? *m_cfg.clock : systemClock())
{
    if (!m_cfg.logger)
        m_cfg.logger = StructuredLog::discard();
}

Manager::~Manager()
{
    if (m_cur)
        m_cur->dnsRetry.cancel();
}

bool Manager::running() const { return bool(m_cur); }

void Manager::setSink(Sink sink) { m_sink = std::move(sink); }

void Manager::setApp(const QString &imagePath) { m_app = imagePath; }

bool Manager::killSwitchActive() const { return m_cfg.killSwitch && m_cfg.killSwitch->active(); }

void Manager::emitEvent(const proto::Event &e)
{
    // A copy: the sink may replace itself while it runs.
    if (auto sink = m_sink)
        sink(e);
}

QStringList Manager::permittedPrograms() const
{
    QStringList permitted{m_cfg.openVPN};
    if (!m_app.isEmpty())
        permitted << m_app;
    return permitted;
}

QCoro::Task<> Manager::start(proto::Request request)
{
    auto lock = co_await m_sessionLock.lock();
    co_await startLocked(std::move(request));
}

QCoro::Task<> Manager::stop()
{
    auto lock = co_await m_sessionLock.lock();
    co_await stopLocked(false);
}

QCoro::Task<> Manager::stopAsked()
{
    auto lock = co_await m_sessionLock.lock();
    co_await stopLocked(true);
}

QCoro::Task<> Manager::startLocked(proto::Request req)
{
    // 1. No earlier session survives a start.
    co_await stopLocked(true);

    // 2-3. The kill-switch wish of this session.
    {
        auto ks = co_await m_ksMu.lock();
        m_ksEnabled = !req.noKillSwitch;
        m_allowLAN = req.allowLan;
    }
    if (req.noKillSwitch)
        co_await releaseKillSwitch();

    // 4-6. The profile as OpenVPN may see it.
    const auto cleaned = ovpnconf::sanitize(req.profile);
    if (!cleaned.ok())
        throw RefusalError(QStringLiteral("profile"),
                           std::make_exception_ptr(WrappedError(QStringLiteral("profile refused"), errorOf(*cleaned.error))));
    if (!cleaned.removed.isEmpty())
        log().info(QStringLiteral("profile sanitised"), {{QStringLiteral("removed"), cleaned.removed}});
    if (cleaned.needsCredentials && (req.username.isEmpty() || req.password.isEmpty()))
        throw RefusalError(QStringLiteral("profile"), QStringLiteral("this profile needs a username and password"));

    // 7. The locked run folder.
    try {
        secureDir(m_cfg.runDir);
    } catch (...) {
        throw RefusalError(QStringLiteral("other"), std::current_exception());
    }

    // 8. The adapter.
    if (m_cfg.prepare) {
        std::exception_ptr failure;
        try {
            co_await m_cfg.prepare();
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure)
            throw RefusalError(QStringLiteral("adapter"), std::make_exception_ptr(WrappedError(QStringLiteral("prepare"), failure)));
    }

    // 9. What an earlier OpenVPN left on the adapter goes; what other
    // programs route now stays theirs.
    co_await flushRoutes({});
    co_await clearAdapter();
    if (m_cfg.routes) {
        try {
            co_await m_cfg.routes->noteExistingRoutes();
        } catch (const std::exception &e) {
            log().warn(QStringLiteral("reading the routes before openvpn"), {{QStringLiteral("error"), e}});
        }
    }

    // 10. A profile's own DNS servers: taken out of the copy OpenVPN reads,
    // which then ignores pushed servers, and set once the tunnel is up, as
    // pushed ones are. Set before, a server reachable only through the
    // tunnel would leave the system (and OpenVPN, for a server named by host
    // name) without names while it connects.
    QString profileText = cleaned.text;
    TunnelDNS profileDns;
    bool profileNamesDns = false;
    if (m_cfg.dns) {
        const auto taken = ovpnconf::takeDns(cleaned.text);
        profileNamesDns = !taken.servers.isEmpty();
        for (const QString &d : taken.domains)
            if (const auto domain = dnsDomain(d); domain && !profileDns.domains.contains(*domain))
                profileDns.domains << *domain;
        QStringList refused;
        for (const QString &server : taken.servers)
            (usableResolver(server) ? profileDns.servers : refused) << server;
        if (!refused.isEmpty())
            log().warn(QStringLiteral("profile DNS servers left out"), {{QStringLiteral("servers"), refused}});
        if (profileNamesDns)
            profileText = taken.text;
    }

    // 11-12. The session.
    const QString profilePath = QDir(m_cfg.runDir).filePath(QStringLiteral("profile-") + randomHex(8) + QStringLiteral(".ovpn"));
    auto s = std::make_shared<Session>();
    s->files = {profilePath};
    s->mgmt = std::make_shared<mgmt::ManagementSession>(
        mgmt::Credentials{req.username, req.password},
        mgmt::ManagementSession::Options{m_cfg.traceManagement, m_cfg.logger, &m_clock});
    s->remotes = ovpnconf::remoteIps(cleaned.text) + ovpnconf::gatewayRouteIps(cleaned.text);
    s->remotes.removeDuplicates();
    s->profileNamesDns = profileNamesDns;
    s->profileDomains = profileDns.domains;
    if (profileNamesDns)
        s->dns = profileDns;

    // 13. The private copy of the profile.
    {
        std::exception_ptr failure;
        try {
            writeNewFile(profilePath, profileText.toUtf8());
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure) {
            co_await cleanupSession(s);
            throw RefusalError(QStringLiteral("other"), failure);
        }
    }

    // 14. The management listener, on an ephemeral loopback port.
    mgmt::ManagementListener listener(m_cfg.logger);
    if (auto err = listener.listen()) {
        co_await cleanupSession(s);
        throw RefusalError(QStringLiteral("other"), *err);
    }

    // 15-16. OpenVPN's command line.
    QStringList args{QStringLiteral("--config"), profilePath, QStringLiteral("--management"), QStringLiteral("127.0.0.1"),
                     QString::number(listener.port()), QStringLiteral("--management-client"),
                     QStringLiteral("--management-hold"), QStringLiteral("--management-query-passwords"),
                     QStringLiteral("--verb"), QStringLiteral("3")};
    args += kPinnedOptions;
    args += m_cfg.extraArgs;
    if (profileNamesDns)
        args << QStringLiteral("--pull-filter") << QStringLiteral("ignore") << QStringLiteral("dhcp-option DNS");
    // OpenVPN does not write its log itself ("--log-append"): it logs each
    // management command it receives, the user name among them. The helper
    // appends its output instead, with the credentials scrubbed.
    OutputSink output;
    if (!m_cfg.openVPNLog.isEmpty()) {
        try {
            secureDir(QFileInfo(m_cfg.openVPNLog).absolutePath());
            if (regularFileSize(m_cfg.openVPNLog) > kOpenVPNLogLimit)
                removeFile(m_cfg.openVPNLog);
            const mgmt::Credentials credentials{req.username, req.password};
            auto scrub = [credentials](QByteArray line) { return mgmt::scrubCredentials(std::move(line), credentials); };
            s->openVPNLog = std::make_shared<OpenVPNLogFile>(m_cfg.openVPNLog, scrub, m_cfg.logger);
            output = [file = s->openVPNLog](QByteArrayView bytes) { file->write(bytes); };
        } catch (const std::exception &e) {
            log().warn(QStringLiteral("openvpn log folder; running without the log file"), {{QStringLiteral("error"), e}});
        }
    }

    // 17-18. Launch.
    emitEvent(proto::Event::stageOf(QStringLiteral("STARTING"), req.name));
    {
        std::exception_ptr failure;
        try {
            s->proc = co_await m_cfg.launch(m_cfg.openVPN, args, output);
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure) {
            co_await cleanupSession(s);
            throw RefusalError(QStringLiteral("other"), std::make_exception_ptr(WrappedError(QStringLiteral("start openvpn"), failure)));
        }
    }

    // 19. The session is current from here; the watcher ends it.
    m_cur = s;
    spawn(watch(s), kTaskLog, QStringLiteral("openvpn watcher"));

    // 20-21. Only the OpenVPN we launched may attach.
    const Duration timeout = m_cfg.attachTimeout > Duration::zero() ? m_cfg.attachTimeout : kDefaultAttachTimeout;
    auto accepted = co_await listener.accept(s->done.future(), timeout, mgmt::onlyProcess(s->proc->pid()), m_clock);
    listener.close();
    if (!accepted.ok()) {
        s->proc->kill();
        co_await s->done.future();
        const QString kind = accepted.exited && s->exitCode == 1 ? QStringLiteral("profile") : QStringLiteral("other");
        throw RefusalError(kind, std::make_exception_ptr(WrappedError(QStringLiteral("management"), errorOf(accepted.error))));
    }

    // 22. The conversation.
    s->mgmt->attach(std::move(accepted.connection));
    spawn(read(s), kTaskLog, QStringLiteral("management reader"));
}

QCoro::Task<> Manager::stopLocked(bool asked)
{
    auto s = m_cur;
    if (!s)
        co_return;
    if (asked)
        s->asked = true;
    s->stopAt = m_clock.monotonicNow();
    log().info(QStringLiteral("stopping openvpn (SIGTERM)"));
    if (s->mgmt->send({QStringLiteral("signal SIGTERM")}))
        s->proc->kill();
    try {
        co_await withTimeout(s->done.future(), kStopKillAfter, m_clock);
    } catch (const TimeoutError &) {
        log().warn(QStringLiteral("openvpn ignored SIGTERM; killing"));
        s->proc->kill();
    }
    co_await s->done.future();
}

QCoro::Task<> Manager::watch(std::shared_ptr<Session> s)
{
    std::exception_ptr waitError;
    try {
        co_await s->proc->finished();
    } catch (...) {
        waitError = std::current_exception();
    }
    const MonotonicTime end = m_clock.monotonicNow();
    if (s->stopAt)
        log().info(QStringLiteral("openvpn exited"), {{QStringLiteral("after_sigterm_ms"), wholeMillis(end - *s->stopAt)}});
    // OpenVPN's last words (an authentication failure, a fatal error) may
    // still be on their way: the reader gets to the end of the stream first.
    if (s->reading) {
        try {
            co_await withTimeout(s->readerDone.future(), kManagementDrain, m_clock);
        } catch (const TimeoutError &) {
        }
    }
    s->mgmt->close();
    s->dnsRetry.cancel();
    co_await cleanupSession(s);
    co_await releaseGuards(s);
    co_await flushRoutes(s->remotes);
    co_await clearAdapter();
    log().info(QStringLiteral("session cleaned up"), {{QStringLiteral("ms"), wholeMillis(m_clock.monotonicNow() - end)}});
    if (m_cur == s)
        m_cur.reset();
    s->exitCode = exitCodeOf(waitError);
    const QString detail = waitError ? describeError(waitError) : QStringLiteral("exited");
    log().info(QStringLiteral("openvpn stopped"), {{QStringLiteral("detail"), detail},
                                                    {QStringLiteral("code"), s->exitCode},
                                                    {QStringLiteral("asked"), s->asked}});
    // STOPPED goes out before anyone waiting for this session goes on, so the
    // app never sees a newer session's STARTING before this end.
    emitEvent(proto::Event::stopped(detail, s->exitCode, s->asked));
    s->done.trySetValue();
}

QCoro::Task<> Manager::cleanupSession(std::shared_ptr<Session> s)
{
    for (const QString &file : std::as_const(s->files)) {
        try {
            removeFile(file);
        } catch (...) {
        }
    }
    s->files.clear();
    if (s->openVPNLog)
        s->openVPNLog->finish();
    if (auto undo = std::exchange(s->undo, nullptr))
        co_await undo();
}

std::function<QCoro::Task<>()> Manager::clearDns() const
{
    auto dns = m_cfg.dns;
    auto logger = m_cfg.logger;
    return [dns, logger]() -> QCoro::Task<> {
        try {
            co_await dns->clear();
        } catch (const std::exception &e) {
            logger->warn(QStringLiteral("clear tunnel DNS"), {{QStringLiteral("error"), e}});
        }
    };
}

// The DNS the tunnel gets at CONNECTED: the profile's (OpenVPN ignores
// pushed servers then), else what the server pushed.
TunnelDNS Manager::wantedDns(const Session &s) const
{
    if (s.profileNamesDns)
        return s.dns;
    TunnelDNS pushed = s.pushed;
    for (const QString &d : s.profileDomains)
        if (!pushed.domains.contains(d))
            pushed.domains << d;
    return pushed;
}

proto::Event Manager::observe(Session &s, proto::Event e)
{
    if (e.type == QLatin1String(proto::eventType::log)) {
        if (auto pushed = pushedOptionsOf(e.line)) {
            if (!pushed->rejected.isEmpty())
                log().warn(QStringLiteral("pushed DNS options left out"), {{QStringLiteral("options"), pushed->rejected}});
            for (const QString &server : std::as_const(pushed->dns.servers))
                if (!s.pushing.servers.contains(server))
                    s.pushing.servers << server;
            for (const QString &domain : std::as_const(pushed->dns.domains))
                if (!s.pushing.domains.contains(domain))
                    s.pushing.domains << domain;
            if (!pushed->more)
                s.pushed = std::exchange(s.pushing, {});
        }
    } else if (e.type == QLatin1String(proto::eventType::stage) && e.stage == kConnectedState && e.detail != kConnectedWithErrors
               && s.dnsNote) {
        e.detail = e.detail.isEmpty() ? *s.dnsNote : e.detail + QStringLiteral(" (") + *s.dnsNote + QLatin1Char(')');
    }
    return e;
}

QCoro::Task<> Manager::read(std::shared_ptr<Session> s)
{
    mgmt::ConversationHooks hooks;
    hooks.onEvent = [this, s](const proto::Event &e) { emitEvent(observe(*s, e)); };
    hooks.onConnected = [this, s]() { return connectedActions(s); };
    s->reading = true;
    const auto outcome = co_await s->mgmt->read(std::move(hooks));
    s->readerDone.trySetValue();
    if (s->done.isCompleted() || s->stopAt || s->proc->finished().isReady())
        co_return;
    co_await endLostSession(s, outcome.failed(), outcome.error);
}

QCoro::Task<> Manager::endLostSession(std::shared_ptr<Session> s, bool failed, QString error)
{
    // Nobody hears OpenVPN any more: a tunnel the app can neither see nor
    // stop must not go on. After a plain end OpenVPN is usually on its way
    // out already and gets a moment to finish by itself.
    if (!failed) {
        try {
            co_await withTimeout(s->done.future(), kManagementLostGrace, m_clock);
            co_return;
        } catch (const TimeoutError &) {
        }
        error = QStringLiteral("openvpn closed the management connection");
    }
    if (s->done.isCompleted())
        co_return;
    log().warn(QStringLiteral("management connection lost; ending the session"), {{QStringLiteral("error"), error}});
    s->proc->kill();
}

QCoro::Task<> Manager::connectedActions(std::shared_ptr<Session> s)
{
    // Protection first, all of it local: the DNS guard, the IPv6 guard and
    // the kill switch never wait for a resolver (which may not answer).
    co_await engageGuards(s);
    co_await engageKillSwitch();
    if (m_cfg.dns)
        co_await applyDns(s);
}

QCoro::Task<> Manager::applyDns(std::shared_ptr<Session> s)
{
    auto lock = co_await s->dnsMu.lock();
    s->dnsRetry.cancel();
    s->dnsNote.reset();
    const TunnelDNS wanted = wantedDns(*s);
    if (wanted.isEmpty()) {
        log().warn(QStringLiteral("no DNS server for the tunnel: neither the profile nor the server names one"),
                   {{QStringLiteral("dns_guard"), bool(m_cfg.dnsGuard)}});
        s->dnsNote = kNoTunnelDns;
        // A server that pushed servers before a reconnect and none after it:
        // the old ones are gone with the old connection.
        if (!s->applied.isEmpty()) {
            s->applied = {};
            if (auto undo = std::exchange(s->undo, nullptr))
                co_await undo();
        }
        co_return;
    }
    // Cleared at the session's end, also after a failed or partial setting.
    if (!s->undo)
        s->undo = clearDns();
    std::exception_ptr failure;
    try {
        co_await m_cfg.dns->set(wanted);
    } catch (...) {
        failure = std::current_exception();
    }
    const QString source = s->profileNamesDns ? QStringLiteral("the profile's") : QStringLiteral("the server's push");
    if (failure) {
        log().error(QStringLiteral("tunnel DNS not set"), {{QStringLiteral("from"), source}, {QStringLiteral("error"), failure}});
        emitEvent(proto::Event::logLine(QStringLiteral("DNS ERROR ") + describeError(failure)));
        s->dnsNote = kDnsNotSet + describeError(failure);
        s->applied = {};
        // Tried again later (a resolver that stalled may answer again), less
        // often each time, for as long as the session lasts.
        std::weak_ptr<Session> weak = s;
        s->dnsRetry = m_clock.schedule(s->dnsRetryAfter, [this, weak]() {
            if (auto session = weak.lock(); session && m_cur == session && !session->ended)
                spawn(retryDns(session), kTaskLog, QStringLiteral("tunnel DNS tried again"));
        });
        s->dnsRetryAfter = std::min(s->dnsRetryAfter * 2, kDnsRetryLast);
        co_return;
    }
    if (s->dnsRetryAfter != kDnsRetryFirst)
        emitEvent(proto::Event::logLine(QStringLiteral("DNS SET ") + joined(wanted.servers)));
    s->dnsRetryAfter = kDnsRetryFirst;
    if (s->applied != wanted)
        log().info(QStringLiteral("tunnel DNS set"), {{QStringLiteral("from"), source},
                                                     {QStringLiteral("servers"), wanted.servers},
                                                     {QStringLiteral("domains"), wanted.domains}});
    s->applied = wanted;
}

QCoro::Task<> Manager::retryDns(std::shared_ptr<Session> s)
{
    if (s->ended || m_cur != s)
        co_return;
    co_await applyDns(s);
}

QCoro::Task<> Manager::engageGuards(std::shared_ptr<Session> s)
{
    auto guard = co_await s->guardMu.lock();
    if (s->ended) {
        log().info(QStringLiteral("guards not engaged: the session already ended"));
        co_return;
    }
    if (m_cfg.dnsGuard) {
        std::exception_ptr failure;
        QStringList resolvers;
        try {
            resolvers = co_await m_cfg.dnsGuard->engage();
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure) {
            log().error(QStringLiteral("dns guard failed"), {{QStringLiteral("error"), failure}});
            emitEvent(proto::Event::logLine(QStringLiteral("DNS GUARD ERROR ") + describeError(failure)));
        } else if (resolvers.isEmpty()) {
            log().info(QStringLiteral("dns guard on: lookups only through the tunnel"));
        } else {
            log().info(QStringLiteral("dns guard on; system DNS policy resolvers allowed"), {{QStringLiteral("servers"), resolvers}});
            emitEvent(proto::Event::logLine(QStringLiteral("DNS POLICY lookups go to ") + joined(resolvers)
                                            + QStringLiteral(" (system DNS policy)")));
        }
    }
    if (m_cfg.ipv6Guard) {
        QStringList permitted;
        {
            auto ks = co_await m_ksMu.lock();
            permitted = permittedPrograms();
        }
        std::exception_ptr failure;
        ProgramPermits permits;
        try {
            permits = co_await m_cfg.ipv6Guard->engage(permitted);
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure) {
            log().error(QStringLiteral("ipv6 guard failed"), {{QStringLiteral("error"), failure}});
            emitEvent(proto::Event::logLine(QStringLiteral("IPV6 GUARD ERROR ") + describeError(failure)));
        } else {
            // What the rules let through, not what was asked for.
            log().info(QStringLiteral("ipv6 guard on: IPv6 only through the tunnel and on the local network"),
                       {{QStringLiteral("permitted"), permits.permitted}});
            // On without them: what cannot be resolved stays blocked.
            if (!permits.unresolved.isEmpty()) {
                const QString text = unresolvedText(permits.unresolved);
                log().error(QStringLiteral("ipv6 guard on without some permitted programs"), {{QStringLiteral("error"), text}});
                emitEvent(proto::Event::logLine(QStringLiteral("IPV6 GUARD ERROR ") + text));
            }
        }
    }
}

QCoro::Task<> Manager::releaseGuards(std::shared_ptr<Session> s)
{
    auto guard = co_await s->guardMu.lock();
    s->ended = true;
    if (m_cfg.dnsGuard) {
        try {
            co_await m_cfg.dnsGuard->release();
        } catch (const std::exception &e) {
            log().warn(QStringLiteral("dns guard release failed"), {{QStringLiteral("error"), e}});
        }
    }
    if (m_cfg.ipv6Guard) {
        try {
            co_await m_cfg.ipv6Guard->release();
        } catch (const std::exception &e) {
            log().warn(QStringLiteral("ipv6 guard release failed"), {{QStringLiteral("error"), e}});
        }
    }
}

QCoro::Task<> Manager::block(bool allowLAN)
{
    if (!m_cfg.killSwitch)
        throw Error(QStringLiteral("no kill switch here"));
    {
        auto ks = co_await m_ksMu.lock();
        m_ksEnabled = true;
    }
    // The block needs the tunnel device to name the way that stays open;
    // after a restart of the machine it may not be there yet.
    if (m_cfg.prepare && !running()) {
        try {
            co_await m_cfg.prepare();
        } catch (const std::exception &e) {
            log().warn(QStringLiteral("tunnel device for the kill switch"), {{QStringLiteral("error"), e}});
        }
    }
    co_await setAllowLAN(allowLAN);
    if (const auto failure = co_await engageKillSwitch())
        throw Error(*failure);
}

QCoro::Task<std::optional<QString>> Manager::engageKillSwitch()
{
    if (!m_cfg.killSwitch)
        co_return std::nullopt;
    auto ks = co_await m_ksMu.lock();
    if (!m_ksEnabled || m_cfg.killSwitch->active())
        co_return std::nullopt;
    const QStringList permitted = permittedPrograms();
    std::exception_ptr failure;
    ProgramPermits permits;
    try {
        permits = co_await m_cfg.killSwitch->engage(permitted, m_allowLAN);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        log().error(QStringLiteral("kill switch failed"), {{QStringLiteral("error"), failure}});
        emitEvent(proto::Event::killSwitchFailed(describeError(failure)));
        co_return describeError(failure);
    }
    // A program that cannot be resolved does not leave the machine open: the
    // kill switch is on without it. The app hears of the failure first and
    // of the kill switch being on last, which is how things stand.
    if (!permits.unresolved.isEmpty()) {
        const QString text = unresolvedText(permits.unresolved);
        log().error(QStringLiteral("kill switch on without some permitted programs"), {{QStringLiteral("error"), text}});
        emitEvent(proto::Event::killSwitchFailed(text));
    }
    log().info(QStringLiteral("kill switch on"),
               {{QStringLiteral("permitted"), permits.permitted}, {QStringLiteral("allow_lan"), m_allowLAN}});
    emitEvent(proto::Event::killSwitchOn());
    co_return std::nullopt;
}

QCoro::Task<> Manager::releaseKillSwitch()
{
    if (!m_cfg.killSwitch)
        co_return;
    auto ks = co_await m_ksMu.lock();
    if (!m_cfg.killSwitch->active())
        co_return;
    const MonotonicTime t0 = m_clock.monotonicNow();
    std::exception_ptr failure;
    try {
        co_await m_cfg.killSwitch->release();
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        // Still installed, still blocking, and still reported as on.
        log().error(QStringLiteral("kill switch release failed"), {{QStringLiteral("error"), failure}});
        co_return;
    }
    log().info(QStringLiteral("kill switch off"), {{QStringLiteral("ms"), wholeMillis(m_clock.monotonicNow() - t0)}});
    emitEvent(proto::Event::killSwitchOff());
}

QCoro::Task<> Manager::setAllowLAN(bool allow)
{
    auto ks = co_await m_ksMu.lock();
    m_allowLAN = allow;
    if (!m_cfg.killSwitch || !m_cfg.killSwitch->active())
        co_return;
    std::exception_ptr failure;
    try {
        co_await m_cfg.killSwitch->setAllowLAN(allow);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        log().error(QStringLiteral("kill switch: changing local network access failed"),
                    {{QStringLiteral("allow_lan"), allow}, {QStringLiteral("error"), failure}});
        std::rethrow_exception(failure);
    }
    log().info(QStringLiteral("kill switch: local network access changed"), {{QStringLiteral("allow_lan"), allow}});
}

QCoro::Task<> Manager::clearAdapter()
{
    if (!m_cfg.routes)
        co_return;
    try {
        co_await m_cfg.routes->clearAdapter();
    } catch (const std::exception &e) {
        log().warn(QStringLiteral("clearing the tunnel device"), {{QStringLiteral("error"), e}});
    }
}

QCoro::Task<> Manager::flushRoutes(const QStringList &ips)
{
    if (!m_cfg.routes)
        co_return;
    try {
        co_await m_cfg.routes->flush(ips);
    } catch (const std::exception &e) {
        log().warn(QStringLiteral("flushing openvpn routes"), {{QStringLiteral("error"), e}});
    }
}

} // namespace lumaris::helper::tunnel
