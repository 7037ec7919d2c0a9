#include "envelope.h"

#include "api_errors.h"

#include <lumaris_base/errors.h>
#include <lumaris_base/log.h>

#include <QRegularExpression>
#include <QUrl>

namespace lumaris::api {
namespace {

const Logger kEnvelopeLog(QStringLiteral("lumaris_api.hpke"));

const QByteArray kRequestLabel = QByteArrayLiteral("lumaris/1 request");
const QByteArray kResponseExporterContext = QByteArrayLiteral("lumaris/1 response");

void putU8(QByteArray &out, quint32 v) { out.append(char(v & 0xff)); }
void putU16(QByteArray &out, quint32 v)
{
    out.append(char((v >> 8) & 0xff));
    out.append(char(v & 0xff));
}
void putU32(QByteArray &out, quint32 v)
{
    putU16(out, v >> 16);
    putU16(out, v & 0xffff);
}

// A short text with a one-byte length in the header.
void putShortText(QByteArray &out, const QString &text, const char *name)
{
    const QByteArray bytes = text.toUtf8();
    if (bytes.size() > 255)
        throw ArgumentError(QString::fromLatin1(name), QStringLiteral("longer than 255 bytes"), text);
    putU8(out, quint32(bytes.size()));
    out.append(bytes);
}

class FrameCursor {
public:
    explicit FrameCursor(const QByteArray &data) : m_data(data) {}
    quint32 read(int width)
    {
        need(width);
        quint32 v = 0;
        for (int i = 0; i < width; ++i)
            v = (v << 8) | quint8(m_data[m_pos + i]);
        m_pos += width;
        return v;
    }
    QByteArray bytes(qsizetype n)
    {
        need(n);
        QByteArray out = m_data.mid(m_pos, n);
        m_pos += n;
        return out;
    }
    bool atEnd() const { return m_pos == m_data.size(); }

private:
    void need(qsizetype n) const
    {
        if (n > m_data.size() - m_pos)
            throw ApiParseException(QStringLiteral("truncated frame"));
    }
    const QByteArray &m_data;
    qsizetype m_pos = 0;
};

} // namespace

InnerRequest::InnerRequest(QString method, QString path, QByteArray body, std::optional<QString> deviceId)
    : m_method(std::move(method)), m_path(std::move(path)), m_body(std::move(body)), m_deviceId(std::move(deviceId))
{
    static const QRegularExpression devicePattern(
        QRegularExpression::anchoredPattern(QStringLiteral("(android|dc|hw|mg):[A-Za-z0-9+/=_-]{8,}")));
    if (m_deviceId && (m_deviceId->size() > kMaxDeviceIdChars || !devicePattern.match(*m_deviceId).hasMatch()))
        throw ArgumentError(QStringLiteral("device"), QStringLiteral("invalid device id"), QStringLiteral("<redacted>"));
    if (m_method.isEmpty() || m_method.size() > kMaxMethodChars)
        throw ArgumentError(QStringLiteral("method"), QString(), m_method);
    if (m_path.isEmpty() || m_path.size() > kMaxPathChars || !m_path.startsWith(QLatin1Char('/')))
        throw ArgumentError(QStringLiteral("path"), QStringLiteral("must be an absolute path"), m_path);
    if (m_body.size() > kMaxRequestBody)
        throw ArgumentError(QStringLiteral("body"), QStringLiteral("exceeds 65536"), qint64(m_body.size()));
}

QByteArray InnerRequest::encode() const
{
    const QByteArray method = m_method.toUtf8();
    const QByteArray path = m_path.toUtf8();
    // The constructor's character limits keep these within their fields
    // (16 characters are at most 64 UTF-8 bytes; 4096 at most 16384).
    QByteArray out;
    out.reserve(1 + 1 + method.size() + 2 + path.size() + 4 + m_body.size() + (m_deviceId ? 2 + m_deviceId->size() : 0));
    putU8(out, m_deviceId ? kFormWithDevice : kFormWithoutDevice);
    putU8(out, quint32(method.size()));
    out.append(method);
    putU16(out, quint32(path.size()));
    out.append(path);
    putU32(out, quint32(m_body.size()));
    out.append(m_body);
    if (m_deviceId) {
        const QByteArray id = m_deviceId->toUtf8();
        putU16(out, quint32(id.size()));
        out.append(id);
    }
    return out;
}

QString innerPathOf(const ApiRequest &request)
{
    // Keep the path's own structure; only characters that cannot stand in a
    // path are escaped.
    QString path = QString::fromLatin1(QUrl::toPercentEncoding(request.path, "/:@!$&'()*+,;=-._~"));
    if (request.query.isEmpty())
        return path;
    QStringList pairs;
    for (auto it = request.query.cbegin(); it != request.query.cend(); ++it)
        pairs << QString::fromLatin1(QUrl::toPercentEncoding(it.key()) + '=' + QUrl::toPercentEncoding(it.value()));
    return path + QLatin1Char('?') + pairs.join(QLatin1Char('&'));
}

QByteArray envelopeHeader(const FleetKey &fleetKey, const ClientIdentity &identity)
{
    QByteArray out;
    putU8(out, quint32(fleetKey.id()));
    putU16(out, kKemX25519Sha256);
    putU16(out, kKdfHkdfSha256);
    putU16(out, kAeadAes256Gcm);
    putShortText(out, clientPlatformName(identity.platform()), "platform");
    putShortText(out, clientOsName(identity.os()), "os");
    putShortText(out, identity.version(), "version");
    return out;
}

QByteArray requestInfo(const QByteArray &header)
{
    return kRequestLabel + '\0' + header;
}

SealedRequest sealRequest(const FleetKey &fleetKey, const ClientIdentity &identity, const InnerRequest &request,
                          const std::optional<QByteArray> &ephemeralPrivateKey)
{
    const QByteArray header = envelopeHeader(fleetKey, identity);
    // The key is the text's 32 character bytes, not their hex value.
    QByteArray psk = identity.pskHex().toUtf8();
    auto encap = hpkeEncap(fleetKey.publicKey(), ephemeralPrivateKey);
    HpkeContext ctx = hpkeKeySchedule(HpkeSuite{}, kModePsk, encap.sharedSecret, requestInfo(header), psk, header);
    wipe(psk);
    wipe(encap.sharedSecret);
    QByteArray plaintext = request.encode();
    const QByteArray sealed = ctx.seal(header, plaintext);
    wipe(plaintext);

    return SealedRequest{header + encap.enc + sealed,
                         HpkeSenderContext(encap.enc, ctx.key(), ctx.baseNonce(), ctx.exporterSecret())};
}

HpkeSenderContext::~HpkeSenderContext()
{
    wipe(key);
    wipe(baseNonce);
    wipe(exporterSecret);
}

ResponseKey deriveResponseKey(const QByteArray &exporterSecret, const QByteArray &enc, const QByteArray &saltPart)
{
    const HpkeContext exporter(HpkeSuite{}, {}, {}, exporterSecret);
    QByteArray exported = exporter.exportSecret(kResponseExporterContext, 32);
    QByteArray prk = hkdfExtract(enc + saltPart, exported);
    ResponseKey out{hkdfExpand(prk, QByteArrayLiteral("key"), 32), hkdfExpand(prk, QByteArrayLiteral("nonce"), 12)};
    wipe(exported);
    wipe(prk);
    return out;
}

ResponseFrame openResponse(const SealedRequest &sealed, const QByteArray &answer)
{
    if (answer.size() < kMinResponseEnvelope)
        throw ApiParseException(QStringLiteral("response envelope too short"));
    // An answer that cannot hold an acceptable frame is refused before any work.
    if (answer.size() > kMaxResponseEnvelope)
        throw ApiParseException(QStringLiteral("response too large"));
    ResponseKey rk = deriveResponseKey(sealed.context.exporterSecret, sealed.context.enc,
                                       answer.left(kResponseSaltLength));
    auto plaintext = aeadOpen(kAeadAes256Gcm, rk.key, rk.nonce, {}, answer.mid(kResponseSaltLength));
    wipe(rk.key);
    if (!plaintext) {
        kEnvelopeLog.warning(QStringLiteral("response envelope failed authentication (%1 bytes)").arg(answer.size()));
        throw ApiParseException(QStringLiteral("response envelope failed authentication"));
    }
    if (plaintext->size() > kMaxResponsePlaintext)
        throw ApiParseException(QStringLiteral("response too large"));
    return parseResponseFrame(*plaintext);
}

ResponseFrame parseResponseFrame(const QByteArray &plaintext)
{
    FrameCursor in(plaintext);
    ResponseFrame frame;
    frame.version = quint8(in.read(1));
    if (frame.version != 1)
        throw ApiParseException(QStringLiteral("frame version"));
    frame.status = int(in.read(2));
    const QByteArray reason = in.bytes(in.read(1));
    frame.body = in.bytes(qsizetype(in.read(4)));
    if (!in.atEnd() || frame.status < 100 || frame.status > 999)
        throw ApiParseException(QStringLiteral("malformed response frame"));
    for (char c : reason) {
        if (quint8(c) > 127)
            throw ApiParseException(QStringLiteral("malformed response frame"));
    }
    frame.reason = QString::fromLatin1(reason);
    return frame;
}

QByteArray encodeResponseFrame(int status, const QByteArray &reason, const QByteArray &body, quint8 version)
{
    QByteArray out;
    out.reserve(1 + 2 + 1 + reason.size() + 4 + body.size());
    putU8(out, version);
    putU16(out, quint32(status));
    const QByteArray shortReason = reason.left(255);
    putU8(out, quint32(shortReason.size()));
    out.append(shortReason);
    putU32(out, quint32(body.size()));
    out.append(body);
    return out;
}

} // namespace lumaris::api
