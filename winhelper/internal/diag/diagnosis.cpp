/*
 * Works out whose DNS policy is in force and which foreign VPN adapters are up, from server lists
 * and the JSON of the ip tool. parseLinks reduces each interface to a name, a description and an
 * up flag, and otherVPNAdapters filters that list through adapterKind. Linux tun and tap devices
 * get Windows driver descriptions on the way, so one table of needles serves both kinds of input.
 */
#include "diagnosis.h"

#include <lumaris_base/errors.h>
#include <lumaris_base/json.h>

#include <array>

namespace lumaris::helper::diag {

namespace {

struct KindRow {
    // Must be lower case, because adapterKind lowers the text before it searches.
    std::initializer_list<const char *> needles;
    const char *kind;
};

// In order; the first row with a matching text gives the kind.
const std::array<KindRow, 5> kKinds{{
    {{"tailscale"}, "tailscale"},
    {{"zerotier"}, "zerotier"},
    {{"wireguard", "nordlynx"}, "wireguard"},
    {{"openvpn", "tap-windows", "tap-protonvpn"}, "openvpn"},
    {{"anyconnect", "fortinet", "forticlient", "globalprotect", "pangp", "juniper", "pulse secure", "sonicwall", "wintun",
      "mullvad", "protonvpn", "expressvpn", "surfshark", "windscribe", "cloudflare warp"},
     "other_vpn"},
}};

// The descriptions the tunnel drivers give their adapters on Windows.
constexpr char kTunDescription[] = "Wintun Userspace Tunnel";
constexpr char kTapDescription[] = "TAP-Windows Adapter V9";

// A missing key and a value that is not a string both give an empty text, so odd entries don't
// raise.
QString str(const Json &o, const char *key)
{
    auto it = o.find(key);
    return it != o.end() && it->is_string() ? jsonString(*it) : QString();
}

QString describe(const Json &link)
{
    auto info = link.find("linkinfo");
    if (info == link.end() || !info->is_object())
        return {};
    const QString kind = str(*info, "info_kind");
    if (kind != QStringLiteral("tun"))
        return kind;
    // Without readable info_data the device counts as tun. The tap description later matches
    // "tap-windows" and gives openvpn, the tun one matches "wintun" and gives other_vpn.
    auto data = info->find("info_data");
    const bool tap = data != info->end() && data->is_object() && str(*data, "type") == QStringLiteral("tap");
    return QString::fromLatin1(tap ? kTapDescription : kTunDescription);
}

bool isUp(const Json &link)
{
    const QString state = str(link, "operstate");
    if (state == QStringLiteral("UP"))
        return true;
    if (state != QStringLiteral("UNKNOWN"))
        return false;
    auto flags = link.find("flags");
    if (flags == link.end() || !flags->is_array())
        return false;
    // Both flags are needed: UP alone is the administrative setting, while LOWER_UP says the layer
    // below is working.
    bool up = false, lowerUp = false;
    for (const auto &f : *flags) {
        if (!f.is_string())
            continue;
        up = up || f.get<std::string>() == "UP";
        lowerUp = lowerUp || f.get<std::string>() == "LOWER_UP";
    }
    return up && lowerUp;
}

} // namespace

QString policyOwner(const QStringList &servers)
{
    for (const QString &s : servers) {
        // The servers are compared as text, so only these spellings count, apart from case and
        // outer blanks. An empty list gives "other".
        const QString t = s.trimmed().toLower();
        if (t == QStringLiteral("100.100.100.100") || t == QStringLiteral("fd7a:115c:a1e0::53"))
            return QStringLiteral("tailscale");
    }
    return QStringLiteral("other");
}

QString adapterKind(const QString &name, const QString &description)
{
    // Name and description are searched together, and the row order settles double matches: a tun
    // device named tailscale0 also contains "wintun" from its description, but the tailscale row
    // comes first.
    const QString text = (name + QLatin1Char(' ') + description).toLower();
    for (const KindRow &row : kKinds)
        for (const char *needle : row.needles)
            if (text.contains(QLatin1String(needle)))
                return QString::fromLatin1(row.kind);
    return {};
}

QList<Link> parseLinks(const QByteArray &ipJson)
{
    QList<Link> links;
    // No output means no links and is not an error, so it must not reach the JSON parser.
    if (ipJson.trimmed().isEmpty())
        return links;
    const Json all = parseJson(ipJson);
    if (!all.is_array())
        throw Error(QStringLiteral("ip link: not a list of links"));
    for (const Json &l : all) {
        if (!l.is_object())
            continue;
        links << Link{str(l, "ifname"), describe(l), isUp(l)};
    }
    return links;
}

QList<OtherAdapter> otherVPNAdapters(const QList<Link> &links, const QString &own)
{
    QList<OtherAdapter> out;
    for (const Link &l : links) {
        // The own name is compared untrimmed; only the reported name is trimmed.
        if (l.name == own || !l.up)
            continue;
        if (const QString kind = adapterKind(l.name, l.description); !kind.isEmpty())
            out << OtherAdapter{l.name.trimmed(), kind};
    }
    return out;
}

} // namespace lumaris::helper::diag
