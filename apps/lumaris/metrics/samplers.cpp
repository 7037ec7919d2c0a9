/*
 * Feeds two periodic samples into the telemetry queue. StateSampler reports resident memory
 * together with the VPN state and a bucketed count of connects, which onChange() keeps up to date
 * between timer ticks. ProfileCountSampler wakes hourly, but records only with consent and when
 * the day stored in the preferences does not already cover today. Both timers call back into their
 * sampler, so the destructors cancel them.
 */
#include "samplers.h"

#include "metrics_mapper.h"
#include "telemetry_queue.h"

#include "core/preferences.h"

#include <lumaris_base/log.h>

#include <QDate>
#include <QFile>

#include <cmath>

#include <unistd.h>

namespace lumaris::app {
namespace {

const Logger kSamplersLog(QStringLiteral("app.telemetry"));

// Writes the ISO form that ProfileCountSampler::sample() parses back.
QString utcDay(Instant t) { return t.toDateTimeUtc().date().toString(Qt::ISODate); }

} // namespace

double residentMemoryMb()
{
    // The second field of statm is the resident set in pages.
    QFile statm(QStringLiteral("/proc/self/statm"));
    if (!statm.open(QIODevice::ReadOnly))
        return 0;
    // For "5000 1200 300" the second field gives 1200 pages; with 4096-byte pages that is 4915200
    // bytes, or 4.6875 MiB.
    const QList<QByteArray> fields = statm.readAll().split(' ');
    if (fields.size() < 2)
        return 0;
    bool ok = false;
    const qint64 pages = fields.at(1).toLongLong(&ok);
    if (!ok)
        return 0;
    return double(pages) * double(::sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

StateSampler::StateSampler(TelemetryQueue &queue, std::function<bool()> connected, std::function<double()> memoryMb,
                           Clock &clock)
    : m_queue(&queue), m_connected(std::move(connected)), m_memoryMb(std::move(memoryMb)), m_clock(&clock)
{
}

StateSampler::~StateSampler() { m_timer.cancel(); }

void StateSampler::start()
{
    // Taking the present state first keeps a tunnel that is already up from being counted as a new
    // connect at the next change.
    m_wasConnected = m_connected();
    m_timer.cancel();
    m_timer = m_clock->schedulePeriodic(kPeriod, [this] { sample(); });
}

void StateSampler::onChange()
{
    const bool connected = m_connected();
    // Only the step from not connected to connected counts: the states no, yes, yes, no, yes add
    // 2, however many other changes are reported in between.
    if (connected && !m_wasConnected)
        m_connects += 1;
    m_wasConnected = connected;
}

void StateSampler::sample()
{
    // The 0 that residentMemoryMb() returns for a failed read ends here, so it never enters the
    // telemetry as a real value.
    const double mb = m_memoryMb();
    if (!std::isfinite(mb) || mb <= 0)
        return;
    m_queue->record(QStringLiteral("memory"),
                    {{"state", m_connected() ? QStringLiteral("connected") : QStringLiteral("idle")},
                     {"connects", buckets::connectsBucket(m_connects)}},
                    std::round(mb));
}

ProfileCountSampler::ProfileCountSampler(TelemetryQueue &queue, std::function<int()> profileCount,
                                         Preferences &preferences, std::function<bool()> consentAccepted, Clock &clock)
    : m_queue(&queue), m_profileCount(std::move(profileCount)), m_preferences(&preferences),
      m_consentAccepted(std::move(consentAccepted)), m_clock(&clock)
{
}

ProfileCountSampler::~ProfileCountSampler() { m_timer.cancel(); }

void ProfileCountSampler::start()
{
    // The first sample does not wait an hour; the later ticks let a process that runs past
    // midnight UTC pick up the new day.
    sample();
    m_timer.cancel();
    m_timer = m_clock->schedulePeriodic(kPeriod, [this] { sample(); });
}

bool ProfileCountSampler::sample()
{
    // 1.
    if (!m_consentAccepted())
        return false;
    // 2. A stored day up to tomorrow counts as sampled: a clock set back
    // does not sample the same day twice.
    const QDate today = m_clock->now().toDateTimeUtc().date();
    const QString key = QString::fromLatin1(kSampledDayKey);
    if (const auto stored = m_preferences->getString(key)) {
        const QDate day = QDate::fromString(*stored, Qt::ISODate);
        // Text that does not parse counts as not sampled, and so does a day two or more ahead, so
        // a clock that was once far in the future cannot block sampling until that day comes.
        if (day.isValid() && (day == today || day == today.addDays(1)))
            return false;
    }
    // 3.
    m_queue->count(QStringLiteral("custom_profiles"), {{"count", buckets::profileCountBucket(m_profileCount())}});
    // The save is started but not awaited, so the result true means that the count was recorded,
    // not that the day is already stored.
    spawn(m_preferences->setString(key, utcDay(m_clock->now())), kSamplersLog, QStringLiteral("saving the sampled day"));
    return true;
}

} // namespace lumaris::app
