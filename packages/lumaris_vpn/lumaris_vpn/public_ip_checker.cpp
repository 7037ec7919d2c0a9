/*
 * Keeps the last known public address with the time it was confirmed, and renews it through one
 * check at a time. refresh() starts check() or joins the one in flight; an address goes to
 * record(), while a failed check arms a timer that calls refresh() again. Listeners hear changed()
 * when a check starts and, unless the object is gone by then, when it ends.
 */
#include "public_ip_checker.h"

#include <lumaris_base/log.h>

namespace lumaris::vpn {

namespace {
const Logger kPublicIpCheckerLog(QStringLiteral("app.ip"));
}

PublicIpChecker::PublicIpChecker(IpCheckEndpoints endpoints, Clock &clock, QObject *parent)
    : QObject(parent), m_endpoints(std::move(endpoints)), m_clock(&clock)
{
}

PublicIpChecker::~PublicIpChecker()
{
    m_retry.cancel();
    m_life.cancel();
}

SharedFuture<void> PublicIpChecker::refresh()
{
    m_retry.cancel();
    if (!m_inFlight) {
        auto f = SharedFuture<void>::fromTask(check());
        // A check may finish before it first suspends, having already reset m_inFlight; storing
        // its finished future here would make later calls return that and start no new check.
        if (!f.isReady())
            m_inFlight = f;
        return f;
    }
    return *m_inFlight;
}

QCoro::Task<> PublicIpChecker::check()
{
    // This copy lives in the coroutine frame, so after the await it can still tell that the object
    // is gone; each path tests it before touching a member.
    const CancelToken life = m_life;
    m_checking = true;
    emit changed();
    std::exception_ptr passOn;
    try {
        const IpCheckResult result =
            co_await runIpCheck(m_endpoints, kCheckTimeout, IpCheckMode::any, life, *m_clock);
        if (life.isCancelled())
            co_return;
        if (!result.ip) {
            kPublicIpCheckerLog.info(QStringLiteral("public ip unknown: ") + result.errors.join(QStringLiteral("; ")));
            scheduleRetry();
        } else {
            m_failures = 0;
            record(*result.ip);
        }
    } catch (const CancelledException &) {
        if (life.isCancelled())
            co_return;
        passOn = std::current_exception();
    } catch (const std::exception &e) {
        if (life.isCancelled())
            co_return;
        kPublicIpCheckerLog.warning(QStringLiteral("public ip check failed: ") + describeError(e));
        scheduleRetry();
    } catch (...) {
        if (life.isCancelled())
            co_return;
        passOn = std::current_exception();
    }
    // Reset before the signal and the rethrow, so that a listener calling refresh() gets a new
    // check and an exception leaves no stale state behind.
    m_checking = false;
    m_inFlight.reset();
    emit changed();
    if (passOn)
        std::rethrow_exception(passOn);
}

void PublicIpChecker::scheduleRetry()
{
    // Failures in a row wait 15, 30, 60 and then 300 s each, as the clamp holds the index at 3
    // until a check succeeds.
    const Duration delay = kRetryDelays[std::clamp(m_failures, 0, int(kRetryDelays.size()) - 1)];
    m_failures += 1;
    m_retry.cancel();
    m_retry = m_clock->schedule(delay, [this]() { refresh(); });
    kPublicIpCheckerLog.fine(QStringLiteral("public ip retry in %1s").arg(std::chrono::duration_cast<std::chrono::seconds>(delay).count()));
}

void PublicIpChecker::record(const QString &ip)
{
    if (m_ip != ip)
        kPublicIpCheckerLog.info(QStringLiteral("public ip ") + ip);
    m_ip = ip;
    m_checkedAt = m_clock->now();
    m_checkedAtBoot = m_clock->bootNow();
}

std::optional<QString> PublicIpChecker::baseline() const
{
    // invalidate() clears the boot time but keeps the address, so both are tested.
    if (m_ip && m_checkedAtBoot && m_clock->bootNow() - *m_checkedAtBoot <= kBaselineMaxAge)
        return m_ip;
    return std::nullopt;
}

void PublicIpChecker::takeBaseline(const std::optional<QString> &ip)
{
    if (!ip)
        return;
    record(*ip);
    emit changed();
}

void PublicIpChecker::invalidate()
{
    m_checkedAt.reset();
    m_checkedAtBoot.reset();
    m_retry.cancel();
    m_retry = TimerHandle();
}

Json PublicIpChecker::toJson() const
{
    Json j = Json::object();
    j["ip"] = m_ip ? lumaris::toJson(*m_ip) : Json(nullptr);
    j["checked_at"] = m_checkedAt ? lumaris::toJson(toIso8601(*m_checkedAt)) : Json(nullptr);
    j["checking"] = m_checking;
    return j;
}

} // namespace lumaris::vpn
