#include "directive_table.h"

#include <array>

namespace lumaris::ovpn {

namespace {

using A = DirectiveAction;
using namespace Qt::StringLiterals;

// Allowed on both sides with the arguments openvpn takes; `connection`:
// also inside <connection>.
constexpr DirectiveRule allowed(QLatin1StringView name, ArgumentCount args, bool connection = false)
{
    return DirectiveRule{name, A::keep, A::keep, false, connection, false, args};
}
// Taken out on both sides.
constexpr DirectiveRule denied(QLatin1StringView name) { return DirectiveRule{name, A::deny, A::deny}; }
// Kept by the app, dropped by the helper, which sets it itself or will not
// let OpenVPN do it as administrator.
constexpr DirectiveRule helperDenied(QLatin1StringView name) { return DirectiveRule{name, A::keep, A::deny}; }
// Key material: inline only, as a block of its name.
constexpr DirectiveRule keyMaterial(QLatin1StringView name, ArgumentCount args, bool connection = false)
{
    return DirectiveRule{name, A::inlineOnly, A::inlineOnly, true, connection, false, args};
}
// Refused on both sides: openvpn would stop and ask for something at every
// connect, and nobody can answer it here.
constexpr DirectiveRule refused(QLatin1StringView name) { return DirectiveRule{name, A::refuse, A::refuse}; }

constexpr std::array kRules = {
    // Programs, code, files written and the management interface: the app
    // removes them and the helper denies them.
    denied("script-security"_L1),
    denied("up"_L1),
    denied("down"_L1),
    denied("route-up"_L1),
    denied("route-pre-down"_L1),
    denied("ipchange"_L1),
    denied("learn-address"_L1),
    denied("client-connect"_L1),
    denied("client-disconnect"_L1),
    denied("tls-verify"_L1),
    denied("auth-user-pass-verify"_L1),
    denied("plugin"_L1),
    denied("management"_L1),
    denied("management-hold"_L1),
    denied("management-query-passwords"_L1),
    denied("log"_L1),
    denied("log-append"_L1),
    denied("status"_L1),
    denied("syslog"_L1),
    denied("daemon"_L1),
    denied("cd"_L1),
    denied("chroot"_L1),
    denied("writepid"_L1),
    denied("config"_L1),
    // Users, groups and tunnel devices of their own: a device made with an
    // owner stays that user's, and every later tunnel fails on it.
    denied("user"_L1),
    denied("group"_L1),
    denied("mktun"_L1),
    denied("rmtun"_L1),

    // The helper alone: files read or written, programs run, and what the
    // helper sets on OpenVPN's command line itself.
    helperDenied("iproute"_L1),
    helperDenied("win-sys"_L1),
    helperDenied("auth-gen-token-secret"_L1),
    helperDenied("replay-persist"_L1),
    helperDenied("tmp-dir"_L1),
    helperDenied("askpass"_L1),
    helperDenied("tls-export-cert"_L1),
    helperDenied("tls-crypt-v2-verify"_L1),
    helperDenied("capath"_L1),
    helperDenied("client-config-dir"_L1),
    helperDenied("ifconfig-pool-persist"_L1),
    helperDenied("windows-driver"_L1),
    helperDenied("dev-node"_L1),
    helperDenied("service"_L1),
    helperDenied("verb"_L1),
    helperDenied("echo"_L1),
    helperDenied("machine-readable-output"_L1),
    helperDenied("server"_L1),
    helperDenied("mode"_L1),
    // Code loaders (OpenSSL providers and engines, PKCS#11 modules) and file
    // writers (key generation, memory statistics, port-share journal).
    helperDenied("providers"_L1),
    helperDenied("engine"_L1),
    helperDenied("pkcs11-providers"_L1),
    helperDenied("show-pkcs11-ids"_L1),
    helperDenied("genkey"_L1),
    helperDenied("memstats"_L1),
    helperDenied("port-share"_L1),
    // The firewall lets the helper's OpenVPN through by its mark.
    helperDenied("mark"_L1),

    // Proxy credentials: a file for the app, the helper drops the option.
    DirectiveRule{"http-proxy-user-pass"_L1, A::inlineOnly, A::deny},
    DirectiveRule{"http-proxy"_L1, A::proxyCredentials, A::proxyCredentials, false, true, false, {2, 4}},
    DirectiveRule{"socks-proxy"_L1, A::proxyCredentials, A::proxyCredentials, false, true, false, {1, 3}},

    // Key material.
    keyMaterial("ca"_L1, {1, 1}),
    keyMaterial("cert"_L1, {1, 1}),
    keyMaterial("key"_L1, {1, 1}),
    keyMaterial("tls-auth"_L1, {1, 2}, true),
    keyMaterial("tls-crypt"_L1, {1, 2}, true),
    keyMaterial("tls-crypt-v2"_L1, {1, 2}, true),
    keyMaterial("pkcs12"_L1, {1, 1}),
    keyMaterial("secret"_L1, {1, 2}),
    keyMaterial("dh"_L1, {1, 1}),
    keyMaterial("crl-verify"_L1, {1, 1}),
    keyMaterial("extra-certs"_L1, {1, 1}),

    DirectiveRule{"auth-user-pass"_L1, A::credentials, A::credentials, true, false, false, {0, 1}},
    DirectiveRule{"connection"_L1, A::keep, A::keep, true},
    // Fingerprints and hashes, not files: as arguments or as a block.
    DirectiveRule{"peer-fingerprint"_L1, A::keep, A::keep, true, false, false, {1, 1}},
    DirectiveRule{"verify-hash"_L1, A::keep, A::keep, true, false, false, {1, 2}},
    // A one-time code typed at every connect: openvpn asks it through the
    // management interface, which only the helper speaks.
    refused("static-challenge"_L1),

    // The client options of openvpn 2.6 that stay within the tunnel the
    // helper sets up. "dev" and "dev-type" are overridden by the helper's own
    // command line; "setenv" only sets variables for scripts, which never run
    // ("setenv opt <option>" is judged as that option).
    allowed("client"_L1, {0, 0}),
    allowed("tls-client"_L1, {0, 0}),
    allowed("pull"_L1, {0, 0}),
    allowed("pull-filter"_L1, {2, 2}),
    allowed("remote"_L1, {1, 3}, true),
    allowed("remote-random"_L1, {0, 0}),
    allowed("remote-random-hostname"_L1, {0, 0}),
    allowed("port"_L1, {1, 1}, true),
    allowed("rport"_L1, {1, 1}, true),
    allowed("lport"_L1, {1, 1}, true),
    allowed("local"_L1, {1, 1}, true),
    allowed("bind"_L1, {0, 1}, true),
    allowed("nobind"_L1, {0, 0}, true),
    allowed("proto"_L1, {1, 1}, true),
    allowed("proto-force"_L1, {1, 1}),
    allowed("float"_L1, {0, 0}, true),
    allowed("connect-retry"_L1, {1, 2}, true),
    allowed("connect-retry-max"_L1, {1, 1}, true),
    allowed("connect-timeout"_L1, {1, 1}, true),
    allowed("server-poll-timeout"_L1, {1, 1}, true),
    allowed("explicit-exit-notify"_L1, {0, 1}, true),
    allowed("resolv-retry"_L1, {1, 1}),
    allowed("http-proxy-option"_L1, {1, 3}, true),
    allowed("socks-proxy-retry"_L1, atLeast(0), true),
    allowed("http-proxy-retry"_L1, atLeast(0)),
    allowed("dev"_L1, {1, 1}),
    allowed("dev-type"_L1, {1, 1}),
    allowed("topology"_L1, {1, 1}),
    allowed("tun-ipv6"_L1, {0, 0}),
    allowed("max-routes"_L1, {0, 1}),
    allowed("tun-mtu"_L1, {1, 2}, true),
    allowed("tun-mtu-extra"_L1, {1, 1}, true),
    allowed("link-mtu"_L1, {1, 1}, true),
    allowed("max-packet-size"_L1, {1, 1}, true),
    allowed("mssfix"_L1, {0, 2}, true),
    allowed("fragment"_L1, {1, 2}, true),
    allowed("mtu-disc"_L1, {1, 1}, true),
    allowed("mtu-test"_L1, {0, 0}),
    allowed("txqueuelen"_L1, {1, 1}),
    allowed("sndbuf"_L1, {1, 1}),
    allowed("rcvbuf"_L1, {1, 1}),
    allowed("socket-flags"_L1, atLeast(0)),
    allowed("tcp-nodelay"_L1, {0, 0}),
    allowed("tcp-queue-limit"_L1, {1, 1}),
    allowed("fast-io"_L1, {0, 0}),
    allowed("passtos"_L1, {0, 0}),
    allowed("shaper"_L1, {1, 1}),
    allowed("ifconfig"_L1, {2, 2}),
    allowed("ifconfig-ipv6"_L1, {2, 2}),
    allowed("ifconfig-noexec"_L1, {0, 0}),
    allowed("ifconfig-nowarn"_L1, {0, 0}),
    allowed("route"_L1, {1, 4}),
    allowed("route-ipv6"_L1, {1, 3}),
    allowed("route-gateway"_L1, {1, 1}),
    allowed("route-ipv6-gateway"_L1, {1, 1}),
    allowed("route-metric"_L1, {1, 1}),
    allowed("route-delay"_L1, {0, 2}),
    // Windows-era profiles carry it; openvpn on this platform takes it and
    // does nothing with it.
    allowed("route-method"_L1, {1, 1}),
    allowed("route-noexec"_L1, {0, 0}),
    allowed("route-nopull"_L1, {0, 0}),
    allowed("redirect-gateway"_L1, atLeast(0)),
    allowed("redirect-private"_L1, atLeast(0)),
    allowed("allow-recursive-routing"_L1, {0, 0}),
    allowed("block-ipv6"_L1, {0, 0}),
    allowed("client-nat"_L1, {4, 4}),
    allowed("dhcp-option"_L1, {1, 2}),
    allowed("dns"_L1, atLeast(1)),
    allowed("allow-pull-fqdn"_L1, {0, 0}),
    allowed("persist-key"_L1, {0, 0}),
    allowed("persist-tun"_L1, {0, 0}),
    allowed("persist-local-ip"_L1, {0, 0}),
    allowed("persist-remote-ip"_L1, {0, 0}),
    allowed("keepalive"_L1, {2, 2}),
    allowed("ping"_L1, {1, 1}),
    allowed("ping-exit"_L1, {1, 1}),
    allowed("ping-restart"_L1, {1, 1}),
    allowed("ping-timer-rem"_L1, {0, 0}),
    allowed("inactive"_L1, {1, 2}),
    allowed("session-timeout"_L1, {1, 1}),
    allowed("single-session"_L1, {0, 0}),
    allowed("up-delay"_L1, {0, 0}),
    allowed("up-restart"_L1, {0, 0}),
    allowed("down-pre"_L1, {0, 0}),
    allowed("cipher"_L1, {1, 1}),
    allowed("data-ciphers"_L1, {1, 1}),
    allowed("data-ciphers-fallback"_L1, {1, 1}),
    allowed("ncp-ciphers"_L1, {1, 1}),
    allowed("auth"_L1, {1, 1}),
    allowed("key-direction"_L1, {1, 1}, true),
    allowed("replay-window"_L1, {1, 2}),
    allowed("mute-replay-warnings"_L1, {0, 0}),
    allowed("reneg-sec"_L1, {1, 2}),
    allowed("reneg-bytes"_L1, {1, 1}),
    allowed("reneg-pkts"_L1, {1, 1}),
    allowed("hand-window"_L1, {1, 1}),
    allowed("tran-window"_L1, {1, 1}),
    allowed("tls-timeout"_L1, {1, 1}),
    allowed("tls-exit"_L1, {0, 0}),
    allowed("tls-cipher"_L1, {1, 1}),
    allowed("tls-ciphersuites"_L1, {1, 1}),
    allowed("tls-groups"_L1, {1, 1}),
    allowed("ecdh-curve"_L1, {1, 1}),
    allowed("tls-cert-profile"_L1, {1, 1}),
    allowed("tls-version-min"_L1, {1, 2}),
    allowed("tls-version-max"_L1, {1, 1}),
    allowed("remote-cert-tls"_L1, {1, 1}),
    allowed("remote-cert-ku"_L1, atLeast(0)),
    allowed("remote-cert-eku"_L1, {1, 1}),
    allowed("ns-cert-type"_L1, {1, 1}),
    allowed("verify-x509-name"_L1, {1, 2}),
    allowed("x509-track"_L1, {1, 1}),
    allowed("keying-material-exporter"_L1, atLeast(2)),
    allowed("auth-nocache"_L1, {0, 0}),
    allowed("auth-retry"_L1, {1, 1}),
    allowed("auth-token"_L1, {1, 1}),
    allowed("auth-token-user"_L1, {1, 1}),
    allowed("push-peer-info"_L1, {0, 0}),
    allowed("comp-lzo"_L1, {0, 1}),
    allowed("comp-noadapt"_L1, {0, 0}),
    allowed("compress"_L1, {0, 1}),
    allowed("allow-compression"_L1, {1, 1}),
    allowed("compat-mode"_L1, {1, 2}),
    allowed("disable-dco"_L1, atLeast(0)),
    allowed("disable-occ"_L1, {0, 0}),
    allowed("setenv"_L1, {1, 2}),
    allowed("setenv-safe"_L1, {1, 2}),
    allowed("ignore-unknown-option"_L1, atLeast(1)),
    allowed("mute"_L1, {1, 1}),
    allowed("status-version"_L1, {1, 1}),
    allowed("suppress-timestamps"_L1, {0, 0}),
    allowed("errors-to-stderr"_L1, {0, 0}),
    allowed("remap-usr1"_L1, {1, 1}),
    allowed("nice"_L1, {1, 1}),
    allowed("mlock"_L1, {0, 0}),

    // The helper owns the management interface: any option of it, also of
    // openvpn versions this table does not know, would change who may use
    // it or make openvpn wait for answers the helper never gives.
    DirectiveRule{"management-"_L1, A::keep, A::deny, false, false, true},
};

QByteArrayView viewOf(QLatin1StringView name) { return QByteArrayView(name.data(), name.size()); }

} // namespace

std::span<const DirectiveRule> directiveRules() { return kRules; }

const DirectiveRule *directiveRule(QByteArrayView option)
{
    for (const DirectiveRule &rule : kRules) {
        if (!rule.prefix && option == viewOf(rule.name))
            return &rule;
    }
    for (const DirectiveRule &rule : kRules) {
        if (rule.prefix && option.startsWith(viewOf(rule.name)))
            return &rule;
    }
    return nullptr;
}

bool isInlineBlock(QByteArrayView tag)
{
    const DirectiveRule *rule = directiveRule(tag);
    return rule && !rule->prefix && rule->inlineBlock;
}

std::optional<QByteArray> namedFile(QByteArrayView option, const QList<QByteArray> &arguments)
{
    if (arguments.isEmpty() || (option == "dh" && arguments[0] == "none"))
        return std::nullopt;
    return arguments[0];
}

std::optional<QByteArray> proxyCredentialsSource(QByteArrayView option, const QList<QByteArray> &arguments)
{
    if (arguments.size() < 3)
        return std::nullopt;
    if (option == "http-proxy" && (arguments[2] == "auto" || arguments[2] == "auto-nct"))
        return std::nullopt;
    return arguments[2];
}

} // namespace lumaris::ovpn
