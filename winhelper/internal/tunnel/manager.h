#pragma once
// Runs at most one OpenVPN session at a time for the app: sanitises the
// profile, prepares the adapter and its DNS, writes a private copy of the
// profile into the locked run folder, launches OpenVPN with a management
// interface on an ephemeral loopback port and drives it from there. Owns the
// kill-switch state, which outlives sessions. Everything it reports goes to
// one event sink, which the server points at the active app connection.

#include "proto/event.h"
#include "proto/request.h"
#include "tunnel/config.h"

#include <lumaris_base/async.h>

#include <QCoro/QCoroTask>

#include <functional>
#include <memory>
#include <optional>

namespace lumaris::helper::tunnel {

// A failed start, with the refusal kind the app is told: "profile",
// "adapter" or "other". Its text is the underlying error's.
class RefusalError : public Error {
public:
    RefusalError(QString kind, std::exception_ptr err);
    RefusalError(QString kind, const QString &text);
    const QString &kind() const { return m_kind; }
    std::exception_ptr cause() const { return m_err; }

private:
    QString m_kind;
    std::exception_ptr m_err;
};

// `count` bytes from the system's cryptographic random source as lower-case hex.
QString randomHex(int count);
// 0 for no error, the exit code an ExitError carries, else -1.
qint64 exitCodeOf(std::exception_ptr waitError);

constexpr Duration kStopKillAfter = std::chrono::seconds(30);
constexpr qint64 kOpenVPNLogLimit = 5'242'880;
// A management connection that OpenVPN closed while nobody stopped it: the
// process gets this long to end by itself before it is killed.
constexpr Duration kManagementLostGrace = std::chrono::seconds(5);
// After OpenVPN has ended, how long its last management lines may take to be
// read before the connection is closed.
constexpr Duration kManagementDrain = std::chrono::seconds(2);
// A tunnel DNS setting that failed is tried again after this, twice as long
// each time up to the last.
constexpr Duration kDnsRetryFirst = std::chrono::seconds(5);
constexpr Duration kDnsRetryLast = std::chrono::seconds(60);

class Manager {
public:
    using Sink = std::function<void(const proto::Event &)>;

    explicit Manager(Config cfg);
    ~Manager();
    Manager(const Manager &) = delete;
    Manager &operator=(const Manager &) = delete;

    // Starts a session; returns once OpenVPN has attached to management.
    // Every failure is a RefusalError.
    QCoro::Task<> start(proto::Request request);
    // Stops the current session without the asked mark (app gone, shutdown).
    QCoro::Task<> stop();
    // Stops the current session with the asked mark (the "stop" request).
    QCoro::Task<> stopAsked();
    bool running() const;
    void setSink(Sink sink);
    void setApp(const QString &imagePath);
    bool killSwitchActive() const;
    QCoro::Task<> releaseKillSwitch();
    // The app asks for the kill switch without a tunnel (again after the
    // helper restarted): on now, with that local-network choice, and wanted
    // for the sessions that follow. Raises the engage's failure.
    QCoro::Task<> block(bool allowLAN);
    QCoro::Task<> setAllowLAN(bool allow);

private:
    struct Session;

    QCoro::Task<> startLocked(proto::Request request);
    QCoro::Task<> stopLocked(bool asked);
    QCoro::Task<> watch(std::shared_ptr<Session> s);
    QCoro::Task<> read(std::shared_ptr<Session> s);
    QCoro::Task<> connectedActions(std::shared_ptr<Session> s);
    QCoro::Task<> applyDns(std::shared_ptr<Session> s);
    QCoro::Task<> retryDns(std::shared_ptr<Session> s);
    TunnelDNS wantedDns(const Session &s) const;
    std::function<QCoro::Task<>()> clearDns() const;
    // Notes what the session learns from an event (a server's push) and
    // adds what the app must hear to it (a CONNECTED without DNS).
    proto::Event observe(Session &s, proto::Event e);
    QCoro::Task<> engageGuards(std::shared_ptr<Session> s);
    QCoro::Task<> releaseGuards(std::shared_ptr<Session> s);
    // The failure's text, or none (also when nothing was to be done).
    QCoro::Task<std::optional<QString>> engageKillSwitch();
    QCoro::Task<> flushRoutes(const QStringList &ips);
    QCoro::Task<> clearAdapter();
    QCoro::Task<> cleanupSession(std::shared_ptr<Session> s);
    QCoro::Task<> endLostSession(std::shared_ptr<Session> s, bool failed, QString error);
    void emitEvent(const proto::Event &e);
    QStringList permittedPrograms() const;
    const StructuredLog &log() const { return *m_cfg.logger; }

    Config m_cfg;
    Clock &m_clock;
    AsyncMutex m_sessionLock; // serialises start and stop across connections
    AsyncMutex m_ksMu;
    std::shared_ptr<Session> m_cur;
    Sink m_sink;
    QString m_app;
    bool m_ksEnabled = false;
    bool m_allowLAN = false;
};

} // namespace lumaris::helper::tunnel
