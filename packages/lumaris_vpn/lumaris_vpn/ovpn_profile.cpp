#include "ovpn_profile.h"

#include <lumaris_base/errors.h>
#include <lumaris_base/ovpn/connection_entries.h>
#include <lumaris_base/ovpn/openvpn_crypto.h>
#include <lumaris_base/ovpn/profile_reader.h>

#include <QRegularExpression>
#include <QSet>

namespace lumaris::vpn {

namespace {

constexpr int kDefaultPort = 1194;

const QRegularExpression &ipv4Pattern()
{
    static const QRegularExpression re(
        QRegularExpression::anchoredPattern(QStringLiteral("(\\d{1,3})\\.(\\d{1,3})\\.(\\d{1,3})\\.(\\d{1,3})")));
    return re;
}

QString protoOf(const QString &word) { return word.startsWith(QLatin1String("tcp")) ? QStringLiteral("tcp") : QStringLiteral("udp"); }

// The directives of the profile's own that the scripted settings replace.
bool replacedByScriptedSettings(const QByteArray &option)
{
    static const QList<QByteArray> list{"resolv-retry",    "connect-retry-max", "connect-retry",        "server-poll-timeout",
                                        "connect-timeout", "hand-window",       "data-ciphers",         "data-ciphers-fallback"};
    return list.contains(option);
}

// A line of the text without the CR before its LF. A CR after a backslash
// stays: there openvpn reads it as an escaped blank, and without it the
// backslash would end the line.
QString withoutLineEndCr(QString line)
{
    if (line.endsWith(QLatin1Char('\r')) && !line.chopped(1).endsWith(QLatin1Char('\\')))
        line.chop(1);
    return line;
}

QString directiveLine(const QList<QByteArray> &fields) { return QString::fromUtf8(ovpn::writeDirective(fields)); }

} // namespace

QString OvpnRemote::toString() const { return QStringLiteral("%1://%2:%3").arg(proto, host).arg(port); }

namespace {

QString fieldText(const QByteArray &field) { return QString::fromUtf8(field); }

int portOf(const std::optional<QByteArray> &text)
{
    bool ok = false;
    const int port = text ? fieldText(*text).toInt(&ok) : 0;
    return ok ? port : kDefaultPort;
}

bool isTlsKey(const QByteArray &name) { return name == "tls-auth" || name == "tls-crypt" || name == "tls-crypt-v2"; }

} // namespace

OvpnProfile parseOpenVpnProfile(const QString &text)
{
    OvpnProfile p;
    p.m_text = text;
    const ovpn::ReadProfile read = ovpn::readProfile(text.toUtf8());
    if (!read.ok())
        throw FormatError(QStringLiteral("profile unreadable: %1").arg(read.error));

    // The servers openvpn tries, with the port and protocol it gives each.
    for (const ovpn::ConnectionEntry &c : ovpn::connectionEntries(read))
        p.m_remotes.append(OvpnRemote{fieldText(c.host), portOf(c.port), protoOf(fieldText(c.proto))});
    bool credentialsLine = false, inlineCredentials = false;
    for (const ovpn::Entry &e : read.entries) {
        if (e.kind == ovpn::Entry::Kind::block) {
            const QByteArray &tag = e.block.tag;
            inlineCredentials = inlineCredentials || tag == "auth-user-pass";
            p.m_usesTlsAuth = p.m_usesTlsAuth || isTlsKey(tag);
            for (const ovpn::Directive &d : e.block.directives)
                p.m_usesTlsAuth = p.m_usesTlsAuth || (d.spelledExactly() && isTlsKey(d.spelledOption()));
            continue;
        }
        const ovpn::Directive &d = e.directive;
        if (!d.spelledExactly())
            continue;
        const QByteArray name = d.spelledOption();
        const QList<QByteArray> args = d.arguments();
        if (name == "cipher" && !args.isEmpty())
            p.m_cipher = fieldText(args[0]);
        else if (name == "auth-user-pass")
            credentialsLine = true;
        else if (isTlsKey(name))
            p.m_usesTlsAuth = true;
    }
    // Credentials in an <auth-user-pass> block answer the directive.
    p.m_needsLogin = credentialsLine && !inlineCredentials;
    if (p.m_remotes.isEmpty())
        throw FormatError(QStringLiteral("profile has no remote"));
    return p;
}

std::optional<OvpnProfile> tryParseOpenVpnProfile(const QString &text)
{
    try {
        return parseOpenVpnProfile(text);
    } catch (const FormatError &) {
        return std::nullopt;
    }
}

QString OvpnProfile::rewrite(const ProfileSettings &settings) const
{
    if (!settings.rewrite)
        return m_text;

    static const QStringList aeadCiphers{QStringLiteral("AES-256-GCM"), QStringLiteral("AES-128-GCM"),
                                         QStringLiteral("CHACHA20-POLY1305")};
    // The profile's cipher joins the list only where openvpn can use it for
    // data: a name its library lacks (or the old default BF-CBC) would make
    // openvpn refuse the whole list.
    const std::optional<QString> cipher =
        m_cipher && !ovpn::cipherProblem(m_cipher->toUtf8()) ? m_cipher : std::nullopt;
    QStringList dataCiphers = aeadCiphers;
    if (cipher && !aeadCiphers.contains(*cipher))
        dataCiphers << *cipher;

    QStringList block;
    block << QString::fromLatin1(kRewriteBlockStart);
    block << QStringLiteral("resolv-retry 2");
    block << QStringLiteral("connect-retry-max %1").arg(settings.connectRetryMax);
    block << QStringLiteral("server-poll-timeout %1").arg(settings.serverPollTimeoutS);
    block << QStringLiteral("hand-window %1").arg(settings.handWindowS);
    block << directiveLine({"data-ciphers", dataCiphers.join(QLatin1Char(':')).toUtf8()});
    if (cipher)
        block << directiveLine({"data-ciphers-fallback", cipher->toUtf8()});
    for (const auto &route : settings.excludeRoutes)
        if (ipv4Pattern().match(route).hasMatch())
            block << QStringLiteral("route %1 255.255.255.255 net_gateway").arg(route);
    if (!settings.dnsServers.isEmpty()) {
        block << directiveLine({"pull-filter", "ignore", "dhcp-option DNS"});
        for (const auto &dns : settings.dnsServers)
            if (ipv4Pattern().match(dns).hasMatch())
                block << QStringLiteral("dhcp-option DNS ") + dns;
    }
    block << QString::fromLatin1(kRewriteBlockEnd);

    // Which lines go, and where the first inline block starts, as openvpn
    // reads the profile (the digest read it already, so it reads).
    const ovpn::ReadProfile read = ovpn::readProfile(m_text.toUtf8());
    QSet<int> dropped;
    int firstBlock = 0;
    for (const ovpn::Entry &e : read.entries) {
        if (e.kind == ovpn::Entry::Kind::block) {
            if (firstBlock == 0)
                firstBlock = e.block.line;
        } else if (replacedByScriptedSettings(e.directive.option())) {
            dropped.insert(e.directive.line);
        }
    }

    QStringList out;
    const QStringList lines = m_text.split(QLatin1Char('\n'));
    for (qsizetype i = 0; i < lines.size(); ++i) {
        const int number = int(i + 1);
        if (number == firstBlock)
            out << block;
        if (!dropped.contains(number))
            out << withoutLineEndCr(lines[i]);
    }
    if (firstBlock == 0)
        out << block;
    return out.join(QLatin1Char('\n'));
}

} // namespace lumaris::vpn
