#include "hpke.h"

#include <lumaris_base/errors.h>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <stdexcept>

namespace lumaris::api {
namespace {

const QByteArray kLabelPrefix = QByteArrayLiteral("HPKE-v1");

[[noreturn]] void cryptoFailure(const char *what)
{
    throw std::runtime_error(std::string("crypto failure: ") + what);
}

QByteArray u16(quint16 v)
{
    QByteArray out(2, '\0');
    out[0] = char(v >> 8);
    out[1] = char(v & 0xff);
    return out;
}

// HMAC-SHA256 (RFC 2104) over SHA-256 fetched once per process. The generic
// EVP_MAC path costs several times more per call, and one exchange runs a
// dozen of these. The message comes in pieces, so that the labelled inputs
// of HPKE are never copied together first.
void hmacSha256(QByteArrayView key, std::initializer_list<QByteArrayView> message, unsigned char out[kSha256Length])
{
    static const EVP_MD *md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    thread_local std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!md || !ctx)
        cryptoFailure("SHA-256 unavailable");
    constexpr int kBlock = 64;
    unsigned char block[kBlock] = {};
    unsigned int length = 0;
    if (key.size() > kBlock) {
        if (EVP_DigestInit_ex2(ctx.get(), md, nullptr) != 1
            || EVP_DigestUpdate(ctx.get(), key.data(), size_t(key.size())) != 1
            || EVP_DigestFinal_ex(ctx.get(), block, &length) != 1)
            cryptoFailure("HMAC key");
    } else if (!key.isEmpty()) {
        memcpy(block, key.data(), size_t(key.size()));
    }
    unsigned char pad[kBlock];
    for (int i = 0; i < kBlock; ++i)
        pad[i] = block[i] ^ 0x36;
    unsigned char inner[kSha256Length];
    if (EVP_DigestInit_ex2(ctx.get(), md, nullptr) != 1 || EVP_DigestUpdate(ctx.get(), pad, kBlock) != 1)
        cryptoFailure("HMAC inner");
    for (const QByteArrayView &piece : message) {
        if (!piece.isEmpty() && EVP_DigestUpdate(ctx.get(), piece.data(), size_t(piece.size())) != 1)
            cryptoFailure("HMAC inner");
    }
    if (EVP_DigestFinal_ex(ctx.get(), inner, &length) != 1)
        cryptoFailure("HMAC inner");
    for (int i = 0; i < kBlock; ++i)
        pad[i] = block[i] ^ 0x5c;
    if (EVP_DigestInit_ex2(ctx.get(), md, nullptr) != 1 || EVP_DigestUpdate(ctx.get(), pad, kBlock) != 1
        || EVP_DigestUpdate(ctx.get(), inner, kSha256Length) != 1 || EVP_DigestFinal_ex(ctx.get(), out, &length) != 1)
        cryptoFailure("HMAC outer");
    OPENSSL_cleanse(block, sizeof block);
    OPENSSL_cleanse(pad, sizeof pad);
    OPENSSL_cleanse(inner, sizeof inner);
}

// HKDF-Expand (RFC 5869) of an info given in pieces.
QByteArray expand(QByteArrayView prk, std::initializer_list<QByteArrayView> info, int length)
{
    if (length < 0 || length > 255 * kSha256Length)
        throw ArgumentError(QStringLiteral("length"), QStringLiteral("out of range"), length);
    QByteArray out(length, Qt::Uninitialized);
    unsigned char block[kSha256Length];
    QByteArrayView previous;
    for (int done = 0, counter = 1; done < length; ++counter) {
        const char c = char(counter);
        // T(n) = HMAC(PRK, T(n-1) || info || n)
        switch (info.size()) {
        case 1:
            hmacSha256(prk, {previous, info.begin()[0], QByteArrayView(&c, 1)}, block);
            break;
        default: {
            QByteArray joined;
            for (const QByteArrayView &piece : info)
                joined += piece;
            hmacSha256(prk, {previous, joined, QByteArrayView(&c, 1)}, block);
            wipe(joined);
            break;
        }
        }
        const int take = std::min(kSha256Length, length - done);
        memcpy(out.data() + done, block, size_t(take));
        previous = QByteArrayView(out.constData() + done, take);
        done += take;
        if (take < kSha256Length)
            break;
    }
    OPENSSL_cleanse(block, sizeof block);
    return out;
}

using PkeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

// An X25519 key from its 32 raw bytes, the private or the public half.
PkeyPtr rawKey(const QByteArray &raw, bool isPrivate)
{
    if (raw.size() != kX25519KeyLength)
        throw ArgumentError(isPrivate ? QStringLiteral("privateKey") : QStringLiteral("publicKey"),
                            QStringLiteral("must be 32 bytes"));
    const auto *bytes = reinterpret_cast<const unsigned char *>(raw.constData());
    PkeyPtr key(isPrivate ? EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, bytes, size_t(raw.size()))
                          : EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, bytes, size_t(raw.size())),
                EVP_PKEY_free);
    if (!key)
        cryptoFailure(isPrivate ? "X25519 private key" : "X25519 public key");
    return key;
}

PkeyPtr privateKey(const QByteArray &raw) { return rawKey(raw, true); }

PkeyPtr publicKey(const QByteArray &raw) { return rawKey(raw, false); }

QByteArray rawPublicKey(EVP_PKEY *key)
{
    QByteArray out(kX25519KeyLength, '\0');
    size_t length = size_t(out.size());
    if (EVP_PKEY_get_raw_public_key(key, reinterpret_cast<unsigned char *>(out.data()), &length) != 1
        || length != size_t(kX25519KeyLength))
        cryptoFailure("X25519 public key export");
    return out;
}

const EVP_CIPHER *aeadCipher(quint16 aeadId)
{
    switch (aeadId) {
    case kAeadAes128Gcm: {
        static const EVP_CIPHER *c = EVP_CIPHER_fetch(nullptr, "AES-128-GCM", nullptr);
        return c;
    }
    case kAeadAes256Gcm: {
        static const EVP_CIPHER *c = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
        return c;
    }
    case kAeadChaCha20Poly1305: {
        static const EVP_CIPHER *c = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
        return c;
    }
    default:
        throw ArgumentError(QStringLiteral("aeadId"), QStringLiteral("unsupported AEAD"), int(aeadId));
    }
}

using CipherCtxPtr = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

CipherCtxPtr cipherContext(quint16 aeadId, const QByteArray &key, const QByteArray &nonce, bool encrypt)
{
    const EVP_CIPHER *cipher = aeadCipher(aeadId);
    if (!cipher)
        cryptoFailure("AEAD unavailable");
    if (key.size() != EVP_CIPHER_get_key_length(cipher))
        throw ArgumentError(QStringLiteral("key"), QStringLiteral("wrong key length"), int(key.size()));
    if (nonce.size() != kAeadNonceLength)
        throw ArgumentError(QStringLiteral("nonce"), QStringLiteral("must be 12 bytes"), int(nonce.size()));
    CipherCtxPtr ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    if (!ctx)
        cryptoFailure("cipher context");
    // 12 bytes is the default IV length of all three AEADs.
    if (EVP_CipherInit_ex2(ctx.get(), cipher, reinterpret_cast<const unsigned char *>(key.constData()),
                           reinterpret_cast<const unsigned char *>(nonce.constData()), encrypt ? 1 : 0, nullptr)
        != 1)
        cryptoFailure("cipher init");
    return ctx;
}

// Authenticated data goes in before the text, for sealing and opening alike.
void feedAad(EVP_CIPHER_CTX *ctx, const QByteArray &aad)
{
    int length = 0;
    if (!aad.isEmpty()
        && EVP_CipherUpdate(ctx, nullptr, &length, reinterpret_cast<const unsigned char *>(aad.constData()),
                            int(aad.size()))
               != 1)
        cryptoFailure("AEAD aad");
}

} // namespace

int HpkeSuite::keyLength() const
{
    switch (aeadId) {
    case kAeadAes128Gcm:
        return 16;
    case kAeadAes256Gcm:
    case kAeadChaCha20Poly1305:
        return 32;
    default:
        throw ArgumentError(QStringLiteral("aeadId"), QStringLiteral("unsupported AEAD"), int(aeadId));
    }
}

QByteArray HpkeSuite::suiteId() const
{
    return QByteArrayLiteral("HPKE") + u16(kemId) + u16(kdfId) + u16(aeadId);
}

QByteArray HpkeSuite::kemSuiteId() const
{
    return QByteArrayLiteral("KEM") + u16(kemId);
}

QByteArray hkdfExtract(const QByteArray &salt, const QByteArray &ikm)
{
    QByteArray out(kSha256Length, Qt::Uninitialized);
    hmacSha256(salt, {ikm}, reinterpret_cast<unsigned char *>(out.data()));
    return out;
}

QByteArray hkdfExpand(const QByteArray &prk, const QByteArray &info, int length)
{
    return expand(prk, {info}, length);
}

QByteArray labeledExtract(const QByteArray &suiteId, const QByteArray &salt, const QByteArray &label,
                          const QByteArray &ikm)
{
    QByteArray out(kSha256Length, Qt::Uninitialized);
    hmacSha256(salt, {kLabelPrefix, suiteId, label, ikm}, reinterpret_cast<unsigned char *>(out.data()));
    return out;
}

QByteArray labeledExpand(const QByteArray &suiteId, const QByteArray &prk, const QByteArray &label,
                         const QByteArray &info, int length)
{
    if (length < 0 || length > 0xffff)
        throw ArgumentError(QStringLiteral("length"), QStringLiteral("out of range"), length);
    const char lengthBytes[2] = {char(length >> 8), char(length & 0xff)};
    if (length <= kSha256Length) {
        // One block: T(1) = HMAC(PRK, I2OSP(L, 2) || "HPKE-v1" || suite || label || info || 0x01)
        const char one = 1;
        unsigned char block[kSha256Length];
        hmacSha256(prk, {QByteArrayView(lengthBytes, 2), kLabelPrefix, suiteId, label, info, QByteArrayView(&one, 1)},
                   block);
        QByteArray out(reinterpret_cast<const char *>(block), length);
        OPENSSL_cleanse(block, sizeof block);
        return out;
    }
    return expand(prk, {QByteArrayView(lengthBytes, 2), kLabelPrefix, suiteId, label, info}, length);
}

QByteArray x25519RandomPrivateKey()
{
    QByteArray out(kX25519KeyLength, '\0');
    if (RAND_priv_bytes(reinterpret_cast<unsigned char *>(out.data()), out.size()) != 1)
        cryptoFailure("random source");
    return out;
}

QByteArray x25519PublicKey(const QByteArray &privateKeyBytes)
{
    auto key = privateKey(privateKeyBytes);
    return rawPublicKey(key.get());
}

namespace {

// The recipient's key object, kept for the next agreement with the same key:
// every envelope is sealed to the one fleet key, and building the object
// costs about a tenth of the agreement itself.
EVP_PKEY *peerKey(const QByteArray &publicKeyBytes)
{
    struct Cached {
        QByteArray raw;
        PkeyPtr key{nullptr, EVP_PKEY_free};
    };
    thread_local Cached cached;
    if (!cached.key || cached.raw != publicKeyBytes) {
        cached.key = publicKey(publicKeyBytes);
        cached.raw = publicKeyBytes;
    }
    return cached.key.get();
}

QByteArray deriveWith(EVP_PKEY *sk, EVP_PKEY *pk)
{
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, sk, nullptr),
                                                                     EVP_PKEY_CTX_free);
    if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer_ex(ctx.get(), pk, 0) != 1)
        throw ArgumentError(QStringLiteral("publicKey"), QStringLiteral("X25519 key agreement failed"));
    QByteArray out(kX25519KeyLength, '\0');
    size_t length = size_t(out.size());
    if (EVP_PKEY_derive(ctx.get(), reinterpret_cast<unsigned char *>(out.data()), &length) != 1
        || length != size_t(kX25519KeyLength))
        throw ArgumentError(QStringLiteral("publicKey"), QStringLiteral("X25519 key agreement failed"));
    // RFC 9180 7.1.4: an all-zero shared value means a small-order point.
    static const QByteArray zero(kX25519KeyLength, '\0');
    if (CRYPTO_memcmp(out.constData(), zero.constData(), size_t(kX25519KeyLength)) == 0)
        throw ArgumentError(QStringLiteral("publicKey"), QStringLiteral("X25519 key agreement failed"));
    return out;
}

} // namespace

QByteArray x25519(const QByteArray &privateKeyBytes, const QByteArray &publicKeyBytes)
{
    auto sk = privateKey(privateKeyBytes);
    auto pk = publicKey(publicKeyBytes);
    return deriveWith(sk.get(), pk.get());
}

QByteArray hpkeDeriveKeyPair(const QByteArray &ikm)
{
    const QByteArray suite = HpkeSuite{}.kemSuiteId();
    QByteArray prk = labeledExtract(suite, {}, QByteArrayLiteral("dkp_prk"), ikm);
    QByteArray sk = labeledExpand(suite, prk, QByteArrayLiteral("sk"), {}, kX25519KeyLength);
    wipe(prk);
    return sk;
}

namespace {

QByteArray extractAndExpand(QByteArray dh, const QByteArray &kemContext)
{
    const QByteArray suite = HpkeSuite{}.kemSuiteId();
    QByteArray prk = labeledExtract(suite, {}, QByteArrayLiteral("eae_prk"), dh);
    QByteArray shared = labeledExpand(suite, prk, QByteArrayLiteral("shared_secret"), kemContext, kSha256Length);
    wipe(prk);
    wipe(dh);
    return shared;
}

} // namespace

HpkeEncapsulation hpkeEncap(const QByteArray &recipientPublicKey, const std::optional<QByteArray> &ephemeralPrivateKey)
{
    QByteArray skE = ephemeralPrivateKey ? *ephemeralPrivateKey : x25519RandomPrivateKey();
    // One key object gives both the public key and the agreement: two
    // scalar multiplications, not three.
    auto key = privateKey(skE);
    wipe(skE);
    HpkeEncapsulation out;
    out.enc = rawPublicKey(key.get());
    QByteArray dh = deriveWith(key.get(), peerKey(recipientPublicKey));
    out.sharedSecret = extractAndExpand(std::move(dh), out.enc + recipientPublicKey);
    return out;
}

QByteArray hpkeDecap(const QByteArray &enc, const QByteArray &recipientPrivateKey)
{
    auto key = privateKey(recipientPrivateKey);
    auto sender = publicKey(enc);
    QByteArray dh = deriveWith(key.get(), sender.get());
    return extractAndExpand(std::move(dh), enc + rawPublicKey(key.get()));
}

QByteArray aeadSeal(quint16 aeadId, const QByteArray &key, const QByteArray &nonce, const QByteArray &aad,
                    const QByteArray &plaintext)
{
    auto ctx = cipherContext(aeadId, key, nonce, true);
    int length = 0;
    feedAad(ctx.get(), aad);
    QByteArray out(plaintext.size() + kAeadTagLength, '\0');
    auto *dst = reinterpret_cast<unsigned char *>(out.data());
    int written = 0;
    if (!plaintext.isEmpty()) {
        if (EVP_CipherUpdate(ctx.get(), dst, &length, reinterpret_cast<const unsigned char *>(plaintext.constData()),
                             int(plaintext.size()))
            != 1)
            cryptoFailure("AEAD encrypt");
        written = length;
    }
    if (EVP_CipherFinal_ex(ctx.get(), dst + written, &length) != 1)
        cryptoFailure("AEAD final");
    written += length;
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, kAeadTagLength, dst + written) != 1)
        cryptoFailure("AEAD tag");
    out.truncate(written + kAeadTagLength);
    return out;
}

std::optional<QByteArray> aeadOpen(quint16 aeadId, const QByteArray &key, const QByteArray &nonce,
                                   const QByteArray &aad, const QByteArray &ciphertext)
{
    if (ciphertext.size() < kAeadTagLength)
        return std::nullopt;
    auto ctx = cipherContext(aeadId, key, nonce, false);
    const qsizetype bodyLength = ciphertext.size() - kAeadTagLength;
    QByteArray tag = ciphertext.right(kAeadTagLength);
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, kAeadTagLength, tag.data()) != 1)
        cryptoFailure("AEAD tag");
    int length = 0;
    feedAad(ctx.get(), aad);
    QByteArray out(bodyLength, '\0');
    auto *dst = reinterpret_cast<unsigned char *>(out.data());
    int written = 0;
    if (bodyLength > 0) {
        if (EVP_CipherUpdate(ctx.get(), dst, &length, reinterpret_cast<const unsigned char *>(ciphertext.constData()),
                             int(bodyLength))
            != 1)
            cryptoFailure("AEAD decrypt");
        written = length;
    }
    if (EVP_CipherFinal_ex(ctx.get(), dst + written, &length) != 1) {
        wipe(out);
        return std::nullopt;
    }
    out.truncate(written + length);
    return out;
}

QByteArray HpkeContext::nonceForSequence() const
{
    QByteArray nonce = m_baseNonce;
    for (int i = 0; i < 8; ++i)
        nonce[nonce.size() - 1 - i] = char(quint8(nonce[nonce.size() - 1 - i]) ^ quint8(m_seq >> (8 * i)));
    return nonce;
}

QByteArray HpkeContext::seal(const QByteArray &aad, const QByteArray &plaintext)
{
    if (m_seq == ~quint64(0))
        throw StateError(QStringLiteral("HPKE message limit reached"));
    QByteArray ct = aeadSeal(m_suite.aeadId, m_key, nonceForSequence(), aad, plaintext);
    ++m_seq;
    return ct;
}

std::optional<QByteArray> HpkeContext::open(const QByteArray &aad, const QByteArray &ciphertext)
{
    if (m_seq == ~quint64(0))
        throw StateError(QStringLiteral("HPKE message limit reached"));
    auto pt = aeadOpen(m_suite.aeadId, m_key, nonceForSequence(), aad, ciphertext);
    if (pt)
        ++m_seq;
    return pt;
}

QByteArray HpkeContext::exportSecret(const QByteArray &exporterContext, int length) const
{
    return labeledExpand(m_suite.suiteId(), m_exporterSecret, QByteArrayLiteral("sec"), exporterContext, length);
}

HpkeContext hpkeKeySchedule(const HpkeSuite &suite, quint8 mode, const QByteArray &sharedSecret,
                            const QByteArray &info, const QByteArray &psk, const QByteArray &pskId)
{
    if (mode == kModePsk) {
        if (psk.size() < 32 || pskId.isEmpty())
            throw ArgumentError(QStringLiteral("psk"), QStringLiteral("psk must be >= 32 bytes and psk_id non-empty"));
    } else if (mode == kModeBase) {
        if (!psk.isEmpty() || !pskId.isEmpty())
            throw ArgumentError(QStringLiteral("psk"), QStringLiteral("mode base takes no psk"));
    } else {
        throw ArgumentError(QStringLiteral("mode"), QStringLiteral("unsupported mode"), int(mode));
    }
    const QByteArray id = suite.suiteId();
    // The context hashes only public values that stay the same from one
    // request to the next (the envelope header and the info built from it):
    // computed once, not per request.
    struct Context {
        QByteArray id, pskId, info, bytes;
        quint8 mode = 0;
    };
    thread_local Context cached;
    if (cached.bytes.isEmpty() || cached.mode != mode || cached.id != id || cached.pskId != pskId || cached.info != info) {
        const QByteArray pskIdHash = labeledExtract(id, {}, QByteArrayLiteral("psk_id_hash"), pskId);
        const QByteArray infoHash = labeledExtract(id, {}, QByteArrayLiteral("info_hash"), info);
        cached = Context{id, pskId, info, QByteArray(1, char(mode)) + pskIdHash + infoHash, mode};
    }
    const QByteArray &context = cached.bytes;
    QByteArray secret = labeledExtract(id, sharedSecret, QByteArrayLiteral("secret"), psk);
    HpkeContext ctx(suite, labeledExpand(id, secret, QByteArrayLiteral("key"), context, suite.keyLength()),
                    labeledExpand(id, secret, QByteArrayLiteral("base_nonce"), context, suite.nonceLength()),
                    labeledExpand(id, secret, QByteArrayLiteral("exp"), context, kSha256Length));
    wipe(secret);
    return ctx;
}

HpkeContext::~HpkeContext()
{
    wipe(m_key);
    wipe(m_baseNonce);
    wipe(m_exporterSecret);
}

void wipe(QByteArray &secret)
{
    // A buffer that someone else still shares is theirs to scrub.
    if (!secret.isEmpty() && secret.isDetached())
        OPENSSL_cleanse(secret.data(), size_t(secret.size()));
    secret.clear();
}

} // namespace lumaris::api
