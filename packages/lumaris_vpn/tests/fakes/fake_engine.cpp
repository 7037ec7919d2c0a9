/*
 * Plays scripted engine behaviour on a supplied clock, so tests decide when stages, log lines and
 * traffic appear. start() takes the next queued script, or the default one, and schedules its
 * steps; runStep turns each due step into a signal. start() and stop() share one schedule, and a
 * new run or a stop drops what is left of the old one. Coroutines that wait hold a copy of the
 * life token to learn whether the engine was destroyed meanwhile.
 */
#include "fake_engine.h"

#include <utility>

namespace lumaris::vpn::testing {

namespace {
// Stages that answer a pending start or stop.
bool answersCommand(EngineStage s)
{
    // Stages such as authenticating or disconnecting are only midway, so they leave the command
    // pending.
    switch (s) {
    case EngineStage::preparing:
    case EngineStage::connecting:
    case EngineStage::connected:
    case EngineStage::disconnected:
    case EngineStage::idle:
    case EngineStage::error:
    case EngineStage::denied:
    case EngineStage::authFailed:
        return true;
    default:
        return false;
    }
}
} // namespace

FakeStart connectsAfter(Duration at, const QString &remote)
{
    FakeStart s;
    // With at = 2 s: connecting at 0, authenticating at 1 s, then the log line and the connected
    // stage at 2 s, with the log line scheduled first.
    s.steps = {
        FakeStep::stage(0ms, EngineStage::connecting, QStringLiteral("CONNECTING")),
        FakeStep::stage(at / 2, EngineStage::authenticating, QStringLiteral("AUTH")),
        FakeStep::log(at, QStringLiteral("MANAGEMENT: >STATE:1767225600,CONNECTED,SUCCESS,10.8.0.2,%1,1194,,").arg(remote)),
        FakeStep::stage(at, EngineStage::connected, QStringLiteral("CONNECTED SUCCESS")),
    };
    return s;
}

FakeStart stagesOf(std::initializer_list<EngineStage> stages, Duration spacing)
{
    FakeStart s;
    Duration at{0};
    for (auto stage : stages) {
        s.steps.push_back(FakeStep::stage(at, stage));
        at += spacing;
    }
    return s;
}

FakeEngine::FakeEngine(Clock &clock, QObject *parent) : VpnEngine(parent), m_clock(&clock) {}

FakeEngine::~FakeEngine()
{
    // The scheduled callbacks capture this, so they must be cancelled before the members go.
    m_life.cancel();
    dropScheduled();
}

void FakeEngine::emitStage(EngineStage s, const QString &detail, std::optional<StageInfo> info)
{
    // Stage and pending flag change before the emit, because listeners run inside it and may query
    // the engine.
    m_stage = s;
    if (answersCommand(s))
        m_pending = false;
    emit stageEvents(EngineStateEvent{s, detail.isEmpty() ? enumName(s).toUpper() : detail, std::move(info)});
}

void FakeEngine::emitTraffic(qint64 in, qint64 out)
{
    // The previous sample is the base for the speeds: 1000 then 3000 bytes 500 ms later gives 4000
    // bytes per second.
    m_lastSample = TrafficSample::next(m_lastSample, m_clock->now(), m_clock->monotonicNow(), in, out);
    emit trafficSamples(*m_lastSample);
}

void FakeEngine::runStep(const FakeStep &step)
{
    switch (step.kind) {
    case FakeStep::Kind::stage:
        emitStage(step.event.stage, step.event.detail, step.event.info);
        break;
    case FakeStep::Kind::log:
        emitLog(step.line);
        break;
    case FakeStep::Kind::traffic:
        emitTraffic(step.bytesIn, step.bytesOut);
        break;
    }
}

void FakeEngine::play(const std::vector<FakeStep> &steps)
{
    // Each callback owns a copy of its step, since the script is a local of start() and is gone
    // when the step falls due.
    for (const auto &step : steps)
        m_scheduled.push_back(m_clock->schedule(step.at, [this, step]() { runStep(step); }));
}

void FakeEngine::dropScheduled()
{
    for (auto &t : m_scheduled)
        t.cancel();
    m_scheduled.clear();
}

int FakeEngine::pendingSteps() const
{
    int n = 0;
    // Finished timers stay in the list until dropScheduled, so its size would count too many.
    for (const auto &t : m_scheduled)
        n += t.isActive() ? 1 : 0;
    return n;
}

QCoro::Task<bool> FakeEngine::start(std::optional<VpnCredentials> credentials, QString label, QString profile)
{
    ++m_startCount;
    m_lastCredentials = std::move(credentials);
    m_lastLabel = std::move(label);
    m_lastProfile = std::move(profile);
    m_lastRefusal.reset();
    FakeStart script = m_defaultStart;
    if (!m_starts.empty()) {
        script = std::move(m_starts.front());
        m_starts.pop_front();
    }
    const CancelToken life = m_life;
    if (script.answerAfter > Duration(0))
        co_await m_clock->sleep(script.answerAfter);
    // Tests the local copy, as the members may no longer exist after the wait.
    if (life.isCancelled())
        co_return false;
    if (!script.accepted)
        co_return false;
    // A refused start still returns true; the refusal is stored first, so listeners to either
    // signal can already read it.
    if (script.refusal) {
        m_lastRefusal = script.refusal;
        emit refusals(*script.refusal);
        emitStage(EngineStage::error, QStringLiteral("ERROR ") + script.refusal->detail);
        co_return true;
    }
    m_pending = true;
    dropScheduled();
    play(script.steps);
    co_return true;
}

QCoro::Task<> FakeEngine::stop()
{
    ++m_stopCount;
    m_pending = true;
    dropScheduled();
    const CancelToken life = m_life;
    std::optional<Duration> duration = m_stopDuration;
    if (!m_stopDurations.empty()) {
        duration = m_stopDurations.front();
        m_stopDurations.pop_front();
    }
    if (!duration) {
        // A stop that never ends: the caller's own bound must save it.
        co_await Promise<void>().future();
        co_return;
    }
    // The steps run alongside the wait, so one due later than the duration fires after stop() has
    // completed.
    play(m_stopSteps);
    if (*duration > Duration(0))
        co_await m_clock->sleep(*duration);
    if (life.isCancelled())
        co_return;
    // Without scripted steps no stage would clear the pending flag, so the engine turns idle here,
    // with no signal.
    if (m_stopSteps.empty()) {
        m_stage = EngineStage::idle;
        m_pending = false;
    }
}

QCoro::Task<std::optional<QString>> FakeEngine::lastError() { co_return std::as_const(m_lastError); }

} // namespace lumaris::vpn::testing
