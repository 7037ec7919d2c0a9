#include "ovpn_profile.h"

#include <lumaris_base/errors.h>
#include <lumaris_base/ovpn/profile_reader.h>

#include <QRegularExpression>

namespace lumaris::vpn {

namespace {

constexpr int kDefaultPort = 1194;

const QRegularExpression &blockOpenPattern()
{
    static const QRegularExpression re(QRegularExpression::anchoredPattern(QStringLiteral("<([a-z0-9-]+)>")));
    return re;
}

const QRegularExpression &blockClosePattern()
{
    static const QRegularExpression re(QRegularExpression::anchoredPattern(QStringLiteral("</[a-z0-9-]+>")));
    return re;
}

const QRegularExpression &ipv4Pattern()
{
    static const QRegularExpression re(
        QRegularExpression::anchoredPattern(QStringLiteral("(\\d{1,3})\\.(\\d{1,3})\\.(\\d{1,3})\\.(\\d{1,3})")));
    return re;
}

// Lines split at LF with an optional CR before it dropped.
QStringList profileLines(const QString &text)
{
    QStringList lines = text.split(QLatin1Char('\n'));
    for (auto &line : lines)
        if (line.endsWith(QLatin1Char('\r')))
            line.chop(1);
    return lines;
}

QStringList words(const QString &line) { return line.split(QRegularExpression(QStringLiteral("\\s+")), Qt::SkipEmptyParts); }

QString protoOf(const QString &word) { return word.startsWith(QLatin1String("tcp")) ? QStringLiteral("tcp") : QStringLiteral("udp"); }

const QStringList &droppedDirectives()
{
    static const QStringList list{
        QStringLiteral("resolv-retry"),        QStringLiteral("connect-retry-max"), QStringLiteral("connect-retry"),
        QStringLiteral("server-poll-timeout"), QStringLiteral("connect-timeout"),   QStringLiteral("hand-window"),
        QStringLiteral("data-ciphers"),        QStringLiteral("data-ciphers-fallback"),
    };
    return list;
}

} // namespace

QString OvpnRemote::toString() const { return QStringLiteral("%1://%2:%3").arg(proto, host).arg(port); }

namespace {

// A remote as written, before the profile's own port and protocol apply.
struct WrittenRemote {
    QString host;
    std::optional<QString> port;
    std::optional<QString> proto;
};

// The port and protocol in force where openvpn takes them from.
struct Defaults {
    std::optional<QString> port;
    QString proto = QStringLiteral("udp");
};

int portOf(const std::optional<QString> &text)
{
    bool ok = false;
    const int port = text ? text->toInt(&ok) : 0;
    return ok ? port : kDefaultPort;
}

QString fieldText(const QByteArray &field) { return QString::fromUtf8(field); }

// Applies one directive to the remotes and defaults of its scope. Names are
// compared as openvpn compares them: exactly, also behind "setenv opt".
void apply(const ovpn::Directive &d, Defaults &defaults, QList<WrittenRemote> &remotes)
{
    if (!d.spelledExactly())
        return;
    const QByteArray name = d.spelledOption();
    const QList<QByteArray> args = d.arguments();
    if (args.isEmpty())
        return;
    if (name == "proto") {
        defaults.proto = protoOf(fieldText(args[0]));
    } else if (name == "port" || name == "rport") {
        defaults.port = fieldText(args[0]);
    } else if (name == "remote") {
        WrittenRemote r{fieldText(args[0]), std::nullopt, std::nullopt};
        if (args.size() > 1)
            r.port = fieldText(args[1]);
        if (args.size() > 2)
            r.proto = protoOf(fieldText(args[2]));
        remotes.append(r);
    }
}

OvpnRemote finished(const WrittenRemote &r, const Defaults &d)
{
    return OvpnRemote{r.host, portOf(r.port ? r.port : d.port), r.proto.value_or(d.proto)};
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

    // openvpn connects to the remotes of the <connection> blocks when there
    // are any, each with the port and protocol in force where its block
    // stands (and its own); else to the top-level remotes, with the port and
    // protocol in force at the end of the text.
    Defaults top;
    QList<WrittenRemote> topRemotes;
    QList<OvpnRemote> connectionRemotes;
    bool credentialsLine = false, inlineCredentials = false;
    for (const ovpn::Entry &e : read.entries) {
        if (e.kind == ovpn::Entry::Kind::block) {
            const QByteArray &tag = e.block.tag;
            inlineCredentials = inlineCredentials || tag == "auth-user-pass";
            p.m_usesTlsAuth = p.m_usesTlsAuth || isTlsKey(tag);
            if (tag != "connection")
                continue;
            Defaults inBlock = top;
            QList<WrittenRemote> remotes;
            for (const ovpn::Directive &d : e.block.directives) {
                apply(d, inBlock, remotes);
                p.m_usesTlsAuth = p.m_usesTlsAuth || (d.spelledExactly() && isTlsKey(d.spelledOption()));
            }
            for (const WrittenRemote &r : std::as_const(remotes))
                connectionRemotes.append(finished(r, inBlock));
            continue;
        }
        const ovpn::Directive &d = e.directive;
        apply(d, top, topRemotes);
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
    if (!connectionRemotes.isEmpty()) {
        p.m_remotes = connectionRemotes;
    } else {
        for (const WrittenRemote &r : std::as_const(topRemotes))
            p.m_remotes.append(finished(r, top));
    }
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
    QStringList dataCiphers = aeadCiphers;
    if (m_cipher && !aeadCiphers.contains(*m_cipher))
        dataCiphers << *m_cipher;

    QStringList block;
    block << QString::fromLatin1(kRewriteBlockStart);
    block << QStringLiteral("resolv-retry 2");
    block << QStringLiteral("connect-retry-max %1").arg(settings.connectRetryMax);
    block << QStringLiteral("server-poll-timeout %1").arg(settings.serverPollTimeoutS);
    block << QStringLiteral("hand-window %1").arg(settings.handWindowS);
    block << QStringLiteral("data-ciphers ") + dataCiphers.join(QLatin1Char(':'));
    if (m_cipher)
        block << QStringLiteral("data-ciphers-fallback ") + *m_cipher;
    for (const auto &route : settings.excludeRoutes)
        if (ipv4Pattern().match(route).hasMatch())
            block << QStringLiteral("route %1 255.255.255.255 net_gateway").arg(route);
    if (!settings.dnsServers.isEmpty()) {
        block << QStringLiteral("pull-filter ignore \"dhcp-option DNS\"");
        for (const auto &dns : settings.dnsServers)
            if (ipv4Pattern().match(dns).hasMatch())
                block << QStringLiteral("dhcp-option DNS ") + dns;
    }
    block << QString::fromLatin1(kRewriteBlockEnd);

    QStringList out;
    bool inBlock = false;
    bool inserted = false;
    for (const auto &line : profileLines(m_text)) {
        const QString trimmed = line.trimmed();
        if (inBlock) {
            if (blockClosePattern().match(trimmed).hasMatch())
                inBlock = false;
            out << line;
            continue;
        }
        if (blockOpenPattern().match(trimmed).hasMatch()) {
            if (!inserted) {
                out << block;
                inserted = true;
            }
            inBlock = true;
            out << line;
            continue;
        }
        const QStringList w = words(trimmed);
        if (!w.isEmpty() && droppedDirectives().contains(w.first()))
            continue;
        out << line;
    }
    if (!inserted)
        out << block;
    return out.join(QLatin1Char('\n'));
}

} // namespace lumaris::vpn
