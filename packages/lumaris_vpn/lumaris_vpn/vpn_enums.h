#pragma once
// The engine package's enumerations. Each has one table that gives both of
// its forms: the bare value name that logs, JSON and telemetry write, and the
// text form "<TypeName>.<value>".

#include <lumaris_base/errors.h>
#include <lumaris_base/json.h>

#include <QString>
#include <QStringView>

#include <array>
#include <optional>
#include <utility>

namespace lumaris::vpn {

// The state of the engine as the engine reports it.
enum class EngineStage {
    idle,
    preparing,
    connecting,
    authenticating,
    configuring,
    connected,
    reconnecting,
    disconnecting,
    disconnected,
    noNetwork,
    authFailed,
    denied,
    error,
    unknown,
};

// The transport of a server, as the API names it.
enum class VpnProto { tcp, udp };

// The result of one server attempt. The declared order matters: a connect
// run compares outcomes by their position.
enum class AttemptOutcome {
    working,
    probeFailed,
    unreachable,
    handshakeFailed,
    authFailed,
    noTraffic,
    ipUnchanged,
    dnsFailed,
    noNetwork,
    engineError,
    badProfile,
    permissionDenied,
    cancelled,
};

// How the exit verification's verdict is applied.
enum class VerifyPolicy { failover, logOnly, off };

// Progress and end state of a connect run.
enum class ConnectorPhase {
    baseline,
    fetching,
    attempting,
    verifying,
    connected,
    disproved,
    exhausted,
    failed,
    denied,
    cancelled,
};

// Why the engine refused; declared order as the records keep it.
enum class EngineRefusalKind { adapter, profile, unavailable, timeout, other };

// Whether a refusal answered a start the user asked for or came during a session.
enum class EngineRefusalWhen { start, session };

// Which IP-check endpoints a check asks.
enum class IpCheckMode { any, literal, hostname };

// The tunnel monitor's view of an up tunnel.
enum class TunnelState { up, reconnecting, lost };

enum class ProbeFailure { none, timeout, refused, badReply, network };

// The exit verification's verdict.
enum class VerifyVerdict { confirmed, noTraffic, ipUnchanged, dnsFailed };

// One table per enumeration: its type name and every value with its name,
// in declared order.
template <class E> struct EnumTable;

#define LUMARIS_VPN_ENUM_TABLE(Type, ...)                                                  \
    template <> struct EnumTable<Type> {                                                   \
        static constexpr const char *typeName = #Type;                                     \
        static constexpr auto values = std::to_array<std::pair<Type, const char *>>({__VA_ARGS__}); \
    };

LUMARIS_VPN_ENUM_TABLE(EngineStage, {EngineStage::idle, "idle"}, {EngineStage::preparing, "preparing"},
                       {EngineStage::connecting, "connecting"}, {EngineStage::authenticating, "authenticating"},
                       {EngineStage::configuring, "configuring"}, {EngineStage::connected, "connected"},
                       {EngineStage::reconnecting, "reconnecting"}, {EngineStage::disconnecting, "disconnecting"},
                       {EngineStage::disconnected, "disconnected"}, {EngineStage::noNetwork, "noNetwork"},
                       {EngineStage::authFailed, "authFailed"}, {EngineStage::denied, "denied"},
                       {EngineStage::error, "error"}, {EngineStage::unknown, "unknown"})
LUMARIS_VPN_ENUM_TABLE(VpnProto, {VpnProto::tcp, "tcp"}, {VpnProto::udp, "udp"})
LUMARIS_VPN_ENUM_TABLE(AttemptOutcome, {AttemptOutcome::working, "working"},
                       {AttemptOutcome::probeFailed, "probeFailed"}, {AttemptOutcome::unreachable, "unreachable"},
                       {AttemptOutcome::handshakeFailed, "handshakeFailed"},
                       {AttemptOutcome::authFailed, "authFailed"}, {AttemptOutcome::noTraffic, "noTraffic"},
                       {AttemptOutcome::ipUnchanged, "ipUnchanged"}, {AttemptOutcome::dnsFailed, "dnsFailed"},
                       {AttemptOutcome::noNetwork, "noNetwork"}, {AttemptOutcome::engineError, "engineError"},
                       {AttemptOutcome::badProfile, "badProfile"},
                       {AttemptOutcome::permissionDenied, "permissionDenied"},
                       {AttemptOutcome::cancelled, "cancelled"})
LUMARIS_VPN_ENUM_TABLE(VerifyPolicy, {VerifyPolicy::failover, "failover"}, {VerifyPolicy::logOnly, "logOnly"},
                       {VerifyPolicy::off, "off"})
LUMARIS_VPN_ENUM_TABLE(ConnectorPhase, {ConnectorPhase::baseline, "baseline"},
                       {ConnectorPhase::fetching, "fetching"}, {ConnectorPhase::attempting, "attempting"},
                       {ConnectorPhase::verifying, "verifying"}, {ConnectorPhase::connected, "connected"},
                       {ConnectorPhase::disproved, "disproved"}, {ConnectorPhase::exhausted, "exhausted"},
                       {ConnectorPhase::failed, "failed"}, {ConnectorPhase::denied, "denied"},
                       {ConnectorPhase::cancelled, "cancelled"})
LUMARIS_VPN_ENUM_TABLE(EngineRefusalKind, {EngineRefusalKind::adapter, "adapter"},
                       {EngineRefusalKind::profile, "profile"}, {EngineRefusalKind::unavailable, "unavailable"},
                       {EngineRefusalKind::timeout, "timeout"}, {EngineRefusalKind::other, "other"})
LUMARIS_VPN_ENUM_TABLE(EngineRefusalWhen, {EngineRefusalWhen::start, "start"},
                       {EngineRefusalWhen::session, "session"})
LUMARIS_VPN_ENUM_TABLE(IpCheckMode, {IpCheckMode::any, "any"}, {IpCheckMode::literal, "literal"},
                       {IpCheckMode::hostname, "hostname"})
LUMARIS_VPN_ENUM_TABLE(TunnelState, {TunnelState::up, "up"}, {TunnelState::reconnecting, "reconnecting"},
                       {TunnelState::lost, "lost"})
LUMARIS_VPN_ENUM_TABLE(ProbeFailure, {ProbeFailure::none, "none"}, {ProbeFailure::timeout, "timeout"},
                       {ProbeFailure::refused, "refused"}, {ProbeFailure::badReply, "badReply"},
                       {ProbeFailure::network, "network"})
LUMARIS_VPN_ENUM_TABLE(VerifyVerdict, {VerifyVerdict::confirmed, "confirmed"},
                       {VerifyVerdict::noTraffic, "noTraffic"}, {VerifyVerdict::ipUnchanged, "ipUnchanged"},
                       {VerifyVerdict::dnsFailed, "dnsFailed"})

#undef LUMARIS_VPN_ENUM_TABLE

// The bare value name ("connected"), as logs, JSON and telemetry write it.
template <class E> QString enumName(E value)
{
    for (const auto &[v, name] : EnumTable<E>::values)
        if (v == value)
            return QString::fromLatin1(name);
    return QStringLiteral("?");
}

// The text form "<TypeName>.<value>" ("EngineStage.connected").
template <class E> QString enumText(E value)
{
    return QString::fromLatin1(EnumTable<E>::typeName) + QLatin1Char('.') + enumName(value);
}

// The value of a bare name (exact match), or none.
template <class E> std::optional<E> enumFromName(QStringView name)
{
    for (const auto &[v, n] : EnumTable<E>::values)
        if (name == QLatin1String(n))
            return v;
    return std::nullopt;
}

// The value's position in the declared order.
template <class E> int enumIndex(E value)
{
    const auto &values = EnumTable<E>::values;
    for (size_t i = 0; i < values.size(); ++i)
        if (values[i].first == value)
            return int(i);
    return -1;
}

template <class E> Json enumJson(E value) { return toJson(enumName(value)); }

// Reads a bare name from JSON; anything else is a FormatError naming the type.
template <class E> E enumFromJson(const Json &value)
{
    if (value.is_string())
        if (auto v = enumFromName<E>(jsonString(value)))
            return *v;
    throw FormatError(QStringLiteral("not a %1 name").arg(QLatin1String(EnumTable<E>::typeName)),
                      QString::fromStdString(value.dump()));
}

} // namespace lumaris::vpn
