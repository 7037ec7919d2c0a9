// Error reports in a release build, against the local receiver: what a
// SEVERE record sends (scrubbed, tagged), what network trouble and
// development builds do not send, the tries and the bounded queue, and the
// crashes of an earlier run (a fatal signal, an uncaught exception) sent at
// the next start.

#include "report_receiver.h"

#include <bypass/bypass_errors.h>
#include <reporting/error_reporting.h>
#include <reporting/report_scrubber.h>

#include <lumaris_api/api_errors.h>
#include <lumaris_base/errors.h>

#include <fake_clock.h>
#include <test_support.h>

#include <QDir>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>
#include <stdexcept>

using namespace lumaris;
using namespace lumaris::app;
using lumaris::reports::ReportReceiver;
using lumaris::testing::FakeClock;
using lumaris::testing::LogCapture;
using lumaris::testing::runTask;
using lumaris::testing::waitUntil;

namespace {

// The logger names are part of what is tested: this one comes back in the report as the "logger"
// tag and in the log context.
const Logger kProfilesLog(QStringLiteral("app.ui.profiles"));
const Logger kApiLog(QStringLiteral("lumaris_api.client"));

api::ClientIdentity identity()
{
    return api::ClientIdentity(api::ClientPlatform::app, api::ClientOs::win, QStringLiteral("0.1.12"),
                               QStringLiteral("00112233445566778899aabbccddeeff"));
}

// The root logger's records go to the reporter while this lives.
struct Forwarding {
    // What addListener returned, kept so that the destructor can take the same listener away. The
    // listener holds the reporter by reference, so a Forwarding must be declared after its
    // reporter and thus be destroyed before it.
    int id;
    explicit Forwarding(ErrorReporter &reporter)
        : id(LogRoot::addListener([&reporter](const LogRecord &r) { forwardLogToReports(reporter, r); }, false))
    {
    }
    ~Forwarding() { LogRoot::removeListener(id); }
};

// Gives a null string for a missing key or a value of another type, so that a comparison fails
// with a readable difference instead of an error from the JSON access.
QString text(const Json &value)
{
    return value.is_string() ? jsonString(value) : QString();
}

// `uiRan` may be null. When given, it shows that the start ran the UI callback, which the tests
// expect even where reporting is off.
void startReporter(ErrorReporter &reporter, const QString &dsn, bool *uiRan = nullptr)
{
    runTask(startErrorReporting(
        reporter, [uiRan] { if (uiRan) *uiRan = true; }, identity(), [] {}, dsn));
}

// A child run of this program that crashes as asked, with the reporter's
// crash handlers installed (see main below).
int crashChild(const QString &how, const QString &folder)
{
    // The folder belongs to the parent test, which looks there for the crash file after this
    // process has died.
    ErrorReporter reporter(true, folder);
    ReportOptions options;
    // The parent makes its receiver after this process has ended, so a report it receives cannot
    // have been sent from here.
    configureReportOptions(options, identity(), QStringLiteral("http://key@127.0.0.1:9/1"));
    runTask(reporter.start(std::move(options), []() -> QCoro::Task<> { co_return; }));
    if (how == QStringLiteral("signal"))
        std::raise(SIGSEGV);
    // Nothing here or in main catches this, so it ends in std::terminate. No secrets are set in
    // this process: the user name in the text can be replaced only at the parent's start.
    if (how == QStringLiteral("terminate"))
        [] { throw std::runtime_error("tunnel to 10.0.0.9 lost for vpnuser7"); }();
    // Reached when `how` names neither crash. The normal exit then fails the parent's check for
    // CrashExit.
    return 0;
}

} // namespace

class TestErrorReporting : public QObject {
    Q_OBJECT

private slots:
    // Qt Test calls this after each test function and each data row. The secrets belong to no
    // single reporter, so without the reset those of one test would still apply in the next.
    void cleanup() { setReportSecrets({}); }
    void severeRecordsAreSentScrubbed();
    void developmentBuildsSendNothing();
    void withoutAnAddressNothingIsSent();
    void refusedReportsAreTriedThenDropped();
    void aBurstIsBounded();
    void crashesAreSentAtTheNextStart_data();
    void crashesAreSentAtTheNextStart();
};

void TestErrorReporting::severeRecordsAreSentScrubbed()
{
    ReportReceiver receiver(QStringLiteral("7"), QStringLiteral("k3y"));
    QVERIFY(receiver.listenLoopback());
    QTemporaryDir folder;
    // `true` stands for a release build; with `false` the reporter logs that it is in dev mode and
    // sends nothing.
    ErrorReporter reporter(true, folder.path());
    setReportSecrets([] { return QStringList{QStringLiteral("vpnuser7"), QStringLiteral("mg:794579ed-8278")}; });
    // Set before the reporter starts, and still expected in the report at the end: the scope has
    // to survive the start. The route is a whole link, which must shrink to "<link:lumaris>".
    reporter.configureScope([](ReportScope &scope) {
        scope.setContext(QString::fromLatin1(kUiContext), Json{{kDefaultRouteName, "lumaris://import?url=https://p.example/a"}});
    });
    // Must exist before the start, or the line about reporting being enabled would be missed.
    LogCapture log;
    bool uiRan = false;
    startReporter(reporter, receiver.dsn(), &uiRan);
    QVERIFY(uiRan);
    QVERIFY(log.messages(QStringLiteral("app.reporting")).contains(QStringLiteral("error reporting enabled for lumaris-qt@0.1.12")));
    QVERIFY(setVpnTag(reporter, QStringLiteral("connected")));
    Forwarding forwarding(reporter);

    // An info record makes no report of its own. It travels as a breadcrumb of the later one, with
    // the link and the IP address replaced.
    kProfilesLog.info(QStringLiteral("link from lumaris://import?url=https://p.example/a.ovpn via 10.0.0.7"));
    // Network trouble, and a SEVERE record without an error: no report.
    try {
        throw api::ApiTransportException(QStringLiteral("timed out"));
    } catch (const std::exception &e) {
        kApiLog.severe(QStringLiteral("call failed"), e);
    }
    try {
        throw SocketError(QStringLiteral("read failed"), QStringLiteral("Connection reset by peer"), ECONNRESET);
    } catch (const std::exception &e) {
        kApiLog.severe(QStringLiteral("read failed"), e);
    }
    kProfilesLog.severe(QStringLiteral("no error object"));
    // A fault of the program: one report.
    try {
        // The error's text and the log message below take separate ways into the report: this one
        // becomes the exception's value, with "Bad state: " in front, the other goes to the log
        // context. Both have to be scrubbed.
        throw StateError(QStringLiteral("profile of vpnuser7 at 192.168.1.9 is gone"));
    } catch (const std::exception &e) {
        kProfilesLog.severe(QStringLiteral("import of https://p.example/a.ovpn?token=abc failed for jane@mail.example"), e,
                            currentStackTrace());
    }
    // Sending is asynchronous; without the flush the counts below could be read too early.
    runTask(reporter.flush());

    QCOMPARE(receiver.reports().size(), size_t(1));
    // One request for one report: nothing was tried twice, and none of the records before the last
    // caused a request.
    QCOMPARE(receiver.requests(), 1);
    Json report = receiver.reports().front(); // a copy: a missing key reads as null
    QCOMPARE(text(report["level"]), QStringLiteral("error"));
    QCOMPARE(text(report["release"]), QStringLiteral("lumaris-qt@0.1.12"));
    QCOMPARE(text(report["environment"]), QStringLiteral("production"));
    QVERIFY(!report.contains("request"));
    // Comparing the whole object as text also catches a tag that should not be there.
    QCOMPARE(toJsonText(report["tags"]),
             QStringLiteral(R"({"cv":"0.1.12","logger":"app.ui.profiles","os":"win","platform":"app","vpn":"connected"})"));
    Json exception = report["exceptions"][0];
    QCOMPARE(text(exception["type"]), QStringLiteral("StateError"));
    QCOMPARE(text(exception["value"]), QStringLiteral("Bad state: profile of <redacted> at <ip> is gone"));
    QVERIFY(!exception["frames"].empty());
    // A slash would mean that a folder path of the machine went out with the frame.
    for (const Json &frame : exception["frames"])
        QVERIFY2(!text(frame["module"]).contains(QLatin1Char('/')), qPrintable(text(frame["module"])));
    QCOMPARE(text(report["contexts"]["log"]["message"]),
             QStringLiteral("import of https:/""/p.example/a.ovpn?<redacted> failed for <email>"));
    QCOMPARE(text(report["contexts"]["log"]["logger"]), QStringLiteral("app.ui.profiles"));
    QCOMPARE(text(report["contexts"]["qt"]["default_route_name"]), QStringLiteral("<link:lumaris>"));
    bool sawLink = false;
    for (const Json &crumb : report["breadcrumbs"])
        sawLink |= text(crumb["message"]) == QStringLiteral("link from <link:lumaris> via <ip>");
    QVERIFY(sawLink);
    // Searches the whole report, so that a secret in a field not compared above is found too.
    const QString sent = toJsonText(report);
    for (const char *secret : {"10.0.0.7", "192.168.1.9", "url=", "token=abc", "jane@", "vpnuser7"})
        QVERIFY2(!sent.contains(QString::fromLatin1(secret)), secret);
}

void TestErrorReporting::developmentBuildsSendNothing()
{
    ReportReceiver receiver(QStringLiteral("7"), QStringLiteral("k3y"));
    QVERIFY(receiver.listenLoopback());
    QTemporaryDir folder;
    // The receiver listens and the address is valid, so `false` is the one reason left for the
    // silence.
    ErrorReporter reporter(false, folder.path());
    LogCapture log;
    bool uiRan = false;
    startReporter(reporter, receiver.dsn(), &uiRan);
    QVERIFY(uiRan);
    QCOMPARE(log.messages(QStringLiteral("app.reporting")), QStringList{QStringLiteral("error reporting disabled (dev mode)")});
    QVERIFY(!setVpnTag(reporter, QStringLiteral("idle")));
    Forwarding forwarding(reporter);
    try {
        throw StateError(QStringLiteral("bug"));
    } catch (const std::exception &e) {
        kProfilesLog.severe(QStringLiteral("failed"), e);
    }
    // Not even queued, which shows before any network traffic could.
    QCOMPARE(reporter.pending(), 0);
    // A request that must not come cannot be waited for; this gives a stray one time to arrive.
    QTest::qWait(100);
    QCOMPARE(receiver.requests(), 0);
    QVERIFY(QDir(folder.path()).isEmpty());
}

void TestErrorReporting::withoutAnAddressNothingIsSent()
{
    ErrorReporter reporter(true);
    LogCapture log;
    bool uiRan = false;
    startReporter(reporter, QString(), &uiRan);
    QVERIFY(uiRan);
    QVERIFY(!reporter.isEnabled());
    QVERIFY(log.messages(QStringLiteral("app.reporting"))
                .contains(QStringLiteral("error reports are not sent: this build has no valid report address")));
    // Capturing without a valid address must do nothing, rather than fill a queue that is never
    // sent.
    reporter.captureException(std::make_exception_ptr(StateError(QStringLiteral("bug"))));
    QCOMPARE(reporter.pending(), 0);
    // Each address has one fault, in order: no key, no project, a wrong scheme, a password beside
    // the key, no scheme.
    for (const char *dsn : {"https://host/1", "https://k@host/", "ftp://k@host/1", "https://k:pw@host/1", "k@host/1"})
        QVERIFY2(!ReportAddress::parse(QString::fromLatin1(dsn)), dsn);
    const auto address = ReportAddress::parse(QStringLiteral("https://k3y@reports.example:8443/42"));
    QVERIFY(address);
    // The key leaves the URL, the port stays, and the project 42 moves into the path.
    QCOMPARE(address->endpoint, QUrl(QStringLiteral("https://reports.example:8443/api/42/store/")));
    QCOMPARE(address->key, QStringLiteral("k3y"));
}

void TestErrorReporting::refusedReportsAreTriedThenDropped()
{
    ReportReceiver receiver(QStringLiteral("7"), QStringLiteral("k3y"));
    QVERIFY(receiver.listenLoopback());
    // Time for the tries moves only by advance(), so the waits of 2 s and 10 s cost the test no
    // real time.
    FakeClock clock;
    ErrorReporter reporter(true, std::nullopt, clock);
    startReporter(reporter, receiver.dsn());
    const auto capture = [&] { reporter.captureException(std::make_exception_ptr(StateError(QStringLiteral("bug")))); };

    // The reporter waits on the clock before it tries again.
    const auto waiting = [&] { return waitUntil([&] { return clock.pendingTimers() == 1; }); };

    // Two refusals, then taken: after 2 s and 10 s.
    receiver.refuseNext(2, 503);
    capture();
    QVERIFY(waitUntil([&] { return receiver.requests() == 1; }));
    QVERIFY(waiting());
    // One millisecond short of the 2 s: no second request may come yet, and the next single
    // millisecond must bring it.
    clock.advance(std::chrono::milliseconds(1999));
    QTest::qWait(50);
    QCOMPARE(receiver.requests(), 1);
    clock.advance(std::chrono::milliseconds(1));
    QVERIFY(waitUntil([&] { return receiver.requests() == 2; }));
    // The timer has to be set before the clock moves. Advanced too early, the 10 s would pass
    // before the wait began and the third try would not come.
    QVERIFY(waiting());
    clock.advance(std::chrono::seconds(10));
    QVERIFY(waitUntil([&] { return receiver.reports().size() == 1; }));
    QCOMPARE(reporter.dropped(), 0);

    // Three refusals: dropped.
    receiver.refuseNext(3, 429);
    capture();
    // The count runs on: the first report took requests 1 to 3, so its successor starts with 4 and
    // is dropped after 6.
    QVERIFY(waitUntil([&] { return receiver.requests() == 4; }));
    QVERIFY(waiting());
    clock.advance(std::chrono::seconds(2));
    QVERIFY(waitUntil([&] { return receiver.requests() == 5; }));
    QVERIFY(waiting());
    clock.advance(std::chrono::seconds(10));
    QVERIFY(waitUntil([&] { return reporter.dropped() == 1; }));
    QCOMPARE(receiver.requests(), 6);

    // A refusal that trying again cannot change is not tried again.
    receiver.refuseNext(1, 400);
    capture();
    // The clock stands still here, so a try put off until later would still be pending after this.
    runTask(reporter.flush());
    QCOMPARE(receiver.requests(), 7);
    QCOMPARE(reporter.pending(), 0);
    QCOMPARE(receiver.reports().size(), size_t(1));
}

void TestErrorReporting::aBurstIsBounded()
{
    ReportReceiver receiver(QStringLiteral("7"), QStringLiteral("k3y"));
    QVERIFY(receiver.listenLoopback());
    ErrorReporter reporter(true);
    startReporter(reporter, receiver.dsn());
    // One goes out at once; the queue holds 30 more.
    for (int i = 0; i < 40; ++i)
        reporter.captureException(std::make_exception_ptr(StateError(QStringLiteral("bug %1").arg(i))));
    QCOMPARE(reporter.pending(), ErrorReporter::kMaxQueued + 1);
    // With 30 places, 40 errors leave 31 pending and 40 - 30 - 1 = 9 dropped. The loop does not go
    // back to the event loop, so no answer can free a place meanwhile.
    QCOMPARE(reporter.dropped(), 40 - ErrorReporter::kMaxQueued - 1);
    runTask(reporter.flush());
    QCOMPARE(receiver.reports().size(), size_t(ErrorReporter::kMaxQueued + 1));
    // The first error captured is also the first to arrive.
    QCOMPARE(text(receiver.reports().front()["exceptions"][0]["value"]), QStringLiteral("Bad state: bug 0"));
}

// Each row runs the test once. `how` goes to the child process; the other columns are what the
// report must say, after scrubbing.
void TestErrorReporting::crashesAreSentAtTheNextStart_data()
{
    QTest::addColumn<QString>("how");
    QTest::addColumn<QString>("type");
    QTest::addColumn<QString>("value");
    QTest::addColumn<QString>("mechanism");
    QTest::newRow("fatal signal") << "signal" << "Signal" << "SIGSEGV (signal 11)" << "signal";
    QTest::newRow("uncaught exception") << "terminate" << "std::runtime_error"
                                        << "tunnel to <ip> lost for <redacted>" << "terminate";
}

void TestErrorReporting::crashesAreSentAtTheNextStart()
{
    QFETCH(QString, how);
    QFETCH(QString, type);
    QFETCH(QString, value);
    QFETCH(QString, mechanism);
    QTemporaryDir folder;

    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("LUMARIS_CRASH_CHILD"), how);
    env.insert(QStringLiteral("LUMARIS_CRASH_FOLDER"), folder.path());
    child.setProcessEnvironment(env);
    // Starts this same program without arguments; the two variables make its main crash instead of
    // running the tests.
    child.start(QCoreApplication::applicationFilePath(), {});
    QVERIFY(child.waitForFinished(20000));
    // The reporter's handlers must still let the process die by a signal, not turn the crash into
    // a normal exit.
    QCOMPARE(child.exitStatus(), QProcess::CrashExit);
    // One crash leaves one file, also for the uncaught exception, where a signal ends the process
    // after the exception.
    QCOMPARE(QDir(folder.path()).entryList(QDir::Files).size(), 1);

    ReportReceiver receiver(QStringLiteral("7"), QStringLiteral("k3y"));
    QVERIFY(receiver.listenLoopback());
    // Must come before the start, which picks up the crash file: the child's text still needs this
    // name replaced.
    setReportSecrets([] { return QStringList{QStringLiteral("vpnuser7")}; });
    ErrorReporter reporter(true, folder.path());
    LogCapture log;
    // Nothing is captured or forwarded in this test, so the one report can come only from the
    // folder.
    startReporter(reporter, receiver.dsn());
    runTask(reporter.flush());

    QCOMPARE(receiver.reports().size(), size_t(1));
    Json report = receiver.reports().front(); // a copy: a missing key reads as null
    QCOMPARE(text(report["level"]), QStringLiteral("fatal"));
    QCOMPARE(text(report["release"]), QStringLiteral("lumaris-qt@0.1.12"));
    QCOMPARE(text(report["tags"]["cv"]), QStringLiteral("0.1.12"));
    Json exception = report["exceptions"][0];
    QCOMPARE(text(exception["type"]), type);
    QCOMPARE(text(exception["value"]), value);
    QCOMPARE(text(exception["mechanism"]["type"]), mechanism);
    QCOMPARE(exception["mechanism"]["handled"], Json(false));
    QVERIFY(!exception["frames"].empty());
    // At least one frame must lie in this program, named without its folder; frames from system
    // libraries alone would not help to find the crash.
    bool ownFrame = false;
    for (const Json &frame : exception["frames"]) {
        QVERIFY2(!text(frame["module"]).contains(QLatin1Char('/')), qPrintable(text(frame["module"])));
        ownFrame |= text(frame["module"]) == QStringLiteral("tst_error_reporting");
    }
    QVERIFY2(ownFrame, qPrintable(toJsonText(exception["frames"])));
    // Sent once: the crash file is gone.
    QVERIFY(QDir(folder.path()).entryList(QDir::Files).isEmpty());
    QVERIFY(log.messages(QStringLiteral("app.reporting")).contains(QStringLiteral("sending the crash report of an earlier run")));
}

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    // Asked before any test runs: a child that ran the tests would start children of its own.
    const QString crash = qEnvironmentVariable("LUMARIS_CRASH_CHILD");
    if (!crash.isEmpty())
        return crashChild(crash, qEnvironmentVariable("LUMARIS_CRASH_FOLDER"));
    TestErrorReporting test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_error_reporting.moc"
