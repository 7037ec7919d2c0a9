#pragma once
// The one table of OpenVPN directives a profile may hold, with what each side
// does about them: the app's import check (which removes and lists lines
// before a profile is stored) and the helper's sanitiser (which denies
// options before it runs OpenVPN as administrator). It is an allow-list: it
// holds the openvpn 2.6 client options that touch no file, program, user,
// group, device or management interface beyond what the helper sets itself,
// and the options either side takes out; an option it does not know is
// refused by both. Both judge the option openvpn applies
// (profile_reader.h): "--up", "\"up\"" and "setenv opt up" are all "up".

#include <QByteArray>
#include <QByteArrayView>
#include <QLatin1StringView>
#include <QList>

#include <optional>
#include <span>

namespace lumaris::ovpn {

enum class DirectiveAction {
    keep,             // allowed as it is
    deny,             // the line goes: the app removes and lists it, the helper drops it and names it
    inlineOnly,       // its argument names a file: only inline material (a block of its name)
    credentials,      // auth-user-pass: a file argument goes, the bare line stays and asks for them
    proxyCredentials, // http-proxy, socks-proxy: credentials from a file or a console are refused
    refuse,           // openvpn would ask for what nobody can answer here: the profile is refused
};

// How many arguments openvpn 2.6 takes after the option's name; any other
// number it refuses ("missing or extra parameter(s)"). Its reader passes on
// at most kMaxFields - 1 arguments, so `max` at that means "any".
struct ArgumentCount {
    int min = 0;
    int max = 15;

    bool fits(qsizetype n) const { return n >= min && n <= max; }
};
constexpr ArgumentCount atLeast(int min) { return ArgumentCount{min, 15}; }

struct DirectiveRule {
    QLatin1StringView name; // as openvpn spells it; with `prefix`, every name that starts with it
    DirectiveAction app;
    DirectiveAction helper;
    bool inlineBlock = false;  // may also be given as an inline block <name>...</name>
    bool inConnection = false; // openvpn takes it inside a <connection> block
    bool prefix = false;
    // Counted only for what reaches openvpn: a line a gate takes out never does.
    ArgumentCount args = {};
};

// The argument that marks a file option's material as inline: openvpn itself
// passes it with the block's content, so written in a profile it is a file
// of that name. "[inline]" is an older spelling of the same.
inline constexpr QByteArrayView kInlineMarker = "[[inline]]";
inline constexpr QByteArrayView kOldInlineMarker = "[inline]";

// Every rule, exact names first, then the prefixes.
std::span<const DirectiveRule> directiveRules();

// The rule for an option name (lower case, as Directive::option gives it):
// its own, else the first prefix that fits, else none (an option the table
// does not know).
const DirectiveRule *directiveRule(QByteArrayView option);

// Whether <tag> (lower case) may be an inline block.
bool isInlineBlock(QByteArrayView tag);

// For an inlineOnly option: the file its arguments name (the first argument;
// "none" for "dh", which means no parameters), or nullopt.
std::optional<QByteArray> namedFile(QByteArrayView option, const QList<QByteArray> &arguments);

// For a proxyCredentials option: where it takes the proxy's credentials
// from (an http-proxy's third argument unless it is "auto" or "auto-nct", any
// socks-proxy's third argument: a file, or "stdin" for a console), or nullopt.
std::optional<QByteArray> proxyCredentialsSource(QByteArrayView option, const QList<QByteArray> &arguments);
inline constexpr QByteArrayView kConsoleSource = "stdin";

} // namespace lumaris::ovpn
