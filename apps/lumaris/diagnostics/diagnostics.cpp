/*
 * Probes the app's connection state and surroundings and turns the answers into a list of
 * findings, worst first. diagnosticSources binds the live objects into plain functions,
 * diagnosticChecks wraps the check functions around copies of them, and Diagnostics starts these
 * together, limits the time of each and publishes the sorted result. A check answers with findings
 * made of an id, a variant, a level and arguments, and one that throws or runs too long is turned
 * into a finding too. Callers that ask while a run is waiting share that run. The bound functions
 * hold bare pointers, so the model, the controller and the helper must outlive the checks.
 */
#include "diagnostics.h"

#include "vpn/helper_engine.h"
#include "vpn/vpn_controller.h"

#include <lumaris_base/errors.h>
#include <lumaris_base/log.h>

#include <QHostInfo>

#include <algorithm>
#include <array>
#include <cmath>

namespace lumaris::app {

namespace {

const Logger kDiagnosticsLog(QStringLiteral("app.diagnostics"));

// Handed to runIpCheck as its own budget, apart from the kCheckLimit that runCheck puts around the
// whole check.
constexpr Duration kInternetBudget = 6s;
// The limit itself still counts as fast: 1500 ms gives "ok", 1501 ms gives "slow".
constexpr Duration kSlowLookUp = 1500ms;
constexpr double kHighMemoryMib = 1500.0;

// Indexed by the numeric value of DiagLevel, so the order here must follow the enum.
constexpr std::array<const char *, 4> kLevelNames{"ok", "info", "warn", "error"};

using Findings = QList<DiagnosticFinding>;
using Args = QList<QPair<QString, QString>>;

// hasFix is set only where a check passes true: the engine variants not_member, not_admitted and
// helper_missing, and a DNS policy that was found.
DiagnosticFinding finding(const QString &id, const QString &variant, DiagLevel level, Args args = {}, bool hasFix = false)
{
    return DiagnosticFinding{id, variant, level, std::move(args), hasFix};
}

// A known kind yields its product name, so several adapters of one product share a label, which
// otherVpnsCheck uses to fold them together. Other kinds fall through to the adapter's own name.
QString adapterLabel(const VpnAdapterInfo &a)
{
    switch (a.kind) {
    case OtherVpnKind::tailscale:
        return QStringLiteral("Tailscale");
    case OtherVpnKind::zerotier:
        return QStringLiteral("ZeroTier");
    case OtherVpnKind::wireguard:
        return QStringLiteral("WireGuard");
    case OtherVpnKind::openvpn:
        return QStringLiteral("OpenVPN");
    case OtherVpnKind::otherVpn:
        break;
    }
    return a.name;
}

// ---- the nine checks -------------------------------------------------------

QCoro::Task<Findings> engineCheck(DiagnosticSources s)
{
    const QString id = QStringLiteral("engine");
    if (!s.hasEngine()) {
        // Without an absence function, or when it has no answer, the case counts as notRunning and
        // ends as "helper_missing".
        const auto absence = s.engineAbsence ? s.engineAbsence() : std::nullopt;
        switch (absence.value_or(HelperAbsence::notRunning)) {
        case HelperAbsence::notMember:
            co_return Findings{finding(id, QStringLiteral("not_member"), DiagLevel::error, {}, true)};
        case HelperAbsence::notAdmitted:
            co_return Findings{finding(id, QStringLiteral("not_admitted"), DiagLevel::error, {}, true)};
        case HelperAbsence::inUse:
            co_return Findings{finding(id, QStringLiteral("in_use"), DiagLevel::error)};
        case HelperAbsence::notRunning:
            break;
        }
        co_return Findings{finding(id, QStringLiteral("helper_missing"), DiagLevel::error, {}, true)};
    }
    // A refusal matters only once there is an engine; without one, the reason for its absence has
    // already been returned above.
    if (s.lastRefusal())
        co_return Findings{finding(id, QStringLiteral("refused"), DiagLevel::error)};
    co_return Findings{finding(id, QStringLiteral("ok"), DiagLevel::ok)};
}

QCoro::Task<Findings> internetCheck(DiagnosticSources s)
{
    const QString id = QStringLiteral("internet");
    auto checking = s.internet();
    const vpn::IpCheckResult r = co_await std::move(checking);
    // Being online is judged by whether an address came back. The milliseconds reported below are
    // those of the check's own result, whereas dnsCheck measures its time itself.
    if (!r.ip)
        co_return Findings{finding(id, QStringLiteral("offline"), DiagLevel::error)};
    co_return Findings{finding(id, QStringLiteral("ok"), DiagLevel::ok, {{QStringLiteral("ms"), QString::number(r.ms)}})};
}

QCoro::Task<Findings> dnsCheck(DiagnosticSources s)
{
    const QString id = QStringLiteral("dns");
    // Monotonic time, so a change of the system's wall clock during the look-up cannot distort the
    // duration.
    const MonotonicTime started = s.clock->monotonicNow();
    auto looking = s.lookUpApiHost();
    const DiagnosticSources::HostLookup r = co_await std::move(looking);
    const Duration elapsed = s.clock->monotonicNow() - started;
    // A look-up that succeeds without any address is as broken as one that fails, however quick it
    // was.
    if (r.socketError || r.addresses.isEmpty())
        co_return Findings{finding(id, QStringLiteral("broken"), DiagLevel::error)};
    const Args args{{QStringLiteral("ms"), QString::number(wholeMillis(elapsed))}};
    if (elapsed <= kSlowLookUp)
        co_return Findings{finding(id, QStringLiteral("ok"), DiagLevel::ok, args)};
    co_return Findings{finding(id, QStringLiteral("slow"), DiagLevel::warn, args)};
}

QCoro::Task<Findings> apiCheck(DiagnosticSources s)
{
    const QString id = QStringLiteral("api");
    // Reads only what the countries model already holds and sends no request. An empty source
    // means there is no snapshot yet, and then the phase separates a failed load from one still to
    // come. With a snapshot the phase is ignored: a failed refresh over cached data reads
    // "cached", not "unreachable".
    const auto [phase, source] = s.api();
    if (!source)
        co_return Findings{phase == CountriesPhase::failed ? finding(id, QStringLiteral("unreachable"), DiagLevel::error)
                                                           : finding(id, QStringLiteral("loading"), DiagLevel::info)};
    if (*source == api::SessionSource::cache)
        co_return Findings{finding(id, QStringLiteral("cached"), DiagLevel::warn)};
    co_return Findings{finding(id, QStringLiteral("ok"), DiagLevel::ok)};
}

QCoro::Task<Findings> updateCheck(DiagnosticSources s)
{
    const QString id = QStringLiteral("update");
    switch (s.updateStatus()) {
    case api::UpdateStatus::mandatory:
        co_return Findings{finding(id, QStringLiteral("mandatory"), DiagLevel::error)};
    case api::UpdateStatus::required:
        co_return Findings{finding(id, QStringLiteral("available"), DiagLevel::warn)};
    case api::UpdateStatus::recent:
    case api::UpdateStatus::tolerated:
        break;
    }
    co_return Findings{finding(id, QStringLiteral("ok"), DiagLevel::ok)};
}

QCoro::Task<Findings> dnsPolicyCheck(DiagnosticSources s)
{
    const QString id = QStringLiteral("dns_policy");
    // No helper, or no answer from it, is reported as "unknown" here, while otherVpnsCheck stays
    // silent in the same cases. So a missing diagnosis shows up once in the list, not twice.
    if (!s.diagnose)
        co_return Findings{finding(id, QStringLiteral("unknown"), DiagLevel::info)};
    auto asking = s.diagnose();
    const std::optional<HelperDiagnosis> d = co_await std::move(asking);
    if (!d)
        co_return Findings{finding(id, QStringLiteral("unknown"), DiagLevel::info)};
    if (const auto &policy = d->dnsPolicy()) {
        const QString variant = policy->owner == DnsPolicyOwner::tailscale ? QStringLiteral("tailscale") : QStringLiteral("other");
        co_return Findings{finding(id, variant, DiagLevel::warn,
                                   {{QStringLiteral("servers"), policy->servers.join(QStringLiteral(", "))}}, true)};
    }
    co_return Findings{finding(id, QStringLiteral("none"), DiagLevel::ok)};
}

QCoro::Task<Findings> otherVpnsCheck(DiagnosticSources s)
{
    const QString id = QStringLiteral("other_vpns");
    if (!s.diagnose)
        co_return Findings{};
    auto asking = s.diagnose();
    const std::optional<HelperDiagnosis> d = co_await std::move(asking);
    if (!d)
        co_return Findings{};
    if (d->adapters().isEmpty())
        co_return Findings{finding(id, QStringLiteral("none"), DiagLevel::ok)};
    // Labels are kept once, in the order first seen: two WireGuard adapters followed by a
    // Tailscale one give "WireGuard, Tailscale".
    QStringList names;
    for (const VpnAdapterInfo &a : d->adapters()) {
        const QString label = adapterLabel(a);
        if (!names.contains(label))
            names << label;
    }
    co_return Findings{finding(id, QStringLiteral("found"), DiagLevel::info, {{QStringLiteral("names"), names.join(QStringLiteral(", "))}})};
}

QCoro::Task<Findings> killSwitchCheck(DiagnosticSources s)
{
    const QString id = QStringLiteral("kill_switch");
    if (!s.wishes)
        co_return Findings{};
    const DiagnosticSources::Wishes w = s.wishes();
    // The LAN finding is added whether the kill switch is on or off, so this check can return two
    // findings.
    Findings out{w.killSwitch ? finding(id, QStringLiteral("on"), DiagLevel::ok) : finding(id, QStringLiteral("off"), DiagLevel::warn)};
    if (w.allowLan)
        out << finding(id, QStringLiteral("lan_allowed"), DiagLevel::info);
    co_return out;
}

QCoro::Task<Findings> memoryCheck(DiagnosticSources s)
{
    const QString id = QStringLiteral("memory");
    const auto memory = s.memory();
    // The throw is caught in runCheck, which logs it and reports "memory" as "failed" at warn
    // level.
    if (!memory)
        throw StateError(QStringLiteral("the process's memory cannot be read"));
    const double mib = memory->residentMib();
    // The rounded number is for display; the comparison below uses the exact one. At 1500.4 MiB
    // the finding is "high" although it shows 1500.
    const Args args{{QStringLiteral("mb"), QString::number(std::llround(mib))}};
    co_return Findings{mib > kHighMemoryMib ? finding(id, QStringLiteral("high"), DiagLevel::warn, args)
                                            : finding(id, QStringLiteral("ok"), DiagLevel::ok, args)};
}

// Turns Qt's callback look-up into an awaitable one. The callback holds its own copy of the
// promise, and the context object is freed by the callback, so neither depends on this coroutine's
// frame still being there when the answer comes. Delivery needs a running event loop in the
// calling thread.
QCoro::Task<DiagnosticSources::HostLookup> lookUp(QString host)
{
    Promise<DiagnosticSources::HostLookup> answer;
    auto *context = new QObject;
    QHostInfo::lookupHost(host, context, [answer, context](const QHostInfo &info) mutable {
        DiagnosticSources::HostLookup r;
        r.socketError = info.error() != QHostInfo::NoError;
        for (const QHostAddress &a : info.addresses())
            r.addresses << a.toString();
        answer.trySetValue(r);
        context->deleteLater();
    });
    const auto future = answer.future();
    co_return co_await future;
}

} // namespace

// There is no range check: the level must be one of the four enumerators.
QString diagLevelName(DiagLevel level) { return QString::fromLatin1(kLevelNames[size_t(level)]); }

Json DiagnosticFinding::toJson() const
{
    Json j = Json::object();
    j["id"] = lumaris::toJson(id);
    j["variant"] = lumaris::toJson(variant);
    j["level"] = lumaris::toJson(diagLevelName(level));
    // The key is left out when there are no arguments, so readers must cope without it. Values are
    // strings even when numeric, as in {"ms": "42"}.
    if (!args.isEmpty()) {
        Json a = Json::object();
        for (const auto &[key, value] : args)
            a[key.toStdString()] = lumaris::toJson(value);
        j["args"] = std::move(a);
    }
    return j;
}

// The clock is kept as a pointer and must outlive this object; it drives the time limits and
// stamps the finished run.
Diagnostics::Diagnostics(QList<DiagnosticCheck> checks, OnFindings onFindings, Clock &clock, QObject *parent)
    : QObject(parent), m_checks(std::move(checks)), m_onFindings(std::move(onFindings)), m_clock(&clock)
{
}

// Joins the run that is waiting or starts a new one, and finishes when that run does.
QCoro::Task<> Diagnostics::run()
{
    if (!m_current) {
        auto started = SharedFuture<void>::fromTask(runOnce());
        // When no check had to wait, runOnce has already finished and reset m_current. Storing the
        // future after that would leave a finished run in place, and later calls would return at
        // once without checking anything.
        if (started.isReady())
            co_return; // every check answered at once
        m_current = started;
    }
    // A copy, because runOnce resets m_current while this coroutine is still waiting on the
    // future.
    const SharedFuture<void> current = *m_current;
    co_await current;
}

// Turns a check's timeout or standard exception into a warn finding under the check's name, so one
// bad check cannot spoil the run for the others.
QCoro::Task<QList<DiagnosticFinding>> Diagnostics::runCheck(DiagnosticCheck check)
{
    std::optional<Findings> result;
    try {
        auto limited = withTimeout(check.run(), kCheckLimit, *m_clock);
        result = co_await std::move(limited);
    } catch (const TimeoutError &) {
        result = Findings{finding(check.name, QStringLiteral("timeout"), DiagLevel::warn)};
    } catch (const std::exception &e) {
        kDiagnosticsLog.warning(QStringLiteral("diagnostics check %1 failed").arg(check.name), e);
        result = Findings{finding(check.name, QStringLiteral("failed"), DiagLevel::warn)};
    }
    co_return std::move(*result);
}

QCoro::Task<> Diagnostics::runOnce()
{
    m_running = true;
    emit changed();
    std::vector<SharedFuture<Findings>> started;
    // All checks are started before the first is awaited, so the run lasts about as long as the
    // slowest check and not the sum of them. Awaiting in table order keeps the result independent
    // of which check answers first.
    for (const DiagnosticCheck &check : m_checks)
        started.push_back(SharedFuture<Findings>::fromTask(runCheck(check)));
    Findings all;
    for (const SharedFuture<Findings> &f : started) {
        const Findings some = co_await f;
        all << some;
    }
    // Compares the enum's numeric values, so a worse level must have a higher one. The stable sort
    // keeps table order within a level: engine ok, internet offline, dns slow, api cached becomes
    // offline, slow, cached, ok.
    std::stable_sort(all.begin(), all.end(),
                     [](const DiagnosticFinding &a, const DiagnosticFinding &b) { return a.level > b.level; });

    // Until here the previous run's findings stay readable, even while m_running is true. The new
    // state is complete and m_current is cleared before the callback and the signal, so a listener
    // sees finished results and may call run() again.
    m_findings = all;
    m_ranAt = m_clock->now();
    m_running = false;
    m_current.reset();
    // One log line in sorted order, such as "dns/slow=warn engine/ok=ok".
    QStringList items;
    for (const DiagnosticFinding &f : all)
        items << QStringLiteral("%1/%2=%3").arg(f.id, f.variant, diagLevelName(f.level));
    kDiagnosticsLog.info(QStringLiteral("diagnostics: ") + items.join(QLatin1Char(' ')));
    // A failing callback is logged and swallowed, so the final changed() is still emitted and
    // waiting callers do not get its exception.
    if (m_onFindings) {
        try {
            m_onFindings(m_findings);
        } catch (const std::exception &e) {
            kDiagnosticsLog.warning(QStringLiteral("diagnostics findings not counted"), e);
        }
    }
    emit changed();
}

// Before the first run has finished, "ran_at" is null and the findings are an empty array. During
// a later run "running" is true beside the old findings. The time is local and carries no offset.
Json Diagnostics::toJson() const
{
    Json findings = Json::array();
    for (const DiagnosticFinding &f : m_findings)
        findings.push_back(f.toJson());
    Json j = Json::object();
    j["running"] = m_running;
    j["ran_at"] = m_ranAt ? lumaris::toJson(m_ranAt->toDateTimeUtc().toLocalTime().toString(
                                QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz")))
                          : Json(nullptr);
    j["findings"] = std::move(findings);
    return j;
}

// The lambdas query the objects when a check runs, not now, so each run sees the current state.
// The endpoints and the host name are copied into them.
DiagnosticSources diagnosticSources(const CountriesModel &countries, HelperEngine *helper,
                                    std::function<api::UpdateStatus()> updateStatus, const VpnController &vpn,
                                    vpn::IpCheckEndpoints endpoints, QString apiHost)
{
    DiagnosticSources s;
    const VpnController *controller = &vpn;
    const CountriesModel *model = &countries;
    s.hasEngine = [controller] { return controller->engine() != nullptr; };
    s.engineAbsence = [controller] { return controller->engineAbsence(); };
    s.lastRefusal = [controller] { return controller->lastRunRefusal(); };
    s.internet = [endpoints] { return vpn::runIpCheck(endpoints, kInternetBudget, vpn::IpCheckMode::literal); };
    s.lookUpApiHost = [apiHost] { return lookUp(apiHost); };
    s.api = [model] {
        const auto &snapshot = model->snapshot();
        return std::pair{model->phase(), snapshot ? std::optional(snapshot->source) : std::nullopt};
    };
    // Without a callback the status counts as recent, and updateCheck reports "ok".
    if (updateStatus)
        s.updateStatus = std::move(updateStatus);
    else
        s.updateStatus = [] { return api::UpdateStatus::recent; };
    // Without a helper both functions stay empty; the checks that use them test for that before
    // calling.
    if (helper) {
        s.diagnose = [helper] { return helper->diagnose(); };
        s.wishes = [helper] { return DiagnosticSources::Wishes{helper->killSwitchWanted(), helper->allowLan()}; };
    }
    s.memory = [] { return readProcessMemory(); };
    return s;
}

// The order here decides the order of findings of equal level. Each name must equal the id used
// inside its check, because runCheck builds the timeout and failure findings from the name. Each
// lambda keeps its own copy of the sources, so the list does not depend on the argument's
// lifetime.
QList<DiagnosticCheck> diagnosticChecks(DiagnosticSources s)
{
    return {
        {QStringLiteral("engine"), [s] { return engineCheck(s); }},
        {QStringLiteral("internet"), [s] { return internetCheck(s); }},
        {QStringLiteral("dns"), [s] { return dnsCheck(s); }},
        {QStringLiteral("api"), [s] { return apiCheck(s); }},
        {QStringLiteral("update"), [s] { return updateCheck(s); }},
        {QStringLiteral("dns_policy"), [s] { return dnsPolicyCheck(s); }},
        {QStringLiteral("other_vpns"), [s] { return otherVpnsCheck(s); }},
        {QStringLiteral("kill_switch"), [s] { return killSwitchCheck(s); }},
        {QStringLiteral("memory"), [s] { return memoryCheck(s); }},
    };
}

LevelStyle levelStyle(DiagLevel level)
{
    switch (level) {
    case DiagLevel::ok:
        return {QStringLiteral("check_circle"), QStringLiteral("primary")};
    case DiagLevel::info:
        return {QStringLiteral("info"), QStringLiteral("secondary")};
    case DiagLevel::warn:
        return {QStringLiteral("warning"), QStringLiteral("warning")};
    case DiagLevel::error:
        break;
    }
    return {QStringLiteral("error"), QStringLiteral("error")};
}

} // namespace lumaris::app
