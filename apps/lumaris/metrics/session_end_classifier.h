#pragma once
// Classifies how a tunnel session ended: right after a user disconnect,
// right after a tunnel loss (watching the engine's last stages for up to
// 3 s), and at start for sessions that an earlier process ended but never
// classified. The verdict goes into the session through the recorder and is
// published on `verdicts`, which the loss watcher keeps.

#include "metrics_records.h"

#include "vpn/vpn_phase.h"

#include <lumaris_base/async.h>
#include <lumaris_base/clock.h>
#include <lumaris_vpn/vpn_engine.h>

#include <QList>
#include <QObject>

#include <optional>

namespace lumaris::app {

class MetricsRecorder;

// What is known about one session's end.
struct EndFacts {
    EnginePlatform platform = EnginePlatform::windows;
    bool live = false;         // classified while it happens, not at a later start
    bool appInitiated = false; // the app ended it on the user's request
    SessionEnd end = SessionEnd::lost;
    std::optional<vpn::EngineStateEvent> lastStatus; // the engine's status known at the loss
    QList<vpn::EngineStateEvent> history;             // statuses collected after the loss
    // When the classification began and when the link state was last seen
    // before the loss, on boot time: a machine that slept in between makes
    // the end "late".
    BootTime classifiedAt;
    std::optional<BootTime> lastObservedAt;

    SessionCause cause() const;
    SeenWhen seen() const;
    EndVerdict verdict() const { return {cause(), seen()}; }
};

class SessionEndClassifier : public QObject {
    Q_OBJECT
public:
    static constexpr Duration kCollectWindow = std::chrono::seconds(3);
    static constexpr Duration kLossContextWait = std::chrono::milliseconds(500);
    static constexpr Duration kPendingBudget = std::chrono::seconds(2);
    // More than this between the last link observation and the
    // classification makes a live end "late".
    static constexpr Duration kLateAfter = std::chrono::seconds(90);

    SessionEndClassifier(MetricsRecorder &recorder, EnginePlatform platform = EnginePlatform::windows,
                         Duration collectWindow = kCollectWindow, Clock &clock = systemClock(),
                         QObject *parent = nullptr);

    // The session of the recorder's run with that id.
    std::optional<SessionRecord> sessionOf(const RunId &id) const;
    // Writes and publishes a verdict for a session still pending; none otherwise.
    std::optional<EndVerdict> apply(const RunId &id, const EndVerdict &verdict);

    // A user disconnect: {app, live}.
    QCoro::Task<std::optional<EndVerdict>> classifyUserEnd(RunId id);
    // A tunnel loss. Subscribes to the engine's stages before it returns,
    // then waits for a final one (disconnected, or the helper's connection
    // closed) or the collect window, and for the loss context (at most
    // 0.5 s) so that it is stored before the verdict.
    SharedFuture<std::optional<EndVerdict>> classifyLiveEnd(const RunId &id,
                                                            std::optional<SharedFuture<void>> lossContextDone,
                                                            vpn::VpnEngine &statuses,
                                                            std::optional<vpn::EngineStateEvent> lastStatus,
                                                            std::optional<BootTime> lastObservedAt);
    // Every session still pending, as ended while the app was away, within
    // a 2 s budget. Never fails.
    QCoro::Task<int> classifyPendingAtStart();

signals:
    void verdicts(const lumaris::app::RunId &id, const lumaris::app::EndVerdict &verdict);

private:
    struct LiveWait;
    QCoro::Task<std::optional<EndVerdict>> finishLiveEnd(RunId id, std::optional<SharedFuture<void>> lossContextDone,
                                                         std::shared_ptr<LiveWait> wait,
                                                         std::optional<vpn::EngineStateEvent> lastStatus,
                                                         std::optional<BootTime> lastObservedAt, BootTime classifiedAt);

    MetricsRecorder *m_recorder;
    EnginePlatform m_platform;
    Duration m_collectWindow;
    Clock *m_clock;
};

} // namespace lumaris::app
