// The diagnostics checks on fake sources: each check's outcomes and their
// edges, a check that never answers or fails, one run for callers that
// overlap, and the order of the findings.

#include <diagnostics/diagnostics.h>

#include <fake_clock.h>
#include <test_support.h>

#include <QSignalSpy>
#include <QTest>

using namespace lumaris;
using namespace lumaris::app;
using lumaris::testing::FakeClock;
using lumaris::testing::LogCapture;
using lumaris::testing::runTask;

namespace {

// Sources of a healthy machine; each test changes what it looks at.
struct Fakes {
    // Shared with the Diagnostics under test, so that look-up times and check limits run on the
    // same fake time.
    FakeClock &clock;
    bool engine = true;
    std::optional<vpn::EngineRefusalKind> refusal{};
    std::optional<HelperAbsence> absence{};
    std::optional<QString> ip = QStringLiteral("198.51.100.7");
    // Fake time the look-up takes. The dns check reports it, and in the healthy case it alone
    // keeps a run from ending at once.
    Duration lookUpTakes = 20ms;
    QStringList addresses{QStringLiteral("192.0.2.10")};
    bool socketError = false;
    CountriesPhase phase = CountriesPhase::ready;
    std::optional<api::SessionSource> source = api::SessionSource::network;
    api::UpdateStatus update = api::UpdateStatus::recent;
    bool helper = true;
    std::optional<HelperDiagnosis> diagnosis = HelperDiagnosis{};
    DiagnosticSources::Wishes wishes{};
    // The first number is the one the memory check reports: 200 << 20 bytes is 200 MiB, shown as
    // mb=200.
    std::optional<ProcessMemory> memory = ProcessMemory{200 << 20, 250 << 20};
    // Counts how often the checks ask for a diagnosis.
    int diagnoses = 0;
    bool memoryNeverAnswers = false;

    // Builds callbacks that read the fields when a check calls them. They capture this, so the
    // Fakes object must stay in place and outlive every Diagnostics built on it. The helper flag
    // is the exception: it is read here, so it must be set before this call.
    DiagnosticSources sources()
    {
        DiagnosticSources s;
        s.clock = &clock;
        s.hasEngine = [this] { return engine; };
        s.engineAbsence = [this] { return absence; };
        s.lastRefusal = [this] { return refusal; };
        s.internet = [this]() -> QCoro::Task<vpn::IpCheckResult> {
            vpn::IpCheckResult r;
            r.ip = ip;
            // A fixed duration, reported unchanged as ms=42 whatever the fake clock does.
            r.ms = 42;
            co_return r;
        };
        s.lookUpApiHost = [this]() -> QCoro::Task<DiagnosticSources::HostLookup> {
            // Suspends until the test advances the clock, so the look-up's measured time is
            // exactly lookUpTakes.
            auto waiting = clock.sleep(lookUpTakes);
            co_await std::move(waiting);
            co_return DiagnosticSources::HostLookup{addresses, socketError};
        };
        s.api = [this] { return std::pair{phase, source}; };
        s.updateStatus = [this] { return update; };
        // Without a helper both callbacks stay unset. The dns_policy check then reports unknown,
        // while other_vpns and kill_switch report nothing.
        if (helper) {
            s.diagnose = [this]() -> QCoro::Task<std::optional<HelperDiagnosis>> {
                ++diagnoses;
                // A const view cannot be moved from, so the result is a copy and the field is
                // still whole for the second check that asks in the same run.
                co_return std::as_const(diagnosis);
            };
            s.wishes = [this] { return wishes; };
        }
        s.memory = [this] { return memory; };
        return s;
    }
};

// Writes each finding as one line of text that tests can compare, such as "dns/slow=warn ms=1500"
// or "engine/helper_missing=error fix". Several arguments are joined by a comma without a space; a
// comma with a space, as in the servers list, belongs to a single value.
QStringList items(const QList<DiagnosticFinding> &findings)
{
    QStringList out;
    for (const auto &f : findings) {
        QStringList args;
        for (const auto &[k, v] : f.args)
            args << k + QLatin1Char('=') + v;
        // This form of arg() fills all places in one pass, so a percent sign inside a value is not
        // taken for another place.
        out << QStringLiteral("%1/%2=%3%4%5")
                   .arg(f.id, f.variant, diagLevelName(f.level), args.isEmpty() ? QString() : QLatin1Char(' ') + args.join(','),
                        f.hasFix ? QStringLiteral(" fix") : QString());
    }
    return out;
}

// Picks the findings of one check, in report order. The slash in the pattern matters: without it
// "dns" would also match "dns_policy/none=ok".
QStringList of(const QList<DiagnosticFinding> &findings, const QString &id)
{
    return items(findings).filter(QRegularExpression(QStringLiteral("^") + id + QStringLiteral("/")));
}

} // namespace

// Lets a test table hold functions as a column and QFETCH read them back.
Q_DECLARE_METATYPE(std::function<void(Fakes &)>)

class TestDiagnostics : public QObject {
    Q_OBJECT

    QList<DiagnosticFinding> runWith(Fakes &fakes, FakeClock &clock)
    {
        // The empty second argument means no report callback; the tests that use this helper read
        // only the findings.
        Diagnostics d(diagnosticChecks(fakes.sources()), {}, clock);
        auto running = SharedFuture<void>::fromTask(d.run());
        // Longer than the 10 s after which a check is given up, so even a hanging check would have
        // ended.
        clock.advance(11s);
        // QVERIFY expands to a plain return, which does not compile in a function that returns a
        // value, so a run that has not ended aborts the test program here.
        if (!running.isReady())
            qFatal("the run did not end");
        return d.findings();
    }

private slots:
    void healthyMachine()
    {
        FakeClock clock;
        Fakes fakes{clock};
        QList<QList<DiagnosticFinding>> reported;
        Diagnostics d(diagnosticChecks(fakes.sources()), [&](const QList<DiagnosticFinding> &f) { reported << f; }, clock);
        QSignalSpy changed(&d, &Diagnostics::changed);
        LogCapture logs;
        const Instant started = clock.now();
        auto running = SharedFuture<void>::fromTask(d.run());
        // The look-up is still waiting for the clock, so the run has started but cannot have
        // ended.
        QVERIFY(d.running());
        clock.advance(1s);
        QVERIFY(running.isReady());
        // All levels are equal here, so this is the plain order of the checks.
        // hangingAndFailingChecks() relies on it when it replaces checks by index.
        QCOMPARE(items(d.findings()),
                 (QStringList{"engine/ok=ok", "internet/ok=ok ms=42", "dns/ok=ok ms=20", "api/ok=ok", "update/ok=ok",
                              "dns_policy/none=ok", "other_vpns/none=ok", "kill_switch/on=ok", "memory/ok=ok mb=200"}));
        // The callback gets the findings once per run, while the changed signal fires twice.
        QCOMPARE(reported.size(), 1);
        QCOMPARE(changed.size(), 2);
        QVERIFY(!d.running());
        QCOMPARE(d.ranAt(), std::optional<Instant>(started + 20ms)); // when the look-up, the last check, answered
        // The log line names id, variant and level but leaves out the arguments, so no ms or mb
        // values appear.
        QVERIFY(logs.contains(QStringLiteral("diagnostics: engine/ok=ok internet/ok=ok dns/ok=ok api/ok=ok update/ok=ok "
                                             "dns_policy/none=ok other_vpns/none=ok kill_switch/on=ok memory/ok=ok")));
        const Json j = d.toJson();
        QCOMPARE(j["findings"].size(), size_t(9));
        // Argument values are strings in the JSON, even numbers.
        QCOMPARE(toJsonText(j["findings"][1]), QStringLiteral(R"({"id":"internet","variant":"ok","level":"ok","args":{"ms":"42"}})"));
        // The engine finding has no arguments, and then the key is left out, not written as an
        // empty object.
        QVERIFY(!j["findings"][0].contains("args"));
        QVERIFY(j["ran_at"].is_string());
        // A final Z would mark the time as UTC in ISO 8601.
        QVERIFY(!QString::fromStdString(j["ran_at"].get<std::string>()).endsWith(QLatin1Char('Z')));
        QVERIFY(fakes.diagnoses == 2); // two checks ask; the helper engine joins overlapping asks
    }

    // Each check's outcomes, with the edges of its thresholds.
    void outcomes_data()
    {
        // Each row changes one thing or a few on a healthy machine, names the check to look at,
        // and lists all the findings that check must give.
        QTest::addColumn<std::function<void(Fakes &)>>("change");
        QTest::addColumn<QString>("id");
        QTest::addColumn<QStringList>("found");
        using F = std::function<void(Fakes &)>;
        // With no known reason for the missing engine the check gives the same finding as for a
        // helper that is not running.
        QTest::newRow("no helper at start") << F([](Fakes &f) { f.engine = false; }) << "engine" << QStringList{"engine/helper_missing=error fix"};
        QTest::newRow("helper not running") << F([](Fakes &f) { f.engine = false; f.absence = HelperAbsence::notRunning; })
                                            << "engine" << QStringList{"engine/helper_missing=error fix"};
        QTest::newRow("user outside the group") << F([](Fakes &f) { f.engine = false; f.absence = HelperAbsence::notMember; })
                                                << "engine" << QStringList{"engine/not_member=error fix"};
        QTest::newRow("program not admitted") << F([](Fakes &f) { f.engine = false; f.absence = HelperAbsence::notAdmitted; })
                                              << "engine" << QStringList{"engine/not_admitted=error fix"};
        // The only reason for a missing helper in this table that offers no fix.
        QTest::newRow("in use by another user") << F([](Fakes &f) { f.engine = false; f.absence = HelperAbsence::inUse; })
                                                << "engine" << QStringList{"engine/in_use=error"};
        // The engine is still present here; the recorded refusal alone turns the finding into an
        // error.
        QTest::newRow("engine refused") << F([](Fakes &f) { f.refusal = vpn::EngineRefusalKind::adapter; }) << "engine"
                                        << QStringList{"engine/refused=error"};
        QTest::newRow("offline") << F([](Fakes &f) { f.ip.reset(); }) << "internet" << QStringList{"internet/offline=error"};
        // The limit itself still counts as ok.
        QTest::newRow("look-up of 1.5 s") << F([](Fakes &f) { f.lookUpTakes = 1500ms; }) << "dns" << QStringList{"dns/ok=ok ms=1500"};
        // One microsecond over the limit is slow, though the text still says 1500. The comparison
        // uses the full duration and only the shown value is cut to milliseconds.
        QTest::newRow("look-up just longer") << F([](Fakes &f) { f.lookUpTakes = 1500001us; }) << "dns"
                                             << QStringList{"dns/slow=warn ms=1500"};
        QTest::newRow("no address") << F([](Fakes &f) { f.addresses.clear(); }) << "dns" << QStringList{"dns/broken=error"};
        // The address list is still filled here, so a socket error counts as broken by itself.
        QTest::newRow("resolver error") << F([](Fakes &f) { f.socketError = true; }) << "dns" << QStringList{"dns/broken=error"};
        QTest::newRow("api failed") << F([](Fakes &f) { f.phase = CountriesPhase::failed; f.source.reset(); }) << "api"
                                    << QStringList{"api/unreachable=error"};
        QTest::newRow("api loading") << F([](Fakes &f) { f.phase = CountriesPhase::loading; f.source.reset(); }) << "api"
                                     << QStringList{"api/loading=info"};
        QTest::newRow("api from the cache") << F([](Fakes &f) { f.source = api::SessionSource::cache; }) << "api"
                                            << QStringList{"api/cached=warn"};
        QTest::newRow("update mandatory") << F([](Fakes &f) { f.update = api::UpdateStatus::mandatory; }) << "update"
                                          << QStringList{"update/mandatory=error"};
        // Only mandatory is an error: required becomes a warning under the variant name available,
        // and tolerated counts as ok.
        QTest::newRow("update required") << F([](Fakes &f) { f.update = api::UpdateStatus::required; }) << "update"
                                         << QStringList{"update/available=warn"};
        QTest::newRow("update tolerated") << F([](Fakes &f) { f.update = api::UpdateStatus::tolerated; }) << "update"
                                          << QStringList{"update/ok=ok"};
        // The first argument of HelperDiagnosis is the DNS policy found, the second the list of
        // other VPN adapters.
        QTest::newRow("tailscale policy")
            << F([](Fakes &f) { f.diagnosis = HelperDiagnosis(DnsPolicyReport{{"100.100.100.100"}, DnsPolicyOwner::tailscale}, {}); })
            << "dns_policy" << QStringList{"dns_policy/tailscale=warn servers=100.100.100.100 fix"};
        QTest::newRow("other policy")
            << F([](Fakes &f) { f.diagnosis = HelperDiagnosis(DnsPolicyReport{{"10.0.0.53", "10.0.0.54"}, DnsPolicyOwner::other}, {}); })
            << "dns_policy" << QStringList{"dns_policy/other=warn servers=10.0.0.53, 10.0.0.54 fix"};
        // No diagnosis is not the same as an empty one: the default HelperDiagnosis of the healthy
        // machine gives none=ok, a missing one gives unknown=info.
        QTest::newRow("helper gave no diagnosis") << F([](Fakes &f) { f.diagnosis.reset(); }) << "dns_policy"
                                                  << QStringList{"dns_policy/unknown=info"};
        QTest::newRow("no helper: no policy known") << F([](Fakes &f) { f.helper = false; }) << "dns_policy"
                                                    << QStringList{"dns_policy/unknown=info"};
        QTest::newRow("other VPNs")
            << F([](Fakes &f) {
                   // Two WireGuard adapters collapse into the one name WireGuard, while an adapter
                   // of the other kind is listed by its own name.
                   f.diagnosis = HelperDiagnosis(std::nullopt, {{"wg0", OtherVpnKind::wireguard},
                                                                {"wg1", OtherVpnKind::wireguard},
                                                                {"corp0", OtherVpnKind::otherVpn}});
               })
            << "other_vpns" << QStringList{"other_vpns/found=info names=WireGuard, corp0"};
        // The check adds no finding at all here, unlike dns_policy, which says unknown in the same
        // situation.
        QTest::newRow("no helper: no adapters") << F([](Fakes &f) { f.helper = false; }) << "other_vpns" << QStringList{};
        QTest::newRow("no diagnosis: no adapters") << F([](Fakes &f) { f.diagnosis.reset(); }) << "other_vpns" << QStringList{};
        // The first wish is the kill switch, the second the LAN exception. One check can give two
        // findings, each with its own level.
        QTest::newRow("kill switch off, LAN allowed") << F([](Fakes &f) { f.wishes = {false, true}; }) << "kill_switch"
                                                      << QStringList{"kill_switch/off=warn", "kill_switch/lan_allowed=info"};
        QTest::newRow("no helper: no kill switch") << F([](Fakes &f) { f.helper = false; }) << "kill_switch" << QStringList{};
        QTest::newRow("1500 MiB") << F([](Fakes &f) { f.memory = ProcessMemory{1500ll << 20, 0}; }) << "memory"
                                  << QStringList{"memory/ok=ok mb=1500"};
        // 419431 bytes is about 0.4 MiB. The limit is compared in bytes, so this is high, while
        // the shown number drops the fraction and stays 1500.
        QTest::newRow("1500.4 MiB") << F([](Fakes &f) { f.memory = ProcessMemory{(1500ll << 20) + 419431, 0}; }) << "memory"
                                    << QStringList{"memory/high=warn mb=1500"};
        // An unknown memory size gives the same failed variant and level as a check that throws.
        QTest::newRow("memory unknown") << F([](Fakes &f) { f.memory.reset(); }) << "memory" << QStringList{"memory/failed=warn"};
    }
    void outcomes()
    {
        QFETCH(std::function<void(Fakes &)>, change);
        QFETCH(QString, id);
        QFETCH(QStringList, found);
        FakeClock clock;
        Fakes fakes{clock};
        // Must come before runWith(), which calls sources(), where the helper flag is read.
        change(fakes);
        QCOMPARE(of(runWith(fakes, clock), id), found);
    }

    // Worst first; equal levels keep the checks' order.
    void order()
    {
        FakeClock clock;
        Fakes fakes{clock};
        // Gives the kill switch check a warning and an info, so its two findings are sorted by
        // their own levels.
        fakes.wishes = {false, true};
        fakes.source = api::SessionSource::cache;
        fakes.update = api::UpdateStatus::mandatory;
        // api/cached comes before kill_switch/off because both are warnings and the api check
        // stands earlier. The first ok is the engine's; the others after it are not compared.
        QCOMPARE(items(runWith(fakes, clock)).mid(0, 5),
                 (QStringList{"update/mandatory=error", "api/cached=warn", "kill_switch/off=warn",
                              "kill_switch/lan_allowed=info", "engine/ok=ok"}));
    }

    // A check that never answers is given up after 10 s; one that fails is
    // logged; neither ends the run early or makes it fail.
    void hangingAndFailingChecks()
    {
        FakeClock clock;
        Fakes fakes{clock};
        QList<DiagnosticCheck> checks = diagnosticChecks(fakes.sources());
        Promise<QList<DiagnosticFinding>> never;
        // Index 1 is the internet check. Its task waits on a promise that nothing completes.
        checks[1].run = [never]() { return never.future().task(); };
        // Index 3 is the api check. The body has no co_await or co_return, so it is an ordinary
        // function and the exception leaves the call itself, before any task exists. The run has
        // to cope with that as well as with a task that fails.
        checks[3].run = []() -> QCoro::Task<QList<DiagnosticFinding>> { throw StateError(QStringLiteral("model gone")); };
        Diagnostics d(checks, {}, clock);
        LogCapture logs;
        auto running = SharedFuture<void>::fromTask(d.run());
        // One millisecond short of the limit: the run still waits for the hanging check, though
        // the failing one is long over.
        clock.advance(9999ms);
        QVERIFY(!running.isReady());
        clock.advance(1ms);
        QVERIFY(running.isReady() && !running.hasError());
        QCOMPARE(of(d.findings(), "internet"), QStringList{"internet/timeout=warn"});
        QCOMPARE(of(d.findings(), "api"), QStringList{"api/failed=warn"});
        QVERIFY(logs.contains(QStringLiteral("diagnostics check api failed")));
        // The replaced checks still give one finding each, so the total is the same as on a
        // healthy machine.
        QCOMPARE(d.findings().size(), 9);
    }

    void overlappingCallsShareOneRun()
    {
        FakeClock clock;
        Fakes fakes{clock};
        int runs = 0;
        QList<DiagnosticCheck> checks = diagnosticChecks(fakes.sources());
        auto engine = checks[0].run;
        // Counts the calls and then hands over to the original check, so the run behaves as usual.
        // Counting inside a check shows how many runs really took place, not how often run() was
        // called.
        checks[0].run = [&runs, engine]() {
            ++runs;
            return engine();
        };
        Diagnostics d(checks, {}, clock);
        auto first = SharedFuture<void>::fromTask(d.run());
        auto second = SharedFuture<void>::fromTask(d.run());
        // The pending look-up keeps the run open, so the second call really overlaps the first.
        QVERIFY(!first.isReady() && !second.isReady());
        clock.advance(1s);
        // The second caller's future also completes, although it started no run of its own.
        QVERIFY(first.isReady() && second.isReady());
        QCOMPARE(runs, 1);
        auto later = SharedFuture<void>::fromTask(d.run()); // a later call runs again
        clock.advance(1s);
        QVERIFY(later.isReady());
        QCOMPARE(runs, 2);
    }

    void levelStyles()
    {
        // Spot checks of the icon and colour names that go with a level; not every pair is
        // covered.
        QCOMPARE(levelStyle(DiagLevel::ok).icon, QStringLiteral("check_circle"));
        QCOMPARE(levelStyle(DiagLevel::warn).colourRole, QStringLiteral("warning"));
        QCOMPARE(levelStyle(DiagLevel::error).colourRole, QStringLiteral("error"));
    }
};

// Gives the test a main() with an event loop but no GUI. The moc output is included below because
// the Q_OBJECT class is defined in a .cpp file.
QTEST_GUILESS_MAIN(TestDiagnostics)
#include "tst_diagnostics.moc"
