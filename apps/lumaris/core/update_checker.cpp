/*
 * Keeps asking whether this app version is still current and decides from the answer whether an
 * update is offered. The constructor restores the last saved verdict and dismissal, start sets the
 * first timer, and each check that runs sets the next one, whether it succeeded or not. A fetched
 * verdict replaces the one in memory, is saved for the next run and is announced through changed.
 * Readers go through verdict, which puts a simulated status over the real data, so status and
 * offerShown follow a simulation without knowing of it.
 */
#include "update_checker.h"
#include "own_pages.h"

#include <lumaris_api/api_errors.h>
#include <lumaris_api/json_reader.h>
#include <lumaris_base/async.h>
#include <lumaris_base/errors.h>
#include <lumaris_base/log.h>

#include <QScopeGuard>

#include <algorithm>
#include <limits>
#include <stdexcept>

namespace lumaris::app {
namespace {

const Logger kUpdateCheckerLog(QStringLiteral("app.update"));

// The parts of a version before its first "-" or "+", split at ".".
QStringList versionParts(const QString &version)
{
    // The earlier of the two marks wins: "1.4.2+b-3" is cut at the "+", index 5, and gives 1, 4
    // and 2.
    qsizetype cut = version.size();
    for (QChar mark : {QLatin1Char('-'), QLatin1Char('+')}) {
        const qsizetype at = version.indexOf(mark);
        if (at >= 0)
            cut = std::min(cut, at);
    }
    return version.left(cut).split(QLatin1Char('.'));
}

// A part that is missing or not a number counts as 0, so "1.4" equals "1.4.0" and odd version text
// never throws.
qint64 partNumber(const QStringList &parts, int index)
{
    if (index >= parts.size())
        return 0;
    bool ok = false;
    const qint64 n = parts[index].toLongLong(&ok);
    return ok ? n : 0;
}

// A failure that is the program's own fault rather than the network's or the
// machine's: worth a report, not only a log line.
bool isProgrammingError(std::exception_ptr error)
{
    // The specific handlers must stay above std::exception, which would otherwise take
    // std::logic_error as well and answer false. Something thrown that is not a std::exception
    // counts as a programming error.
    try {
        std::rethrow_exception(error);
    } catch (const ArgumentError &) {
        return true;
    } catch (const StateError &) {
        return true;
    } catch (const std::logic_error &) {
        return true;
    } catch (const std::exception &) {
        return false;
    } catch (...) {
        return true;
    }
}

} // namespace

// Gives -1, 0 or 1 from the first three parts, compared as numbers: "1.10.0" is above "1.9.0".
// Suffixes and a fourth part do not count, so "1.4.2-beta" equals "1.4.2".
int compareVersions(const QString &a, const QString &b)
{
    const QStringList pa = versionParts(a);
    const QStringList pb = versionParts(b);
    for (int i = 0; i < 3; ++i) {
        const qint64 x = partNumber(pa, i);
        const qint64 y = partNumber(pb, i);
        if (x != y)
            return x < y ? -1 : 1;
    }
    return 0;
}

// Makes a version that compareVersions puts above the given one: "1.4" becomes "1.4.1" and
// "2.0.9-rc1" becomes "2.0.10". A fourth part is dropped.
QString raiseThirdPart(const QString &version)
{
    QStringList parts = versionParts(version);
    while (parts.size() < 3)
        parts << QStringLiteral("0");
    bool ok = false;
    qint64 third = parts[2].toLongLong(&ok);
    if (!ok)
        third = 0;
    // The largest number stays as it is rather than overflow.
    const qint64 raised = third < std::numeric_limits<qint64>::max() ? third + 1 : third;
    // Joined, not filled in with arg(): a "%0" in the version text is text.
    return parts[0] + QLatin1Char('.') + parts[1] + QLatin1Char('.') + QString::number(raised);
}

// restore feeds this same JSON to VersionVerdict::fromJson, so the key names must stay the ones it
// reads. toJson shows these fields too.
Json versionVerdictJson(const api::VersionVerdict &verdict)
{
    return Json{{"status", api::updateStatusName(verdict.status).toStdString()},
                {"current", verdict.current.toStdString()},
                {"latest", verdict.latest.toStdString()},
                {"tolerated", verdict.tolerated.toStdString()},
                {"minimum", verdict.minimum.toStdString()},
                {"check_interval_s", verdict.checkIntervalSeconds}};
}

QCoro::Task<QUrl> storePageUri()
{
    co_return QUrl(QString::fromLatin1(own_pages::kDownload));
}

UpdateChecker::UpdateChecker(FetchVerdict fetchVerdict, Preferences &preferences, QString appVersion, Clock &clock,
                             QObject *parent)
    : QObject(parent), m_fetchVerdict(std::move(fetchVerdict)), m_preferences(preferences),
      m_appVersion(std::move(appVersion)), m_clock(&clock)
{
    // Done here so that status and offerShown can answer from the last run before any check. The
    // preferences and the clock are kept by reference and must outlive this object.
    restore();
}

UpdateChecker::~UpdateChecker()
{
    // The timer's callback holds this and must not fire once the object is gone.
    m_timer.cancel();
}

// The dismissal is read first and on its own, so it survives a missing or unreadable verdict. A
// verdict given for another app version is dropped, because after an update its status would judge
// the old build.
void UpdateChecker::restore()
{
    // 1.
    m_dismissed = m_preferences.getString(kDismissedKey);
    // 2.
    const std::optional<QString> stored = m_preferences.getString(kVerdictKey);
    if (!stored)
        return;
    try {
        // 3.
        const api::VersionVerdict verdict = api::VersionVerdict::fromJson(api::JsonReader::from(parseJson(*stored)));
        // 4.
        if (verdict.current == m_appVersion) {
            m_verdict = verdict;
            kUpdateCheckerLog.info(QStringLiteral("restored version verdict ") + api::updateStatusName(verdict.status));
        } else {
            kUpdateCheckerLog.info(QStringLiteral("stored verdict is for %1, this is %2: ignored").arg(verdict.current, m_appVersion));
        }
    } catch (const std::exception &e) {
        // 5.
        kUpdateCheckerLog.warning(QStringLiteral("stored version verdict unreadable: ") + describeError(e));
    }
}

void UpdateChecker::start()
{
    schedule(kFirstCheckDelay);
}

void UpdateChecker::schedule(Duration delay)
{
    // At most one check is pending: one started by other means replaces the waiting timer with its
    // own instead of adding a second chain.
    m_timer.cancel();
    m_timer = m_clock->schedule(delay, [this] { spawn(check(), kUpdateCheckerLog, QStringLiteral("version check")); });
}

QCoro::Task<> UpdateChecker::check()
{
    // 1.
    if (m_checking)
        co_return;
    // A second call during the fetch returns above, before the guards exist, so it neither clears
    // the flag nor touches the timer. The guards run in reverse order on leaving: the next check
    // is scheduled first, then the flag is cleared.
    m_checking = true;
    // 7. On every way out, and a next check on every way out as well: a
    // failure that nobody expected must not end the checking for good.
    auto done = qScopeGuard([this] { m_checking = false; });
    // Holds unless a verdict arrives; reschedule reads it by reference on leaving, so the value
    // set last counts.
    Duration next = kRetryDelay;
    auto reschedule = qScopeGuard([this, &next] { schedule(next); });
    try {
        // 2.
        const api::VersionVerdict verdict = co_await m_fetchVerdict();
        // 3.
        m_checkedAt = m_clock->now();
        // 4.
        if (m_verdict && m_verdict->status == verdict.status)
            kUpdateCheckerLog.fine(QStringLiteral("version check: still ") + api::updateStatusName(verdict.status));
        else
            kUpdateCheckerLog.info(QStringLiteral("version %1: %2 (latest %3, tolerated %4, minimum %5)")
                          .arg(verdict.current, api::updateStatusName(verdict.status), verdict.latest,
                               verdict.tolerated, verdict.minimum));
        // 5. The stored integer is kept as the API gave it; only the
        // schedule is clamped.
        m_verdict = verdict;
        // Not awaited, so the check does not wait for the save. The verdict is already in memory
        // and serves this run even if saving it fails.
        spawn(m_preferences.setString(kVerdictKey, toJsonText(versionVerdictJson(verdict))), kUpdateCheckerLog,
              QStringLiteral("saving the version verdict"));
        // An interval of 0 or below becomes the minimum, so an odd answer cannot make the checks
        // run back to back.
        next = std::chrono::seconds(std::clamp(verdict.checkIntervalSeconds, kMinIntervalSeconds, kMaxIntervalSeconds));
        emit changed();
    } catch (const api::ApiException &e) {
        // 6.
        kUpdateCheckerLog.info(QStringLiteral("version check failed (expected offline): ") + e.toString());
    } catch (...) {
        const std::exception_ptr error = std::current_exception();
        if (isProgrammingError(error))
            kUpdateCheckerLog.severe(QStringLiteral("version check failed: ") + describeError(error), error);
        else
            kUpdateCheckerLog.warning(QStringLiteral("version check failed: ") + describeError(error));
    }
}

// Without a simulation this is the real verdict, or nothing before the first one. With one, a full
// verdict is made up around the simulated status, taking real fields where they exist and the
// app's own version where they do not.
std::optional<api::VersionVerdict> UpdateChecker::verdict() const
{
    // 1.
    if (!m_simulated)
        return m_verdict;
    // 2.
    const api::UpdateStatus s = *m_simulated;
    api::VersionVerdict v;
    v.status = s;
    v.current = m_appVersion;
    if (m_verdict)
        v.latest = m_verdict->latest;
    // offerShown also wants a latest version above the current one, so a status other than recent
    // gets one. App 1.4.2 with no verdict, or with latest 1.4.2, shows 1.4.3; a real latest of
    // 1.5.0 stays.
    if (s != api::UpdateStatus::recent) {
        if (!m_verdict || compareVersions(m_verdict->latest, m_appVersion) <= 0)
            v.latest = raiseThirdPart(m_appVersion);
    } else if (!m_verdict) {
        v.latest = m_appVersion;
    }
    v.tolerated = m_verdict ? m_verdict->tolerated : m_appVersion;
    v.minimum = m_verdict ? m_verdict->minimum : m_appVersion;
    if (m_verdict) {
        v.checkIntervalSeconds = m_verdict->checkIntervalSeconds;
        v.checkInterval = m_verdict->checkInterval;
    } else {
        v.checkInterval = kSimulatedInterval;
        v.checkIntervalSeconds = std::chrono::duration_cast<std::chrono::seconds>(kSimulatedInterval).count();
    }
    return v;
}

api::UpdateStatus UpdateChecker::status() const
{
    const std::optional<api::VersionVerdict> v = verdict();
    // Until a verdict is known the app counts as up to date, so nobody is bothered on a first
    // offline start.
    return v ? v->status : api::UpdateStatus::recent;
}

// A dismissal holds for one version only: after 1.5.0 is dismissed, a latest of 1.5.1 is offered
// again. With nothing dismissed, m_dismissed is empty and differs from any version.
bool UpdateChecker::offerShown() const
{
    const std::optional<api::VersionVerdict> v = verdict();
    return v && v->status == api::UpdateStatus::tolerated && compareVersions(v->latest, v->current) > 0
           && v->latest != m_dismissed;
}

QCoro::Task<> UpdateChecker::dismissOffer()
{
    if (!offerShown())
        co_return;
    const QString latest = verdict()->latest;
    kUpdateCheckerLog.info(QStringLiteral("update offer for %1 dismissed").arg(latest));
    // Set and announced before the save is awaited, so the offer disappears at once.
    m_dismissed = latest;
    emit changed();
    co_await m_preferences.setString(kDismissedKey, latest);
}

// Changes only what verdict makes up; the real verdict, in memory and saved, stays and shows again
// once the status is cleared.
void UpdateChecker::setSimulated(std::optional<api::UpdateStatus> status)
{
    if (status == m_simulated)
        return;
    m_simulated = status;
    kUpdateCheckerLog.info(QStringLiteral("simulated verdict: ") + (status ? api::updateStatusName(*status) : QStringLiteral("off")));
    emit changed();
}

void UpdateChecker::setStorePage(const QUrl &link)
{
    if (m_storePage == link)
        return;
    m_storePage = link;
    emit changed();
}

Json UpdateChecker::toJson() const
{
    Json out{{"status", statusName().toStdString()}};
    if (m_simulated)
        out["simulated"] = api::updateStatusName(*m_simulated).toStdString();
    // Null until a check succeeds in this run: restore brings back a verdict but no time for it.
    out["checked_at"] = m_checkedAt ? Json(toIso8601(*m_checkedAt).toStdString()) : Json(nullptr);
    if (m_verdict) {
        const Json stored = versionVerdictJson(*m_verdict);
        for (const auto &[key, value] : stored.items())
            out[key] = value;
    }
    return out;
}

} // namespace lumaris::app
