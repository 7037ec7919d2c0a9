/*
 * Cleans OpenVPN profiles for openvpn and collects the IP literals they name. Each public function
 * takes the profile as text, has the shared ovpn code parse it afresh and keeps nothing between
 * calls. sanitize passes on the shared sanitizer's verdict; the others walk the parsed entries and
 * send every address through canonicalIp.
 */
#include "profile_sanitizer.h"

#include <lumaris_base/ovpn/connection_entries.h>
#include <lumaris_base/ovpn/openvpn_sanitizer.h>
#include <lumaris_base/ovpn/profile_reader.h>

#include <QHostAddress>
#include <QSet>

#include <algorithm>

namespace lumaris::helper::ovpnconf {

namespace {

QString text(QByteArrayView bytes) { return QString::fromUtf8(bytes); }

std::optional<QString> canonicalIp(const QString &text)
{
    // A '%' starts an IPv6 zone index, which QHostAddress would accept and keep in its text.
    if (text.isEmpty() || text.contains(u'%'))
        return std::nullopt;
    if (!text.contains(u':')) {
        // Dotted decimal, four parts, no leading zeros.
        const QStringList parts = text.split(u'.');
        if (parts.size() != 4)
            return std::nullopt;
        for (const QString &p : parts) {
            // The limit of three digits also keeps toInt() below from overflowing: it sees 999 at
            // most.
            if (p.isEmpty() || p.size() > 3 || (p.size() > 1 && p.startsWith(u'0')))
                return std::nullopt;
            for (const QChar c : p) {
                if (c < u'0' || c > u'9')
                    return std::nullopt;
            }
            if (p.toInt() > 255)
                return std::nullopt;
        }
        return text;
    }
    QHostAddress a;
    if (!a.setAddress(text) || a.protocol() != QAbstractSocket::IPv6Protocol)
        return std::nullopt;
    bool mapped = false;
    const quint32 v4 = a.toIPv4Address(&mapped);
    if (mapped)
        return QHostAddress(v4).toString();
    return a.toString();
}

// Only the directive's side is lowered, so name must be given in lower case.
bool named(const ovpn::Directive &d, QByteArrayView name) { return !d.fields.isEmpty() && d.fields[0].toLower() == name; }

} // namespace

SanitizeResult sanitize(const QString &profile)
{
    const ovpn::OpenvpnSanitized cleaned = ovpn::sanitizeForOpenvpn(profile.toUtf8());
    SanitizeResult r;
    if (!cleaned.ok()) {
        r.error = cleaned.error();
        return r;
    }
    r.text = text(cleaned.text);
    r.removed = cleaned.removed;
    r.needsCredentials = cleaned.needsCredentials;
    return r;
}

TakenDns takeDns(const QString &profile)
{
    const ovpn::ReadProfile read = ovpn::readProfile(profile.toUtf8());
    // A profile that cannot be read goes back unchanged, with both lists empty.
    if (!read.ok())
        return {profile, {}, {}};
    QList<ovpn::Entry> kept;
    QStringList servers, domains;
    for (const ovpn::Entry &e : read.entries) {
        if (e.kind == ovpn::Entry::Kind::directive) {
            const auto &f = e.directive.fields;
            // The search domains stay in the copy: openvpn does nothing with them here.
            if (f.size() == 3 && named(e.directive, "dhcp-option") && f[1].toLower() == "domain")
                domains.append(text(f[2]));
            if (f.size() == 3 && named(e.directive, "dhcp-option") && f[1].toLower() == "dns") {
                // A DNS value that is not an IP literal falls through to kept, so that line stays
                // in the profile.
                if (const auto ip = canonicalIp(text(f[2]))) {
                    servers.append(*ip);
                    continue;
                }
            }
        }
        kept.append(e);
    }
    // Nothing was taken out, so the caller gets its own text back, not a rewritten one.
    if (servers.isEmpty())
        return {profile, {}, domains};
    return {text(ovpn::writeProfile(kept)), servers, domains};
}

QStringList remoteIps(const QString &profile)
{
    QStringList out;
    for (const ovpn::ConnectionEntry &c : ovpn::connectionEntries(ovpn::readProfile(profile.toUtf8()))) {
        // Comparing canonical texts makes two spellings of one IPv6 address count once.
        if (const auto ip = canonicalIp(text(c.host)); ip && !out.contains(*ip))
            out.append(*ip);
    }
    return out;
}

QStringList gatewayRouteIps(const QString &profile)
{
    QStringList out;
    for (const ovpn::Entry &e : ovpn::readProfile(profile.toUtf8()).entries) {
        if (e.kind != ovpn::Entry::Kind::directive)
            continue;
        const auto &f = e.directive.fields;
        // A fifth field, the metric, is allowed; the netmask must match as text.
        if (f.size() >= 4 && named(e.directive, "route") && f[2] == "255.255.255.255" && f[3].toLower() == "net_gateway") {
            if (const auto ip = canonicalIp(text(f[1])); ip && !out.contains(*ip))
                out.append(*ip);
        }
    }
    return out;
}

} // namespace lumaris::helper::ovpnconf
