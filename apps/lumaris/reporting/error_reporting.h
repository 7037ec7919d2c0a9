#pragma once
// Error reporting as the app sets it up: release builds send crashes and
// every SEVERE log record that carries an error (except ordinary network
// trouble), scrubbed of addresses, links and personal data, with the tags
// "platform", "os", "cv" and "vpn"; development builds send nothing.

#include "reporting/error_reporter.h"

#include <lumaris_api/identity.h>
#include <lumaris_base/log.h>

#include <QCoro/QCoroTask>

#include <exception>
#include <functional>
#include <optional>

namespace lumaris::app {

class VpnController;

// True exactly in release builds.
bool reportingEnabled();
// The build's report address (a build setting; empty in development builds).
QString builtInReportAddress();

// "lumaris-qt@<version>".
QString reportRelease(const QString &appVersion);
void configureReportOptions(ReportOptions &options, const api::ClientIdentity &identity, const QString &dsn);
// "platform" = "app", "os" = the client's OS name, "cv" = the app version.
void tagReportScope(ReportScope &scope, const api::ClientIdentity &identity);

// Starts the reporter and runs the UI inside it (release builds), or runs
// the UI directly: INFO "error reporting enabled for <release>" or "error
// reporting disabled (dev mode)" on "app.reporting".
QCoro::Task<> startErrorReporting(ErrorReporter &reporter, std::function<void()> runUi,
                                  const api::ClientIdentity &identity, std::function<void()> updateVpnTag,
                                  QString dsn = builtInReportAddress());

// Sets the "vpn" tag; false when reporting is off or the reporter not started.
bool setVpnTag(ErrorReporter &reporter, const QString &label);
// The updater of the "vpn" tag, registered on the controller and its engine's
// stages; it sets the controller's state label when that changed.
std::function<void()> watchVpnStateTag(VpnController &controller, ErrorReporter &reporter);

// The root logger's listener: SEVERE records with an error become reports
// (tag "logger", context "log"); records at INFO and above are kept as
// breadcrumbs.
void forwardLogToReports(ErrorReporter &reporter, const LogRecord &record);

// Ordinary network trouble: an API error, or an OS or socket error with one
// of the network-noise codes.
bool isNetworkNoise(std::exception_ptr error);
bool isNetworkNoiseCode(int code);

// The before-send hook: drops network noise, scrubs everything else.
std::optional<ReportEvent> filterReportEvent(ReportEvent event, const ReportHint &hint);
// The before-breadcrumb hook.
std::optional<ReportBreadcrumb> scrubBreadcrumb(std::optional<ReportBreadcrumb> breadcrumb, const ReportHint &hint = {});
// Numbers, booleans and null stay; texts are scrubbed; maps and lists are
// scrubbed item by item.
Json scrubValue(const Json &value);
// Drops the request and scrubs every text of the event in place.
void scrubReportEvent(ReportEvent &event);

} // namespace lumaris::app
