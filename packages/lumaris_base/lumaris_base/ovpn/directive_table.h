#pragma once
// The one table of OpenVPN directives that a profile may not use freely, with
// what each side does about them: the app's import check (which removes and
// lists lines before a profile is stored) and the helper's sanitiser (which
// denies options before it runs OpenVPN as administrator). Both judge the
// option that openvpn applies (profile_reader.h): "--up", "\"up\"" and
// "setenv opt up" are all "up".

#include <QByteArray>
#include <QByteArrayView>
#include <QLatin1StringView>
#include <QList>

#include <optional>
#include <span>

namespace lumaris::ovpn {

enum class DirectiveAction {
    keep,             // no rule
    deny,             // the line goes: the app removes and lists it, the helper drops it and names it
    inlineOnly,       // its argument names a file: only inline material (no argument, or kInlineMarker)
    credentials,      // auth-user-pass: a file argument goes, the bare line stays and asks for them
    proxyCredentials, // http-proxy, socks-proxy: a credentials file as third argument is refused
};

struct DirectiveRule {
    QLatin1StringView name; // lower case; with `prefix`, every name that starts with it
    DirectiveAction app;
    DirectiveAction helper;
    bool inlineBlock = false; // may also be given as an inline block <name>...</name>
    bool prefix = false;
};

// The argument that marks a file option's material as inline.
inline constexpr QByteArrayView kInlineMarker = "[[inline]]";

// Every rule, exact names first, then the prefixes.
std::span<const DirectiveRule> directiveRules();

// The rule for an option name (lower case): its own, else the first prefix
// that fits, else a rule that keeps it (and allows no block).
const DirectiveRule &directiveRule(QByteArrayView option);

// Whether <tag> (lower case) may be an inline block.
bool isInlineBlock(QByteArrayView tag);

// For an inlineOnly option: the file its arguments name (the first argument
// unless it is kInlineMarker), or nullopt.
std::optional<QByteArray> namedFile(const QList<QByteArray> &arguments);
// For a proxyCredentials option: the credentials file its arguments name
// (an http-proxy's third argument unless it is "auto" or "auto-nct", any
// socks-proxy's third argument), or nullopt.
std::optional<QByteArray> proxyCredentialsFile(QByteArrayView option, const QList<QByteArray> &arguments);

} // namespace lumaris::ovpn
