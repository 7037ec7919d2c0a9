#pragma once
// What a build of the app is towards the API: its client identity, the fleet
// key requests are sealed to, and the checks of base-server URLs and of
// list-valued build settings.

#include <lumaris_base/json.h>

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QUrl>

namespace lumaris::api {

enum class ClientPlatform { app };
enum class ClientOs { win };

// "app"
QString clientPlatformName(ClientPlatform platform);
// "win"
QString clientOsName(ClientOs os);

// The app's identity towards the API. The pre-shared key text never appears
// in any text form or error; it is "<redacted>" wherever it would be shown.
class ClientIdentity {
public:
    // Checks the version ("version", "must be semver like 0.0.4"), then the key
    // ("pskHex", "must be 32 lowercase hex chars"); raises ArgumentError.
    ClientIdentity(ClientPlatform platform, ClientOs os, QString version, QString pskHex);

    ClientPlatform platform() const { return m_platform; }
    ClientOs os() const { return m_os; }
    const QString &version() const { return m_version; }
    // The 32 ASCII characters the HPKE transport uses as its pre-shared key.
    const QString &pskHex() const { return m_pskHex; }

    // "app/win/0.1.12"
    QString toString() const;

private:
    ClientPlatform m_platform;
    ClientOs m_os;
    QString m_version;
    QString m_pskHex;
};

// The API fleet's key id and X25519 public key. Only the id is ever shown.
class FleetKey {
public:
    static constexpr int kKeyBytes = 32;

    // Raises ArgumentError ("id", "must be 0..255") or ("publicKey", "must be 32 bytes").
    FleetKey(qint64 id, QByteArray publicKey);

    // "<id>:<64 hex digits>". Errors in this order: ArgumentError "spec"
    // ("expected id:public-hex", "bad key id"), FormatError ("odd hex length",
    // "not hex" with the hex part as source and the pair's offset), then the
    // constructor's checks.
    static FleetKey parse(const QString &text);

    int id() const { return m_id; }
    const QByteArray &publicKey() const { return m_publicKey; }

private:
    int m_id;
    QByteArray m_publicKey;
};

// Accepts an http(s) base URL with a host and nothing but an optional port
// and "/" path; gives scheme, lower-case host and the port only when given.
// Anything else raises ApiParseException
// "expected https://host[:port], got "<value>"" at `path`.
QUrl parseBaseUrl(const Json &value, const QString &path = {});
QUrl parseBaseUrl(const QString &text, const QString &path = {});

// Splits a comma-separated build setting: pieces trimmed, empty ones dropped.
QStringList splitSettingList(const QString &text);

} // namespace lumaris::api
