#pragma once
// Cleans an OpenVPN profile before the helper runs OpenVPN on it with
// administrator rights. Lines are read the way openvpn itself reads them
// (its tokeniser with quotes and backslashes, its rule for where an inline
// block ends, `<connection>` contents as directives), so that no spelling of
// an option slips past the checks while openvpn still obeys it.

#include <QString>
#include <QStringList>

#include <optional>

namespace lumaris::helper::ovpnconf {

constexpr qsizetype kMaxProfileBytes = 262144;

struct SanitizeResult {
    // Set when the profile is refused; the tunnel manager prefixes it with
    // "profile refused: ". The other fields are then empty.
    std::optional<QString> error;
    QString text;          // the cleaned profile, lines joined with "\n"
    QStringList removed;   // what was dropped, sorted in byte order, each once
    bool needsCredentials = false;

    bool ok() const { return !error.has_value(); }
};

SanitizeResult sanitize(const QString &profile);

// A line's fields as openvpn reads them: white-space separated, with double
// quotes (backslash escapes inside), single quotes (no escapes), backslash
// escapes outside quotes, and "#" or ";" at the start of a field ending the
// line. An unclosed quote keeps what was read so far.
QStringList tokenize(QStringView line);

// The tag of an opening inline-block line (lower case), or nullopt. The line
// opens a block when openvpn reads it as one field "<tag>".
std::optional<QString> openTag(QStringView line);

struct TakenDns {
    QString text;        // the profile without the taken lines
    QStringList servers; // canonical IP texts, in line order, duplicates kept
};
// Takes the top-level "dhcp-option DNS <ip>" lines out of a cleaned profile.
TakenDns takeDns(const QString &text);

// IP literals of "remote" lines (top level and inside <connection>), each once.
QStringList remoteIps(const QString &text);

// IPs of top-level "route <ip> 255.255.255.255 net_gateway" lines, each once.
QStringList gatewayRouteIps(const QString &text);

} // namespace lumaris::helper::ovpnconf
