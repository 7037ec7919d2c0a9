#pragma once
// HPKE (RFC 9180) for DHKEM(X25519, HKDF-SHA256) and HKDF-SHA256, on OpenSSL 3
// primitives. The API envelope uses mode_psk with AES-256-GCM; the AEAD is a
// parameter so that the published vectors (AES-128-GCM, ChaCha20-Poly1305)
// check the KEM, the key schedule and the exporter as well.

#include <QByteArray>

#include <cstdint>
#include <optional>

namespace lumaris::api {

constexpr quint16 kKemX25519Sha256 = 0x0020;
constexpr quint16 kKdfHkdfSha256 = 0x0001;
constexpr quint16 kAeadAes128Gcm = 0x0001;
constexpr quint16 kAeadAes256Gcm = 0x0002;
constexpr quint16 kAeadChaCha20Poly1305 = 0x0003;

constexpr quint8 kModeBase = 0x00;
constexpr quint8 kModePsk = 0x01;

constexpr int kX25519KeyLength = 32;
constexpr int kSha256Length = 32;
constexpr int kAeadTagLength = 16;
constexpr int kAeadNonceLength = 12;

// The three algorithm ids of one HPKE suite (the KEM and KDF are always the
// X25519/SHA-256 ones here; only the AEAD varies).
struct HpkeSuite {
    quint16 kemId = kKemX25519Sha256;
    quint16 kdfId = kKdfHkdfSha256;
    quint16 aeadId = kAeadAes256Gcm;

    // Nk of the AEAD; raises ArgumentError for an AEAD we do not implement.
    int keyLength() const;
    int nonceLength() const { return kAeadNonceLength; }
    // "HPKE" || kem_id || kdf_id || aead_id
    QByteArray suiteId() const;
    // "KEM" || kem_id
    QByteArray kemSuiteId() const;
};

// RFC 5869 with SHA-256.
QByteArray hkdfExtract(const QByteArray &salt, const QByteArray &ikm);
QByteArray hkdfExpand(const QByteArray &prk, const QByteArray &info, int length);

// RFC 9180 section 4 with the label prefix "HPKE-v1".
QByteArray labeledExtract(const QByteArray &suiteId, const QByteArray &salt, const QByteArray &label,
                          const QByteArray &ikm);
QByteArray labeledExpand(const QByteArray &suiteId, const QByteArray &prk, const QByteArray &label,
                         const QByteArray &info, int length);

// X25519 helpers over raw 32-byte keys.
QByteArray x25519RandomPrivateKey();
QByteArray x25519PublicKey(const QByteArray &privateKey);
// DH(sk, pk); raises on an all-zero result (a small-order public key).
QByteArray x25519(const QByteArray &privateKey, const QByteArray &publicKey);
// DeriveKeyPair of DHKEM(X25519): the private key made from input keying material.
QByteArray hpkeDeriveKeyPair(const QByteArray &ikm);

struct HpkeEncapsulation {
    QByteArray sharedSecret;
    QByteArray enc; // the ephemeral public key
};

// Encap against the recipient's public key. The ephemeral private key is fresh
// from the secure random source unless a test hands one in.
HpkeEncapsulation hpkeEncap(const QByteArray &recipientPublicKey,
                            const std::optional<QByteArray> &ephemeralPrivateKey = std::nullopt);
// Decap with the recipient's private key.
QByteArray hpkeDecap(const QByteArray &enc, const QByteArray &recipientPrivateKey);

// AEAD one-shots; open gives none when the tag does not verify.
QByteArray aeadSeal(quint16 aeadId, const QByteArray &key, const QByteArray &nonce, const QByteArray &aad,
                    const QByteArray &plaintext);
std::optional<QByteArray> aeadOpen(quint16 aeadId, const QByteArray &key, const QByteArray &nonce,
                                   const QByteArray &aad, const QByteArray &ciphertext);

// The encryption context of one HPKE exchange (either side).
class HpkeContext {
public:
    HpkeContext() = default;
    HpkeContext(HpkeSuite suite, QByteArray key, QByteArray baseNonce, QByteArray exporterSecret)
        : m_suite(suite), m_key(std::move(key)), m_baseNonce(std::move(baseNonce)),
          m_exporterSecret(std::move(exporterSecret))
    {
    }
    HpkeContext(const HpkeContext &) = default;
    HpkeContext(HpkeContext &&) = default;
    // Assigning would drop the secrets held without overwriting them.
    HpkeContext &operator=(const HpkeContext &) = delete;
    HpkeContext &operator=(HpkeContext &&) = delete;
    // The secrets are overwritten when the last copy of them goes.
    ~HpkeContext();

    const HpkeSuite &suite() const { return m_suite; }
    const QByteArray &key() const { return m_key; }
    const QByteArray &baseNonce() const { return m_baseNonce; }
    const QByteArray &exporterSecret() const { return m_exporterSecret; }
    quint64 sequence() const { return m_seq; }

    // Seal and open advance the sequence number; a failed open does not.
    QByteArray seal(const QByteArray &aad, const QByteArray &plaintext);
    std::optional<QByteArray> open(const QByteArray &aad, const QByteArray &ciphertext);
    // The secret export: LabeledExpand(exporter_secret, "sec", context, length).
    QByteArray exportSecret(const QByteArray &exporterContext, int length) const;

private:
    QByteArray nonceForSequence() const;

    HpkeSuite m_suite;
    QByteArray m_key;
    QByteArray m_baseNonce;
    QByteArray m_exporterSecret;
    quint64 m_seq = 0;
};

// The key schedule of RFC 9180 section 5.1. Mode psk needs a psk of at least
// 32 bytes and a non-empty psk_id (ArgumentError otherwise); mode base takes
// neither.
HpkeContext hpkeKeySchedule(const HpkeSuite &suite, quint8 mode, const QByteArray &sharedSecret,
                            const QByteArray &info, const QByteArray &psk, const QByteArray &pskId);

// Overwrites a secret in place before it is dropped.
void wipe(QByteArray &secret);

} // namespace lumaris::api
