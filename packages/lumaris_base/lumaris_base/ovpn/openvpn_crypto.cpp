#include "openvpn_crypto.h"

#include <QByteArray>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#include <algorithm>
#include <memory>
#include <string>

namespace lumaris::ovpn {

namespace {

// openvpn's own limit on a cipher's key.
constexpr int kMaxCipherKeyBytes = 64;
constexpr QByteArrayView kNone = "none";

struct CipherFree {
    void operator()(EVP_CIPHER *c) const { EVP_CIPHER_free(c); }
};
struct DigestFree {
    void operator()(EVP_MD *m) const { EVP_MD_free(m); }
};
struct BioFree {
    void operator()(BIO *b) const { BIO_free_all(b); }
};
struct Pkcs12Free {
    void operator()(PKCS12 *p) const { PKCS12_free(p); }
};

std::string cString(QByteArrayView name) { return std::string(name.data(), size_t(name.size())); }

QString shown(QByteArrayView name) { return QString::fromUtf8(name.first(std::min<qsizetype>(name.size(), 64))); }

} // namespace

std::optional<QString> cipherProblem(QByteArrayView name)
{
    if (name == kNone)
        return std::nullopt;
    const std::unique_ptr<EVP_CIPHER, CipherFree> cipher(EVP_CIPHER_fetch(nullptr, cString(name).c_str(), nullptr));
    ERR_clear_error();
    if (!cipher)
        return QStringLiteral("cipher %1 is not supported").arg(shown(name));
    if (EVP_CIPHER_get_key_length(cipher.get()) > kMaxCipherKeyBytes)
        return QStringLiteral("cipher %1 has a key longer than %2 bytes").arg(shown(name)).arg(kMaxCipherKeyBytes);
    // openvpn runs CBC, OFB and CFB, and the AEAD modes GCM and ChaCha20-Poly1305.
    const bool aeadFlag = (EVP_CIPHER_get_flags(cipher.get()) & EVP_CIPH_FLAG_AEAD_CIPHER) != 0;
    const int mode = EVP_CIPHER_get_mode(cipher.get());
    const bool plainMode = !aeadFlag && (mode == EVP_CIPH_CBC_MODE || mode == EVP_CIPH_OFB_MODE || mode == EVP_CIPH_CFB_MODE);
    const bool aead = mode == EVP_CIPH_GCM_MODE || EVP_CIPHER_get_nid(cipher.get()) == NID_chacha20_poly1305;
    if (!plainMode && !aead)
        return QStringLiteral("cipher %1 uses a mode openvpn does not run").arg(shown(name));
    return std::nullopt;
}

bool digestKnown(QByteArrayView name)
{
    if (name == kNone)
        return true;
    const std::unique_ptr<EVP_MD, DigestFree> md(EVP_MD_fetch(nullptr, cString(name).c_str(), nullptr));
    ERR_clear_error();
    return md != nullptr;
}

bool pemKeyEncrypted(QByteArrayView pem)
{
    return pem.contains("-----BEGIN ENCRYPTED PRIVATE KEY-----") || pem.contains("Proc-Type: 4,ENCRYPTED");
}

namespace {

// What openvpn finds in an inline PKCS#12 opened with an empty password:
// whether it opens, and how many authority certificates it carries. None
// when the content is no PKCS#12 at all.
struct Pkcs12Look {
    bool opened = false;
    int authorities = 0;
};

std::optional<Pkcs12Look> lookIntoPkcs12(QByteArrayView base64)
{
    // As openvpn reads an inline PKCS#12: through a base64 filter.
    const QByteArray content = base64.toByteArray();
    BIO *mem = BIO_new_mem_buf(content.constData(), int(content.size()));
    BIO *decode = BIO_new(BIO_f_base64());
    if (!mem || !decode) {
        BIO_free(mem);
        BIO_free(decode);
        return std::nullopt;
    }
    const std::unique_ptr<BIO, BioFree> chain(BIO_push(decode, mem));
    const std::unique_ptr<PKCS12, Pkcs12Free> p12(d2i_PKCS12_bio(chain.get(), nullptr));
    if (!p12) {
        ERR_clear_error();
        return std::nullopt;
    }
    EVP_PKEY *key = nullptr;
    X509 *cert = nullptr;
    STACK_OF(X509) *ca = nullptr;
    Pkcs12Look look;
    look.opened = PKCS12_parse(p12.get(), "", &key, &cert, &ca) == 1;
    look.authorities = ca ? sk_X509_num(ca) : 0;
    EVP_PKEY_free(key);
    X509_free(cert);
    sk_X509_pop_free(ca, X509_free);
    ERR_clear_error();
    return look;
}

} // namespace

bool pkcs12NeedsPassword(QByteArrayView base64)
{
    const auto look = lookIntoPkcs12(base64);
    return look && !look->opened;
}

bool pkcs12LacksAuthority(QByteArrayView base64)
{
    const auto look = lookIntoPkcs12(base64);
    return look && look->opened && look->authorities == 0;
}

} // namespace lumaris::ovpn
