#pragma once
// The engine contract: the one abstract engine that connect runs drive, its
// stage events and the small records that travel with them. The app's helper
// engine implements it; tests use a scripted fake.

#include "cancel.h"
#include "vpn_enums.h"

#include <lumaris_base/clock.h>
#include <lumaris_base/json.h>
#include <lumaris_base/time.h>

#include <QMetaObject>
#include <QObject>
#include <QString>

#include <optional>

namespace lumaris::vpn {

// Extra facts of one helper stage; every field is optional.
struct StageInfo {
    std::optional<QString> reason;    // RECONNECTING, EXITING: OpenVPN's reason ("sigterm")
    std::optional<QString> errorKind; // ERROR: "retryExhausted" or "other"
    std::optional<qint64> exitCode;   // STOPPED: OpenVPN's exit code when known (NTSTATUS codes pass 2^31)
    std::optional<bool> asked;        // STOPPED: whether the stop had been asked for
    bool connectionClosed = false;    // STOPPED made up when the helper connection closed
    // ERROR that the engine reports in place of OpenVPN's CONNECTED,ERROR (a
    // tunnel whose set-up partly failed, refused as not working)
    bool connectedWithErrors = false;

    bool operator==(const StageInfo &) const = default;
};

// One stage report of the engine. `detail` is the engine's raw state name,
// followed by a blank and the engine's detail text when there is one.
struct EngineStateEvent {
    EngineStage stage = EngineStage::unknown;
    QString detail;
    std::optional<StageInfo> info;

    bool operator==(const EngineStateEvent &) const = default;
};

// One traffic report with the speeds since the previous one.
struct TrafficSample {
    Instant time;
    qint64 bytesIn = 0;
    qint64 bytesOut = 0;
    qint64 speedIn = 0;  // bytes per second
    qint64 speedOut = 0; // bytes per second
    MonotonicTime tick;  // `time` on the monotonic clock: the speeds' base

    // The sample for counters read at `time` (`tick`), with speeds against
    // `previous`: growth (a fall counts as 0) times 1000 over the whole
    // milliseconds of monotonic time between them; 0 for the first sample and
    // when less than 1 ms passed.
    static TrafficSample next(const std::optional<TrafficSample> &previous, Instant time, MonotonicTime tick,
                              qint64 bytesIn, qint64 bytesOut);
    // {"bytes_in", "bytes_out", "speed_in", "speed_out"}; the time is not written.
    Json toJson() const;

    bool operator==(const TrafficSample &) const = default;
};

// A refusal of the engine, with the engine's own words.
struct EngineRefusal {
    EngineRefusalKind kind = EngineRefusalKind::other;
    QString detail;

    // "refused(<kind>)".
    QString toString() const;
    bool operator==(const EngineRefusal &) const = default;
};

// The login of an own profile for one connect. The password never appears in
// a text form, a log or JSON.
struct VpnCredentials {
    QString username;
    QString password;

    // "VpnCredentials(<username>, ***)".
    QString toString() const;
    bool operator==(const VpnCredentials &) const = default;
};

// The abstract engine, shared by the VPN controller and its connect runs.
// Its four streams are Qt signals delivered synchronously (direct
// connections, one thread): every listener has an event before the emitting
// step goes on. Callers never "close" them; they disconnect (`Subscription`).
class VpnEngine : public QObject {
    Q_OBJECT
public:
    explicit VpnEngine(QObject *parent = nullptr) : QObject(parent) {}
    ~VpnEngine() override = default;

    // Asks the engine to bring up a tunnel with the profile. Clears
    // lastRefusal and the last error first. true: the engine took the
    // request; when it refused the start, the refusal is readable in
    // lastRefusal by the time this completes and an `error` stage is
    // reported. false: the engine may not start tunnels.
    virtual QCoro::Task<bool> start(std::optional<VpnCredentials> credentials, QString label, QString profile) = 0;
    // Completes when the engine has acted on the stop. Unbounded: callers
    // bound the wait themselves.
    virtual QCoro::Task<> stop() = 0;

    // The latest stage (`idle` at first).
    virtual EngineStage stage() const = 0;
    // The refusal of the latest start, or none.
    virtual std::optional<EngineRefusal> lastRefusal() const = 0;
    // The engine's last error text, or none.
    virtual QCoro::Task<std::optional<QString>> lastError() = 0;
    // True from the moment a start or stop is sent until the engine answers
    // it with a stage that begins a run or ends one. Read at the connect
    // deadline only.
    virtual bool commandPending() const = 0;
    // While a tunnel is up: why its DNS is not set (no server named one, or
    // setting it failed), or none when it is set or the engine cannot tell.
    virtual std::optional<QString> tunnelDnsProblem() const { return std::nullopt; }

    // When the engine's last stop ended: the settle wait before the next
    // start counts from here, across runners and runs. The bounded stop
    // (AttemptRunner.stopEngine) marks it when its wait ends, also after a
    // time-out.
    std::optional<MonotonicTime> lastTeardown() const { return m_lastTeardown; }
    void markTeardown(MonotonicTime at) { m_lastTeardown = at; }

signals:
    // Every stage change, in order; a listener connected before `start` sees
    // every stage of that start.
    void stageEvents(const lumaris::vpn::EngineStateEvent &event);
    // The VPN process's log lines.
    void logLines(const QString &line);
    // Traffic counters while a tunnel runs.
    void trafficSamples(const lumaris::vpn::TrafficSample &sample);
    // Refusals as they happen.
    void refusals(const lumaris::vpn::EngineRefusal &refusal);

private:
    std::optional<MonotonicTime> m_lastTeardown;
};

// A listener on one of the engine's streams that ends when this object goes
// (every way out of a scope). Move-only.
class Subscription {
public:
    Subscription() = default;
    explicit Subscription(QMetaObject::Connection c) : m_connection(std::move(c)) {}
    Subscription(Subscription &&o) noexcept : m_connection(std::exchange(o.m_connection, {})) {}
    Subscription &operator=(Subscription &&o) noexcept
    {
        if (this != &o) {
            cancel();
            m_connection = std::exchange(o.m_connection, {});
        }
        return *this;
    }
    Subscription(const Subscription &) = delete;
    Subscription &operator=(const Subscription &) = delete;
    ~Subscription() { cancel(); }

    void cancel()
    {
        if (m_connection)
            QObject::disconnect(m_connection);
        m_connection = {};
    }
    bool isActive() const { return bool(m_connection); }

private:
    QMetaObject::Connection m_connection;
};

// Direct-connection subscriptions to the engine's streams.
template <class F> Subscription onStageEvents(VpnEngine &engine, F &&fn)
{
    return Subscription(QObject::connect(&engine, &VpnEngine::stageEvents, &engine, std::forward<F>(fn),
                                         Qt::DirectConnection));
}
template <class F> Subscription onLogLines(VpnEngine &engine, F &&fn)
{
    return Subscription(
        QObject::connect(&engine, &VpnEngine::logLines, &engine, std::forward<F>(fn), Qt::DirectConnection));
}
template <class F> Subscription onTrafficSamples(VpnEngine &engine, F &&fn)
{
    return Subscription(QObject::connect(&engine, &VpnEngine::trafficSamples, &engine, std::forward<F>(fn),
                                         Qt::DirectConnection));
}
template <class F> Subscription onRefusals(VpnEngine &engine, F &&fn)
{
    return Subscription(
        QObject::connect(&engine, &VpnEngine::refusals, &engine, std::forward<F>(fn), Qt::DirectConnection));
}

} // namespace lumaris::vpn

Q_DECLARE_METATYPE(lumaris::vpn::EngineStage)
Q_DECLARE_METATYPE(lumaris::vpn::EngineStateEvent)
Q_DECLARE_METATYPE(lumaris::vpn::TrafficSample)
Q_DECLARE_METATYPE(lumaris::vpn::EngineRefusal)
