/*
 * Turns an import link into the bytes and file name of a profile. parseImportLink yields an https
 * address or throws, and downloadProfile fetches that address through fetchProfile, which sends
 * one request after another and passes each redirect to redirectTarget. A redirect's target has to
 * meet the same conditions as the address in the link. Failures leave as ProfileDownloadException
 * with a kind, whether a check chose it or downloadProfile mapped it from another exception.
 * linkHostLabel works on the address alone and needs no download.
 */
#include "profile_download.h"

#include <lumaris_base/async.h>
#include <lumaris_base/http_client.h>
#include <lumaris_base/value_names.h>

#include <QStringDecoder>
#include <QUrlQuery>

#include <memory>
#include <utility>

namespace lumaris::app {

namespace {

// One row for each enumerator; a new kind needs a row here and a higher count.
constexpr ValueNames<ProfileDownloadError, 6> kDownloadErrorNames{{
    {ProfileDownloadError::badLink, "badLink"},
    {ProfileDownloadError::notHttps, "notHttps"},
    {ProfileDownloadError::timeout, "timeout"},
    {ProfileDownloadError::unreachable, "unreachable"},
    {ProfileDownloadError::httpStatus, "httpStatus"},
    {ProfileDownloadError::tooManyRedirects, "tooManyRedirects"},
}};

constexpr int kHttpsPort = 443;
constexpr qsizetype kMaxFileName = 60;
const QString kHttps = QStringLiteral("https");
const QString kFallbackFileName = QStringLiteral("profile.ovpn");

[[noreturn]] void fail(ProfileDownloadError kind) { throw ProfileDownloadException(kind); }

// Other 3xx answers, such as 304, are not followed and end as httpStatus.
bool isRedirect(int status) { return status == 301 || status == 302 || status == 303 || status == 307 || status == 308; }

bool plainFileNameChar(char32_t c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == ' '
        || c == '-';
}

// The value of the link's "url" parameter, strictly percent-decoded as
// UTF-8; none when missing, badLink when it does not decode.
std::optional<QString> urlParameter(const QUrl &link)
{
    const QUrlQuery query(link);
    if (!query.hasQueryItem(QStringLiteral("url")))
        return std::nullopt;
    // Fetched still encoded and decoded by hand, so that bytes that are not UTF-8 can be told
    // apart: "%FF" is refused as badLink. A "&" inside the carried address must itself be encoded,
    // or the value ends there. A "+" stays a plus.
    const QString encoded = query.queryItemValue(QStringLiteral("url"), QUrl::FullyEncoded);
    const QByteArray bytes = QByteArray::fromPercentEncoding(encoded.toLatin1());
    // Stateless makes a character cut off at the end an error instead of the start of more input.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    // Must be a QString, not auto: decode() does its work on conversion, and hasError() below has
    // nothing to report before that.
    const QString value = decoder.decode(bytes);
    if (decoder.hasError())
        fail(ProfileDownloadError::badLink);
    return value;
}

QCoro::Task<OfferedFile> fetchProfile(std::shared_ptr<HttpClient> client, QUrl url, QString caFile, CancelToken cancel)
{
    // Counts requests from 1. The loop has no bound of its own; redirectTarget ends it by throwing
    // when the sixth answer is again a redirect.
    for (int request = 1;; ++request) {
        HttpRequest r;
        r.url = url;
        // Asks for an uncompressed body, so that the cap below counts the profile's own bytes.
        r.headers = {{"accept-encoding", "identity"}, {"user-agent", "Lumaris"}};
        r.connectTimeout = kDownloadConnectTimeout;
        // Every answer, a redirect's too, is read at most this far; what a
        // redirect carries is dropped.
        r.maxResponseBytes = kMaxDownloadBytes;
        r.truncateAtCap = true;
        r.caFile = caFile;
        auto sending = client->send(std::move(r), cancel);
        const HttpResponse response = co_await std::move(sending);

        if (isRedirect(response.status)) {
            url = redirectTarget(url, response.header("location"), request);
            continue;
        }
        if (response.status != 200)
            fail(ProfileDownloadError::httpStatus);
        // By now url is the address of the last request, so the name comes from where the
        // redirects ended, not from the link.
        co_return OfferedFile{response.body, safeProfileFileName(url)};
    }
}

} // namespace

QString profileDownloadErrorName(ProfileDownloadError error)
{
    return nameInTable(kDownloadErrorNames, error);
}

ProfileDownloadException::ProfileDownloadException(ProfileDownloadError kind)
    : Error(QStringLiteral("ProfileDownloadException(%1)").arg(profileDownloadErrorName(kind))), m_kind(kind)
{
}

bool isImportLink(const QUrl &link)
{
    return link.scheme() == QLatin1String("lumaris") && link.host() == QLatin1String("import");
}

QUrl parseImportLink(const QUrl &link)
{
    if (!isImportLink(link))
        fail(ProfileDownloadError::badLink);
    std::optional<QUrl> url;
    if (const auto value = urlParameter(link)) {
        const QUrl parsed(value->trimmed(), QUrl::TolerantMode);
        if (parsed.isValid() && !parsed.isEmpty())
            url = parsed;
    }
    // A complete address is decided by its scheme alone. What remains is incomplete or carries
    // user information: with a scheme other than https it still counts as notHttps, while https
    // without a host, or with a user name, is badLink.
    if (url && !url->host().isEmpty() && url->userInfo().isEmpty()) {
        if (url->scheme() == kHttps)
            return *url;
        fail(ProfileDownloadError::notHttps);
    }
    if (url && url->scheme() != kHttps && !url->scheme().isEmpty())
        fail(ProfileDownloadError::notHttps);
    fail(ProfileDownloadError::badLink);
}

QUrl redirectTarget(const QUrl &url, const QByteArray &locationHeader, int request)
{
    const QByteArray location = locationHeader.trimmed();
    if (location.isEmpty())
        fail(ProfileDownloadError::httpStatus);
    // A relative location keeps what it leaves out: "/b.ovpn" stays on the same host and stays
    // https.
    const QUrl next = url.resolved(QUrl(QString::fromUtf8(location), QUrl::TolerantMode));
    // A location that is no address (a port that is not a number, a bad
    // host) is a bad link, as it would be in the import link itself.
    if (!next.isValid())
        fail(ProfileDownloadError::badLink);
    if (next.scheme() != kHttps)
        fail(ProfileDownloadError::notHttps);
    if (!next.userInfo().isEmpty() || next.host().isEmpty())
        fail(ProfileDownloadError::badLink);
    // Tested last, so a sixth redirect to a plain http address is reported as notHttps, not as
    // tooManyRedirects.
    if (request >= kMaxDownloadRequests)
        fail(ProfileDownloadError::tooManyRedirects);
    return next;
}

QString linkHostLabel(const QUrl &url)
{
    const QString ascii = url.host(QUrl::FullyEncoded);
    // QUrl gives an IPv6 host without its brackets; a colon in the host can only mean one.
    QString label = ascii.contains(QLatin1Char(':')) ? QStringLiteral("[%1]").arg(ascii) : ascii;
    if (url.port() != -1 && url.port() != kHttpsPort)
        label += QStringLiteral(":%1").arg(url.port());
    // QUrl shows the Unicode form of some top-level domains, which is how a
    // host of Cyrillic look-alikes reads as a well-known name: the ASCII form
    // leads, the Unicode form only follows it.
    const QString unicode = QUrl::fromAce(ascii.toLatin1(), QUrl::IgnoreIDNWhitelist);
    // A plain ASCII host decodes to itself, and then nothing is added.
    if (!unicode.isEmpty() && unicode.compare(ascii, Qt::CaseInsensitive) != 0)
        label += QStringLiteral(" (%1)").arg(unicode);
    return label;
}

QString safeProfileFileName(const QUrl &url)
{
    QString segment;
    // Decoded before the split, so an encoded slash separates too: "a%2Fb.ovpn" gives "b.ovpn",
    // and no slash gets into the name.
    const QStringList segments = url.path(QUrl::FullyDecoded).split(QLatin1Char('/'), Qt::SkipEmptyParts);
    if (!segments.isEmpty())
        segment = segments.last();
    QString name;
    // Goes by code points, so a character outside the basic plane becomes one "_", not two.
    for (const char32_t c : segment.toUcs4())
        name += plainFileNameChar(c) ? QString::fromUcs4(&c, 1) : QStringLiteral("_");
    name = name.trimmed();
    // Cuts from the front to keep the extension. A name without one may still grow to 65
    // characters through the suffix added at the end.
    if (name.size() > kMaxFileName)
        name = name.right(kMaxFileName);
    // Comes after the cut, which may itself leave a dot in front. Names such as ".." end here as
    // well.
    if (name.isEmpty() || name.startsWith(QLatin1Char('.')))
        return kFallbackFileName;
    const QString lower = name.toLower();
    if (lower.endsWith(QLatin1String(".ovpn")) || lower.endsWith(QLatin1String(".conf")))
        return name;
    return name + QStringLiteral(".ovpn");
}

QCoro::Task<OfferedFile> downloadProfile(QUrl url, ProfileDownloadOptions options)
{
    // A new client for each download; cancelling ends whatever it still
    // transfers, also after the time limit gave up on it.
    auto client = std::make_shared<HttpClient>();
    CancelToken cancel;
    // Set up before anything is started, so it runs on success, on failure and when the coroutine
    // is destroyed early.
    const auto close = qScopeGuard([cancel]() mutable { cancel.cancel(QStringLiteral("download ended")); });
    // A kind already decided passes through unchanged; that handler has to stand before the last
    // one, which makes unreachable of whatever else arrives as a std::exception.
    try {
        auto fetching = fetchProfile(client, std::move(url), options.caFile, cancel);
        auto limited = withTimeout(std::move(fetching), kDownloadLimit, *options.clock);
        co_return co_await std::move(limited);
    } catch (const ProfileDownloadException &) {
        throw;
    } catch (const TimeoutError &) {
        throw ProfileDownloadException(ProfileDownloadError::timeout);
    } catch (const std::exception &) {
        throw ProfileDownloadException(ProfileDownloadError::unreachable);
    }
}

} // namespace lumaris::app
