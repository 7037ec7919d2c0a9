// The engine contract: enumeration forms, the small records, cancellation
// and the scripted fake engine that later tests drive.

#include "fakes/fake_engine.h"

#include <lumaris_vpn/cancel.h>
#include <lumaris_vpn/server_candidate.h>
#include <lumaris_vpn/vpn_engine.h>
#include <lumaris_vpn/vpn_enums.h>

#include <fake_clock.h>
#include <test_support.h>

#include <QTest>

using namespace lumaris;
using namespace lumaris::vpn;
using lumaris::testing::FakeClock;
using lumaris::testing::runTask;
using lumaris::vpn::testing::FakeEngine;
using lumaris::vpn::testing::FakeStart;
using lumaris::vpn::testing::FakeStep;

namespace {

// Walks one enum's table and checks that position, name, JSON and text agree in both directions.
// It sees only the entries that are there, so a value missing from the end goes unnoticed; the
// fixed sizes checked by the caller cover that for two tables.
template <class E> void checkTable()
{
    const auto &values = EnumTable<E>::values;
    for (size_t i = 0; i < values.size(); ++i) {
        const auto [value, name] = values[i];
        // The index of a value must equal its table row, since other code orders values by
        // enumIndex.
        QCOMPARE(enumIndex(value), int(i));
        QCOMPARE(enumName(value), QString::fromLatin1(name));
        QCOMPARE(enumFromName<E>(enumName(value)), std::optional<E>(value));
        QCOMPARE(enumFromJson<E>(enumJson(value)), value);
        QCOMPARE(enumText(value), QString::fromLatin1(EnumTable<E>::typeName) + QLatin1Char('.') + name);
    }
}

// The base that the candidate test copies and alters, so each changed field shows its own effect.
ServerCandidate fleetCandidate()
{
    ServerCandidate c;
    c.hash = QStringLiteral("h1");
    c.proto = QStringLiteral("udp");
    c.endpoint = QStringLiteral("192.0.2.10:1194");
    c.profile = QStringLiteral("client\nremote 192.0.2.10 1194\n");
    c.country = QStringLiteral("DE");
    c.attempt = 3;
    c.total = 12;
    return c;
}

} // namespace

class TstVpnEngine : public QObject {
    Q_OBJECT
private slots:
    void enumerationForms_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("expected");
        QTest::newRow("stage") << enumText(EngineStage::connected) << "EngineStage.connected";
        QTest::newRow("outcome") << enumText(AttemptOutcome::permissionDenied) << "AttemptOutcome.permissionDenied";
        QTest::newRow("policy") << enumText(VerifyPolicy::logOnly) << "VerifyPolicy.logOnly";
        QTest::newRow("phase") << enumText(ConnectorPhase::disproved) << "ConnectorPhase.disproved";
        QTest::newRow("refusal") << enumText(EngineRefusalKind::unavailable) << "EngineRefusalKind.unavailable";
        QTest::newRow("probe") << enumText(ProbeFailure::badReply) << "ProbeFailure.badReply";
        // enumText puts the type name in front, while JSON holds just the value name; the quotes
        // come from dump().
        QTest::newRow("json is bare") << QString::fromStdString(enumJson(EngineStage::noNetwork).dump()) << "\"noNetwork\"";
    }
    void enumerationForms()
    {
        QFETCH(QString, text);
        QFETCH(QString, expected);
        QCOMPARE(text, expected);
    }

    void enumerationTablesAreComplete()
    {
        checkTable<EngineStage>();
        checkTable<VpnProto>();
        checkTable<AttemptOutcome>();
        checkTable<VerifyPolicy>();
        checkTable<ConnectorPhase>();
        checkTable<EngineRefusalKind>();
        checkTable<EngineRefusalWhen>();
        checkTable<IpCheckMode>();
        checkTable<TunnelState>();
        checkTable<ProbeFailure>();
        checkTable<VerifyVerdict>();
        // Adding or removing a value breaks these counts on purpose, so the tables and the tests
        // change together.
        QCOMPARE(EnumTable<EngineStage>::values.size(), size_t(14));
        QCOMPARE(EnumTable<AttemptOutcome>::values.size(), size_t(13));
        // Lookup by name is case-sensitive and gives an empty optional on a miss, whereas JSON of
        // the wrong type throws.
        QVERIFY(!enumFromName<EngineStage>(u"Connected"));
        QVERIFY_THROWS_EXCEPTION(FormatError, enumFromJson<EngineStage>(Json(3)));
    }

    void outcomeOrder()
    {
        // Runs compare outcomes by position: the declared order is part of the contract.
        QVERIFY(enumIndex(AttemptOutcome::working) < enumIndex(AttemptOutcome::probeFailed));
        // `cancelled` is the last of the 13 outcomes, so a value inserted anywhere before it shows
        // up here.
        QCOMPARE(enumIndex(AttemptOutcome::cancelled), 12);
        QCOMPARE(enumIndex(EngineRefusalKind::other), 4);
    }

    // The user name may appear in text, but the password is replaced by a fixed mask that does not
    // reveal its length either.
    void credentialsNeverShowPassword()
    {
        const VpnCredentials c{QStringLiteral("alice"), QStringLiteral("s3cret")};
        QCOMPARE(c.toString(), QStringLiteral("VpnCredentials(alice, ***)"));
        QVERIFY(!c.toString().contains(QLatin1String("s3cret")));
    }

    void refusalText()
    {
        // Only the kind is printed; the message "bad" stays out of the text.
        QCOMPARE((EngineRefusal{EngineRefusalKind::profile, QStringLiteral("bad")}).toString(),
                 QStringLiteral("refused(profile)"));
    }

    void candidateDerivedValues()
    {
        const ServerCandidate fleet = fleetCandidate();
        // Without a label of its own, a candidate shows its country and its place in the run,
        // attempt 3 of 12.
        QCOMPARE(fleet.displayLabel(), QStringLiteral("DE 3/12"));
        QCOMPARE(fleet.toString(), QStringLiteral("udp://192.0.2.10:1194"));
        QCOMPARE(fleet.host(), QStringLiteral("192.0.2.10"));
        QCOMPARE(fleet.port(), 1194);
        QVERIFY(!fleet.usesTlsAuth());

        // Copied from the fleet candidate and turned into a user's own profile. The label then
        // replaces the country and the count, and the host may be a name instead of a number.
        ServerCandidate own = fleet;
        own.hash = QStringLiteral("profile:p7");
        own.country = QStringLiteral("custom");
        own.attempt = own.total = 1;
        own.label = QStringLiteral("Office");
        own.endpoint = QStringLiteral("vpn.example.net:443");
        // A tls-crypt line counts for usesTlsAuth() too. The answer comes from the profile text,
        // not from a separate field.
        own.profile = QStringLiteral("remote vpn.example.net 443\ntls-crypt ta.key\n");
        QCOMPARE(own.displayLabel(), QStringLiteral("Office"));
        QCOMPARE(own.host(), QStringLiteral("vpn.example.net"));
        QVERIFY(own.usesTlsAuth());

        own.profile = QStringLiteral("no remotes here");
        QVERIFY(!own.usesTlsAuth()); // an unparsable profile counts as without a key
    }

    // Each row gives the second sample; a speed is the byte difference times 1000, divided by the
    // gap in whole milliseconds. For one second that is (3000 - 1000) * 1000 / 1000 = 2000.
    void trafficSpeeds_data()
    {
        QTest::addColumn<qint64>("gapUs");
        QTest::addColumn<qint64>("in");
        QTest::addColumn<qint64>("out");
        QTest::addColumn<qint64>("speedIn");
        QTest::addColumn<qint64>("speedOut");
        QTest::addColumn<qint64>("wallStepUs"); // the system's date was set between the two
        // previous sample: in 1000, out 5000
        QTest::newRow("one second") << qint64(1'000'000) << qint64(3000) << qint64(6000) << qint64(2000) << qint64(1000) << qint64(0);
        QTest::newRow("half second") << qint64(500'000) << qint64(2000) << qint64(5000) << qint64(2000) << qint64(0) << qint64(0);
        // A counter below its previous value gives speed 0 and not a negative one, while the other
        // direction is still computed: 5500 - 5000 = 500.
        QTest::newRow("counter fell") << qint64(1'000'000) << qint64(10) << qint64(5500) << qint64(0) << qint64(500) << qint64(0);
        // 900 µs is 0 whole milliseconds, which cannot be divided by, so both speeds are 0 however
        // many bytes arrived.
        QTest::newRow("under 1 ms") << qint64(900) << qint64(9000) << qint64(9000) << qint64(0) << qint64(0) << qint64(0);
        // 1,999 µs counts as 1 ms, so a single byte gives 1 * 1000 / 1 = 1000 per second.
        QTest::newRow("whole ms only") << qint64(1'999) << qint64(1001) << qint64(5000) << qint64(1000) << qint64(0) << qint64(0);
        // The date moves but the monotonic gap is still one second, so the speeds match the first
        // row.
        QTest::newRow("date set back an hour") << qint64(1'000'000) << qint64(3000) << qint64(6000) << qint64(2000) << qint64(1000) << qint64(-3'600'000'000);
        QTest::newRow("date set forward a day") << qint64(500'000) << qint64(2000) << qint64(5000) << qint64(2000) << qint64(0) << qint64(86'400'000'000);
    }
    void trafficSpeeds()
    {
        QFETCH(qint64, gapUs);
        QFETCH(qint64, in);
        QFETCH(qint64, out);
        QFETCH(qint64, speedIn);
        QFETCH(qint64, speedOut);
        QFETCH(qint64, wallStepUs);
        FakeClock clock;
        // With no previous sample there is nothing to compare with, so the first speed is 0
        // whatever the counters say.
        const auto first = TrafficSample::next(std::nullopt, clock.now(), clock.monotonicNow(), 1000, 5000);
        QCOMPARE(first.speedIn, 0);
        // stepWall moves only the wall clock, while advance moves both clocks. That is why the
        // sample times differ by the gap plus the step, yet the speeds depend on the gap alone.
        clock.stepWall(Duration(wallStepUs));
        clock.advance(Duration(gapUs));
        const auto s = TrafficSample::next(first, clock.now(), clock.monotonicNow(), in, out);
        QCOMPARE(s.time - first.time, Duration(gapUs + wallStepUs));
        QCOMPARE(s.speedIn, speedIn);
        QCOMPARE(s.speedOut, speedOut);
        QCOMPARE(QString::fromStdString(s.toJson().dump()),
                 QStringLiteral("{\"bytes_in\":%1,\"bytes_out\":%2,\"speed_in\":%3,\"speed_out\":%4}")
                     .arg(in).arg(out).arg(speedIn).arg(speedOut));
    }

    void raceWithCancel_tokenFiredEarlier()
    {
        CancelToken token;
        token.cancel(QStringLiteral("user disconnect"));
        // This promise is never fulfilled, so runTask can finish only if the token that has
        // already fired is noticed first.
        Promise<int> never;
        try {
            runTask(raceWithCancel(never.future(), token));
            QFAIL("no cancel");
        } catch (const CancelledException &e) {
            // A token that fired before the race yields the general reason "cancelled". Its own
            // reason, "user disconnect", stays readable on the token.
            QCOMPARE(cancelReason(e), QStringLiteral("cancelled"));
            QCOMPARE(e.toString(), QStringLiteral("CancelledException: cancelled"));
        }
        token.cancel(QStringLiteral("again")); // a second cancel changes nothing
        QCOMPARE(token.reason(), QStringLiteral("user disconnect"));
    }

    void raceWithCancel_firesWhileWaiting()
    {
        CancelToken token;
        Promise<int> slow;
        auto f = SharedFuture<int>::fromTask(raceWithCancel(slow.future(), token));
        QVERIFY(!f.isReady());
        // The future must fail inside cancel() itself; no event loop runs between this call and
        // the check.
        token.cancel(QStringLiteral("user disconnect"));
        QVERIFY(f.hasError());
        try {
            std::rethrow_exception(f.error());
        } catch (const CancelledException &e) {
            // Here the race was already waiting, so the exception carries the token's own reason,
            // unlike in the case where it fired earlier.
            QCOMPARE(cancelReason(e), QStringLiteral("user disconnect"));
            QCOMPARE(describeError(e), QStringLiteral("CancelledException: user disconnect"));
        }
        slow.trySetValue(5); // the loser's late value is ignored
        QVERIFY(f.hasError());
    }

    // An empty optional is a legitimate result, so the race must not use emptiness as its sign of
    // cancellation.
    void raceWithCancel_emptyValueIsNotCancel()
    {
        CancelToken token;
        Promise<std::optional<QString>> p;
        auto f = SharedFuture<std::optional<QString>>::fromTask(raceWithCancel(p.future(), token));
        p.trySetValue(std::nullopt);
        QVERIFY(f.isReady() && !f.hasError());
        QVERIFY(!f.value().has_value());
        // The void form must also finish normally; an exception from it would fail the test.
        runTask(raceWithCancel(SharedFuture<void>::ready(), token));
    }

    // An error of the awaited future keeps its type and text and is not turned into a
    // cancellation.
    void raceWithCancel_errorPassesThrough()
    {
        CancelToken token;
        Promise<int> p;
        auto f = SharedFuture<int>::fromTask(raceWithCancel(p.future(), token));
        p.trySetError(StateError(QStringLiteral("boom")));
        QVERIFY(f.hasError());
        QCOMPARE(describeError(f.error()), QStringLiteral("Bad state: boom"));
    }

    void streamsAreSynchronousAndSubscriptionsEnd()
    {
        FakeClock clock;
        FakeEngine engine(clock);
        QList<EngineStage> seen;
        {
            // The subscription lives only in this block, and its destruction must disconnect the
            // callback.
            auto sub = onStageEvents(engine, [&](const EngineStateEvent &e) { seen << e.stage; });
            engine.emitStage(EngineStage::connecting);
            QCOMPARE(seen.size(), 1); // delivered before emit returned
        }
        // The engine still moves to the new stage, but the ended subscription no longer hears of
        // it.
        engine.emitStage(EngineStage::connected);
        QCOMPARE(seen, QList<EngineStage>{EngineStage::connecting});
        QCOMPARE(engine.stage(), EngineStage::connected);

        QList<qint64> speeds;
        auto traffic = onTrafficSamples(engine, [&](const TrafficSample &s) { speeds << s.speedIn; });
        // The first sample has no predecessor and reports 0; the second has 4000 bytes over one
        // second.
        engine.emitTraffic(0, 0);
        clock.advance(1s);
        engine.emitTraffic(4000, 0);
        QCOMPARE(speeds, (QList<qint64>{0, 4000}));
    }

    // Follows one scripted start through the manual clock: accepted first, then one stage at 0 s
    // and one by 1 s, and a stop before the last.
    void fakeEnginePlaysScriptAndStopDropsRest()
    {
        FakeClock clock;
        FakeEngine engine(clock);
        engine.queueStart(lumaris::vpn::testing::connectsAfter(2s, QStringLiteral("192.0.2.10")));
        QList<EngineStage> seen;
        QStringList logs;
        auto sub = onStageEvents(engine, [&](const EngineStateEvent &e) { seen << e.stage; });
        auto logSub = onLogLines(engine, [&](const QString &l) { logs << l; });

        QVERIFY(runTask(engine.start(VpnCredentials{QStringLiteral("u"), QStringLiteral("p")}, QStringLiteral("DE 1/3"),
                                     QStringLiteral("profile"))));
        // start() has returned true, yet the command stays pending until the first scripted step
        // is played.
        QVERIFY(engine.commandPending());
        QCOMPARE(engine.lastLabel(), QStringLiteral("DE 1/3"));
        // Advancing by zero still runs the steps that are due right now, here `connecting`.
        clock.advance(0ms);
        QCOMPARE(seen, QList<EngineStage>{EngineStage::connecting});
        QVERIFY(!engine.commandPending());
        clock.advance(1s);
        QCOMPARE(seen.size(), 2);
        runTask(engine.stop()); // the connected stage at 2 s never comes
        // Goes well past the 2 s mark, where the dropped step would have been played.
        clock.advance(5s);
        QCOMPARE(seen.size(), 2);
        QVERIFY(logs.isEmpty());
        QCOMPARE(engine.pendingSteps(), 0);
        QCOMPARE(engine.stopCount(), 1);
    }

    void fakeEngineRefusalAndDenial()
    {
        FakeClock clock;
        FakeEngine engine(clock);
        QList<EngineRefusal> refusals;
        auto sub = onRefusals(engine, [&](const EngineRefusal &r) { refusals << r; });
        // `accepted` keeps its default here: start() returns true and the refusal arrives as an
        // event, with the stage going to `error`.
        FakeStart refused;
        refused.refusal = EngineRefusal{EngineRefusalKind::adapter, QStringLiteral("prepare: no adapter")};
        engine.queueStart(refused);
        FakeStart denied;
        // The other way to fail: start() itself returns false, and no refusal is recorded.
        denied.accepted = false;
        engine.queueStart(denied);

        QVERIFY(runTask(engine.start(std::nullopt, QStringLiteral("x"), QString())));
        QCOMPARE(engine.lastRefusal(), refused.refusal);
        QCOMPARE(engine.stage(), EngineStage::error);
        QCOMPARE(refusals.size(), 1);
        QVERIFY(!runTask(engine.start(std::nullopt, QStringLiteral("x"), QString())));
        QVERIFY(!engine.lastRefusal()); // each start clears it first
    }
};

// The fake engine and manual clock need no display, so the test runs on a plain QCoreApplication.
QTEST_GUILESS_MAIN(TstVpnEngine)
#include "tst_vpn_engine.moc"
