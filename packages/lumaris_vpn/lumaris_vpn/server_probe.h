#pragma once
// Checks that an OpenVPN server really answers on an endpoint: sends the
// first packet of a TLS handshake (a client hard reset) over UDP or TCP and
// expects a server hard reset that echoes the probe's session id.

#include "cancel.h"
#include "vpn_enums.h"

#include <lumaris_base/clock.h>
#include <lumaris_base/json.h>

#include <QByteArray>
#include <QString>

#include <optional>

namespace lumaris::vpn {

struct ServerProbeResult {
    bool ok = false;
    Duration elapsed{0};
    ProbeFailure failure = ProbeFailure::none;
    std::optional<QString> detail;

    static ServerProbeResult success(Duration elapsed) { return {true, elapsed, ProbeFailure::none, std::nullopt}; }
    static ServerProbeResult failed(ProbeFailure failure, Duration elapsed, std::optional<QString> detail = std::nullopt)
    {
        return {false, elapsed, failure, std::move(detail)};
    }

    // {"ok", "ms", "failure" (only when not ok), "detail" (only when present)}.
    Json toJson() const;
    // "ok <ms>ms", or "<failure> <ms>ms <detail>" (an empty detail leaves the blank).
    QString toString() const;
    bool operator==(const ServerProbeResult &) const = default;
};

// The fault of a probe reply, or none when it passes.
std::optional<QString> checkProbeReply(const QByteArray &reply, const QByteArray &sessionId);

// The 14-byte client hard reset carrying the 8-byte session id.
QByteArray probePacket(const QByteArray &sessionId);

// Stateless apart from its clock; one serves every caller.
class ServerProbe {
public:
    static constexpr Duration kTimeLimit = 3s;
    static constexpr int kMaxReplyBytes = 1500;

    explicit ServerProbe(Clock &clock = systemClock()) : m_clock(&clock) {}

    // "tcp" probes over TCP, anything else over UDP. The time limit is always
    // 3 s (the timeout argument is not used); for TCP it covers the connect
    // too, so a black-holed server cannot hold up its batch. Network outcomes
    // are results, never errors. A fired token closes the socket and raises
    // CancelledException.
    QCoro::Task<ServerProbeResult> probeServer(QString proto, QString host, int port, Duration timeout = kTimeLimit,
                                               std::optional<CancelToken> cancel = std::nullopt) const;

    Clock &clock() const { return *m_clock; }

private:
    Clock *m_clock;
};

} // namespace lumaris::vpn
