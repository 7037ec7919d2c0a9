/*
 * Starts the error reporter around the UI and feeds it from two sources: log records, which become
 * breadcrumbs or captured exceptions, and VPN state changes, which become a tag. Two hooks placed
 * in the options work on what the reporter passes through them: one scrubs breadcrumbs, the other
 * drops events caused by ordinary network trouble and scrubs the rest. With reporting off the UI
 * runs directly; otherwise the reporter receives a runner that tags the scope before it runs the
 * UI. The log path and the send hook share one noise test, so a change to the code table affects
 * both.
 */
#include "error_reporting.h"

#include "bypass/bypass_errors.h"
#include "core/flavor.h"
#include "reporting/report_scrubber.h"
#include "vpn/vpn_controller.h"

#include <lumaris_api/api_errors.h>
#include <lumaris_base/errors.h>
#include <lumaris_base/http_client.h>
#include <lumaris_build_settings.h>

#include <cerrno>

namespace lumaris::app {
namespace {

const Logger kErrorReportingLog(QStringLiteral("app.reporting"));

// Network unreachable, connection aborted, connection reset, host
// unreachable: as Windows numbers them, and as Linux does.
constexpr int kNetworkNoiseCodes[] = {10051, 10053, 10054, 1232, ENETUNREACH, ECONNABORTED, ECONNRESET, EHOSTUNREACH};

QString breadcrumbLevel(LogLevel level)
{
    switch (level) {
    case LogLevel::fine:
        return QStringLiteral("debug");
    case LogLevel::info:
        return QStringLiteral("info");
    case LogLevel::warning:
        return QStringLiteral("warning");
    case LogLevel::severe:
        return QStringLiteral("error");
    }
    // Reached only by a value outside the four enumerators, such as one cast from an integer.
    return QStringLiteral("info");
}

} // namespace

bool reportingEnabled()
{
    return AppFlavor::current().mode() == AppMode::release;
}

QString builtInReportAddress()
{
    // The setting must expand to a plain string literal, because QStringLiteral builds the UTF-16
    // text at compile time.
    return QStringLiteral(LUMARIS_REPORT_DSN_TEXT);
}

QString reportRelease(const QString &appVersion)
{
    return QStringLiteral("lumaris-qt@") + appVersion;
}

void configureReportOptions(ReportOptions &options, const api::ClientIdentity &identity, const QString &dsn)
{
    options.dsn = dsn;
    options.release = reportRelease(identity.version());
    options.environment = QStringLiteral("production");
    options.beforeSend = filterReportEvent;
    // scrubBreadcrumb takes an optional, so the lambda wraps the plain crumb; it therefore never
    // returns an empty result here.
    options.beforeBreadcrumb = [](ReportBreadcrumb b, const ReportHint &hint) { return scrubBreadcrumb(std::move(b), hint); };
    options.tracesSampleRate = 0.0;
}

void tagReportScope(ReportScope &scope, const api::ClientIdentity &identity)
{
    scope.setTag(QStringLiteral("platform"), QStringLiteral("app"));
    scope.setTag(QStringLiteral("os"), api::clientOsName(identity.os()));
    scope.setTag(QStringLiteral("cv"), identity.version());
}

// The reporter and the identity are held by address, so both must stay alive until the coroutine
// ends and for as long as the runner can be called.
QCoro::Task<> startErrorReporting(ErrorReporter &reporter, std::function<void()> runUi,
                                  const api::ClientIdentity &identity, std::function<void()> updateVpnTag, QString dsn)
{
    if (!reporter.reportingEnabled()) {
        kErrorReportingLog.info(QStringLiteral("error reporting disabled (dev mode)"));
        runUi();
        co_return;
    }
    ReportOptions options;
    configureReportOptions(options, identity, dsn);
    // Copied now, because options is moved into start below and must not be read after that.
    const QString release = options.release;
    ErrorReporter *client = &reporter;
    // Named first: GCC 12 mishandles class temporaries inside co_await.
    std::function<QCoro::Task<>()> appRunner = [client, &identity, updateVpnTag, runUi]() -> QCoro::Task<> {
        // Tags go on before the UI runs, so that an error raised during its start already carries
        // them. The updater may be empty, and calling an empty std::function would throw.
        client->configureScope([&identity](ReportScope &scope) { tagReportScope(scope, identity); });
        if (updateVpnTag)
            updateVpnTag();
        runUi();
        co_return;
    };
    co_await reporter.start(std::move(options), std::move(appRunner));
    if (reporter.isEnabled())
        kErrorReportingLog.info(QStringLiteral("error reporting enabled for ") + release);
}

// The result tells watchVpnStateTag whether the label arrived; on false it keeps its old value and
// tries again later.
bool setVpnTag(ErrorReporter &reporter, const QString &label)
{
    if (!reporter.reportingEnabled() || !reporter.isEnabled())
        return false;
    reporter.configureScope([&label](ReportScope &scope) { scope.setTag(QStringLiteral("vpn"), label); });
    return true;
}

// The returned function and both connections hold raw pointers, so the reporter must outlive the
// controller, and neither may be gone when the returned function is called.
std::function<void()> watchVpnStateTag(VpnController &controller, ErrorReporter &reporter)
{
    // Shared, because std::function copies its lambda: the copies in the two connections and the
    // returned one must compare against the same label. It starts empty, so even an empty first
    // label counts as a change.
    auto last = std::make_shared<std::optional<QString>>();
    VpnController *vpn = &controller;
    ErrorReporter *client = &reporter;
    std::function<void()> update = [vpn, client, last]() {
        const QString label = vpn->stateLabel();
        // The label is remembered only once it was set. If it comes before the reporter has
        // started, setVpnTag returns false, last stays as it was, and the next call sends the same
        // label again.
        if (*last != label && setVpnTag(*client, label))
            *last = label;
    };
    // The controller is the context object of both connections, so Qt drops them when it is
    // destroyed. Without an engine, only the controller's own signal drives the updates.
    QObject::connect(vpn, &VpnController::changed, vpn, update);
    if (vpn::VpnEngine *engine = vpn->engine())
        QObject::connect(engine, &vpn::VpnEngine::stageEvents, vpn, [update](const vpn::EngineStateEvent &) { update(); });
    return update;
}

void forwardLogToReports(ErrorReporter &reporter, const LogRecord &record)
{
    // 1.
    if (!reporter.reportingEnabled())
        return;
    // The logger's filter governs breadcrumbs alone: a severe record with an error still goes on
    // to the steps below when it is not loggable.
    if (LogRoot::isLoggable(record.level) && static_cast<int>(record.level) >= static_cast<int>(LogLevel::info)) {
        ReportBreadcrumb crumb;
        crumb.message = record.message;
        crumb.category = record.loggerName;
        crumb.level = breadcrumbLevel(record.level);
        crumb.type = QStringLiteral("log");
        crumb.timestamp = record.time;
        reporter.addBreadcrumb(std::move(crumb));
    }
    // 2. and 3.
    if (static_cast<int>(record.level) < static_cast<int>(LogLevel::severe) || !record.errorObject)
        return;
    // 4.
    if (isNetworkNoise(record.errorObject))
        return;
    // 5.
    std::optional<std::vector<ReportFrame>> frames;
    // Without a trace, frames stays unset instead of becoming an empty list, which keeps the two
    // cases apart for the reporter.
    if (record.stackTrace)
        frames = reportFramesFromTrace(*record.stackTrace);
    const QString logger = record.loggerName;
    const QString message = scrubReportText(record.message);
    // The lambda borrows logger and message from this call, so it must have run before
    // captureException returns.
    reporter.captureException(record.errorObject, std::move(frames), [&](ReportScope &scope) {
        scope.setTag(QStringLiteral("logger"), logger);
        scope.setContext(QStringLiteral("log"), Json{{"message", message.toStdString()}, {"logger", logger.toStdString()}});
    });
}

bool isNetworkNoiseCode(int code)
{
    if (code == 0)
        return false;
    for (int noise : kNetworkNoiseCodes)
        if (code == noise)
            return true;
    return false;
}

// Rethrowing is how the type behind an exception_ptr is found. An API error counts as noise
// whatever its code, the others by their OS code. BypassFailed is judged by its cause: one that
// wraps a connection reset is noise, and one with a null cause ends at the first test as not
// noise.
bool isNetworkNoise(std::exception_ptr error)
{
    if (!error)
        return false;
    try {
        std::rethrow_exception(error);
    } catch (const api::ApiException &) {
        return true;
    } catch (const FileSystemError &e) {
        return isNetworkNoiseCode(e.osError());
    } catch (const SocketError &e) {
        return isNetworkNoiseCode(e.osErrno());
    } catch (const HttpError &e) {
        return isNetworkNoiseCode(e.osErrno);
    } catch (const BypassFailed &e) {
        // The HTTP client's error that wraps a socket error.
        return isNetworkNoise(e.cause());
    } catch (...) {
        return false;
    }
}

// Errors from the log were tested before capture, but those captured by another route are tested
// here for the first time. An event read by fromJson has no throwable; if the hint has none
// either, the event is kept and scrubbed.
std::optional<ReportEvent> filterReportEvent(ReportEvent event, const ReportHint &hint)
{
    // 1.
    const std::exception_ptr throwable = event.throwable ? event.throwable : hint.originalException;
    // 2.
    if (isNetworkNoise(throwable))
        return std::nullopt;
    // 3.
    scrubReportEvent(event);
    return event;
}

std::optional<ReportBreadcrumb> scrubBreadcrumb(std::optional<ReportBreadcrumb> breadcrumb, const ReportHint &)
{
    if (!breadcrumb)
        return std::nullopt;
    // Built from scratch, so a field added to ReportBreadcrumb is left out until it is copied
    // here. Category, level and type pass through unscrubbed.
    ReportBreadcrumb out;
    if (breadcrumb->message)
        out.message = scrubReportText(*breadcrumb->message);
    if (breadcrumb->data)
        out.data = scrubValue(*breadcrumb->data);
    out.category = breadcrumb->category;
    out.level = breadcrumb->level;
    out.type = breadcrumb->type;
    out.timestamp = breadcrumb->timestamp;
    return out;
}

Json scrubValue(const Json &value)
{
    if (value.is_null() || value.is_number() || value.is_boolean())
        return value;
    if (value.is_string())
        return scrubReportText(jsonString(value)).toStdString();
    if (value.is_object()) {
        // Keys are kept: they are the app's own names.
        Json out = Json::object();
        for (const auto &[key, item] : value.items())
            out[key] = scrubValue(item);
        return out;
    }
    if (value.is_array()) {
        Json out = Json::array();
        for (const Json &item : value)
            out.push_back(scrubValue(item));
        return out;
    }
    // Reached by the remaining JSON kinds, binary and discarded values, which are turned into text
    // first.
    return scrubReportText(QString::fromStdString(value.dump())).toStdString();
}

void scrubReportEvent(ReportEvent &event)
{
    // 1.
    event.request.reset();
    // 2.
    for (ReportException &e : event.exceptions) {
        if (e.value)
            e.value = scrubReportText(*e.value);
        if (e.mechanismData.is_object() && !e.mechanismData.empty())
            e.mechanismData = scrubValue(e.mechanismData);
    }
    // 3.
    for (ReportBreadcrumb &b : event.breadcrumbs)
        b = *scrubBreadcrumb(b);
    // 4.
    event.extra = scrubValue(event.extra);
    // 5.
    for (auto it = event.tags.begin(); it != event.tags.end(); ++it)
        it.value() = scrubReportText(it.value());
    // 6. The route the app was opened with says which link it was, not more.
    if (event.contexts.is_object() && event.contexts.contains(kUiContext)) {
        Json &ui = event.contexts[kUiContext];
        // Must come before the general pass: a route such as "/invite/42" holds nothing
        // scrubReportText looks for and would stay whole, while scrubRoute reduces it to "<link>".
        if (ui.is_object() && ui.contains(kDefaultRouteName) && ui[kDefaultRouteName].is_string())
            ui[kDefaultRouteName] = scrubRoute(jsonString(ui[kDefaultRouteName])).toStdString();
    }
    // 7.
    if (event.contexts.is_object())
        for (auto &[key, context] : event.contexts.items())
            if (context.is_string() || context.is_object())
                context = scrubValue(context);
}

} // namespace lumaris::app
