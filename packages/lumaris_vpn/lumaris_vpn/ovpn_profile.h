#pragma once
// The digest of an OpenVPN profile (remotes, protocol, cipher, login and TLS
// control-channel key) and the rewrite that makes an attempt fail fast.

#include "engine_options.h"

#include <QList>
#include <QtGlobal>
#include <QString>
#include <QStringList>

#include <optional>

namespace lumaris::vpn {

struct OvpnRemote {
    QString host;  // as written
    int port = 1194;
    QString proto; // "tcp" or "udp"

    // "<proto>://<host>:<port>".
    QString toString() const;
    bool operator==(const OvpnRemote &) const = default;
};

class OvpnProfile {
public:
    const QString &text() const { return m_text; }
    // In the order openvpn tries them; never empty.
    const QList<OvpnRemote> &remotes() const { return m_remotes; }
    // The argument of the last "cipher" directive.
    const std::optional<QString> &cipher() const { return m_cipher; }
    // openvpn will ask for a user name and password: an "auth-user-pass"
    // directive without an <auth-user-pass> block that answers it.
    bool needsLogin() const { return m_needsLogin; }
    // The profile uses a TLS control-channel key (tls-auth, tls-crypt,
    // tls-crypt-v2, as a directive or an inline block); such servers drop a
    // plain probe.
    bool usesTlsAuth() const { return m_usesTlsAuth; }

    // The profile with its retry, timeout and cipher-negotiation directives
    // replaced by one block of scripted settings; LF line ends. With
    // `rewrite` off the text comes back byte for byte.
    QString rewrite(const ProfileSettings &settings) const;

private:
    friend OvpnProfile parseOpenVpnProfile(const QString &text);
    QString m_text;
    QList<OvpnRemote> m_remotes;
    std::optional<QString> m_cipher;
    bool m_needsLogin = false;
    bool m_usesTlsAuth = false;
};

// The digest, of the profile as openvpn reads it (lumaris_base/ovpn): the
// remotes openvpn connects to (those of the <connection> blocks when there
// are any), with the port and protocol openvpn gives them. A profile without
// a usable remote is a FormatError "profile has no remote"; one openvpn
// cannot read, a FormatError that says why.
OvpnProfile parseOpenVpnProfile(const QString &text);
// The same digest, or none where parseOpenVpnProfile refuses the text.
std::optional<OvpnProfile> tryParseOpenVpnProfile(const QString &text);

// Room the rewrite may add to a profile: its block with a cipher line (the
// profile's cipher only when openvpn can use it), an exclude route for each of the 50
// base servers a configuration may name, and 32 tunnel DNS servers. Own
// profiles are imported only this far below what the helper runs.
inline constexpr qsizetype kRewriteReserveBytes = 8192;

// The rewrite's first line.
inline constexpr const char *kRewriteBlockStart =
    "# --- lumaris: scripted attempt settings (see packages/lumaris_vpn/lib/src/profile)";
inline constexpr const char *kRewriteBlockEnd = "# --- lumaris end";

} // namespace lumaris::vpn
