#pragma once
// The single owner of the connect history: the newest 15 runs with their
// attempts and sessions. The VPN controller opens and finishes runs, feeds
// the open session's traffic and ends it; the classifier writes the end's
// cause and the loss watcher its reconnects and loss context. Every change
// replaces the list with a new one and is announced with `changed`; the
// list is saved at once, except traffic updates, which are saved at most
// every 30 s.

#include "metrics_store.h"

#include "vpn/session_metrics.h"

#include <lumaris_base/async.h>
#include <lumaris_base/clock.h>

#include <QObject>

#include <memory>

namespace lumaris::app {

class MetricsRecorder : public QObject, public RunMetrics {
    Q_OBJECT
public:
    static constexpr int kKeep = 15;
    static constexpr Duration kSaveInterval = std::chrono::seconds(30);

    // `os` is the client identity's operating-system name ("win").
    MetricsRecorder(QString os, std::shared_ptr<MetricsStore> store, Clock &clock = systemClock(),
                    QString appVersion = defaultAppVersion(), QObject *parent = nullptr);

    // The build's version text.
    static QString defaultAppVersion();

    // Reads the store and repairs what an earlier process left open: every
    // open session is closed as appClosed except the newest run's while the
    // tunnel is still up; unfinished runs become "interrupted".
    QCoro::Task<> load(bool tunnelStillUp);

    // --- what the VPN controller calls
    RunId startRun(const QString &country, bool baselineKnown, const std::optional<QString> &profileId,
                   const QStringList &quickCountries, const std::optional<QString> &quickOrder,
                   qint64 perCountry) override;
    void finishRun(const RunId &id, const vpn::RunResult &result) override;
    void updateTraffic(const RunId &id, const vpn::TunnelSnapshot &snapshot, bool reconnected = false) override;
    void endSession(const RunId &id, SessionEnd end) override;
    void closeOpenSessions() override;
    std::optional<ConnectRun> openRun() const override;

    // --- what the classifier and the loss watcher call
    // Writes the verdict into a session whose cause is pending.
    void classify(const RunId &id, const EndVerdict &verdict);
    // Appends a reconnect to an open session unless one is still open.
    void addEpisode(const RunId &id, const ReconnectEpisode &episode);
    // Closes the open reconnect as recovered and forgets the loss context.
    void episodeRecovered(const RunId &id);
    // Keeps the loss context of a session not yet classified.
    void setLossContext(const RunId &id, const LossContext &context);

    // --- readers
    // Newest first; a list handed out never changes.
    const QList<ConnectRun> &runs() const { return m_runs; }
    std::optional<ConnectRun> find(const RunId &id) const;
    // The runs whose session's cause is pending, in list order.
    QList<ConnectRun> pendingRuns() const;
    // {"keep": 15, "runs": [...]}.
    Json toJson() const;
    // The summaries of the finished runs without an own profile.
    Json uploadList() const;

    // --- changes
    // Puts a changed run in place, or a new one in front (the list is cut to 15).
    void replace(ConnectRun run, bool save);
    // Queues a save of the present list behind the earlier ones.
    void save();
    void clear();
    // Completes when every save asked for so far has ended.
    SharedFuture<void> saved() const { return m_saveChain; }

signals:
    void changed();

private:
    std::shared_ptr<MetricsStore> m_store;
    Clock *m_clock;
    QString m_os;
    QString m_appVersion;
    QList<ConnectRun> m_runs;
    std::optional<MonotonicTime> m_lastSavedAt;
    SharedFuture<void> m_saveChain;
};

} // namespace lumaris::app
