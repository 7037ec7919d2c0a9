#pragma once
// The VPN controller's phase, and the platform name handed to the session-end classifier.

#include <QString>

namespace lumaris::app {

enum class VpnPhase { idle, connecting, connected, disconnecting, finished };

// The bare name ("connected"), as logs and JSON write it.
inline QString vpnPhaseName(VpnPhase phase)
{
    switch (phase) {
    case VpnPhase::idle:
        return QStringLiteral("idle");
    case VpnPhase::connecting:
        return QStringLiteral("connecting");
    case VpnPhase::connected:
        return QStringLiteral("connected");
    case VpnPhase::disconnecting:
        return QStringLiteral("disconnecting");
    case VpnPhase::finished:
        return QStringLiteral("finished");
    }
    return QStringLiteral("idle");
}

// Whether a tunnel is being built, up, or being taken down.
inline bool tunnelPhase(VpnPhase phase)
{
    return phase == VpnPhase::connecting || phase == VpnPhase::connected || phase == VpnPhase::disconnecting;
}

// "VpnPhase.<value>".
inline QString vpnPhaseText(VpnPhase phase) { return QStringLiteral("VpnPhase.") + vpnPhaseName(phase); }

enum class EnginePlatform { windows };

// "EnginePlatform.windows".
inline QString enginePlatformText(EnginePlatform) { return QStringLiteral("EnginePlatform.windows"); }

} // namespace lumaris::app
