/*
 * Decides when the ledger's days are sent and what each outcome changes. Ledger changes, the
 * periodic timer and the one-shot timer all end in report(), which drops, defers or starts a send;
 * send() does the single exchange and turns its result into new state or, through retry(), into a
 * later attempt. What counts as new is judged by comparing the JSON text of the days with the text
 * last acknowledged. That text and the last answer survive a restart as one preference, so start()
 * restores them before it reports for the first time.
 */
#include "usage_reporter.h"

#include "usage_ledger.h"

#include "core/preferences.h"

#include <lumaris_api/api_errors.h>
#include <lumaris_base/errors.h>
#include <lumaris_base/log.h>

#include <QTimeZone>

#include <algorithm>

namespace lumaris::app {
namespace {

const Logger kUsageReporterLog(QStringLiteral("app.usage"));

const QString kFirstRunKey = QStringLiteral("first_run_at");

// A missing time is written as null, which timeAt() reads back as none because it accepts strings
// only.
Json timeOrNull(const std::optional<Instant> &t) { return t ? toJson(toIso8601(*t)) : Json(nullptr); }

std::optional<Instant> timeAt(const Json &object, const char *key)
{
    const auto it = object.find(key);
    if (it == object.end() || !it->is_string())
        return std::nullopt;
    return parseIso8601(jsonString(*it));
}

// Takes its strings by value because the coroutine may outlive the caller's variables; the
// preferences are held by reference and must outlive the write. A failed write is logged and goes
// no further, so firstRunAt() still returns its choice.
QCoro::Task<> storeText(Preferences &preferences, QString key, QString value, QString failure)
{
    try {
        co_await preferences.setString(std::move(key), std::move(value));
    } catch (const std::exception &e) {
        kUsageReporterLog.warning(failure + describeError(e), e);
    }
}

qint64 wholeMinutes(Duration d) { return std::chrono::duration_cast<std::chrono::minutes>(d).count(); }

} // namespace

Instant installationFloor() { return Instant::fromDateTime(QDateTime(QDate(2026, 10, 1), QTime(0, 0), QTimeZone::utc())); }

QCoro::Task<Instant> firstRunAt(Preferences &preferences, std::vector<std::optional<Instant>> candidates, Clock &clock)
{
    const Instant now = clock.now();
    const Instant floor = installationFloor();
    // One rule for the stored time, the candidates and now: after the
    // floor and not after now. A wrong clock never leaves its date behind.
    const auto plausible = [&](Instant t) { return t > floor && t <= now; };
    // 1.
    if (const auto stored = preferences.getString(kFirstRunKey)) {
        if (const auto t = parseIso8601(*stored); t && plausible(*t))
            co_return *t;
    }
    // 2.
    Instant choice = now;
    // Starting from now, each candidate must lie after the floor and before the best so far, so
    // the earliest plausible one wins. With a clock at or before the floor no candidate can pass,
    // and now is returned without being stored.
    for (const auto &candidate : candidates)
        if (candidate && *candidate > floor && *candidate < choice)
            choice = *candidate;
    // 3.
    if (plausible(choice)) {
        co_await storeText(preferences, kFirstRunKey, toIso8601(choice), QStringLiteral("first run not stored: "));
        kUsageReporterLog.info(QStringLiteral("first run recorded: ") + toIso8601(choice));
    }
    co_return choice;
}

int localOffsetMinutes(Instant at) { return QTimeZone::systemTimeZone().offsetFromUtc(at.toDateTimeUtc()) / 60; }

UsageReporter::UsageReporter(EnabledCheck enabled, Instant installedAt, UsageLedger &ledger, UsageSender sender,
                             Preferences &preferences, Clock &clock, OffsetReader offset, QObject *parent)
    : QObject(parent), m_enabled(std::move(enabled)), m_installedAt(installedAt), m_ledger(&ledger),
      m_sender(std::move(sender)), m_preferences(&preferences), m_clock(&clock), m_offset(std::move(offset))
{
    // Read again for each report, so a change to or from summer time shows in the next one. It
    // captures the clock and not the reporter.
    if (!m_offset)
        m_offset = [c = m_clock] { return localOffsetMinutes(c->now()); };
}

// Both timers call back into this object, so they are cancelled here. A send still waiting for its
// answer holds its own reference to the flag and finds it false when it resumes.
UsageReporter::~UsageReporter()
{
    *m_alive = false;
    m_periodic.cancel();
    m_oneShot.cancel();
}

void UsageReporter::start()
{
    // 1.
    if (m_started)
        return;
    m_started = true;
    // 2.
    restore();
    // 3.
    connect(m_ledger, &UsageLedger::changed, this, [this] { onLedgerChanged(); });
    // Taken over before any change arrives, so onLedgerChanged() sees only real transitions and
    // not the session that was already open.
    m_sessionOpen = m_ledger->hasOpenSession();
    if (m_sessionOpen)
        startPeriodic();
    // 4.
    report(QStringLiteral("start"));
}

// Fields are taken over one by one, so an answer that does not read still leaves the acknowledged
// text before it in place. With nothing restored, any reportable days count as pending.
void UsageReporter::restore()
{
    const auto text = m_preferences->getString(QString::fromLatin1(kStateKey));
    if (!text)
        return;
    try {
        const Json state = parseJson(*text);
        if (!state.is_object())
            throw FormatError(QStringLiteral("expected a JSON object"));
        if (const auto acked = state.find("acked"); acked != state.end() && acked->is_string())
            m_acked = jsonString(*acked);
        m_ackedAt = timeAt(state, "acked_at");
        if (const auto answer = state.find("answer"); answer != state.end())
            m_answer = api::UsageAnswer::fromJson(*answer);
        m_answeredAt = timeAt(state, "answer_at");
    } catch (const std::exception &e) {
        kUsageReporterLog.warning(QStringLiteral("stored usage report unreadable: ") + describeError(e), e);
    }
}

// Acts only when the open state flips. Growing counts within a session wait for the periodic
// timer, and a session that opens starts that timer without reporting at once.
void UsageReporter::onLedgerChanged()
{
    const bool open = m_ledger->hasOpenSession();
    if (open == m_sessionOpen)
        return;
    m_sessionOpen = open;
    if (open) {
        startPeriodic();
    } else {
        m_periodic.cancel();
        report(QStringLiteral("session end"));
    }
}

void UsageReporter::startPeriodic()
{
    if (m_paused)
        return;
    m_periodic.cancel();
    m_periodic = m_clock->schedulePeriodic(kPeriod, [this] { report(QStringLiteral("periodic")); });
}

// The full JSON text in list order, not a hash: a changed count, a new day or one that left the
// window all make it differ.
QString UsageReporter::fingerprintOf(const QList<api::UsageDay> &days) const
{
    Json list = Json::array();
    for (const auto &day : days)
        list.push_back(day.toJson());
    return toJsonText(list);
}

// Before the first acknowledgement m_acked is empty and differs from every text, so any reportable
// day is pending.
bool UsageReporter::hasPending() const
{
    const QList<api::UsageDay> days = m_ledger->reportDays();
    return !days.isEmpty() && fingerprintOf(days) != m_acked;
}

void UsageReporter::report(const QString &reason)
{
    // 1. - 2.
    if (m_paused || !m_enabled() || !hasPending())
        return;
    // However many calls arrive during a send, they leave one flag and so one follow-up, which
    // passes through all these checks again.
    if (m_sending) {
        m_again = true;
        return;
    }
    // 3.
    const MonotonicTime now = m_clock->monotonicNow();
    // The later of the spacing and the retry time counts. With the last try 50 s ago and no retry
    // set, 120 - 50 = 70 s remain; a retry due in 550 s raises the wait to 550 s.
    MonotonicTime earliest = now;
    if (m_lastTry)
        earliest = std::max(earliest, *m_lastTry + kSpacing);
    if (m_retryAt)
        earliest = std::max(earliest, *m_retryAt);
    // 4.
    if (earliest <= now)
        spawn(send(reason), kUsageReporterLog, QStringLiteral("usage report"));
    else
        schedule(earliest - now, reason);
}

void UsageReporter::schedule(Duration wait, const QString &reason)
{
    // A timer already armed stays, even if the new wait differs. That is harmless when it fires
    // early, because report() works out the remaining wait again and arms the rest.
    if (m_oneShot.isActive())
        return;
    m_oneShot = m_clock->schedule(wait, [this, reason] {
        // Emptied first, since report() may have to arm this timer again and schedule() does
        // nothing while the handle is active.
        m_oneShot = TimerHandle();
        report(reason);
    });
}

// Checks neither consent, pause nor spacing, and not whether another send is running; report() and
// reportNow() do what they need of that beforehand.
QCoro::Task<> UsageReporter::send(QString reason)
{
    // 1.
    const QList<api::UsageDay> days = m_ledger->reportDays();
    if (days.isEmpty())
        co_return;
    // 2.
    m_sending = true;
    m_lastTry = m_clock->monotonicNow();
    // Taken before the wait, as the ledger can move on meanwhile. Acknowledging this text leaves
    // anything booked during the send pending.
    const QString fingerprint = fingerprintOf(days);
    // 3.
    api::UsageReport usage;
    usage.installedAt = m_installedAt;
    usage.tzOffsetMin = m_offset();
    usage.days = days;
    // Kept in the coroutine's own frame, so it can be read after the wait even if the reporter is
    // gone; no member may be touched before that check.
    const std::shared_ptr<bool> alive = m_alive;
    std::optional<api::UsageAnswer> answer;
    std::optional<std::pair<QString, Duration>> failure;
    try {
        answer = co_await m_sender(usage);
    } catch (const api::ApiHttpException &e) {
        // 5.
        if (e.status() == 429)
            failure = {QStringLiteral("rate limited"), kRateLimitedWait};
        else if (e.status() >= 400 && e.status() < 500)
            failure = {QStringLiteral("refused (%1)").arg(e.status()), kRefusedWait};
        else
            failure = {describeError(e), Duration(0)};
    } catch (const ArgumentError &e) {
        if (e.name() == QLatin1String("report"))
            failure = {QStringLiteral("invalid report: ") + e.message(), kInvalidWait};
        else
            failure = {describeError(e), Duration(0)};
    } catch (const std::exception &e) {
        failure = {describeError(e), Duration(0)};
    }
    if (!*alive)
        co_return;
    if (answer) {
        // 4.
        const Instant now = m_clock->now();
        m_answer = answer;
        m_answeredAt = now;
        m_acked = fingerprint;
        m_ackedAt = now;
        m_failures = 0;
        m_retryAt.reset();
        m_retryAtWall.reset();
        m_lastError.reset();
        persist();
        const QString metered = answer->metered ? (*answer->metered ? QStringLiteral("true") : QStringLiteral("false"))
                                                : QStringLiteral("null");
        kUsageReporterLog.info(QStringLiteral("usage reported (%1): mode %2, metered %3, exhausted [%4]")
                      .arg(reason, answer->mode, metered, answer->exhausted.join(QStringLiteral(", "))));
        if (answer->mode == QLatin1String("off")) {
            m_paused = true;
            m_periodic.cancel();
            m_oneShot.cancel();
            m_oneShot = TimerHandle();
            kUsageReporterLog.info(QStringLiteral("usage meter off: no reports until the next start"));
        } else if (m_paused) {
            // Reached only through reportNow(), since report() stops while paused. The periodic
            // timer was cancelled with the pause and has to be started again for an open session.
            m_paused = false;
            if (m_sessionOpen)
                startPeriodic();
        }
    } else if (failure) {
        retry(failure->first, failure->second);
    }
    // 6.
    m_sending = false;
    emit changed();
    if (m_again) {
        m_again = false;
        report(QStringLiteral("again"));
    }
}

void UsageReporter::retry(const QString &reason, Duration least)
{
    // 1. - 2.
    const int n = m_failures++;
    const Duration delay = std::min<Duration>(kRetryBase * (qint64(1) << std::min(n, kRetryMaxDoublings)), kRetryCap);
    const Duration wait = std::max(delay, least);
    // 3.
    m_retryAt = m_clock->monotonicNow() + wait;
    m_retryAtWall = m_clock->now() + wait;
    m_lastError = reason;
    kUsageReporterLog.info(QStringLiteral("usage not reported (%1); next try in %2 min").arg(reason).arg(wholeMinutes(wait)));
    // 4.
    schedule(wait, QStringLiteral("retry"));
}

void UsageReporter::persist()
{
    Json state = Json::object();
    // Qualified because the member toJson() hides the free function of that name.
    state["acked"] = m_acked ? lumaris::toJson(*m_acked) : Json(nullptr);
    state["acked_at"] = timeOrNull(m_ackedAt);
    state["answer"] = m_answer ? m_answer->toJson() : Json(nullptr);
    state["answer_at"] = timeOrNull(m_answeredAt);
    // Not awaited: the text is complete before the write starts, so later changes of the members
    // cannot mix into it.
    spawn(storeText(*m_preferences, QString::fromLatin1(kStateKey), toJsonText(state),
                    QStringLiteral("usage report state not saved: ")),
          kUsageReporterLog, QStringLiteral("saving the usage report state"));
}

QCoro::Task<Json> UsageReporter::reportNow()
{
    Json state = toJson();
    if (!m_enabled()) {
        state["skipped"] = "consent not accepted";
        co_return state;
    }
    if (m_ledger->reportDays().isEmpty()) {
        state["skipped"] = "no usage yet";
        co_return state;
    }
    if (m_sending) {
        state["skipped"] = "a report is on its way";
        co_return state;
    }
    co_await send(QStringLiteral("debug"));
    co_return toJson();
}

Json UsageReporter::toJson() const
{
    Json days = Json::array();
    for (const UsageBucket &b : m_ledger->days()) {
        api::UsageDay d;
        d.day = b.day;
        // Whole seconds, rounded down (59,999 ms gives 59), and held within the API's limits.
        // These are all the ledger's days, while "pending" looks only at the reportable ones.
        d.seconds = std::clamp<qint64>(b.ms / 1000, 0, api::UsageDay::kMaxSeconds);
        d.bytes = std::clamp<qint64>(b.bytes, 0, api::UsageDay::kMaxBytes);
        d.connects = std::clamp<qint64>(b.connects, 0, api::UsageDay::kMaxConnects);
        days.push_back(d.toJson());
    }
    Json j = Json::object();
    j["installed_at"] = lumaris::toJson(toIso8601(m_installedAt));
    j["enabled"] = m_enabled();
    j["paused"] = m_paused;
    j["session_open"] = m_ledger->hasOpenSession();
    j["pending"] = hasPending();
    j["answer"] = m_answer ? m_answer->toJson() : Json(nullptr);
    j["answered_at"] = timeOrNull(m_answeredAt);
    j["reported_at"] = timeOrNull(m_ackedAt);
    j["failures"] = m_failures;
    j["last_error"] = m_lastError ? lumaris::toJson(*m_lastError) : Json(nullptr);
    j["retry_at"] = timeOrNull(m_retryAtWall);
    j["days"] = days;
    return j;
}

} // namespace lumaris::app
