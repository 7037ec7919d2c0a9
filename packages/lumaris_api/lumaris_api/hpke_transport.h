#pragma once
// One sealed exchange with one base server: seal the request, POST it to
// "/1/x", open the answer. No failover, no status mapping, no JSON.

#include "envelope.h"

#include <lumaris_base/clock.h>
#include <lumaris_base/http_client.h>

#include <QCoro/QCoroTask>
#include <QUrl>

#include <functional>
#include <memory>
#include <optional>

namespace lumaris::api {

// The outer answer of one envelope POST.
struct PostResult {
    int status = 0;
    QByteArray body;
};

// Carries envelope POSTs. Transport failures raise lumaris::HttpError (whose
// requestSent() tells whether the envelope may have reached the server); an
// answer body passing maxResponseBytes is refused while it is read
// (HttpFailure::tooLarge). Only a 200 answer has a body worth reading: any
// other outer status is decided on the status line, its body left unread
// (PostResult::body empty). An envelope that is not `repeatable` (its inner
// request files something) must reach the server at most once: it never
// rides a reused connection, which the HTTP client would silently resend it
// over when that connection closes without an answer.
class EnvelopePoster {
public:
    virtual ~EnvelopePoster() = default;
    virtual QCoro::Task<PostResult> post(QUrl url, QByteArray envelope, Duration timeout, qint64 maxResponseBytes,
                                         bool repeatable) = 0;
};

// The HTTP request that carries one envelope, as every poster sends it: both
// headers, `timeout` for the head and again for the body, the answer capped
// at `maxResponseBytes` and read only for a 200, and a fresh connection
// unless the envelope is `repeatable`.
HttpRequest envelopeRequest(QUrl url, QByteArray envelope, Duration timeout, qint64 maxResponseBytes, bool repeatable);

// The poster over the plain HTTP client (the bypass transport wraps it later).
class HttpEnvelopePoster final : public EnvelopePoster {
public:
    explicit HttpEnvelopePoster(std::shared_ptr<HttpClient> client) : m_client(std::move(client)) {}
    QCoro::Task<PostResult> post(QUrl url, QByteArray envelope, Duration timeout, qint64 maxResponseBytes,
                                 bool repeatable) override;

private:
    std::shared_ptr<HttpClient> m_client;
};

// Gives the current device id's wire text, or none.
using DeviceIdProvider = std::function<std::optional<QString>()>;

class HpkeTransport {
public:
    static constexpr Duration kTimeout = std::chrono::seconds(8);
    // Reading an answer stops once it passes this many bytes.
    static constexpr qint64 kMaxAnswerBytes = kMaxResponseEnvelope;

    HpkeTransport(std::shared_ptr<EnvelopePoster> poster, FleetKey fleetKey, ClientIdentity identity,
                  DeviceIdProvider deviceId, Clock &clock = systemClock(), Duration timeout = kTimeout);

    // One sealed exchange. Raises ApiTransportException, ApiStatusException,
    // ApiParseException, or the ArgumentErrors of the request (before sending).
    QCoro::Task<InnerResponse> send(QUrl base, ApiRequest request) const;

    const FleetKey &fleetKey() const { return m_fleetKey; }
    const ClientIdentity &identity() const { return m_identity; }

private:
    std::shared_ptr<EnvelopePoster> m_poster;
    FleetKey m_fleetKey;
    ClientIdentity m_identity;
    DeviceIdProvider m_deviceId;
    Clock *m_clock;
    Duration m_timeout;
};

// The URL an envelope goes to: the base with its path replaced by "/1/x".
QUrl envelopeUrl(const QUrl &base);

} // namespace lumaris::api
