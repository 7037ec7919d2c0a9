/*
 * Turns a log line of a push reply into DNS servers and search domains. pushedOptionsOf checks the
 * line's framing, then walks the comma-separated options: server values pass through
 * canonicalAddress and usableResolver, domain values through dnsDomain, and DNS or domain options
 * that fail end up in rejected. No results are kept between calls, so a continued push yields one
 * result per message.
 */
#include "pushed_dns.h"

#include <QHostAddress>
#include <QRegularExpression>

namespace lumaris::helper::tunnel {

namespace {

constexpr QLatin1StringView kReceived("PUSH: Received control message: '");
constexpr QLatin1StringView kPushReply("PUSH_REPLY");
constexpr qsizetype kMaxDomain = 253;

std::optional<QString> canonicalAddress(const QString &text)
{
    QHostAddress a;
    if (text.contains(QLatin1Char('%')) || !a.setAddress(text))
        return std::nullopt;
    bool v4 = false;
    const quint32 ip = a.toIPv4Address(&v4);
    return v4 ? QHostAddress(ip).toString() : a.toString().toLower();
}

void addOnce(QStringList &list, const QString &value)
{
    if (!list.contains(value))
        list << value;
}

} // namespace

bool usableResolver(const QString &canonicalIp)
{
    // Text that is no address leaves a null object, which the next test refuses.
    const QHostAddress a(canonicalIp);
    if (a.isNull() || a.isLoopback() || a.isMulticast() || a.isLinkLocal())
        return false;
    return a != QHostAddress::AnyIPv4 && a != QHostAddress::AnyIPv6;
}

std::optional<QString> dnsDomain(const QString &text)
{
    // A label has 1 to 63 characters (1 + 61 + 1), with no hyphen at either end.
    static const QRegularExpression label(QRegularExpression::anchoredPattern(QStringLiteral("[a-z0-9_]([a-z0-9_-]{0,61}[a-z0-9_])?")));
    QString d = text.toLower();
    // One dot goes: "corp." passes as "corp", while "corp.." keeps an empty label and fails.
    if (d.endsWith(QLatin1Char('.')))
        d.chop(1);
    if (d.isEmpty() || d.size() > kMaxDomain)
        return std::nullopt;
    for (const QString &l : d.split(QLatin1Char('.')))
        if (!label.match(l).hasMatch())
            return std::nullopt;
    return d;
}

std::optional<PushedOptions> pushedOptionsOf(const QString &logLine)
{
    // The management log event is the flags (capital letters, possibly
    // none), a blank and the message; the message must begin with the mark.
    qsizetype at = logLine.indexOf(kReceived);
    if (at < 0)
        return std::nullopt;
    for (qsizetype i = 0; i < at; ++i) {
        const QChar c = logLine[i];
        if (!(c.isUpper() && c.unicode() < 0x80) && !(c == QLatin1Char(' ') && i == at - 1))
            return std::nullopt;
    }
    const qsizetype start = at + kReceived.size();
    // Without a closing quote this finds the mark's own quote at start - 1, so the line is
    // refused.
    const qsizetype end = logLine.lastIndexOf(QLatin1Char('\''));
    if (end < start)
        return std::nullopt;
    const QStringList options = logLine.mid(start, end - start).split(QLatin1Char(','));
    if (options.isEmpty() || options.front() != kPushReply)
        return std::nullopt;

    PushedOptions out;
    for (qsizetype i = 1; i < options.size(); ++i) {
        const QStringList f = options[i].simplified().split(QLatin1Char(' '), Qt::SkipEmptyParts);
        if (f.size() == 2 && f[0] == QStringLiteral("push-continuation")) {
            out.more = f[1] == QStringLiteral("2");
            continue;
        }
        if (f.isEmpty() || f[0] != QStringLiteral("dhcp-option") || f.size() < 2)
            continue;
        const QString kind = f[1].toUpper();
        const bool server = kind == QStringLiteral("DNS") || kind == QStringLiteral("DNS6");
        const bool domain = kind == QStringLiteral("DOMAIN") || kind == QStringLiteral("DOMAIN-SEARCH");
        if (!server && !domain)
            continue;
        if (f.size() == 3 && server) {
            if (const auto ip = canonicalAddress(f[2]); ip && usableResolver(*ip)) {
                addOnce(out.dns.servers, *ip);
                continue;
            }
        } else if (f.size() == 3 && domain) {
            if (const auto d = dnsDomain(f[2])) {
                addOnce(out.dns.domains, *d);
                continue;
            }
        }
        out.rejected << options[i].simplified();
    }
    return out;
}

} // namespace lumaris::helper::tunnel
