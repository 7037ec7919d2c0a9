/*
 * Answers the automation server's questions and carries out its commands on the app's own
 * services. WindowScreens reaches the root view through the window's properties, while the target
 * reads the services into JSON and passes commands on to them. Commands that start a connection
 * check their preconditions first, then spawn the mounted screen's handler and answer at once;
 * waitVpn is the way to follow the run afterwards. The target holds plain pointers to its
 * services, so these must outlive it and its suspended tasks.
 */
#include "app_automation_target.h"

#include "core/consent.h"
#include "core/device_id.h"
#include "core/update_checker.h"
#include "countries/country_list_prefs.h"
#include "countries/country_sections.h"
#include "diagnostics/diagnostics.h"
#include "metrics/metrics_recorder.h"
#include "metrics/usage_reporter.h"
#include "profiles/profile_store.h"
#include "session/countries_model.h"
#include "stats/country_stats.h"
#include "ui/ui_support.h"
#include "vpn/kill_switch_control.h"
#include "vpn/vpn_controller.h"

#include <lumaris_base/async.h>
#include <lumaris_base/errors.h>
#include <lumaris_base/log.h>
#include <lumaris_base/process_memory.h>

#include <QBuffer>
#include <QImage>
#include <QQuickItem>
#include <QQuickWindow>

#include <cmath>

namespace lumaris::app {
namespace {

const Logger kAppAutomationTargetLog(QStringLiteral("app.automation"));

// For example 12.34 becomes 123.4, is rounded to 123 and returns as 12.3.
double roundedToTenth(double value) { return std::round(value * 10.0) / 10.0; }

} // namespace

std::pair<double, double> processMemoryMb()
{
    const std::optional<ProcessMemory> memory = readProcessMemory();
    if (!memory)
        return {0.0, 0.0};
    constexpr double kMib = 1024.0 * 1024.0;
    return {double(memory->residentBytes) / kMib, double(memory->peakResidentBytes) / kMib};
}

// ---- the root view

QObject *WindowScreens::navigator() const
{
    // An empty std::function throws when called, so it is tested before the window is asked for.
    QQuickWindow *window = m_window ? m_window() : nullptr;
    // A property that is not set yields an invalid QVariant, which converts to a null pointer, so
    // callers have one case to test for "no navigator".
    return window ? window->property("navigator").value<QObject *>() : nullptr;
}

QStringList WindowScreens::routeNames() const
{
    QQuickWindow *window = m_window ? m_window() : nullptr;
    // Without a window the only known route is "/". openRoute then accepts that name but still
    // stops at its navigator test.
    return window ? window->property("routeNames").toStringList() : QStringList{QStringLiteral("/")};
}

bool WindowScreens::hasNavigator() const { return navigator() != nullptr; }

void WindowScreens::push(const QString &route)
{
    if (QObject *nav = navigator()) {
        QVariant page;
        // invokeMethod finds the method by name and argument types, so pushNamed has to take three
        // QVariants and return one. The last two are passed empty, and the returned page is not
        // used.
        QMetaObject::invokeMethod(nav, "pushNamed", Q_RETURN_ARG(QVariant, page), Q_ARG(QVariant, route),
                                  Q_ARG(QVariant, QVariant()), Q_ARG(QVariant, QVariant()));
    }
}

void WindowScreens::pop()
{
    if (QObject *nav = navigator())
        QMetaObject::invokeMethod(nav, "popPage");
}

std::optional<QByteArray> WindowScreens::screenshot()
{
    QQuickWindow *window = m_window ? m_window() : nullptr;
    // An unexposed window, such as a hidden one, shows nothing on screen, so there is no picture
    // to give.
    if (!window || !window->isExposed())
        return std::nullopt;
    // The page layer is a child of the window itself (an ApplicationWindow
    // parents its items to the window and shows them in its content item).
    auto *pages = window->findChild<QQuickItem *>(QStringLiteral("screenshot"));
    if (!pages)
        return std::nullopt;
    QImage image = window->grabWindow();
    if (image.isNull())
        return std::nullopt;
    // From here on the image's size is counted in its real pixels; this changes the metadata only,
    // not the pixels.
    image.setDevicePixelRatio(1.0);
    // The item's geometry is in logical units but the grabbed image is in device pixels, so the
    // area is multiplied by the ratio for the crop. With ratio 2, an area at (0, 40) of 400 x 800
    // is cut out at (0, 80) as 800 x 1600 and scaled back to 400 x 800 below.
    const QRectF area = pages->mapRectToScene(QRectF(0, 0, pages->width(), pages->height()));
    const qreal ratio = window->effectiveDevicePixelRatio();
    image = image.copy(QRectF(area.topLeft() * ratio, area.size() * ratio).toRect());
    // Ignoring the aspect ratio gives exactly the logical size, even where rounding the crop
    // shifted it by a pixel.
    if (!qFuzzyCompare(ratio, 1.0))
        image = image.scaled(area.size().toSize(), Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    QByteArray png;
    // The buffer writes into png without owning it, so png is declared first and outlives it.
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    if (!image.save(&buffer, "PNG") || png.isEmpty())
        return std::nullopt;
    return png;
}

// ---- the target

AppAutomationTarget::AppAutomationTarget(Services services)
    : m_s(std::move(services)), m_clock(m_s.clock ? m_s.clock : &systemClock())
{
}

Json AppAutomationTarget::state() const
{
    Json out = Json::object();
    // 1. to 3.
    out["phase"] = countriesPhaseName(m_s.countries->phase()).toStdString();
    out["filter"] = m_s.countries->query().toStdString();
    // Null stands for "no error", which keeps it apart from an error whose text is empty.
    out["error"] = m_s.countries->lastError() ? toJson(m_s.countries->lastErrorText()) : Json(nullptr);
    // 4.
    const std::optional<api::SessionSnapshot> &snapshot = m_s.countries->snapshot();
    if (!snapshot) {
        out["session"] = nullptr;
    } else {
        out["session"] = Json{{"id", snapshot->config.session.toStdString()},
                              {"source", api::sessionSourceName(snapshot->source).toStdString()},
                              {"stale", snapshot->source == api::SessionSource::cache},
                              {"fetched_at", toIso8601(snapshot->fetchedAt).toStdString()},
                              {"expires_at", toIso8601(snapshot->config.expiresAt).toStdString()},
                              {"server_count", snapshot->config.serverCount},
                              {"client", snapshot->config.client ? snapshot->config.client->toJson() : Json(nullptr)}};
    }
    // 5. to 14.
    out["vpn"] = m_s.vpn->toJson();
    const auto [resident, peak] = processMemoryMb();
    out["process"] = Json{{"rss_mb", roundedToTenth(resident)}, {"max_rss_mb", roundedToTenth(peak)}};
    out["prefs"] = prefs();
    out["update"] = m_s.updates->toJson();
    out["consent"] = m_s.consent->toJson();
    out["device"] = m_s.deviceIds->toJson();
    out["stats"] = m_s.stats->summary();
    out["profiles"] = m_s.profiles->toJson();
    out["diagnostics"] = m_s.diagnostics->toJson();
    out["usage"] = m_s.usage->toJson();
    // 15.
    const QList<api::CountryInfo> filtered = m_s.countries->filtered();
    Json countries = Json::array();
    for (const api::CountryInfo &country : filtered)
        countries.push_back(country.toJson());
    out["countries"] = std::move(countries);
    // 16.
    std::optional<api::GeoPoint> clientPoint;
    // The point stays empty without a session or a client in it; the sections are built all the
    // same.
    if (snapshot && snapshot->config.client)
        clientPoint = snapshot->config.client->coordinates();
    Json sections = Json::array();
    for (const CountrySection &section :
         buildCountrySections(filtered, m_s.listPrefs->favorites(), m_s.listPrefs->group(), clientPoint,
                              m_s.listPrefs->sort())) {
        Json codes = Json::array();
        for (const CountryEntry &entry : section.entries)
            codes.push_back(entry.country.code.toStdString());
        sections.push_back(Json{{"id", toJsonOrNull(section.title)}, {"countries", std::move(codes)}});
    }
    out["sections"] = std::move(sections);
    return out;
}

QStringList AppAutomationTarget::logLines() const { return m_s.logLines ? m_s.logLines() : QStringList(); }

// Lists the attempts of the last finished result in their stored order; before there is a result
// the answer is an empty array, not null.
Json AppAutomationTarget::reports() const
{
    Json out = Json::array();
    if (const std::optional<vpn::RunResult> &result = m_s.vpn->lastResult()) {
        for (const vpn::ConnectAttempt &attempt : result->attempts)
            out.push_back(attempt.toJson());
    }
    return out;
}

Json AppAutomationTarget::metrics() const
{
    Json out = m_s.metrics->toJson();
    out["upload"] = m_s.metrics->uploadList();
    return out;
}

Json AppAutomationTarget::describeDebug() const { return m_s.debug ? m_s.debug->describe() : Json(nullptr); }

std::optional<QByteArray> AppAutomationTarget::screenshot()
{
    return m_s.screens ? m_s.screens->screenshot() : std::nullopt;
}

QCoro::Task<> AppAutomationTarget::refresh()
{
    co_await m_s.countries->refresh();
}

void AppAutomationTarget::search(const QString &query) { m_s.countries->setQuery(query); }

bool AppAutomationTarget::vpnBusy() const
{
    const VpnPhase phase = m_s.vpn->phase();
    return m_s.vpn->running() || phase == VpnPhase::connecting || phase == VpnPhase::connected
        || phase == VpnPhase::disconnecting;
}

void AppAutomationTarget::requireConsent() const
{
    if (!m_s.consent->accepted())
        throw StateError(QStringLiteral("consent not accepted yet (action accept_consent)"));
}

// The order of the checks decides which error a caller sees when several apply: no plan, then a
// busy VPN, then consent, then the missing screen. All of them come before the spawn, so a refused
// call starts nothing.
Json AppAutomationTarget::quickConnect()
{
    // 1.
    const std::optional<api::QuickConnectPlan> plan = m_s.vpn->quickTarget();
    if (!plan)
        throw StateError(QStringLiteral("this session offers no Quick Connect"));
    // 2. to 4.
    if (vpnBusy())
        throw StateError(QStringLiteral("VPN is %1: disconnect first").arg(m_s.vpn->phaseName()));
    requireConsent();
    if (!m_s.handles->quickConnect())
        throw StateError(QStringLiteral("countries screen not mounted"));
    // 5. The screen's own handler runs on after the answer.
    spawn(m_s.handles->quickConnect()(), kAppAutomationTargetLog, QStringLiteral("quick connect"));
    // "started" says only that the handler was launched, not that a connection came up. The plan
    // is the one read at the top, before the handler ran.
    return Json{{"started", true}, {"quick", plan->toJson()}, {"vpn_available", m_s.vpn->available()}};
}

Json AppAutomationTarget::tapCountry(const QString &code)
{
    // 1.
    std::optional<api::CountryInfo> country;
    // Searches the session's full list rather than the filtered one, so an active search does not
    // hide a country from this command. The code must match exactly, including its case.
    if (const auto &snapshot = m_s.countries->snapshot()) {
        for (const api::CountryInfo &c : snapshot->config.countries) {
            if (c.code == code) {
                country = c;
                break;
            }
        }
    }
    if (!country)
        throw ArgumentError(QStringLiteral("country"), QStringLiteral("country %1 is not in the list").arg(code));
    // 2. While connecting the tap goes through: the screen switches the run.
    if (vpnBusy() && m_s.vpn->phase() != VpnPhase::connecting) {
        // The target may be empty while the VPN is busy, so the message then says "null" in place
        // of a code.
        const std::optional<api::CountryInfo> &target = m_s.vpn->target();
        throw StateError(QStringLiteral("VPN is %1 (%2): disconnect first")
                             .arg(m_s.vpn->phaseName(), target ? target->code : QStringLiteral("null")));
    }
    // 3. to 5.
    requireConsent();
    if (!m_s.handles->tapCountry())
        throw StateError(QStringLiteral("countries screen not mounted"));
    spawn(m_s.handles->tapCountry()(*country), kAppAutomationTargetLog, QStringLiteral("country tap"));
    return Json{{"started", true}, {"country", country->toJson()}, {"vpn_available", m_s.vpn->available()}};
}

void AppAutomationTarget::toggleFavorite(const QString &code) { m_s.listPrefs->toggleFavorite(code); }

void AppAutomationTarget::setSort(const QString &name)
{
    // The name is resolved before the preferences are touched, so an unknown one leaves the
    // current sort as it was.
    const std::optional<CountrySort> sort = countrySortNamed(name);
    if (!sort)
        throw ArgumentError(QStringLiteral("sort"), QStringLiteral("unknown sort ") + name);
    m_s.listPrefs->setSort(*sort);
}

void AppAutomationTarget::setGroup(const QString &name)
{
    const std::optional<CountryGroup> group = countryGroupNamed(name);
    if (!group)
        throw ArgumentError(QStringLiteral("group"), QStringLiteral("unknown group ") + name);
    m_s.listPrefs->setGroup(*group);
}

Json AppAutomationTarget::prefs() const { return variantToJson(m_s.listPrefs->toJson()); }

// As this is a coroutine, the StateError reaches the caller when the task is awaited, unlike in
// quickConnect, which throws straight from the call.
QCoro::Task<Json> AppAutomationTarget::debugRun(QString id)
{
    if (!m_s.debug)
        throw StateError(QStringLiteral("debug tools not in this build"));
    QCoro::Task<Json> running = m_s.debug->run(std::move(id));
    Json answer = co_await std::move(running);
    co_return answer;
}

QCoro::Task<bool> AppAutomationTarget::debugSet(QString key, QString value)
{
    if (!m_s.debug)
        throw StateError(QStringLiteral("debug tools not in this build"));
    QCoro::Task<bool> setting = m_s.debug->set(std::move(key), std::move(value));
    const bool accepted = co_await std::move(setting);
    co_return accepted;
}

QCoro::Task<Json> AppAutomationTarget::acceptConsent()
{
    // Consent that is already given is not submitted again, so repeating the command just returns
    // the current state.
    if (!m_s.consent->accepted()) {
        QSet<ConsentItem> items{ConsentItem::termsAndPrivacy, ConsentItem::adult, ConsentItem::updates};
        QCoro::Task<> accepting = m_s.consent->accept(std::move(items));
        co_await std::move(accepting);
    }
    co_return m_s.consent->toJson();
}

QCoro::Task<Json> AppAutomationTarget::runDiagnostics()
{
    // The report is read only after the run has ended, so the answer includes its outcome.
    co_await m_s.diagnostics->run();
    co_return m_s.diagnostics->toJson();
}

QCoro::Task<Json> AppAutomationTarget::checkUpdate()
{
    co_await m_s.updates->check();
    co_return m_s.updates->toJson();
}

void AppAutomationTarget::cancel() { m_s.vpn->cancel(QStringLiteral("automation")); }

QCoro::Task<> AppAutomationTarget::disconnect()
{
    co_await m_s.vpn->disconnect();
}

QCoro::Task<Json> AppAutomationTarget::vpnSettings(std::optional<bool> allowLan, std::optional<bool> killSwitch)
{
    KillSwitchControl *control = m_s.vpn->killSwitch();
    // Tested before either setting is applied, so a platform without the control changes nothing,
    // even when only allowLan was given.
    if (!control)
        throw StateError(QStringLiteral("no kill switch on this platform"));
    // An absent value leaves its setting alone; a call with both absent simply reads the current
    // state.
    if (killSwitch)
        m_s.vpn->setKillSwitch(*killSwitch);
    if (allowLan) {
        QCoro::Task<bool> setting = m_s.vpn->setAllowLan(*allowLan);
        co_await std::move(setting);
    }
    // Read back from the control after the changes instead of echoing the arguments. The kill
    // switch value is the wanted one.
    co_return Json{{"allow_lan", control->allowLan()}, {"kill_switch", control->killSwitchWanted()}};
}

// Polls until no run is active or the time is up. Running out of time is not an error: the VPN
// state is returned either way, so the caller must read from it how the run ended.
QCoro::Task<Json> AppAutomationTarget::waitVpn(Duration timeout)
{
    Clock &clock = *m_clock;
    VpnController *vpn = m_s.vpn;
    // Taken before the first sleep, so that sleep counts towards the timeout. With 1000 ms the
    // looks come at about 200, 450, 700, 950 and 1200 ms: the deadline is only tested between
    // sleeps and can be overshot by nearly one interval. A timeout under 200 ms still waits for
    // the first look.
    const MonotonicTime deadline = clock.monotonicNow() + timeout;
    // quickConnect and tapCountry answer while their handler runs on, so looking at once could
    // find no run yet and return too early.
    QCoro::Task<> first = clock.sleep(kFirstLook);
    co_await std::move(first);
    while (vpn->running() && clock.monotonicNow() < deadline) {
        QCoro::Task<> again = clock.sleep(kLookAgain);
        co_await std::move(again);
    }
    co_return vpn->toJson();
}

QCoro::Task<Json> AppAutomationTarget::checkBypass()
{
    // The hooks are copied: the check may outlive nothing of this object.
    const AutomationHooks hooks = m_s.hooks;
    // The local copy stays in this coroutine's frame, so the function object and whatever it
    // captured live until the awaited check is done.
    QCoro::Task<Json> checking = hooks.checkBypass();
    Json answer = co_await std::move(checking);
    co_return answer;
}

void AppAutomationTarget::openRoute(const QString &route)
{
    const QStringList names = m_s.screens ? m_s.screens->routeNames() : QStringList();
    // Without screens the list is empty and every route is refused here, so the code below can use
    // m_s.screens without a null test.
    if (!names.contains(route))
        throw ArgumentError(QStringLiteral("route"),
                            QStringLiteral("no screen %1 in this build (%2)").arg(route, names.join(QStringLiteral(", "))));
    if (!m_s.screens->hasNavigator())
        throw StateError(QStringLiteral("no navigator yet"));
    m_s.screens->push(route);
}

void AppAutomationTarget::closeRoute()
{
    // Unlike openRoute, this does nothing when there are no screens or no navigator, so a caller
    // may close without knowing whether a page is open.
    if (m_s.screens && m_s.screens->hasNavigator())
        m_s.screens->pop();
}

} // namespace lumaris::app
