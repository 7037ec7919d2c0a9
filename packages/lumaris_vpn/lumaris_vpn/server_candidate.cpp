/*
 * Splits an endpoint at its last colon and derives a TLS key flag and display texts from the
 * stored strings, anew on each call.
 */
#include "server_candidate.h"

#include "ovpn_profile.h"

namespace lumaris::vpn {

QString ServerCandidate::host() const
{
    const auto colon = endpoint.lastIndexOf(QLatin1Char(':'));
    return colon < 0 ? endpoint : endpoint.left(colon);
}

// Gives 0 without a colon or when toInt cannot read the rest; "vpn.example:443" gives 443.
int ServerCandidate::port() const
{
    const auto colon = endpoint.lastIndexOf(QLatin1Char(':'));
    return colon < 0 ? 0 : endpoint.mid(colon + 1).toInt();
}

bool ServerCandidate::usesTlsAuth() const
{
    try {
        return parseOpenVpnProfile(profile).usesTlsAuth();
    } catch (const FormatError &) {
        return false;
    }
}

QString ServerCandidate::displayLabel() const
{
    if (label)
        return *label;
    return QStringLiteral("%1 %2/%3").arg(country).arg(attempt).arg(total);
}

QString ServerCandidate::toString() const { return proto + QStringLiteral("://") + endpoint; }

} // namespace lumaris::vpn
