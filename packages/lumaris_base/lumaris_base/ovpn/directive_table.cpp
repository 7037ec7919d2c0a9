#include "directive_table.h"

#include <array>

namespace lumaris::ovpn {

namespace {

using A = DirectiveAction;
using namespace Qt::StringLiterals;

// The app's column removes what lets a profile run programs, load code,
// write files or take the management interface; the helper's column denies
// all of that and also whatever the helper sets itself (management,
// adapter, driver, logging, verbosity, server mode) or that could load code
// or write files as administrator.
constexpr std::array kRules = {
    // name                               app                  helper               block
    DirectiveRule{"script-security"_L1, A::deny, A::deny},
    DirectiveRule{"up"_L1, A::deny, A::deny},
    DirectiveRule{"down"_L1, A::deny, A::deny},
    DirectiveRule{"route-up"_L1, A::deny, A::deny},
    DirectiveRule{"route-pre-down"_L1, A::deny, A::deny},
    DirectiveRule{"ipchange"_L1, A::deny, A::deny},
    DirectiveRule{"learn-address"_L1, A::deny, A::deny},
    DirectiveRule{"client-connect"_L1, A::deny, A::deny},
    DirectiveRule{"client-disconnect"_L1, A::deny, A::deny},
    DirectiveRule{"tls-verify"_L1, A::deny, A::deny},
    DirectiveRule{"auth-user-pass-verify"_L1, A::deny, A::deny},
    DirectiveRule{"plugin"_L1, A::deny, A::deny},
    DirectiveRule{"management"_L1, A::deny, A::deny},
    DirectiveRule{"management-hold"_L1, A::deny, A::deny},
    DirectiveRule{"management-query-passwords"_L1, A::deny, A::deny},
    DirectiveRule{"log"_L1, A::deny, A::deny},
    DirectiveRule{"log-append"_L1, A::deny, A::deny},
    DirectiveRule{"status"_L1, A::deny, A::deny},
    DirectiveRule{"syslog"_L1, A::deny, A::deny},
    DirectiveRule{"daemon"_L1, A::deny, A::deny},
    DirectiveRule{"cd"_L1, A::deny, A::deny},
    DirectiveRule{"chroot"_L1, A::deny, A::deny},
    DirectiveRule{"writepid"_L1, A::deny, A::deny},
    DirectiveRule{"config"_L1, A::deny, A::deny},

    // The helper alone: files read or written, programs run, and what the
    // helper sets on OpenVPN's command line itself.
    DirectiveRule{"iproute"_L1, A::keep, A::deny},
    DirectiveRule{"win-sys"_L1, A::keep, A::deny},
    DirectiveRule{"auth-gen-token-secret"_L1, A::keep, A::deny},
    DirectiveRule{"replay-persist"_L1, A::keep, A::deny},
    DirectiveRule{"tmp-dir"_L1, A::keep, A::deny},
    DirectiveRule{"askpass"_L1, A::keep, A::deny},
    DirectiveRule{"tls-export-cert"_L1, A::keep, A::deny},
    DirectiveRule{"tls-crypt-v2-verify"_L1, A::keep, A::deny},
    DirectiveRule{"capath"_L1, A::keep, A::deny},
    DirectiveRule{"client-config-dir"_L1, A::keep, A::deny},
    DirectiveRule{"ifconfig-pool-persist"_L1, A::keep, A::deny},
    DirectiveRule{"windows-driver"_L1, A::keep, A::deny},
    DirectiveRule{"dev-node"_L1, A::keep, A::deny},
    DirectiveRule{"service"_L1, A::keep, A::deny},
    DirectiveRule{"verb"_L1, A::keep, A::deny},
    DirectiveRule{"echo"_L1, A::keep, A::deny},
    DirectiveRule{"machine-readable-output"_L1, A::keep, A::deny},
    DirectiveRule{"server"_L1, A::keep, A::deny},
    DirectiveRule{"mode"_L1, A::keep, A::deny},
    // Code loaders (OpenSSL providers and engines, PKCS#11 modules) and file
    // writers (key generation, memory statistics, port-share journal).
    DirectiveRule{"providers"_L1, A::keep, A::deny},
    DirectiveRule{"engine"_L1, A::keep, A::deny},
    DirectiveRule{"pkcs11-providers"_L1, A::keep, A::deny},
    DirectiveRule{"show-pkcs11-ids"_L1, A::keep, A::deny},
    DirectiveRule{"genkey"_L1, A::keep, A::deny},
    DirectiveRule{"memstats"_L1, A::keep, A::deny},
    DirectiveRule{"port-share"_L1, A::keep, A::deny},
    // The firewall lets the helper's OpenVPN through by its mark.
    DirectiveRule{"mark"_L1, A::keep, A::deny},

    // Proxy credentials: a file for the app, the helper drops the option.
    DirectiveRule{"http-proxy-user-pass"_L1, A::inlineOnly, A::deny},
    DirectiveRule{"http-proxy"_L1, A::proxyCredentials, A::proxyCredentials},
    DirectiveRule{"socks-proxy"_L1, A::proxyCredentials, A::proxyCredentials},

    // Key material: inline only, as an argument-less line, "[[inline]]" or a block.
    DirectiveRule{"ca"_L1, A::inlineOnly, A::inlineOnly, true},
    DirectiveRule{"cert"_L1, A::inlineOnly, A::inlineOnly, true},
    DirectiveRule{"key"_L1, A::inlineOnly, A::inlineOnly, true},
    DirectiveRule{"tls-auth"_L1, A::inlineOnly, A::inlineOnly, true},
    DirectiveRule{"tls-crypt"_L1, A::inlineOnly, A::inlineOnly, true},
    DirectiveRule{"tls-crypt-v2"_L1, A::inlineOnly, A::inlineOnly, true},
    DirectiveRule{"pkcs12"_L1, A::inlineOnly, A::inlineOnly, true},
    DirectiveRule{"secret"_L1, A::inlineOnly, A::inlineOnly, true},
    DirectiveRule{"dh"_L1, A::inlineOnly, A::inlineOnly, true},
    DirectiveRule{"crl-verify"_L1, A::inlineOnly, A::inlineOnly, true},
    DirectiveRule{"extra-certs"_L1, A::inlineOnly, A::inlineOnly, true},

    DirectiveRule{"auth-user-pass"_L1, A::credentials, A::credentials, true},
    DirectiveRule{"connection"_L1, A::keep, A::keep, true},

    // The helper owns the management interface: any option of it, also of
    // openvpn versions this table does not know, would change who may use
    // it or make openvpn wait for answers the helper never gives.
    DirectiveRule{"management-"_L1, A::keep, A::deny, false, true},
};

constexpr DirectiveRule kUnlisted{""_L1, A::keep, A::keep};

} // namespace

std::span<const DirectiveRule> directiveRules() { return kRules; }

const DirectiveRule &directiveRule(QByteArrayView option)
{
    for (const DirectiveRule &rule : kRules) {
        if (!rule.prefix && option == QByteArrayView(rule.name.data(), rule.name.size()))
            return rule;
    }
    for (const DirectiveRule &rule : kRules) {
        if (rule.prefix && option.startsWith(QByteArrayView(rule.name.data(), rule.name.size())))
            return rule;
    }
    return kUnlisted;
}

bool isInlineBlock(QByteArrayView tag)
{
    const DirectiveRule &rule = directiveRule(tag);
    return !rule.prefix && rule.inlineBlock;
}

std::optional<QByteArray> namedFile(const QList<QByteArray> &arguments)
{
    if (arguments.isEmpty() || arguments[0] == kInlineMarker)
        return std::nullopt;
    return arguments[0];
}

std::optional<QByteArray> proxyCredentialsFile(QByteArrayView option, const QList<QByteArray> &arguments)
{
    if (arguments.size() < 3)
        return std::nullopt;
    if (option == "http-proxy" && (arguments[2] == "auto" || arguments[2] == "auto-nct"))
        return std::nullopt;
    return arguments[2];
}

} // namespace lumaris::ovpn
