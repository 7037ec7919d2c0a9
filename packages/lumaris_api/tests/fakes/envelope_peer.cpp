/*
 * Plays the server for the client's tests. openRequest walks the clear header, decapsulates with
 * the development key, decrypts and splits the inner record, while sealAnswer encrypts a reply
 * under a key derived from that same request. FakePoster joins the two: it records the post, opens
 * the envelope and lets the handler build the answer, or gives status 400 when it does not open.
 */
#include "envelope_peer.h"

#include <lumaris_api/hpke.h>

#include <openssl/rand.h>

namespace lumaris::api::testing {

std::optional<OpenedRequest> openRequest(const QByteArray &envelope)
{
    // header: id, 3 suite ids, then three one-byte-length texts
    qsizetype pos = 7;
    // Each turn steps over a length byte and its text: for app, win and 0.1.12, pos goes 7, 11,
    // 15, 22.
    for (int i = 0; i < 3; ++i) {
        if (pos >= envelope.size())
            return std::nullopt;
        pos += 1 + quint8(envelope[pos]);
    }
    // Room is needed for the 32-byte enc and at least the 16-byte tag of an empty plaintext.
    if (envelope.size() < pos + 32 + 16)
        return std::nullopt;
    OpenedRequest out;
    out.header = envelope.left(pos);
    out.enc = envelope.mid(pos, 32);
    const QByteArray shared = hpkeDecap(out.enc, devPrivateKey());
    HpkeContext ctx = hpkeKeySchedule(HpkeSuite{}, kModePsk, shared, requestInfo(out.header), devPsk().toUtf8(), out.header);
    auto pt = ctx.open(out.header, envelope.mid(pos + 32));
    if (!pt)
        return std::nullopt;
    out.plaintext = *pt;
    out.key = ctx.key();
    out.exporterSecret = ctx.exporterSecret();
    const QByteArray &p = out.plaintext;
    qsizetype i = 0;
    auto u = [&](int w) {
        quint32 v = 0;
        for (int k = 0; k < w; ++k)
            v = (v << 8) | quint8(p[i++]);
        return v;
    };
    out.form = quint8(u(1));
    const int ml = int(u(1));
    out.method = QString::fromUtf8(p.mid(i, ml));
    i += ml;
    const int pl = int(u(2));
    out.path = QString::fromUtf8(p.mid(i, pl));
    i += pl;
    const qsizetype bl = u(4);
    out.body = p.mid(i, bl);
    i += bl;
    if (out.form == 2) {
        const int dl = int(u(2));
        out.deviceId = QString::fromUtf8(p.mid(i, dl));
        i += dl;
    }
    // Bytes left over after the last field refuse the record.
    if (i != p.size())
        return std::nullopt;
    return out;
}

OpenedRequest::~OpenedRequest()
{
    wipe(key);
    wipe(exporterSecret);
}

QByteArray sealAnswer(const OpenedRequest &request, const QByteArray &frame)
{
    // The random salt travels in front of the ciphertext, since the client needs it to derive the
    // same key.
    QByteArray salt(32, '\0');
    RAND_bytes(reinterpret_cast<unsigned char *>(salt.data()), 32);
    const ResponseKey rk = deriveResponseKey(request.exporterSecret, request.enc, salt);
    return salt + aeadSeal(kAeadAes256Gcm, rk.key, rk.nonce, {}, frame);
}

QCoro::Task<PostResult> FakePoster::post(QUrl url, QByteArray envelope, Duration, qint64 maxResponseBytes,
                                         bool repeatable)
{
    ++posts;
    lastUrl = url;
    lastMaxBytes = maxResponseBytes;
    lastRepeatable = repeatable;
    auto opened = openRequest(envelope);
    if (!opened)
        co_return PostResult{400, {}};
    co_return m_handler(*opened);
}

} // namespace lumaris::api::testing
