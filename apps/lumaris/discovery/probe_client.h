#pragma once
// Does this base server answer the API genuinely from here, and if not, why
// not? One probe resolves the server's name (refusing answers that all
// point into private or special address space), sends the sealed ping to
// that one server through a dedicated API client, and turns every failure
// into one outcome: DNS, a network failure by its error number, TLS
// interception told apart by the certificate that was presented, an answer
// that is not this API's, or a ping that asks not to be used.

#include "bypass/api_http_transport.h"
#include "bypass/bypass_connector.h"
#include "bypass/dns_over_https.h"

#include <lumaris_api/api_client.h>
#include <lumaris_api/identity.h>
#include <lumaris_base/clock.h>
#include <lumaris_base/http_client.h>

#include <QHash>
#include <QHostAddress>
#include <QStringList>
#include <QUrl>

#include <exception>
#include <memory>
#include <optional>

namespace lumaris::app {

enum class ProbeOutcome {
    ok,
    skip,
    badAnswer,
    dnsNotFound,
    dnsBogus,
    dnsTimeout,
    timeout,
    refused,
    reset,
    noRoute,
    networkError,
    tlsBlocked,
    certExpired,
    certHostMismatch,
    certNotYetValid,
    certUntrusted,
    httpStatus,
    notOurs,
};
QString probeOutcomeName(ProbeOutcome outcome);

// How the base-search view groups outcomes for its hints.
enum class ProbeFamily { found, skipped, dns, network, tls, answer };
QString probeFamilyName(ProbeFamily family);
ProbeFamily probeFamilyOf(ProbeOutcome outcome);

struct ProbeResult {
    QUrl host;
    ProbeOutcome outcome = ProbeOutcome::networkError;
    Duration elapsed{0};
    QString message;
    std::optional<int> status;
    // The server's clock minus ours when the answer came (positive: it is ahead).
    std::optional<Duration> clockOffset;
    std::optional<api::PingVia> via;
    std::optional<QString> ip;

    // "<host> <outcome>[ <status>] <ms> ms[ (<message>)]"
    QString toString() const;
};

// What a rejected TLS handshake showed.
struct CapturedCert {
    QString subject;
    Instant notBefore;
    Instant notAfter;
    QStringList dnsNames;

    // None when the DER is no certificate.
    static std::optional<CapturedCert> fromCertificate(const CertificateInfo &info);
};

// The certificates of rejected handshakes by lower-case host name, until a
// failed probe of that host takes its entry.
class CertCapture {
public:
    // Stores the certificate under the host and answers false: it stays rejected.
    bool capture(const CertificateInfo &info);
    std::optional<CapturedCert> take(const QString &host);

private:
    QHash<QString, CapturedCert> m_certificates;
};

struct ProbeClassification {
    ProbeOutcome outcome = ProbeOutcome::networkError;
    std::optional<int> status;
};

// The outcome of a failed ping (first match wins: timeouts, statuses,
// envelope and answer faults, the transport's cause, TLS by the captured
// certificate, socket errors by number and text, then the error's text).
ProbeClassification classifyProbeError(std::exception_ptr error, const std::optional<CapturedCert> &certificate,
                                       const QString &host, Instant now);
// The outcome of a rejected certificate: expired, not yet valid, names other
// hosts, or untrusted.
ProbeOutcome certificateOutcome(const CapturedCert &certificate, const QString &host, Instant now);
// Case-insensitive; "*.<domain>" stands for exactly one leftmost label.
bool certificateNameMatches(const QString &name, const QString &host);
// Not a public internet address (an IPv4-mapped IPv6 address counts as its IPv4 address).
bool isBogusAddress(const QHostAddress &address);
// The dNSName entries of a DER certificate's subjectAltName extension, by a
// bounded walk of its structure that never reads past the bytes; malformed
// data gives none.
QStringList subjectAltNames(const QByteArray &der);

class ProbeClient {
public:
    static constexpr Duration kLookupLimit = std::chrono::seconds(4);
    static constexpr Duration kPingLimit = std::chrono::seconds(8);
    static constexpr Duration kConnectionTimeout = std::chrono::seconds(6);
    // The probe API client's only host: never contacted, every ping names its server.
    static QUrl placeholderHost();

    struct Options {
        api::DeviceIdProvider deviceId;
        DnsCache *cache = nullptr;             // required
        BypassConnector *connector = nullptr;  // none: no way around a tunnel
        ApiHttpTransport::RouteKey routeKey;
        ApiHttpTransport::TunnelUp tunnelUp;
        ApiHttpTransport::OnBypass onBypass;
        SystemResolver systemResolver;          // none: the system's
        QString caFile;                         // extra trust anchors (tests)
        Clock *clock = nullptr;                 // none: the system clock
        Duration lookupLimit = kLookupLimit;
        Duration pingLimit = kPingLimit;
    };

    ProbeClient(api::FleetKey fleetKey, api::ClientIdentity identity, Options options);
    ProbeClient(const ProbeClient &) = delete;
    ProbeClient &operator=(const ProbeClient &) = delete;

    // Never fails for network, TLS or answer errors; only an unexpected
    // error of the name lookup escapes.
    QCoro::Task<ProbeResult> probe(QUrl url);

    // Ends the probes under way and refuses new ones (the app quits).
    void close();

    api::ApiClient &api() { return *m_state->api; }
    CertCapture &certificates() { return *m_state->capture; }

private:
    // Shared with the probes under way, which may outlive the client.
    struct State {
        Options options;
        Clock *clock = nullptr;
        std::shared_ptr<CertCapture> capture;
        std::shared_ptr<ApiHttpTransport> http;
        std::shared_ptr<api::HpkeTransport> hpke;
        std::unique_ptr<api::ApiClient> api;
    };
    static QCoro::Task<ProbeResult> run(std::shared_ptr<State> state, QUrl url);
    static QCoro::Task<QList<QHostAddress>> resolveName(std::shared_ptr<State> state, QString host);

    std::shared_ptr<State> m_state;
};

} // namespace lumaris::app
