/*
 * Builds the helper's settings from built-in defaults and, for "run", from the command line. One
 * table of flags drives both parsing and the usage text, and its setters write into the Options
 * being built. Paths under the data folder are worked out from it late, so that they follow a
 * changed data folder. Every parse failure goes through one helper that prints the message and the
 * usage before the error is raised.
 */
#include "options.h"

#include "server/process_authorizer.h"

#include <lumaris_build_settings.h>

#include <QDir>

#include <functional>
#include <vector>

namespace lumaris::helper::cmd {

namespace {

// Set by the release build from the source revision.
constexpr char kRevision[] = "617461d";

// Joins text only and does not touch the disk; an absolute `b` is returned as it is, without `a`.
QString joinPath(const QString &a, const QString &b) { return QDir(a).filePath(b); }

struct FlagSpec {
    QString name;
    // A switch takes a value only after "=", never from the next argument.
    bool isSwitch;
    QString kind; // "int" or "string" for the usage
    QString help;
    QString defaultText;
    // Gets "true" or "false" for a switch, otherwise the raw text. It reports a bad value with
    // std::invalid_argument, the one type the parser turns into a flag error.
    std::function<void(Options &, const QString &)> set;
};

// Puts a backslash before quotes and backslashes only: a"b becomes "a\"b". Other characters stay
// as they are.
QString goQuote(const QString &s)
{
    QString out = QStringLiteral("\"");
    for (QChar c : s) {
        if (c == QLatin1Char('"') || c == QLatin1Char('\\'))
            out += QLatin1Char('\\');
        out += c;
    }
    return out + QLatin1Char('"');
}

} // namespace

QString versionText() { return QStringLiteral(LUMARIS_APP_VERSION_TEXT) + QLatin1Char('+') + QLatin1String(kRevision); }

// Worked out at each call, so it follows -data-dir; with the default folder it is
// /var/lib/lumaris/logs/openvpn.log.
QString Options::openVPNLog() const { return joinPath(joinPath(dataDir, QStringLiteral("logs")), QStringLiteral("openvpn.log")); }

QString Options::policyDir() const { return joinPath(dataDir, QStringLiteral("dns-policy")); }

Options defaults()
{
    Options o;
    o.dataDir = QString::fromLatin1(kDefaultDataDir);
    o.openvpn = QString::fromLatin1(kDefaultOpenVPN);
    o.runDir = joinPath(o.dataDir, QStringLiteral("run"));
    o.logFile = joinPath(joinPath(o.dataDir, QStringLiteral("logs")), QStringLiteral("helper.log"));
    o.apps = {QStringLiteral(LUMARIS_APP_PROGRAM_PATH)};
    o.appGroup = QString::fromLatin1(server::kDefaultAppGroup);
    o.resolvConf = QString::fromLatin1(kDefaultResolvConf);
    return o;
}

// Flags are applied in order, so a repeated one takes its last value. Parsing stops without an
// error at "--" or the first non-flag argument, and what follows is ignored.
Options parseRunFlags(const QStringList &args, QTextStream &err)
{
    Options o = defaults();
    // Unlike the service's settings, "run" logs to standard error, which an empty path selects.
    o.logFile.clear();
    bool runDirSet = false;
    // The default texts are copied from `o` here, before any flag is applied, so the usage shows
    // the built-in values even after some flags were parsed.
    const std::vector<FlagSpec> flags{
        {QStringLiteral("app"), false, QStringLiteral("string"), QStringLiteral("path of the installed lumaris program"),
         o.apps.value(0), [](Options &o, const QString &v) { o.apps = {v}; }},
        {QStringLiteral("app-group"), false, QStringLiteral("string"),
         QStringLiteral("group whose members may use the helper (besides root)"), o.appGroup,
         [](Options &o, const QString &v) { o.appGroup = v; }},
        {QStringLiteral("data-dir"), false, QStringLiteral("string"), QStringLiteral("data folder (run folder, logs, DNS policy)"),
         o.dataDir, [](Options &o, const QString &v) { o.dataDir = v; }},
        {QStringLiteral("dev"), true, {}, QStringLiteral("accept any local app (development only)"), {},
         [](Options &o, const QString &v) { o.dev = v == QStringLiteral("true"); }},
        {QStringLiteral("openvpn"), false, QStringLiteral("string"), QStringLiteral("path of openvpn"), o.openvpn,
         [](Options &o, const QString &v) { o.openvpn = v; }},
        {QStringLiteral("port"), false, QStringLiteral("int"), QStringLiteral("loopback port"), QString::number(o.port),
         [](Options &o, const QString &v) {
             bool ok = false;
             // Base 0 takes the C prefixes: "0x1F90" is 8080 and "010" is 8. Port 0 is let
             // through; the listener then gets a free port from the system, and serve logs the one
             // it got.
             const int p = v.toInt(&ok, 0);
             if (!ok || p < 0 || p > 65535)
                 throw std::invalid_argument("parse error");
             o.port = p;
         }},
        {QStringLiteral("resolv-conf"), false, QStringLiteral("string"), QStringLiteral("resolver file of this network namespace"),
         o.resolvConf, [](Options &o, const QString &v) { o.resolvConf = v; }},
        {QStringLiteral("run-dir"), false, QStringLiteral("string"), QStringLiteral("run directory"), o.runDir,
         [&runDirSet](Options &o, const QString &v) {
             o.runDir = v;
             // Remembers an explicit choice, even one equal to the default, so the data folder
             // does not override it below.
             runDirSet = true;
         }},
        {QStringLiteral("trace"), true, {}, QStringLiteral("log the openvpn management conversation"), {},
         [](Options &o, const QString &v) { o.trace = v == QStringLiteral("true"); }},
    };
    // Returns the error instead of throwing it, so that each caller's `throw` visibly ends its
    // path.
    auto fail = [&](const QString &message) -> FlagError {
        err << message << "\nUsage of run:\n";
        for (const auto &f : flags) {
            err << "  -" << f.name;
            if (!f.isSwitch)
                err << ' ' << f.kind;
            err << "\n    \t" << f.help;
            if (!f.isSwitch)
                err << " (default " << (f.kind == QStringLiteral("string") ? goQuote(f.defaultText) : f.defaultText) << ')';
            err << '\n';
        }
        err.flush();
        return FlagError(message);
    };

    for (qsizetype i = 0; i < args.size(); ++i) {
        QString a = args[i];
        if (a == QStringLiteral("--") ) {
            break;
        }
        if (!a.startsWith(QLatin1Char('-')) || a == QStringLiteral("-"))
            break; // the first non-flag argument ends the flags
        // "-port" and "--port" mean the same; a third dash, or a name that starts with "=", is
        // refused next.
        QString name = a.mid(a.startsWith(QStringLiteral("--")) ? 2 : 1);
        if (name.isEmpty() || name.startsWith(QLatin1Char('-')) || name.startsWith(QLatin1Char('=')))
            throw fail(QStringLiteral("bad flag syntax: %1").arg(a));
        std::optional<QString> value;
        // Splits at the first "=" only: "-app=/opt/a=b" gives the name "app" and the value
        // "/opt/a=b". "-app=" gives an empty value, which differs from none.
        if (const qsizetype eq = name.indexOf(QLatin1Char('=')); eq >= 0) {
            value = name.mid(eq + 1);
            name = name.left(eq);
        }
        if (name == QStringLiteral("help") || name == QStringLiteral("h"))
            throw fail(QStringLiteral("flag: help requested"));
        auto it = std::find_if(flags.begin(), flags.end(), [&](const FlagSpec &f) { return f.name == name; });
        if (it == flags.end())
            throw fail(QStringLiteral("flag provided but not defined: -%1").arg(name));
        if (it->isSwitch) {
            const QString v = value.value_or(QStringLiteral("true")).toLower();
            // A switch without a value became "true" above, so a refused text was given explicitly
            // and `*value` is set.
            if (v != QStringLiteral("true") && v != QStringLiteral("false") && v != QStringLiteral("1") && v != QStringLiteral("0"))
                throw fail(QStringLiteral("invalid boolean value %1 for -%2: parse error").arg(goQuote(*value), name));
            it->set(o, (v == QStringLiteral("true") || v == QStringLiteral("1")) ? QStringLiteral("true") : QStringLiteral("false"));
            continue;
        }
        if (!value) {
            if (i + 1 >= args.size())
                throw fail(QStringLiteral("flag needs an argument: -%1").arg(name));
            // The next argument is taken whatever it looks like: in "-openvpn -dev" the path
            // becomes "-dev" and the switch is not set.
            value = args[++i];
        }
        try {
            it->set(o, *value);
        } catch (const std::invalid_argument &) {
            throw fail(QStringLiteral("invalid value %1 for flag -%2: parse error").arg(goQuote(*value), name));
        }
    }
    // Done after the loop so the order of flags does not matter: "-data-dir /srv/x" alone gives
    // /srv/x/run, while a -run-dir before or after it wins.
    if (!runDirSet)
        o.runDir = joinPath(o.dataDir, QStringLiteral("run"));
    return o;
}

} // namespace lumaris::helper::cmd
