/*
 * Checks the values a build of the app is configured with: the client version and pre-shared key,
 * the fleet key, base URLs and list settings. The constructors do the checking, so a newly built
 * object has passed its rules. FleetKey::parse handles only the text syntax and leaves range and
 * length to the constructor, and the text overload of parseBaseUrl goes through the JSON one, so
 * both follow one set of rules. Bad input raises an exception; splitting a list accepts any text.
 */
#include "identity.h"

#include "api_errors.h"

#include <lumaris_base/errors.h>

#include <QRegularExpression>

namespace lumaris::api {
namespace {

const QString kRedacted = QStringLiteral("<redacted>");

// Takes both letter cases, so 'c' and 'C' give 12; -1 marks anything else.
int hexDigit(QChar c)
{
    const char16_t u = c.unicode();
    if (u >= '0' && u <= '9')
        return u - '0';
    if (u >= 'a' && u <= 'f')
        return u - 'a' + 10;
    if (u >= 'A' && u <= 'F')
        return u - 'A' + 10;
    return -1;
}

} // namespace

QString clientPlatformName(ClientPlatform platform)
{
    // There is no default case, so a compiler that warns about unhandled enumerators can point
    // here when one is added.
    switch (platform) {
    case ClientPlatform::app: return QStringLiteral("app");
    }
    return {};
}

QString clientOsName(ClientOs os)
{
    switch (os) {
    case ClientOs::win: return QStringLiteral("win");
    }
    return {};
}

// ---- ClientIdentity ----------------------------------------------------------

ClientIdentity::ClientIdentity(ClientPlatform platform, ClientOs os, QString version, QString pskHex)
    : m_platform(platform), m_os(os), m_version(std::move(version)), m_pskHex(std::move(pskHex))
{
    // The pattern must cover the whole text: 0.1.12 and 1.2.3-beta.1 pass, 1.2 and v1.2.3 do not.
    static const QRegularExpression semver(QRegularExpression::anchoredPattern(
        QStringLiteral(R"([0-9]+\.[0-9]+\.[0-9]+([-+][0-9A-Za-z.-]{1,16})?)")));
    static const QRegularExpression pskPattern(QRegularExpression::anchoredPattern(QStringLiteral("[0-9a-f]{32}")));
    if (!semver.match(m_version).hasMatch())
        throw ArgumentError(QStringLiteral("version"), QStringLiteral("must be semver like 0.0.4"), m_version);
    if (!pskPattern.match(m_pskHex).hasMatch())
        throw ArgumentError(QStringLiteral("pskHex"), QStringLiteral("must be 32 lowercase hex chars"), kRedacted);
}

QString ClientIdentity::toString() const
{
    return clientPlatformName(m_platform) + QLatin1Char('/') + clientOsName(m_os) + QLatin1Char('/') + m_version;
}

// ---- FleetKey ----------------------------------------------------------------

FleetKey::FleetKey(qint64 id, QByteArray publicKey)
{
    // Checked while still 64 bits wide, so 4294967296 is refused instead of being narrowed to 0.
    if (id < 0 || id > 255)
        throw ArgumentError(QStringLiteral("id"), QStringLiteral("must be 0..255"), id);
    if (publicKey.size() != kKeyBytes)
        throw ArgumentError(QStringLiteral("publicKey"), QStringLiteral("must be 32 bytes"),
                            static_cast<qint64>(publicKey.size()));
    m_id = static_cast<int>(id);
    m_publicKey = std::move(publicKey);
}

FleetKey FleetKey::parse(const QString &text)
{
    // Empty parts are kept, so "1:" passes here with an empty key and fails on the length check in
    // the constructor.
    const QStringList parts = text.split(QLatin1Char(':'));
    if (parts.size() != 2)
        throw ArgumentError(QStringLiteral("spec"), QStringLiteral("expected id:public-hex"), text);

    // A sign is let through so that "-1" gets the constructor's range error; a number too big for
    // 64 bits clears ok below and is a bad key id.
    static const QRegularExpression decimal(QRegularExpression::anchoredPattern(QStringLiteral("[+-]?[0-9]+")));
    const QString idText = parts[0].trimmed();
    bool ok = decimal.match(idText).hasMatch();
    const qint64 id = ok ? idText.toLongLong(&ok, 10) : 0;
    if (!ok)
        throw ArgumentError(QStringLiteral("spec"), QStringLiteral("bad key id"), text);

    const QString hex = parts[1].trimmed();
    // The loop below reads digits in pairs and relies on an even length.
    if (hex.size() % 2 != 0)
        throw FormatError(QStringLiteral("odd hex length"), hex);
    QByteArray bytes(hex.size() / 2, '\0');
    for (qsizetype i = 0; i < bytes.size(); ++i) {
        const int high = hexDigit(hex[2 * i]), low = hexDigit(hex[2 * i + 1]);
        // The offset is that of the pair's first digit, even when the second one is wrong.
        if (high < 0 || low < 0)
            throw FormatError(QStringLiteral("not hex"), hex, 2 * i);
        bytes[i] = static_cast<char>(high * 16 + low);
    }
    return FleetKey(id, std::move(bytes));
}

// ---- base URLs and setting lists ---------------------------------------------

QUrl parseBaseUrl(const Json &value, const QString &path)
{
    const QString shown = value.is_string() ? jsonString(value) : toJsonText(value);
    // Throws on every call, so the code after each check can rely on that check having passed.
    const auto reject = [&] {
        throw ApiParseException(QStringLiteral("expected https://host[:port], got \"%1\"").arg(shown), path);
    };
    if (!value.is_string())
        reject();
    // Strict mode refuses malformed text that the tolerant default would try to repair.
    const QUrl url(shown, QUrl::StrictMode);
    if (!url.isValid())
        reject();
    const QString scheme = url.scheme().toLower();
    if (scheme != QLatin1String("https") && scheme != QLatin1String("http"))
        reject();
    if (url.host().isEmpty())
        reject();
    if (!url.path().isEmpty() && url.path() != QLatin1String("/"))
        reject();
    if (url.hasQuery() || url.hasFragment() || !url.userInfo().isEmpty())
        reject();

    // Rebuilt from the checked parts, which drops a trailing "/" and evens out letter case.
    QUrl base;
    base.setScheme(scheme);
    base.setHost(url.host().toLower());
    // Port -1 means none was written; an explicit 443 is kept.
    if (url.port() != -1)
        base.setPort(url.port());
    return base;
}

QUrl parseBaseUrl(const QString &text, const QString &path)
{
    return parseBaseUrl(lumaris::toJson(text), path);
}

QStringList splitSettingList(const QString &text)
{
    QStringList items;
    // "a, ,b," gives a and b; order and duplicates are kept.
    for (const QString &piece : text.split(QLatin1Char(','))) {
        const QString trimmed = piece.trimmed();
        if (!trimmed.isEmpty())
            items.append(trimmed);
    }
    return items;
}

} // namespace lumaris::api
