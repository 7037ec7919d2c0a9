#pragma once
// Cleans an OpenVPN profile before the helper runs OpenVPN on it with
// administrator rights. The profile is read the way openvpn reads it (the
// shared reader in lumaris_base/ovpn), every directive is judged by the
// helper's column of the one directive table (an allow-list: an option it
// does not know is refused with its line), and the text openvpn gets is
// written from that reading: each kept directive from its fields, each block
// from its tag and content. Nothing openvpn reads can differ from what was
// judged, however the input was spelt (marks, dashes, quotes, case, pieces
// of long lines). The app's import check judges the same way
// (lumaris_base/ovpn/openvpn_sanitizer.h).

#include <lumaris_base/ovpn/profile_reader.h>

#include <QString>
#include <QStringList>

#include <optional>

namespace lumaris::helper::ovpnconf {

constexpr qsizetype kMaxProfileBytes = ovpn::kMaxProfileBytes;

struct SanitizeResult {
    // Set when the profile is refused; the tunnel manager prefixes it with
    // "profile refused: ". The other fields are then empty.
    std::optional<QString> error;
    QString text;          // the profile openvpn gets, one line per directive, each ended by "\n"
    QStringList removed;   // what was dropped, sorted in byte order, each once
    bool needsCredentials = false;

    bool ok() const { return !error.has_value(); }
};

SanitizeResult sanitize(const QString &profile);

struct TakenDns {
    QString text;        // the profile without the taken lines
    QStringList servers; // canonical IP texts, in line order, duplicates kept
    QStringList domains; // the "dhcp-option DOMAIN" texts as written (not taken out)
};
// Takes the top-level "dhcp-option DNS <ip>" lines out of a cleaned profile
// and reads its top-level "dhcp-option DOMAIN" lines.
TakenDns takeDns(const QString &text);

// IP literals of the remotes openvpn tries (ovpn/connection_entries.h: the
// digest's reading, "setenv opt remote" included), each once.
QStringList remoteIps(const QString &text);

// IPs of top-level "route <ip> 255.255.255.255 net_gateway" lines, each once.
QStringList gatewayRouteIps(const QString &text);

} // namespace lumaris::helper::ovpnconf
