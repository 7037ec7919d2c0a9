#include "profile_sanitizer.h"

#include <lumaris_base/ovpn/directive_table.h>
#include <lumaris_base/ovpn/profile_reader.h>

#include <QHostAddress>
#include <QSet>

#include <algorithm>

namespace lumaris::helper::ovpnconf {

namespace {

using ovpn::DirectiveAction;

constexpr QByteArrayView kAuthUserPass = "auth-user-pass";
constexpr QByteArrayView kConnection = "connection";

QString text(QByteArrayView bytes) { return QString::fromUtf8(bytes); }

QString unsupportedBlock(const QByteArray &tag) { return QStringLiteral("unsupported inline block <%1>").arg(text(tag)); }

QString pointsAtFile(const QByteArray &option, const QByteArray &file)
{
    return QStringLiteral("%1 points at a file (%2): only inline material is allowed").arg(text(option), text(file));
}

struct Walk {
    QSet<QString> removed;
    bool authLine = false;
    bool inlineCredentials = false;
    std::optional<QString> error;
};

// Judges one directive (top level or inside <connection>) by the helper's
// column of the table; appends what openvpn may see of it to `kept`.
void judge(Walk &w, const ovpn::Directive &d, QList<ovpn::Directive> &kept)
{
    const QByteArray option = d.option();
    const QList<QByteArray> args = d.arguments();
    switch (ovpn::directiveRule(option).helper) {
    case DirectiveAction::deny:
        w.removed.insert(text(option));
        return;
    case DirectiveAction::inlineOnly:
        if (const auto file = ovpn::namedFile(args)) {
            w.error = pointsAtFile(option, *file);
            return;
        }
        break;
    case DirectiveAction::proxyCredentials:
        if (const auto file = ovpn::proxyCredentialsFile(option, args)) {
            w.error = pointsAtFile(option, *file);
            return;
        }
        break;
    case DirectiveAction::credentials:
        // OpenVPN, started with --management-query-passwords, then asks for
        // them through the management interface.
        if (!args.isEmpty())
            w.removed.insert(QStringLiteral("auth-user-pass <file>"));
        kept.append(ovpn::Directive{d.line, {kAuthUserPass.toByteArray()}});
        w.authLine = true;
        return;
    case DirectiveAction::keep:
        break;
    }
    kept.append(d);
}

// A read failure as the sanitiser reports it: a block that openvpn would not
// take inline is unsupported, whatever else is wrong with it.
QString readFailure(const ovpn::ReadProfile &r)
{
    switch (r.failure) {
    case ovpn::ReadProfile::Failure::nestedBlock:
        return unsupportedBlock(r.failedTag);
    case ovpn::ReadProfile::Failure::unclosedBlock:
    case ovpn::ReadProfile::Failure::strayClosingTag:
        return ovpn::isInlineBlock(r.failedTag) ? r.error : unsupportedBlock(r.failedTag);
    case ovpn::ReadProfile::Failure::badLine:
    case ovpn::ReadProfile::Failure::none:
        break;
    }
    return r.error;
}

std::optional<QString> canonicalIp(const QString &text)
{
    if (text.isEmpty() || text.contains(u'%'))
        return std::nullopt;
    if (!text.contains(u':')) {
        // Dotted decimal, four parts, no leading zeros.
        const QStringList parts = text.split(u'.');
        if (parts.size() != 4)
            return std::nullopt;
        for (const QString &p : parts) {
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

bool named(const ovpn::Directive &d, QByteArrayView name) { return !d.fields.isEmpty() && d.fields[0].toLower() == name; }

} // namespace

SanitizeResult sanitize(const QString &profile)
{
    const auto refuse = [](QString error) {
        SanitizeResult r;
        r.error = std::move(error);
        return r;
    };
    QByteArray bytes = profile.toUtf8();
    if (bytes.size() > kMaxProfileBytes)
        return refuse(QStringLiteral("profile is %1 bytes, at most %2").arg(bytes.size()).arg(kMaxProfileBytes));
    if (bytes.contains('\0'))
        return refuse(QStringLiteral("profile contains NUL bytes"));
    bytes.replace("\r\n", "\n");

    const ovpn::ReadProfile read = ovpn::readProfile(bytes);
    if (!read.ok())
        return refuse(readFailure(read));

    Walk w;
    QList<ovpn::Entry> kept;
    for (const ovpn::Entry &entry : read.entries) {
        if (entry.kind == ovpn::Entry::Kind::directive) {
            QList<ovpn::Directive> out;
            judge(w, entry.directive, out);
            if (w.error)
                return refuse(*w.error);
            for (const auto &d : out) {
                ovpn::Entry e;
                e.directive = d;
                kept.append(e);
            }
            continue;
        }
        if (!ovpn::isInlineBlock(entry.block.tag))
            return refuse(unsupportedBlock(entry.block.tag));
        if (entry.block.tag == kAuthUserPass)
            w.inlineCredentials = true;
        ovpn::Entry e = entry;
        if (entry.block.tag == kConnection) {
            // Its lines are directives that openvpn applies like top-level ones.
            e.block.directives.clear();
            for (const ovpn::Directive &d : entry.block.directives) {
                judge(w, d, e.block.directives);
                if (w.error)
                    return refuse(*w.error);
            }
        }
        kept.append(e);
    }

    // What openvpn will read: the kept entries, written. Reading it back must
    // give them again (a line that quoting made too long does not).
    const QByteArray written = ovpn::writeProfile(kept);
    if (const auto problem = ovpn::readBackProblem(kept, written))
        return refuse(QStringLiteral("profile cannot be written for openvpn as it was read (%1)").arg(*problem));

    SanitizeResult r;
    r.text = text(written);
    r.removed = QStringList(w.removed.begin(), w.removed.end());
    std::sort(r.removed.begin(), r.removed.end(),
              [](const QString &a, const QString &b) { return a.toUtf8() < b.toUtf8(); });
    r.needsCredentials = w.authLine && !w.inlineCredentials;
    return r;
}

TakenDns takeDns(const QString &profile)
{
    const ovpn::ReadProfile read = ovpn::readProfile(profile.toUtf8());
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
                if (const auto ip = canonicalIp(text(f[2]))) {
                    servers.append(*ip);
                    continue;
                }
            }
        }
        kept.append(e);
    }
    if (servers.isEmpty())
        return {profile, {}, domains};
    return {text(ovpn::writeProfile(kept)), servers, domains};
}

QStringList remoteIps(const QString &profile)
{
    QStringList out;
    const auto visit = [&out](const ovpn::Directive &d) {
        if (d.fields.size() >= 2 && named(d, "remote")) {
            if (const auto ip = canonicalIp(text(d.fields[1])); ip && !out.contains(*ip))
                out.append(*ip);
        }
    };
    for (const ovpn::Entry &e : ovpn::readProfile(profile.toUtf8()).entries) {
        if (e.kind == ovpn::Entry::Kind::directive)
            visit(e.directive);
        else
            std::for_each(e.block.directives.begin(), e.block.directives.end(), visit);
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
        if (f.size() >= 4 && named(e.directive, "route") && f[2] == "255.255.255.255" && f[3].toLower() == "net_gateway") {
            if (const auto ip = canonicalIp(text(f[1])); ip && !out.contains(*ip))
                out.append(*ip);
        }
    }
    return out;
}

} // namespace lumaris::helper::ovpnconf
