#pragma once
// What an import link needs before the import flow can use it: the test and
// reading of a "lumaris://import?url=<https address>" link, the host text the
// confirmation shows, and the download of the profile with its own plain
// HTTP client (the machine's normal routing, not the API's way around the
// tunnel), its limits and its failure kinds.

#include <lumaris_base/clock.h>
#include <lumaris_base/errors.h>

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QString>
#include <QUrl>

namespace lumaris::app {

// A profile offered to the app: a file opened with it, a picked file or a
// download. `name` is the file name without a folder.
struct OfferedFile {
    QByteArray bytes;
    QString name;

    bool operator==(const OfferedFile &) const = default;
};

// One byte more than the import check takes: a longer profile still reaches
// the check, which refuses it as too large, and nothing past it is read.
inline constexpr qsizetype kMaxDownloadBytes = 524289;
inline constexpr Duration kDownloadLimit = 20s;
inline constexpr Duration kDownloadConnectTimeout = 10s;
inline constexpr int kMaxDownloadRequests = 6; // so at most five redirects are followed

enum class ProfileDownloadError {
    badLink,          // not an import link, no usable "url", no host, user information, or a redirect to such
    notHttps,         // the address or a redirect target is not https
    timeout,          // the whole download took more than 20 s
    unreachable,      // any other failure of the connection or transfer
    httpStatus,       // a final answer other than 200, or a redirect without a location
    tooManyRedirects, // a sixth redirect
};

// The value name: also the telemetry result and the text key's last part.
QString profileDownloadErrorName(ProfileDownloadError error);

class ProfileDownloadException : public Error {
public:
    explicit ProfileDownloadException(ProfileDownloadError kind);
    ProfileDownloadError kind() const { return m_kind; }

private:
    ProfileDownloadError m_kind;
};

// Scheme "lumaris", host "import".
bool isImportLink(const QUrl &link);

// The profile's https address an import link carries in its "url"
// parameter; ProfileDownloadException (badLink, notHttps) otherwise.
QUrl parseImportLink(const QUrl &link);

// Where the `request`th answer's redirect leads from `url`: its "location"
// header resolved against `url`. ProfileDownloadException: httpStatus
// without a location, badLink (no address, no host, user information), notHttps,
// tooManyRedirects once kMaxDownloadRequests answers were redirects.
QUrl redirectTarget(const QUrl &url, const QByteArray &locationHeader, int request);

// The host as the confirmation shows it: its ASCII form, IPv6 in brackets,
// ":<port>" unless the port is 443 or not given; a host with international
// labels is followed by its Unicode form in parentheses, so a look-alike of
// a known name cannot pass for it.
QString linkHostLabel(const QUrl &url);

// A file name from a download's final address: its last path segment,
// reduced to plain characters, ending in .ovpn or .conf.
QString safeProfileFileName(const QUrl &url);

struct ProfileDownloadOptions {
    Clock *clock = &systemClock(); // the 20 s limit runs on it
    QString caFile;                // extra trust anchors (tests' own CA)
};

// Downloads the profile: GET with redirects followed by hand (https only,
// at most five), the answer read up to kMaxDownloadBytes, everything within
// 20 s; the client is closed however it ends. Fails with
// ProfileDownloadException.
QCoro::Task<OfferedFile> downloadProfile(QUrl url, ProfileDownloadOptions options = {});

} // namespace lumaris::app
