// The helper engine against a scripted helper on a loopback port (and, when
// it is built, the real helper program): what it writes, how replies pair with
// requests, time limits on a manual clock, stages, refusals, traffic, the kill
// switch, the diagnosis, a closed connection and the listener check.

#include "fakes/fake_helper_server.h"
#include "vpn/helper_engine.h"

#include <lumaris_build_settings.h>
#include <lumaris_vpn/attempt_runner.h>

#include <testing/fake_clock.h>
#include <testing/test_support.h>

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <unistd.h>

using namespace lumaris;
using namespace lumaris::app;
using namespace lumaris::testing;
using vpn::EngineRefusal;
using vpn::EngineRefusalKind;
using vpn::EngineStage;
using vpn::EngineStateEvent;
using vpn::StageInfo;
using vpn::TrafficSample;

// Makes these types usable as table columns, which pass their values through QVariant.
Q_DECLARE_METATYPE(std::optional<QString>)
Q_DECLARE_METATYPE(EngineRefusalKind)
Q_DECLARE_METATYPE(std::optional<StageInfo>)

namespace {

// With false the "ok" key is left out instead of being set to false. The engine has to read a
// result without it as a refusal, as refusedStart shows.
Json result(bool ok = true) { return ok ? Json{{"type", "result"}, {"ok", true}} : Json{{"type", "result"}}; }

// This policy accepts any program that runs as the current user or as root. The fake server lives
// inside the test process, so it passes the listener check.
HelperOwnerPolicy devPolicy() { return HelperOwnerPolicy::forMode(AppMode::dev); }

// One engine wired to one fake helper, with everything it publishes recorded.
struct Rig {
    // The subscriptions are made in the body, when every member exists, including the vectors they
    // write to. Because they are in place before any connection is opened, not even the first
    // event is missed.
    explicit Rig(HelperOwnerPolicy policy = devPolicy())
        : engine(HelperEngine::Options{QHostAddress(QHostAddress::LocalHost), server.port(), &clock, std::move(policy)})
    {
        // The engine's own stage is read inside the handler. Comparing the two lists later shows
        // that the engine changes its stage before it tells anyone.
        subs.push_back(vpn::onStageEvents(engine, [this](const EngineStateEvent &e) {
            stages.push_back(e);
            stageSeenInHandler.push_back(engine.stage());
        }));
        subs.push_back(vpn::onTrafficSamples(engine, [this](const TrafficSample &s) { traffic.push_back(s); }));
        subs.push_back(vpn::onRefusals(engine, [this](const EngineRefusal &r) { refusals.push_back(r); }));
        subs.push_back(vpn::onLogLines(engine, [this](const QString &l) { logLines.append(l); }));
        QObject::connect(&engine, &HelperEngine::killSwitchChanges, &engine,
                         [this](bool on) { killSwitch.push_back(on); });
    }

    // Opens the connection and waits for the helper's hello.
    void connectNow()
    {
        // The task ends when the link is open. The hello is a line of its own that comes later, so
        // it needs a separate wait. A failed check here leaves only this function, and the calling
        // test goes on.
        runTask(engine.connect());
        QVERIFY(waitUntil([&]() { return engine.hello().isReady(); }));
    }
    // Lets lines in flight arrive.
    void settle(int ms = 50) { QTest::qWait(ms); }

    // Members are built in this order. The engine takes the clock's address and the server's port,
    // so both have to stand before it.
    FakeClock clock;
    FakeHelperServer server;
    HelperEngine engine;
    std::vector<vpn::Subscription> subs;
    std::vector<EngineStateEvent> stages;
    std::vector<EngineStage> stageSeenInHandler;
    std::vector<TrafficSample> traffic;
    std::vector<EngineRefusal> refusals;
    std::vector<bool> killSwitch;
    QStringList logLines;
};

// Starts a task without waiting for it. The test can then send replies or move the clock while the
// request is open, which runTask would not allow.
template <class T> SharedFuture<T> launch(QCoro::Task<T> task) { return SharedFuture<T>::fromTask(std::move(task)); }

// This limit is real time, while the engine's own limits run on the manual clock. A request that
// hangs therefore fails the test after five seconds and does not turn into an engine timeout by
// itself.
bool ready(const auto &future, int ms = 5000)
{
    return waitUntil([&]() { return future.isReady(); }, ms);
}

} // namespace

class TestHelperEngine : public QObject {
    Q_OBJECT

private slots:
    // Lets fine messages through for the tests that look for them in the captured log.
    void initTestCase() { LogRoot::setLevel(LogLevel::fine); }

    // --- what the engine writes

    void startWritesItsKeys_data()
    {
        QTest::addColumn<bool>("credentials");
        QTest::addColumn<bool>("killSwitchWanted");
        QTest::addColumn<bool>("allowLan");
        QTest::addColumn<QByteArray>("line");
        // A wanted kill switch and a closed local network are the defaults and add no key. In the
        // raw string \n is two characters, the JSON escape for the real line feed in the profile
        // passed to start().
        QTest::newRow("plain") << false << true << false
                               << QByteArray(R"({"op":"start","profile":"client\nremote 10.0.0.1 1194","name":"Zürich 1/3"})");
        // All optional keys at once. Whole lines are compared as bytes, so the order of the keys
        // and the UTF-8 form of the name are checked too.
        QTest::newRow("everything") << true << false << true
                                    << QByteArray(R"({"op":"start","profile":"client\nremote 10.0.0.1 1194","name":"Zürich 1/3",)"
                                                  R"("username":"alice","password":"s3cret","no_kill_switch":true,"allow_lan":true})");
    }
    void startWritesItsKeys()
    {
        QFETCH(bool, credentials);
        QFETCH(bool, killSwitchWanted);
        QFETCH(bool, allowLan);
        QFETCH(QByteArray, line);
        Rig rig;
        // Settings are answered by the script, but a start gets no reply from it. That holds the
        // start open long enough to look at its line and at the pending state.
        rig.server.script = [](const Json &r) -> std::optional<std::vector<Json>> {
            if (r["op"] == "settings")
                return std::vector<Json>{result()};
            return std::nullopt;
        };
        rig.engine.setKillSwitchWanted(killSwitchWanted);
        if (allowLan)
            runTask(rig.engine.setAllowLan(true));
        // The row with local network access has already sent a settings line, so the start is the
        // second line there and the first in the other row.
        const size_t before = rig.server.rawLines().size();
        auto started = launch(rig.engine.start(credentials ? std::optional(vpn::VpnCredentials{"alice", "s3cret"})
                                                           : std::nullopt,
                                               QStringLiteral("Zürich 1/3"), QStringLiteral("client\nremote 10.0.0.1 1194")));
        QVERIFY(rig.server.waitForRequests(before + 1));
        QCOMPARE(rig.server.rawLines().last(), line);
        // The command counts as pending from the moment it is sent, and not only after the helper
        // has answered.
        QVERIFY(rig.engine.commandPending());
        rig.server.send(result());
        QVERIFY(ready(started));
        QCOMPARE(started.value(), true);
        QCOMPARE(rig.engine.lastRefusal(), std::nullopt);
    }

    // Sends the remaining requests one after another and compares the whole list, so an extra line
    // or a wrong order fails as well.
    void settingsStopAndReleaseLines()
    {
        Rig rig;
        // The hello has to report a kill switch that is on. Without it the release at the end
        // would send nothing.
        rig.server.hello = Json{{"type", "hello"}, {"version", "1"}, {"kill_switch", true}};
        rig.server.script = [](const Json &) { return std::optional(std::vector<Json>{result()}); };
        runTask(rig.engine.setAllowLan(false));
        // The wish covers a single answered stop: the first one carries keep_kill_switch and the
        // second one does not.
        rig.engine.keepKillSwitchOnce();
        runTask(rig.engine.stop());
        runTask(rig.engine.stop());
        runTask(rig.engine.releaseKillSwitch());
        QCOMPARE(rig.server.rawLines(),
                 QByteArrayList({R"({"op":"settings","allow_lan":false})", R"({"op":"stop","keep_kill_switch":true})",
                                 R"({"op":"stop"})", R"({"op":"release"})"}));
    }

    // A request and the helper's events are single short lines: the link
    // sends each at once instead of holding it for the previous one's ACK.
    void linkIsLowDelay()
    {
        Rig rig;
        QTcpSocket *link = runTask(rig.engine.connect());
        // 1 means that the option is on for the socket the engine really uses, which connect()
        // hands back.
        QCOMPARE(link->socketOption(QAbstractSocket::LowDelayOption).toInt(), 1);
    }

    // A stop or a release has nothing to do when no helper is connected, so neither may open a
    // connection just to say so.
    void noConnectionMeansNothingSent()
    {
        Rig rig;
        rig.engine.keepKillSwitchOnce();
        runTask(rig.engine.stop());
        runTask(rig.engine.releaseKillSwitch());
        rig.settle();
        QCOMPARE(rig.server.connectionCount(), 0);
        // The stop used up the wish although no line was sent. Otherwise it would leak into a
        // later, unrelated stop.
        QVERIFY(!rig.engine.keepingKillSwitch());
        // Connected, but with no kill switch installed: still nothing to release.
        rig.connectNow();
        runTask(rig.engine.releaseKillSwitch());
        rig.settle();
        QVERIFY(rig.server.rawLines().isEmpty());
    }

    // After a helper restart a connect and a disconnect in the same turn:
    // the stop must not be dropped while the start's connection is being
    // opened, or the tunnel and the kill switch stay up behind an idle app.
    void stopWaitsForTheConnectionBeingOpened()
    {
        Rig rig;
        rig.server.script = [](const Json &) { return std::optional(std::vector<Json>{result()}); };
        rig.connectNow();
        rig.server.closeClient();
        // The engine has to notice the loss first. Until then the start could still be written to
        // the dead connection.
        QVERIFY(waitUntil([&]() { return !rig.engine.isConnected(); }));
        auto started = launch(rig.engine.start(std::nullopt, QStringLiteral("DE 1/3"), QStringLiteral("client")));
        // Launched right behind the start, with no wait between them, so the new connection is not
        // open yet. The stop has to wait for that connection instead of taking it for "not
        // connected".
        auto stopped = launch(rig.engine.stop());
        QVERIFY(ready(started));
        QVERIFY(ready(stopped));
        // The one that was closed and one new one. Start and stop share the new one.
        QCOMPARE(rig.server.connectionCount(), 2);
        // The order matters as much as the two lines: a stop sent first would leave the tunnel
        // running.
        QCOMPARE(rig.server.rawLines(),
                 QByteArrayList({R"({"op":"start","profile":"client","name":"DE 1/3"})", R"({"op":"stop"})"}));
    }

    // --- pairing, superseding, time limits

    void newerRequestSupersedesOlder()
    {
        Rig rig;
        auto first = launch(rig.engine.request(Json{{"op", "one"}}));
        QVERIFY(rig.server.waitForRequests(1));
        auto second = launch(rig.engine.request(Json{{"op", "two"}}));
        QVERIFY(rig.server.waitForRequests(2));
        // The older request fails as soon as the newer one is made, without waiting for a reply.
        QVERIFY(first.hasError());
        QVERIFY_THROWS_EXCEPTION(SupersededError, first.value());
        // The first reply belongs to the first request and is swallowed.
        rig.server.send(Json{{"type", "result"}, {"n", 1}});
        rig.settle();
        // If the first reply were taken for the second request's, this future would be ready with
        // n = 1.
        QVERIFY(!second.isReady());
        rig.server.send(Json{{"type", "result"}, {"n", 2}});
        QVERIFY(ready(second));
        QVERIFY(second.value()["n"] == 2);
        // A result nobody waits for is dropped.
        rig.server.send(Json{{"type", "result"}, {"n", 3}});
        // This line is a marker. Lines are handled in order, so once it shows up the unwanted
        // result before it has been dealt with.
        rig.server.send(Json{{"type", "log"}, {"line", "after"}});
        QVERIFY(waitUntil([&]() { return rig.logLines.size() == 1; }));
        auto third = launch(rig.engine.request(Json{{"op", "three"}}));
        QVERIFY(rig.server.waitForRequests(3));
        rig.settle();
        // Reply 3 must not have been kept for the next request, which would then be answered
        // before the helper had spoken.
        QVERIFY(!third.isReady());
        rig.server.send(Json{{"type", "result"}, {"n", 4}});
        QVERIFY(ready(third));
        QVERIFY(third.value()["n"] == 4);
    }

    void supersededStartIsNoRefusal()
    {
        Rig rig;
        auto start = launch(rig.engine.start(std::nullopt, "DE 1/2", "client"));
        QVERIFY(rig.server.waitForRequests(1));
        // The stop takes the place of the open start. The start then ends without any word from
        // the helper.
        auto stop = launch(rig.engine.stop());
        QVERIFY(ready(start));
        // The helper did not refuse anything, so no refusal is recorded. The error text and the
        // error stage below still tell why the start ended.
        QCOMPARE(rig.engine.lastRefusal(), std::nullopt);
        QCOMPARE(runTask(rig.engine.lastError()), QStringLiteral("helper unavailable: superseded"));
        QCOMPARE(rig.stages.back().stage, EngineStage::error);
        QCOMPARE(rig.stages.back().detail, QStringLiteral("ERROR helper unavailable: superseded"));
        // Two replies are needed: the first belongs to the replaced start and is swallowed, the
        // second answers the stop.
        rig.server.send(result());
        rig.server.send(result());
        QVERIFY(ready(stop));
    }

    // Settings and release must not take the answer away from a start or stop
    // that is still being served: its caller would count a running tunnel as
    // failed (or a failed stop as done).
    void settingsAndReleaseWaitBehindACommand()
    {
        Rig rig;
        // Without a kill switch in the hello, the release below would not be sent and the third
        // request would never come.
        rig.server.hello = Json{{"type", "hello"}, {"kill_switch", true}};
        auto start = launch(rig.engine.start(std::nullopt, "DE 1/2", "client"));
        QVERIFY(rig.server.waitForRequests(1));
        auto settings = launch(rig.engine.setAllowLan(true));
        auto release = launch(rig.engine.releaseKillSwitch());
        // All three lines go out at once. Only the answers wait for their turn, and the start
        // keeps its place at the front.
        QVERIFY(rig.server.waitForRequests(3));
        QVERIFY(!start.isReady());
        rig.server.send(result());                            // start
        rig.server.send(Json{{"type", "result"}, {"error", "no kill switch"}}); // settings, superseded by release
        rig.server.send(result());                            // release
        // The settings call ends too, although its reply was an error and the release had taken
        // its place.
        QVERIFY(ready(start) && ready(settings) && ready(release));
        QCOMPARE(rig.engine.lastRefusal(), std::nullopt);
        QCOMPARE(runTask(rig.engine.lastError()), std::nullopt);
        // No error stage was published, so a view that follows the stages would not take the start
        // for failed.
        QVERIFY(rig.stages.empty());
        // The superseded settings said nothing: no refusal, no warning.
        QVERIFY(rig.refusals.empty());
    }

    // Covers a helper that stays silent and then answers late. The limit is 40 s on the manual
    // clock, and what it leaves behind must not harm the next request.
    void replyTimeLimit()
    {
        Rig rig;
        LogCapture logs;
        auto start = launch(rig.engine.start(std::nullopt, "DE 1/2", "client"));
        QVERIFY(rig.server.waitForRequests(1));
        // One second short of the limit nothing may happen. The next second makes it 40 and ends
        // the start.
        rig.clock.advance(39s);
        QVERIFY(!start.isReady());
        rig.clock.advance(1s);
        QVERIFY(ready(start));
        const QString expected =
            QStringLiteral("helper unavailable: TimeoutException after 0:00:40.000000: no answer from the helper");
        QCOMPARE(runTask(rig.engine.lastError()), expected);
        // Reading it does not use it up.
        QCOMPARE(runTask(rig.engine.lastError()), expected);
        // Being too slow has a refusal kind of its own, with the same text as the last error.
        QCOMPARE(rig.engine.lastRefusal(), (EngineRefusal{EngineRefusalKind::timeout, expected}));
        QVERIFY(logs.contains(expected));
        QCOMPARE(rig.engine.stage(), EngineStage::error);
        // The late reply is absorbed; the next request gets its own.
        rig.server.send(result(false));
        // The late reply was sent before this request but belongs to the start. If it were taken
        // here, the request would end at once and without "ok".
        auto next = launch(rig.engine.request(Json{{"op", "stop"}}));
        QVERIFY(rig.server.waitForRequests(2));
        rig.settle();
        QVERIFY(!next.isReady());
        rig.server.send(result());
        QVERIFY(ready(next));
        QVERIFY(next.value()["ok"] == true);
    }

    // --- refusals

    void classifyRefusal_data()
    {
        // The columns are the helper's error text, its own kind, and the detail of the last
        // STOPPED, as far as there is one. An empty optional means that the helper said nothing on
        // that point.
        QTest::addColumn<std::optional<QString>>("error");
        QTest::addColumn<std::optional<QString>>("kind");
        QTest::addColumn<std::optional<QString>>("stopped");
        QTest::addColumn<EngineRefusalKind>("expected");
        const std::optional<QString> none;
        // The text alone does not say whose fault the early exit was. With status 1, or with no
        // known status, the profile is blamed. Status 2 gives "other".
        const QString early = QStringLiteral("management: openvpn exited before connecting to management");
        // The text points to the profile and the kind to the adapter. The helper's own kind
        // decides.
        QTest::newRow("kind wins") << std::optional<QString>("profile refused: x") << std::optional<QString>("adapter")
                                   << none << EngineRefusalKind::adapter;
        // A kind this engine does not know gives "other" instead of an error.
        QTest::newRow("unknown kind") << none << std::optional<QString>("bogus") << none << EngineRefusalKind::other;
        QTest::newRow("profile refused") << std::optional<QString>("profile refused: bad directive") << none << none
                                         << EngineRefusalKind::profile;
        QTest::newRow("login needed") << std::optional<QString>("this profile needs a username and password") << none
                                      << none << EngineRefusalKind::profile;
        QTest::newRow("early exit, no stop") << std::optional(early) << none << none << EngineRefusalKind::profile;
        QTest::newRow("early exit, status 1")
            << std::optional(early) << none << std::optional<QString>("exit status 1") << EngineRefusalKind::profile;
        QTest::newRow("early exit, status 2")
            << std::optional(early) << none << std::optional<QString>("exit status 2") << EngineRefusalKind::other;
        QTest::newRow("prepare") << std::optional<QString>("prepare: no tun") << none << none
                                 << EngineRefusalKind::adapter;
        QTest::newRow("no text") << none << none << none << EngineRefusalKind::other;
    }
    void classifyRefusal()
    {
        QFETCH(std::optional<QString>, error);
        QFETCH(std::optional<QString>, kind);
        QFETCH(std::optional<QString>, stopped);
        QFETCH(EngineRefusalKind, expected);
        // The namespace is needed here: inside the class the plain name means this test slot,
        // which hides the function under test.
        QCOMPARE(app::classifyRefusal(error, kind, stopped), expected);
    }

    void refusedStart()
    {
        Rig rig;
        LogCapture logs;
        // The STOPPED before the start decides how an early exit is read.
        rig.connectNow();
        // Sent ahead of the start on the same connection, so it is read before the refusal. With
        // status 2 the early exit counts as "other", while without this line it would count as a
        // profile fault.
        rig.server.send(Json{{"type", "stage"}, {"stage", "STOPPED"}, {"detail", "exit status 2"}});
        rig.server.script = [](const Json &) {
            return std::optional(std::vector<Json>{
                {{"type", "result"}, {"error", "management: openvpn exited before connecting to management"}}});
        };
        runTask(rig.engine.start(std::nullopt, "DE 1/2", "client"));
        const QString text = QStringLiteral("management: openvpn exited before connecting to management");
        QCOMPARE(rig.engine.lastRefusal(), (EngineRefusal{EngineRefusalKind::other, text}));
        QVERIFY(logs.contains(QStringLiteral("start refused (other): ") + text));
        // The stage's detail has "ERROR " in front, and the refusal and the log line carry the
        // helper's bare text. Anything that compares them has to allow for that.
        QCOMPARE(rig.stages.back(), (EngineStateEvent{EngineStage::error, QStringLiteral("ERROR ") + text, std::nullopt}));

        // A reply with neither "ok" nor an error text is still a refusal, and the engine puts in a
        // text of its own.
        rig.server.script = [](const Json &) { return std::optional(std::vector<Json>{result(false)}); };
        runTask(rig.engine.start(std::nullopt, "DE 1/2", "client"));
        QCOMPARE(rig.engine.lastRefusal(),
                 (EngineRefusal{EngineRefusalKind::other, QStringLiteral("helper refused the start")}));
        QCOMPARE(runTask(rig.engine.lastError()), QStringLiteral("helper refused the start"));
    }

    void refusedSettingsAndKillSwitchFailure()
    {
        Rig rig;
        LogCapture logs;
        // Every request is refused with the same text, so the refusal below can only come from the
        // settings call.
        rig.server.script = [](const Json &) {
            return std::optional(std::vector<Json>{{{"type", "result"}, {"error", "filters busy"}}});
        };
        // A refused change is undone: the wish stays what the helper applies.
        QVERIFY(!runTask(rig.engine.setAllowLan(true)));
        // If the refused value stayed, the app would show local access as allowed while the helper
        // blocks it.
        QVERIFY(!rig.engine.allowLan());
        QVERIFY(logs.contains(QStringLiteral("allow_lan=true refused: filters busy")));
        QCOMPARE(rig.refusals, (std::vector<EngineRefusal>{EngineRefusal{EngineRefusalKind::other, {}}}));

        // Nobody asked for this line. A kill switch that fails by itself has to reach the
        // listeners in the same way as a refused request.
        rig.server.send(Json{{"type", "killswitch"}, {"error", "Firewall error at wfp.cpp:12: denied"}});
        QVERIFY(waitUntil([&]() { return rig.refusals.size() == 2; }));
        QVERIFY(logs.contains(QStringLiteral("kill switch failed: Firewall error at wfp.cpp:12: denied")));
        // It is logged as severe, since a failed kill switch may leave traffic uncovered.
        QCOMPARE(logs.records().back().level, LogLevel::severe);
    }

    // --- stages

    void stageMapping_data()
    {
        // The left column has the state names as the helper sends them. Several of them share one
        // stage, because the app does not tell those steps apart.
        QTest::addColumn<QString>("raw");
        QTest::addColumn<EngineStage>("stage");
        for (const char *s : {"STARTING", "CONNECTING", "RESOLVE", "TCP_CONNECT", "WAIT"})
            QTest::newRow(s) << s << EngineStage::connecting;
        for (const char *s : {"AUTH", "AUTH_PENDING"})
            QTest::newRow(s) << s << EngineStage::authenticating;
        for (const char *s : {"GET_CONFIG", "ASSIGN_IP", "ADD_ROUTES"})
            QTest::newRow(s) << s << EngineStage::configuring;
        QTest::newRow("CONNECTED") << "CONNECTED" << EngineStage::connected;
        QTest::newRow("RECONNECTING") << "RECONNECTING" << EngineStage::reconnecting;
        QTest::newRow("EXITING") << "EXITING" << EngineStage::disconnecting;
        QTest::newRow("STOPPED") << "STOPPED" << EngineStage::disconnected;
        QTest::newRow("AUTH_FAILED") << "AUTH_FAILED" << EngineStage::authFailed;
        QTest::newRow("ERROR") << "ERROR" << EngineStage::error;
        // Names are matched with their case. A lower-case one is unknown, just like a name that
        // does not exist.
        QTest::newRow("lower case") << "connected" << EngineStage::unknown;
        QTest::newRow("unknown") << "SLEEPING" << EngineStage::unknown;
        QTest::newRow("empty") << "" << EngineStage::unknown;
    }
    void stageMapping()
    {
        QFETCH(QString, raw);
        QFETCH(EngineStage, stage);
        QCOMPARE(stageFromOpenVpnState(raw), stage);
        // The list is written out here so that it does not lean on the function under test.
        // Disconnecting still counts as active, while disconnected, a failed login, an error and
        // an unknown state do not.
        const bool active = stage == EngineStage::connecting || stage == EngineStage::authenticating
                            || stage == EngineStage::configuring || stage == EngineStage::connected
                            || stage == EngineStage::reconnecting || stage == EngineStage::disconnecting;
        QCOMPARE(isActiveStage(stage), active);
    }

    void stageInfo_data()
    {
        QTest::addColumn<QByteArray>("event");
        QTest::addColumn<bool>("pending");
        QTest::addColumn<std::optional<StageInfo>>("info");
        // Starts from an empty StageInfo and lets the row set what it expects. Fields a row does
        // not name are therefore expected to be unset.
        const auto info = [](auto fill) {
            StageInfo i;
            fill(i);
            return std::optional(i);
        };
        QTest::newRow("reconnecting") << QByteArray(R"({"stage":"RECONNECTING","detail":"ping-restart"})") << false
                                      << info([](StageInfo &i) { i.reason = "ping-restart"; });
        // Without a detail there is no info at all, not an info with empty fields.
        QTest::newRow("exiting, no detail") << QByteArray(R"({"stage":"EXITING"})") << false
                                            << std::optional<StageInfo>();
        // The words connect-retry-max are found in the middle of the detail, so the match is not
        // tied to the start or the whole of it.
        QTest::newRow("error, retry") << QByteArray(R"({"stage":"ERROR","detail":"x connect-retry-max y"})") << false
                                      << info([](StageInfo &i) { i.errorKind = "retryExhausted"; });
        // As with refusals, a kind sent by the helper beats what the text suggests.
        QTest::newRow("error, kind wins") << QByteArray(R"({"stage":"ERROR","detail":"connect-retry-max","kind":"other"})")
                                          << false << info([](StageInfo &i) { i.errorKind = "other"; });
        // The status may be hexadecimal. 0xc0000005 is 3221225477, more than a signed 32-bit
        // number holds, so the exit code has to be wider. "asked" comes from the pending column
        // here.
        QTest::newRow("stopped, hex") << QByteArray(R"({"stage":"STOPPED","detail":"exit status 0xc0000005"})") << true
                                      << info([](StageInfo &i) {
                                             i.exitCode = 3221225477LL;
                                             i.asked = true;
                                         });
        // A command is pending, but the event says outright that the stop was not asked for. The
        // event wins.
        QTest::newRow("stopped, 1") << QByteArray(R"({"stage":"STOPPED","detail":"exit status 1","asked":false})") << true
                                    << info([](StageInfo &i) {
                                           i.exitCode = 1;
                                           i.asked = false;
                                       });
        // The bare word "exited" stands for a clean end and gives exit code 0.
        QTest::newRow("stopped, exited") << QByteArray(R"({"stage":"STOPPED","detail":"exited"})") << false
                                         << info([](StageInfo &i) {
                                                i.exitCode = 0;
                                                i.asked = false;
                                            });
        // The code field and the detail disagree, -1 against 9, and the field is used.
        QTest::newRow("stopped, code wins") << QByteArray(R"({"stage":"STOPPED","detail":"exit status 9","code":-1})")
                                            << false << info([](StageInfo &i) {
                                                   i.exitCode = -1;
                                                   i.asked = false;
                                               });
        // The escape becomes a real line feed once the JSON is parsed. The status has to fill the
        // detail to its very end, so no exit code is taken from this one.
        QTest::newRow("stopped, line feed after the status")
            << QByteArray(R"({"stage":"STOPPED","detail":"exit status 1\n"})") << false
            << info([](StageInfo &i) { i.asked = false; });
        // An end by signal has no exit status. The code stays unset and must not turn into 0,
        // which would look like a clean end.
        QTest::newRow("stopped, signal") << QByteArray(R"({"stage":"STOPPED","detail":"signal: killed"})") << false
                                         << info([](StageInfo &i) { i.asked = false; });
        QTest::newRow("connected") << QByteArray(R"({"stage":"CONNECTED","detail":"SUCCESS"})") << false
                                   << std::optional<StageInfo>();
    }
    void stageInfo()
    {
        QFETCH(QByteArray, event);
        QFETCH(bool, pending);
        QFETCH(std::optional<StageInfo>, info);
        const Json e = parseJson(event);
        // Keeps a missing detail apart from an empty one, since stageInfoOf is given that
        // difference.
        const std::optional<QString> detail =
            e.contains("detail") ? std::optional(jsonString(e["detail"])) : std::nullopt;
        QCOMPARE(stageInfoOf(jsonString(e["stage"]), detail, pending, e), info);
    }

    // Follows one session from start to stop and checks what reaches the listeners, the log and
    // the last error. The counts of stages build on each other, so a new event in the middle
    // shifts the indexes below it.
    void stageEventsFromTheHelper()
    {
        Rig rig;
        LogCapture logs;
        // For a start the stage comes before the result. The engine has to handle events while a
        // request is still open.
        rig.server.script = [](const Json &r) -> std::optional<std::vector<Json>> {
            if (r["op"] != "start")
                return std::vector<Json>{result()};
            return std::vector<Json>{{{"type", "stage"}, {"stage", "STARTING"}, {"detail", "DE 1/2"}}, result()};
        };
        runTask(rig.engine.start(std::nullopt, "DE 1/2", "client"));
        // A start stops being pending with its answer. A stop is different, as the second half
        // shows.
        QVERIFY(!rig.engine.commandPending());
        rig.server.send(Json{{"type", "stage"}, {"stage", "CONNECTED"}, {"detail", "SUCCESS"}});
        rig.server.send(Json{{"type", "stage"}, {"stage", "RECONNECTING"}, {"detail", "ping-restart"}});
        rig.server.send(Json{{"type", "stage"}, {"stage", "AUTH_FAILED"}, {"detail", "AUTH_FAILED,bad login"}});
        rig.server.send(Json{{"type", "log"}, {"line", "I Initialization Sequence Completed"}});
        // Waits for the log line too. It was sent last, so all the stages before it have been
        // handled by then.
        QVERIFY(waitUntil([&]() { return rig.stages.size() == 4 && rig.logLines.size() == 1; }));
        // The published detail is the raw state name, a space and the helper's detail.
        QCOMPARE(rig.stages[0], (EngineStateEvent{EngineStage::connecting, "STARTING DE 1/2", std::nullopt}));
        QCOMPARE(rig.stages[1], (EngineStateEvent{EngineStage::connected, "CONNECTED SUCCESS", std::nullopt}));
        QCOMPARE(rig.stages[2].stage, EngineStage::reconnecting);
        QCOMPARE(rig.stages[2].info->reason, QStringLiteral("ping-restart"));
        // At each event the engine already reported the new stage, so a handler may ask the engine
        // instead of using the event.
        QCOMPARE(rig.stageSeenInHandler, (std::vector<EngineStage>{EngineStage::connecting, EngineStage::connected,
                                                                   EngineStage::reconnecting, EngineStage::authFailed}));
        QVERIFY(logs.contains(QStringLiteral("stage RECONNECTING → reconnecting (ping-restart)")));
        // The detail of a failed login is kept as the last error, although no request was refused.
        QCOMPARE(runTask(rig.engine.lastError()), QStringLiteral("AUTH_FAILED,bad login"));
        QCOMPARE(rig.logLines, QStringList{"I Initialization Sequence Completed"});

        // A stop: pending until STOPPED, whose "asked" falls back to it.
        auto stop = launch(rig.engine.stop());
        QVERIFY(ready(stop));
        // The helper has accepted the stop, but the tunnel is not down yet. The command therefore
        // stays pending after its result.
        QVERIFY(rig.engine.commandPending());
        rig.server.send(Json{{"type", "stage"}, {"stage", "STOPPED"}});
        QVERIFY(waitUntil([&]() { return rig.stages.size() == 5; }));
        // Without a detail the text is the bare name, with no space after it.
        QCOMPARE(rig.stages[4].detail, QStringLiteral("STOPPED"));
        // The event did not say whether the stop was asked for, so the pending command answers it.
        QCOMPARE(rig.stages[4].info->asked, true);
        QVERIFY(logs.contains(QStringLiteral("stage STOPPED → disconnected")));
        QVERIFY(!rig.engine.commandPending());
        // Lines the engine cannot read are dropped; the connection stays.
        rig.server.sendRaw("not json");
        // This is valid JSON but not an object, and it is treated like a line that cannot be
        // parsed.
        rig.server.sendRaw("[1,2]");
        // A good line after two bad ones shows that the reader is still in step.
        rig.server.sendRaw(R"({"type":"stage","stage":"WAIT"})");
        QVERIFY(waitUntil([&]() { return rig.stages.size() == 6; }));
        // One message for each of the two bad lines, and none for the good one.
        QCOMPARE(logs.messages(QStringLiteral("app.vpn.windows")).count(QStringLiteral("unreadable helper line")), 2);
        QVERIFY(rig.engine.isConnected());
    }

    // OpenVPN reports CONNECTED,ERROR when its set-up partly failed (routes,
    // addresses): such a tunnel must not pass for a working one.
    void connectedWithErrorsIsNoWorkingTunnel()
    {
        Rig rig;
        rig.connectNow();
        rig.server.send(Json{{"type", "stage"}, {"stage", "CONNECTED"}, {"detail", "ERROR"}});
        QVERIFY(waitUntil([&]() { return rig.stages.size() == 1; }));
        // The raw state is CONNECTED, which alone would map to connected. The detail turns it into
        // an error.
        QCOMPARE(rig.stages[0].stage, EngineStage::error);
        QCOMPARE(rig.stages[0].detail, QStringLiteral("CONNECTED ERROR"));
        // The info carries both a general error kind and a flag of its own, so this case can be
        // told from an ordinary error.
        QCOMPARE(rig.stages[0].info->errorKind, QStringLiteral("other"));
        QVERIFY(rig.stages[0].info->connectedWithErrors);
        // Code that asks whether a tunnel is up has to get "no" here.
        QVERIFY(!isActiveStage(rig.engine.stage()));
        QCOMPARE(runTask(rig.engine.lastError()),
                 QStringLiteral("CONNECTED,ERROR: initialisation finished with errors"));
    }

    // The attempt over such a tunnel is an engine error that says why, not a
    // failed handshake without a word.
    void connectedWithErrorsEndsTheAttemptAsEngineError()
    {
        Rig rig;
        const auto stage = [](const char *name, const char *detail) {
            return Json{{"type", "stage"}, {"stage", name}, {"detail", detail}};
        };
        // A start runs through the usual stages and ends in CONNECTED with errors, and only then
        // comes the result. Any other request is answered like a stop, with STOPPED ahead of the
        // result.
        rig.server.script = [&](const Json &r) -> std::optional<std::vector<Json>> {
            if (r["op"] == "start")
                return std::vector<Json>{stage("STARTING", ""), stage("AUTH", ""), stage("GET_CONFIG", ""),
                                         stage("CONNECTED", "ERROR"), result()};
            return std::vector<Json>{stage("STOPPED", "exited"), result()};
        };
        vpn::AttemptRunner runner(rig.engine, vpn::ServerProbe(rig.clock), vpn::EngineOptions().copyWith(false),
                                  rig.clock);
        vpn::ServerCandidate candidate;
        candidate.hash = QString(64, QLatin1Char('a'));
        candidate.proto = QStringLiteral("udp");
        candidate.endpoint = QStringLiteral("127.0.0.1:1194");
        candidate.profile = QStringLiteral("client\nremote 127.0.0.1 1194\n");
        candidate.country = QStringLiteral("DE");
        // Runs the whole attempt with no server probing of its own set up here. Everything it
        // learns comes from the scripted stages.
        const vpn::ConnectAttempt a = runTask(runner.attempt(candidate, std::nullopt, CancelToken()));
        // Names are compared instead of values, so a failure prints readable words.
        QCOMPARE(vpn::enumName(a.outcome), vpn::enumName(vpn::AttemptOutcome::engineError));
        QCOMPARE(a.detail, std::optional<QString>(QStringLiteral("CONNECTED,ERROR: initialisation finished with errors")));
        QCOMPARE(a.lastError, std::optional<QString>(QStringLiteral("CONNECTED,ERROR: initialisation finished with errors")));
        // The time at which CONNECTED came is still recorded, even though the attempt is not
        // judged to be connected.
        QVERIFY(a.connectedMs.has_value());
        QVERIFY(!a.judgedConnected);
        // The last line sent is a stop, so the half-working tunnel is taken down and not left
        // running.
        QVERIFY(rig.server.requests().back()["op"] == "stop");
    }

    void helloReportsARunningTunnel()
    {
        Rig rig;
        // This is what the app finds when it is started again while the helper still holds a
        // tunnel.
        rig.server.hello = Json{{"type", "hello"}, {"version", "1.0"}, {"running", true}};
        rig.connectNow();
        QCOMPARE(rig.engine.stage(), EngineStage::connected);
        // The stage is taken over silently. Listeners get no event, so whoever needs the first
        // stage has to ask the engine for it.
        QVERIFY(rig.stages.empty());
        QCOMPARE(rig.engine.helperVersion(), QStringLiteral("1.0"));
        // While reconnecting, a hello leaves the stage as it is.
        rig.server.send(Json{{"type", "stage"}, {"stage", "RECONNECTING"}});
        rig.server.send(Json{{"type", "hello"}, {"running", true}});
        QVERIFY(waitUntil([&]() { return rig.stages.size() == 1; }));
        // A hello sends no stage event, so there is nothing to wait for. A short pause lets it
        // arrive before the stage is checked.
        rig.settle();
        QCOMPARE(rig.engine.stage(), EngineStage::reconnecting);
        // The second hello has no version, and the older version is not kept in its place.
        QCOMPARE(rig.engine.helperVersion(), std::nullopt);
    }

    // --- traffic

    void trafficSpeeds()
    {
        Rig rig;
        rig.connectNow();
        // Waits for the sample after each line. The clock must not move before the line is
        // handled, or the sample would get the wrong time.
        const auto traffic = [&](qint64 in, qint64 out, size_t count) {
            rig.server.send(Json{{"type", "traffic"}, {"in", in}, {"out", out}});
            QVERIFY(waitUntil([&]() { return rig.traffic.size() == count; }));
        };
        traffic(1000, 500, 1);
        rig.clock.advance(1000ms);
        // One second after the first sample: (126000 - 1000) / 1 s gives 125000 in, and (2500 -
        // 500) / 1 s gives 2000 out.
        traffic(126000, 2500, 2);
        rig.clock.advance(500ms);
        traffic(100, 2600, 3); // a new session's counters
        rig.clock.advance(0ms);
        traffic(200, 2700, 4); // no time passed
        // The first sample has nothing to be compared with, so its speed is 0.
        QCOMPARE(rig.traffic[0].speedIn, 0);
        QCOMPARE(rig.traffic[1].speedIn, 125000);
        QCOMPARE(rig.traffic[1].speedOut, 2000);
        // The incoming counter fell from 126000 to 100. A fall gives 0 and not a negative speed.
        // The outgoing one rose by 100 in half a second, which is 200.
        QCOMPARE(rig.traffic[2].speedIn, 0);
        QCOMPARE(rig.traffic[2].speedOut, 200);
        // With no time between two samples the speed is 0, which also avoids a division by zero.
        QCOMPARE(rig.traffic[3].speedOut, 0);
        QCOMPARE(rig.traffic[3].time, rig.clock.now());
        // A stopped tunnel forgets the last sample.
        rig.server.send(Json{{"type", "stage"}, {"stage", "STOPPED"}});
        rig.clock.advance(1000ms);
        // Against the sample before the stop this would be 99800 per second. The 0 below shows
        // that the old sample is gone.
        traffic(100000, 0, 5);
        QCOMPARE(rig.traffic[4].speedIn, 0);
        rig.server.send(Json{{"type", "traffic"}});
        QVERIFY(waitUntil([&]() { return rig.traffic.size() == 6; }));
        // A line without counters still gives a sample, with 0 in place of what is missing.
        QCOMPARE(rig.traffic[5].bytesIn, 0);
    }

    // Counters a 64-bit integer cannot hold count as absent; a real is truncated.
    void trafficCountsOutOfRange_data()
    {
        // The number is kept as raw text and put into the line unchanged, so the parser sees
        // exactly this spelling. Building it as a Json value could alter it.
        QTest::addColumn<QByteArray>("in");
        QTest::addColumn<qint64>("bytesIn");
        QTest::newRow("real") << QByteArray("12.9") << qint64(12);
        // Just below 2^63, which is about 9.22e18, so it still fits and is kept in full.
        QTest::newRow("large real") << QByteArray("9.2e18") << qint64(9200000000000000000);
        QTest::newRow("real past 2^63") << QByteArray("1e300") << qint64(0);
        QTest::newRow("negative real past -2^63") << QByteArray("-1e19") << qint64(0);
        // This is 2^64 - 1. It fits an unsigned number but not the signed one used for the
        // counters. Wrapped around it would be -1.
        QTest::newRow("unsigned past 2^63") << QByteArray("18446744073709551615") << qint64(0);
        QTest::newRow("2^63-1") << QByteArray("9223372036854775807") << std::numeric_limits<qint64>::max();
    }
    void trafficCountsOutOfRange()
    {
        QFETCH(QByteArray, in);
        QFETCH(qint64, bytesIn);
        Rig rig;
        rig.connectNow();
        rig.server.sendRaw(R"({"type":"traffic","in":)" + in + R"(,"out":7})");
        QVERIFY(waitUntil([&]() { return rig.traffic.size() == 1; }));
        QCOMPARE(rig.traffic[0].bytesIn, bytesIn);
        // The other counter shows that only the bad number is dropped, not the whole line.
        QCOMPARE(rig.traffic[0].bytesOut, qint64(7));
    }

    // --- kill switch

    void killSwitchState()
    {
        Rig rig;
        LogCapture logs;
        rig.server.hello = Json{{"type", "hello"}, {"kill_switch", true}};
        rig.connectNow();
        // The hello alone is enough to make it active, without a killswitch line.
        QVERIFY(rig.engine.killSwitchActive());
        rig.server.send(Json{{"type", "killswitch"}, {"ok", true}}); // no change: no event
        // A killswitch line with no "ok" and no error means off.
        rig.server.send(Json{{"type", "killswitch"}});
        QVERIFY(waitUntil([&]() { return rig.killSwitch.size() == 2; }));
        // The first change comes from the hello and the second from the last line. The repeated
        // "on" between them is missing, because the listeners hear of changes only.
        QCOMPARE(rig.killSwitch, (std::vector<bool>{true, false}));
        QVERIFY(logs.contains(QStringLiteral("kill switch on")));
        QVERIFY(logs.contains(QStringLiteral("kill switch off")));
        // Wanted and active are two things. The helper turning the switch off does not change what
        // the user chose.
        QVERIFY(rig.engine.killSwitchWanted());
    }

    // After a loss the kill switch stays through the whole teardown: the
    // bounded stop tries twice, and the second stop must keep it as the first
    // one did, or the machine leaks while the user looks at "tunnel lost".
    void keptKillSwitchLastsTheTeardown()
    {
        Rig rig;
        vpn::AttemptRunner runner(rig.engine, vpn::ServerProbe(rig.clock), vpn::EngineOptions(), rig.clock);
        // The hello describes a running tunnel behind a kill switch, so there is something to tear
        // down and something to keep.
        rig.server.hello = Json{{"type", "hello"}, {"running", true}, {"kill_switch", true}};
        rig.connectNow();
        rig.engine.keepKillSwitchOnce();
        auto teardown = launch(runner.stopEngine());
        // The first stop gets no answer. It has to be on its way before the clock moves, or its
        // time limit would not have begun.
        QVERIFY(rig.server.waitForRequests(1));
        rig.clock.advance(12s); // the helper is still busy: the runner stops again
        QVERIFY(rig.server.waitForRequests(2));
        QVERIFY((rig.server.requests()[0] == Json{{"op", "stop"}, {"keep_kill_switch", true}}));
        // The first stop was never answered, so the wish still holds for the second one.
        QVERIFY((rig.server.requests()[1] == Json{{"op", "stop"}, {"keep_kill_switch", true}}));
        rig.server.send(result()); // the first stop's late answer
        rig.server.send(result());
        QVERIFY(ready(teardown));
        // The answered teardown uses up the wish.
        QVERIFY(!rig.engine.keepingKillSwitch());
        // The next run's stop releases it.
        rig.server.script = [](const Json &) { return std::optional(std::vector<Json>{result()}); };
        runTask(rig.engine.stop());
        // With the wish gone the stop is a plain one, and the helper may drop its block.
        QVERIFY((rig.server.requests()[2] == Json{{"op", "stop"}}));
        // The controller can end it; a new start also ends a teardown that
        // never got an answer.
        rig.engine.setKeepKillSwitch(true);
        rig.engine.setKeepKillSwitch(false);
        QVERIFY(!rig.engine.keepingKillSwitch());
        rig.engine.keepKillSwitchOnce();
        // The wish is still open here because no stop followed it. The start clears it, so an old
        // teardown cannot affect the new tunnel's stop.
        runTask(rig.engine.start(std::nullopt, "x", "client"));
        QVERIFY(!rig.engine.keepingKillSwitch());
    }

    // The helper ends (a crash, kill -9) with its kill switch on, and takes
    // the block with it. The engine keeps the wish, looks for the helper
    // again and asks for the kill switch before anything else, with the
    // local-network choice; a release or a stop that does not keep it ends
    // the wish.
    void aHelperThatComesBackIsAskedForTheKillSwitchFirst()
    {
        Rig rig;
        rig.server.hello = Json{{"type", "hello"}, {"kill_switch", true}};
        // For a block the fake reports the kill switch as on before it gives the result, so the
        // engine learns both that it was heard and that the block stands.
        rig.server.script = [](const Json &r) {
            std::vector<Json> answer{result()};
            if (r.value("op", std::string()) == "block")
                answer.insert(answer.begin(), Json{{"type", "killswitch"}, {"ok", true}});
            return std::optional(answer);
        };
        rig.connectNow();
        // This is request 0. The choice has to survive the loss, because it is sent again inside
        // the block request.
        runTask(rig.engine.setAllowLan(true));
        // Set before the connection is closed, so the next greeting is that of a fresh helper with
        // no kill switch.
        rig.server.hello = Json{{"type", "hello"}};
        rig.server.closeClient();
        QVERIFY(waitUntil([&]() { return !rig.engine.isConnected(); }));
        QVERIFY(rig.engine.restoringKillSwitch());
        // The block went away with the helper, so the engine must not claim that it still stands.
        // The wish to restore it is a state of its own.
        QVERIFY(!rig.engine.killSwitchActive());
        // The engine looks for the helper at this interval on its clock. Without the step it would
        // stay disconnected and the wait below would fail.
        rig.clock.advance(HelperEngine::kHelperLookInterval);
        QVERIFY(rig.server.waitForRequests(2));
        // The block is the first line on the new connection and carries the local-network choice,
        // so no separate settings line is needed before it.
        QVERIFY((rig.server.requests()[1] == Json{{"op", "block"}, {"allow_lan", true}}));
        QVERIFY(waitUntil([&]() { return rig.engine.killSwitchActive() && !rig.engine.restoringKillSwitch(); }));
        QCOMPARE(rig.server.connectionCount(), 2);

        // Gone again; the user connects before the engine looked: the block
        // still goes first.
        rig.server.closeClient();
        QVERIFY(waitUntil([&]() { return rig.engine.restoringKillSwitch(); }));
        auto start = launch(rig.engine.start(std::nullopt, "DE 1/2", "client"));
        // Four requests so far: the settings, the first block, this block and the start. The clock
        // has not moved, so it is the start that opened the connection.
        QVERIFY(rig.server.waitForRequests(4));
        QCOMPARE(rig.server.requests()[2].value("op", std::string()), std::string("block"));
        QCOMPARE(rig.server.requests()[3].value("op", std::string()), std::string("start"));
        QVERIFY(ready(start));

        // Gone again, and the user dismisses: nothing is asked for.
        rig.server.closeClient();
        QVERIFY(waitUntil([&]() { return rig.engine.restoringKillSwitch(); }));
        runTask(rig.engine.releaseKillSwitch());
        QVERIFY(!rig.engine.restoringKillSwitch());
        // Three intervals are more than enough for another look, had the release not ended the
        // wish.
        rig.clock.advance(HelperEngine::kHelperLookInterval * 3);
        rig.settle();
        // The first connection and the two after the losses. The release did not open a fourth
        // one.
        QCOMPARE(rig.server.connectionCount(), 3);
    }

    // The connected view says when the tunnel's DNS is not set, and why:
    // the helper puts it into CONNECTED's detail.
    void tunnelDnsProblemFromConnected_data()
    {
        QTest::addColumn<QString>("detail");
        QTest::addColumn<std::optional<QString>>("problem");
        // A plain SUCCESS means that DNS is set. A problem stands in brackets after it, and the
        // text inside is handed on without them.
        QTest::newRow("set") << "SUCCESS" << std::optional<QString>();
        QTest::newRow("no server") << "SUCCESS (no DNS server for the tunnel)" << std::optional<QString>("no DNS server for the tunnel");
        QTest::newRow("not set") << "SUCCESS (tunnel DNS not set: systemd-resolved SetLinkDNS: Did not receive a reply)"
                                 << std::optional<QString>("tunnel DNS not set: systemd-resolved SetLinkDNS: Did not receive a reply");
    }
    void tunnelDnsProblemFromConnected()
    {
        QFETCH(QString, detail);
        QFETCH(std::optional<QString>, problem);
        Rig rig;
        rig.connectNow();
        // The Json type takes standard strings, so the Qt text is converted first.
        rig.server.send(Json{{"type", "stage"}, {"stage", "CONNECTED"}, {"detail", detail.toStdString()}});
        QVERIFY(waitUntil([&]() { return !rig.stages.empty(); }));
        QCOMPARE(rig.engine.tunnelDnsProblem(), problem);
        // Tried again by the helper: it says how that went.
        rig.server.send(Json{{"type", "log"}, {"line", "DNS SET 10.8.0.1"}});
        QVERIFY(waitUntil([&]() { return rig.logLines.size() == 1; }));
        // "DNS SET" in a log line clears the problem. Log lines therefore carry state here and are
        // not just for reading.
        QCOMPARE(rig.engine.tunnelDnsProblem(), std::optional<QString>());
        rig.server.send(Json{{"type", "log"}, {"line", "DNS ERROR systemd-resolved restarted"}});
        QVERIFY(waitUntil([&]() { return rig.logLines.size() == 2; }));
        // The engine puts "tunnel DNS not set: " in front of what follows "DNS ERROR", so the text
        // has the same form as one from CONNECTED.
        QCOMPARE(rig.engine.tunnelDnsProblem(), std::optional<QString>("tunnel DNS not set: systemd-resolved restarted"));
        // The problem belongs to the tunnel and ends with it. Otherwise the next tunnel would
        // start with an old warning.
        rig.server.send(Json{{"type", "stage"}, {"stage", "STOPPED"}, {"detail", "exited"}});
        QVERIFY(waitUntil([&]() { return rig.stages.size() == 2; }));
        QCOMPARE(rig.engine.tunnelDnsProblem(), std::optional<QString>());
    }

    // --- diagnosis

    void parseDiagnosis()
    {
        // The list mixes good and odd entries. One without a name is kept with an empty name, and
        // the bare string is skipped because it is not an object.
        const HelperDiagnosis d = parseHelperDiagnosis(parseJson(QByteArray(
            R"({"vpn_adapters":[{"name":"wg0","kind":"wireguard"},{"kind":"other_vpn"},"bare",{"name":"ts","kind":"tailscale"}],)"
            R"("dns_policy":{"servers":[],"owner":"tailscale"}})")));
        // An owner without any server is no policy, so the whole report is absent.
        QCOMPARE(d.dnsPolicy(), std::nullopt);
        QCOMPARE(d.adapters(), (QList<VpnAdapterInfo>{{"wg0", OtherVpnKind::wireguard}, {"", OtherVpnKind::otherVpn},
                                                      {"ts", OtherVpnKind::tailscale}}));
        const HelperDiagnosis p = parseHelperDiagnosis(
            parseJson(QByteArray(R"({"dns_policy":{"servers":["100.100.100.100","fd7a::53"],"owner":"tailscale"}})")));
        QCOMPARE(p.dnsPolicy(), (DnsPolicyReport{{"100.100.100.100", "fd7a::53"}, DnsPolicyOwner::tailscale}));
        QVERIFY(p.adapters().isEmpty());
        const HelperDiagnosis o =
            parseHelperDiagnosis(parseJson(QByteArray(R"({"dns_policy":{"servers":["10.0.0.53"],"owner":"corp"}})")));
        // An owner this version does not know becomes "other", and its servers are still reported.
        QCOMPARE(o.dnsPolicy()->owner, DnsPolicyOwner::other);
        // An empty answer gives the same value as a default one, so a missing part is not an
        // error.
        QCOMPARE(parseHelperDiagnosis(Json::object()), HelperDiagnosis());
    }

    void diagnoseRequests()
    {
        Rig rig;
        auto first = launch(rig.engine.diagnose());
        auto second = launch(rig.engine.diagnose());
        // Both calls send a line, even though one answer will serve them both.
        QVERIFY(rig.server.waitForRequests(2));
        QCOMPARE(rig.server.rawLines(), QByteArrayList({R"({"op":"diagnose"})", R"({"op":"diagnose"})"}));
        rig.server.send(Json{{"type", "diagnosis"},
                             {"diagnosis", {{"vpn_adapters", {{{"name", "zt1"}, {"kind", "zerotier"}}}}}}});
        rig.server.send(Json{{"type", "diagnosis"}, {"diagnosis", Json::object()}}); // nobody waits: dropped
        QVERIFY(ready(first) && ready(second));
        const HelperDiagnosis expected(std::nullopt, {{"zt1", OtherVpnKind::zerotier}});
        // The first reply completes every diagnosis that is waiting. Unlike results, these replies
        // are not paired one by one.
        QCOMPARE(first.value(), std::optional(expected));
        QCOMPARE(second.value(), std::optional(expected));

        // Silence: none after 3 s. An old helper: none at once.
        LogCapture logs;
        auto silent = launch(rig.engine.diagnose());
        QVERIFY(rig.server.waitForRequests(3));
        // A diagnosis has a limit of 3 s, far shorter than the 40 s of a start, and running out of
        // time gives no value instead of an error.
        rig.clock.advance(3s);
        QVERIFY(ready(silent));
        QCOMPARE(silent.value(), std::nullopt);
        QCOMPARE(logs.messages().filter(QStringLiteral("helper diagnose: TimeoutException after 0:00:03")).size(), 1);
        // An older helper answers with a result, not with a diagnosis. The engine has to link that
        // error to the open diagnosis, or it would wait out the 3 s.
        rig.server.script = [](const Json &) {
            return std::optional(std::vector<Json>{{{"type", "result"}, {"error", "unknown op diagnose"}}});
        };
        auto old = launch(rig.engine.diagnose());
        // The clock is not moved here, so the answer cannot have come from the time limit.
        QVERIFY(ready(old));
        QCOMPARE(old.value(), std::nullopt);
        QVERIFY(logs.contains(QStringLiteral("helper diagnose: helper without diagnose")));
    }

    // --- the connection

    void closedConnection()
    {
        Rig rig;
        LogCapture logs;
        rig.server.hello = Json{{"type", "hello"}, {"kill_switch", true}};
        // The start is still waiting for its result when the connection goes, and has to be ended
        // by the loss.
        auto start = launch(rig.engine.start(std::nullopt, "DE 1/2", "client"));
        QVERIFY(rig.server.waitForRequests(1));
        rig.server.send(Json{{"type", "stage"}, {"stage", "CONNECTED"}, {"detail", "SUCCESS"}});
        rig.server.closeClient();
        QVERIFY(ready(start));
        const QString expected = QStringLiteral("helper unavailable: helper connection closed");
        QCOMPARE(rig.engine.lastRefusal(), (EngineRefusal{EngineRefusalKind::unavailable, expected}));
        QVERIFY(logs.contains(QStringLiteral("helper connection closed")));
        QVERIFY(!rig.engine.isConnected());
        QVERIFY(!rig.engine.killSwitchActive());
        // On through the hello and off through the loss. Listeners are told of the second change
        // as if the helper had reported it.
        QCOMPARE(rig.killSwitch, (std::vector<bool>{true, false}));
        // The line sent just before the end still counted; then the made-up STOPPED.
        QCOMPARE(rig.stages[0].stage, EngineStage::connected);
        // The made-up STOPPED has the closed-connection flag and nothing else, so it can be told
        // from a real one, which would carry what the helper said.
        StageInfo closed;
        closed.connectionClosed = true;
        QCOMPARE(rig.stages[1], (EngineStateEvent{EngineStage::disconnected, "STOPPED", closed}));
        // The failed start publishes its error after the disconnect, so the error is the last
        // stage a listener sees.
        QCOMPARE(rig.stages[2].stage, EngineStage::error);
        QVERIFY(rig.engine.commandPending());
        // The next request opens a new connection.
        rig.server.script = [](const Json &) { return std::optional(std::vector<Json>{result()}); };
        runTask(rig.engine.stop()); // no connection: nothing sent
        QCOMPARE(rig.server.connectionCount(), 1);
        // Unlike the stop above, a settings change opens a connection when there is none.
        runTask(rig.engine.setAllowLan(true));
        QCOMPARE(rig.server.connectionCount(), 2);
    }

    void lineEndings()
    {
        Rig rig;
        rig.connectNow();
        // The lines end in different ways: with CR LF, with a lone CR, and as sendRaw ends them.
        // They arrive together, so the reader also has to split one piece of data into three.
        rig.server.sendRaw(QByteArray(R"({"type":"log","line":"a"})") + "\r\n" + R"({"type":"log","line":"b"})" + "\r"
                           + R"({"type":"log","line":"ä"})");
        QVERIFY(waitUntil([&]() { return rig.logLines.size() == 3; }));
        QCOMPARE(rig.logLines, (QStringList{"a", "b", "ä"}));
        // Bytes that are not UTF-8 end the connection.
        rig.server.sendRaw("{\"type\":\"log\",\"line\":\"\xff\"}");
        // The byte ff cannot occur in UTF-8. A line that is merely bad JSON is skipped, but after
        // such a byte the engine gives up the stream.
        QVERIFY(waitUntil([&]() { return !rig.engine.isConnected(); }));
        QCOMPARE(rig.stages.back().info->connectionClosed, true);
    }

    // --- start-up

    void startUpWaitsForHello_data()
    {
        QTest::addColumn<QString>("helper"); // "hello", "silent", "none", "closes" or "in use"
        QTest::addColumn<bool>("member");     // this user is root or in the helper's group
        QTest::addColumn<QString>("absence"); // empty: an engine
        QTest::newRow("hello") << "hello" << true << "";
        QTest::newRow("silent helper") << "silent" << true << "notRunning";
        QTest::newRow("nothing listens") << "none" << true << "notRunning";
        // This row and the next have the same helper behaviour. Group membership alone decides
        // what the user is told: not in the group, or in it but not let in.
        QTest::newRow("closed before the hello, a user outside the group") << "closes" << false << "notMember";
        QTest::newRow("closed before the hello, a member") << "closes" << true << "notAdmitted";
        QTest::newRow("another user holds the VPN") << "in use" << true << "inUse";
    }
    void startUpWaitsForHello()
    {
        QFETCH(QString, helper);
        QFETCH(bool, member);
        QFETCH(QString, absence);
        const bool hello = absence.isEmpty();
        FakeClock clock;
        LogCapture logs;
        quint16 port;
        std::unique_ptr<FakeHelperServer> server;
        if (helper != "none") {
            server = std::make_unique<FakeHelperServer>();
            // A helper held by someone else greets with an error result instead of a hello, and
            // its kind leads to "inUse".
            if (helper == "in use")
                server->hello = Json{{"type", "result"}, {"error", "the VPN is in use by another user of this computer"},
                                     {"kind", "in_use"}};
            else if (helper != "hello")
                server->hello.reset();
            server->closeAfterGreeting = helper == "closes" || helper == "in use";
            port = server->port();
        } else {
            // Listening on port 0 makes the system pick a free port. The socket closes at the end
            // of this block, so nothing answers there any more.
            QTcpServer probe;
            QVERIFY(probe.listen(QHostAddress::LocalHost, 0));
            port = probe.serverPort();
        }
        QStringList reports;
        HelperEngine::Options options{QHostAddress(QHostAddress::LocalHost), port, &clock, devPolicy()};
        // Replaces the real lookup of the user's groups, so the row decides and not the machine
        // the test runs on.
        options.userAdmitted = [member] { return member; };
        auto started = launch(startHelperEngine(Logger(QStringLiteral("app.main")),
                                                [&](const QString &r) { reports.append(r); }, options));
        if (helper == "silent") {
            QVERIFY(waitUntil([&]() { return server->connectionCount() == 1; }));
            QTest::qWait(50);
            // The connection is open but the hello has not come. The start-up has to hold out
            // until its limit of 2 s on the manual clock.
            QVERIFY(!started.isReady());
            clock.advance(2s);
        }
        // A helper that closes at once is told apart without waiting for the hello's time.
        QVERIFY(ready(started));
        // An engine is returned only when a hello came. Otherwise the reason for its absence is
        // set.
        QCOMPARE(bool(started.value().engine), hello);
        QCOMPARE(started.value().absence ? helperAbsenceName(*started.value().absence) : QString(), absence);
        // The callback gets one word, and it is the same for every kind of failure. The finer
        // reason is in the returned value alone.
        QCOMPARE(reports, QStringList{hello ? "ok" : "helper_unreachable"});
        if (hello) {
            QVERIFY(logs.contains(QStringLiteral("vpn engine: Lumaris Helper 0.9.1+fake")));
        } else {
            QVERIFY(logs.contains(QStringLiteral("vpn engine: Lumaris Helper not reachable (connecting disabled)")));
            QVERIFY(logs.messages(QStringLiteral("app.vpn.windows"))
                        .filter(QStringLiteral("helper not reachable on port %1: ").arg(port))
                        .size()
                    == 1);
        }
        if (helper == "silent") {
            // The silent helper's connection does not stay open.
            QVERIFY(waitUntil([&]() { return !server->hasClient(); }));
        }
    }

    // --- the listener check

    void listenerMustBeTheHelper_data()
    {
        QTest::addColumn<bool>("trusted");
        QTest::addColumn<QString>("program");
        QTest::addColumn<quint32>("uid");
        // The fake server runs inside this test, so the listener's program is the test itself. The
        // canonical path is used so that a link in the path does not make the comparison fail.
        const QString self = QFileInfo(QCoreApplication::applicationFilePath()).canonicalFilePath();
        QTest::newRow("expected program, our user") << true << self << quint32(::geteuid());
        QTest::newRow("another program") << false << QStringLiteral("/usr/lib/lumaris/lumaris-helper")
                                         << quint32(::geteuid());
        // No program is named, which means any program will do. The user number is the one thing
        // wrong here, so the row tests that check alone.
        QTest::newRow("another user") << false << QString() << quint32(::geteuid() + 4242);
    }
    void listenerMustBeTheHelper()
    {
        QFETCH(bool, trusted);
        QFETCH(QString, program);
        QFETCH(quint32, uid);
        HelperOwnerPolicy policy{program.isEmpty() ? std::nullopt : std::optional(program), {uid}};
        Rig rig(policy);
        LogCapture logs;
        rig.server.script = [](const Json &) { return std::optional(std::vector<Json>{result()}); };
        // The start carries a login, because that is what would do the most harm in the wrong
        // hands.
        runTask(rig.engine.start(vpn::VpnCredentials{"alice", "s3cret"}, "own", "client\nauth-user-pass"));
        // Gives a line that was sent in spite of the check time to arrive, so that the empty list
        // below means something.
        rig.settle();
        if (trusted) {
            QCOMPARE(rig.engine.lastRefusal(), std::nullopt);
            QCOMPARE(rig.server.requests().size(), size_t(1));
            return;
        }
        // Never a byte to an impostor, least of all the login.
        QVERIFY(rig.server.rawLines().isEmpty());
        QCOMPARE(rig.engine.lastRefusal()->kind, EngineRefusalKind::unavailable);
        QVERIFY(runTask(rig.engine.lastError())->startsWith(QStringLiteral("helper unavailable: helper not trusted: ")));
        QVERIFY(!rig.engine.isConnected());
        // Another request tries the connection again and is turned away as well. The refusal is
        // not limited to starts.
        QCOMPARE(runTask(rig.engine.diagnose()), std::nullopt);
        QVERIFY(rig.server.rawLines().isEmpty());
        QVERIFY(logs.messages().filter(QStringLiteral("not trusted")).size() >= 1);
        const QString lines = logs.messages().join('\n');
        // The password must not get into the log by way of the error text either.
        QVERIFY(!lines.contains(QStringLiteral("s3cret")));
    }

    void releasePolicyIsTheInstalledHelperAsRoot()
    {
        const HelperOwnerPolicy release = HelperOwnerPolicy::forMode(AppMode::release);
        // The path comes from the build settings, so it follows the place where the helper gets
        // installed.
        QCOMPARE(release.program, QStringLiteral(LUMARIS_HELPER_PROGRAM_PATH));
        QCOMPARE(release.uids, std::vector<quint32>{0});
        const HelperOwnerPolicy dev = HelperOwnerPolicy::forMode(AppMode::dev);
        QCOMPARE(dev.program, std::nullopt);
        // A developer's helper may run as the developer or as root, and from any path.
        QCOMPARE(dev.uids, (std::vector<quint32>{quint32(::geteuid()), 0}));
    }

    // --- the real helper program

    void realHelper()
    {
        const QString program = qEnvironmentVariable("LUMARIS_BINARY_DIR") + QStringLiteral("/winhelper/lumaris-helper");
        // The helper is a separate program that may not be part of this build. Its test is then
        // skipped and not failed.
        if (!QFileInfo(program).isExecutable())
            QSKIP("lumaris-helper is not built");
        // Finds a free port and gives it back, so that the helper can be told to listen on it.
        QTcpServer free;
        QVERIFY(free.listen(QHostAddress::LocalHost, 0));
        const quint16 port = free.serverPort();
        free.close();
        // Declared before the process and its guard. Locals are destroyed in reverse order, so the
        // helper has ended before its folder is removed.
        QTemporaryDir data;
        QProcess helper;
        helper.start(program, {"run", "-dev", "-port", QString::number(port), "-data-dir", data.path(), "-run-dir",
                               data.filePath("run")});
        // Runs however the test ends, also after a failed check. The helper gets five seconds to
        // stop by itself before it is killed.
        auto killHelper = qScopeGuard([&]() {
            helper.terminate();
            if (!helper.waitForFinished(5000))
                helper.kill();
            helper.waitForFinished(2000);
        });
        QVERIFY(helper.waitForStarted());
        // It listens once its run folder is ready.
        QVERIFY(waitUntil([&]() {
            // Each try uses a new socket and waits at most 100 ms, so a refused connection just
            // leads to the next try.
            QTcpSocket s;
            s.connectToHost(QHostAddress::LocalHost, port);
            return s.waitForConnected(100);
        }));
        QStringList reports;
        auto engine = runTask(startHelperEngine(Logger(QStringLiteral("app.main")),
                                                [&](const QString &r) { reports.append(r); },
                                                {QHostAddress(QHostAddress::LocalHost), port, nullptr, devPolicy()}))
                          .engine;
        QVERIFY(engine);
        QCOMPARE(reports, QStringList{"ok"});
        QVERIFY(engine->helperVersion().has_value());
        // A fresh helper has no tunnel, so its hello leaves the engine idle.
        QCOMPARE(engine->stage(), EngineStage::idle);
        std::vector<EngineRefusal> refusals;
        // Subscribed before the settings call, so a refusal by the real helper would be recorded.
        auto sub = vpn::onRefusals(*engine, [&](const EngineRefusal &r) { refusals.push_back(r); });
        runTask(engine->setAllowLan(true));
        QVERIFY(refusals.empty());
        // The real answer has to equal an empty diagnosis: no other VPN adapters and no DNS
        // policy.
        QCOMPARE(runTask(engine->diagnose()), std::optional(HelperDiagnosis()));
        // A release build accepts only the installed program, which this
        // build's helper is not.
        HelperOwnerPolicy strict{QStringLiteral("/usr/lib/lumaris/lumaris-helper"), {0}};
        HelperEngine release({QHostAddress(QHostAddress::LocalHost), port, nullptr, strict});
        // The helper is running and would answer, so the missing value comes from the listener
        // check.
        QCOMPARE(runTask(release.diagnose()), std::nullopt);
        HelperOwnerPolicy exact{QFileInfo(program).canonicalFilePath(), {0}};
        HelperEngine installed({QHostAddress(QHostAddress::LocalHost), port, nullptr, exact});
        QCOMPARE(runTask(installed.diagnose()), std::optional(HelperDiagnosis()));
    }
};

QTEST_GUILESS_MAIN(TestHelperEngine)
#include "tst_helper_engine.moc"
