/*
 * Opens a request envelope in two passes and seals the answer to it. The first pass reads the
 * clear header, which also feeds the key schedule and the authentication; the second reads the
 * decrypted inner request. Opening leaves the encapsulated key and the exporter secret in
 * OpenedEnvelope, and sealing derives the answer key from them, so an answer can be sealed only
 * for a request that was opened.
 */
#include "standin_envelope.h"

#include <lumaris_api/hpke.h>

#include <openssl/rand.h>

namespace lumaris::standin {
namespace {

// A forward cursor that checks the length before each read and throws EnvelopeRefused when bytes
// run out. It keeps a reference, so the byte array must outlive it.
class Reader {
public:
    Reader(const QByteArray &data, const char *what) : m_data(data), m_what(what) {}
    // Reads big-endian: the bytes 01 02 with width 2 give 0x0102, which is 258.
    quint32 u(int width)
    {
        need(width);
        quint32 v = 0;
        for (int i = 0; i < width; ++i)
            v = (v << 8) | quint8(m_data[m_pos++]);
        return v;
    }
    QByteArray bytes(qsizetype n)
    {
        need(n);
        QByteArray out = m_data.mid(m_pos, n);
        m_pos += n;
        return out;
    }
    qsizetype pos() const { return m_pos; }
    bool atEnd() const { return m_pos == m_data.size(); }

private:
    void need(qsizetype n) const
    {
        // Compares with what is left instead of adding to m_pos, so a huge length field cannot
        // overflow the sum.
        if (n > m_data.size() - m_pos)
            throw EnvelopeRefused(std::string(m_what) + " truncated");
    }
    const QByteArray &m_data;
    const char *m_what;
    qsizetype m_pos = 0;
};

} // namespace

OpenedEnvelope openEnvelope(const QByteArray &envelope, const FleetSecret &secret)
{
    OpenedEnvelope out;
    Reader h(envelope, "header");
    out.keyId = int(h.u(1));
    if (out.keyId != secret.keyId)
        throw EnvelopeRefused("unknown key id");
    if (h.u(2) != api::kKemX25519Sha256 || h.u(2) != api::kKdfHkdfSha256 || h.u(2) != api::kAeadAes256Gcm)
        throw EnvelopeRefused("unsupported suite");
    out.platform = QString::fromUtf8(h.bytes(h.u(1)));
    out.os = QString::fromUtf8(h.bytes(h.u(1)));
    out.version = QString::fromUtf8(h.bytes(h.u(1)));
    // Taken before the encapsulated key is read, so the header ends after the version field. These
    // exact bytes go into the request info and the associated data.
    out.header = envelope.left(h.pos());
    out.enc = h.bytes(api::kX25519KeyLength);
    const QByteArray sealed = envelope.mid(h.pos());
    if (sealed.size() < api::kAeadTagLength)
        throw EnvelopeRefused("ciphertext truncated");

    std::optional<QByteArray> plaintext;
    try {
        const QByteArray shared = api::hpkeDecap(out.enc, secret.privateKey);
        api::HpkeContext ctx = api::hpkeKeySchedule(api::HpkeSuite{}, api::kModePsk, shared,
                                                    api::requestInfo(out.header), secret.psk, out.header);
        plaintext = ctx.open(out.header, sealed);
        // Kept for sealAnswer, which has no other link to this request.
        out.exporterSecret = ctx.exporterSecret();
    } catch (const std::exception &) {
        throw EnvelopeRefused("bad encapsulation");
    }
    if (!plaintext)
        throw EnvelopeRefused("authentication failed");

    Reader p(*plaintext, "inner request");
    out.form = quint8(p.u(1));
    if (out.form != api::kFormWithoutDevice && out.form != api::kFormWithDevice)
        throw EnvelopeRefused("unknown form");
    out.method = QString::fromUtf8(p.bytes(p.u(1)));
    out.path = QString::fromUtf8(p.bytes(p.u(2)));
    out.body = p.bytes(p.u(4));
    if (out.form == api::kFormWithDevice)
        out.deviceId = QString::fromUtf8(p.bytes(p.u(2)));
    // The form decides whether a device id follows the body, so leftover bytes mean that the form
    // and the content disagree.
    if (!p.atEnd())
        throw EnvelopeRefused("trailing bytes");
    if (out.method.isEmpty() || !out.path.startsWith(QLatin1Char('/')))
        throw EnvelopeRefused("bad inner request");
    return out;
}

QByteArray sealAnswer(const OpenedEnvelope &request, const QByteArray &frame)
{
    QByteArray salt(api::kResponseSaltLength, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char *>(salt.data()), int(salt.size())) != 1)
        throw std::runtime_error("random source failed");
    const api::ResponseKey rk = api::deriveResponseKey(request.exporterSecret, request.enc, salt);
    // The salt travels in clear in front because the client needs it to derive the same key and
    // nonce.
    return salt + api::aeadSeal(api::kAeadAes256Gcm, rk.key, rk.nonce, {}, frame);
}

} // namespace lumaris::standin
