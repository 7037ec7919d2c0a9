// The diagnostics screen's state over the real diagnostics service with
// scripted checks (verdict, finding texts, reruns, the fix instructions'
// open state), and the DNS-policy prompt over the real check: the dialog's
// questions, the stored answer and its reset.

#include <fakes/screen_world.h>

#include "core/preferences.h"
#include "ui/diagnostics_controller.h"
#include "ui/level_styles.h"
#include "ui/service_views.h"

#include <test_support.h>

#include <QSignalSpy>
#include <QtTest>

using namespace lumaris;
using namespace lumaris::app;
using namespace lumaris::app::testing;
using lumaris::testing::FakeClock;
using lumaris::testing::runTask;
using lumaris::testing::waitUntil;

// Runs the diagnostics screen's controller and the DNS-policy prompt without a real screen or
// helper. In the first tests a Board feeds scripted findings through the real Diagnostics into
// DiagnosticsController, and the tests read the rows and verdict that come out. The prompt tests
// put DnsPolicyPromptView over a DnsPolicyCheck with in-memory preferences, start a gate, and end
// it by an answer or by destroying the prompt. A gate has to run beside the test as a
// SharedFuture, because the test itself gives the answer it waits for.
Q_DECLARE_METATYPE(lumaris::app::DiagnosticFinding)
Q_DECLARE_METATYPE(QList<lumaris::app::DiagnosticFinding>)

namespace {

// Builds one scripted finding. The id and variant together form the row's key and choose its
// texts; a fix text is named only when the last argument is true.
DiagnosticFinding found(const char *id, const char *variant, DiagLevel level, QList<QPair<QString, QString>> args = {},
                        bool fix = false)
{
    return DiagnosticFinding{QLatin1String(id), QLatin1String(variant), level, std::move(args), fix};
}

// Member order matters here: diagnostics is built from checks and clock, and controller is given
// pointers to diagnostics and prompt. As the last member, controller is destroyed first, while
// both objects still exist.
struct Board {
    FakeClock clock;
    FakeChecks checks;
    Diagnostics diagnostics{checks.checks(), {}, clock};
    FakeDnsPolicy prompt;
    DiagnosticsController controller;

    Board()
    {
        controller.setDiagnostics(&diagnostics);
        controller.setDnsPolicy(&prompt);
    }
    // Starts a run through open() and processes events until it has ended. A second call starts a
    // new run, which is how the rerun test brings in changed findings. A run kept back by
    // checks.hold would not end here, so that test drops the hold before it calls this again.
    void runOnce()
    {
        controller.open();
        QVERIFY(waitUntil([&] { return !diagnostics.running(); }));
    }
};

// Two servers, one IPv4 and one IPv6, so that the prompt's joined server text is tested with more
// than one entry.
const DnsPolicyReport kTailscale{{QStringLiteral("100.100.100.100"), QStringLiteral("fd7a:115c:a1e0::53")},
                                 DnsPolicyOwner::tailscale};

} // namespace

class TestDiagnosticsController : public QObject {
    Q_OBJECT

private slots:
    // The worst level is the most severe one present, and problems counts warn and error but not
    // ok or info. With ok, warn and error the verdict is "error" with 2 problems; with ok and info
    // it is "info" with 0.
    void theVerdictFollowsTheFindings_data()
    {
        QTest::addColumn<QList<DiagnosticFinding>>("findings");
        QTest::addColumn<bool>("checking");
        QTest::addColumn<QString>("worst");
        QTest::addColumn<int>("problems");
        // A finished run without findings still reads as checking, with an empty worst level, so
        // the screen shows no verdict it cannot back.
        QTest::newRow("none yet") << QList<DiagnosticFinding>{} << true << "" << 0;
        QTest::newRow("ok and info")
            << QList<DiagnosticFinding>{found("engine", "ok", DiagLevel::ok), found("kill_switch", "lan_allowed", DiagLevel::info)}
            << false << "info" << 0;
        // The error comes last in the input on purpose: the test expects it in the first row,
        // which holds only if the controller sorts the worst finding to the front.
        QTest::newRow("a warn and an error")
            << QList<DiagnosticFinding>{found("engine", "ok", DiagLevel::ok), found("dns", "slow", DiagLevel::warn),
                                        found("internet", "offline", DiagLevel::error)}
            << false << "error" << 2;
    }
    void theVerdictFollowsTheFindings()
    {
        QFETCH(QList<DiagnosticFinding>, findings);
        QFETCH(bool, checking);
        QFETCH(QString, worst);
        QFETCH(int, problems);
        Board b;
        // The controller reports checking before open() has been called, so there is no moment
        // with an empty, finished verdict.
        QVERIFY(b.controller.checking());
        b.checks.findings = findings;
        b.runOnce();
        QCOMPARE(b.controller.checking(), checking);
        QCOMPARE(b.controller.worstLevel(), worst);
        QCOMPARE(b.controller.problems(), problems);
        QCOMPARE(b.controller.findingRows().size(), findings.size());
        // The first row must carry the worst level whatever order the checks reported in. The
        // guard is needed because constFirst() must not be called on an empty list.
        if (!findings.isEmpty())
            QCOMPARE(b.controller.findingRows().constFirst().toMap().value("level").toString(), worst);
    }

    // Text keys are built as "diag.", the id, the variant and the kind of text. The variants
    // "timeout" and "failed" use shared texts under "diag.common" instead, and only these rows
    // fill in checkName, so that the shared text can say which check it means.
    void findingsNameTheirTexts_data()
    {
        QTest::addColumn<DiagnosticFinding>("finding");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("fix");
        QTest::addColumn<QString>("checkName");
        QTest::addColumn<QVariantMap>("args");
        QTest::newRow("own texts with args")
            << found("dns", "slow", DiagLevel::warn, {{"ms", "1734"}}) << "diag.dns.slow.title" << "" << ""
            << QVariantMap{{"ms", "1734"}};
        // For the dns check this gives "diag.common.timeout.title" together with "diag.dns.name";
        // there is no title key of its own such as "diag.dns.timeout.title".
        QTest::newRow("time-out names the check")
            << found("dns", "timeout", DiagLevel::warn) << "diag.common.timeout.title" << "" << "diag.dns.name" << QVariantMap{};
        QTest::newRow("failure names the check")
            << found("memory", "failed", DiagLevel::warn) << "diag.common.failed.title" << "" << "diag.memory.name" << QVariantMap{};
        // The only row with the fix flag set, and so the only one that expects a fix key; in the
        // others the key must stay empty.
        QTest::newRow("with fix instructions")
            << found("dns_policy", "tailscale", DiagLevel::warn, {{"servers", "100.100.100.100"}}, true)
            << "diag.dns_policy.tailscale.title" << "diag.dns_policy.tailscale.fix" << "" << QVariantMap{{"servers", "100.100.100.100"}};
    }
    void findingsNameTheirTexts()
    {
        QFETCH(DiagnosticFinding, finding);
        QFETCH(QString, title);
        QFETCH(QString, fix);
        QFETCH(QString, checkName);
        QFETCH(QVariantMap, args);
        Board b;
        b.checks.findings = {finding};
        b.runOnce();
        const QVariantMap row = b.controller.findingRows().constFirst().toMap();
        // The key joins id and variant, for example "dns-slow". setExpanded() and isExpanded()
        // take the same string, so a change of its form also breaks the open state of the cards.
        QCOMPARE(row.value("key").toString(), finding.id + QLatin1Char('-') + finding.variant);
        QCOMPARE(row.value("titleKey").toString(), title);
        // ".title" has 6 characters, so "diag.dns.slow.title" is cut to "diag.dns.slow" and
        // becomes "diag.dns.slow.body".
        QCOMPARE(row.value("bodyKey").toString(), title.chopped(6) + QStringLiteral(".body"));
        QCOMPARE(row.value("fixKey").toString(), fix);
        QCOMPARE(row.value("checkNameKey").toString(), checkName);
        QCOMPARE(row.value("args").toMap(), args);
    }

    void aRerunKeepsTheCardsUntilItEnds()
    {
        Board b;
        b.checks.findings = {found("dns_policy", "other", DiagLevel::warn, {{"servers", "10.0.0.53"}}, true),
                             found("engine", "ok", DiagLevel::ok)};
        b.runOnce();
        b.controller.setExpanded(QStringLiteral("dns_policy-other"), true);
        // Created after the first run, so the rebuild caused by that run is not counted.
        QSignalSpy rebuilt(&b.controller, &DiagnosticsController::findingsChanged);

        // While a run is under way the old cards stay and the button waits.
        b.checks.hold.emplace();
        b.controller.rerun();
        QVERIFY(b.controller.running());
        QVERIFY(b.controller.checking());
        QCOMPARE(b.controller.findingRows().size(), 2);
        b.controller.rerun(); // joins the run
        // One run from runOnce() and one from the first rerun(); the second rerun() added none.
        QCOMPARE(b.checks.runs, 2);

        // The same findings again: the cards are not rebuilt and stay open.
        b.checks.hold->trySetValue();
        QVERIFY(waitUntil([&] { return !b.controller.running(); }));
        QCOMPARE(rebuilt.size(), 0);
        QVERIFY(b.controller.isExpanded(QStringLiteral("dns_policy-other")));

        // A run without that finding closes it for good.
        b.checks.hold.reset();
        b.checks.findings = {found("engine", "ok", DiagLevel::ok)};
        b.runOnce();
        b.checks.findings = {found("dns_policy", "other", DiagLevel::warn, {{"servers", "10.0.0.53"}}, true)};
        b.runOnce();
        // Both runs changed the list: first from two cards to the engine card alone, then from
        // that to the dns_policy card alone. Each change rebuilds the cards once.
        QCOMPARE(rebuilt.size(), 2);
        // The open state was dropped when the card vanished, so a card that comes back under the
        // same key starts closed.
        QVERIFY(!b.controller.isExpanded(QStringLiteral("dns_policy-other")));
    }

    void theStoredAnswerCanBeForgotten()
    {
        Board b;
        QVERIFY(!b.controller.hasStoredAnswer());
        b.prompt.store(QStringLiteral("tailscale|always"));
        QVERIFY(b.controller.hasStoredAnswer());
        b.controller.forgetDnsPolicyAnswer();
        // Forgetting may finish later than the call that asks for it, so the test waits for the
        // controller to report the change before it looks at the store.
        QVERIFY(waitUntil([&] { return !b.controller.hasStoredAnswer(); }));
        QCOMPARE(b.prompt.stored, std::nullopt);
    }

    void levelColoursComeFromTheirSchemes()
    {
        Theme theme;
        // Each level takes its colours from another part of the theme, and one slot of each is
        // compared. Both modes run on the same Theme object, so colours kept from the light pass
        // would show up in the dark one.
        for (const bool dark : {false, true}) {
            theme.setDark(dark);
            QCOMPARE(levelColours(theme, DiagLevel::ok).accent, theme.primary());
            QCOMPARE(levelColours(theme, DiagLevel::info).container, theme.secondaryContainer());
            QCOMPARE(levelColours(theme, DiagLevel::error).onContainer, theme.onErrorContainer());
            const LevelColours warn = levelColours(theme, DiagLevel::warn);
            QCOMPARE(warn.icon, QStringLiteral("warning"));
            // The warning accent keeps the seed's orange hue and reads on its container.
            QVERIFY(std::abs(lchOf(warn.accent).h - lchOf(QColor(232, 163, 23)).h) < 25);
            QVERIFY(contrastRatio(warn.onContainer, warn.container) >= 4.5);
        }
    }

    // ---- the DNS-policy prompt over the real check ----

    void theDialogsChoiceIsRecorded_data()
    {
        // goOn is the gate's result and stored the text left in the preferences. Only "always" and
        // "remind" leave something behind; "connect" lets this one connection through and keeps
        // nothing.
        QTest::addColumn<QString>("choice");
        QTest::addColumn<bool>("goOn");
        QTest::addColumn<QString>("stored");
        QTest::newRow("cancel") << "cancel" << false << "";
        QTest::newRow("closed without a choice") << "" << false << "";
        QTest::newRow("connect") << "connect" << true << "";
        QTest::newRow("always") << "always" << true << "tailscale|always";
        // The stored time is seven days after the fake clock's start, since the clock is not moved
        // in this test.
        QTest::newRow("remind") << "remind" << true << "tailscale|2026-01-08T00:00:00.000Z";
    }
    void theDialogsChoiceIsRecorded()
    {
        QFETCH(QString, choice);
        QFETCH(bool, goOn);
        QFETCH(QString, stored);
        FakeClock clock;
        MemoryPreferences preferences;
        QStringList counted;
        // The diagnosis callback is a coroutine lambda without captures, so its frame does not
        // depend on the lambda object staying alive.
        DnsPolicyCheck check(
            []() -> QCoro::Task<std::optional<HelperDiagnosis>> { co_return HelperDiagnosis(kTailscale, {}); }, preferences,
            [&counted](const DnsPolicyReport &, DnsPolicyChoice c) { counted << dnsPolicyChoiceName(c); }, clock);
        DnsPolicyPromptView prompt(check);
        QSignalSpy answers(&prompt, &DnsPolicyPrompt::answerChanged);

        // The gate must run beside the test: runTask() would wait here for an answer that only the
        // lines below can give.
        auto gate = SharedFuture<bool>::fromTask(prompt.confirmDnsPolicy([] { return true; }));
        QVERIFY(waitUntil([&] { return prompt.asking(); }));
        QCOMPARE(prompt.variant(), QStringLiteral("tailscale"));
        QCOMPARE(prompt.servers(), QStringLiteral("100.100.100.100, fd7a:115c:a1e0::53"));
        prompt.answer(choice);
        QVERIFY(waitUntil([&] { return gate.isReady(); }));
        QCOMPARE(gate.value(), goOn);
        QVERIFY(!prompt.asking());
        // Closing the dialog without a choice is counted as "cancel", the same as pressing cancel.
        QCOMPARE(counted, QStringList{choice.isEmpty() ? QStringLiteral("cancel") : choice});
        // A missing answer becomes a null QString, which compares equal to the row's empty text.
        QCOMPARE(prompt.storedAnswer().value_or(QString()), stored);
        QCOMPARE(prompt.hasStoredAnswer(), !stored.isEmpty());
        // answerChanged is sent only when something was stored, so "cancel" and "connect" leave
        // the spy empty. Forgetting a stored answer below sends it a second time.
        QCOMPARE(answers.size(), stored.isEmpty() ? 0 : 1);

        if (!stored.isEmpty()) {
            runTask(prompt.forgetAnswer());
            QVERIFY(!prompt.hasStoredAnswer());
            QCOMPARE(answers.size(), 2);
        }
    }

    void overlappingGatesAskInTurn()
    {
        FakeClock clock;
        MemoryPreferences preferences;
        DnsPolicyCheck check([]() -> QCoro::Task<std::optional<HelperDiagnosis>> { co_return HelperDiagnosis(kTailscale, {}); },
                             preferences, {}, clock);
        DnsPolicyPromptView prompt(check);
        QSignalSpy questions(&prompt, &DnsPolicyPrompt::questionChanged);
        auto first = SharedFuture<bool>::fromTask(prompt.confirmDnsPolicy([] { return true; }));
        auto second = SharedFuture<bool>::fromTask(prompt.confirmDnsPolicy([] { return true; }));
        // Exactly one questionChanged while both gates are waiting shows that the second question
        // is queued and not laid over the first.
        QVERIFY(waitUntil([&] { return prompt.asking() && questions.size() == 1; }));
        prompt.answer(QStringLiteral("connect"));
        QVERIFY(waitUntil([&] { return first.isReady(); }));
        // Each gate gets its own answer: "connect" lets the first go on, and the later "cancel"
        // stops only the second.
        QVERIFY(first.value());
        QVERIFY(prompt.asking()); // the second question is shown next
        prompt.answer(QStringLiteral("cancel"));
        QVERIFY(waitUntil([&] { return second.isReady(); }));
        QVERIFY(!second.value());
    }

    void aPromptThatGoesAwayEndsItsGates()
    {
        FakeClock clock;
        MemoryPreferences preferences;
        DnsPolicyCheck check([]() -> QCoro::Task<std::optional<HelperDiagnosis>> { co_return HelperDiagnosis(kTailscale, {}); },
                             preferences, {}, clock);
        // Held by pointer so that the test can destroy the prompt while its question is open;
        // check and preferences outlive it.
        auto prompt = std::make_unique<DnsPolicyPromptView>(check);
        auto gate = SharedFuture<bool>::fromTask(prompt->confirmDnsPolicy([] { return true; }));
        QVERIFY(waitUntil([&] { return prompt->asking(); }));
        prompt.reset();
        // No events are processed between reset() and this line, so the destructor itself must end
        // the waiting gate. It ends with an error, not with a false that would look like a
        // cancelled dialog.
        QVERIFY(gate.hasError());
        QCOMPARE(preferences.getString(QString::fromLatin1(DnsPolicyCheck::kAckKey)), std::nullopt);
    }
};

// The test class stands in a .cpp file, so the moc output has to be included after it for the
// Q_OBJECT code to be built.
QTEST_MAIN(TestDiagnosticsController)
#include "tst_diagnostics_controller.moc"
