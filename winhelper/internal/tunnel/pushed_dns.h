#pragma once
// What an OpenVPN server pushed for name resolution, read from OpenVPN's own
// log of the control message it received ("PUSH: Received control message:
// 'PUSH_REPLY,...'"), which the helper reads on the management interface
// anyway. No script of the profile's and none of the helper's runs for it.
// The text comes from the server: servers must be IP addresses and domains
// plain host names, anything else is left out and named.

#include "tunnel/config.h"

#include <QString>
#include <QStringList>

#include <optional>

namespace lumaris::helper::tunnel {

struct PushedOptions {
    TunnelDNS dns;        // "dhcp-option DNS"/"DNS6" servers, "DOMAIN"/"DOMAIN-SEARCH" domains, each once
    bool more = false;    // "push-continuation 2": the rest comes in a further message
    QStringList rejected; // the dhcp-options left out, as pushed
};

// The options of one pushed message, when the log line (the management log
// event: optional flags, a blank, the message) reports one; none otherwise.
std::optional<PushedOptions> pushedOptionsOf(const QString &logLine);

// Whether a resolver address may be given to the system: loopback (a local
// stub that may forward over the uplink, and the DNS guard lets loopback
// through), unspecified, multicast and link-local addresses never are.
bool usableResolver(const QString &canonicalIp);

// A search domain as the resolvers take it (lower case, no trailing dot),
// or none when the text is no plain host name.
std::optional<QString> dnsDomain(const QString &text);

} // namespace lumaris::helper::tunnel
