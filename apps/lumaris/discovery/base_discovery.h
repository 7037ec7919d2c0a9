#pragma once
// Finds one base server that answers the API's ping genuinely and hands it
// to the API client as its only host. The candidates race each other (at
// most 6 probes at once, the first "ok" wins); last time's winner, kept in
// the setting "base.last", gets a 1.5 s head start. A search that finds
// nothing is retried after 30 s, and on demand no sooner than 10 s after it
// ended. Observers (the base-search view) hear every change.

#include "probe_client.h"

#include <lumaris_base/async.h>
#include <lumaris_base/clock.h>

#include <QList>
#include <QObject>
#include <QUrl>

#include <functional>
#include <optional>
#include <random>
#include <utility>

namespace lumaris::app {

class Preferences;

enum class BaseStatus { idle, searching, found, exhausted };
QString baseStatusName(BaseStatus status);

// What started a search. `automatic` is written "auto".
enum class BaseTrigger { start, failover, retry, automatic };
QString baseTriggerName(BaseTrigger trigger);

struct RaceResult {
    std::optional<ProbeResult> winner;
    QList<ProbeResult> probes; // in the order they completed
    int candidateCount = 0;
    Duration elapsed{0};

    // Outcome -> count, in the order each outcome first occurs.
    QList<std::pair<ProbeOutcome, int>> outcomeCounts() const;
    // "{timeout: 3, dnsNotFound: 1}"; "{}" for an empty race.
    QString countsText() const;
    // A server's clock is more than 5 minutes off.
    bool clockOff() const;
};

struct SearchReport {
    RaceResult result;
    BaseTrigger trigger = BaseTrigger::start;
    bool sticky = false; // the winner is last time's
};

using BaseProbe = std::function<QCoro::Task<ProbeResult>(QUrl url)>;

// One race over the candidates; the preferred one (when it is a candidate)
// alone first for the head start, or until it fails. Never fails: a probe's
// error becomes a networkError result.
QCoro::Task<RaceResult> probeRace(QList<QUrl> candidates, std::optional<QUrl> preferred, BaseProbe probe,
                                  std::function<void(const ProbeResult &)> onProbe, Clock &clock, std::mt19937 &random);

class BaseDiscovery : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString statusName READ statusName NOTIFY changed)
    Q_PROPERTY(bool visible READ visible NOTIFY changed)
    Q_PROPERTY(int probeCount READ probeCount NOTIFY changed)
    Q_PROPERTY(int candidateCount READ candidateCount CONSTANT)
    Q_PROPERTY(int failures READ failures NOTIFY changed)
    Q_PROPERTY(bool retrying READ isRetrying NOTIFY changed)
public:
    static constexpr const char *kLastKey = "base.last";
    static constexpr int kMaxInFlight = 6;
    static constexpr Duration kHeadStart = std::chrono::milliseconds(1500);
    static constexpr Duration kShowAfter = std::chrono::milliseconds(600);
    static constexpr Duration kRetryAfter = std::chrono::seconds(30);
    static constexpr Duration kMinRetryGap = std::chrono::seconds(10);
    static constexpr Duration kClockOffLimit = std::chrono::minutes(5);

    using SetBaseServers = std::function<void(const QList<QUrl> &)>;
    using OnSearchDone = std::function<void(const SearchReport &)>;

    BaseDiscovery(QList<QUrl> candidates, Preferences &preferences, SetBaseServers setBaseServers,
                  OnSearchDone onSearchDone, BaseProbe probe, Clock &clock = systemClock(),
                  std::optional<quint32> seed = std::nullopt, QObject *parent = nullptr);
    ~BaseDiscovery() override;

    // Whether a base server is available; starts the first search.
    QCoro::Task<bool> ensureBase();
    // The API client's pass failed on these hosts: whether a new base was found.
    QCoro::Task<bool> baseFailed(QList<QUrl> failedHosts);
    // The base-search view's retry.
    QCoro::Task<bool> searchAgain();
    bool isRetrying() const;

    BaseStatus status() const { return m_status; }
    QString statusName() const { return baseStatusName(m_status); }
    std::optional<BaseTrigger> trigger() const { return m_trigger; }
    const std::optional<QUrl> &current() const { return m_current; }
    const QList<ProbeResult> &probes() const { return m_probes; }
    int probeCount() const { return int(m_probes.size()); }
    int candidateCount() const { return int(m_candidates.size()); }
    const std::optional<RaceResult> &lastResult() const { return m_lastResult; }
    int failures() const { return m_failures; }
    bool visible() const { return m_visible; }
    const QList<QUrl> &candidates() const { return m_candidates; }

signals:
    void changed();

private:
    bool mayRetry() const;
    QCoro::Task<bool> startSearch(BaseTrigger trigger);
    QCoro::Task<bool> search(BaseTrigger trigger);
    std::optional<QUrl> lastGoodBase() const;

    QList<QUrl> m_candidates;
    Preferences *m_preferences;
    SetBaseServers m_setBaseServers;
    OnSearchDone m_onSearchDone;
    BaseProbe m_probe;
    Clock *m_clock;
    std::mt19937 m_random;

    BaseStatus m_status = BaseStatus::idle;
    std::optional<BaseTrigger> m_trigger;
    std::optional<QUrl> m_current;
    QList<ProbeResult> m_probes;
    std::optional<RaceResult> m_lastResult;
    std::optional<MonotonicTime> m_lastEnded;
    int m_failures = 0;
    bool m_visible = false;
    SharedFuture<bool> m_search;
    quint64 m_searchSeq = 0;
    TimerHandle m_retryTimer;
    TimerHandle m_showTimer;
};

} // namespace lumaris::app
