#pragma once
// What openvpn's crypto library would make of a profile's cipher and digest
// names and of its private key, asked of the same library (OpenSSL 3, its
// default provider) the way openvpn 2.6 asks: a name it does not find, or a
// mode it does not run, stops openvpn at every connect; a key with a
// passphrase makes it wait for someone to type it.

#include <QByteArrayView>
#include <QString>

#include <optional>

namespace lumaris::ovpn {

// Why openvpn refuses `name` as a data-channel cipher ("cipher",
// "data-ciphers", "data-ciphers-fallback"), or none. "none" is a cipher.
std::optional<QString> cipherProblem(QByteArrayView name);

// openvpn 2.6 passes over "cipher BF-CBC" where the library has no Blowfish:
// it was the old default, and negotiation replaces it. Elsewhere it must exist.
inline constexpr QByteArrayView kOldDefaultCipher = "BF-CBC";

// Whether openvpn knows `name` as the HMAC digest of "auth" ("none" too).
bool digestKnown(QByteArrayView name);

// openvpn takes at most this many characters of "data-ciphers".
constexpr qsizetype kMaxDataCiphers = 127;

// A PEM private key that asks for a passphrase before it can be read
// (PKCS#8 "ENCRYPTED PRIVATE KEY", or an older key with "Proc-Type: 4,ENCRYPTED").
bool pemKeyEncrypted(QByteArrayView pem);

// An inline <pkcs12> (base64) that openvpn cannot open with an empty
// password: it then asks for one. Content that is no PKCS#12 at all is not
// judged here.
bool pkcs12NeedsPassword(QByteArrayView base64);

// An inline <pkcs12> that opens without a password and carries no authority
// certificate. Without "ca" (or "peer-fingerprint") openvpn then trusts no
// server, and every connect ends at the server's certificate.
bool pkcs12LacksAuthority(QByteArrayView base64);

} // namespace lumaris::ovpn
