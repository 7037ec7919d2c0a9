// The debug tools over real stores in memory and a fake VPN controller: the
// two tables as described, the checks of a setting change, what each setting
// changes, the restore at start (also while a tunnel taken over at start
// keeps the controller busy), and the actions' answers.

#include <lumaris_base/errors.h>

#include <fake_clock.h>
#include <fakes/debug_world.h>
#include <test_support.h>

#include <QSignalSpy>
#include <QTest>

using namespace lumaris;
using namespace lumaris::app;
using lumaris::testing::FakeClock;
using lumaris::testing::LogCapture;
using lumaris::testing::runTask;
using lumaris::testing::waitUntil;
using lumaris::app::testing::DebugWorld;

// Json converts to nearly anything, which confuses QCOMPARE's overloads:
// compare the compact texts (key order included).
#define QCOMPARE_JSON(actual, expected) QCOMPARE(toJsonText(Json(actual)), toJsonText(Json(expected)))

namespace {

struct Ground {
    FakeClock fakeClock{*parseIso8601(QStringLiteral("2026-11-09T12:00:00Z"))};
    MemoryPreferences memoryPrefs;
};

struct DebugToolsWorld : Ground, DebugWorld {
    DebugToolsWorld() : DebugWorld(fakeClock, memoryPrefs) {}
};

QString errorText(const std::function<void()> &fn)
{
    try {
        fn();
    } catch (const std::exception &e) {
        return describeError(e);
    }
    return QStringLiteral("<no error>");
}

} // namespace

class TestDebugTools : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() { LogRoot::setLevel(LogLevel::fine); }

    void describesBothTables()
    {
        DebugToolsWorld w;
        const Json d = w.tools->describe();
        QStringList ids;
        QStringList destructive;
        for (const Json &a : d["actions"]) {
            ids << jsonString(a["id"]);
            if (a.contains("destructive"))
                destructive << jsonString(a["id"]);
        }
        QCOMPARE(ids, QStringList({"reset_consent", "reset_prefs", "check_update", "renew_session", "refresh_ip",
                                   "force_disconnect", "read_device_id", "clear_metrics", "report_usage", "seed_stats",
                                   "open_sample_profile", "clear_profiles", "clear_stats", "copy_diagnostics",
                                   "test_error"}));
        QCOMPARE(destructive, QStringList({"reset_consent", "reset_prefs", "clear_metrics", "clear_profiles", "clear_stats"}));
        const Json readDeviceId = d["actions"].at(6);
        const Json expected = Json{{"id", "read_device_id"}, {"group", "diagnostics"}};
        QCOMPARE_JSON(readDeviceId, expected);
        QCOMPARE_JSON(d["settings"], Json::parse(R"({
            "simulate_update": {"value": "off", "options": ["off", "recent", "tolerated", "required", "mandatory"]},
            "verify_policy": {"value": "failover", "options": ["failover", "logOnly", "off"]},
            "probe_batch": {"value": "3", "options": ["1", "3", "5"]},
            "api_bypass": {"value": "on", "options": ["on", "off"]},
            "dns_policy_prompt": {"value": "auto", "options": ["auto", "skip"]},
            "reduce_motion": {"value": "off", "options": ["off", "on", "aurora", "orb"]}})"));
        QCOMPARE(debugGroupText(DebugGroup::connection), QStringLiteral("DebugGroup.connection"));
    }

    void refusesUnknownIdsAndValues_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("id");
        QTest::addColumn<QString>("value");
        QTest::addColumn<QString>("error");
        QTest::newRow("unknown action") << "action" << "launch_rockets" << ""
                                        << "Invalid argument: unknown debug action launch_rockets";
        QTest::newRow("unknown setting") << "setting" << "turbo" << "on" << "Invalid argument: unknown debug setting turbo";
        QTest::newRow("batch outside the options")
            << "setting" << "probe_batch" << "4" << "Invalid argument: probe_batch must be one of 1|3|5";
        QTest::newRow("option of another setting")
            << "setting" << "api_bypass" << "skip" << "Invalid argument: api_bypass must be one of on|off";
    }
    void refusesUnknownIdsAndValues()
    {
        QFETCH(QString, kind);
        QFETCH(QString, id);
        QFETCH(QString, value);
        QFETCH(QString, error);
        DebugToolsWorld w;
        const QString text = errorText([&] {
            if (kind == QStringLiteral("action"))
                w.run(id);
            else
                runTask(w.tools->set(id, value));
        });
        QCOMPARE(text, error);
        QVERIFY(!w.stored(id));
        QCOMPARE(w.vpn.applied, 0);
        QVERIFY(w.apiBypass);
    }

    void settingsTakeEffectAndAreStored()
    {
        struct Case {
            const char *id;
            const char *value;
            std::function<bool(DebugToolsWorld &)> inForce;
        };
        const Case cases[] = {
            {"simulate_update", "mandatory", [](DebugToolsWorld &w) { return w.updates.status() == api::UpdateStatus::mandatory; }},
            {"verify_policy", "logOnly", [](DebugToolsWorld &w) { return w.vpn.policy == vpn::VerifyPolicy::logOnly; }},
            {"probe_batch", "5", [](DebugToolsWorld &w) { return w.vpn.batchSize == 5; }},
            {"api_bypass", "off", [](DebugToolsWorld &w) { return !w.apiBypass; }},
            {"dns_policy_prompt", "skip", [](DebugToolsWorld &w) { return w.dnsPolicy.skip(); }},
            {"reduce_motion", "orb", [](DebugToolsWorld &w) { return w.motion == QStringLiteral("orb"); }},
        };
        for (const Case &c : cases) {
            DebugToolsWorld w;
            LogCapture log;
            const QString id = QLatin1String(c.id);
            const QString value = QLatin1String(c.value);
            QVERIFY2(!c.inForce(w), c.id);
            QVERIFY2(runTask(w.tools->set(id, value)), c.id);
            QVERIFY2(c.inForce(w), c.id);
            QCOMPARE(w.stored(id).value_or(QString()), value);
            QCOMPARE(jsonString(w.tools->describe()["settings"][c.id]["value"]), value);
            QVERIFY2(log.contains(QStringLiteral("debug setting %1=%2").arg(id, value)), c.id);
        }
    }

    void settingRefusedWhileTheVpnIsBusy_data()
    {
        QTest::addColumn<int>("phase");
        QTest::addColumn<bool>("running");
        QTest::newRow("connected") << int(VpnPhase::connected) << false;
        QTest::newRow("disconnecting") << int(VpnPhase::disconnecting) << false;
        QTest::newRow("a run while finished") << int(VpnPhase::finished) << true;
    }
    void settingRefusedWhileTheVpnIsBusy()
    {
        QFETCH(int, phase);
        QFETCH(bool, running);
        DebugToolsWorld w;
        w.store(QStringLiteral("verify_policy"), QStringLiteral("off"));
        w.vpn.set(VpnPhase(phase), running);
        QVERIFY(!runTask(w.tools->set(QStringLiteral("verify_policy"), QStringLiteral("logOnly"))));
        QVERIFY(!runTask(w.tools->set(QStringLiteral("probe_batch"), QStringLiteral("1"))));
        QCOMPARE(w.stored(QStringLiteral("verify_policy")).value_or(QString()), QStringLiteral("off"));
        QVERIFY(!w.stored(QStringLiteral("probe_batch")));
        QCOMPARE(w.vpn.applied, 0);
    }

    void restoresStoredValuesAtStart_data()
    {
        QTest::addColumn<QString>("id");
        QTest::addColumn<QString>("stored");
        QTest::addColumn<bool>("logged");
        QTest::newRow("bypass off") << "api_bypass" << "off" << true;
        QTest::newRow("the default") << "api_bypass" << "on" << false;
        QTest::newRow("batch edited by hand") << "probe_batch" << "many" << true;
        QTest::newRow("unknown verify policy") << "verify_policy" << "paranoid" << true;
        QTest::newRow("unknown update status") << "simulate_update" << "soon" << true;
    }
    void restoresStoredValuesAtStart()
    {
        QFETCH(QString, id);
        QFETCH(QString, stored);
        QFETCH(bool, logged);
        DebugToolsWorld w;
        w.vpn.batchSize = 1;
        w.vpn.policy = vpn::VerifyPolicy::off;
        w.store(id, stored);
        LogCapture log;
        w.tools->restoreSettings();
        QCOMPARE(log.contains(QStringLiteral("debug setting %1=%2 restored").arg(id, stored)), logged);
        QCOMPARE(log.messages(QStringLiteral("app.debug")).size(), logged ? 1 : 0);
        if (id == QStringLiteral("api_bypass"))
            QCOMPARE(w.apiBypass, stored != QStringLiteral("off"));
        if (id == QStringLiteral("probe_batch"))
            QCOMPARE(w.vpn.batchSize, 3);
        if (id == QStringLiteral("verify_policy"))
            QCOMPARE(w.vpn.policy, vpn::VerifyPolicy::failover);
        if (id == QStringLiteral("simulate_update")) {
            QVERIFY(!w.updates.simulatedStatus());
            QVERIFY(!log.contains(QStringLiteral("simulated verdict: off")));
        }
        // Restoring never writes the preference.
        QCOMPARE(w.stored(id).value_or(QString()), stored);
    }

    // A tunnel taken over at start keeps the controller busy: the stored
    // value waits, says so, and takes effect once the VPN is idle or finished.
    void restoreWaitsForAnIdleVpn_data()
    {
        QTest::addColumn<int>("settles");
        QTest::newRow("idle") << int(VpnPhase::idle);
        QTest::newRow("finished") << int(VpnPhase::finished);
    }
    void restoreWaitsForAnIdleVpn()
    {
        QFETCH(int, settles);
        DebugToolsWorld w;
        w.store(QStringLiteral("verify_policy"), QStringLiteral("off"));
        w.store(QStringLiteral("api_bypass"), QStringLiteral("off"));
        w.vpn.set(VpnPhase::connected);
        QSignalSpy settingsChanged(w.tools.get(), &DebugTools::settingsChanged);
        LogCapture log;

        w.tools->restoreSettings();
        QVERIFY(!w.apiBypass); // not held up by the VPN
        QCOMPARE(w.vpn.applied, 0);
        QVERIFY(log.contains(
            QStringLiteral("debug setting verify_policy=off not in force: the VPN is busy, applied once it is idle")));
        QVERIFY(!log.contains(QStringLiteral("debug setting verify_policy=off restored")));
        const Json waiting = w.tools->describe()["settings"]["verify_policy"];
        QCOMPARE_JSON(waiting["value"], Json("off"));
        QCOMPARE_JSON(waiting["in_force"], Json(false));
        QVERIFY(!w.tools->describe()["settings"]["api_bypass"].contains("in_force"));

        // A change the user asks for meanwhile is refused and changes nothing.
        QVERIFY(!runTask(w.tools->set(QStringLiteral("verify_policy"), QStringLiteral("logOnly"))));
        w.vpn.set(VpnPhase::disconnecting);
        QCOMPARE(w.vpn.applied, 0);
        QVERIFY(!w.tools->inForce(QStringLiteral("verify_policy")));

        w.vpn.set(VpnPhase(settles));
        QCOMPARE(w.vpn.applied, 1);
        QCOMPARE(w.vpn.policy, vpn::VerifyPolicy::off);
        QVERIFY(w.tools->inForce(QStringLiteral("verify_policy")));
        QVERIFY(!w.tools->describe()["settings"]["verify_policy"].contains("in_force"));
        QVERIFY(log.contains(QStringLiteral("debug setting verify_policy=off restored")));
        QCOMPARE(settingsChanged.size(), 1);

        // Applied once: later changes of the VPN leave it alone.
        w.vpn.set(VpnPhase::connecting);
        w.vpn.set(VpnPhase::idle);
        QCOMPARE(w.vpn.applied, 1);
    }

    void resetActions()
    {
        DebugToolsWorld w;
        runTask(w.consent.accept({ConsentItem::termsAndPrivacy, ConsentItem::adult, ConsentItem::updates}));
        w.listPrefs.toggleFavorite(QStringLiteral("DE"));
        w.listPrefs.setSort(CountrySort::name);
        QCOMPARE_JSON(w.run(QStringLiteral("reset_consent")),
                 Json::parse(R"({"accepted": false, "version": 0, "required_version": 5, "accepted_at": null})"));
        QVERIFY(!w.consent.accepted());
        QVERIFY(!w.prefs.getString(Consent::kSettingKey));

        const Json prefs = w.run(QStringLiteral("reset_prefs"));
        QCOMPARE_JSON(prefs["favorites"], Json::array());
        QCOMPARE_JSON(prefs["sort"], Json("servers"));
        QVERIFY(prefs["stats"].is_object());
        QVERIFY(!w.prefs.getString(QLatin1String(CountryListPrefs::kSortKey)));
    }

    void vpnActions()
    {
        DebugToolsWorld w;
        QCOMPARE_JSON(w.run(QStringLiteral("refresh_ip"))["ip"], Json("198.51.100.7"));
        QCOMPARE(w.vpn.ipChecks, 1);
        w.vpn.set(VpnPhase::idle, true);
        QCOMPARE_JSON(w.run(QStringLiteral("refresh_ip")), Json({{"skipped", "tunnel up or connecting"}}));
        w.vpn.set(VpnPhase::connected);
        QCOMPARE_JSON(w.run(QStringLiteral("refresh_ip")), Json({{"skipped", "tunnel up or connecting"}}));
        QCOMPARE(w.vpn.ipChecks, 1);

        QCOMPARE_JSON(w.run(QStringLiteral("force_disconnect")), Json({{"phase", "idle"}}));
        w.vpn.set(VpnPhase::disconnecting);
        QCOMPARE_JSON(w.run(QStringLiteral("force_disconnect")), Json({{"phase", "disconnecting"}}));
    }

    void readsTheDeviceId()
    {
        DebugToolsWorld w;
        const Json found = w.run(QStringLiteral("read_device_id"));
        QCOMPARE_JSON(found["kind"], Json("machineGuid"));
        QCOMPARE_JSON(found["id"], Json("mg:0f8f…"));
        QCOMPARE_JSON(found["ms"], Json(0));
        QVERIFY(found["service"].is_object());

        // A read that never ends answers its time-out after 30 s.
        w.machineId.reset();
        auto reading = SharedFuture<Json>::fromTask(w.tools->run(QStringLiteral("read_device_id")));
        w.clock.advance(29s);
        QCoreApplication::processEvents();
        QVERIFY(!reading.isReady());
        w.clock.advance(1s);
        QVERIFY(waitUntil([&] { return reading.isReady(); }));
        const Json failed = reading.value();
        QCOMPARE_JSON(failed["ms"], Json(30000));
        QVERIFY(failed["error"].is_string());
        QVERIFY(!failed.contains("id"));
    }

    void dataActions()
    {
        DebugToolsWorld w;
        QCOMPARE_JSON(w.run(QStringLiteral("clear_profiles")), Json({{"profiles", 0}}));
        w.addProfile(0);
        w.addProfile(1);
        LogCapture log;
        QCOMPARE_JSON(w.run(QStringLiteral("clear_profiles")), Json({{"profiles", 0}}));
        QCOMPARE(log.messages(QStringLiteral("app.profiles")).filter(QStringLiteral(" deleted")).size(), 2);
        QVERIFY(log.contains(QStringLiteral("debug action clear_profiles")));

        w.metrics.startRun(QStringLiteral("DE"), false, std::nullopt, {}, std::nullopt, 0);
        QCOMPARE_JSON(w.run(QStringLiteral("clear_metrics")), Json({{"runs", 0}}));

        // Seeding twice leaves the same 80 runs.
        QCOMPARE_JSON(w.run(QStringLiteral("seed_stats"))["runs"], Json(80));
        QCOMPARE_JSON(w.run(QStringLiteral("seed_stats"))["runs"], Json(80));
        QCOMPARE_JSON(w.run(QStringLiteral("clear_stats"))["runs"], Json(0));

        QCOMPARE_JSON(w.run(QStringLiteral("open_sample_profile")), Json({{"queued", true}}));
        const std::optional<OfferedFile> offered = w.incoming.takeFile();
        QVERIFY(offered);
        QCOMPARE(offered->name, QStringLiteral("Sample_Office.ovpn"));
        // The sample exercises the import review: it needs a login and has
        // a line the import removes.
        const ImportCheck check = w.profiles.checkImport(offered->bytes, offered->name);
        QVERIFY(check.accepted());
        QVERIFY(check.profile->needsLogin());
        QCOMPARE(check.removedLines, QStringList{QStringLiteral("up /etc/openvpn/update-resolv-conf")});
        QCOMPARE(offered->bytes.count('\n'), 11);
    }

    void demoStatistics()
    {
        const Instant now = *parseIso8601(QStringLiteral("2026-11-09T12:00:00Z"));
        const QList<StatsRun> runs = seedDemoStats(now);
        QCOMPARE(runs.size(), 80);
        QCOMPARE(seedDemoStats(now), runs);
        const QStringList countries{"JP", "KR", "US", "DE", "TH", "SG", "GB", "CA"};
        QSet<QString> seen;
        for (int j = 0; j < runs.size(); ++j) {
            const StatsRun &r = runs[j];
            QCOMPARE(r.id, QStringLiteral("demo-7-%1").arg(j));
            QVERIFY(countries.contains(r.country));
            seen << r.country;
            const qint64 back = std::chrono::duration_cast<std::chrono::minutes>(now - r.at).count();
            QVERIFY2(back >= 540 * j && back < 540 * j + 300, qPrintable(r.id));
            const bool connected = r.result == QStringLiteral("connected");
            QVERIFY(connected || r.result == QStringLiteral("exhausted") || r.result == QStringLiteral("cancelled"));
            QCOMPARE(r.connectMs.has_value(), connected);
            QCOMPARE(r.proto.has_value(), connected);
            QVERIFY(connected ? r.tried >= 1 && r.tried <= 3 : r.tried >= 3 && r.tried <= 8);
            QVERIFY(connected ? r.sessionS >= 120 && r.sessionS < 5520 : r.sessionS == 0);
            QCOMPARE(r.out, std::llround(double(r.in) * 0.08));
            QCOMPARE(r.from->country, QStringLiteral("DE"));
            QVERIFY(!r.from->lat && !r.profile);
        }
        QVERIFY(seen.contains(QStringLiteral("JP")));
    }

    void copiesDiagnostics()
    {
        DebugToolsWorld w;
        const Json answer = w.run(QStringLiteral("copy_diagnostics"));
        const Json copied = parseJson(w.clipboard);
        QCOMPARE_JSON(copied["state"], Json({{"phase", "idle"}}));
        QCOMPARE_JSON(copied["metrics"], w.metrics.toJson());
        QCOMPARE_JSON(answer, Json({{"copied_bytes", w.clipboard.size()}}));
        QVERIFY(w.clipboard.contains(QStringLiteral("\n  \"state\"")));

        // Before the automation target exists the snapshot cannot be taken.
        w.state.reset();
        w.clipboard.clear();
        QVERIFY(errorText([&] { w.run(QStringLiteral("copy_diagnostics")); }).contains(QStringLiteral("'target'")));
        QVERIFY(w.clipboard.isEmpty());
    }

    void testErrorIsLoggedAsSevere()
    {
        DebugToolsWorld w;
        LogCapture log;
        QCOMPARE_JSON(w.run(QStringLiteral("test_error")), Json({{"reported", true}}));
        const auto &records = log.records();
        const auto severe = std::find_if(records.begin(), records.end(), [](const LogRecord &r) {
            return r.level == LogLevel::severe && r.loggerName == QStringLiteral("app.debug");
        });
        QVERIFY(severe != records.end());
        QCOMPARE(severe->message, QStringLiteral("debug test error (sent on purpose from the debug section)"));
        QCOMPARE(severe->error, QStringLiteral("Bad state: debug test error"));
        QVERIFY(severe->stackTrace && !severe->stackTrace->isEmpty());
    }
};

QTEST_GUILESS_MAIN(TestDebugTools)
#include "tst_debug_tools.moc"
