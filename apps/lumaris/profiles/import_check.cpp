/*
 * Judges an offered profile and yields either an error with a suggested name or the text to store.
 * Bytes are decoded and then take the same path as text: normalise, sanitise, parse, look for
 * missing files, try the helper's own rules and compare with the stored texts. The first check
 * that fails decides the error, so their order is part of the behaviour. Line numbers are carried
 * through every step, so a problem is named by the line in what the user offered, even after
 * leading blanks and removed lines are gone.
 */
#include "import_check.h"

#include <lumaris_base/errors.h>
#include <lumaris_base/ovpn/openvpn_sanitizer.h>
#include <lumaris_base/ovpn/profile_judgement.h>
#include <lumaris_base/value_names.h>

#include <QHash>
#include <QRegularExpression>
#include <QStringDecoder>


namespace lumaris::app {

namespace {

// Counts UTF-16 units, and applies before a number is added: a taken name of 40 becomes 44 with "
// (2)".
constexpr qsizetype kMaxNameLength = 40;
const QString kBareCredentials = QStringLiteral("auth-user-pass");
const QString kDefaultName = QStringLiteral("Profile");

constexpr ValueNames<ImportError, 9> kImportErrorNames{{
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

// A refusal named by the line of the text the user offered.
ovpn::Refusal atOfferedLine(const ovpn::Refusal &refusal, int line)
{
    ovpn::Refusal r = refusal;
    r.line = line;
    return r;
}

QString problemText(const ovpn::Refusal &r) { return r.numbered && r.line > 0 ? r.text() : r.reason; }

// Control characters other than tabs and line ends: not text a profile
// carries, and each one would be sent to the helper as six bytes.
bool hasControlCharacters(const QString &text)
{
    for (const QChar c : text) {
        // A carriage return would count as well, but normalise() has turned them into newlines
        // before this runs.
        if (c.unicode() < 0x20 && c != u'\t' && c != u'\n')
            return true;
    }
    return false;
}

struct Normalised {
    QString text;
    int firstLine = 1; // the offered line the text starts on
};

Normalised normalise(const QString &text)
{
    QString t = text;
    if (t.startsWith(QChar(0xFEFF)))
        t.remove(0, 1);
    // Pairs go first; replacing single carriage returns before them would turn each CRLF into two
    // line ends and shift all later line numbers.
    t.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    t.replace(QLatin1Char('\r'), QLatin1Char('\n'));
    qsizetype lead = 0;
    while (lead < t.size() && t.at(lead).isSpace())
        ++lead;
    return {t.trimmed(), int(t.left(lead).count(QLatin1Char('\n'))) + 1};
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
    // If the last unit kept would be the first half of a pair, the cut moves one back, so 40
    // becomes 39. `n` must be at least 1.
    if (s.at(n - 1).isHighSurrogate())
        --n;
    return s.left(n);
}

} // namespace

QString importErrorName(ImportError error)
{
    return nameInTable(kImportErrorNames, error);
}

// Expects text from normalise(): newline line ends and no blanks around it. On a refusal `text`
// stays empty, while `readable` and the role tell how far the reading got.
SanitizedProfile sanitizeProfile(const QString &text, int firstLine)
{
    SanitizedProfile out;
    const int before = std::max(firstLine, 1) - 1;
    // Read with the offered text's line numbers: whatever the reading names,
    // it names as the user sees it. Normalising took the offered text's own
    // byte-order mark, which the reading gets back: a mark that starts the
    // text now stood after it, where openvpn reads it as part of a word.
    const QByteArray mark = QStringLiteral("\uFEFF").toUtf8();
    const ovpn::ReadProfile read = ovpn::readProfile(mark + QByteArray(before, '\n') + text.toUtf8());
    if (!read.ok()) {
        out.refusal = atOfferedLine(ovpn::readRefusal(read), read.failedLine);
        out.unsupported = problemText(*out.refusal);
        return out;
    }
    out.readable = true;
    const ovpn::ProfileRole role = ovpn::profileRole(read);
    out.isClient = role.client;
    out.isServer = role.server;
    const ovpn::Judgement judged = ovpn::judgeProfile(read, ovpn::Gate::app);
    if (judged.refusal) {
        out.refusal = judged.refusal;
        out.unsupported = problemText(*out.refusal);
        return out;
    }

    // The stored text is the offered one without the removed lines, a
    // credentials file reduced to the bare line.
    const QStringList lines = text.split(QLatin1Char('\n'));
    QHash<int, bool> removed; // line -> reduced
    for (const ovpn::Removal &r : judged.removed) {
        removed.insert(r.line, r.reduced);
        out.removedLines << lines.value(r.line - before - 1).trimmed();
    }
    for (const ovpn::FileReference &f : judged.files)
        out.missingFiles << QString::fromUtf8(f.file);
    QStringList kept;
    for (qsizetype i = 0; i < lines.size(); ++i) {
        const int line = int(i + 1) + before;
        const auto r = removed.constFind(line);
        if (r == removed.constEnd())
            kept << lines[i];
        else if (*r)
            kept << kBareCredentials;
        else
            continue;
        // Entry i is the offered line of kept[i]. Removed lines skip this through `continue`,
        // which keeps the two lists in step.
        out.lineOrigins << line;
    }
    // Trimmed like the offered text: blank lines that now lead go.
    while (!kept.isEmpty() && kept.first().trimmed().isEmpty()) {
        kept.removeFirst();
        out.lineOrigins.removeFirst();
    }
    while (!kept.isEmpty() && kept.last().trimmed().isEmpty()) {
        kept.removeLast();
        out.lineOrigins.removeLast();
    }
    // The first and last line are not blank by now, so this trims only within them and the line
    // count still matches lineOrigins.
    out.text = kept.join(QLatin1Char('\n')).trimmed();
    return out;
}

ImportCheck checkImportBytes(const QByteArray &bytes, int storedCount, const StoredProfileTexts &stored,
                             const std::optional<QString> &fileName)
{
    const QString suggested = suggestProfileName(fileName, std::nullopt, stored.values());
    // Measured before decoding, so an oversized file costs no conversion.
    if (bytes.size() > kMaxImportBytes)
        return refused(ImportError::tooLarge, suggested);
    if (bytes.contains('\0'))
        return refused(ImportError::binary, suggested);
    // Stateless makes a sequence cut off at the end an error instead of waiting for more bytes. A
    // leading byte-order mark is kept as a character, because normalise() removes one; if the
    // decoder dropped it too, a second mark would vanish unnoticed.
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
    const Normalised normalised = normalise(offered);
    const QString &text = normalised.text;
    if (storedCount >= kMaxProfiles)
        return refused(ImportError::limitReached, suggested);
    if (text.isEmpty())
        return refused(ImportError::empty, suggested);
    // Measured again, since offered text may not have come through checkImportBytes(), and in
    // UTF-8 bytes: "é" counts as two.
    if (text.toUtf8().size() > kMaxImportBytes)
        return refused(ImportError::tooLarge, suggested);
    if (text.contains(QChar(0)) || hasControlCharacters(text))
        return refused(ImportError::binary, suggested);

    const SanitizedProfile sanitized = sanitizeProfile(text, normalised.firstLine);
    // The wording is always set; the key and arguments come along only when the refusal has a key.
    const auto unsupported = [&suggested](const ovpn::Refusal &refusal) {
        ImportCheck c = refused(ImportError::unsupported, suggested);
        c.problem = problemText(refusal);
        if (!refusal.key.isEmpty()) {
            c.problemKey = refusal.key;
            for (auto it = refusal.args.cbegin(); it != refusal.args.cend(); ++it)
                c.problemArgs.insert(it.key(), it.value());
            c.problemArgs.insert(QStringLiteral("line"), refusal.line);
        }
        return c;
    };
    // An unreadable result always carries a refusal, so it can be dereferenced.
    if (!sanitized.readable)
        return unsupported(*sanitized.refusal);
    // A profile that reads as both client and server is turned away too.
    if (sanitized.isServer || !sanitized.isClient)
        return refused(ImportError::notClient, suggested);
    // A client that names no server says so first, whatever else it holds.
    if (sanitized.refusal && !vpn::tryParseOpenVpnProfile(text))
        return refused(ImportError::noRemote, suggested);
    if (sanitized.refusal)
        return unsupported(*sanitized.refusal);

    std::optional<vpn::OvpnProfile> profile;
    try {
        profile = vpn::parseOpenVpnProfile(sanitized.text);
    } catch (const FormatError &) {
        return refused(ImportError::noRemote, suggested);
    }

    ImportCheck c;
    // The host is known only from here on, and serves when the file name yields nothing.
    c.suggestedName = suggestProfileName(fileName, profile->remotes().first().host, names);
    c.profile = profile;
    if (!sanitized.missingFiles.isEmpty()) {
        c.error = ImportError::missingFiles;
        c.missingFiles = sanitized.missingFiles;
        return c;
    }
    // The text as the helper will receive it: own profiles are sent as they
    // are stored.
    const ovpn::OpenvpnSanitized helper = ovpn::sanitizeForOpenvpn(sanitized.text.toUtf8());
    if (!helper.ok()) {
        const int line = helper.refusal->line;
        ImportCheck r = unsupported(atOfferedLine(*helper.refusal, line > 0 ? sanitized.lineOrigins.value(line - 1) : 0));
        r.suggestedName = c.suggestedName;
        return r;
    }
    // Compared after sanitising, so offers that differ only in removed lines, line-end style or
    // surrounding blanks match the same stored text.
    if (const auto it = stored.constFind(sanitized.text); it != stored.constEnd()) {
        c.error = ImportError::duplicate;
        c.duplicateOf = it.value();
        return c;
    }
    // Set only once every check has passed; a result with an error carries no text to store.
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

    // Keeps the part after the last slash or backslash: "C:\vpn\my__office.OVPN" ends as "my
    // office". Only one ending goes, so "a.conf.ovpn" gives "a.conf". Without a file name this is
    // empty, and the host or the default name steps in.
    QString name = fileName.value_or(QString()).split(separators).last();
    name.remove(ending);
    name = name.replace(underscores, QStringLiteral(" ")).trimmed();
    if (name.isEmpty())
        name = host && !host->isEmpty() ? *host : kDefaultName;
    // Trimmed again because the cut may fall right after a space.
    if (name.size() > kMaxNameLength)
        name = leftChars(name, kMaxNameLength).trimmed();

    QStringList taken;
    for (const QString &stored : storedNames)
        taken << stored.toLower();
    if (!taken.contains(name.toLower()))
        return name;
    // Compared without regard to case: with "office" and "office (2)" stored, "Office" becomes
    // "Office (3)". The stored names are finite, so a free number is found.
    for (int k = 2;; ++k) {
        const QString candidate = QStringLiteral("%1 (%2)").arg(name).arg(k);
        if (!taken.contains(candidate.toLower()))
            return candidate;
    }
}

} // namespace lumaris::app
