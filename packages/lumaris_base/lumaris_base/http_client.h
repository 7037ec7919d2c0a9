#pragma once
// Outgoing HTTP(S): libcurl's multi interface driven from the Qt event loop.
// Never uses a proxy (nothing is read from the environment), verifies TLS by
// default, and exposes the low-level knobs the app needs: source binding,
// pinned addresses per host, a hook for rejected certificates, redirect
// control and a byte cap that is enforced while the answer is read.

#include "async.h"

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>
#include <QUrl>

#include <functional>
#include <memory>
#include <optional>

namespace lumaris {

// What a rejected server certificate looked like, for the certificate hook.
struct CertificateInfo {
    QByteArray der;        // the leaf certificate, DER-encoded
    QString subject;       // one-line subject name
    QString issuer;        // one-line issuer name
    QString host;          // the host the request was made to
    int verifyError = 0;   // the TLS library's verification error code
    QString verifyErrorText;
};

struct HttpRequest {
    QByteArray method = "GET";
    QUrl url;
    QList<QPair<QByteArray, QByteArray>> headers;
    QByteArray body;

    Duration timeout{0};        // whole request; 0 = none
    Duration connectTimeout{0}; // connect phase only; 0 = the whole timeout
    bool followRedirects = false;
    int maxRedirects = 5;
    // Refuse the answer as soon as its body passes this many bytes (-1: no cap).
    qint64 maxResponseBytes = -1;
    // When set, an answer with another final status ends at its head: the
    // response has that status and the headers, no body, and the rest of it
    // is never read (an endless or trickling body costs nothing).
    std::optional<int> bodyOnlyForStatus;
    // The request must reach the server at most once (it files something):
    // it never rides a pooled connection, since curl sends a request again on
    // a new connection when a reused one closes without an answer, and the
    // connection it opens is closed after it.
    bool freshConnection = false;
    // With a cap: keep the first maxResponseBytes of a longer body and end
    // the transfer there as an answer (HttpResponse::truncated) instead of
    // refusing it. Nothing past the cap is read.
    bool truncateAtCap = false;

    // Bind the socket to this local address (an IP literal) before connecting.
    QString sourceAddress;
    // Bind the socket to this network device (SO_BINDTODEVICE) before
    // connecting, and then to sourceAddress when one is given. A source
    // address alone does not choose the way out on Linux (weak host model):
    // a route through another device, such as a tunnel, still wins. A failed
    // bind ends the request with connectFailed, its errno in osErrno.
    QString bindDevice;
    // Connect to these addresses instead of resolving: entries "host:port:address".
    QStringList pinnedAddresses;
    // Extra trust anchors (PEM file), added to the system's; tests use their own CA.
    QString caFile;
    // Skip TLS verification entirely (only for explicit diagnostics).
    bool insecure = false;
    // Called with a certificate that failed verification (untrusted chain or
    // wrong name); answering true accepts it for this request. It runs inside
    // the TLS handshake: it must answer at once and not use the client.
    std::function<bool(const CertificateInfo &)> certificateHook;
    // Only IPv4 or only IPv6 addresses when set ("4" or "6").
    int ipVersion = 0;
};

struct HttpResponse {
    int status = 0;
    QList<QPair<QByteArray, QByteArray>> headers; // of the final answer, names as sent
    QByteArray body;
    QUrl effectiveUrl;
    QString remoteAddress; // the peer's IP
    QString localAddress;  // our socket's IP
    bool truncated = false; // the body was cut at the cap (HttpRequest::truncateAtCap)
    QByteArray header(const QByteArray &name) const; // case-insensitive, first match
};

enum class HttpFailure {
    timeout,          // the time limit passed
    dnsFailed,        // the host name did not resolve
    connectFailed,    // no TCP connection (refused, unreachable, bind failed)
    tlsFailed,        // the TLS handshake failed
    certificateRejected, // the server's certificate was not trusted
    tooLarge,         // the answer passed maxResponseBytes
    tooManyRedirects,
    sendFailed,       // the connection broke while sending
    receiveFailed,    // the connection broke while receiving
    protocol,         // malformed HTTP
    cancelled,        // the client was closed while the request ran
    other,
};

QString httpFailureName(HttpFailure f);

// A request that got no complete HTTP answer. `requestSent` tells whether the
// request may have reached the server (so a POST must not be sent again).
class HttpError : public Error {
public:
    HttpError(HttpFailure kind, QString detail, bool requestSent, int curlCode = 0);
    HttpFailure kind() const { return m_kind; }
    const QString &detail() const { return m_detail; }
    bool requestSent() const { return m_requestSent; }
    int curlCode() const { return m_curlCode; }

    // The operating system's error number behind the failure (curl's
    // CURLINFO_OS_ERRNO, or the errno of a failed bind); 0 when none.
    int osErrno = 0;

private:
    HttpFailure m_kind;
    QString m_detail;
    bool m_requestSent;
    int m_curlCode;
};

// One client per user; requests run concurrently on the Qt event loop.
class HttpClient {
public:
    HttpClient();
    ~HttpClient();
    HttpClient(const HttpClient &) = delete;
    HttpClient &operator=(const HttpClient &) = delete;

    // Any HTTP status is a response; only transport failures raise HttpError.
    // A fired cancel token aborts the transfer and raises CancelledException.
    QCoro::Task<HttpResponse> send(HttpRequest request, std::optional<CancelToken> cancel = std::nullopt);

    // Number of transfers in flight (for tests: nothing keeps running).
    int activeTransfers() const;

private:
    class Driver;
    std::unique_ptr<Driver> m_driver;
};

} // namespace lumaris
