/*
 * Runs one reachability probe as a chain of steps that ends in a single ProbeResult. ProbeClient
 * wires a certificate-recording hook, an HTTP transport, a sealing transport and an API client
 * into one shared State, and each probe holds that State for as long as it runs. A probe first
 * resolves and judges the name, then pings; a failed lookup ends it early, while a failed ping
 * goes to the classifier. The classifier unwraps the exception by type and, for TLS failures,
 * reads the certificate that the hook stored during the handshake. The helpers at the top work on
 * plain error numbers, texts and DER bytes.
 */
#include "probe_client.h"

#include <lumaris_api/api_errors.h>
#include <lumaris_base/async.h>

#include <QRegularExpression>

#include <openssl/asn1.h>
#include <openssl/x509.h>

#include <cstring>
#include <ctime>

namespace lumaris::app {
namespace {

using api::ApiHttpException;
using api::ApiParseException;
using api::ApiStatusException;
using api::ApiTransportException;

// Zero means that no error number is known, so it matches no list.
bool anyOf(int code, std::initializer_list<int> codes)
{
    return code != 0 && std::find(codes.begin(), codes.end(), code) != codes.end();
}

// A socket error by its error number (macOS, Linux and WinSock numbers for
// the same conditions) and the words of its messages.
ProbeOutcome classifySocketError(int code, const QString &osMessage, const QString &message)
{
    // Both messages are searched as one lower-case text, so the wording may come from the system
    // or from the library. The tests run from top to bottom and the first hit decides: number 104
    // together with the word "refused" gives refused, not reset.
    const QString text = (osMessage + QLatin1Char(' ') + message).toLower();
    // Lookup failures are recognised by their words alone and come first, so no number can turn
    // them into a network outcome.
    if (text.contains(QStringLiteral("failed host lookup")) || text.contains(QStringLiteral("nodename nor servname"))
        || text.contains(QStringLiteral("no address associated")))
        return ProbeOutcome::dnsNotFound;
    if (anyOf(code, {61, 111, 10061}) || text.contains(QStringLiteral("refused")))
        return ProbeOutcome::refused;
    if (anyOf(code, {54, 104, 10054, 32, 10053}) || text.contains(QStringLiteral("reset")))
        return ProbeOutcome::reset;
    if (anyOf(code, {60, 110, 10060}) || text.contains(QStringLiteral("timed out")))
        return ProbeOutcome::timeout;
    if (anyOf(code, {50, 51, 65, 100, 101, 113, 10050, 10051, 10065}) || text.contains(QStringLiteral("unreachable")))
        return ProbeOutcome::noRoute;
    return ProbeOutcome::networkError;
}

// The null test has to come first, because ASN1_TIME_to_tm takes a null time to mean the current
// time and would report success.
std::optional<Instant> asn1Time(const ASN1_TIME *time)
{
    std::tm parts{};
    if (!time || ASN1_TIME_to_tm(time, &parts) != 1)
        return std::nullopt;
    // The fields are in UTC, hence timegm rather than mktime, which would shift the validity by
    // the local time zone.
    return Instant::fromMillis(qint64(timegm(&parts)) * 1000);
}

// One DER element at `at` that has to end by `limit` (its parent's end): its
// tag, where its content starts and how long it is; none when it is malformed
// or does not end in time.
struct Element {
    quint8 tag = 0;
    qsizetype content = 0;
    qsizetype length = 0;
    qsizetype end() const { return content + length; }
};

// Offsets are absolute positions in der, and a result always ends at or before limit. Since the
// content starts at least two bytes after at, a loop that continues from end() always moves
// forward and terminates.
std::optional<Element> readElement(const QByteArray &der, qsizetype at, qsizetype limit)
{
    limit = std::min(limit, der.size());
    // An element needs at least a tag byte and a length byte.
    if (at < 0 || at + 1 >= limit)
        return std::nullopt;
    const auto lengthByte = quint8(der[at + 1]);
    qsizetype content = at + 2;
    qsizetype length = 0;
    // Below 0x80 the byte is the length itself. Otherwise its low seven bits say how many length
    // bytes follow: 30 82 01 0A has n = 2, so length = 0x010A = 266 and the content starts at at +
    // 4.
    if (lengthByte < 0x80) {
        length = lengthByte;
    } else {
        const int n = lengthByte & 0x7F;
        // n = 0 is the indefinite form, which DER does not allow. The cap of three bytes keeps the
        // length at 16,777,215 or less, so the shifts below cannot overflow.
        if (n < 1 || n > 3 || at + 2 + n > limit)
            return std::nullopt;
        for (int i = 0; i < n; ++i)
            length = (length << 8) | quint8(der[at + 2 + i]);
        content = at + 2 + n;
    }
    // Comparing with what is left after content avoids adding a length from the data to an offset
    // before it has been checked.
    if (content > limit || length > limit - content)
        return std::nullopt;
    return Element{quint8(der[at]), content, length};
}

// A SEQUENCE, in the constructed form DER asks for or in the primitive form
// OpenSSL also reads.
bool isSequence(const std::optional<Element> &e) { return e && (e->tag == 0x30 || e->tag == 0x10); }

} // namespace

QString probeOutcomeName(ProbeOutcome outcome)
{
    // There is no default label, so a compiler can warn when a new enumerator lacks a name here.
    // The return after the switch serves values outside the enumeration.
    switch (outcome) {
    case ProbeOutcome::ok: return QStringLiteral("ok");
    case ProbeOutcome::skip: return QStringLiteral("skip");
    case ProbeOutcome::badAnswer: return QStringLiteral("badAnswer");
    case ProbeOutcome::dnsNotFound: return QStringLiteral("dnsNotFound");
    case ProbeOutcome::dnsBogus: return QStringLiteral("dnsBogus");
    case ProbeOutcome::dnsTimeout: return QStringLiteral("dnsTimeout");
    case ProbeOutcome::timeout: return QStringLiteral("timeout");
    case ProbeOutcome::refused: return QStringLiteral("refused");
    case ProbeOutcome::reset: return QStringLiteral("reset");
    case ProbeOutcome::noRoute: return QStringLiteral("noRoute");
    case ProbeOutcome::networkError: return QStringLiteral("networkError");
    case ProbeOutcome::tlsBlocked: return QStringLiteral("tlsBlocked");
    case ProbeOutcome::certExpired: return QStringLiteral("certExpired");
    case ProbeOutcome::certHostMismatch: return QStringLiteral("certHostMismatch");
    case ProbeOutcome::certNotYetValid: return QStringLiteral("certNotYetValid");
    case ProbeOutcome::certUntrusted: return QStringLiteral("certUntrusted");
    case ProbeOutcome::httpStatus: return QStringLiteral("httpStatus");
    case ProbeOutcome::notOurs: return QStringLiteral("notOurs");
    }
    return QStringLiteral("networkError");
}

QString probeFamilyName(ProbeFamily family)
{
    switch (family) {
    case ProbeFamily::found: return QStringLiteral("found");
    case ProbeFamily::skipped: return QStringLiteral("skipped");
    case ProbeFamily::dns: return QStringLiteral("dns");
    case ProbeFamily::network: return QStringLiteral("network");
    case ProbeFamily::tls: return QStringLiteral("tls");
    case ProbeFamily::answer: return QStringLiteral("answer");
    }
    return QStringLiteral("network");
}

// A new outcome needs a case here as well as a name in probeOutcomeName; without one it counts as
// network.
ProbeFamily probeFamilyOf(ProbeOutcome outcome)
{
    switch (outcome) {
    case ProbeOutcome::ok:
        return ProbeFamily::found;
    case ProbeOutcome::skip:
        return ProbeFamily::skipped;
    case ProbeOutcome::dnsNotFound:
    case ProbeOutcome::dnsTimeout:
    case ProbeOutcome::dnsBogus:
        return ProbeFamily::dns;
    case ProbeOutcome::refused:
    case ProbeOutcome::reset:
    case ProbeOutcome::timeout:
    case ProbeOutcome::noRoute:
    case ProbeOutcome::networkError:
        return ProbeFamily::network;
    case ProbeOutcome::tlsBlocked:
    case ProbeOutcome::certExpired:
    case ProbeOutcome::certNotYetValid:
    case ProbeOutcome::certHostMismatch:
    case ProbeOutcome::certUntrusted:
        return ProbeFamily::tls;
    case ProbeOutcome::httpStatus:
    case ProbeOutcome::notOurs:
    case ProbeOutcome::badAnswer:
        return ProbeFamily::answer;
    }
    return ProbeFamily::network;
}

QString ProbeResult::toString() const
{
    // Each arg call fills its own short literal, so a percent sign in the host or the message is
    // not taken for a place marker.
    QString text = host.toString() + QLatin1Char(' ') + probeOutcomeName(outcome);
    if (status)
        text += QLatin1Char(' ') + QString::number(*status);
    text += QStringLiteral(" %1 ms").arg(wholeMillis(elapsed));
    if (!message.isEmpty())
        text += QStringLiteral(" (%1)").arg(message);
    return text;
}

// --- certificates -----------------------------------------------------------------

std::optional<CapturedCert> CapturedCert::fromCertificate(const CertificateInfo &info)
{
    // d2i_X509 advances the pointer it is given, so it gets a local one.
    const auto *data = reinterpret_cast<const unsigned char *>(info.der.constData());
    X509 *certificate = d2i_X509(nullptr, &data, long(info.der.size()));
    if (!certificate)
        return std::nullopt;
    // Both times belong to the certificate object and have to be converted before X509_free.
    const auto notBefore = asn1Time(X509_get0_notBefore(certificate));
    const auto notAfter = asn1Time(X509_get0_notAfter(certificate));
    X509_free(certificate);
    // A certificate with an unreadable validity time is dropped whole, since certificateOutcome
    // compares both ends.
    if (!notBefore || !notAfter)
        return std::nullopt;
    return CapturedCert{info.subject, *notBefore, *notAfter, subjectAltNames(info.der)};
}

bool CertCapture::capture(const CertificateInfo &info)
{
    // A later certificate for the same host replaces the earlier one. Data that cannot be parsed
    // leaves the stored entry as it was.
    if (auto certificate = CapturedCert::fromCertificate(info))
        m_certificates.insert(info.host.toLower(), *certificate);
    return false;
}

std::optional<CapturedCert> CertCapture::take(const QString &host)
{
    auto it = m_certificates.find(host.toLower());
    if (it == m_certificates.end())
        return std::nullopt;
    // Copied out before the erase, which invalidates the iterator.
    CapturedCert certificate = *it;
    m_certificates.erase(it);
    return certificate;
}

// For "*.example.com" and host "a.example.com", dot is 1 and both remainders are "example.com", so
// they match. Host "a.b.example.com" leaves "b.example.com" and does not.
bool certificateNameMatches(const QString &name, const QString &host)
{
    const QString n = name.toLower();
    const QString h = host.toLower();
    if (n == h)
        return true;
    const qsizetype dot = h.indexOf(QLatin1Char('.'));
    // The dot test matters for hosts without a dot: indexOf gives -1, mid(0) is the whole host,
    // and "*.localhost" would otherwise match "localhost".
    return n.startsWith(QStringLiteral("*.")) && dot >= 1 && h.mid(dot + 1) == n.mid(2);
}

// Meant for a certificate that has already been rejected, which is why no branch reports success.
// The dates are tested before the names, so an expired certificate for another host counts as
// expired.
ProbeOutcome certificateOutcome(const CapturedCert &certificate, const QString &host, Instant now)
{
    // Both limits are inclusive: a certificate is still in time when now equals notAfter or
    // notBefore.
    if (certificate.notAfter < now)
        return ProbeOutcome::certExpired;
    if (now < certificate.notBefore)
        return ProbeOutcome::certNotYetValid;
    QStringList names = certificate.dnsNames;
    // The subject's common name is used only when there are no alternative names. From "CN =
    // a.example, O = X" the pattern captures "a.example", stopping at the comma.
    if (names.isEmpty()) {
        static const QRegularExpression commonName(QStringLiteral("CN\\s*=\\s*([^,/]+)"));
        const auto m = commonName.match(certificate.subject);
        if (m.hasMatch())
            names << m.captured(1).trimmed();
    }
    // With no name at all there is nothing to call a mismatch.
    if (names.isEmpty())
        return ProbeOutcome::certUntrusted;
    // A matching name leaves neither the dates nor the host as the reason for the rejection, so
    // what remains is a lack of trust.
    for (const QString &name : names)
        if (certificateNameMatches(name, host))
            return ProbeOutcome::certUntrusted;
    return ProbeOutcome::certHostMismatch;
}

QStringList subjectAltNames(const QByteArray &der)
{
    // Certificate ::= SEQUENCE { tbsCertificate SEQUENCE { ..., [3] SEQUENCE OF
    // Extension } ... }, Extension ::= SEQUENCE { extnID, critical BOOLEAN
    // OPTIONAL, extnValue OCTET STRING }. The walk follows that structure:
    // the extension's identifier bytes may also stand inside a name, a key or
    // another extension's value, which say nothing about the names.
    static const QByteArray kSanOid("\x55\x1d\x11", 3);
    const auto certificate = readElement(der, 0, der.size());
    if (!isSequence(certificate))
        return {};
    const auto tbs = readElement(der, certificate->content, certificate->end());
    if (!isSequence(tbs))
        return {};
    std::optional<Element> tagged;
    // Goes through the fields of the inner sequence side by side, without entering them, until the
    // tagged one is found. A certificate without that field leaves tagged empty and gives no
    // names.
    for (qsizetype at = tbs->content; at < tbs->end() && !tagged;) {
        const auto field = readElement(der, at, tbs->end());
        if (!field)
            return {};
        if (field->tag == 0xa3)
            tagged = field;
        at = field->end();
    }
    const auto extensions = tagged ? readElement(der, tagged->content, tagged->end()) : std::nullopt;
    if (!isSequence(extensions))
        return {};
    for (qsizetype at = extensions->content; at < extensions->end();) {
        const auto extension = readElement(der, at, extensions->end());
        if (!isSequence(extension))
            return {};
        // Advanced before the identifier is compared, so that the continue below moves on to the
        // next extension instead of reading this one again.
        at = extension->end();
        auto part = readElement(der, extension->content, extension->end());
        if (!part || part->tag != 0x06)
            return {};
        if (der.mid(part->content, part->length) != kSanOid)
            continue;
        part = readElement(der, part->end(), extension->end());
        // The critical flag is optional; when it is there, the value is the element after it.
        if (part && part->tag == 0x01)
            part = readElement(der, part->end(), extension->end());
        if (!part || part->tag != 0x04)
            return {};
        const auto sequence = readElement(der, part->content, part->end());
        if (!isSequence(sequence))
            return {};
        QStringList names;
        for (qsizetype n = sequence->content; n < sequence->end();) {
            const auto name = readElement(der, n, sequence->end());
            // A malformed entry ends the list, and the names read before it are kept.
            if (!name)
                break;
            // Tag 0x82 marks a DNS name. Other kinds, such as IP addresses or e-mail addresses,
            // are passed over.
            if (name->tag == 0x82)
                names << QString::fromLatin1(der.mid(name->content, name->length));
            n = name->end();
        }
        return names;
    }
    return {};
}

// --- classification ------------------------------------------------------------------

bool isBogusAddress(const QHostAddress &given)
{
    QHostAddress address = given;
    bool mapped = false;
    // The flag is also set for a plain IPv4 address, where the conversion below changes nothing.
    const quint32 v4 = given.toIPv4Address(&mapped);
    if (mapped)
        address = QHostAddress(v4); // "::ffff:192.168.1.1" is 192.168.1.1
    if (address.isLoopback() || address.isLinkLocal() || address.isMulticast())
        return true;
    if (address.protocol() == QAbstractSocket::IPv4Protocol) {
        const quint32 ip = address.toIPv4Address();
        const quint32 a = ip >> 24;
        const quint32 b = (ip >> 16) & 0xFF;
        return a == 0 || a == 10 || (a == 172 && b >= 16 && b <= 31) || (a == 192 && b == 168)
            || (a == 100 && b >= 64 && b <= 127);
    }
    if (address.protocol() == QAbstractSocket::IPv6Protocol) {
        const Q_IPV6ADDR bytes = address.toIPv6Address();
        bool zero = true;
        for (quint8 byte : bytes.c)
            zero = zero && byte == 0;
        // The unspecified address "::" and the unique local range fc00::/7, whose first byte is
        // 0xfc or 0xfd.
        return zero || bytes.c[0] == 0xfc || bytes.c[0] == 0xfd;
    }
    return false;
}

// Rethrows the error to select a handler by its type, so error must hold an exception: rethrowing
// a null pointer is undefined. The handlers are tried in order, which makes their sequence part of
// the result.
ProbeClassification classifyProbeError(std::exception_ptr error, const std::optional<CapturedCert> &certificate,
                                       const QString &host, Instant now)
{
    try {
        std::rethrow_exception(error);
    } catch (const TimeoutError &) {
        return {ProbeOutcome::timeout, std::nullopt};
    } catch (const ApiStatusException &e) {
        return {ProbeOutcome::httpStatus, e.status()};
    } catch (const ApiParseException &e) {
        return {api::envelopeErrorReason(e) ? ProbeOutcome::notOurs : ProbeOutcome::badAnswer, std::nullopt};
    } catch (const ApiHttpException &) {
        return {ProbeOutcome::badAnswer, std::nullopt};
    } catch (const ApiTransportException &e) {
        // The transport's own timeout carries no cause.
        if (!e.cause())
            return {ProbeOutcome::timeout, std::nullopt};
        // Classifies the wrapped error by the same rules. The certificate and host are passed
        // along because the cause may be a TLS failure.
        return classifyProbeError(e.cause(), certificate, host, now);
    } catch (const HttpError &e) {
        switch (e.kind()) {
        case HttpFailure::timeout:
            return {ProbeOutcome::timeout, std::nullopt};
        case HttpFailure::dnsFailed:
            return {ProbeOutcome::dnsNotFound, std::nullopt};
        case HttpFailure::tlsFailed:
        case HttpFailure::certificateRejected:
            // Without a captured certificate the handshake broke before there was one to judge, or
            // it could not be parsed, so the outcome is tlsBlocked.
            return {certificate ? certificateOutcome(*certificate, host, now) : ProbeOutcome::tlsBlocked, std::nullopt};
        default: {
            // Zero means no system error, and strerror would still return a text for it, so the
            // message stays empty and the detail alone is searched.
            const QString osMessage = e.osErrno != 0 ? QString::fromLocal8Bit(std::strerror(e.osErrno)) : QString();
            return {classifySocketError(e.osErrno, osMessage, e.detail()), std::nullopt};
        }
        }
    } catch (const SocketError &e) {
        return {classifySocketError(e.osErrno(), e.osMessage(), e.message()), std::nullopt};
    } catch (const std::exception &e) {
        // Last resort for other exception types. "Handshake" is looked for first, so a reset
        // during a handshake counts as tlsBlocked rather than reset.
        const QString text = describeError(e).toLower();
        if (text.contains(QStringLiteral("handshake")))
            return {ProbeOutcome::tlsBlocked, std::nullopt};
        if (text.contains(QStringLiteral("reset")))
            return {ProbeOutcome::reset, std::nullopt};
        if (text.contains(QStringLiteral("refused")))
            return {ProbeOutcome::refused, std::nullopt};
    }
    return {ProbeOutcome::networkError, std::nullopt};
}

// --- ProbeClient ------------------------------------------------------------------------

QUrl ProbeClient::placeholderHost()
{
    // The top-level name "invalid" is reserved by standard and does not resolve in the public DNS.
    return QUrl(QStringLiteral("https://probe.invalid"));
}

// The order matters: the options move into the state first and are read from there, the clock is
// set before the objects that take a reference to it, and each layer is handed the one built
// before it.
ProbeClient::ProbeClient(api::FleetKey fleetKey, api::ClientIdentity identity, Options options)
    : m_state(std::make_shared<State>())
{
    State &s = *m_state;
    s.options = std::move(options);
    s.clock = s.options.clock ? s.options.clock : &systemClock();
    s.capture = std::make_shared<CertCapture>();
    if (!s.options.systemResolver)
        s.options.systemResolver = systemResolver();
    ApiHttpTransport::Options http;
    http.connector = s.options.connector;
    http.routeKey = s.options.routeKey;
    http.tunnelUp = s.options.tunnelUp;
    http.onBypass = s.options.onBypass;
    http.connectionTimeout = kConnectionTimeout;
    // The hook holds the capture weakly, so the transport does not keep it alive. Once the capture
    // is gone, the hook still answers false and the certificate stays rejected.
    std::weak_ptr<CertCapture> capture = s.capture;
    http.certificateHook = [capture](const CertificateInfo &info) {
        const auto c = capture.lock();
        return c ? c->capture(info) : false;
    };
    http.caFile = s.options.caFile;
    s.http = std::make_shared<ApiHttpTransport>(std::move(http));
    s.hpke = std::make_shared<api::HpkeTransport>(s.http, std::move(fleetKey), std::move(identity), s.options.deviceId,
                                                  *s.clock);
    s.api = std::make_unique<api::ApiClient>(api::BaseServerList({placeholderHost()}), s.hpke,
                                             api::ApiClient::CallObserver(), api::ApiClient::BaseHook(),
                                             api::ApiClient::BaseFailedHook(), *s.clock);
}

void ProbeClient::close() { m_state->http->close(); }

QCoro::Task<ProbeResult> ProbeClient::probe(QUrl url)
{
    // Hands over a shared pointer rather than this, so the coroutine can go on after the client
    // has been destroyed.
    return run(m_state, std::move(url));
}

// With a tunnel up and a connector present, the lookup goes around the tunnel first and falls back
// to the system resolver. Answers found on that path are not put into the cache.
QCoro::Task<QList<QHostAddress>> ProbeClient::resolveName(std::shared_ptr<State> state, QString host)
{
    const Options &o = state->options;
    // Without a tunnelUp callback the tunnel counts as down.
    if (o.connector && o.tunnelUp && o.tunnelUp()) {
        // The error is kept for after the handler, because co_await is not allowed inside one.
        std::exception_ptr kept;
        bool unavailable = false;
        try {
            co_return co_await o.connector->lookup(host);
        } catch (const BypassFailed &e) {
            kept = e.cause();
        } catch (const BypassUnavailable &) {
            kept = std::current_exception();
            unavailable = true;
        } catch (const std::exception &) {
            kept = std::current_exception();
        }
        try {
            co_return co_await o.systemResolver(host);
        } catch (const std::exception &) {
            // If the way around was unavailable, the system resolver's error is the telling one
            // and goes out. Otherwise it is swallowed and the connector's own error is rethrown
            // below.
            if (unavailable)
                throw;
        }
        std::rethrow_exception(kept);
    }
    // While no tunnel is up the system resolver answers outside one: what it
    // says is what connections around a later tunnel may use.
    const QList<QHostAddress> addresses = co_await o.systemResolver(host);
    // An empty answer is passed on as well. The cache pointer is used without a test, so the
    // options must set it.
    o.cache->put(host, addresses);
    co_return addresses;
}

QCoro::Task<ProbeResult> ProbeClient::run(std::shared_ptr<State> state, QUrl url)
{
    Clock &clock = *state->clock;
    const MonotonicTime started = clock.monotonicNow();
    const QString host = url.host();
    // Reads the clock at the moment it is called, so elapsed covers all steps up to that return.
    // It refers to locals of this coroutine and must not outlive it.
    const auto result = [&](ProbeOutcome outcome, QString message = {}) {
        ProbeResult r;
        r.host = url;
        r.outcome = outcome;
        r.elapsed = clock.monotonicNow() - started;
        r.message = std::move(message);
        return r;
    };

    // 2. The name step, for names only.
    QHostAddress literal;
    if (host.toLower() != QStringLiteral("localhost") && !literal.setAddress(host)) {
        std::optional<ProbeOutcome> early;
        QString message;
        try {
            // The lookup gets its own reference to the state and does not depend on this
            // coroutine's copy.
            const auto lookup = SharedFuture<QList<QHostAddress>>::fromTask(resolveName(state, host));
            const QList<QHostAddress> addresses = co_await withTimeout(lookup, state->options.lookupLimit, clock);
            // Tested first because all_of is true for an empty list, which would turn "no address"
            // into dnsBogus. One public address among private ones is enough to go on to the ping.
            if (addresses.isEmpty())
                early = ProbeOutcome::dnsNotFound;
            else if (std::all_of(addresses.begin(), addresses.end(), isBogusAddress))
                early = ProbeOutcome::dnsBogus;
        } catch (const TimeoutError &) {
            // A slow lookup has its own outcome here; the same exception type from the ping gives
            // timeout instead.
            early = ProbeOutcome::dnsTimeout;
        } catch (const SocketError &e) {
            early = ProbeOutcome::dnsNotFound;
            message = e.message();
        } catch (const HttpError &e) {
            early = ProbeOutcome::dnsNotFound;
            message = e.detail();
        }
        if (early)
            co_return result(*early, message);
    }

    // 3. The ping.
    std::exception_ptr failure;
    try {
        const auto ping = SharedFuture<api::PingAnswer>::fromTask(state->api->ping(url));
        const api::PingAnswer answer = co_await withTimeout(ping, state->options.pingLimit, clock);
        // ok wins over skip when both are set; with neither, the answer is unusable.
        ProbeResult r = result(answer.ok ? ProbeOutcome::ok : answer.skip ? ProbeOutcome::skip : ProbeOutcome::badAnswer);
        // A server time of 12:00:05 against a local 12:00:00 gives +5 s. The answer's travel time
        // is part of the difference.
        r.clockOffset = answer.t - clock.now();
        r.via = answer.via;
        r.ip = answer.ip;
        co_return r;
    } catch (const std::exception &) {
        failure = std::current_exception();
    }

    // 4. Why not.
    const std::optional<CapturedCert> certificate = state->capture->take(host);
    const ProbeClassification c = classifyProbeError(failure, certificate, host, clock.now());
    ProbeResult r = result(c.outcome, api::describeApiError(failure));
    r.status = c.status;
    co_return r;
}

} // namespace lumaris::app
