#pragma once
// The sealed envelope every API call travels in: the inner request record, the
// envelope header, sealing to the fleet key (HPKE mode_psk, AES-256-GCM), and
// opening the answer with its own key derived from the request's exporter.

#include "hpke.h"
#include "identity.h"

#include <QByteArray>
#include <QMap>
#include <QString>

#include <optional>

namespace lumaris::api {

// Limits of one exchange.
constexpr int kMaxMethodChars = 16;
constexpr int kMaxPathChars = 4096;
constexpr int kMaxDeviceIdChars = 8192;
constexpr qsizetype kMaxRequestBody = 65536;
// 32 MiB of frame plus 16 bytes of slack for the frame's own fields.
constexpr qsizetype kMaxResponsePlaintext = 0x2000010;
constexpr qsizetype kResponseSaltLength = 32;
constexpr qsizetype kMinResponseEnvelope = kResponseSaltLength + kAeadTagLength;
// The largest answer envelope that can hold an acceptable frame: reading an
// answer stops once it passes this.
constexpr qsizetype kMaxResponseEnvelope = kResponseSaltLength + kMaxResponsePlaintext + kAeadTagLength;

constexpr quint8 kFormWithoutDevice = 1;
constexpr quint8 kFormWithDevice = 2;

// One endpoint request as the endpoint operations build it.
struct ApiRequest {
    QString method;
    QString path;
    QMap<QString, QString> query;
    std::optional<QByteArray> body;
};

// The answer of one sealed exchange: the inner status and body.
struct InnerResponse {
    int status = 0;
    QByteArray body;
};

// The plaintext that is sealed. The constructor checks its arguments (in the
// order device, method, path, body) and raises ArgumentError; a bad device id
// is shown as "<redacted>", never itself.
class InnerRequest {
public:
    InnerRequest(QString method, QString path, QByteArray body, std::optional<QString> deviceId);

    const QString &method() const { return m_method; }
    const QString &path() const { return m_path; }
    const QByteArray &body() const { return m_body; }
    const std::optional<QString> &deviceId() const { return m_deviceId; }

    // The wire record: form, method, path, body and (form 2) the device id.
    QByteArray encode() const;

private:
    QString m_method;
    QString m_path;
    QByteArray m_body;
    std::optional<QString> m_deviceId;
};

// The inner path of a request: the path, and "?" with the encoded query when
// the query map is not empty ("/v1/c/<session>/DE?restart=1").
QString innerPathOf(const ApiRequest &request);

// Key id, suite ids, platform, OS and version: the envelope's first bytes, the
// psk_id, and the request's associated data.
QByteArray envelopeHeader(const FleetKey &fleetKey, const ClientIdentity &identity);

// "lumaris/1 request" 0x00 header
QByteArray requestInfo(const QByteArray &header);

// The sender's side of one exchange. Its secrets are overwritten when the last
// copy of them goes, whichever way the exchange ended: an opened answer, a
// time-out, a reset connection or a rejected envelope alike.
struct HpkeSenderContext {
    QByteArray enc;
    QByteArray key;
    QByteArray baseNonce;
    QByteArray exporterSecret;

    HpkeSenderContext() = default;
    HpkeSenderContext(QByteArray enc, QByteArray key, QByteArray baseNonce, QByteArray exporterSecret)
        : enc(std::move(enc)), key(std::move(key)), baseNonce(std::move(baseNonce)),
          exporterSecret(std::move(exporterSecret))
    {
    }
    HpkeSenderContext(const HpkeSenderContext &) = default;
    HpkeSenderContext(HpkeSenderContext &&) = default;
    // Assigning would drop the secrets held without overwriting them.
    HpkeSenderContext &operator=(const HpkeSenderContext &) = delete;
    HpkeSenderContext &operator=(HpkeSenderContext &&) = delete;
    ~HpkeSenderContext();
};

// An envelope and the context that sealed it, kept until its answer is opened.
struct SealedRequest {
    QByteArray envelope;
    HpkeSenderContext context;
};

// Seals the encoded request. The ephemeral key comes from the secure random
// source; tests may hand one in.
SealedRequest sealRequest(const FleetKey &fleetKey, const ClientIdentity &identity, const InnerRequest &request,
                          const std::optional<QByteArray> &ephemeralPrivateKey = std::nullopt);

// The answer's AEAD key and nonce: exported secret "lumaris/1 response",
// HKDF-Extract with salt enc || salt part, then plain expansions "key" and "nonce".
struct ResponseKey {
    QByteArray key;
    QByteArray nonce;
};
ResponseKey deriveResponseKey(const QByteArray &exporterSecret, const QByteArray &enc, const QByteArray &saltPart);

// The opened answer.
struct ResponseFrame {
    quint8 version = 1;
    int status = 0;
    QString reason;
    QByteArray body;
};

// Opens an answer envelope; every fault is an ApiParseException with an empty path.
ResponseFrame openResponse(const SealedRequest &sealed, const QByteArray &answer);
ResponseFrame parseResponseFrame(const QByteArray &plaintext);
// The frame record (the serving side writes it).
QByteArray encodeResponseFrame(int status, const QByteArray &reason, const QByteArray &body, quint8 version = 1);

} // namespace lumaris::api
