// The debug screen and the log viewer in a real window, over the debug tools
// on in-memory services: the cards and groups, settings chips (also refused
// while connected, and a restored value that is not in force yet), actions
// with their confirmation, one action at a time, the log viewer's lines,
// tones and copy; and the texts they are built from.

#include <fakes/debug_world.h>
#include <fakes/screen_world.h>

#include <ui/debug_screen.h>

#include <window_harness.h>
#include <test_support.h>

#include <QClipboard>
#include <QGuiApplication>
#include <QAccessible>
#include <QTest>

using namespace lumaris;
using namespace lumaris::app;
using namespace lumaris::app::testing;
using lumaris::testing::findItem;
using lumaris::testing::scrollTo;
using lumaris::testing::textOf;
using lumaris::testing::waitForFrame;
using lumaris::testing::waitUntil;

namespace {

const InfoRows kIdentity{{"version", "0.1.12 (dev)"},
                         {"identity", "app/win/0.1.12"},
                         {"base servers", "http://localhost:18080"},
                         {"fleet key", "id 1"},
                         {"device id", "mg:0f8f…"},
                         {"consent", "2026-11-01T09:00:00.000Z"},
                         {"base server", "http://localhost:18080"},
                         {"automation", "127.0.0.1:18181"}};

struct DebugScreenFixture {
    ScreenWorld screens;
    DebugWorld debug{screens.clock, screens.preferences};
    QStringList log{QStringLiteral("2026-11-09T11:59:00.000Z INFO    app.main: starting"),
                    QStringLiteral("2026-11-09T11:59:01.000Z WARNING app.vpn: retry"),
                    QStringLiteral("2026-11-09T11:59:02.000Z SEVERE  app.api: failed")};

    DebugScreenFixture()
    {
        screens.debugTools = debug.tools.get();
        screens.identityReport = [] { return kIdentity; };
        screens.logLines = [this] { return log; };
    }

    bool open(const QString &route)
    {
        if (!screens.window && !screens.show())
            return false;
        QObject *navigator = screens.window->property("navigator").value<QObject *>();
        QMetaObject::invokeMethod(navigator, "pushNamed", Q_ARG(QVariant, route), Q_ARG(QVariant, QVariant()),
                                  Q_ARG(QVariant, QVariant()));
        // Taps land once the page has moved in.
        return screens.waitShown(route == QStringLiteral("/debug") ? QStringLiteral("debug") : QStringLiteral("logs"))
            && waitUntil([navigator] { return !navigator->property("busy").toBool(); }) && waitForFrame(screens.window);
    }

    // Scrolls the debug list so that the item is in view.
    QQuickItem *reveal(const QString &name)
    {
        QQuickItem *item = findItem(screens.window, name);
        return scrollTo(findItem(screens.window, QStringLiteral("debug-list")), item) ? item : nullptr;
    }
    bool tap(const QString &name) { return reveal(name) && screens.tap(name); }
    bool selected(const QString &chip) const
    {
        QQuickItem *item = findItem(screens.window, chip);
        return item && item->property("selected").toBool();
    }
    bool enabled(const QString &name) const
    {
        QQuickItem *item = findItem(screens.window, name);
        return item && item->isEnabled();
    }
    QObject *confirmDialog() const
    {
        QQuickItem *page = findItem(screens.window, QStringLiteral("debug"));
        return page ? page->findChild<QObject *>(QStringLiteral("debug-confirm-dialog")) : nullptr;
    }
    // The confirmation has opened (or closed), its transition included.
    bool confirmOpened()
    {
        QObject *dialog = confirmDialog();
        return dialog && waitUntil([dialog] { return dialog->property("opened").toBool(); }) && waitForFrame(screens.window);
    }
    bool confirmClosed()
    {
        QObject *dialog = confirmDialog();
        return dialog && waitUntil([dialog] { return !dialog->property("visible").toBool(); });
    }
    bool snackStartsWith(const QString &text)
    {
        return waitUntil([&] { return screens.snack().startsWith(text); });
    }
};

} // namespace

class TestDebugScreen : public QObject {
    Q_OBJECT
private slots:
    void resultText_data()
    {
        QTest::addColumn<int>("length");
        QTest::addColumn<int>("shown");
        QTest::newRow("short") << 20 << 20;
        QTest::newRow("exactly 160") << 160 << 160;
        QTest::newRow("161") << 161 << 158;
    }
    void resultText()
    {
        QFETCH(int, length);
        QFETCH(int, shown);
        // {"k":"xxx"} is 8 characters besides the value.
        const Json value{{"k", std::string(length - 8, 'x')}};
        const QString text = debugResultText(value);
        QCOMPARE(text.size(), shown);
        QCOMPARE(text.endsWith(QStringLiteral("…")), length > 160);
        QVERIFY(toJsonText(value).startsWith(text.chopped(length > 160 ? 1 : 0)));
    }

    void usageMeterRows_data()
    {
        QTest::addColumn<bool>("withAnswer");
        QTest::addColumn<QStringList>("rows");
        QTest::newRow("no answer yet") << false
                                       << QStringList{"installed=2026-10-20 08:30", "mode=no answer yet",
                                                      "last error=HTTP 503 (next try 2026-11-09 12:10)",
                                                      "unreported=yes", "ledger 2026-11-09=10:00 · 1.5 MB · 2 connects"};
        QTest::newRow("an answer") << true
                                   << QStringList{"installed=2026-10-20 08:30",
                                                  "mode=metered, not tracked, paused until the next start",
                                                  "metered=?",
                                                  "gate=3 / ? days · 2.5 / 4 h",
                                                  "today 2026-11-09=01:00 / 2:00:00 · 2.0 MB / ? · 3 / 10 connects",
                                                  "exhausted=time, bytes",
                                                  "answered=2026-11-09 11:55",
                                                  "unreported=no",
                                                  "ledger=no usage yet"};
    }
    void usageMeterRows()
    {
        QFETCH(bool, withAnswer);
        QFETCH(QStringList, rows);
        UsageMeterFacts facts;
        facts.installedAt = *parseIso8601(QStringLiteral("2026-10-20T08:30:40Z"));
        if (withAnswer) {
            api::UsageAnswer answer;
            answer.mode = QStringLiteral("metered");
            answer.tracked = false;
            answer.gate = api::UsageGate{3, 2.5, std::nullopt, 4.0};
            answer.today = api::UsageDay{QStringLiteral("2026-11-09"), 60, 2'000'000, 3};
            answer.limits = api::UsageLimits{7200, std::nullopt, 10};
            answer.exhausted = QStringList{QStringLiteral("time"), QStringLiteral("bytes")};
            facts.answer = answer;
            facts.paused = true;
            facts.answeredAt = *parseIso8601(QStringLiteral("2026-11-09T11:55:00Z"));
        } else {
            facts.lastError = QStringLiteral("HTTP 503");
            facts.nextTry = *parseIso8601(QStringLiteral("2026-11-09T12:10:00Z"));
            facts.pending = true;
            facts.ledgerDays = {UsageBucket{QStringLiteral("2026-11-09"), 600'000, 1'500'000, 2}};
        }
        QStringList shown;
        for (const auto &[label, value] : app::usageMeterRows(facts, QTimeZone::utc()))
            shown << label + QLatin1Char('=') + value;
        QCOMPARE(shown, rows);
    }

    void showsCardsAndGroups()
    {
        DebugScreenFixture f;
        QVERIFY(f.open(QStringLiteral("/debug")));
        QQuickItem *build = f.screens.shown(QStringLiteral("debug-build"));
        QVERIFY(build);
        QCOMPARE(build->property("rows").toList().size(), 8);
        QCOMPARE(build->property("rows").toList().at(3).toMap().value("value").toString(), QStringLiteral("id 1"));
        const QVariantList meter = findItem(f.screens.window, QStringLiteral("debug-usage-meter"))->property("rows").toList();
        QCOMPARE(meter.at(1).toMap().value("value").toString(), QStringLiteral("no answer yet"));
        for (const char *group : {"onboarding", "version", "connection", "data", "diagnostics"})
            QVERIFY2(findItem(f.screens.window, QStringLiteral("debug-group-") + QLatin1String(group)), group);
        QVERIFY(f.selected(QStringLiteral("debug-probe_batch-3")));
        QVERIFY(!f.selected(QStringLiteral("debug-probe_batch-5")));
        QVERIFY(!f.screens.shown(QStringLiteral("debug-verify_policy-not-in-force")));
        f.screens.screenshots(QStringLiteral("debug"));
        QVERIFY(f.reveal(QStringLiteral("debug-action-test_error")));
        f.screens.screenshots(QStringLiteral("debug-actions"));
        // Each action row is named and described for a screen reader, and
        // Tab reaches it.
        QAccessible::setActive(true);
        int rows = 0;
        const std::function<void(QQuickItem *)> visit = [&](QQuickItem *item) {
            if (item->objectName().startsWith(QLatin1String("debug-action-")) && item->inherits("QQuickItemDelegate")) {
                ++rows;
                QAccessibleInterface *row = QAccessible::queryAccessibleInterface(item);
                QVERIFY2(row && !row->text(QAccessible::Name).isEmpty(), qPrintable(item->objectName()));
                QVERIFY2(!row->text(QAccessible::Description).isEmpty(), qPrintable(item->objectName()));
                QVERIFY2(item->activeFocusOnTab(), qPrintable(item->objectName()));
            }
            for (QQuickItem *child : item->childItems())
                visit(child);
        };
        visit(f.screens.window->contentItem());
        QVERIFY(rows > 0);

        // The app bar's log button opens the log viewer.
        QVERIFY(f.screens.tap(QStringLiteral("debug-open-logs")));
        QVERIFY(f.screens.waitShown(QStringLiteral("logs")));
    }

    // A label longer than its 110 px column ("ledger <day>") wraps within
    // it; none is cut.
    void infoLabelsAreNotCut()
    {
        DebugScreenFixture f;
        QVERIFY(f.open(QStringLiteral("/debug")));
        QQuickItem *meter = findItem(f.screens.window, QStringLiteral("debug-usage-meter"));
        QVERIFY(meter);
        QVariantList rows = meter->property("rows").toList();
        rows << QVariantMap{{QStringLiteral("label"), QStringLiteral("ledger 2026-10-05")},
                            {QStringLiteral("value"), QStringLiteral("10:00 · 1.5 MB · 2 connects")}};
        meter->setProperty("rows", rows);
        QVERIFY(waitForFrame(f.screens.window));
        int labels = 0;
        for (QQuickItem *label : lumaris::testing::findItems(f.screens.window, QStringLiteral("info-label"))) {
            ++labels;
            QVERIFY2(!label->property("truncated").toBool(), qPrintable(textOf(label)));
            QVERIFY2(label->width() <= 110.5, qPrintable(textOf(label)));
        }
        QVERIFY(labels >= 9);
    }

    void settingChips()
    {
        DebugScreenFixture f;
        QVERIFY(f.open(QStringLiteral("/debug")));
        QVERIFY(f.tap(QStringLiteral("debug-api_bypass-off")));
        QVERIFY(waitUntil([&] { return f.selected(QStringLiteral("debug-api_bypass-off")); }));
        QVERIFY(!f.selected(QStringLiteral("debug-api_bypass-on")));
        QVERIFY(!f.debug.apiBypass);
        QCOMPARE(f.debug.stored(QStringLiteral("api_bypass")).value_or(QString()), QStringLiteral("off"));

        // Refused while connected: the chips stay on the stored value.
        f.debug.vpn.set(VpnPhase::connected);
        QVERIFY(f.tap(QStringLiteral("debug-verify_policy-logOnly")));
        QVERIFY(f.snackStartsWith(QStringLiteral("debug.busy")));
        QVERIFY(f.selected(QStringLiteral("debug-verify_policy-failover")));
        QVERIFY(!f.selected(QStringLiteral("debug-verify_policy-logOnly")));
        QVERIFY(!f.debug.stored(QStringLiteral("verify_policy")));
    }

    void restoredValueNotInForce()
    {
        DebugScreenFixture f;
        f.debug.store(QStringLiteral("probe_batch"), QStringLiteral("5"));
        f.debug.vpn.set(VpnPhase::connected);
        f.debug.tools->restoreSettings();
        QVERIFY(f.open(QStringLiteral("/debug")));
        QVERIFY(f.reveal(QStringLiteral("debug-probe_batch-not-in-force")));
        QVERIFY(f.screens.waitShown(QStringLiteral("debug-probe_batch-not-in-force")));
        QVERIFY(f.selected(QStringLiteral("debug-probe_batch-5")));
        f.screens.screenshots(QStringLiteral("debug-not-in-force"));
        f.debug.vpn.set(VpnPhase::idle);
        QVERIFY(f.screens.waitGone(QStringLiteral("debug-probe_batch-not-in-force")));
        QCOMPARE(f.debug.vpn.batchSize, 5);
    }

    void destructiveActionsAskFirst()
    {
        DebugScreenFixture f;
        f.debug.addProfile(0);
        QVERIFY(f.open(QStringLiteral("/debug")));
        QVERIFY(f.tap(QStringLiteral("debug-action-clear_profiles")));
        QVERIFY(f.confirmOpened());
        f.screens.screenshots(QStringLiteral("debug-confirm"));
        QVERIFY(f.screens.tap(QStringLiteral("debug-cancel")));
        QVERIFY(f.confirmClosed());
        QCOMPARE(f.debug.profiles.profiles().size(), 1);

        // Dismissed without an answer: nothing runs either.
        QVERIFY(f.tap(QStringLiteral("debug-action-clear_profiles")));
        QVERIFY(f.confirmOpened());
        QTest::keyClick(f.screens.window, Qt::Key_Escape);
        QVERIFY(f.confirmClosed());
        QCOMPARE(f.debug.profiles.profiles().size(), 1);

        QVERIFY(f.tap(QStringLiteral("debug-action-clear_profiles")));
        QVERIFY(f.confirmOpened());
        QVERIFY(f.screens.tap(QStringLiteral("debug-confirm")));
        QVERIFY(f.snackStartsWith(QStringLiteral("debug.done: {\"profiles\":0}")));
        QVERIFY(f.debug.profiles.profiles().isEmpty());
    }

    void oneActionAtATime()
    {
        DebugScreenFixture f;
        f.debug.machineId.reset(); // the read hangs until its time-out
        QVERIFY(f.open(QStringLiteral("/debug")));
        QVERIFY(f.tap(QStringLiteral("debug-action-read_device_id")));
        QVERIFY(f.screens.waitShown(QStringLiteral("debug-running-read_device_id")));
        for (const char *other : {"debug-action-read_device_id", "debug-action-seed_stats", "debug-action-reset_consent"})
            QVERIFY2(!f.enabled(QLatin1String(other)), other);
        f.tap(QStringLiteral("debug-action-seed_stats"));
        QVERIFY(f.debug.stats.runs().isEmpty());
        // Settings stay usable meanwhile.
        QVERIFY(f.tap(QStringLiteral("debug-reduce_motion-on")));
        QVERIFY(waitUntil([&] { return f.debug.motion == QStringLiteral("on"); }));

        f.screens.clock.advance(std::chrono::seconds(30));
        QVERIFY(f.snackStartsWith(QStringLiteral("debug.done: {\"error\":")));
        QVERIFY(f.enabled(QStringLiteral("debug-action-seed_stats")));
        QVERIFY(!f.screens.shown(QStringLiteral("debug-running-read_device_id")));
    }

    void failingActionShowsItsError()
    {
        DebugScreenFixture f;
        f.debug.state.reset(); // no automation target: the snapshot fails
        QVERIFY(f.open(QStringLiteral("/debug")));
        QVERIFY(f.tap(QStringLiteral("debug-action-copy_diagnostics")));
        QVERIFY(f.snackStartsWith(QStringLiteral("debug.failed: Bad state: late field 'target'")));
        QVERIFY(f.enabled(QStringLiteral("debug-action-copy_diagnostics")));
    }

    void logViewer()
    {
        DebugScreenFixture f;
        QVERIFY(f.open(QStringLiteral("/logs")));
        QCOMPARE(textOf(f.screens.shown(QStringLiteral("logs-title"))), QStringLiteral("logs.title{count=3}"));
        QQuickItem *newest = f.screens.shown(QStringLiteral("log-line-0"));
        QVERIFY(newest);
        QVERIFY(textOf(newest).endsWith(QStringLiteral("app.api: failed")));
        QCOMPARE(newest->property("tone").toString(), QStringLiteral("error"));
        QCOMPARE(f.screens.shown(QStringLiteral("log-line-1"))->property("tone").toString(), QStringLiteral("warning"));
        QCOMPARE(f.screens.shown(QStringLiteral("log-line-2"))->property("tone").toString(), QStringLiteral("normal"));
        QCOMPARE(newest->property("textFormat").toInt(), int(Qt::PlainText));
        // The page keeps its count; a line logged later is not added.
        f.log << QStringLiteral("2026-11-09T11:59:03.000Z INFO    app.main: later");
        QCOMPARE(textOf(f.screens.shown(QStringLiteral("logs-title"))), QStringLiteral("logs.title{count=3}"));
        f.log.removeLast();
        f.screens.screenshots(QStringLiteral("logs"));

        QVERIFY(f.screens.tap(QStringLiteral("logs-copy-all")));
        QCOMPARE(QGuiApplication::clipboard()->text(), f.log.join(QLatin1Char('\n')));
    }

    void emptyLog()
    {
        DebugScreenFixture f;
        f.log.clear();
        QVERIFY(f.open(QStringLiteral("/logs")));
        QCOMPARE(textOf(f.screens.shown(QStringLiteral("logs-title"))), QStringLiteral("logs.title{count=0}"));
        QVERIFY(!findItem(f.screens.window, QStringLiteral("log-line-0")));
        QGuiApplication::clipboard()->setText(QStringLiteral("before"));
        QVERIFY(f.screens.tap(QStringLiteral("logs-copy-all")));
        QCOMPARE(QGuiApplication::clipboard()->text(), QString());
    }

    void lineTones_data()
    {
        QTest::addColumn<QString>("line");
        QTest::addColumn<QString>("tone");
        QTest::newRow("severe") << "t SEVERE  app.x: broke" << "error";
        QTest::newRow("shout") << "t SHOUT   app.x: loud" << "error";
        QTest::newRow("warning quoting a severe line") << "t WARNING app.x: saw \"t SEVERE  app.y: z\"" << "error";
        QTest::newRow("warning") << "t WARNING app.x: slow" << "warning";
        QTest::newRow("info") << "t INFO    app.x: fine" << "normal";
    }
    void lineTones()
    {
        QFETCH(QString, line);
        QFETCH(QString, tone);
        QCOMPARE(LogViewer::toneOf(line), tone);
    }

    void routesOfTheBuild()
    {
        DebugScreenFixture with;
        QVERIFY(with.screens.show());
        QVERIFY(with.screens.root->routeNames().contains(QStringLiteral("/debug")));
        QVERIFY(with.screens.window->property("routeNames").toStringList().contains(QStringLiteral("/debug")));

        // Without debug tools there is no debug route; the log viewer stays.
        ScreenWorld without;
        QVERIFY(without.show());
        const QStringList routes = without.window->property("routeNames").toStringList();
        QVERIFY(!routes.contains(QStringLiteral("/debug")));
        QVERIFY(routes.contains(QStringLiteral("/logs")));
        QVERIFY(!without.root->routeNames().contains(QStringLiteral("/debug")));
    }
};

LUMARIS_WINDOW_TEST_MAIN(TestDebugScreen)
#include "tst_debug_screen.moc"
