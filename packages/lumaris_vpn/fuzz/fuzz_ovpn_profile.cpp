// The profile digest and the rewrite of a connect attempt. A first line that
// starts with "{" holds the attempt's settings as JSON ({"routes": [...],
// "dns": [...]}); the rest is the profile. The digest gives a profile with a
// remote or raises FormatError; the rewrite keeps what the digest reads
// (remotes, cipher, login, TLS key), gives the text back untouched when it
// is off, and adds no line but its own settings, whatever the settings hold.

#include <fuzz_support.h>

#include <lumaris_base/errors.h>
#include <lumaris_base/json.h>
#include <lumaris_vpn/ovpn_profile.h>

#include <QSet>

using namespace lumaris;
using namespace lumaris::vpn;
using lumaris::fuzzing::require;

namespace {

QStringList textsAt(const Json &settings, const char *key)
{
    QStringList out;
    const auto it = settings.find(key);
    if (it == settings.end() || !it->is_array())
        return out;
    for (const Json &v : *it)
        if (v.is_string())
            out << jsonString(v);
    return out;
}

ProfileSettings settingsOf(const QByteArray &line)
{
    ProfileSettings s;
    s.excludeRoutes = {QStringLiteral("203.0.113.7")};
    s.dnsServers = {QStringLiteral("198.51.100.53")};
    try {
        const Json j = parseJson(line);
        if (j.is_object()) {
            s.excludeRoutes = textsAt(j, "routes");
            s.dnsServers = textsAt(j, "dns");
        }
    } catch (const FormatError &) {
    }
    return s;
}

bool sameDigest(const OvpnProfile &a, const OvpnProfile &b)
{
    return a.remotes() == b.remotes() && a.cipher() == b.cipher() && a.needsLogin() == b.needsLogin()
        && a.usesTlsAuth() == b.usesTlsAuth();
}

// Each line as written and without the CR before its LF.
QStringList linesOf(const QString &text)
{
    QStringList lines;
    for (const QString &line : text.split(u'\n'))
        lines << line << (line.endsWith(u'\r') ? line.chopped(1) : line);
    return lines;
}

// The lines the rewrite may add: its markers and its own directives.
bool isSettingsLine(const QString &line)
{
    static const QStringList starts = {QString::fromLatin1(kRewriteBlockStart), QString::fromLatin1(kRewriteBlockEnd),
                                       QStringLiteral("resolv-retry 2"),     QStringLiteral("connect-retry-max "),
                                       QStringLiteral("server-poll-timeout "), QStringLiteral("hand-window "),
                                       QStringLiteral("data-ciphers "),      QStringLiteral("data-ciphers-fallback "),
                                       QStringLiteral("route "),             QStringLiteral("pull-filter ignore "),
                                       QStringLiteral("dhcp-option DNS ")};
    return std::any_of(starts.begin(), starts.end(), [&](const QString &s) { return line.startsWith(s); });
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    QByteArray input = lumaris::fuzzing::bytesOf(data, size);
    ProfileSettings settings = settingsOf({});
    if (input.startsWith('{')) {
        auto [line, rest] = lumaris::fuzzing::takeLine(input);
        settings = settingsOf(line);
        input = rest;
    }
    const QString text = QString::fromUtf8(input);
    std::optional<OvpnProfile> profile;
    try {
        profile = parseOpenVpnProfile(text);
    } catch (const FormatError &) {
        return 0;
    }
    require(!profile->remotes().isEmpty(), "a profile read has a remote");

    const QString rewritten = profile->rewrite(settings);
    std::optional<OvpnProfile> again;
    try {
        again = parseOpenVpnProfile(rewritten);
    } catch (const FormatError &) {
        lumaris::fuzzing::fail("a rewritten profile still has its remotes", rewritten);
    }
    require(sameDigest(*again, *profile), "the rewrite keeps what the digest reads", rewritten);

    // The rewrite writes the lines it read (one CR before each LF dropped,
    // unless a backslash stands before it) joined by LF: its own lines are
    // what lies between two LFs.
    const QStringList given = linesOf(text);
    const QSet<QString> original(given.begin(), given.end());
    for (const QString &line : rewritten.split(u'\n'))
        require(original.contains(line) || isSettingsLine(line), "the rewrite adds only its own settings", line);

    ProfileSettings off = settings;
    off.rewrite = false;
    require(profile->rewrite(off) == text, "a rewrite that is off gives the text back");
    return 0;
}
