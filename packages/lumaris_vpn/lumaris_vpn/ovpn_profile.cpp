#include "ovpn_profile.h"

#include <lumaris_base/errors.h>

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

// Directives and inline blocks that carry a TLS control-channel key. The
// inline tls-crypt-v2 block is among them: such a server drops a plain
// probe just like the other two.
const QStringList &tlsKeyDirectives()
{
    static const QStringList list{
        QStringLiteral("tls-auth"),   QStringLiteral("tls-crypt"),   QStringLiteral("tls-crypt-v2"),
        QStringLiteral("<tls-auth>"), QStringLiteral("<tls-crypt>"), QStringLiteral("<tls-crypt-v2>"),
    };
    return list;
}

} // namespace

QString OvpnRemote::toString() const { return QStringLiteral("%1://%2:%3").arg(proto, host).arg(port); }

QStringList ovpnDirectives(const QString &text)
{
    QStringList out;
    std::optional<QString> openTag;
    for (const auto &raw : profileLines(text)) {
        const QString line = raw.trimmed();
        if (line.isEmpty() || line.startsWith(QLatin1Char('#')) || line.startsWith(QLatin1Char(';')))
            continue;
        if (openTag) {
            if (line == QStringLiteral("</%1>").arg(*openTag))
                openTag.reset();
            continue;
        }
        const auto m = blockOpenPattern().match(line);
        if (m.hasMatch())
            openTag = m.captured(1);
        out << line;
    }
    return out;
}

OvpnProfile parseOpenVpnProfile(const QString &text)
{
    OvpnProfile p;
    p.m_text = text;
    QString profileProto = QStringLiteral("udp");
    QList<std::pair<OvpnRemote, bool>> remotes; // remote, protocol given on its line
    for (const auto &line : ovpnDirectives(text)) {
        const QStringList w = words(line);
        const QString &name = w.first();
        if (name == QLatin1String("proto") && w.size() > 1) {
            profileProto = protoOf(w[1]);
        } else if (name == QLatin1String("remote") && w.size() > 1) {
            OvpnRemote r{w[1], kDefaultPort, {}};
            if (w.size() > 2) {
                bool ok = false;
                const int port = w[2].toInt(&ok);
                if (ok)
                    r.port = port;
            }
            const bool hasProto = w.size() > 3;
            if (hasProto)
                r.proto = protoOf(w[3]);
            remotes.append({r, hasProto});
        } else if (name == QLatin1String("cipher") && w.size() > 1) {
            p.m_cipher = w[1];
        } else if (name == QLatin1String("auth-user-pass")) {
            p.m_needsLogin = true;
        } else if (tlsKeyDirectives().contains(name)) {
            p.m_usesTlsAuth = true;
        }
    }
    if (remotes.isEmpty())
        throw FormatError(QStringLiteral("profile has no remote"));
    for (auto &[remote, hasProto] : remotes) {
        if (!hasProto)
            remote.proto = profileProto;
        p.m_remotes.append(remote);
    }
    return p;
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
