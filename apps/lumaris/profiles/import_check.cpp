#include "import_check.h"

#include <lumaris_base/errors.h>
#include <lumaris_base/ovpn/directive_table.h>
#include <lumaris_vpn/engine_options.h>

#include <QHash>
#include <QRegularExpression>
#include <QStringDecoder>

#include <array>
#include <utility>

namespace lumaris::app {

namespace {

using ovpn::DirectiveAction;

constexpr QByteArrayView kConnection = "connection";
constexpr qsizetype kMaxNameLength = 40;
const QString kBareCredentials = QStringLiteral("auth-user-pass");
const QString kDefaultName = QStringLiteral("Profile");

constexpr std::array<std::pair<ImportError, const char *>, 9> kErrorNames{{
    {ImportError::tooLarge, "tooLarge"},
    {ImportError::binary, "binary"},
    {ImportError::limitReached, "limitReached"},
    {ImportError::empty, "empty"},
    {ImportError::notClient, "notClient"},
    {ImportError::noRemote, "noRemote"},
    {ImportError::missingFiles, "missingFiles"},
    {ImportError::duplicate, "duplicate"},
    {ImportError::unsupported, "unsupported"},
}};

QString unsupportedBlock(const QByteArray &tag)
{
    return QStringLiteral("unsupported inline block <%1>").arg(QString::fromUtf8(tag));
}

// A read failure as the helper would report it: a block it does not take
// inline is named as such, whatever else is wrong with it.
QString readFailure(const ovpn::ReadProfile &read)
{
    switch (read.failure) {
    case ovpn::ReadProfile::Failure::nestedBlock:
        return unsupportedBlock(read.failedTag);
    case ovpn::ReadProfile::Failure::unclosedBlock:
    case ovpn::ReadProfile::Failure::strayClosingTag:
        return ovpn::isInlineBlock(read.failedTag) ? read.error : unsupportedBlock(read.failedTag);
    case ovpn::ReadProfile::Failure::badLine:
    case ovpn::ReadProfile::Failure::none:
        break;
    }
    return read.error;
}

enum class LineAction { keep, drop, bareCredentials };

struct Walk {
    const QStringList &lines;
    SanitizedProfile &out;
    QHash<int, LineAction> actions;
    bool client = false;
    bool tlsClient = false;
    bool pull = false;

    QString trimmedLine(int line) const { return lines.value(line - 1).trimmed(); }

    // Judges one directive by the app's column of the directive table; the
    // client flags count at the top level only (openvpn takes them nowhere else).
    void judge(const ovpn::Directive &d, bool topLevel)
    {
        const QByteArray option = d.option();
        const QList<QByteArray> args = d.arguments();
        if (topLevel) {
            client = client || option == "client";
            tlsClient = tlsClient || option == "tls-client";
            pull = pull || option == "pull";
        }
        if (option == "server" || option == "server-bridge" || (option == "mode" && args.value(0) == "server"))
            out.isServer = true;

        switch (ovpn::directiveRule(option).app) {
        case DirectiveAction::deny:
            actions[d.line] = LineAction::drop;
            out.removedLines << trimmedLine(d.line);
            return;
        case DirectiveAction::inlineOnly:
            if (const auto file = ovpn::namedFile(args))
                out.missingFiles << QString::fromUtf8(*file);
            return;
        case DirectiveAction::proxyCredentials:
            if (const auto file = ovpn::proxyCredentialsFile(option, args))
                out.unsupported = QStringLiteral("%1 names a credentials file (%2)")
                                      .arg(QString::fromUtf8(option), QString::fromUtf8(*file));
            return;
        case DirectiveAction::credentials:
            // A user-name file becomes a login asked for at connect time.
            if (!args.isEmpty()) {
                actions[d.line] = LineAction::bareCredentials;
                out.removedLines << trimmedLine(d.line);
            }
            return;
        case DirectiveAction::keep:
            return;
        }
    }
};

// The settings the engine adds to every fleet profile before the helper
// sees it: the most an own profile could ever be sent with.
const vpn::ProfileSettings &attemptSettings()
{
    static const vpn::ProfileSettings settings = [] {
        vpn::ProfileSettings s;
        s.dnsServers = vpn::defaultTunnelDnsServers();
        return s;
    }();
    return settings;
}

// Why the helper would refuse the profile once the engine has added its
// settings: a line openvpn cannot read, or one that does not write back as
// it was read. None when it would take it.
std::optional<QString> helperRefusal(const vpn::OvpnProfile &profile, ImportError &error)
{
    const QByteArray sent = profile.rewrite(attemptSettings()).toUtf8();
    if (sent.size() > ovpn::kMaxProfileBytes) {
        error = ImportError::tooLarge;
        return QStringLiteral("%1 bytes with the attempt settings").arg(sent.size());
    }
    error = ImportError::unsupported;
    const ovpn::ReadProfile read = ovpn::readProfile(sent);
    if (!read.ok())
        return readFailure(read);
    return ovpn::readBackProblem(read.entries, ovpn::writeProfile(read.entries));
}

QString normalise(const QString &text)
{
    QString t = text;
    if (t.startsWith(QChar(0xFEFF)))
        t.remove(0, 1);
    t.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    t.replace(QLatin1Char('\r'), QLatin1Char('\n'));
    return t.trimmed();
}

ImportCheck refused(ImportError error, QString suggestedName)
{
    ImportCheck c;
    c.error = error;
    c.suggestedName = std::move(suggestedName);
    return c;
}

// The first `n` characters, without cutting a surrogate pair in two.
QString leftChars(const QString &s, qsizetype n)
{
    if (s.size() <= n)
        return s;
    if (s.at(n - 1).isHighSurrogate())
        --n;
    return s.left(n);
}

} // namespace

QString importErrorName(ImportError error)
{
    for (const auto &[value, name] : kErrorNames)
        if (value == error)
            return QString::fromLatin1(name);
    return QString();
}

SanitizedProfile sanitizeProfile(const QString &text)
{
    SanitizedProfile out;
    const QStringList lines = text.split(QLatin1Char('\n'));
    const ovpn::ReadProfile read = ovpn::readProfile(text.toUtf8());
    if (!read.ok()) {
        out.unsupported = readFailure(read);
        return out;
    }

    Walk walk{lines, out, {}};
    for (const ovpn::Entry &entry : read.entries) {
        if (entry.kind == ovpn::Entry::Kind::directive) {
            walk.judge(entry.directive, true);
        } else if (!ovpn::isInlineBlock(entry.block.tag)) {
            out.unsupported = unsupportedBlock(entry.block.tag);
        } else if (entry.block.tag == kConnection) {
            // openvpn applies the lines of <connection> like top-level ones.
            for (const ovpn::Directive &d : entry.block.directives)
                walk.judge(d, false);
        }
        if (out.unsupported) {
            const QString why = *out.unsupported;
            out = SanitizedProfile{};
            out.unsupported = why;
            return out;
        }
    }

    QStringList kept;
    for (qsizetype i = 0; i < lines.size(); ++i) {
        switch (walk.actions.value(int(i + 1), LineAction::keep)) {
        case LineAction::keep:
            kept << lines[i];
            break;
        case LineAction::drop:
            break;
        case LineAction::bareCredentials:
            kept << kBareCredentials;
            break;
        }
    }
    out.text = kept.join(QLatin1Char('\n')).trimmed();
    out.isClient = walk.client || (walk.tlsClient && walk.pull);
    return out;
}

ImportCheck checkImportBytes(const QByteArray &bytes, int storedCount, const StoredProfileTexts &stored,
                             const std::optional<QString> &fileName)
{
    const QString suggested = suggestProfileName(fileName, std::nullopt, stored.values());
    if (bytes.size() > kMaxImportBytes)
        return refused(ImportError::tooLarge, suggested);
    if (bytes.contains('\0'))
        return refused(ImportError::binary, suggested);
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless | QStringDecoder::Flag::ConvertInitialBom);
    const QString text = decoder.decode(bytes);
    if (decoder.hasError())
        return refused(ImportError::binary, suggested);
    return checkImportText(text, storedCount, stored, fileName);
}

ImportCheck checkImportText(const QString &offered, int storedCount, const StoredProfileTexts &stored,
                            const std::optional<QString> &fileName)
{
    const QStringList names = stored.values();
    const QString suggested = suggestProfileName(fileName, std::nullopt, names);
    const QString text = normalise(offered);
    if (storedCount >= kMaxProfiles)
        return refused(ImportError::limitReached, suggested);
    if (text.isEmpty())
        return refused(ImportError::empty, suggested);
    if (text.toUtf8().size() > kMaxImportBytes)
        return refused(ImportError::tooLarge, suggested);
    if (text.contains(QChar(0)))
        return refused(ImportError::binary, suggested);

    const SanitizedProfile sanitized = sanitizeProfile(text);
    if (sanitized.unsupported)
        return refused(ImportError::unsupported, suggested);
    if (sanitized.isServer || !sanitized.isClient)
        return refused(ImportError::notClient, suggested);

    std::optional<vpn::OvpnProfile> profile;
    try {
        profile = vpn::parseOpenVpnProfile(sanitized.text);
    } catch (const FormatError &) {
        return refused(ImportError::noRemote, suggested);
    }
    ImportError helperError = ImportError::unsupported;
    if (helperRefusal(*profile, helperError))
        return refused(helperError, suggested);

    ImportCheck c;
    c.suggestedName = suggestProfileName(fileName, profile->remotes().first().host, names);
    c.profile = profile;
    if (!sanitized.missingFiles.isEmpty()) {
        c.error = ImportError::missingFiles;
        c.missingFiles = sanitized.missingFiles;
        return c;
    }
    if (const auto it = stored.constFind(sanitized.text); it != stored.constEnd()) {
        c.error = ImportError::duplicate;
        c.duplicateOf = it.value();
        return c;
    }
    c.text = sanitized.text;
    c.removedLines = sanitized.removedLines;
    return c;
}

QString suggestProfileName(const std::optional<QString> &fileName, const std::optional<QString> &host,
                           const QStringList &storedNames)
{
    static const QRegularExpression separators(QStringLiteral("[/\\\\]"));
    static const QRegularExpression ending(QStringLiteral("\\.(ovpn|conf|txt)$"), QRegularExpression::CaseInsensitiveOption);
    static const QRegularExpression underscores(QStringLiteral("_+"));

    QString name = fileName.value_or(QString()).split(separators).last();
    name.remove(ending);
    name = name.replace(underscores, QStringLiteral(" ")).trimmed();
    if (name.isEmpty())
        name = host && !host->isEmpty() ? *host : kDefaultName;
    if (name.size() > kMaxNameLength)
        name = leftChars(name, kMaxNameLength).trimmed();

    QStringList taken;
    for (const QString &stored : storedNames)
        taken << stored.toLower();
    if (!taken.contains(name.toLower()))
        return name;
    for (int k = 2;; ++k) {
        const QString candidate = QStringLiteral("%1 (%2)").arg(name).arg(k);
        if (!taken.contains(candidate.toLower()))
            return candidate;
    }
}

} // namespace lumaris::app
