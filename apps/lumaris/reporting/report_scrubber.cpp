/*
 * Replaces links, key blocks, known secrets, e-mail addresses, device ids and IP addresses in free
 * text with placeholders such as "<ip>". The full pass handles links first, then personal data,
 * then addresses, each step working on the result of the one before. For addresses, regular
 * expressions only propose candidates, and isIpv6Text or validIpv4Parts decides. The one piece of
 * changeable shared state is the provider of secrets, which is asked again on each personal-data
 * pass.
 */
#include "report_scrubber.h"

#include <QRegularExpression>
#include <QUrl>

#include <optional>
#include <vector>

namespace lumaris::app {
namespace {

const QString kIp = QStringLiteral("<ip>");
// Six full groups with their colons take 30 characters and a full IPv4 tail 15, so no longer text
// needs to be tried.
constexpr qsizetype kMaxIpv6Scan = 45;
// A secret shorter than this would blank out ordinary words.
constexpr qsizetype kMinSecretLength = 3;

const QRegularExpression &candidateRun()
{
    static const QRegularExpression re(QStringLiteral("[0-9A-Fa-f:.]+"));
    return re;
}
const QRegularExpression &dottedIpv4()
{
    // The look-arounds refuse four numbers cut out of a longer dotted one: "1.2.3.4.5" has no
    // match at either end.
    static const QRegularExpression re(QStringLiteral("(?<!\\d)(?<!\\d\\.)\\d{1,3}(?:\\.\\d{1,3}){3}(?!\\.?\\d)"));
    return re;
}
const QRegularExpression &escapedIpv4()
{
    // Covers an address right after a percent escape that ends in a digit. In "%2010.0.0.1" the
    // plain pattern sees the four-digit number 2010 and fails; this one starts after "%20" and
    // finds 10.0.0.1.
    static const QRegularExpression re(QStringLiteral("(?<=%[0-9A-Fa-f][0-9])\\d{1,3}(?:\\.\\d{1,3}){3}(?!\\.?\\d)"));
    return re;
}
const QRegularExpression &dashedIpv4()
{
    static const QRegularExpression re(QStringLiteral("(?<!\\d)\\d{1,3}(?:-\\d{1,3}){3}(?!-?\\d)"));
    return re;
}
const QRegularExpression &leftoverPrefix()
{
    static const QRegularExpression re(QStringLiteral("(?:\\d{1,3}\\.){1,3}<ip>"));
    return re;
}

bool isWordChar(QChar c)
{
    // ASCII only, so an accented letter next to an address does not count as part of a word.
    const char16_t u = c.unicode();
    return (u >= '0' && u <= '9') || (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || u == '_';
}
bool isHexDigit(QChar c)
{
    const char16_t u = c.unicode();
    return (u >= '0' && u <= '9') || (u >= 'A' && u <= 'F') || (u >= 'a' && u <= 'f');
}
bool isDecimalDigit(QChar c)
{
    return c.unicode() >= '0' && c.unicode() <= '9';
}

// Four parts split at `separator`, each one to three decimal digits below 256.
bool validIpv4Parts(const QString &text, QChar separator)
{
    const QStringList parts = text.split(separator);
    if (parts.size() != 4)
        return false;
    for (const QString &part : parts) {
        // The length limit also keeps toInt far from overflow.
        if (part.isEmpty() || part.size() > 3)
            return false;
        for (QChar c : part)
            if (!isDecimalDigit(c))
                return false;
        if (part.toInt() > 255)
            return false;
    }
    return true;
}

// Replaces the valid matches of `pattern` by "<ip>".
QString replaceValid(const QString &text, const QRegularExpression &pattern, QChar separator)
{
    QString out;
    qsizetype copied = 0;
    auto it = pattern.globalMatch(text);
    while (it.hasNext()) {
        const QRegularExpressionMatch m = it.next();
        // A rejected match is not lost: copied stays put, so its text is taken over with the next
        // piece.
        if (!validIpv4Parts(m.captured(), separator))
            continue;
        out += QStringView(text).mid(copied, m.capturedStart() - copied);
        out += kIp;
        copied = m.capturedEnd();
    }
    // A valid match ends at position 7 or later, so zero means that nothing was replaced.
    if (copied == 0)
        return text;
    out += QStringView(text).mid(copied);
    return out;
}

// The position of the first character from `start` that cannot continue an
// IPv6 text.
qsizetype plausibleIpv6End(const QString &run, qsizetype start)
{
    // Gives an upper bound for ipv6End, not a verdict. It stops at a third colon in a row, a
    // second "::", a fifth hex digit in a group, or a colon after a dot: for "1::2::3" it returns
    // 5, and the caller then trims "1::2:" to "1::2".
    const qsizetype limit = std::min(run.size(), start + kMaxIpv6Scan);
    int dots = 0;
    int doubleColons = 0;
    int group = 0;
    qsizetype i = start;
    for (; i < limit; ++i) {
        const QChar c = run[i];
        if (c == QLatin1Char(':')) {
            if (dots > 0)
                break;
            if (i > start && run[i - 1] == QLatin1Char(':')) {
                if (i - 1 > start && run[i - 2] == QLatin1Char(':'))
                    break;
                if (doubleColons == 1)
                    break;
                ++doubleColons;
            }
            group = 0;
        } else if (c == QLatin1Char('.')) {
            if (i == start || run[i - 1] == QLatin1Char('.') || run[i - 1] == QLatin1Char(':'))
                break;
            if (++dots == 4)
                break;
            group = 0;
        } else if (dots > 0) {
            if (!isDecimalDigit(c) || group + 1 > 3)
                break;
            ++group;
        } else {
            if (group + 1 > 4)
                break;
            ++group;
        }
    }
    return i;
}

// The end of the IPv6 address that starts at p, or none.
std::optional<qsizetype> ipv6End(const QString &run, qsizetype p, bool glued)
{
    // 1.
    const bool doubleColon = run[p] == QLatin1Char(':') && p + 1 < run.size() && run[p + 1] == QLatin1Char(':');
    if (!isHexDigit(run[p]) && !doubleColon)
        return std::nullopt;
    // 2.
    qsizetype end = plausibleIpv6End(run, p);
    // 3.
    std::optional<qsizetype> best;
    // Tries the longest text first and shortens it from the right. Two characters are the least
    // that can be tried, and a single trailing colon is cut off without a test.
    while (p + 1 < end) {
        const QChar last = run[end - 1];
        const bool secondColon = last == QLatin1Char(':') && end - 2 >= p && run[end - 2] == QLatin1Char(':');
        if (!isHexDigit(last) && !secondColon) {
            --end;
            continue;
        }
        if (isIpv6Text(run.mid(p, end - p))) {
            const qsizetype f = best.value_or(end);
            // With glued set, the run's last letters may belong to the following word. In
            // "fe80::1:failed" the run is "fe80::1:fa", valid as a whole; the search goes on to
            // "fe80::1", which is followed by a colon, and returns that end. If no such cut
            // exists, the longest valid end is used.
            if (!glued || f < run.size())
                return f;
            if (end < run.size() && run[end] == QLatin1Char(':'))
                return end;
            best = f;
        }
        --end;
    }
    // 4.
    return best;
}

// Works on one run but also needs the whole text, to see the characters just before and after the
// run. IPv4 addresses in runs with fewer than two colons are left to the later steps of
// scrubIpAddresses.
QString scrubIpv6Run(const QString &run, const QString &text, qsizetype runStart, qsizetype runEnd)
{
    // 1.
    if (run.count(QLatin1Char(':')) < 2)
        return run;
    // 2.
    const bool glued = runEnd < text.size() && isWordChar(text[runEnd]);
    // 3.
    std::vector<std::pair<qsizetype, qsizetype>> spans;
    auto it = dottedIpv4().globalMatch(run);
    while (it.hasNext()) {
        const QRegularExpressionMatch m = it.next();
        if (validIpv4Parts(m.captured(), QLatin1Char('.')))
            spans.emplace_back(m.capturedStart(), m.capturedEnd());
    }
    // 4.
    QString out;
    qsizetype p = 0;
    qsizetype e = 0;
    size_t span = 0;
    while (p < run.size()) {
        // An address glued to a word before it is part of a name
        // ("std::string", "QFile::open"), not an address.
        const std::optional<QChar> before = p > 0 ? std::optional(run[p - 1])
                                                  : (runStart > 0 ? std::optional(text[runStart - 1]) : std::nullopt);
        if (before && isWordChar(*before)) {
            ++p;
            continue;
        }
        const std::optional<qsizetype> end = ipv6End(run, p, glued);
        if (!end) {
            ++p;
            continue;
        }
        qsizetype g = *end;
        // Matches come from left to right, so the index only moves forward, past IPv4 spans that
        // end before p.
        while (span < spans.size() && spans[span].second <= p)
            ++span;
        for (size_t s = span; s < spans.size() && spans[s].first < g; ++s) {
            p = std::min(p, spans[s].first);
            g = std::max(g, spans[s].second);
        }
        if (p > e)
            out += QStringView(run).mid(e, p - e);
        out += kIp;
        p = e = g;
    }
    // 5.
    out += QStringView(run).mid(e);
    return out;
}

std::function<QStringList()> &secretsProvider()
{
    static std::function<QStringList()> provider;
    return provider;
}

} // namespace

bool isIpv6Text(const QString &text)
{
    // 1.
    if (text.contains(QStringLiteral(":::")))
        return false;
    // 2.
    const QStringList pieces = text.split(QStringLiteral("::"));
    if (pieces.size() > 2)
        return false;
    const bool compressed = pieces.size() == 2;
    // 3.
    QStringList groups;
    for (const QString &piece : pieces)
        if (!piece.isEmpty())
            groups += piece.split(QLatin1Char(':'));
    // A bare "::" ends here, so a C++ scope operator is not taken for an address.
    if (groups.isEmpty())
        return false;
    for (const QString &group : groups)
        if (group.isEmpty())
            return false;
    // 4.
    const bool ipv4Tail = groups.last().contains(QLatin1Char('.'));
    if (ipv4Tail && (!validIpv4Parts(groups.last(), QLatin1Char('.')) || !text.endsWith(groups.last())))
        return false;
    // 5.
    for (qsizetype i = 0; i < groups.size() - (ipv4Tail ? 1 : 0); ++i) {
        if (groups[i].size() > 4)
            return false;
        for (QChar c : groups[i])
            if (!isHexDigit(c))
                return false;
    }
    // 6.
    const qsizetype count = groups.size() + (ipv4Tail ? 1 : 0);
    return compressed ? count < 8 : count == 8;
}

QString scrubIpAddresses(const QString &text)
{
    // 1.
    if (text.isEmpty())
        return text;
    // 2.
    QString out;
    qsizetype copied = 0;
    auto runs = candidateRun().globalMatch(text);
    while (runs.hasNext()) {
        const QRegularExpressionMatch m = runs.next();
        const QString run = m.captured();
        const QString scrubbed = scrubIpv6Run(run, text, m.capturedStart(), m.capturedEnd());
        if (scrubbed == run)
            continue;
        out += QStringView(text).mid(copied, m.capturedStart() - copied);
        out += scrubbed;
        copied = m.capturedEnd();
    }
    out += QStringView(text).mid(copied);
    // 3. to 5.
    out = replaceValid(out, dottedIpv4(), QLatin1Char('.'));
    out = replaceValid(out, escapedIpv4(), QLatin1Char('.'));
    out = replaceValid(out, dashedIpv4(), QLatin1Char('-'));
    // 6.
    if (out.contains(kIp))
        out.replace(leftoverPrefix(), kIp);
    return out;
}

// Keeps at most the scheme: "lumaris:open?x=1" becomes "<link:lumaris>", and "/" stays because it
// tells nothing about a link.
QString scrubRoute(const QString &route)
{
    if (route == QStringLiteral("/"))
        return route;
    const QUrl uri(route);
    if (uri.isValid() && !uri.scheme().isEmpty())
        return QStringLiteral("<link:%1>").arg(uri.scheme());
    return QStringLiteral("<link>");
}

QString scrubLinks(const QString &text)
{
    // "lumaris::api" is a C++ name, not a link.
    static const QRegularExpression ownLink(QStringLiteral("(?<![\\w.+-])lumaris:(?!:)[^\\s\"'<>()\\[\\]{}]*"),
                                            QRegularExpression::CaseInsensitiveOption);
    // Keeps the address up to the question mark and any fragment: "?a=1#top" becomes
    // "?<redacted>#top". The lookahead skips queries already redacted, so a second pass does not
    // add another placeholder.
    static const QRegularExpression webQuery(QStringLiteral("(\\bhttps?://[^\\s?#\"'<>]*)\\?(?!<redacted>)[^\\s#\"'<>]*"),
                                             QRegularExpression::CaseInsensitiveOption);
    QString out = text;
    out.replace(ownLink, QStringLiteral("<link:lumaris>"));
    out.replace(webQuery, QStringLiteral("\\1?<redacted>"));
    return out;
}

QString scrubPersonalData(const QString &text)
{
    // The lazy match ends at the first END line, so ordinary text between two key blocks survives.
    static const QRegularExpression keyBlock(
        QStringLiteral("-----BEGIN [A-Z0-9 ]+-----[\\s\\S]*?-----END [A-Z0-9 ]+-----"));
    static const QRegularExpression inlineBlock(
        QStringLiteral("<(ca|cert|key|extra-certs|tls-auth|tls-crypt|tls-crypt-v2|secret|pkcs12|dh|auth-user-pass|"
                       "http-proxy-user-pass)>[\\s\\S]*?</\\1>"));
    static const QRegularExpression email(QStringLiteral("[A-Za-z0-9._%+-]+@[A-Za-z0-9-]+(?:\\.[A-Za-z0-9-]+)*\\.[A-Za-z]{2,}"));
    // The optional last character is an ellipsis, so the mark of a shortened id goes with it.
    static const QRegularExpression deviceId(
        QStringLiteral("(?<![\\w:])(?:android|dc|hw|mg):(?!:)[A-Za-z0-9+/=_-]{4,}\u2026?"));
    QString out = text;
    out.replace(keyBlock, QStringLiteral("<redacted>"));
    out.replace(inlineBlock, QStringLiteral("<redacted>"));
    // Secrets go before e-mail addresses: a secret containing something like an address would
    // otherwise be altered first and no longer match as a whole. The comparison is literal and
    // case-sensitive.
    if (const auto &secrets = secretsProvider()) {
        for (const QString &secret : secrets())
            if (secret.size() >= kMinSecretLength)
                out.replace(secret, QStringLiteral("<redacted>"));
    }
    out.replace(email, QStringLiteral("<email>"));
    out.replace(deviceId, QStringLiteral("<device-id>"));
    return out;
}

QString scrubReportText(const QString &text)
{
    if (text.isEmpty())
        return text;
    return scrubIpAddresses(scrubPersonalData(scrubLinks(text)));
}

// The function is kept and called on later scrubs, so whatever it captures must live until it is
// replaced. It is swapped without a lock and must not be set while another thread scrubs; an empty
// function turns the step off.
void setReportSecrets(std::function<QStringList()> secrets)
{
    secretsProvider() = std::move(secrets);
}

} // namespace lumaris::app
