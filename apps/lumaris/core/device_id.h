#pragma once
// A stable identifier of this machine that API requests may carry, fetched
// once in the background with a time limit and a few spaced retries. Only its
// short log form ever reaches a log line or the screen.

#include <lumaris_base/async.h>
#include <lumaris_base/clock.h>
#include <lumaris_base/json.h>

#include <QCoro/QCoroTask>
#include <QString>

#include <functional>
#include <optional>
#include <vector>

namespace lumaris::app {

enum class DeviceIdKind { machineGuid };

// The bare value name ("machineGuid"), as JSON and logs write it.
QString deviceIdKindName(DeviceIdKind kind);
// The wire label ("mg").
QString deviceIdKindLabel(DeviceIdKind kind);
// "DeviceIdKind.machineGuid".
QString toString(DeviceIdKind kind);

constexpr qsizetype kDeviceIdMaxLength = 8192;
constexpr qsizetype kDeviceIdLogPrefix = 4;

struct DeviceId {
    DeviceIdKind kind = DeviceIdKind::machineGuid;
    QString value; // for machineGuid a lower-case GUID, 36 characters

    // "<label>:<value>", what requests carry.
    QString wireText() const;
    // "<label>:" and the value's first 4 characters followed by "…".
    QString logForm() const;
    QString toString() const { return logForm(); }
    bool isValid() const;
    bool operator==(const DeviceId &) const = default;
};

// At most 8192 characters matching "(android|dc|hw|mg):[A-Za-z0-9+/=_-]{8,}"
// as a whole (the rule the request encoder enforces).
bool isValidDeviceIdText(const QString &wireText);

constexpr auto kMachineIdFile = "/etc/machine-id";

// This app's id for the machine, derived from the machine id (32 hex digits,
// either case) the way systemd derives application-specific ids: the machine
// id itself is confidential and must not leave the machine, while the derived
// one is stable and useless to any other program. None when the text is not a
// machine id.
std::optional<QString> appSpecificMachineGuid(const QString &machineIdText);

// The machine's id as a `machineGuid` device id: read from the machine-id
// file and derived as above. None when the file is missing, unreadable or
// malformed. Runs no program.
QCoro::Task<std::optional<DeviceId>> readMachineGuid(QString machineIdFile = QString::fromLatin1(kMachineIdFile));

class DeviceIdService {
public:
    using Reader = std::function<QCoro::Task<std::optional<DeviceId>>()>;
    static constexpr Duration kTimeout = 30s;
    static inline const std::vector<Duration> kRetryDelays{10s, 30s, 120s};

    // Without a reader, reads the machine-id file with readMachineGuid.
    explicit DeviceIdService(Duration timeout = kTimeout, std::vector<Duration> retryDelays = kRetryDelays,
                             Reader reader = nullptr, Clock &clock = systemClock());
    ~DeviceIdService();
    DeviceIdService(const DeviceIdService &) = delete;
    DeviceIdService &operator=(const DeviceIdService &) = delete;

    // Starts a fetch unless one is in flight (a finished one counts until a
    // retry clears it) and gives its future, which never fails.
    SharedFuture<void> load();

    const std::optional<DeviceId> &id() const { return m_id; }
    // The device-id provider of the API transports: the wire text or none.
    std::optional<QString> wireText() const;
    // {"kind": the kind's name or null, "id": the log form or null}.
    Json toJson() const;
    int retriesScheduled() const { return m_retries; }

private:
    QCoro::Task<> fetch();
    void scheduleRetry();

    Duration m_timeout;
    std::vector<Duration> m_retryDelays;
    Reader m_reader;
    Clock *m_clock;
    std::optional<DeviceId> m_id;
    SharedFuture<void> m_inFlight;
    int m_retries = 0;
    TimerHandle m_retryTimer;
};

} // namespace lumaris::app
