#pragma once
// The events the helper sends to the app: one JSON object per line, keys in a
// fixed order, and every key but "type" left out while it holds its empty
// value ("code" and "asked" are written whenever they are set).

#include <lumaris_base/json.h>

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

namespace lumaris::helper::proto {

struct VPNAdapter {
    QString name; // friendly name, trimmed
    QString kind; // "tailscale", "zerotier", "wireguard", "openvpn", "other_vpn"
    bool operator==(const VPNAdapter &) const = default;
};

struct DNSPolicy {
    QStringList servers; // never empty when a policy is built
    QString owner;       // "tailscale" or "other"
    bool operator==(const DNSPolicy &) const = default;
};

struct Diagnosis {
    std::optional<DNSPolicy> dnsPolicy; // "dns_policy"
    QList<VPNAdapter> vpnAdapters;      // "vpn_adapters"
    bool operator==(const Diagnosis &) const = default;
};

// Event "type" values.
namespace eventType {
inline constexpr char hello[] = "hello";
inline constexpr char result[] = "result";
inline constexpr char diagnosis[] = "diagnosis";
inline constexpr char stage[] = "stage";
inline constexpr char log[] = "log";
inline constexpr char traffic[] = "traffic";
inline constexpr char killswitch[] = "killswitch";
} // namespace eventType

struct Event {
    QString type;
    QString stage;
    QString detail;
    QString line;
    qint64 in = 0;
    qint64 out = 0;
    bool ok = false;
    QString error;
    QString version;
    bool running = false;
    bool killSwitch = false; // "kill_switch"
    QString kind;
    std::optional<qint64> code;
    std::optional<bool> asked;
    std::optional<Diagnosis> diagnosis;

    bool operator==(const Event &) const = default;

    // The events of the protocol, ready to send.
    static Event hello(const QString &version, bool running, bool killSwitch);
    static Event resultOk();
    // A failed result; kind empty for "settings" and unknown ops.
    static Event resultError(const QString &error, const QString &kind = {});
    static Event diagnosisOf(const Diagnosis &diagnosis);
    static Event stageOf(const QString &stage, const QString &detail, const QString &kind = {});
    static Event stopped(const QString &detail, qint64 code, bool asked);
    static Event logLine(const QString &line);
    static Event trafficOf(qint64 in, qint64 out);
    static Event killSwitchOn();                         // {"type":"killswitch","ok":true}
    static Event killSwitchFailed(const QString &error); // {"type":"killswitch","error":...}
    static Event killSwitchOff();                        // {"type":"killswitch"}
};

// The event as a JSON object, keys in wire order, empty values left out.
Json toJson(const Event &event);
Json toJson(const Diagnosis &diagnosis);
// The line the helper writes in one write: compact JSON and "\n".
QByteArray encodeEvent(const Event &event);

// Reads an event line back (the app's side of the wire; tests use it too).
// Unknown keys are ignored; a line that is no JSON object gives nullopt.
std::optional<Event> decodeEvent(const QByteArray &line);

} // namespace lumaris::helper::proto
