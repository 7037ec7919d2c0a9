#pragma once
// A scripted engine for tests: each start plays a list of steps (stages, log
// lines, traffic, refusals) at offsets on the given clock; stop plays its
// own script. Everything is emitted synchronously, like the real engine.

#include <lumaris_vpn/vpn_engine.h>

#include <lumaris_base/async.h>
#include <lumaris_base/clock.h>

#include <QList>
#include <QString>

#include <deque>
#include <optional>
#include <vector>

namespace lumaris::vpn::testing {

// One thing the fake engine does, `at` after the start (or stop) began.
struct FakeStep {
    enum class Kind { stage, log, traffic };
    Duration at{0};
    Kind kind = Kind::stage;
    EngineStateEvent event;   // stage
    QString line;             // log
    qint64 bytesIn = 0;       // traffic
    qint64 bytesOut = 0;

    static FakeStep stage(Duration at, EngineStage s, QString detail = {}, std::optional<StageInfo> info = std::nullopt)
    {
        FakeStep f;
        f.at = at;
        f.event = EngineStateEvent{s, detail.isEmpty() ? enumName(s).toUpper() : detail, std::move(info)};
        return f;
    }
    static FakeStep log(Duration at, QString line)
    {
        FakeStep f;
        f.at = at;
        f.kind = Kind::log;
        f.line = std::move(line);
        return f;
    }
    static FakeStep traffic(Duration at, qint64 in, qint64 out)
    {
        FakeStep f;
        f.at = at;
        f.kind = Kind::traffic;
        f.bytesIn = in;
        f.bytesOut = out;
        return f;
    }
};

// What one start does.
struct FakeStart {
    bool accepted = true;                  // false: start answers false
    std::optional<EngineRefusal> refusal;  // refused: lastRefusal, refusals, an error stage
    std::vector<FakeStep> steps;
    Duration answerAfter{0};               // how long start takes to answer
};

// Stage sequences that come up often.
// connecting at once, authenticating halfway, then the CONNECTED log line
// naming the remote and the connected stage at `at`.
FakeStart connectsAfter(Duration at, const QString &remote = QStringLiteral("10.0.0.1"));
// The given stages, one every `spacing`, the first at once.
FakeStart stagesOf(std::initializer_list<EngineStage> stages, Duration spacing = 100ms);

class FakeEngine final : public VpnEngine {
    Q_OBJECT
public:
    explicit FakeEngine(Clock &clock = systemClock(), QObject *parent = nullptr);
    ~FakeEngine() override;

    // Scripts for the coming starts, in order; when none is queued the
    // default script plays.
    void queueStart(FakeStart start) { m_starts.push_back(std::move(start)); }
    void setDefaultStart(FakeStart start) { m_defaultStart = std::move(start); }
    // What a stop does: how long it takes (none: it never ends) and its stages.
    void setStopDuration(std::optional<Duration> d) { m_stopDuration = d; }
    // Durations for the coming stops, in order, before the default above.
    void queueStopDuration(std::optional<Duration> d) { m_stopDurations.push_back(d); }
    void setStopSteps(std::vector<FakeStep> steps) { m_stopSteps = std::move(steps); }
    void setLastErrorText(std::optional<QString> text) { m_lastError = std::move(text); }
    // Forces the pending flag (otherwise it follows starts, stops and stages).
    void setCommandPending(std::optional<bool> pending) { m_forcedPending = pending; }

    // Emits directly, as the engine would.
    void emitStage(EngineStage s, const QString &detail = {}, std::optional<StageInfo> info = std::nullopt);
    void emitLog(const QString &line) { emit logLines(line); }
    void emitTraffic(qint64 in, qint64 out);

    QCoro::Task<bool> start(std::optional<VpnCredentials> credentials, QString label, QString profile) override;
    QCoro::Task<> stop() override;
    EngineStage stage() const override { return m_stage; }
    std::optional<EngineRefusal> lastRefusal() const override { return m_lastRefusal; }
    QCoro::Task<std::optional<QString>> lastError() override;
    bool commandPending() const override { return m_forcedPending.value_or(m_pending); }

    // What the engine was asked.
    int startCount() const { return m_startCount; }
    int stopCount() const { return m_stopCount; }
    const QString &lastLabel() const { return m_lastLabel; }
    const QString &lastProfile() const { return m_lastProfile; }
    const std::optional<VpnCredentials> &lastCredentials() const { return m_lastCredentials; }
    // Script steps still scheduled (0 once a start's script has played or was stopped).
    int pendingSteps() const;

private:
    void play(const std::vector<FakeStep> &steps);
    void runStep(const FakeStep &step);
    void dropScheduled();

    Clock *m_clock;
    std::deque<FakeStart> m_starts;
    FakeStart m_defaultStart;
    std::optional<Duration> m_stopDuration = Duration(0);
    std::deque<std::optional<Duration>> m_stopDurations;
    std::vector<FakeStep> m_stopSteps;
    std::optional<QString> m_lastError;
    std::optional<bool> m_forcedPending;
    bool m_pending = false;
    EngineStage m_stage = EngineStage::idle;
    std::optional<EngineRefusal> m_lastRefusal;
    std::optional<TrafficSample> m_lastSample;
    std::vector<TimerHandle> m_scheduled;
    int m_startCount = 0;
    int m_stopCount = 0;
    QString m_lastLabel;
    QString m_lastProfile;
    std::optional<VpnCredentials> m_lastCredentials;
    CancelToken m_life;
};

} // namespace lumaris::vpn::testing
