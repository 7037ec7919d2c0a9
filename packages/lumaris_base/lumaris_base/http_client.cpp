/*
 * Runs HTTP requests through curl's multi interface on the Qt event loop and hands each result to
 * an awaiting coroutine. HttpClient::send starts a transfer in the driver and awaits its promise;
 * socket notifiers and one timer push curl forward, and curl calls back into the functions here to
 * collect the head and body, bind sockets and judge certificates. Callbacks that stop a transfer
 * leave a flag in it, and completeFinished reads those flags to tell a deliberate stop from a
 * failure. A transfer leaves the driver's map and curl before its promise is settled, because the
 * resumed coroutine may destroy the client.
 */
#include "http_client.h"

#include <QScopeGuard>

#include <QFile>
#include <QHostAddress>
#include <QObject>
#include <QSocketNotifier>
#include <QTimer>

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <map>
#include <vector>

namespace lumaris {
namespace {

// Headers curl would add on its own; "Name:" tells curl to leave one out.
constexpr const char kNoExpectHeader[] = "Expect:";
constexpr const char kNoContentTypeHeader[] = "Content-Type:";

void initCurlOnce()
{
    // A static local is initialised once even when several threads arrive together, so curl's
    // global setup runs a single time, ahead of the first handle.
    static const bool done = [] {
        curl_global_init(CURL_GLOBAL_DEFAULT);
        return true;
    }();
    Q_UNUSED(done);
}

bool isRedirectStatus(int status)
{
    // 300 and 304 are not in the list, so onHeader treats their heads as final answers even when
    // they carry a Location.
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

bool hasLineBreakOrNul(const QByteArray &s)
{
    // A line break would end the header line early and start another one, and a NUL would cut the
    // C string that curl is given.
    return s.contains('\r') || s.contains('\n') || s.contains('\0');
}

QString nameText(const X509_NAME *name)
{
    BIO *bio = BIO_new(BIO_s_mem());
    // Dropping the ESC_MSB flag leaves non-ASCII letters as UTF-8 instead of backslash escapes,
    // which is what fromUtf8 below expects.
    X509_NAME_print_ex(bio, name, 0, XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB);
    char *data = nullptr;
    // data points into the BIO's own buffer, so the text is copied out before the BIO is freed.
    const long len = BIO_get_mem_data(bio, &data);
    QString text = QString::fromUtf8(data, len);
    BIO_free(bio);
    return text;
}

// Reads the PEM certificates of a file in order until no further one can be parsed. The caller
// owns the returned pointers and must free them; HttpTransfer does so in its destructor. An
// unreadable file and one without a certificate both throw, so the result is never empty.
std::vector<X509 *> loadCertificates(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw ArgumentError(QStringLiteral("caFile"), QStringLiteral("cannot be read"), path);
    const QByteArray pem = file.readAll();
    std::vector<X509 *> certificates;
    BIO *bio = BIO_new_mem_buf(pem.constData(), int(pem.size()));
    while (X509 *cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr))
        certificates.push_back(cert);
    BIO_free(bio);
    ERR_clear_error(); // the read loop ends with a "no start line" error
    if (certificates.empty())
        throw ArgumentError(QStringLiteral("caFile"), QStringLiteral("holds no PEM certificate"), path);
    return certificates;
}

// "host:port:address" becomes curl's connect-to form "host:port:address:port".
// Connect-to is kept per transfer, whereas resolve entries would land in the
// client's shared DNS cache and redirect later, unpinned requests too.
QByteArray connectToEntry(const QString &entry)
{
    const auto invalid = [&entry] {
        return ArgumentError(QStringLiteral("pinnedAddresses"), QStringLiteral("must be \"host:port:address\""), entry);
    };
    // Only the first two colons separate the parts, so an IPv6 address keeps its own:
    // "host:443:[::1]" splits into "host", "443" and "[::1]".
    const qsizetype first = entry.indexOf(QLatin1Char(':'));
    const qsizetype second = first < 0 ? -1 : entry.indexOf(QLatin1Char(':'), first + 1);
    if (first <= 0 || second < 0)
        throw invalid();
    const QString host = entry.left(first);
    bool portOk = false;
    const int port = entry.mid(first + 1, second - first - 1).toInt(&portOk);
    // QHostAddress takes an IPv6 address without brackets while curl needs them, so they are
    // removed here and put back for the target.
    QString address = entry.mid(second + 1);
    if (address.startsWith(QLatin1Char('[')) && address.endsWith(QLatin1Char(']')))
        address = address.mid(1, address.size() - 2);
    QHostAddress ip;
    if (!portOk || port <= 0 || port > 65535 || !ip.setAddress(address) || hasLineBreakOrNul(host.toUtf8()))
        throw invalid();
    const QString target = ip.protocol() == QAbstractSocket::IPv6Protocol ? QStringLiteral("[%1]").arg(ip.toString())
                                                                           : ip.toString();
    // The port is used twice, since the connection goes to the same port at the pinned address:
    // "host:443:[::1]" becomes "host:443:[::1]:443".
    return QStringLiteral("%1:%2:%3:%2").arg(host).arg(port).arg(target).toUtf8();
}

// Sorts curl's result codes into the kinds callers see. A transfer stopped by one of our own
// callbacks also arrives with a curl code, a write error for instance, which would end as "other"
// here; completeFinished replaces the kind from the transfer's flags.
HttpFailure failureFor(CURLcode code)
{
    switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
        return HttpFailure::dnsFailed;
    case CURLE_COULDNT_CONNECT:
    case CURLE_INTERFACE_FAILED:
        return HttpFailure::connectFailed;
    case CURLE_OPERATION_TIMEDOUT:
        return HttpFailure::timeout;
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_ISSUER_ERROR:
        return HttpFailure::certificateRejected;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_SHUTDOWN_FAILED:
        return HttpFailure::tlsFailed;
    case CURLE_TOO_MANY_REDIRECTS:
        return HttpFailure::tooManyRedirects;
    case CURLE_SEND_ERROR:
        return HttpFailure::sendFailed;
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
        return HttpFailure::receiveFailed;
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_UNSUPPORTED_PROTOCOL: // an HTTP/0.9 answer, or a redirect to another scheme
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_BAD_CONTENT_ENCODING:
    case CURLE_RANGE_ERROR:
        return HttpFailure::protocol;
    default:
        return HttpFailure::other;
    }
}

} // namespace

class HttpDriver;

// One request in flight. Owned by the driver while curl runs it, and by the
// awaiting coroutine until it resumes.
struct HttpTransfer {
    HttpDriver *driver = nullptr; // null once the client is gone
    CURL *easy = nullptr;
    HttpRequest request;
    curl_slist *headerList = nullptr;
    curl_slist *connectTo = nullptr;
    std::vector<X509 *> extraAuthorities;
    // curl writes here for as long as the handle lives, so the buffer is part of the transfer and
    // the transfer must not move.
    char errorBuffer[CURL_ERROR_SIZE] = {};

    HttpResponse response;
    // Set by onDebug once a byte of the request head or body has gone out, and reported with a
    // failure.
    bool requestSent = false;
    // Set by onHeader for an announced oversize body and by onBody for one that grows past the
    // cap.
    bool tooLarge = false;
    bool headOnly = false; // the head was all of the answer that was wanted
    // The body was cut at the cap because the request allowed it; the answer still counts as a
    // success.
    bool truncated = false;
    // Set when the hook refused, so that the failure is reported as such whatever code curl gives
    // the broken handshake.
    bool certificateRejected = false;
    // A failed device or source bind: its errno and what was being bound.
    int bindErrno = 0;
    QString bindTarget;

    // The host checked in the running TLS handshake, and the hook's answer for
    // the certificate it saw (OpenSSL reports each fault of a chain apart).
    QString tlsHost;
    QByteArray decidedDer;
    QString decidedHost;
    std::optional<bool> decision;

    Promise<HttpResponse> promise;

    // The easy handle goes first because it still points at both lists and the error buffer. It
    // must have left the multi handle by then, which the driver sees to before it drops its
    // reference. Since start() can throw halfway, each of these may still be null or empty.
    ~HttpTransfer()
    {
        if (easy)
            curl_easy_cleanup(easy);
        curl_slist_free_all(headerList);
        curl_slist_free_all(connectTo);
        for (X509 *cert : extraAuthorities)
            X509_free(cert);
    }
};

namespace {

int transferIndex()
{
    // Reserves one slot number for the process, under which onSslContext stores the transfer and
    // onVerify finds it.
    static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}

// Collects the body. Returning anything but the size received makes curl end the transfer, so the
// zero below is a deliberate stop whose reason is in the flag. With a cap of 10 and 8 bytes held,
// a block of 5 adds 2 bytes when truncation is allowed and none otherwise. A body of exactly the
// cap passes, and a negative cap means no limit.
size_t onBody(char *data, size_t size, size_t count, void *userp)
{
    auto *t = static_cast<HttpTransfer *>(userp);
    const size_t n = size * count;
    const qint64 cap = t->request.maxResponseBytes;
    if (cap >= 0 && t->response.body.size() + qint64(n) > cap) {
        if (t->request.truncateAtCap) {
            t->response.body.append(data, qsizetype(cap - t->response.body.size()));
            t->truncated = true;
        } else {
            t->tooLarge = true;
        }
        return 0;
    }
    t->response.body.append(data, qsizetype(n));
    return n;
}

// Receives the head one line at a time: a status line, the fields, then an empty line that ends
// the block. Decisions about the body wait for that empty line, because only then are the status
// and all fields known. As in onBody, returning 0 stops the transfer.
size_t onHeader(char *data, size_t size, size_t count, void *userp)
{
    auto *t = static_cast<HttpTransfer *>(userp);
    const size_t n = size * count;
    const QByteArray line = QByteArray(data, qsizetype(n));
    auto &r = t->response;
    if (line.startsWith("HTTP/")) {
        // A new answer begins (an interim 1xx or a redirect came before).
        r.headers.clear();
        r.body.clear();
        // "HTTP/1.1 200 OK" gives 200; a status line without a second word gives 0.
        r.status = line.split(' ').value(1).toInt();
        return n;
    }
    const QByteArray trimmed = line.trimmed();
    if (trimmed.isEmpty()) {
        // End of a header block: stop at the head of an answer whose body is
        // not wanted, and refuse an announced oversize body before it comes.
        const bool followed = t->request.followRedirects && isRedirectStatus(r.status) && !r.header("Location").isEmpty();
        const auto wanted = t->request.bodyOnlyForStatus;
        if (r.status >= 200 && !followed && wanted && r.status != *wanted) {
            t->headOnly = true;
            return 0;
        }
        const qint64 cap = t->request.maxResponseBytes;
        // These answers may announce a length without sending a body, so their Content-Length must
        // not count as too large.
        const bool bodyless = t->request.method == "HEAD" || r.status == 204 || r.status == 304;
        if (r.status >= 200 && !followed && !bodyless && cap >= 0 && !t->request.truncateAtCap) {
            bool ok = false;
            // A missing or unreadable length leaves ok false, and the cap is then enforced by
            // onBody as the bytes arrive.
            const qint64 announced = r.header("Content-Length").toLongLong(&ok);
            if (ok && announced > cap) {
                t->tooLarge = true;
                return 0;
            }
        }
        return n;
    }
    // The raw line is tested here because trimming has already removed the leading blank that
    // marks a continuation. "X-A: one" followed by " two" is stored as "one two".
    if ((line.startsWith(' ') || line.startsWith('\t')) && !r.headers.isEmpty()) {
        r.headers.last().second += ' ' + trimmed; // obsolete line folding
        return n;
    }
    // Splits at the first colon only, so a value may hold further ones. A line without a colon, or
    // with nothing before it, is dropped.
    const qsizetype colon = trimmed.indexOf(':');
    if (colon > 0)
        r.headers.append({trimmed.left(colon).trimmed(), trimmed.mid(colon + 1).trimmed()});
    return n;
}

int onDebug(CURL *, curl_infotype type, char *, size_t size, void *userp)
{
    // Only request head and body bytes count. curl reports TLS records under types of their own,
    // so a failed handshake does not mark the request as sent.
    if ((type == CURLINFO_HEADER_OUT || type == CURLINFO_DATA_OUT) && size > 0)
        static_cast<HttpTransfer *>(userp)->requestSent = true;
    return 0;
}

// Binds a new connection's socket to the request's device and then its
// source address. Done here rather than through CURLOPT_INTERFACE so that the
// errno of a failed bind reaches the caller.
int onSocketOptions(void *userp, curl_socket_t socket, curlsocktype purpose)
{
    auto *t = static_cast<HttpTransfer *>(userp);
    // Sockets with any other purpose than an outgoing connection are left alone.
    if (purpose != CURLSOCKTYPE_IPCXN)
        return CURL_SOCKOPT_OK;
    // Reads errno, so it has to be called straight after the failing call, before anything else
    // can overwrite it.
    const auto fail = [t](const QString &target) {
        t->bindErrno = errno;
        t->bindTarget = target;
        return CURL_SOCKOPT_ERROR;
    };
    const QByteArray device = t->request.bindDevice.toUtf8();
    // IFNAMSIZ counts the closing NUL, so 15 bytes is the longest name. The kernel would shorten a
    // longer one and might then match a different device.
    if (device.size() >= IFNAMSIZ) {
        errno = ENODEV;
        return fail(t->request.bindDevice);
    }
    if (::setsockopt(socket, SOL_SOCKET, SO_BINDTODEVICE, device.constData(), socklen_t(device.size())) != 0)
        return fail(t->request.bindDevice);
    if (t->request.sourceAddress.isEmpty())
        return CURL_SOCKOPT_OK;
    const QHostAddress source(t->request.sourceAddress);
    // Zeroed so that the port stays 0, which lets the kernel choose one.
    sockaddr_storage address{};
    socklen_t length = 0;
    if (source.protocol() == QAbstractSocket::IPv4Protocol) {
        auto *in = reinterpret_cast<sockaddr_in *>(&address);
        in->sin_family = AF_INET;
        // toIPv4Address returns host byte order, so it is converted; the IPv6 bytes below are in
        // network order already.
        in->sin_addr.s_addr = htonl(source.toIPv4Address());
        length = sizeof(sockaddr_in);
    } else if (source.protocol() == QAbstractSocket::IPv6Protocol) {
        auto *in6 = reinterpret_cast<sockaddr_in6 *>(&address);
        in6->sin6_family = AF_INET6;
        const Q_IPV6ADDR bytes = source.toIPv6Address();
        std::memcpy(in6->sin6_addr.s6_addr, bytes.c, sizeof bytes.c);
        length = sizeof(sockaddr_in6);
    } else {
        // No system call has failed when the text is not an address, so errno is set by hand for
        // fail() to pick up.
        errno = EADDRNOTAVAIL;
        return fail(t->request.sourceAddress);
    }
    if (::bind(socket, reinterpret_cast<const sockaddr *>(&address), length) != 0)
        return fail(t->request.sourceAddress);
    return CURL_SOCKOPT_OK;
}

// Called by OpenSSL while it checks a chain, possibly several times for one handshake. Results
// that are already good pass through; a fault goes to the request's hook if there is one and
// otherwise ends the handshake. Returning 1 continues with the next check, and 0 stops.
int onVerify(int preverifyOk, X509_STORE_CTX *store)
{
    if (preverifyOk)
        return 1;
    // The way back to the transfer runs from the store context to the connection, then to its
    // SSL_CTX, where onSslContext left the pointer.
    auto *ssl = static_cast<SSL *>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
    auto *t = ssl ? static_cast<HttpTransfer *>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), transferIndex())) : nullptr;
    if (!t || !t->request.certificateHook)
        return 0;
    // The hook judges the server's own certificate, whichever link of the chain failed.
    X509 *leaf = X509_STORE_CTX_get0_cert(store);
    CertificateInfo info;
    // The first call only measures. The second writes and moves the pointer it is given past the
    // end, hence the separate out variable.
    const int derLength = i2d_X509(leaf, nullptr);
    info.der.resize(derLength > 0 ? derLength : 0);
    auto *out = reinterpret_cast<unsigned char *>(info.der.data());
    if (derLength > 0)
        i2d_X509(leaf, &out);
    info.subject = nameText(X509_get_subject_name(leaf));
    info.issuer = nameText(X509_get_issuer_name(leaf));
    info.host = t->tlsHost;
    info.verifyError = X509_STORE_CTX_get_error(store);
    info.verifyErrorText = QString::fromUtf8(X509_verify_cert_error_string(info.verifyError));

    bool accept = false;
    // An expired certificate that also has the wrong name causes two calls, but the hook is asked
    // once and its answer reused. The host is compared too, because a redirect may meet the same
    // certificate under another name.
    if (t->decision && t->decidedDer == info.der && t->decidedHost == info.host) {
        accept = *t->decision;
    } else {
        // No exception may travel up through OpenSSL's and curl's C frames, so all of them end
        // here.
        try {
            accept = t->request.certificateHook(info);
        } catch (...) {
            accept = false; // a failing hook never lets a certificate through
        }
        t->decision = accept;
        t->decidedDer = info.der;
        t->decidedHost = info.host;
    }
    if (!accept) {
        t->certificateRejected = true;
        return 0;
    }
    X509_STORE_CTX_set_error(store, X509_V_OK); // else the failure survives into the handshake result
    return 1;
}

// curl calls this for a new TLS connection before its handshake. It adds the request's own
// authorities to the trust store and, if a hook is set, makes onVerify the judge of each fault
// found. Because it runs per connection, a redirect to another host gets its own name check.
CURLcode onSslContext(CURL *easy, void *sslContext, void *userp)
{
    auto *t = static_cast<HttpTransfer *>(userp);
    auto *ctx = static_cast<SSL_CTX *>(sslContext);
    if (!t->extraAuthorities.empty()) {
        X509_STORE *store = SSL_CTX_get_cert_store(ctx);
        // The store takes its own reference, so the transfer still frees its certificates itself.
        for (X509 *cert : t->extraAuthorities)
            X509_STORE_add_cert(store, cert); // fails harmlessly when already present
        ERR_clear_error();
    }
    if (t->request.certificateHook && !t->request.insecure) {
        // The host name is checked by OpenSSL here (curl's own check is off for
        // these requests) so that a mismatch reaches the hook as well.
        char *url = nullptr;
        // The effective URL follows redirects, so this is the host now being contacted; the
        // request's URL serves only when it gives none.
        curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &url);
        t->tlsHost = QUrl(QString::fromUtf8(url ? url : "")).host();
        if (t->tlsHost.isEmpty())
            t->tlsHost = t->request.url.host();
        X509_VERIFY_PARAM *param = SSL_CTX_get0_param(ctx);
        const QByteArray host = t->tlsHost.toUtf8();
        // A host name and an IP literal are matched against different certificate entries, so each
        // needs its own call. The flag refuses wildcards inside a label, such as "w*.example.org",
        // while "*.example.org" still matches.
        if (QHostAddress(t->tlsHost).isNull()) {
            X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
            X509_VERIFY_PARAM_set1_host(param, host.constData(), size_t(host.size()));
        } else {
            X509_VERIFY_PARAM_set1_ip_asc(param, host.constData());
        }
        SSL_CTX_set_ex_data(ctx, transferIndex(), t);
        SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, onVerify);
    }
    return CURLE_OK;
}

} // namespace

// Owns the curl multi handle and wires its sockets and its one timer into the
// Qt event loop.
class HttpDriver : public QObject {
public:
    // Registers the callbacks through which curl asks for sockets to be watched and for its next
    // timeout. Both get `this` as a raw pointer, so the driver must stay at one address while the
    // multi handle exists.
    HttpDriver()
    {
        initCurlOnce();
        m_multi = curl_multi_init();
        curl_multi_setopt(m_multi, CURLMOPT_SOCKETFUNCTION, &HttpDriver::onSocket);
        curl_multi_setopt(m_multi, CURLMOPT_SOCKETDATA, this);
        curl_multi_setopt(m_multi, CURLMOPT_TIMERFUNCTION, &HttpDriver::onTimer);
        curl_multi_setopt(m_multi, CURLMOPT_TIMERDATA, this);
        m_timer.setSingleShot(true);
        // CURL_SOCKET_TIMEOUT tells curl that its time has run out rather than that a socket is
        // ready.
        QObject::connect(&m_timer, &QTimer::timeout, this, [this] { act(CURL_SOCKET_TIMEOUT, 0); });
    }

    // Ends the running transfers in three steps: each one is taken from curl and loses its driver
    // pointer, then the multi handle is closed, and then the waiting coroutines get their error.
    // Clearing the pointer sends a later cancellation straight to the promise instead of to a
    // driver that no longer exists.
    ~HttpDriver() override
    {
        auto pending = std::move(m_transfers);
        m_transfers.clear();
        for (auto &[easy, t] : pending) {
            curl_multi_remove_handle(m_multi, easy);
            t->driver = nullptr;
        }
        m_timer.stop();
        curl_multi_cleanup(m_multi);
        // Last, as the resumed coroutines may do anything.
        for (auto &[easy, t] : pending)
            t->promise.trySetError(HttpError(HttpFailure::cancelled, QStringLiteral("the HTTP client was closed"),
                                             t->requestSent));
    }

    std::shared_ptr<HttpTransfer> start(HttpRequest request);
    // Stops one transfer with the given error. If it has already left the map, curl is not touched
    // again. The promise comes last, as a resumed coroutine may destroy this driver. t must not
    // refer to the map's own entry, which the erase destroys.
    void abort(const std::shared_ptr<HttpTransfer> &t, std::exception_ptr error)
    {
        if (m_transfers.erase(t->easy))
            curl_multi_remove_handle(m_multi, t->easy);
        t->promise.trySetException(std::move(error));
    }
    int activeTransfers() const { return int(m_transfers.size()); }

private:
    // The notifiers of one socket. Each is created when first needed and then only switched on and
    // off until curl gives the socket up.
    struct Watch {
        QSocketNotifier *read = nullptr;
        QSocketNotifier *write = nullptr;
    };

    static int onSocket(CURL *, curl_socket_t socket, int what, void *userp, void *)
    {
        static_cast<HttpDriver *>(userp)->watch(socket, what);
        return 0;
    }
    // Each call replaces the previous timeout, and a negative one means that none is needed. A
    // timeout of 0 goes through the event loop too, so curl is not entered again from inside its
    // own callback.
    static int onTimer(CURLM *, long timeoutMs, void *userp)
    {
        auto *d = static_cast<HttpDriver *>(userp);
        if (timeoutMs < 0)
            d->m_timer.stop();
        else
            d->m_timer.start(int(std::min<long>(timeoutMs, std::numeric_limits<int>::max())));
        return 0;
    }

    // A notifier may be the one whose signal is running: disable it at once
    // (so a new socket on the same descriptor can be watched) and delete later.
    static void retire(QSocketNotifier *&n)
    {
        if (!n)
            return;
        n->setEnabled(false);
        n->deleteLater();
        n = nullptr;
    }

    QSocketNotifier *notifier(curl_socket_t socket, QSocketNotifier::Type type, int action)
    {
        // The driver is the parent, so notifiers still open when it is destroyed go with it.
        auto *n = new QSocketNotifier(socket, type, this);
        QObject::connect(n, &QSocketNotifier::activated, this, [this, socket, action] { act(socket, action); });
        return n;
    }

    // Brings the notifiers of a socket in line with what curl wants now. If the wish changes from
    // reading to writing, the read notifier is disabled and a write notifier is made; going back
    // later only flips the two. A notifier left enabled without need would keep waking the event
    // loop.
    void watch(curl_socket_t socket, int what)
    {
        if (what == CURL_POLL_REMOVE) {
            auto it = m_watches.find(socket);
            if (it != m_watches.end()) {
                retire(it->second.read);
                retire(it->second.write);
                m_watches.erase(it);
            }
            return;
        }
        Watch &w = m_watches[socket];
        const bool wantRead = what == CURL_POLL_IN || what == CURL_POLL_INOUT;
        const bool wantWrite = what == CURL_POLL_OUT || what == CURL_POLL_INOUT;
        if (wantRead && !w.read)
            w.read = notifier(socket, QSocketNotifier::Read, CURL_CSELECT_IN);
        if (wantWrite && !w.write)
            w.write = notifier(socket, QSocketNotifier::Write, CURL_CSELECT_OUT);
        if (w.read)
            w.read->setEnabled(wantRead);
        if (w.write)
            w.write->setEnabled(wantWrite);
    }

    // The event loop's way into curl, for ready sockets and for the timer. Nothing may follow
    // completeFinished, since a coroutine resumed there may have deleted this object.
    void act(curl_socket_t socket, int action)
    {
        int running = 0;
        curl_multi_socket_action(m_multi, socket, action, &running);
        completeFinished();
    }

    void completeFinished();

    CURLM *m_multi = nullptr;
    QTimer m_timer;
    std::map<curl_socket_t, Watch> m_watches;
    // Holds a reference to each transfer handed to curl, since curl itself knows only raw pointers
    // into it. An entry is made just before the handle is added and erased just before it is
    // removed.
    std::map<CURL *, std::shared_ptr<HttpTransfer>> m_transfers;
};

// Checks a request, translates it into curl options and adds it to the multi handle. A bad
// argument throws before curl has the handle, and the transfer's destructor then releases what was
// built so far. Nothing is sent yet on return: curl asks for a timeout, and the event loop takes
// the first step.
std::shared_ptr<HttpTransfer> HttpDriver::start(HttpRequest request)
{
    const QString scheme = request.url.scheme().toLower();
    // The error carries only the scheme, so the rest of the URL, with any password or query in it,
    // stays out of the message.
    if (!request.url.isValid() || (scheme != QLatin1String("http") && scheme != QLatin1String("https")))
        throw ArgumentError(QStringLiteral("url"), QStringLiteral("must be an http or https URL"), scheme);
    // A space would end the method early in the request line and shift what follows it.
    if (request.method.isEmpty() || hasLineBreakOrNul(request.method) || request.method.contains(' '))
        throw ArgumentError(QStringLiteral("method"), QStringLiteral("is not a method name"), request.method);

    auto t = std::make_shared<HttpTransfer>();
    t->request = std::move(request);
    // From here on the request is read from the transfer, since the parameter has been moved from
    // and curl will keep pointers into this copy.
    const HttpRequest &r = t->request;
    t->easy = curl_easy_init();
    CURL *e = t->easy;

    bool callerContentType = false;
    for (const auto &[name, value] : r.headers) {
        if (name.isEmpty() || name.contains(':') || name.contains(' ') || hasLineBreakOrNul(name) || hasLineBreakOrNul(value))
            throw ArgumentError(QStringLiteral("headers"), QStringLiteral("holds a header that cannot be sent"),
                                QString::fromUtf8(name));
        callerContentType |= name.compare("Content-Type", Qt::CaseInsensitive) == 0;
        // curl drops "Name:"; "Name;" is its way to send an empty value.
        const QByteArray line = value.isEmpty() ? name + ';' : name + ": " + value;
        // curl_slist_append copies the text, so the temporary line may go; the same holds for the
        // pinned addresses below.
        t->headerList = curl_slist_append(t->headerList, line.constData());
    }
    // Without this curl may announce a larger body with "Expect: 100-continue" and wait for the
    // server's go-ahead.
    t->headerList = curl_slist_append(t->headerList, kNoExpectHeader);
    for (const QString &entry : r.pinnedAddresses)
        t->connectTo = curl_slist_append(t->connectTo, connectToEntry(entry).constData());
    if (!r.caFile.isEmpty())
        t->extraAuthorities = loadCertificates(r.caFile);
    // A status below 200 is interim, and onHeader applies the filter only from 200 up, so such a
    // value could never match.
    if (r.bodyOnlyForStatus && (*r.bodyOnlyForStatus < 200 || *r.bodyOnlyForStatus > 999))
        throw ArgumentError(QStringLiteral("bodyOnlyForStatus"), QStringLiteral("must be a final status"),
                            *r.bodyOnlyForStatus);

    curl_easy_setopt(e, CURLOPT_PRIVATE, t.get());
    // curl copies string options like this one, so a temporary will do. The error buffer, the
    // header and connect-to lists and the body are not copied and have to live in the transfer.
    curl_easy_setopt(e, CURLOPT_URL, r.url.toEncoded().constData());
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_PROXY, "");
    // The asterisk matches all hosts, so proxy settings from the environment do not apply.
    curl_easy_setopt(e, CURLOPT_NOPROXY, "*");
    // Keeps curl from using signals for its timeouts, which would affect the whole process.
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->errorBuffer);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &onBody);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &onHeader);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());
    // The debug stream is the one place that tells when request bytes left.
    curl_easy_setopt(e, CURLOPT_VERBOSE, 1L);
    // With a callback set, the verbose output goes there instead of to stderr.
    curl_easy_setopt(e, CURLOPT_DEBUGFUNCTION, &onDebug);
    curl_easy_setopt(e, CURLOPT_DEBUGDATA, t.get());

    // Only a GET or HEAD without a body takes the plain options. Everything else goes out as a
    // post with the method name replaced where needed, so a PUT of 5 bytes and a DELETE without a
    // body share the last branch.
    if (r.method == "GET" && r.body.isEmpty()) {
        curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    } else if (r.method == "HEAD" && r.body.isEmpty()) {
        curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else {
        if (r.method != "POST")
            curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, r.method.constData());
        // The size is given explicitly because the body may hold zero bytes, at which curl would
        // otherwise stop. It does not copy the body either, so the request must stay unchanged
        // while the transfer runs.
        curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(r.body.size()));
        curl_easy_setopt(e, CURLOPT_POSTFIELDS, r.body.constData());
        if (!callerContentType) // curl would label the body as a form
            t->headerList = curl_slist_append(t->headerList, kNoContentTypeHeader);
    }
    // Set only now, after the branch above may have added its last entry.
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->headerList);

    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, r.followRedirects ? 1L : 0L);
    curl_easy_setopt(e, CURLOPT_MAXREDIRS, long(r.maxRedirects));
    // curl reads 0 ms as no limit of ours, so a positive time below one millisecond is raised: 400
    // µs becomes 1 ms. Zero or less sets no option. The connect timeout below works alike.
    if (r.timeout.count() > 0)
        curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, long(std::max<qint64>(1, r.timeout.count() / 1000)));
    if (r.connectTimeout.count() > 0)
        curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, long(std::max<qint64>(1, r.connectTimeout.count() / 1000)));
    // With a device, onSocketOptions binds the source address as well, so curl's own interface
    // option is used only when there is none.
    if (!r.bindDevice.isEmpty()) {
        curl_easy_setopt(e, CURLOPT_SOCKOPTFUNCTION, &onSocketOptions);
        curl_easy_setopt(e, CURLOPT_SOCKOPTDATA, t.get());
    } else if (!r.sourceAddress.isEmpty()) {
        // The "host!" prefix makes curl take the text as an address and not as the name of an
        // interface.
        curl_easy_setopt(e, CURLOPT_INTERFACE, ("host!" + r.sourceAddress).toUtf8().constData());
    }
    if (t->connectTo)
        curl_easy_setopt(e, CURLOPT_CONNECT_TO, t->connectTo);
    if (r.freshConnection) {
        // The first option refuses an existing connection, the second closes this one afterwards
        // instead of keeping it for others.
        curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L);
        curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);
    }
    // Any other value leaves curl free to use both address families.
    if (r.ipVersion == 4)
        curl_easy_setopt(e, CURLOPT_IPRESOLVE, long(CURL_IPRESOLVE_V4));
    else if (r.ipVersion == 6)
        curl_easy_setopt(e, CURLOPT_IPRESOLVE, long(CURL_IPRESOLVE_V6));

    // This branch wins over the others: an insecure request neither loads its extra authorities
    // into the TLS context nor asks its hook.
    if (r.insecure) {
        curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 0L);
        curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 0L);
    } else if (!t->extraAuthorities.empty() || r.certificateHook) {
        curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, &onSslContext);
        curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, t.get());
        if (r.certificateHook)
            curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 0L); // OpenSSL checks the name instead, see onSslContext
        // curl would share one trust store between connections; ours gets the extra CA.
        curl_easy_setopt(e, CURLOPT_CA_CACHE_TIMEOUT, 0L);
        // A connection trusted through this request's own rules must never
        // serve another request: no pooling, no shared HTTP/2 connection, no
        // resumable TLS session.
        curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);
        curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L);
        curl_easy_setopt(e, CURLOPT_HTTP_VERSION, long(CURL_HTTP_VERSION_1_1));
        curl_easy_setopt(e, CURLOPT_SSL_SESSIONID_CACHE, 0L);
    }

    t->driver = this;
    m_transfers.emplace(e, t);
    const CURLMcode added = curl_multi_add_handle(m_multi, e);
    // curl did not take the handle, so the map entry goes again before the throw; activeTransfers
    // would count it otherwise.
    if (added != CURLM_OK) {
        m_transfers.erase(e);
        throw HttpError(HttpFailure::other, QString::fromUtf8(curl_multi_strerror(added)), false);
    }
    return t;
}

// Hands the results of finished transfers to their waiters in three passes: read curl's messages,
// take the transfers out of the map and out of curl, then settle the promises. The passes are kept
// apart because settling may run a coroutine that starts new requests or destroys the driver.
void HttpDriver::completeFinished()
{
    struct Finished {
        std::shared_ptr<HttpTransfer> transfer;
        CURLcode code;
    };
    std::vector<Finished> finished;
    int left = 0;
    while (CURLMsg *msg = curl_multi_info_read(m_multi, &left)) {
        if (msg->msg != CURLMSG_DONE)
            continue;
        auto it = m_transfers.find(msg->easy_handle);
        if (it == m_transfers.end())
            continue;
        // The result is copied now, as the message is no longer valid once its handle has been
        // removed. The shared pointer keeps the transfer alive after the map lets go of it.
        finished.push_back({it->second, msg->data.result});
    }
    for (const auto &f : finished) {
        m_transfers.erase(f.transfer->easy);
        curl_multi_remove_handle(m_multi, f.transfer->easy);
    }
    // From here on `this` is not touched: a resumed coroutine may delete the client.
    for (const auto &f : finished) {
        HttpTransfer &t = *f.transfer;
        CURL *e = t.easy;
        // An answer cut off after its head, or at its cap, on purpose is an answer.
        if (f.code == CURLE_OK || t.headOnly || t.truncated) {
            long status = 0;
            char *url = nullptr;
            char *remote = nullptr;
            char *local = nullptr;
            // The strings curl returns belong to the easy handle, so they are copied into the
            // response before the transfer can be released.
            curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
            curl_easy_getinfo(e, CURLINFO_EFFECTIVE_URL, &url);
            curl_easy_getinfo(e, CURLINFO_PRIMARY_IP, &remote);
            curl_easy_getinfo(e, CURLINFO_LOCAL_IP, &local);
            HttpResponse response = std::move(t.response);
            // If curl reports no status, the one onHeader read from the status line stays.
            if (status != 0)
                response.status = int(status);
            if (t.headOnly)
                response.body.clear();
            response.effectiveUrl = QUrl::fromEncoded(QByteArray(url ? url : ""));
            response.remoteAddress = QString::fromUtf8(remote ? remote : "");
            response.localAddress = QString::fromUtf8(local ? local : "");
            response.truncated = t.truncated;
            t.promise.trySetValue(std::move(response));
            continue;
        }
        long requestSize = 0;
        curl_easy_getinfo(e, CURLINFO_REQUEST_SIZE, &requestSize);
        long osErrno = 0;
        curl_easy_getinfo(e, CURLINFO_OS_ERRNO, &osErrno);
        // Either sign is enough: bytes seen by onDebug, or curl's own count of what it sent.
        const bool sent = t.requestSent || requestSize > 0;
        HttpFailure kind = failureFor(f.code);
        QString detail = t.errorBuffer[0] ? QString::fromUtf8(t.errorBuffer).trimmed()
                                          : QString::fromUtf8(curl_easy_strerror(f.code));
        // What our callbacks recorded is more exact than curl's code and replaces it. A failed
        // bind comes first and also supplies the errno; a body over the cap, for example, reaches
        // curl as a write error and would otherwise be reported as "other".
        if (t.bindErrno != 0) {
            kind = HttpFailure::connectFailed;
            osErrno = t.bindErrno;
            detail = QStringLiteral("Bind failed: %1: %2").arg(t.bindTarget, QString::fromLocal8Bit(std::strerror(t.bindErrno)));
        } else if (t.tooLarge) {
            kind = HttpFailure::tooLarge;
            detail = QStringLiteral("the answer is larger than %1 bytes").arg(t.request.maxResponseBytes);
        } else if (t.certificateRejected) {
            kind = HttpFailure::certificateRejected;
        }
        HttpError error(kind, detail, sent, int(f.code));
        error.osErrno = int(osErrno);
        t.promise.trySetError(std::move(error));
    }
}

class HttpClient::Driver : public HttpDriver {};

// Names are compared without regard to case and the first match wins. An absent header gives an
// empty result, the same as one present with an empty value.
QByteArray HttpResponse::header(const QByteArray &name) const
{
    for (const auto &[key, value] : headers) {
        if (key.compare(name, Qt::CaseInsensitive) == 0)
            return value;
    }
    return {};
}

QString httpFailureName(HttpFailure f)
{
    // Without a default label the compiler can warn when a new kind is not handled; the return
    // after the switch covers values outside the enum.
    switch (f) {
    case HttpFailure::timeout: return QStringLiteral("timeout");
    case HttpFailure::dnsFailed: return QStringLiteral("dnsFailed");
    case HttpFailure::connectFailed: return QStringLiteral("connectFailed");
    case HttpFailure::tlsFailed: return QStringLiteral("tlsFailed");
    case HttpFailure::certificateRejected: return QStringLiteral("certificateRejected");
    case HttpFailure::tooLarge: return QStringLiteral("tooLarge");
    case HttpFailure::tooManyRedirects: return QStringLiteral("tooManyRedirects");
    case HttpFailure::sendFailed: return QStringLiteral("sendFailed");
    case HttpFailure::receiveFailed: return QStringLiteral("receiveFailed");
    case HttpFailure::protocol: return QStringLiteral("protocol");
    case HttpFailure::cancelled: return QStringLiteral("cancelled");
    case HttpFailure::other: return QStringLiteral("other");
    }
    return QStringLiteral("other");
}

// The base text is built before the members are initialised, so detail is still whole when it is
// formatted and is moved only afterwards.
HttpError::HttpError(HttpFailure kind, QString detail, bool requestSent, int curlCode)
    : Error(QStringLiteral("HttpError(%1): %2").arg(httpFailureName(kind), detail)),
      m_kind(kind),
      m_detail(std::move(detail)),
      m_requestSent(requestSent),
      m_curlCode(curlCode)
{
}

HttpClient::HttpClient() : m_driver(std::make_unique<Driver>()) {}

// Defined here, where Driver is a complete type, because the unique_ptr has to be able to delete
// it.
HttpClient::~HttpClient() = default;

// Starts the request and waits for its promise, which is settled by completeFinished, by a
// cancellation or by the driver's destructor. A token that is already cancelled throws before any
// transfer is created. This coroutine holds its own reference to the transfer and does not use the
// driver after the wait, so the client may be gone when it resumes.
QCoro::Task<HttpResponse> HttpClient::send(HttpRequest request, std::optional<CancelToken> cancel)
{
    if (cancel)
        cancel->throwIfCancelled();
    std::shared_ptr<HttpTransfer> t = m_driver->start(std::move(request));
    std::optional<SharedFuture<void>> fired;
    quint64 cancelHook = 0;
    if (cancel) {
        // The hook holds the transfer weakly, so a long-lived token does not keep a finished
        // request and its body in memory.
        std::weak_ptr<HttpTransfer> weak = t;
        fired = cancel->whenCancelled();
        cancelHook = fired->onReady([weak] {
            auto t = weak.lock();
            if (!t)
                return;
            auto error = std::make_exception_ptr(CancelledException());
            // While the client lives, the driver must take the transfer from curl first; once it
            // is gone, only the promise is left to settle.
            if (t->driver)
                t->driver->abort(t, error);
            else
                t->promise.trySetException(error);
        });
    }
    // The token may outlive this request by far: take the hook off it again.
    auto unhook = qScopeGuard([&fired, cancelHook]() {
        if (fired)
            fired->removeCallback(cancelHook);
    });
    const auto result = t->promise.future();
    co_return co_await result;
}

int HttpClient::activeTransfers() const
{
    return m_driver->activeTransfers();
}

} // namespace lumaris
