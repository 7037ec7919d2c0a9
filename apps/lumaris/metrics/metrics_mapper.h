#pragma once
// Turns the recorder's runs and sessions into anonymous telemetry: one set
// of events per finished run, ended session, classified end and loss gap,
// each once across restarts (the queue keeps the reported keys). Runs with
// an own profile get a smaller set with the prefix "custom_".

#include "metrics_records.h"

#include <lumaris_base/clock.h>

#include <QObject>
#include <QPointer>

#include <map>
#include <optional>
#include <utility>

namespace lumaris::app {

class MetricsRecorder;
class Preferences;
class TelemetryQueue;

// Tag buckets of the mapper's events.
namespace buckets {
// The protocol before "://": "udp", "tcp" or "unknown".
QString protocolOf(const QString &server);
// The port after the last ":": "443", "80", "53", "1194" or "other".
QString portOf(const QString &server);
// The outcome's bucket, or none for outcomes that are not reported.
std::optional<QString> outcomeBucket(const QString &outcome);
// "0" to "5": how many of 60, 180, 420, 900 and 3600 s the lifetime reached.
int lifetimeRange(qint64 seconds);
// "0", "1-5", "6-20", "21+".
QString connectsBucket(qint64 connects);
// "0", "1", "2-5", "6+".
QString profileCountBucket(qint64 count);
} // namespace buckets

class MetricsMapper : public QObject {
    Q_OBJECT
public:
    static constexpr Duration kGapWait = std::chrono::seconds(600);
    static constexpr Duration kGapTimer = std::chrono::seconds(601);

    MetricsMapper(TelemetryQueue &queue, Preferences &preferences, Clock &clock = systemClock(),
                  QObject *parent = nullptr);
    ~MetricsMapper() override;

    // Listens to the recorder. A fresh queue first marks the history as
    // reported, so that nothing of it is sent.
    void attach(MetricsRecorder &recorder);
    // One pass over the recorder's runs; sends the queue when it recorded anything.
    void emitAll();

    // The gap after a lost session, once it is known: (how, seconds).
    std::optional<std::pair<GapHow, qint64>> gapOf(const ConnectRun &run, const QList<ConnectRun> &all) const;
    AgainState againOf(const ConnectRun &run, const QList<ConnectRun> &all) const;
    size_t pendingGapTimers() const { return m_gapTimers.size(); }

private:
    void emitRun(const ConnectRun &run);
    void emitQuickRun(const ConnectRun &run);
    void emitAttempts(const ConnectRun &run);
    void emitAttemptTimes(const AttemptRecord &attempt, const QString &country, int n, bool sampled);
    void emitAttemptPort(const AttemptRecord &attempt, bool sampled);
    void emitSession(const SessionRecord &session);
    void emitCause(const ConnectRun &run, const QList<ConnectRun> &all);
    bool emitGap(const ConnectRun &run, const QList<ConnectRun> &all);
    bool emitCustom(const ConnectRun &run);

    TelemetryQueue *m_queue;
    Preferences *m_preferences;
    Clock *m_clock;
    QPointer<MetricsRecorder> m_recorder;
    QMetaObject::Connection m_listening;
    std::map<QString, TimerHandle> m_gapTimers;
};

} // namespace lumaris::app
