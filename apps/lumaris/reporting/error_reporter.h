#pragma once
// The error-report client: makes reports of errors and crashes, lets the app
// rewrite or drop each one (and each breadcrumb) before it is kept, and sends
// them as JSON to the report address in the background: a bounded queue,
// a few tries per report, then the report is dropped. It sends nothing unless
// it was built with reporting enabled and started with a valid address.
//
// Crashes: an uncaught exception (the terminate handler) and a fatal signal
// are written to the pending folder as they happen, with only
// async-signal-safe calls for a signal, and sent at the next start.

#include "reporting/report_event.h"

#include <lumaris_base/async.h>
#include <lumaris_base/clock.h>
#include <lumaris_base/http_client.h>

#include <QCoro/QCoroTask>
#include <QString>
#include <QUrl>

#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <optional>

namespace lumaris::app {

// Where reports go: "<scheme>://<key>@<host>[:<port>]/<project>" is sent to
// "<scheme>://<host>[:<port>]/api/<project>/store/" with the key in the
// "X-Report-Auth" header.
struct ReportAddress {
    QUrl endpoint;
    QString key;
    QString project;

    // None for anything else (an empty text, no key, no project, another scheme).
    static std::optional<ReportAddress> parse(const QString &dsn);
};

// The tags and contexts reports carry: the process-wide scope, and a copy of
// it for one capture.
struct ReportScope {
    QMap<QString, QString> tags;
    Json contexts = Json::object();

    void setTag(const QString &key, const QString &value) { tags.insert(key, value); }
    void setContext(const QString &key, Json value) { contexts[key.toStdString()] = std::move(value); }
};

// What a hook learns besides the event: the error it was made from.
struct ReportHint {
    std::exception_ptr originalException;
};

struct ReportOptions {
    QString dsn;
    QString release;
    QString environment;
    std::function<std::optional<ReportEvent>(ReportEvent, const ReportHint &)> beforeSend;
    std::function<std::optional<ReportBreadcrumb>(ReportBreadcrumb, const ReportHint &)> beforeBreadcrumb;
    double tracesSampleRate = 0.0; // no performance traces are kept
};

// The stack of the caller, innermost first, each frame as its module's file
// name and the offset into it.
std::vector<ReportFrame> currentReportFrames(int skip = 0);
// The frames of a stack trace as the logger writes it (see currentStackTrace),
// resolved in this process; lines that cannot be read are left out.
std::vector<ReportFrame> reportFramesFromTrace(const QString &trace);

class ErrorReporter {
public:
    static constexpr int kMaxQueued = 30;
    static constexpr int kMaxBreadcrumbs = 50;
    static constexpr int kTries = 3;
    static constexpr Duration kRetryDelays[] = {std::chrono::seconds(2), std::chrono::seconds(10)};
    static constexpr Duration kRequestTimeout = std::chrono::seconds(15);
    static constexpr qint64 kMaxPendingFileBytes = 1024 * 1024;

    // `reportingEnabled` is the build's choice (release builds); a disabled
    // reporter keeps nothing and sends nothing. `pendingFolder` is where
    // crashes are written for the next start (none: crashes are not kept).
    explicit ErrorReporter(bool reportingEnabled, std::optional<QString> pendingFolder = std::nullopt,
                           Clock &clock = systemClock());
    ~ErrorReporter();
    ErrorReporter(const ErrorReporter &) = delete;
    ErrorReporter &operator=(const ErrorReporter &) = delete;

    bool reportingEnabled() const { return m_reportingEnabled; }
    // Started with a valid address in a reporting build.
    bool isEnabled() const { return m_enabled; }

    // Takes the options; enabled when reporting is and the address is valid.
    // Then installs the crash handlers, runs `appRunner` (always, also when
    // not enabled) and queues the crashes left by an earlier run.
    QCoro::Task<> start(ReportOptions options, std::function<QCoro::Task<>()> appRunner);

    void configureScope(const std::function<void(ReportScope &)> &configure);
    const ReportScope &scope() const { return m_scope; }

    void addBreadcrumb(ReportBreadcrumb breadcrumb);
    // Makes a report of the error with the frames (the caller's stack when
    // none), the process-wide scope and what `withScope` adds.
    void captureException(std::exception_ptr error, std::optional<std::vector<ReportFrame>> frames = std::nullopt,
                          const std::function<void(ReportScope &)> &withScope = {});

    // Reports waiting or in flight, and reports given up.
    int pending() const { return int(m_queue.size()) + (m_inFlight ? 1 : 0); }
    int dropped() const { return m_dropped; }
    // Completes when nothing waits or is in flight.
    QCoro::Task<> flush();

    // Crash files left by an earlier run, turned into reports and queued
    // (then deleted). Called by start.
    void queuePendingCrashes();
    // The terminate handler and the fatal-signal handlers (once per process).
    void installCrashHandlers();

private:
    ReportEvent newEvent() const;
    void keep(ReportEvent event);
    QCoro::Task<> drain();
    QCoro::Task<bool> sendOnce(const QByteArray &body);

    bool m_reportingEnabled;
    bool m_enabled = false;
    std::optional<QString> m_pendingFolder;
    Clock *m_clock;
    ReportOptions m_options;
    std::optional<ReportAddress> m_address;
    ReportScope m_scope;
    std::deque<ReportBreadcrumb> m_breadcrumbs;
    std::deque<QByteArray> m_queue;
    bool m_inFlight = false;
    bool m_draining = false;
    int m_dropped = 0;
    std::unique_ptr<HttpClient> m_http;
    std::vector<Promise<void>> m_idleWaiters;
};

// A crash file of the signal handler turned into a report (frames resolved
// against the memory map it holds); none when it is not one.
std::optional<ReportEvent> reportFromCrashFile(const QByteArray &content);

} // namespace lumaris::app
