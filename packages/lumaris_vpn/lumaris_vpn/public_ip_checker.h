#pragma once
// The machine's public IP outside the tunnel, kept up to date for the
// screens, the state JSON and the next run's baseline. One per app. It needs
// only the base library, so it lives beside the IP checks it runs.

#include "ip_check.h"

#include <lumaris_base/async.h>
#include <lumaris_base/clock.h>

#include <QObject>

#include <array>
#include <optional>

namespace lumaris::vpn {

class PublicIpChecker : public QObject {
    Q_OBJECT
public:
    static constexpr Duration kCheckTimeout = 8s;
    static constexpr std::array<Duration, 4> kRetryDelays{15s, 30s, 60s, 300s};
    // How long a confirmed IP serves as a run's baseline.
    static constexpr Duration kBaselineMaxAge = 600s;

    explicit PublicIpChecker(IpCheckEndpoints endpoints, Clock &clock = systemClock(), QObject *parent = nullptr);
    ~PublicIpChecker() override;

    const std::optional<QString> &ip() const { return m_ip; }
    const std::optional<Instant> &checkedAt() const { return m_checkedAt; }
    bool checking() const { return m_checking; }
    int failures() const { return m_failures; }

    // Cancels a pending retry and starts a check unless one is in flight;
    // gives the check in flight. Callers use it only while no tunnel is up
    // or coming up.
    SharedFuture<void> refresh();
    // The IP when it was confirmed at most 600 s ago, else none.
    std::optional<QString> baseline() const;
    // Records a run's measured baseline (when there is one) and notifies.
    void takeBaseline(const std::optional<QString> &ip);
    // A tunnel came up: the IP is no longer confirmed (but still shown) and
    // the pending retry is dropped.
    void invalidate();
    // {"ip", "checked_at", "checking"}.
    Json toJson() const;

signals:
    void changed();

private:
    QCoro::Task<> check();
    void scheduleRetry();
    void record(const QString &ip);

    IpCheckEndpoints m_endpoints;
    Clock *m_clock;
    std::optional<QString> m_ip;
    std::optional<Instant> m_checkedAt;
    // The age of the IP counts time asleep: the machine may wake on another network.
    std::optional<BootTime> m_checkedAtBoot;
    bool m_checking = false;
    int m_failures = 0;
    TimerHandle m_retry;
    std::optional<SharedFuture<void>> m_inFlight;
    // Fired when the checker goes, so that a check in flight stops and never
    // touches it again.
    CancelToken m_life;
};

} // namespace lumaris::vpn
