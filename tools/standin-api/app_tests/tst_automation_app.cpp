// The whole app driven through its automation server, as a script would: the
// composition root against a stand-in API on loopback (no helper service),
// the token taken from the connection file. What the routes answer over the
// real services: state, consent, the country list, the connect gates, the
// settings without a helper, screens and the bypass check.

#include "../tests/fakes/standin_world.h"

#include <app/composition_root.h>
#include <core/translations.h>

#include <automation_client.h>
#include <test_support.h>

#include <QQmlApplicationEngine>
#include <QTemporaryDir>
#include <QtTest>

using namespace lumaris;
using namespace lumaris::app;
using namespace lumaris::standin::testing;
using lumaris::testing::AutomationClient;
using lumaris::testing::HttpReply;
using lumaris::testing::runTask;
using lumaris::testing::waitUntil;

// The slots run in the order they are declared and share one running app, so the order matters:
// consent given in consentAndCountries() is what lets the later slots tap a country. A slot run
// alone may fail for that reason.
class TestAutomationApp : public QObject {
    Q_OBJECT

    std::unique_ptr<StandinWorld> m_world;
    QTemporaryDir m_home;
    std::unique_ptr<StartupState> m_state;
    // Empty until the server is up, because the client is built from the connection file that the
    // server writes.
    std::optional<AutomationClient> m_client;

    QString folder() const { return m_home.filePath(QStringLiteral("run")); }

    // POST /action, answering the status and the JSON.
    std::pair<int, Json> act(const Json &body, int limitMs = 15000)
    {
        const HttpReply r = m_client->action(body, limitMs);
        // An empty body becomes a null Json instead of going to the parser, so a caller can still
        // compare the status.
        return {r.status, r.body.isEmpty() ? Json() : r.json()};
    }

private slots:
    void initTestCase()
    {
        m_world = std::make_unique<StandinWorld>(1);
        m_state = std::make_unique<StartupState>();
        m_state->engine = std::make_unique<QQmlApplicationEngine>();
        m_state->translations = std::make_unique<Translations>();
        runTask(m_state->translations->initialise(QLocale(QStringLiteral("en"))));
        ComposeOptions options;
        options.preferencesFile = m_home.filePath(QStringLiteral("preferences.ini"));
        options.baseServers = m_world->urls;
        // The helper is looked for on a port where nobody listens. The expectations in
        // connectGatesWithoutHelper() rest on this.
        options.helper.port = deadUrl().port();
        options.automation = AutomationPlace{0, folder()};
        runTask(composeApp(*m_state, std::move(options)));
        // A skip in initTestCase() skips the test slots as well, so none of them meets an empty
        // m_client.
        if (!m_state->automation)
            QSKIP("this build has no automation server");
        m_client = AutomationClient::fromFile(folder() + QStringLiteral("/automation.json"));
        // The file must describe this very process, not an app left running elsewhere.
        QCOMPARE(m_client->pid(), QCoreApplication::applicationPid());
    }

    void cleanupTestCase()
    {
        // The client goes first, then the state that owns the server. The check below needs the
        // server already destroyed.
        m_client.reset();
        m_state.reset();
        // The connection file goes with the server.
        QVERIFY(!QFileInfo::exists(folder() + QStringLiteral("/automation.json")));
    }

    void beforeConsent()
    {
        const Json health = m_client->get("/health").json();
        QCOMPARE(jsonString(health["mode"]), QStringLiteral("dev"));
        const Json state = m_client->get("/state").json();
        QStringList keys;
        for (const auto &[key, value] : state.items())
            keys << QString::fromStdString(key);
        // Both the names and their order are compared, so a new top-level key in /state has to be
        // added here too.
        QCOMPARE(keys, QStringList({"phase", "filter", "error", "session", "vpn", "process", "prefs", "update", "consent",
                                    "device", "stats", "profiles", "diagnostics", "usage", "countries", "sections"}));
        QVERIFY(state["session"].is_null());
        // QCOMPARE wants the same type on both sides, hence the Json(false) around a plain bool.
        QCOMPARE(state["consent"]["accepted"], Json(false));
        QVERIFY(state["process"]["rss_mb"].get<double>() > 0);
        // Nothing is in the list before consent.
        const auto [status, answer] = act(Json{{"action", "tap_country"}, {"country", "de"}});
        // The request says "de" and the error says DE: the code is put in upper case before it is
        // looked up.
        QCOMPARE(status, 400);
        QCOMPARE(jsonString(answer["error"]), QStringLiteral("bad request: country DE is not in the list"));
        QCOMPARE(toJsonBytes(m_client->get("/reports").json()), QByteArray(R"({"reports":[]})"));
    }

    void consentAndCountries()
    {
        const auto [status, answer] = act(Json{{"action", "accept_consent"}});
        QCOMPARE(status, 200);
        QCOMPARE(answer["consent"]["accepted"], Json(true));
        // The answer to accept_consent does not wait for the country list, so the phase is polled
        // for up to 20 s.
        QVERIFY(waitUntil([&] { return m_client->get("/state").json()["phase"] == "ready"; }, 20000));
        const Json state = m_client->get("/state").json();
        QCOMPARE(state["session"]["source"], Json("network"));
        QVERIFY(!state["countries"].empty());
        QVERIFY(!state["sections"].empty());

        const auto [searched, found] = act(Json{{"action", "search"}, {"query", "germ"}});
        QCOMPARE(searched, 200);
        QCOMPARE(jsonString(found["state"]["filter"]), QStringLiteral("germ"));
        QCOMPARE(found["state"]["countries"].size(), size_t(1));
        // The filter belongs to the app's state and outlives the request, so it is set again
        // before the later steps.
        act(Json{{"action", "search"}, {"query", ""}});

        // The favourite goes in before the sort is refused.
        const auto [refused, why] = act(Json{{"action", "prefs"}, {"favorite", "de"}, {"sort", "x"}});
        QCOMPARE(refused, 400);
        QCOMPARE(jsonString(why["error"]), QStringLiteral("bad request: unknown sort x"));
        // This request names just a group, so the DE in its answer must have been stored by the
        // refused request above.
        const Json prefs = act(Json{{"action", "prefs"}, {"group", "continent"}}).second["prefs"];
        QCOMPARE(prefs["favorites"], Json::array({"DE"}));
        QCOMPARE(prefs["group"], Json("continent"));
        QCOMPARE(m_client->get("/state").json()["sections"][0]["id"], Json("favorites"));
    }

    void connectGatesWithoutHelper()
    {
        // No helper: the tap starts, without an engine to connect with.
        QVERIFY(waitUntil([&] { return act(Json{{"action", "tap_country"}, {"country", "de"}}).first == 200; }, 10000));
        const auto [quick, plan] = act(Json{{"action", "quick_connect"}});
        QCOMPARE(quick, 200);
        QCOMPARE(plan["quick"]["countries"], Json::array({"DE", "NL"}));
        // A missing helper is no error for quick_connect: it still answers 200 with its plan, and
        // this field tells that connecting is not possible.
        QCOMPARE(plan["vpn_available"], Json(false));
        // The server's wait of 5 s is shorter than the 15 s limit of act(), so the answer arrives
        // before the client gives up.
        const auto [waited, vpn] = act(Json{{"action", "wait_vpn"}, {"timeout_s", 5}});
        QCOMPARE(waited, 200);
        QVERIFY(vpn["vpn"].is_object());
        const auto [status, answer] = act(Json{{"action", "vpn_settings"}, {"kill_switch", true}});
        // 409 marks a well-formed request that this platform cannot fulfil, in contrast to the 400
        // for bad input elsewhere in this test.
        QCOMPARE(status, 409);
        QCOMPARE(jsonString(answer["error"]), QStringLiteral("conflict: no kill switch on this platform"));
        // Cancel and disconnect are accepted even though no tunnel ever came up.
        QCOMPARE(act(Json{{"action", "cancel"}}).first, 200);
        QCOMPARE(act(Json{{"action", "disconnect"}}).first, 200);
    }

    void screensAndChecks()
    {
        const auto [missing, why] = act(Json{{"action", "open"}, {"route", "/nowhere"}});
        QCOMPARE(missing, 400);
        // Just the start is compared, up to the first slash in the brackets, so the test does not
        // depend on which screens the build has.
        QVERIFY(jsonString(why["error"]).startsWith(QStringLiteral("bad request: no screen /nowhere in this build (/")));
        QCOMPARE(act(Json{{"action", "close"}}).first, 200);
        const HttpReply shot = m_client->get("/screenshot");
        // Either status passes, and the body is looked at only for 200. In the literal below the
        // hex escape ends at P, which is no hex digit, so four bytes are compared.
        QVERIFY(shot.status == 200 || shot.status == 404);
        if (shot.status == 200)
            QVERIFY(shot.body.startsWith("\x89PNG"));

        const Json metrics = m_client->get("/metrics").json();
        QVERIFY(metrics.contains("runs") && metrics.contains("upload"));
        QCOMPARE(m_client->get("/debug").json()["error"], Json("debug tools not in this build"));

        // The check gets 30 s, twice the default limit, and the diagnostics below get 60 s.
        const auto [checked, bypass] = act(Json{{"action", "bypass_check"}}, 30000);
        QCOMPARE(checked, 200);
        QCOMPARE(bypass["bypass"]["tunnel_up"], Json(false));
        QCOMPARE(jsonString(bypass["bypass"]["base"]), m_world->urls.first().toString());
        QCOMPARE(bypass["bypass"]["verdict"], Json("noTunnel"));

        const auto [diagnosed, diagnostics] = act(Json{{"action", "diagnostics"}}, 60000);
        QCOMPARE(diagnosed, 200);
        QVERIFY(diagnostics["diagnostics"]["findings"].is_array());
        QCOMPARE(act(Json{{"action", "check_update"}}).first, 200);
        const Json logs = m_client->get("/logs?tail=5").json();
        // tail is an upper bound, so a shorter log passes as well.
        QVERIFY(logs["lines"].size() <= 5);
    }
};

// The .moc include below is needed because the Q_OBJECT class is defined in a .cpp file.
QTEST_MAIN(TestAutomationApp)
#include "tst_automation_app.moc"
