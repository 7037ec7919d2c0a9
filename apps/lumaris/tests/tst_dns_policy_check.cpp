// The DNS-policy prompt: when a stored answer settles a reported policy,
// how answers are kept, and the pre-connect gate's answers, also when the
// screen that asked is gone or the helper does not answer.

#include <diagnostics/dns_policy_check.h>

#include <core/preferences.h>

#include <fake_clock.h>
#include <test_support.h>

#include <QTest>

using namespace lumaris;
using namespace lumaris::app;
using lumaris::testing::FakeClock;
using lumaris::testing::LogCapture;
using lumaris::testing::runTask;

// Checks when a reported DNS policy leads to a question and what each answer leaves behind.
// pendingPrompt() asks the helper for its diagnosis and compares the policy with the stored
// answer; confirmDnsPolicy() shows the dialog if one is due, and record() keeps the choice and
// says whether to go on. PolicyCheckWorld plays the helper and notes the choices, Screen plays the
// dialog. Time comes from a FakeClock, so limits can be tested to the millisecond.
Q_DECLARE_METATYPE(lumaris::app::DnsPolicyChoice)

namespace {

const DnsPolicyReport kTailscalePolicy{{QStringLiteral("100.100.100.100")}, DnsPolicyOwner::tailscale};

// check comes last because its callbacks use the members above it. They hold the address of this
// object, so a world must stay where it was created and not be copied or moved.
struct PolicyCheckWorld {
    FakeClock clock;
    MemoryPreferences prefs;
    // A policy is reported unless a test changes this; an empty HelperDiagnosis stands for a
    // helper that found none.
    std::optional<HelperDiagnosis> diagnosis = HelperDiagnosis(kTailscalePolicy, {});
    Duration helperTakes = 0ms;
    int asked = 0;
    QStringList choices;
    DnsPolicyCheck check{[this]() -> QCoro::Task<std::optional<HelperDiagnosis>> {
                             ++asked;
                             // Without a delay the coroutine finishes without waiting, so most
                             // tests never have to move the clock.
                             if (helperTakes > 0ms) {
                                 auto waiting = clock.sleep(helperTakes);
                                 co_await std::move(waiting);
                             }
                             co_return std::as_const(diagnosis);
                         },
                         prefs,
                         [this](const DnsPolicyReport &r, DnsPolicyChoice c) {
                             // Each recorded choice is noted with its owner, for example
                             // "tailscale/connect".
                             choices << dnsPolicyOwnerName(r.owner) + QLatin1Char('/') + dnsPolicyChoiceName(c);
                         },
                         clock};

    // Writes the preference directly and not through record(), so that tests can also store texts
    // that record() would not produce.
    void store(const QString &value) { runTask(prefs.setString(QStringLiteral("dns_policy_ack"), value)); }
};

// A screen that answers with a fixed choice and counts its dialogs.
struct Screen {
    DnsPolicyChoice answer = DnsPolicyChoice::connect;
    bool mounted = true;
    int dialogs = 0;
    // Both callbacks read the fields at the time they are called, so a test can change the answer
    // between two gates. The Screen must outlive the asker.
    DnsPolicyAsker asker()
    {
        return DnsPolicyAsker{[this](DnsPolicyReport) -> QCoro::Task<DnsPolicyChoice> {
                                  ++dialogs;
                                  co_return answer;
                              },
                              [this] { return mounted; }};
    }
};

} // namespace

class TestDnsPolicyCheck : public QObject {
    Q_OBJECT
private slots:
    // Set once, before the tests that search the captured log for messages.
    void initTestCase() { LogRoot::setLevel(LogLevel::fine); }

    // A stored answer has two pieces, the owner and either "always" or a time. It settles the
    // question only for the same owner; whatever cannot be read this way leads to a new question.
    void storedAnswers_data()
    {
        QTest::addColumn<QString>("stored");
        QTest::addColumn<bool>("asks");
        QTest::newRow("nothing stored") << "" << true;
        QTest::newRow("always, same owner") << "tailscale|always" << false;
        QTest::newRow("always, other owner") << "other|always" << true;
        QTest::newRow("three pieces") << "tailscale|always|x" << true;
        QTest::newRow("neither always nor a time") << "tailscale|sometimes" << true;
        // One millisecond ahead of the clock still silences the prompt. The next row shows that
        // reaching the time exactly is enough to ask again.
        QTest::newRow("remind time ahead") << "tailscale|2026-01-01T00:00:00.001Z" << false;
        QTest::newRow("remind time reached") << "tailscale|2026-01-01T00:00:00.000Z" << true;
        QTest::newRow("remind time passed") << "tailscale|2025-12-31T23:59:59.999Z" << true;
    }
    void storedAnswers()
    {
        QFETCH(QString, stored);
        QFETCH(bool, asks);
        PolicyCheckWorld w; // its clock stands at 2026-01-01T00:00:00Z
        if (!stored.isEmpty())
            w.store(stored);
        QCOMPARE(w.check.shouldAsk(kTailscalePolicy), asks);
        // The same decision is checked twice: directly, and on the full way through the helper's
        // diagnosis.
        QCOMPARE(runTask(w.check.pendingPrompt()).has_value(), asks);
    }

    // "cancel" and "connect" must leave an older answer untouched, while "always" and "remind"
    // replace it.
    void answersKept_data()
    {
        QTest::addColumn<DnsPolicyChoice>("choice");
        QTest::addColumn<bool>("goOn");
        QTest::addColumn<QString>("kept");
        QTest::newRow("cancel") << DnsPolicyChoice::cancel << false << "other|always";
        QTest::newRow("connect") << DnsPolicyChoice::connect << true << "other|always";
        QTest::newRow("always") << DnsPolicyChoice::always << true << "tailscale|always";
        QTest::newRow("remind") << DnsPolicyChoice::remind << true << "tailscale|2026-01-08T00:00:00.000Z";
    }
    void answersKept()
    {
        QFETCH(DnsPolicyChoice, choice);
        QFETCH(bool, goOn);
        QFETCH(QString, kept);
        PolicyCheckWorld w;
        // An answer for another owner is stored first, so that "keeps nothing" can be told apart
        // from "deletes what was there".
        w.store(QStringLiteral("other|always"));
        LogCapture logs;
        QCOMPARE(runTask(w.check.record(kTailscalePolicy, choice)), goOn);
        QCOMPARE(w.check.storedAnswer(), std::optional<QString>(kept));
        QCOMPARE(w.choices, QStringList{QStringLiteral("tailscale/") + dnsPolicyChoiceName(choice)});
        QVERIFY(logs.contains(QStringLiteral("dns policy (tailscale): ") + dnsPolicyChoiceName(choice)));
    }

    void remindEnds()
    {
        PolicyCheckWorld w;
        runTask(w.check.record(kTailscalePolicy, DnsPolicyChoice::remind));
        // The reminder lasts seven days. One millisecond before the end there is no question, and
        // the step below reaches the end exactly.
        w.clock.advance(std::chrono::hours(24 * 7) - 1ms);
        QVERIFY(!runTask(w.check.pendingPrompt()));
        w.clock.advance(1ms);
        QVERIFY(runTask(w.check.pendingPrompt()));
        runTask(w.check.forgetAnswer());
        QVERIFY(!w.check.storedAnswer());
    }

    // The gate's answers for each state of the check and the screen.
    void gate_data()
    {
        QTest::addColumn<bool>("policy");
        QTest::addColumn<bool>("mounted");
        QTest::addColumn<DnsPolicyChoice>("answer");
        QTest::addColumn<bool>("goOn");
        QTest::addColumn<int>("dialogs");
        QTest::addColumn<QStringList>("counted");
        QTest::newRow("no policy: go on") << false << true << DnsPolicyChoice::cancel << true << 0 << QStringList{};
        // The policy is looked at before the screen: with nothing to ask about, a missing screen
        // does not stop the connection.
        QTest::newRow("no policy, screen gone: go on") << false << false << DnsPolicyChoice::cancel << true << 0 << QStringList{};
        // The scripted answer would be "connect", but no dialog can be shown. Without an answer
        // the gate must not go on, and no choice is counted.
        QTest::newRow("policy, screen gone: do not go on") << true << false << DnsPolicyChoice::connect << false << 0
                                                           << QStringList{};
        QTest::newRow("dialog cancelled or closed") << true << true << DnsPolicyChoice::cancel << false << 1
                                                    << QStringList{"tailscale/cancel"};
        QTest::newRow("connect anyway") << true << true << DnsPolicyChoice::connect << true << 1
                                        << QStringList{"tailscale/connect"};
    }
    void gate()
    {
        QFETCH(bool, policy);
        QFETCH(bool, mounted);
        QFETCH(DnsPolicyChoice, answer);
        QFETCH(bool, goOn);
        QFETCH(int, dialogs);
        QFETCH(QStringList, counted);
        PolicyCheckWorld w;
        if (!policy)
            w.diagnosis = HelperDiagnosis{};
        Screen screen{answer, mounted};
        LogCapture logs;
        QCOMPARE(runTask(confirmDnsPolicy(screen.asker(), w.check)), goOn);
        QCOMPARE(screen.dialogs, dialogs);
        QCOMPARE(w.choices, counted);
        QCOMPARE(logs.contains(QStringLiteral("dns policy prompt abandoned: screen gone")), policy && !mounted);
        // Holds for each row, since the dialog's answers here are only "cancel" and "connect",
        // which store nothing.
        QVERIFY(!w.check.storedAnswer());
    }

    // "connect" keeps nothing: the next connect asks again; "always" settles it.
    void connectAsksAgainAlwaysDoesNot()
    {
        PolicyCheckWorld w;
        Screen screen;
        QVERIFY(runTask(confirmDnsPolicy(screen.asker(), w.check)));
        QVERIFY(runTask(confirmDnsPolicy(screen.asker(), w.check)));
        QCOMPARE(screen.dialogs, 2);
        screen.answer = DnsPolicyChoice::always;
        QVERIFY(runTask(confirmDnsPolicy(screen.asker(), w.check)));
        QVERIFY(runTask(confirmDnsPolicy(screen.asker(), w.check)));
        // The third dialog gave "always"; the fourth gate found that answer and went on without a
        // dialog.
        QCOMPARE(screen.dialogs, 3);
    }

    // A helper that does not answer within 1.5 s, no helper, or the debug
    // switch: no prompt.
    void noPrompt()
    {
        PolicyCheckWorld w;
        // Longer than the limit of 1.5 s, so the check must give up while the helper is still
        // busy.
        w.helperTakes = 2s;
        LogCapture logs;
        // Kept as a future because the call can end only after the test has moved the clock.
        auto pending = SharedFuture<std::optional<DnsPolicyReport>>::fromTask(w.check.pendingPrompt());
        w.clock.advance(1499ms);
        QVERIFY(!pending.isReady());
        w.clock.advance(1ms);
        // Ready with an empty result: a helper that is too slow means no prompt, not an error for
        // the caller.
        QVERIFY(pending.isReady() && !pending.value());
        QVERIFY(logs.messages().filter(QStringLiteral("dns policy not checked: ")).size() == 1);

        PolicyCheckWorld skipped;
        skipped.check.setSkip(true);
        QVERIFY(!runTask(skipped.check.pendingPrompt()));
        // The switch is tested before the helper is called, not after its answer.
        QCOMPARE(skipped.asked, 0);

        MemoryPreferences prefs;
        // An empty diagnosis function stands for a missing helper; the check must notice this and
        // not call it.
        DnsPolicyCheck withoutHelper({}, prefs);
        QVERIFY(!runTask(withoutHelper.pendingPrompt()));
    }
};

QTEST_GUILESS_MAIN(TestDnsPolicyCheck)
#include "tst_dns_policy_check.moc"
