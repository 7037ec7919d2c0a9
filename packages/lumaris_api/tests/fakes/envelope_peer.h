#pragma once
// The serving side of the envelope, just enough for the client's tests: opens
// a request envelope with the development fleet key and seals an answer.

#include <lumaris_api/envelope.h>
#include <lumaris_api/hpke_transport.h>

#include <functional>
#include <optional>

namespace lumaris::api::testing {

// The development fleet (RFC 9180 A.1.2 recipient key) and pre-shared key.
inline QByteArray devPrivateKey()
{
    return QByteArray::fromHex("c5eb01eb457fe6c6f57577c5413b931550a162c71a03ac8d196babbd4e5ce0fd");
}
inline QString devPsk() { return QStringLiteral("00112233445566778899aabbccddeeff"); }
inline FleetKey devFleetKey() { return FleetKey(1, x25519PublicKey(devPrivateKey())); }
inline ClientIdentity devIdentity() { return ClientIdentity(ClientPlatform::app, ClientOs::win, QStringLiteral("0.1.12"), devPsk()); }

struct OpenedRequest {
    QByteArray header;
    quint8 form = 0;
    QString method;
    QString path;
    QByteArray body;
    std::optional<QString> deviceId;
    QByteArray plaintext;
    QByteArray enc;
    // The request's secrets as the server derives them; overwritten when the
    // last copy goes, so that a memory scan sees only the client's own.
    QByteArray key;
    QByteArray exporterSecret;

    OpenedRequest() = default;
    OpenedRequest(const OpenedRequest &) = default;
    OpenedRequest(OpenedRequest &&) = default;
    OpenedRequest &operator=(const OpenedRequest &) = default;
    OpenedRequest &operator=(OpenedRequest &&) = default;
    ~OpenedRequest();
};

// Opens a request envelope; gives none when it does not open.
std::optional<OpenedRequest> openRequest(const QByteArray &envelope);
// Seals a frame as the answer to an opened request.
QByteArray sealAnswer(const OpenedRequest &request, const QByteArray &frame);

// A poster that answers in memory: the handler sees the opened request and
// gives the outer answer; it may also throw (HttpError) to play a transport failure.
class FakePoster final : public EnvelopePoster {
public:
    using Handler = std::function<PostResult(const OpenedRequest &)>;
    explicit FakePoster(Handler handler) : m_handler(std::move(handler)) {}
    QCoro::Task<PostResult> post(QUrl url, QByteArray envelope, Duration timeout, qint64 maxResponseBytes,
                                 bool repeatable) override;

    int posts = 0;
    QUrl lastUrl;
    qint64 lastMaxBytes = 0;
    std::optional<bool> lastRepeatable;

private:
    Handler m_handler;
};

// An answer with a well-formed frame.
inline PostResult frameAnswer(const OpenedRequest &r, int status, const QByteArray &body,
                              const QByteArray &reason = "OK")
{
    return PostResult{200, sealAnswer(r, encodeResponseFrame(status, reason, body))};
}

} // namespace lumaris::api::testing
