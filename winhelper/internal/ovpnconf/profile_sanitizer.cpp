#include "profile_sanitizer.h"

#include <QHostAddress>
#include <QSet>

#include <algorithm>

namespace lumaris::helper::ovpnconf {

namespace {

// Options that run programs, load code, read or write files outside the
// profile, or take over what the helper itself sets (management interface,
// adapter, logging, server mode). The second group are options that load
// code or write files which the first list misses.
const QSet<QString> kDenied = {
    QStringLiteral("script-security"), QStringLiteral("up"), QStringLiteral("down"), QStringLiteral("route-up"),
    QStringLiteral("route-pre-down"), QStringLiteral("ipchange"), QStringLiteral("client-connect"),
    QStringLiteral("client-disconnect"), QStringLiteral("learn-address"), QStringLiteral("auth-user-pass-verify"),
    QStringLiteral("tls-verify"), QStringLiteral("plugin"), QStringLiteral("iproute"), QStringLiteral("win-sys"),
    QStringLiteral("auth-gen-token-secret"), QStringLiteral("log"), QStringLiteral("log-append"),
    QStringLiteral("status"), QStringLiteral("writepid"), QStringLiteral("replay-persist"), QStringLiteral("cd"),
    QStringLiteral("chroot"), QStringLiteral("config"), QStringLiteral("tmp-dir"), QStringLiteral("askpass"),
    QStringLiteral("tls-export-cert"), QStringLiteral("tls-crypt-v2-verify"), QStringLiteral("capath"),
    QStringLiteral("http-proxy-user-pass"), QStringLiteral("client-config-dir"),
    QStringLiteral("ifconfig-pool-persist"), QStringLiteral("management"), QStringLiteral("management-hold"),
    QStringLiteral("management-query-passwords"), QStringLiteral("management-client"),
    QStringLiteral("management-client-auth"), QStringLiteral("management-signal"),
    QStringLiteral("management-forget-disconnect"), QStringLiteral("management-up-down"),
    QStringLiteral("management-log-cache"), QStringLiteral("management-external-key"),
    QStringLiteral("management-external-cert"), QStringLiteral("windows-driver"), QStringLiteral("dev-node"),
    QStringLiteral("daemon"), QStringLiteral("service"), QStringLiteral("syslog"), QStringLiteral("verb"),
    QStringLiteral("echo"), QStringLiteral("machine-readable-output"), QStringLiteral("server"),
    QStringLiteral("mode"),
    // Code loaders (OpenSSL providers and engines, PKCS#11 modules) and
    // file writers (key generation, memory statistics, port-share journal).
    QStringLiteral("providers"), QStringLiteral("engine"), QStringLiteral("pkcs11-providers"),
    QStringLiteral("show-pkcs11-ids"), QStringLiteral("genkey"), QStringLiteral("memstats"),
    QStringLiteral("port-share"),
    // The helper owns the management interface: these would make openvpn
    // wait for answers the helper never gives (proxy, remote) or change who
    // may use the interface.
    QStringLiteral("management-query-proxy"), QStringLiteral("management-query-remote"),
    QStringLiteral("management-client-user"), QStringLiteral("management-client-group"),
    // The firewall lets the helper's OpenVPN through by its mark.
    QStringLiteral("mark"),
};

// Any other management option, also of openvpn versions the lists above do
// not know, goes as well.
bool isDenied(const QString &name)
{
    return kDenied.contains(name) || name.startsWith(QLatin1StringView("management-"));
}

const QSet<QString> kFileOptions = {
    QStringLiteral("ca"),           QStringLiteral("cert"),         QStringLiteral("key"),
    QStringLiteral("tls-auth"),     QStringLiteral("tls-crypt"),    QStringLiteral("tls-crypt-v2"),
    QStringLiteral("pkcs12"),       QStringLiteral("secret"),       QStringLiteral("dh"),
    QStringLiteral("crl-verify"),   QStringLiteral("extra-certs"),
};

constexpr qsizetype kMaxConnectionLine = 255;

const QString kAuthUserPass = QStringLiteral("auth-user-pass");
const QString kConnection = QStringLiteral("connection");
const QString kInlineMarker = QStringLiteral("[[inline]]");

bool isInlineBlock(const QString &tag)
{
    return kFileOptions.contains(tag) || tag == kAuthUserPass || tag == kConnection;
}

QString closingTag(const QString &tag) { return QStringLiteral("</%1>").arg(tag); }

// White space as openvpn's reader sees it (C isspace, ASCII only).
bool isSpace(QChar c)
{
    return c == u' ' || c == u'\t' || c == u'\n' || c == u'\v' || c == u'\f' || c == u'\r';
}

QStringView asciiTrimmed(QStringView s)
{
    qsizetype b = 0, e = s.size();
    while (b < e && isSpace(s[b]))
        ++b;
    while (e > b && isSpace(s[e - 1]))
        --e;
    return s.sliced(b, e - b);
}

QStringView asciiLeftTrimmed(QStringView s)
{
    qsizetype b = 0;
    while (b < s.size() && isSpace(s[b]))
        ++b;
    return s.sliced(b);
}

// openvpn skips a UTF-8 byte-order mark at the start of the file.
QStringView withoutBom(QStringView line, qsizetype index)
{
    return index == 0 && line.startsWith(QChar(0xFEFF)) ? line.sliced(1) : line;
}

QString optionName(QString field)
{
    if (field.size() >= 2 && field.startsWith(QLatin1StringView("--")))
        field.remove(0, 2);
    return field.toLower();
}

QStringList whiteFields(QStringView line)
{
    QStringList out;
    for (const auto part : line.split(u' ', Qt::SkipEmptyParts)) {
        for (const auto field : part.split(u'\t', Qt::SkipEmptyParts))
            out.append(field.toString());
    }
    return out;
}

// openvpn reads lines of inline blocks in pieces of at most 255 bytes and
// ends a block at any piece that starts with the closing tag, so a piece
// that begins a closing tag in the middle of a long line must be seen.
bool hasClosingPieceInside(QStringView line)
{
    constexpr qsizetype kPiece = 255;
    const QByteArray bytes = line.toUtf8() + '\n';
    for (qsizetype at = kPiece; at < bytes.size(); at += kPiece) {
        qsizetype p = at;
        while (p < bytes.size() && (bytes[p] == ' ' || bytes[p] == '\t' || bytes[p] == '\n' || bytes[p] == '\v'
                                    || bytes[p] == '\f' || bytes[p] == '\r'))
            ++p;
        if (bytes.mid(p).startsWith("</"))
            return true;
    }
    return false;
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

// Follows inline blocks over the lines of a cleaned profile; calls visit for
// every line with the open block's tag (empty outside blocks) and whether
// the line is a tag line.
template <class Visit> void walkBlocks(const QStringList &lines, Visit visit)
{
    QString block;
    for (qsizetype i = 0; i < lines.size(); ++i) {
        const QString &line = lines[i];
        if (!block.isEmpty()) {
            if (asciiTrimmed(line).compare(closingTag(block), Qt::CaseInsensitive) == 0) {
                visit(line, block, true);
                block.clear();
            } else {
                visit(line, block, false);
            }
            continue;
        }
        if (auto tag = openTag(withoutBom(line, i))) {
            visit(line, QString(), true);
            block = *tag;
            continue;
        }
        visit(line, QString(), false);
    }
}

struct Walk {
    QSet<QString> removed;
    bool authLine = false;
    bool inlineCredentials = false;
    QStringList kept;
    std::optional<QString> error;
};

// One directive line, at the top level or inside <connection>.
void directive(Walk &w, const QString &line, const QStringList &tokens)
{
    QString name = optionName(tokens[0]);
    QStringList args = tokens.mid(1);
    // "setenv opt <option> ..." makes openvpn apply <option> when it knows
    // it, so the option behind it is what counts.
    if (name == QLatin1StringView("setenv") && args.size() >= 2
        && args[0].compare(QLatin1StringView("opt"), Qt::CaseInsensitive) == 0) {
        name = optionName(args[1]);
        args = args.mid(2);
    }
    if (isDenied(name)) {
        w.removed.insert(name);
        return;
    }
    if (kFileOptions.contains(name) && !args.isEmpty() && args[0] != kInlineMarker) {
        w.error = QStringLiteral("%1 points at a file (%2): only inline material is allowed").arg(name, args[0]);
        return;
    }
    // Proxy credentials come from a file named after host and port.
    const bool httpProxyFile = name == QLatin1StringView("http-proxy") && args.size() >= 3
                               && args[2] != QLatin1StringView("auto") && args[2] != QLatin1StringView("auto-nct");
    const bool socksProxyFile = name == QLatin1StringView("socks-proxy") && args.size() >= 3;
    if (httpProxyFile || socksProxyFile) {
        w.error = QStringLiteral("%1 points at a file (%2): only inline material is allowed").arg(name, args[2]);
        return;
    }
    if (name == kAuthUserPass) {
        if (!args.isEmpty())
            w.removed.insert(QStringLiteral("auth-user-pass <file>"));
        w.kept.append(kAuthUserPass);
        w.authLine = true;
        return;
    }
    w.kept.append(line);
}

} // namespace

QStringList tokenize(QStringView line)
{
    enum class State { initial, unquoted, quoted, singleQuoted };
    QStringList tokens;
    QString token;
    State state = State::initial;
    bool backslash = false;
    // openvpn's reader ends each line at a NUL; the extra pass ends the last field.
    for (qsizetype i = 0; i <= line.size(); ++i) {
        const bool atEnd = i == line.size();
        const QChar c = atEnd ? QChar(u'\0') : line[i];
        const bool space = atEnd || isSpace(c);
        if (!backslash && c == u'\\' && state != State::singleQuoted && !atEnd) {
            backslash = true;
            continue;
        }
        bool done = false;
        bool out = false;
        switch (state) {
        case State::initial:
            if (!space) {
                if (c == u';' || c == u'#')
                    return tokens; // a comment ends the line
                if (!backslash && c == u'"') {
                    state = State::quoted;
                } else if (!backslash && c == u'\'') {
                    state = State::singleQuoted;
                } else {
                    out = true;
                    state = State::unquoted;
                }
            }
            break;
        case State::unquoted:
            if (!backslash && space)
                done = true;
            else
                out = !atEnd;
            break;
        case State::quoted:
            if (!backslash && c == u'"')
                done = true;
            else
                out = !atEnd;
            break;
        case State::singleQuoted:
            if (c == u'\'')
                done = true;
            else
                out = !atEnd;
            break;
        }
        if (out)
            token.append(c);
        if (done) {
            tokens.append(token);
            token.clear();
            state = State::initial;
        }
        backslash = false;
    }
    // An unclosed quote or a trailing backslash: openvpn refuses the profile;
    // keep what was read so that the option name is still checked.
    if (state != State::initial)
        tokens.append(token);
    return tokens;
}

std::optional<QString> openTag(QStringView line)
{
    const QStringList tokens = tokenize(line);
    if (tokens.size() != 1)
        return std::nullopt;
    const QString &t = tokens[0];
    if (t.size() < 3 || !t.startsWith(u'<') || !t.endsWith(u'>') || t[1] == u'/')
        return std::nullopt;
    const QString tag = t.mid(1, t.size() - 2).toLower();
    for (const QChar c : tag) {
        if (c == u' ' || c == u'\t' || c == u'<' || c == u'>')
            return std::nullopt;
    }
    return tag;
}

SanitizeResult sanitize(const QString &profile)
{
    const auto refuse = [](QString error) {
        SanitizeResult r;
        r.error = std::move(error);
        return r;
    };
    const qsizetype bytes = profile.toUtf8().size();
    if (bytes > kMaxProfileBytes)
        return refuse(QStringLiteral("profile is %1 bytes, at most %2").arg(bytes).arg(kMaxProfileBytes));
    if (profile.contains(QChar(u'\0')))
        return refuse(QStringLiteral("profile contains NUL bytes"));

    QString text = profile;
    text.replace(QLatin1StringView("\r\n"), QLatin1StringView("\n"));
    const QStringList lines = text.split(u'\n');

    Walk w;
    QString block;
    for (qsizetype i = 0; i < lines.size(); ++i) {
        const QString &line = lines[i];
        if (!block.isEmpty()) {
            // openvpn ends a block at the first line that starts with
            // "</tag>" (after white space), whatever follows on that line; a
            // line that starts with "</" and is not exactly the closing tag
            // would make openvpn and this walk disagree on where the block
            // ends, so it is refused.
            const QStringView start = asciiLeftTrimmed(line);
            if (start.startsWith(QLatin1StringView("</"))) {
                if (asciiTrimmed(line).compare(closingTag(block), Qt::CaseInsensitive) != 0)
                    return refuse(QStringLiteral("inline block <%1> holds a stray closing tag line").arg(block));
                w.kept.append(line);
                block.clear();
                continue;
            }
            if (hasClosingPieceInside(line))
                return refuse(QStringLiteral("inline block <%1> holds a stray closing tag line").arg(block));
            if (block != kConnection) {
                w.kept.append(line);
                continue;
            }
            // <connection> holds directives that openvpn applies like
            // top-level ones; it reads them in lines of at most 255 bytes
            // and makes the rest of a longer line a directive of its own.
            if (line.toUtf8().size() > kMaxConnectionLine)
                return refuse(QStringLiteral("inline block <connection> holds a line longer than %1 bytes")
                                  .arg(kMaxConnectionLine));
            if (auto nested = openTag(line))
                return refuse(QStringLiteral("unsupported inline block <%1>").arg(*nested));
            const QStringList tokens = tokenize(line);
            if (tokens.isEmpty()) {
                w.kept.append(line);
                continue;
            }
            directive(w, line, tokens);
            if (w.error)
                return refuse(*w.error);
            continue;
        }
        const QStringView effective = withoutBom(line, i);
        if (auto tag = openTag(effective)) {
            if (!isInlineBlock(*tag))
                return refuse(QStringLiteral("unsupported inline block <%1>").arg(*tag));
            w.kept.append(line);
            block = *tag;
            if (*tag == kAuthUserPass)
                w.inlineCredentials = true;
            continue;
        }
        const QStringList tokens = tokenize(effective);
        if (tokens.isEmpty()) {
            w.kept.append(line);
            continue;
        }
        directive(w, line, tokens);
        if (w.error)
            return refuse(*w.error);
    }
    if (!block.isEmpty())
        return refuse(QStringLiteral("inline block <%1> is not closed").arg(block));

    SanitizeResult r;
    r.text = w.kept.join(u'\n');
    r.removed = QStringList(w.removed.begin(), w.removed.end());
    std::sort(r.removed.begin(), r.removed.end(),
              [](const QString &a, const QString &b) { return a.toUtf8() < b.toUtf8(); });
    r.needsCredentials = w.authLine && !w.inlineCredentials;
    return r;
}

TakenDns takeDns(const QString &text)
{
    const QStringList lines = text.split(u'\n');
    QStringList kept;
    QStringList servers;
    walkBlocks(lines, [&](const QString &line, const QString &block, bool tagLine) {
        if (block.isEmpty() && !tagLine) {
            const QStringList f = whiteFields(asciiTrimmed(line));
            if (f.size() == 3 && optionName(f[0]) == QLatin1StringView("dhcp-option")
                && f[1].compare(QLatin1StringView("DNS"), Qt::CaseInsensitive) == 0) {
                if (auto ip = canonicalIp(f[2])) {
                    servers.append(*ip);
                    return;
                }
            }
        }
        kept.append(line);
    });
    if (servers.isEmpty())
        return {text, {}};
    return {kept.join(u'\n'), servers};
}

QStringList remoteIps(const QString &text)
{
    QStringList out;
    walkBlocks(text.split(u'\n'), [&](const QString &line, const QString &block, bool tagLine) {
        if (tagLine || (!block.isEmpty() && block != kConnection))
            return;
        const QStringList f = whiteFields(asciiTrimmed(line));
        if (f.size() >= 2 && optionName(f[0]) == QLatin1StringView("remote")) {
            if (auto ip = canonicalIp(f[1]); ip && !out.contains(*ip))
                out.append(*ip);
        }
    });
    return out;
}

QStringList gatewayRouteIps(const QString &text)
{
    QStringList out;
    walkBlocks(text.split(u'\n'), [&](const QString &line, const QString &block, bool tagLine) {
        if (tagLine || !block.isEmpty())
            return;
        const QStringList f = whiteFields(asciiTrimmed(line));
        if (f.size() >= 4 && optionName(f[0]) == QLatin1StringView("route")
            && f[2] == QLatin1StringView("255.255.255.255")
            && f[3].compare(QLatin1StringView("net_gateway"), Qt::CaseInsensitive) == 0) {
            if (auto ip = canonicalIp(f[1]); ip && !out.contains(*ip))
                out.append(*ip);
        }
    });
    return out;
}

} // namespace lumaris::helper::ovpnconf
