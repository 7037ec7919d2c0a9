// The VPN controller against the engine package's scripted engine behind a
// stand-in for the helper's kill switch, a scripted server supply, the
// metrics recorder in memory, loss hooks that note their calls and IP-echo
// answers that show what the "tunnel" of the
// server in use would show, all on a fake clock: connects, the gate,
// cancel, switch, disconnect, tunnel loss, adoption, own profiles, quick
// connect and the user's wishes.

#include "fakes/fake_engine.h"
#include "fakes/recording_loss_hooks.h"
#include "metrics/loss_watcher.h"
#include "metrics/metrics_recorder.h"
#include "vpn/imported_profile.h"
#include "vpn/vpn_controller.h"

#include <lumaris_api/api_errors.h>

#include <fake_clock.h>
#include <test_support.h>

#include <QRegularExpression>
#include <QTest>

#include <memory>

using namespace lumaris;
using namespace lumaris::app;
using namespace lumaris::vpn;
using lumaris::testing::FakeClock;
using lumaris::testing::LogCapture;
using lumaris::testing::RecordingLossHooks;
using lumaris::vpn::testing::FakeEngine;
using lumaris::vpn::testing::FakeStep;
using lumaris::vpn::testing::connectsAfter;
using lumaris::vpn::testing::stagesOf;

namespace {

// The echo services show kBaseline while no tunnel stands, and a working server's tunnel shows
// kExit. The two must differ, because a tunnel that still shows the baseline is judged
// ipUnchanged.
const QString kBaseline = QStringLiteral("198.51.100.7");
const QString kExit = QStringLiteral("203.0.113.50");

// The host must stay followed by a space: World finds the server in use by matching "remote (\S+)
// " against the profile the engine was last started with. Anything in `extra` lands after the
// remote line, such as "auth-user-pass\n".
QString profileFor(const QString &host, const QString &extra = {})
{
    return QStringLiteral("client\ndev tun\nproto udp\nremote %1 1194\n%2").arg(host, extra);
}

// Counts every server of the country as a UDP one, which fits the "proto udp" profiles and the UDP
// answers below.
api::CountryInfo country(const QString &code, const QString &name, qint64 servers)
{
    api::CountryInfo c;
    c.code = code;
    c.name = name;
    c.servers = servers;
    c.udp = servers;
    return c;
}

// Server n of a country answers on 127.0.<country>.<n>; nothing is ever sent there.
QString hostOf(const QString &code, int n)
{
    const int block = code == QLatin1String("DE") ? 1 : code == QLatin1String("FR") ? 2 : 3;
    return QStringLiteral("127.0.%1.%2").arg(block).arg(n);
}

api::NextServerAnswer answerFor(const api::CountryInfo &c, int n, int total)
{
    api::NextServerAnswer a;
    a.country = c;
    a.server.hash = QStringLiteral("%1%2").arg(c.code.toLower()).arg(n).leftJustified(64, QLatin1Char('0'));
    a.server.proto = api::VpnProto::udp;
    a.server.endpoint = hostOf(c.code, n) + QStringLiteral(":1194");
    a.server.rttMs = 20;
    a.server.uptime = 99.5;
    a.server.city = QStringLiteral("City %1").arg(n);
    // `total` is only what the answer claims; the number of servers really handed out is the
    // length of the list in FakeSupply.
    a.progress.attempt = n;
    a.progress.total = total;
    a.profile = profileFor(hostOf(c.code, n));
    return a;
}

// The helper's kill switch as the controller sees it.
class FakeKillSwitch final : public KillSwitchControl {
    Q_OBJECT
public:
    // `wanted` is the user's setting, `active` whether the block stands now. They move apart on
    // purpose: changing the wish does not touch the block, which only a start, a stop without
    // `keep`, a release or a test changes.
    bool wanted = true;
    bool active = false;
    bool lan = false;
    // Read by HelperSim::stop at the moment of the stop, so the controller has to set it before it
    // stops the engine and may clear it only after the last stop of a teardown.
    bool keep = false;
    bool refuseLan = false;
    // Stands for a block that is down now but is to come back with the helper. Only a release or a
    // test changes it; setActive leaves it alone.
    bool restoring = false;
    // Holds only what would be sent to the helper, that is releases and local network settings.
    // Changes of the wish or of `keep` are not noted, so an empty list shows that the controller
    // asked for nothing.
    QStringList requests;

    // The value is set before the signal goes out, so a listener that reads killSwitchActive()
    // sees the new state. Setting the same value again is silent, which keeps repeated starts from
    // announcing a change.
    void setActive(bool on)
    {
        if (active == on)
            return;
        active = on;
        emit killSwitchChanges(on);
    }
    bool killSwitchWanted() const override { return wanted; }
    void setKillSwitchWanted(bool w) override { wanted = w; }
    bool killSwitchActive() const override { return active; }
    bool killSwitchRestoring() const override { return restoring; }
    bool allowLan() const override { return lan; }
    // The request is noted before the refusal is decided, so a test can tell a refused change from
    // one that was never sent. A refusal leaves `lan` as it was and answers false; the controller
    // has to undo its own side.
    QCoro::Task<bool> setAllowLan(bool allow) override
    {
        requests << QStringLiteral("settings allow_lan=%1").arg(allow ? "true" : "false");
        if (refuseLan)
            co_return false;
        lan = allow;
        co_return true;
    }
    // QCoro tasks begin to run in the call itself, so the request and the new state are there when
    // the caller gets the task back. That is why tests can check `requests` straight after
    // dismiss(). If the block is already down, setActive stays silent and only `restoring` is
    // cleared.
    QCoro::Task<> releaseKillSwitch() override
    {
        requests << QStringLiteral("release");
        restoring = false;
        setActive(false);
        co_return;
    }
    void setKeepKillSwitch(bool k) override { keep = k; }
};

// The scripted engine seen through the helper's kill-switch rules: a start
// turns the wanted kill switch on, a stop without "keep" releases it. Every
// stop notes whether it asked to keep it.
class HelperSim final : public VpnEngine {
    Q_OBJECT
public:
    // Keeps plain pointers to the engine and the kill switch, so both must outlive it; World
    // declares them first. `onStop` runs on each stop and puts the echo back to the address
    // outside the tunnel.
    HelperSim(FakeEngine &inner, FakeKillSwitch &ks, std::function<void()> onStop)
        : m_inner(&inner), m_ks(&ks), m_onStop(std::move(onStop))
    {
        // Direct connections hand the inner engine's signals on before the emitting call returns.
        // The tests rely on it: after emitStage they check the log and the lost stage without
        // letting any time pass.
        connect(&inner, &VpnEngine::stageEvents, this, &VpnEngine::stageEvents, Qt::DirectConnection);
        connect(&inner, &VpnEngine::logLines, this, &VpnEngine::logLines, Qt::DirectConnection);
        connect(&inner, &VpnEngine::trafficSamples, this, &VpnEngine::trafficSamples, Qt::DirectConnection);
        connect(&inner, &VpnEngine::refusals, this, &VpnEngine::refusals, Qt::DirectConnection);
    }
    // One entry for each stop() call, in order. Tests note the size before an action and look at
    // mid(size), so stops made by earlier connects do not count.
    QList<bool> stopKeeps;

    // A plain function that passes the inner task on, so the kill switch is on as soon as start()
    // is called, before the engine reports its first stage. A start that later fails leaves it on
    // until a stop without `keep`.
    QCoro::Task<bool> start(std::optional<VpnCredentials> credentials, QString label, QString profile) override
    {
        if (m_ks->wanted)
            m_ks->setActive(true);
        return m_inner->start(std::move(credentials), std::move(label), std::move(profile));
    }
    // The kill switch and the echo are settled in the call itself, before the inner engine
    // answers. So even a stop that never answers releases the block when `keep` is off, and the
    // echo shows the baseline from then on.
    QCoro::Task<> stop() override
    {
        // Noted at the time of the call, because the controller clears the wish again once the
        // tunnel is down. Reading `keep` afterwards would not show what this stop carried.
        stopKeeps << m_ks->keep;
        if (!m_ks->keep)
            m_ks->setActive(false);
        m_onStop();
        return m_inner->stop();
    }
    EngineStage stage() const override { return m_inner->stage(); }
    std::optional<EngineRefusal> lastRefusal() const override { return m_inner->lastRefusal(); }
    QCoro::Task<std::optional<QString>> lastError() override { return m_inner->lastError(); }
    bool commandPending() const override { return m_inner->commandPending(); }

private:
    FakeEngine *m_inner;
    FakeKillSwitch *m_ks;
    std::function<void()> m_onStop;
};

// The session's servers: each country hands out its list in order, a
// restart begins it again; a country in `missing` answers 404.
class FakeSupply final : public ServerSupply {
public:
    // Without a value catalog() answers null. Otherwise it hands out a pointer into this field, so
    // a test that changes the catalogue should do it before the controller is made, as the quick
    // connect test does.
    std::optional<api::ServerCatalog> cat;
    QMap<QString, QList<api::NextServerAnswer>> servers;
    // Index of the next server for each country. It lives as long as the supply, so a second run
    // for a country goes on where the first one ended, as within one session of the API.
    QMap<QString, int> next;
    QSet<QString> missing;
    // Each ask as "DE" or "DE restart", noted before the answer is worked out, so asks that end in
    // a 404 are in the list too.
    QStringList asks;

    const api::ServerCatalog *catalog() const override { return cat ? &*cat : nullptr; }
    // With three servers, asks one to three return them in order and the fourth returns nothing.
    // The index then stays at 3, so later asks stay empty until one comes with `restart`, which
    // sets it to 0 and returns the first server in the same call. A missing country throws inside
    // the coroutine, so the error reaches whoever awaits the task.
    QCoro::Task<std::optional<api::NextServerAnswer>> nextServer(QString code, bool restart) override
    {
        asks << code + (restart ? QStringLiteral(" restart") : QString());
        if (missing.contains(code))
            throw api::ApiHttpException(404, QStringLiteral("unknown country"));
        if (restart)
            next[code] = 0;
        const int i = next.value(code, 0);
        const auto list = servers.value(code);
        if (i >= list.size())
            co_return std::nullopt;
        next[code] = i + 1;
        co_return list.at(i);
    }
};

// What the IP-echo services report, after an optional delay on the fake clock.
struct EchoState {
    // Must be set before a delay is used; World's constructor does so. With no delay echoAnswer
    // never touches it.
    Clock *clock = nullptr;
    QString shown = kBaseline;
    // Applies to each answer separately. Tests raise it to hold a check open long enough to look
    // at the state in between, or to end the tunnel meanwhile.
    Duration delay{0};
};

// Takes the shared pointer by value, so the state outlives a wait even when the checker that asked
// is gone by then.
QCoro::Task<HttpResponse> echoAnswer(std::shared_ptr<EchoState> echo)
{
    if (echo->delay > Duration(0))
        co_await echo->clock->sleep(echo->delay);
    // The address is read after the wait, so an answer shows what holds when it arrives, not when
    // it was asked for. A stop during the delay therefore turns it into the baseline.
    HttpResponse r;
    r.status = 200;
    r.body = ("ip=" + echo->shown).toUtf8();
    co_return r;
}

// The sender ignores both the request and the cancel token: whatever the URL, the answer comes
// from the one shared state. World calls this twice, for its public IP checker and for the
// controller, and both see the same address change.
IpCheckEndpoints echoEndpoints(std::shared_ptr<EchoState> echo)
{
    IpCheckEndpoints e;
    e.literal = {QStringLiteral("https://127.0.0.1:9/trace-a"), QStringLiteral("https://127.0.0.1:9/trace-b")};
    e.hostname = {QStringLiteral("https://echo-a.test:9/"), QStringLiteral("https://echo-b.test:9/")};
    e.sender = [echo](HttpRequest, std::optional<CancelToken>) { return echoAnswer(echo); };
    return e;
}

// The order of the members matters. The clock, the echo, the inner engine and the kill switch come
// before the parts built on them, and the controller comes after its collaborators, so it is
// destroyed before they are. Several lambdas hold `this`, so a World must stay where it was built.
struct World {
    FakeClock clock;
    std::shared_ptr<EchoState> echo = std::make_shared<EchoState>();
    FakeEngine inner{clock};
    FakeKillSwitch ks;
    // Stopping the engine ends the tunnel for the echo as well. Without this a disproved or closed
    // tunnel's exit would still be shown during the next server's check.
    HelperSim engine{inner, ks, [this]() { echo->shown = kBaseline; }};
    FakeSupply supply;
    MetricsRecorder metrics{QStringLiteral("win"), std::make_shared<MetricsMemoryStore>(), clock};
    RecordingLossHooks loss;
    PublicIpChecker publicIp{echoEndpoints(echo), clock};
    // Null until make(), which lets a test first arrange what the controller finds: servers, a
    // catalogue, an open run or a tunnel already up.
    std::unique_ptr<VpnController> controller;
    // The exit each server's tunnel shows; servers not listed show the baseline.
    QMap<QString, QString> exitOf;
    // Declared after exitOf, so the listener is gone before the map it reads.
    Subscription tunnel;
    QStringList phases; // each phase the controller announced, once per change
    QList<std::pair<EngineRefusalKind, bool>> refusals;
    QStringList lostReports;
    QList<bool> killSwitchWishes;
    QList<bool> lanWishes;
    // Read through a lambda on each connect, so a test can close the gate after the controller was
    // made.
    bool allowed = true;

    World()
    {
        echo->clock = &clock;
        const auto de = country(QStringLiteral("DE"), QStringLiteral("Germany"), 5);
        const auto fr = country(QStringLiteral("FR"), QStringLiteral("France"), 3);
        api::ServerCatalog cat;
        cat.countries = {de, fr};
        api::QuickConnectPlan plan;
        plan.order = QStringLiteral("q7");
        // NL is in the plan but not in the catalogue, so a quick connect has to get past a country
        // without servers before it reaches DE.
        plan.countries = {QStringLiteral("NL"), QStringLiteral("DE")};
        plan.perCountry = 2;
        cat.quickConnect = plan;
        supply.cat = cat;
        // DE claims 5 servers but hands out three. The log's "5 servers in session" comes from the
        // claim, the end of a run from the list.
        for (int n = 1; n <= 3; ++n) {
            supply.servers[QStringLiteral("DE")] << answerFor(de, n, 5);
            supply.servers[QStringLiteral("FR")] << answerFor(fr, n, 3);
        }
        // Holds for each start that has no script of its own. queueStart replaces it for one
        // start, setDefaultStart for the starts that follow.
        inner.setDefaultStart(connectsAfter(1s));
        tunnel = onStageEvents(inner, [this](const EngineStateEvent &e) {
            if (e.stage != EngineStage::connected)
                return;
            static const QRegularExpression remote(QStringLiteral("remote (\\S+) "));
            echo->shown = exitOf.value(remote.match(inner.lastProfile()).captured(1), kBaseline);
        });
    }

    // `watcher` none: the hooks that note their calls.
    void make(bool withEngine = true, LossHooks *watcher = nullptr)
    {
        // Everything the controller sees is handed over here. Without an engine the kill switch is
        // left out as well, so both are null together.
        VpnController::Collaborators c;
        c.engine = withEngine ? &engine : nullptr;
        c.killSwitch = withEngine ? &ks : nullptr;
        c.servers = &supply;
        c.metrics = &metrics;
        c.lossWatcher = watcher ? watcher : &loss;
        c.publicIp = &publicIp;
        // The failover policy is what makes a country's run leave a disproved server for the next
        // one. refusalsDuringASessionAreReported later changes it to logOnly through
        // applyDebugOptions.
        c.options = EngineOptions(false, 25s, VerifyPolicy::failover, ProfileSettings(), false);
        c.ipCheckEndpoints = echoEndpoints(echo);
        c.connectAllowed = [this]() { return allowed; };
        c.clock = &clock;
        controller = std::make_unique<VpnController>(std::move(c));
        // The signal also fires when something other than the phase changed, so a name equal to
        // the last one is dropped. A list like connecting, connected, connecting, connected thus
        // shows real moves between phases and not the number of repaints.
        QObject::connect(controller.get(), &VpnController::changed, controller.get(), [this]() {
            const QString p = controller->phaseName();
            if (phases.isEmpty() || phases.last() != p)
                phases << p;
        });
        // The flag tells a refusal at the start (true) from one while a tunnel stands (false).
        controller->setReportRefusal([this](EngineRefusalKind k, bool atStart) { refusals << std::pair(k, atStart); });
        controller->setReportTunnelLost([this](const QString &stage) { lostReports << stage; });
        // The two wish callbacks stand where settings would be saved. Lists rather than single
        // values let a test see a wish that was saved and then put back.
        controller->setSaveKillSwitchWish([this](bool on) { killSwitchWishes << on; });
        controller->setSaveAllowLanWish([this](bool on) { lanWishes << on; });
    }

    // de() and fr() go by position in the catalogue, so a test that adds a country has to append
    // it.
    api::CountryInfo de() const { return supply.cat->countries.at(0); }
    api::CountryInfo fr() const { return supply.cat->countries.at(1); }

    // Moves the fake clock in steps until the task ends.
    template <class T> T drive(QCoro::Task<T> task, Duration limit = 600s)
    {
        // The shared future lets the loop ask whether the task has ended without awaiting it,
        // since nothing but this loop moves the clock.
        auto f = SharedFuture<T>::fromTask(std::move(task));
        Duration passed{0};
        while (!f.isReady()) {
            // The limit counts fake time: 600 s are 6000 steps of 100 ms. A task that never ends
            // therefore fails the test instead of hanging it. Readiness is checked first, so a
            // task that ends in the very last step still counts.
            if (passed >= limit)
                throw std::runtime_error("task did not finish on the fake clock");
            // Queued events run before the clock moves, so work they start can set its timers at
            // the present fake time and not a step late.
            QCoreApplication::processEvents();
            clock.advance(100ms);
            passed += 100ms;
        }
        // An error from the task is thrown again here, in the test's own call, instead of being
        // lost with the future.
        if (f.hasError())
            std::rethrow_exception(f.error());
        if constexpr (!std::is_void_v<T>)
            return f.value();
    }
    // For states in between, where no task is to be awaited. The time is rounded up to steps of
    // 100 ms, so 500 ms are five steps. The last thing done is a step of the clock: events queued
    // by it wait until the next pass() or drive().
    void pass(Duration d)
    {
        for (Duration passed{0}; passed < d; passed += 100ms) {
            QCoreApplication::processEvents();
            clock.advance(100ms);
        }
    }
    // Connects DE with the first server's tunnel showing kExit.
    void connectGermany()
    {
        // Only the first German server gets an exit of its own, so the tunnel is confirmed when
        // the supply hands out that one. A failure throws because QVERIFY would leave only this
        // helper and let the test go on.
        exitOf[hostOf(QStringLiteral("DE"), 1)] = kExit;
        const auto r = drive(controller->connectCountry(de()));
        if (!r || r->phase != ConnectorPhase::connected)
            throw std::runtime_error("Germany did not connect");
    }
};

// Comparing the dumped text makes QCOMPARE print both values on a mismatch. Both sides go through
// Json, so strings carry their quotes on both sides and null, numbers and booleans stay distinct
// from text.
QString js(const Json &j) { return QString::fromStdString(j.dump()); }

QStringList outcomesOf(const ConnectRun &run)
{
    QStringList out;
    for (const auto &a : run.attempts)
        out << a.outcome;
    return out;
}

// A run whose session the last app left running, and the helper's
// hello reporting its tunnel.
ConnectRun leaveTunnelRunning(World &w, bool ownProfile)
{
    // Call this before make(), so that the controller starts with the run already stored and the
    // tunnel already up.
    ConnectRun run;
    run.id = RunId{QStringLiteral("00112233aabbccdd")};
    // Lower case, while the adoption test expects the target DE, Germany. Adoption therefore has
    // to find the catalogue's entry whatever the case of the stored code.
    run.country = QStringLiteral("de");
    // The times lie in a plausible order: the run began 700 s ago, its session 600 s ago, and it
    // was last seen 10 s ago. The session has no end, which is what makes it an open one.
    run.startedAt = w.clock.now() - 700s;
    if (ownProfile)
        run.profile = QStringLiteral("a1b2c3d4e5f6");
    AttemptRecord attempt;
    attempt.server = QStringLiteral("udp://127.0.1.1:1194");
    attempt.hash = QStringLiteral("de1");
    attempt.attempt = 1;
    attempt.total = 5;
    attempt.outcome = QStringLiteral("working");
    attempt.country = QStringLiteral("de");
    run.attempts = {attempt};
    SessionRecord session;
    session.server = attempt.server;
    session.startedAt = w.clock.now() - 600s;
    session.lastSeenAt = w.clock.now() - 10s;
    run.session = session;
    w.metrics.replace(run, false);
    // World's own listener hears this too and sets the echo to the baseline, as exitOf is empty. A
    // test that wants another exit must set echo->shown after this call.
    w.inner.emitStage(EngineStage::connected);
    return run;
}

} // namespace

class TstVpnController : public QObject {
    Q_OBJECT
private slots:
    // Server 1 comes up but shows the baseline, so the verifier disproves it. The run stops that
    // tunnel, asks for server 2 and ends there. The checks follow one such run through the
    // controller, the metrics, the loss hooks and the JSON state.
    void connectsACountryPastADisprovedServer()
    {
        World w;
        w.make();
        w.exitOf[hostOf("DE", 2)] = kExit; // the first server's tunnel still shows the baseline
        LogCapture logs;
        const auto r = w.drive(w.controller->connectCountry(w.de()));

        QVERIFY(r.has_value());
        QCOMPARE(r->phase, ConnectorPhase::connected);
        // The phase turns to connected as soon as a tunnel stands, before its verdict. So the
        // disproved server shows up as one connected of its own, followed by a way back to
        // connecting.
        QCOMPARE(w.phases, QStringList({"connecting", "connected", "connecting", "connected"}));
        const QStringList lines = logs.messages("app.vpn");
        QCOMPARE(lines.first(), QStringLiteral("connect DE (5 servers in session), baseline to measure"));
        QVERIFY(lines.contains("tunnel left (disproved); verifier disproved it, trying the next server"));

        QCOMPARE(w.controller->phase(), VpnPhase::connected);
        QVERIFY(w.controller->verified());
        QVERIFY(!w.controller->verifying());
        QCOMPARE(w.controller->exitIp(), std::optional(kExit));
        QCOMPARE(w.controller->verifiedExitIp(), std::optional(kExit));
        // Counts the servers already left behind, here one. The `tried` of the result further down
        // counts the one in use as well and is 2.
        QCOMPARE(w.controller->triedCount(), 1);
        QVERIFY(w.controller->monitorSnapshot().has_value());
        QCOMPARE(w.publicIp.ip(), std::optional(kBaseline)); // the measured baseline is the IP outside

        // The recorder lists the newest run first; switchCountryWhileConnecting finds the older
        // one at index 1.
        const ConnectRun run = w.metrics.runs().front();
        QCOMPARE(run.country, QStringLiteral("DE"));
        QVERIFY(!run.baselineCached);
        QCOMPARE(run.result, std::optional<QString>("connected"));
        QCOMPARE(outcomesOf(run), QStringList({"ipUnchanged", "working"}));
        QVERIFY(run.session && !run.session->endedAt);
        QCOMPARE(run.session->server, QStringLiteral("udp://127.0.1.2:1194"));
        // Two tunnels came up but only one became a session, so the loss hooks hear of a single
        // connect.
        QCOMPARE(w.loss.calls(), QStringList({"onConnected"}));

        const Json state = w.controller->toJson();
        QCOMPARE(js(state["phase"]), js(Json("connected")));
        QCOMPARE(js(state["country"]), js(Json("DE")));
        QCOMPARE(js(state["verified"]), js(Json(true)));
        QCOMPARE(js(state["exit_ip"]), js(Json(kExit.toStdString())));
        QCOMPARE(js(state["kill_switch"]), js(Json(true)));
        QVERIFY(state.contains("tunnel"));
        const Json &result = state["result"];
        QCOMPARE(js(result["phase"]), js(Json("connected")));
        QCOMPARE(js(result["tried"]), js(Json(2)));
        QCOMPARE(js(result["server"]), js(Json("udp://127.0.1.2:1194")));
        QCOMPARE(js(result["verify"]["verdict"]), js(Json("confirmed")));
        // The first attempt keeps both views: `judged` is connected because its tunnel came up,
        // `outcome` is ipUnchanged because the exit check then disproved it.
        QCOMPARE(js(result["attempts"][0]["outcome"]), js(Json("ipUnchanged")));
        QCOMPARE(js(result["attempts"][0]["judged"]), js(Json("connected")));
        QCOMPARE(js(result["attempts"][1]["outcome"]), js(Json("working")));
    }

    // With one server and the index at 1, the first ask finds nothing. The ask with restart hands
    // out server 1, its start fails, and the third ask finds nothing again. This time the run ends
    // as exhausted instead of starting over.
    void countryUsedUpStartsOverOnce()
    {
        World w;
        w.make();
        w.supply.servers["DE"] = {answerFor(w.de(), 1, 1)};
        w.supply.next["DE"] = 1; // handed out earlier in this session
        // Each start goes back to disconnected without ever connecting, so every server tried
        // counts as failed.
        w.inner.setDefaultStart(stagesOf({EngineStage::connecting, EngineStage::disconnected}));
        LogCapture logs;
        const auto r = w.drive(w.controller->connectCountry(w.de()));
        QCOMPARE(r->phase, ConnectorPhase::exhausted);
        QCOMPARE(int(r->attempts.size()), 1);
        // Only the first three asks are compared. The single attempt checked above is what shows
        // that no second round took place.
        QCOMPARE(w.supply.asks.mid(0, 3), QStringList({"DE", "DE restart", "DE"}));
        QVERIFY(logs.contains("DE used up in this session; starting over"));
        QCOMPARE(w.controller->phase(), VpnPhase::finished);
        QVERIFY(!w.controller->running());
    }

    // Qt Test runs gateRefuses once for each row. A row names the state to arrange and the exact
    // warning, which has to tell the user's reason: an update, or which country is in the way.
    void gateRefuses_data()
    {
        QTest::addColumn<QString>("situation");
        QTest::addColumn<QString>("warning");
        QTest::newRow("update mandatory") << "mandatory" << "connect FR blocked: update mandatory";
        QTest::newRow("run under way") << "connecting" << "connect FR refused: connecting with Germany (disconnect first)";
        QTest::newRow("connected") << "connected" << "connect FR refused: connected with Germany (disconnect first)";
    }
    void gateRefuses()
    {
        QFETCH(QString, situation);
        QFETCH(QString, warning);
        World w;
        w.make();
        // Keeps the hanging first run alive during the refused connect and lets the end of the
        // test check that it was brought to its end.
        std::optional<SharedFuture<VpnController::OptionalResult>> first;
        if (situation == "mandatory") {
            w.allowed = false;
        } else if (situation == "connecting") {
            // The script stops at connecting and never reaches another stage, so the run is still
            // under way when the second connect comes.
            w.inner.setDefaultStart(stagesOf({EngineStage::connecting}));
            first = SharedFuture<VpnController::OptionalResult>::fromTask(w.controller->connectCountry(w.de()));
            w.pass(500ms);
        } else {
            w.connectGermany();
        }
        // Counted after the situation is arranged, so that only the refused connect could change
        // them. A refusal must neither open a run in the metrics nor start the engine.
        const int runs = int(w.metrics.runs().size());
        const int starts = w.inner.startCount();
        LogCapture logs;
        const auto r = w.drive(w.controller->connectCountry(w.fr()));
        QVERIFY(!r.has_value());
        QVERIFY2(logs.contains(warning), qPrintable(logs.messages("app.vpn").join('\n')));
        // The last record is the warning itself, so nothing was logged after the refusal.
        QCOMPARE(logs.records().back().level, LogLevel::warning);
        QCOMPARE(int(w.metrics.runs().size()), runs);
        QCOMPARE(w.inner.startCount(), starts);
        // In the mandatory row no connect got through, so there is no target to read. In the
        // others the refused FR must not have replaced DE.
        if (situation != "mandatory")
            QCOMPARE(w.controller->target()->code, QStringLiteral("DE"));
        // Disconnecting also ends a run that is still connecting; its future is ready by the time
        // the disconnect is done.
        if (first) {
            w.drive(w.controller->disconnect());
            QVERIFY(first->isReady());
        }
    }

    // With neither engine nor kill switch a country connect reports "unavailable" at the start, so
    // the user learns why nothing happens. No run is recorded in either case, and the JSON state
    // leaves the kill switch out instead of showing it as off.
    void withoutEngine()
    {
        World w;
        w.make(false);
        QVERIFY(!w.drive(w.controller->connectCountry(w.de())).has_value());
        QCOMPARE(w.refusals.size(), 1);
        QCOMPARE(w.refusals[0], std::pair(EngineRefusalKind::unavailable, true));
        ImportedProfile p;
        p.id = QStringLiteral("a1b2c3d4e5f6");
        p.name = QStringLiteral("Home");
        p.ovpn = profileFor("127.0.9.1");
        QVERIFY(!w.drive(w.controller->connectProfile(p, std::nullopt)).has_value());
        QCOMPARE(w.refusals.size(), 1); // nothing at all for own profiles
        QVERIFY(w.metrics.runs().empty());
        QCOMPARE(js(w.controller->toJson()["available"]), js(Json(false)));
        QVERIFY(!w.controller->toJson().contains("kill_switch"));
    }

    // A stored profile whose text has no usable remote is refused with a
    // message; nothing throws and no run starts.
    void profileWithoutRemoteIsRefused()
    {
        World w;
        w.make();
        LogCapture logs;
        ImportedProfile p;
        p.id = QStringLiteral("0a0b0c0d0e0f");
        p.name = QStringLiteral("Old router");
        // The word "remote" is there but no host follows it, so a check for the word alone would
        // let this profile through.
        p.ovpn = QStringLiteral("client\nremote\n<ca>\nx\n</ca>");
        QVERIFY(!w.drive(w.controller->connectProfile(p, std::nullopt)).has_value());
        QVERIFY(w.metrics.runs().empty());
        QCOMPARE(w.controller->phase(), VpnPhase::idle);
        QVERIFY(logs.contains(QStringLiteral("connect profile 0a0b0c0d0e0f: unusable profile")));
    }

    // cancel() only asks for the end. The run finishes later and its task then returns the result
    // with the caller's reason as the detail, which is why the test drives the task after the
    // call.
    void cancelEndsTheRun()
    {
        World w;
        w.make();
        w.inner.setDefaultStart(stagesOf({EngineStage::connecting}));
        auto run = SharedFuture<VpnController::OptionalResult>::fromTask(w.controller->connectCountry(w.de()));
        w.pass(2s);
        QVERIFY(w.controller->running());
        LogCapture logs;
        w.controller->cancel("cancel button");
        // The shared future gives out a task for a run that was started earlier, so drive() can
        // wait for its end like any other.
        const auto r = w.drive(run.task());
        QCOMPARE(r->phase, ConnectorPhase::cancelled);
        QCOMPARE(r->detail, std::optional<QString>("cancel button"));
        QVERIFY(logs.contains("cancel: cancel button"));
        QCOMPARE(w.controller->phase(), VpnPhase::finished);
        QVERIFY(!w.controller->running());
        QCOMPARE(w.metrics.runs().front().result, std::optional<QString>("cancelled"));
        QCOMPARE(js(w.controller->toJson()["result"]["phase"]), js(Json("cancelled")));

        logs.clear();
        w.controller->cancel("again"); // no run: nothing
        QVERIFY(logs.records().empty());
        // A finished run stays on show until it is dismissed; only then is the phase idle again
        // and the last result gone.
        w.controller->dismiss();
        QCOMPARE(w.controller->phase(), VpnPhase::idle);
        QVERIFY(!w.controller->lastResult());
    }

    // A stop that never answers must not leave the user stuck: the controller gives up on it and
    // stops a second time. Both stops together take 12000 ms on the fake clock, and the disconnect
    // ends as usual.
    void disconnectStopsTwiceWhenTheFirstStopHangs()
    {
        World w;
        w.make();
        w.connectGermany();
        const RunId id = *w.controller->runId();
        const int stops = w.engine.stopKeeps.size();
        w.inner.queueStopDuration(std::nullopt); // the first stop never answers
        LogCapture logs;
        w.drive(w.controller->disconnect());

        // Neither stop asks to keep the kill switch, since the user wanted the tunnel gone. In
        // HelperSim the first of them already releases it.
        QCOMPARE(w.engine.stopKeeps.mid(stops), QList<bool>({false, false}));
        const QStringList lines = logs.messages("app.vpn");
        QVERIFY2(lines.contains("tunnel down (disconnect) in 12000ms"), qPrintable(lines.join('\n')));
        QVERIFY(lines.contains("disconnected in 12000ms"));
        QCOMPARE(w.phases.mid(w.phases.size() - 2), QStringList({"disconnecting", "idle"}));
        QVERIFY(!w.controller->lastResult() && !w.controller->lastProgress());
        QVERIFY(!w.controller->monitorSnapshot());
        QVERIFY(!w.ks.active); // the user's stop releases the kill switch
        const auto run = w.metrics.find(id);
        // The end is recorded as the user's, which sets it apart from a lost tunnel in the metrics
        // and for the loss hooks.
        QCOMPARE(run->session->end, std::optional(SessionEnd::user));
        QVERIFY(w.loss.calls().contains("onUserEnd " + id.text));
        QCOMPARE(w.controller->target()->code, QStringLiteral("DE")); // kept for retry
        QCOMPARE(w.controller->runId(), std::optional(id));

        // Retry connects the same country again.
        const auto again = w.drive(w.controller->retry());
        QCOMPARE(again->phase, ConnectorPhase::connected);
        QCOMPARE(w.controller->target()->code, QStringLiteral("DE"));
    }

    // A switch during a run cancels the first run, waits for its end and then connects the new
    // country. Once connected a switch is an ordinary connect, so the gate refuses it.
    void switchCountryWhileConnecting()
    {
        World w;
        w.make();
        w.exitOf[hostOf("FR", 1)] = kExit;
        // Queued for one start only: Germany hangs at connecting, while France uses the default
        // script and is up after a second.
        w.inner.queueStart(stagesOf({EngineStage::connecting}));
        auto first = SharedFuture<VpnController::OptionalResult>::fromTask(w.controller->connectCountry(w.de()));
        w.pass(2s);

        // The same country again does nothing.
        QVERIFY(!w.drive(w.controller->switchCountry(w.de())).has_value());
        QCOMPARE(int(w.metrics.runs().size()), 1);

        LogCapture logs;
        const auto r = w.drive(w.controller->switchCountry(w.fr()));
        QVERIFY(logs.contains("switch DE → FR while connecting"));
        QVERIFY(logs.contains("cancel: switched to FR"));
        // The first run has ended by the time the switch returns, so the two never drive the
        // engine side by side.
        QVERIFY(first.isReady());
        QCOMPARE(first.value()->phase, ConnectorPhase::cancelled);
        QCOMPARE(first.value()->detail, std::optional<QString>("switched to FR"));
        QCOMPARE(r->phase, ConnectorPhase::connected);
        QCOMPARE(w.controller->target()->code, QStringLiteral("FR"));
        QCOMPARE(w.controller->phase(), VpnPhase::connected);
        QCOMPARE(int(w.metrics.runs().size()), 2);
        QCOMPARE(w.metrics.runs().at(1).result, std::optional<QString>("cancelled"));

        // While connected the gate decides.
        logs.clear();
        QVERIFY(!w.drive(w.controller->switchCountry(w.de())).has_value());
        QVERIFY(logs.contains("connect DE refused: connected with France (disconnect first)"));
    }

    // After a loss the block has to stay up, or traffic would leave outside the tunnel unnoticed.
    // The controller sets `keep` before its stops, clears it after the last one and sends a
    // release only when the user dismisses the loss.
    void tunnelLossKeepsTheKillSwitchUntilDismissed()
    {
        World w;
        w.make();
        w.connectGermany();
        const RunId id = *w.controller->runId();
        QVERIFY(w.ks.active);
        const Instant connectedAt = *w.controller->lastProgress()->connectedAt;
        // Part of the time since the connect has already passed, so the clock is moved by the rest
        // only. If it stood 2 s after the connect it would move by 93 s, and the log says exactly
        // 95s either way.
        w.clock.advance(connectedAt + 95s - w.clock.now());
        const int stops = w.engine.stopKeeps.size();
        w.inner.queueStopDuration(std::nullopt); // the first stop of the teardown hangs

        LogCapture logs;
        // Handled within this call: the report, the metrics and the first stop of the teardown are
        // all there before any time passes.
        w.inner.emitStage(EngineStage::disconnected);
        QVERIFY(logs.contains("tunnel lost (disconnected) after 95s"));
        QCOMPARE(w.controller->lostStage(), std::optional<QString>("disconnected"));
        QCOMPARE(w.lostReports, QStringList({"disconnected"}));
        QCOMPARE(w.metrics.find(id)->session->end, std::optional(SessionEnd::lost));
        QVERIFY(w.loss.calls().contains("onTunnelLost " + id.text));
        QCOMPARE(w.engine.stopKeeps.mid(stops), QList<bool>({true}));

        w.pass(13s); // the first stop times out; the second carries the wish too
        QCOMPARE(w.engine.stopKeeps.mid(stops), QList<bool>({true, true}));
        QVERIFY(logs.contains("tunnel down (tunnel lost) in 12000ms"));
        QCOMPARE(w.controller->phase(), VpnPhase::finished);
        QVERIFY(!w.ks.keep); // the next stops release again
        QVERIFY(w.ks.active);
        QVERIFY(w.controller->killSwitchBlocking());
        // No release and no setting was sent. The block stands only because both stops carried the
        // wish to keep it.
        QVERIFY(w.ks.requests.isEmpty());
        QCOMPARE(js(w.controller->toJson()["lost"]), js(Json("disconnected")));

        // A classifier verdict for the lost session is shown; it does not dismiss.
        w.loss.deliver(id, EndVerdict{SessionCause::engineExit, SeenWhen::live});
        QCOMPARE(w.controller->lostCause(), std::optional(SessionCause::engineExit));
        QCOMPARE(w.controller->phase(), VpnPhase::finished);
        QCOMPARE(js(w.controller->toJson()["last_cause"]["cause"]), js(Json("engineExit")));

        w.controller->dismiss();
        QCOMPARE(w.controller->phase(), VpnPhase::idle);
        // The release is sent by the dismissal, and with it the block is gone.
        QCOMPARE(w.ks.requests, QStringList({"release"}));
        QVERIFY(!w.controller->killSwitchBlocking());
        QVERIFY(!w.controller->lostStage());
    }

    // The helper goes away (a crash) with the kill switch on: shown as a lost
    // tunnel, and while the engine waits to ask the returning helper for the
    // kill switch again, the user's dismissal ends that wish as a release
    // would.
    void aHelperThatWentAwayIsShownAsALossAndDismissedLikeOne()
    {
        World w;
        w.make();
        w.connectGermany();
        const int stops = w.engine.stopKeeps.size();
        StageInfo closed;
        closed.connectionClosed = true;
        // Set before the stage event, as the controller meets it when the helper is gone: the
        // block is down for now but is to come back. The event then only says that the connection
        // closed.
        w.ks.restoring = true;
        w.ks.setActive(false);
        w.inner.emitStage(EngineStage::disconnected, QString(), closed);
        w.pass(1s);
        QCOMPARE(w.controller->phase(), VpnPhase::finished);
        QCOMPARE(w.controller->lostStage(), std::optional<QString>("disconnected"));
        QCOMPARE(w.engine.stopKeeps.mid(stops), QList<bool>({true}));
        w.controller->dismiss();
        // The block is already down here, so the release is sent for the sake of the pending wish.
        // Without it the kill switch could come back after the user has dismissed the loss.
        QCOMPARE(w.ks.requests, QStringList({"release"}));
        QVERIFY(!w.ks.restoring);
    }

    // Two parties stop the engine here: the run, which is cancelled by the loss, and the teardown
    // of the lost tunnel. If either stop came without `keep`, HelperSim would release the block.
    void lossDuringVerificationKeepsTheKillSwitchForTheRunsOwnStop()
    {
        World w;
        w.make();
        w.exitOf[hostOf("DE", 1)] = kExit;
        w.publicIp.takeBaseline(kBaseline); // no baseline check: the echo below answers slowly
        w.echo->delay = 60s;
        auto run = SharedFuture<VpnController::OptionalResult>::fromTask(w.controller->connectCountry(w.de()));
        w.pass(3s);
        // The connector is still verifying while the controller already counts as connected, so an
        // event now has to be treated as the loss of a tunnel and not as a failed attempt.
        QCOMPARE(w.controller->lastProgress()->phase, ConnectorPhase::verifying);
        QCOMPARE(w.controller->phase(), VpnPhase::connected);
        const int stops = w.engine.stopKeeps.size();
        const int phasesBefore = w.phases.size();

        // The queue is used up in the order of the stops: the run's own stop answers at once, the
        // teardown's first one never does.
        w.inner.queueStopDuration(Duration(0));   // the run's own stop
        w.inner.queueStopDuration(std::nullopt); // the teardown's first stop hangs
        w.inner.emitStage(EngineStage::disconnected);
        w.pass(1s);
        QVERIFY(run.isReady());
        // The cancelled run does not end the phase while the teardown runs:
        // no new connect may start beside the stop.
        QCOMPARE(w.controller->phase(), VpnPhase::connected);
        QVERIFY(!w.controller->mayStart("FR"));
        // The hanging stop is given up in this time and a second one follows, which makes three
        // stops with the run's own.
        w.pass(12s);
        QCOMPARE(run.value()->phase, ConnectorPhase::cancelled);
        QCOMPARE(run.value()->detail, std::optional<QString>("tunnel lost"));
        // The run's own stop and the teardown's stop both keep it.
        QCOMPARE(w.engine.stopKeeps.size() - stops, 3);
        for (bool keep : w.engine.stopKeeps.mid(stops))
            QVERIFY(keep);
        QVERIFY(w.ks.active);
        QCOMPARE(w.controller->phase(), VpnPhase::finished);
        // Straight from connected to finished, once the engine is down.
        QCOMPARE(w.phases.mid(phasesBefore), QStringList({"finished"}));
    }

    void theLossWatcherHearsTheStagesOfTheTeardown()
    {
        // The real watcher and classifier: on a loss the watcher subscribes
        // to the engine before the controller stops it, so the statuses of
        // that stop (here: the helper's connection closing) reach the
        // classification; and the verdict is kept before the controller is
        // told, so its repaint already reads the cause.
        World w;
        SessionEndClassifier classifier(w.metrics, EnginePlatform::windows, SessionEndClassifier::kCollectWindow, w.clock);
        LossWatcher watcher(classifier, w.metrics, {}, w.clock);
        w.make(true, &watcher);
        w.connectGermany();
        const RunId id = *w.controller->runId();
        QList<std::optional<SessionCause>> seenByRepaints;
        QObject::connect(w.controller.get(), &VpnController::changed, w.controller.get(),
                         [&] { seenByRepaints << w.controller->lostCause(); });
        // The stop itself reports the closed connection, while the loss below only carries the
        // reason "ping-restart". The cause helperGone can therefore come only from a stage of the
        // teardown, which shows that the watcher was listening by then.
        StageInfo closed;
        closed.connectionClosed = true;
        w.inner.setStopSteps({FakeStep::stage(0ms, EngineStage::disconnected, QString(), closed)});

        StageInfo reason;
        reason.reason = QStringLiteral("ping-restart");
        w.inner.emitStage(EngineStage::disconnecting, QString(), reason);
        // Leaves time for the teardown and for the classifier to collect the stages and give its
        // verdict.
        w.pass(4s);

        QCOMPARE(w.controller->phase(), VpnPhase::finished);
        const auto run = *w.metrics.find(id);
        QCOMPARE(run.session->end, std::optional(SessionEnd::lost));
        QCOMPARE(run.session->cause, std::optional(SessionCause::helperGone));
        QCOMPARE(w.controller->lostCause(), std::optional(SessionCause::helperGone));
        QVERIFY(seenByRepaints.contains(std::optional(SessionCause::helperGone)));
        QCOMPARE(js(w.controller->toJson()["last_cause"]), js(Json{{"end", "lost"}, {"cause", "helperGone"}, {"seen", "live"}}));

        // A user's disconnect of the next session is classified as the app's own end.
        w.controller->dismiss();
        w.connectGermany();
        const RunId next = *w.controller->runId();
        w.drive(w.controller->disconnect());
        w.pass(1s);
        QCOMPARE(w.metrics.find(next)->session->cause, std::optional(SessionCause::app));
        QCOMPARE(watcher.causeOf(next), std::optional(SessionCause::app));
    }

    // The counterpart of the engineExit verdict above: when the user ended the tunnel from the
    // notification, there is nothing to tell him, so the loss is dismissed without a call to
    // dismiss(). The stage `error` counts as a loss just as `disconnected` does.
    void notificationVerdictDismissesALoss()
    {
        World w;
        w.make();
        w.connectGermany();
        const RunId id = *w.controller->runId();
        w.inner.emitStage(EngineStage::error);
        w.pass(1s);
        QCOMPARE(w.controller->phase(), VpnPhase::finished);
        w.loss.deliver(id, EndVerdict{SessionCause::notification, SeenWhen::live});
        QCOMPARE(w.controller->phase(), VpnPhase::idle);
    }

    // The stored session names the server 127.0.1.1. An exit equal to it confirms the tunnel;
    // another exit leaves it adopted but not verified. An own profile is not adopted even when the
    // exit would fit.
    void adoptsATunnelLeftRunning_data()
    {
        QTest::addColumn<bool>("ownProfile");
        QTest::addColumn<QString>("exitShown");
        QTest::addColumn<bool>("adopted");
        QTest::addColumn<bool>("verified");
        QTest::newRow("exit is the server") << false << "127.0.1.1" << true << true;
        QTest::newRow("exit elsewhere") << false << "203.0.113.99" << true << false;
        QTest::newRow("own profile") << true << "127.0.1.1" << false << false;
    }
    void adoptsATunnelLeftRunning()
    {
        QFETCH(bool, ownProfile);
        QFETCH(QString, exitShown);
        QFETCH(bool, adopted);
        QFETCH(bool, verified);
        World w;
        // The tunnel comes first, then the echo, then the controller: leaving the tunnel running
        // resets the echo, and the controller has to find both in place.
        const ConnectRun run = leaveTunnelRunning(w, ownProfile);
        const SessionRecord session = *run.session;
        w.echo->shown = exitShown;
        // Keeps the exit check open, so the state between the adoption and the verdict can be
        // looked at.
        w.echo->delay = 1s;

        LogCapture logs;
        w.make();
        QCOMPARE(w.controller->adoptRunningTunnel(), adopted);
        if (!adopted) {
            QCOMPARE(w.controller->phase(), VpnPhase::idle);
            // The open session must not stay open in the metrics when nobody watches its tunnel,
            // so it is closed. The loss hooks hear onStart in place of onConnected.
            QVERIFY(logs.contains("metrics: 1 open sessions closed (tunnel not adopted)"));
            QCOMPARE(w.loss.calls(), QStringList({"onStart"}));
            QVERIFY(!w.metrics.openRun());
            return;
        }
        QCOMPARE(w.controller->phase(), VpnPhase::connected);
        QCOMPARE(w.controller->target()->code, QStringLiteral("DE"));
        QCOMPARE(w.controller->target()->name, QStringLiteral("Germany"));
        QCOMPARE(w.controller->runId(), std::optional(run.id));
        QVERIFY(w.controller->adopted());
        QVERIFY(w.controller->verifying());
        QVERIFY(!w.controller->verified());
        QVERIFY(logs.contains("adopted the tunnel left running: DE since " + toIso8601(session.startedAt)));
        QCOMPARE(w.loss.calls(), QStringList({"onConnected"}));
        QVERIFY(w.controller->toJson().contains("tunnel"));

        w.pass(2s);
        QVERIFY(!w.controller->adoptedChecking());
        QCOMPARE(w.controller->verified(), verified);
        QVERIFY(!w.controller->verifying());
        QCOMPARE(w.controller->exitIp(), std::optional(exitShown));
        QVERIFY(logs.contains(verified ? "adopted tunnel: exit is the server" : "adopted tunnel: exit not confirmed"));

        // The adopted session ends like any other.
        w.drive(w.controller->disconnect());
        QCOMPARE(w.metrics.find(run.id)->session->end, std::optional(SessionEnd::user));
        QVERIFY(!w.controller->adopted());
    }

    void anAdoptedExitCheckOutlivingItsControllerTouchesNothing()
    {
        // The program quitting (or a test composing afresh) drops the
        // controller while the adopted tunnel's exit check still waits.
        World w;
        leaveTunnelRunning(w, false);
        w.echo->shown = QStringLiteral("127.0.1.1");
        w.echo->delay = 1s;
        w.make();
        QVERIFY(w.controller->adoptRunningTunnel());
        QVERIFY(w.controller->adoptedChecking());
        // The check is still waiting for its answer here. Nothing is compared afterwards: an
        // answer that reached into the destroyed controller would show as a crash or in a memory
        // checker.
        w.controller.reset();
        w.pass(2s); // the check's answer arrives with no controller to tell
    }

    // The user chose this one server, so there is no other to go on to. The verdict ipUnchanged is
    // kept in the attempt, but the run still ends as connected after a single start.
    void ownProfileVerdictIsOnlyLogged()
    {
        World w;
        w.make();
        ImportedProfile p;
        p.id = QStringLiteral("a1b2c3d4e5f6");
        p.name = QStringLiteral("Home router");
        p.ovpn = profileFor("127.0.9.1", "auth-user-pass\n");
        const VpnCredentials login{QStringLiteral("alice"), QStringLiteral("secret")};
        LogCapture logs;
        const auto r = w.drive(w.controller->connectProfile(p, login)); // its tunnel shows the baseline

        QCOMPARE(r->phase, ConnectorPhase::connected);
        QCOMPARE(int(r->attempts.size()), 1);
        const ServerCandidate &c = r->attempts.front().candidate;
        QCOMPARE(c.hash, QStringLiteral("profile:a1b2c3d4e5f6"));
        QCOMPARE(c.country, QStringLiteral("custom"));
        QCOMPARE(c.label, std::optional<QString>("Home router"));
        QCOMPARE(c.endpoint, QStringLiteral("127.0.9.1:1194"));
        QCOMPARE(r->attempt->verify->verdict, VerifyVerdict::ipUnchanged);
        QCOMPARE(w.inner.startCount(), 1);
        QCOMPARE(w.inner.lastLabel(), QStringLiteral("Home router"));
        QCOMPARE(w.inner.lastCredentials(), std::optional(login));
        QCOMPARE(w.inner.lastProfile(), p.ovpn); // neither rewritten nor probed
        QVERIFY(logs.contains("connect profile a1b2c3d4e5f6 (udp), baseline to measure"));

        QCOMPARE(w.controller->phase(), VpnPhase::connected);
        // Connected but never verified: the tunnel showed the baseline, and for an own profile
        // verifying() still holds after the run has ended.
        QVERIFY(!w.controller->verified());
        QVERIFY(w.controller->verifying());
        const ConnectRun run = w.metrics.runs().front();
        QCOMPARE(run.country, QStringLiteral("custom"));
        QCOMPARE(run.profile, std::optional<QString>("a1b2c3d4e5f6"));
        const Json state = w.controller->toJson();
        // The metrics file the run under "custom", but the state shows no country and names the
        // profile instead.
        QCOMPARE(js(state["country"]), js(Json(nullptr)));
        QCOMPARE(js(state["profile"]), js((Json{{"id", "a1b2c3d4e5f6"}, {"name", "Home router"}})));

        // A loss of an own profile's tunnel is not counted.
        w.inner.emitStage(EngineStage::disconnected);
        w.pass(1s);
        QCOMPARE(w.controller->phase(), VpnPhase::finished);
        QVERIFY(w.lostReports.isEmpty());
    }

    // Both rows end alike, with NL left after 0 servers and DE after 2. They differ in how NL
    // drops out: it is missing from the catalogue, or it is listed and the API answers 404, which
    // adds a line to the log.
    void quickConnectWalksThePlan_data()
    {
        QTest::addColumn<bool>("nlInCatalogue");
        QTest::addColumn<QStringList>("expected");
        QTest::newRow("not in the catalogue")
            << false << QStringList({"quick: leaving NL after 0 servers", "quick: leaving DE after 2 servers"});
        QTest::newRow("404 from the API")
            << true << QStringList({"quick: NL not in this session; next country", "quick: leaving NL after 0 servers",
                                    "quick: leaving DE after 2 servers"});
    }
    void quickConnectWalksThePlan()
    {
        QFETCH(bool, nlInCatalogue);
        QFETCH(QStringList, expected);
        World w;
        if (nlInCatalogue) {
            w.supply.cat->countries << country("NL", "Netherlands", 4);
            w.supply.missing << "NL";
        }
        w.make();
        // Every start fails, so the limits of the plan end the run: DE has three servers, but the
        // plan allows two for each country, which makes two attempts in all.
        w.inner.setDefaultStart(stagesOf({EngineStage::connecting, EngineStage::disconnected}));
        const auto plan = w.controller->quickTarget();
        QVERIFY(plan.has_value());
        QCOMPARE(w.controller->quickCountriesInSession(),
                 nlInCatalogue ? QStringList({"NL", "DE"}) : QStringList({"DE"}));
        LogCapture logs;
        const auto r = w.drive(w.controller->quickConnect(*plan));

        QCOMPARE(r->phase, ConnectorPhase::exhausted);
        QCOMPARE(int(r->attempts.size()), 2);
        QStringList quickLines;
        for (const auto &line : logs.messages("app.vpn"))
            if (line.startsWith("quick: "))
                quickLines << line;
        QCOMPARE(quickLines, expected);
        QVERIFY(logs.contains("connect quick q7 NL,DE (2 each), baseline to measure"));
        // The target follows the walk and stays at the last country tried, while the metrics keep
        // the whole plan, NL included.
        QCOMPARE(w.controller->target()->code, QStringLiteral("DE"));
        QCOMPARE(w.controller->phase(), VpnPhase::finished);
        const ConnectRun run = w.metrics.runs().front();
        QCOMPARE(run.quickOrder, std::optional<QString>("q7"));
        QCOMPARE(run.quickCountries, QStringList({"NL", "DE"}));
        QCOMPARE(run.quickPerCountry, 2);
        const Json state = w.controller->toJson();
        QCOMPARE(js(state["quick"]), js((Json{{"order", "q7"}, {"countries", {"NL", "DE"}}})));
    }

    // The run is filed under the country that connected, not under the first one of the plan.
    void quickConnectSkipsToTheServerThatWorks()
    {
        World w;
        w.make();
        w.exitOf[hostOf("DE", 1)] = kExit;
        const auto r = w.drive(w.controller->quickConnect(*w.controller->quickTarget()));
        QCOMPARE(r->phase, ConnectorPhase::connected);
        QCOMPARE(w.metrics.runs().front().country, QStringLiteral("DE"));
        QVERIFY(w.controller->verified());
    }

    void refusalsDuringASessionAreReported()
    {
        World w;
        w.make();
        const EngineRefusal refusal{EngineRefusalKind::adapter, QStringLiteral("adapter gone")};
        // Sent from HelperSim, the engine the controller was given, and not from the inner one.
        emit w.engine.refusals(refusal); // no tunnel: not reported
        QVERIFY(w.refusals.isEmpty());
        w.connectGermany();
        emit w.engine.refusals(refusal);
        QCOMPARE(w.refusals.size(), 1);
        QCOMPARE(w.refusals[0], std::pair(EngineRefusalKind::adapter, false));
        // The debug options wait until nothing runs.
        QVERIFY(!w.controller->applyDebugOptions(VerifyPolicy::logOnly, 5));
        w.drive(w.controller->disconnect());
        LogCapture logs;
        QVERIFY(w.controller->applyDebugOptions(VerifyPolicy::logOnly, 5));
        QVERIFY(logs.contains("debug options: verify=logOnly batch=5"));
        QCOMPARE(w.controller->engineOptions().verify(), VerifyPolicy::logOnly);
        // The options exist in the controller and in its attempt runner. Both have to change, or
        // the next run would still follow the old policy.
        QCOMPARE(w.controller->attemptRunner().options().verify(), VerifyPolicy::logOnly);
    }

    void killSwitchAndLocalNetworkWishes()
    {
        World w;
        w.make();
        LogCapture logs;
        w.controller->setKillSwitch(true); // already wanted
        w.drive(w.controller->setAllowLan(false)); // already blocked
        QVERIFY(logs.records().empty());
        QVERIFY(w.killSwitchWishes.isEmpty() && w.lanWishes.isEmpty() && w.ks.requests.isEmpty());

        // A block standing with no tunnel up. Turning the wish off then has to release it at once,
        // since no stop will follow to do it.
        w.ks.setActive(true);
        w.controller->setKillSwitch(false);
        QVERIFY(!w.ks.wanted);
        QCOMPARE(w.killSwitchWishes, QList<bool>({false}));
        QVERIFY(logs.contains("kill switch disabled by the user"));
        QCOMPARE(w.ks.requests, QStringList({"release"}));

        w.controller->setKillSwitch(true); // sends nothing: the next start carries it
        QCOMPARE(w.ks.requests, QStringList({"release"}));
        QVERIFY(logs.contains("kill switch enabled by the user"));

        QVERIFY(w.drive(w.controller->setAllowLan(true)));
        QCOMPARE(w.lanWishes, QList<bool>({true}));
        QCOMPARE(w.ks.requests.last(), QStringLiteral("settings allow_lan=true"));
        QVERIFY(logs.contains("local network allowed by the user"));
    }

    // A change the helper refuses is undone: the wish and the stored value
    // return to the previous setting and the caller hears of it.
    void refusedLocalNetworkChangeIsUndone()
    {
        World w;
        w.make();
        w.ks.refuseLan = true;
        int changes = 0;
        QObject::connect(w.controller.get(), &VpnController::changed, [&]() { ++changes; });
        // The wish is saved first and the helper asked afterwards. On the refusal false is saved
        // again, which gives the two entries in lanWishes and the two repaints, one for the change
        // and one for its undoing.
        QVERIFY(!w.drive(w.controller->setAllowLan(true)));
        QCOMPARE(w.ks.requests, QStringList({"settings allow_lan=true"}));
        QVERIFY(!w.ks.allowLan());
        QCOMPARE(w.lanWishes, QList<bool>({true, false}));
        QCOMPARE(changes, 2);
    }

    void stateBeforeAnyRun()
    {
        World w;
        w.make();
        Json state = w.controller->toJson();
        QVERIFY(state.contains("public_ip"));
        // Taken out so that the rest can be compared as exact text, which fixes the order of the
        // keys as well as their values.
        state.erase("public_ip");
        QCOMPARE(toJsonText(state), QStringLiteral("{\"available\":true,\"phase\":\"idle\",\"country\":null,"
                                                   "\"running\":false,\"verified\":false,\"exit_ip\":null,"
                                                   "\"kill_switch\":false}"));
        QCOMPARE(w.controller->stateLabel(), QStringLiteral("idle"));
        QVERIFY(!w.controller->busy());
    }

    void importedProfileJson()
    {
        ImportedProfile p;
        p.id = QStringLiteral("a1b2c3d4e5f6");
        p.name = QStringLiteral("Home");
        p.ovpn = profileFor("127.0.9.1");
        // The odd 123 ms at the end would be lost if the time were stored in whole seconds, and
        // the comparison after the round trip would then fail.
        p.addedAt = Instant::fromMillis(1'767'225'600'123);
        p.source = ProfileSource::link;
        p.fileName = QStringLiteral("home.ovpn");
        p.username = QStringLiteral("alice");
        p.removed = {QStringLiteral("up /etc/evil.sh")};
        const Json j = p.toJson();
        // Collected in the order of the object, so the test fixes the order of the keys in the
        // stored text too.
        std::vector<std::string> keys;
        for (const auto &[k, v] : j.items())
            keys.push_back(k);
        QCOMPARE(keys, (std::vector<std::string>{"id", "name", "ovpn", "added_at", "source", "file_name", "username",
                                                 "removed"}));
        QVERIFY(ImportedProfile::fromJson(j) == p);

        Json unknownSource = j;
        // A source this program does not know is read as `file` and the profile stays usable. A
        // missing text further down is different: without "ovpn" there is nothing to connect with,
        // so reading it throws.
        unknownSource["source"] = "carrier-pigeon";
        QVERIFY(ImportedProfile::fromJson(unknownSource).source == ProfileSource::file);
        // A user name can be changed but never cleared through copyWith.
        QCOMPARE(p.copyWith(std::nullopt, std::nullopt).username, std::optional<QString>("alice"));
        Json broken = j;
        broken.erase("ovpn");
        QVERIFY_THROWS_EXCEPTION(FormatError, ImportedProfile::fromJson(broken));
    }
};

// Runs the tests under a QCoreApplication, without a GUI. drive() and pass() need that application
// to process their events.
QTEST_GUILESS_MAIN(TstVpnController)
#include "tst_vpn_controller.moc"
