// Support tickets: the facts' sanitiser, the session-end lines, sending with
// the context fallbacks, what a sent ticket leaves in the settings, and the
// limits of the sent list and the extra facts.

#include <support/support_tickets.h>

#include <core/preferences.h>

#include <lumaris_api/api_errors.h>

#include <fake_clock.h>
#include <test_support.h>

#include <QSignalSpy>
#include <QTest>

using namespace lumaris;
using namespace lumaris::app;
using lumaris::testing::FakeClock;
using lumaris::testing::LogCapture;
using lumaris::testing::runTask;

// QtTest keeps each table cell in a QVariant, so a type used with addColumn and QFETCH must be
// known to the meta-type system. Declaring TicketFacts also covers the QList<TicketFacts> column
// of contextFallbacks_data.
Q_DECLARE_METATYPE(lumaris::app::TicketFacts)
Q_DECLARE_METATYPE(lumaris::Json)

namespace {

const Instant kTicketsNow = Instant::fromMillis(1'767'225'600'000); // 2026-01-01T00:00:00Z

// Sends through a script of answers: a receipt, or an error to raise.
struct ScriptedSend {
    QList<api::SupportTicket> sent;
    // Taken from the front, one per call. Once the list is empty each send succeeds, so a test
    // queues only the failures it needs.
    QList<std::function<api::TicketReceipt()>> answers;
    int refs = 0;

    SupportTickets::Send function()
    {
        // The lambda holds a pointer to this struct, so the ScriptedSend must outlive the
        // SupportTickets it is given to. The ticket is recorded before the answer runs, so refused
        // tries count in `sent` too.
        return [this](api::SupportTicket t) -> QCoro::Task<api::TicketReceipt> {
            sent << t;
            if (!answers.isEmpty())
                co_return answers.takeFirst()();
            // Only the last digit changes: the first receipt is LU-23456781, the tenth
            // LU-23456780, and the eleventh repeats the first. Tests that send more than ten
            // tickets therefore get equal references.
            co_return api::TicketReceipt{QStringLiteral("LU-2345678%1").arg(++refs % 10), kTicketsNow};
        };
    }
};

// Never returns; the return type is there so that it fits the `answers` queue. The status 400
// together with the field "context" is the refusal that makes a send move on to its next context,
// unlike the 429 used further down.
api::TicketReceipt refuseContext()
{
    throw api::ApiHttpException(400, QStringLiteral("invalid"), Json{{"error", "invalid"}, {"field", "context"}});
}

// Builds a run record as the session lines read it. A null session leaves the key out altogether
// instead of storing a null.
Json run(const QString &country, const Json &session, const Json &attempts = Json::array())
{
    Json r = Json{{"id", "0011223344556677"}, {"country", country.toStdString()}, {"attempts", attempts}};
    if (!session.is_null())
        r["session"] = session;
    return r;
}

} // namespace

// The slots share one clock and run in the order they are declared. factsWithExtras moves it
// forward by 3 s, so a slot placed after that one no longer starts at kTicketsNow.
class TestSupportTickets : public QObject {
    Q_OBJECT

    FakeClock m_clock{kTicketsNow};

private slots:
    // Has to come before the other slots, because many of them search the captured log and a line
    // below the level would not be there to find.
    void initTestCase() { LogRoot::setLevel(LogLevel::fine); }

    void sanitizer_data()
    {
        QTest::addColumn<TicketFacts>("in");
        QTest::addColumn<TicketFacts>("out");
        // "mode" and "end_1" are known keys and lead in a fixed order; "alpha" and "zeta" follow
        // alphabetically, whatever their places in the input.
        QTest::newRow("known keys first, others by name")
            << TicketFacts{{"zeta", "1"}, {"end_1", "e"}, {"alpha", "2"}, {"mode", "dev"}}
            << TicketFacts{{"mode", "dev"}, {"end_1", "e"}, {"alpha", "2"}, {"zeta", "1"}};
        // Four ways to lose a key: empty, 41 bytes, a control character, and 14 euro signs. The
        // last is only 14 characters but 14 * 3 = 42 bytes in UTF-8, which shows that the limit of
        // 40 counts bytes.
        QTest::newRow("bad keys dropped")
            << TicketFacts{{"", "x"}, {QString(41, QLatin1Char('k')), "x"}, {QString(14, QChar(0x20AC)), "x"}, {"a\tb", "x"}, {"ok", "y"}}
            << TicketFacts{{"ok", "y"}};
        QTest::newRow("forty bytes kept") << TicketFacts{{QString(40, QLatin1Char('k')), "x"}}
                                          << TicketFacts{{QString(40, QLatin1Char('k')), "x"}};
        // Unlike a key, a value is repaired: tab, newline and DEL each become one space, and the
        // space left at the end is not trimmed.
        QTest::newRow("control characters in values")
            << TicketFacts{{"mode", "a\tb\nc\x7f"}} << TicketFacts{{"mode", "a b c "}};
        // The emoji takes two UTF-16 units, so the kept value has a QString size of 400. A cut by
        // QString length would keep only 100 of them.
        QTest::newRow("value cut to 200 code points")
            << TicketFacts{{"mode", QString::fromUtf8("😀").repeated(201)}}
            << TicketFacts{{"mode", QString::fromUtf8("😀").repeated(200)}};
        // 23 unknown keys plus two known ones make 25. The known ones are appended last and still
        // survive, so sorting has to come before the cut: 2 known + k00 to k17 = 20, and k18 to
        // k22 are dropped.
        TicketFacts many;
        for (int i = 0; i < 23; ++i)
            many.append({QStringLiteral("k%1").arg(i, 2, 10, QLatin1Char('0')), "v"});
        many << QPair<QString, QString>("end_5", "e");
        many << QPair<QString, QString>("os_version", "os");
        TicketFacts kept{{"os_version", "os"}, {"end_5", "e"}};
        for (int i = 0; i < 18; ++i)
            kept.append({QStringLiteral("k%1").arg(i, 2, 10, QLatin1Char('0')), "v"});
        QTest::newRow("25 facts keep 20") << many << kept;
    }
    void sanitizer()
    {
        QFETCH(TicketFacts, in);
        QFETCH(TicketFacts, out);
        QCOMPARE(sanitizeTicketContext(in), out);
    }

    // An expected line reads: age, end/cause, country, transport, duration, reconnects, an
    // optional "late", then the loss context or "-".
    void sessionEndLines_data()
    {
        QTest::addColumn<Json>("run");
        QTest::addColumn<qint64>("minutesAgo");
        QTest::addColumn<QString>("line");
        // The working attempt's country is the one shown, in capitals: the first row expects NL
        // although its run says DE.
        const Json working = Json::array({Json{{"outcome", "probeFailed"}, {"country", "FR"}}, Json{{"outcome", "working"}, {"country", "nl"}}});
        // The age of 179.5 minutes rounds down to 2h. "end2" takes precedence over "end", giving
        // external instead of lost, and of the loss context only the screen is printed, since
        // "unknown", "same" and "no" add nothing to the line.
        QTest::newRow("classified, with loss context")
            << run("DE",
                   Json{{"server", "udp://203.0.113.1:1194"}, {"duration_s", 3599}, {"reconnects", 2}, {"cause_state", "done"},
                        {"end", "lost"}, {"end2", "external"}, {"cause", "revoked"}, {"seen", "late"},
                        {"loss_context", Json{{"screen", "off"}, {"power", "unknown"}, {"net", "same"}, {"idle", "no"}}}},
                   working)
            << qint64(179) << "2h external/revoked NL udp 59m59s r2 late scr=off";
        // 2880 minutes are 48 hours, hence 2d. lifetime_s 3600 is used instead of duration_s 10,
        // which gives 1h00m, and "live" leaves no mark where "late" does.
        QTest::newRow("pending, lifetime over duration")
            << run("de", Json{{"server", "tcp://x:443"}, {"duration_s", 10}, {"lifetime_s", 3600}, {"cause_state", "pending"},
                              {"end", "user"}, {"seen", "live"}})
            << qint64(2880) << "2d user/pending DE tcp 1h00m r0 -";
        QTest::newRow("unclassified, odd values")
            << run("Germany", Json{{"server", "x"}, {"duration_s", -5}, {"reconnects", -1}, {"end", "exploded"}})
            << qint64(-3) << "0m appClosed/unknown ?? unknown 0m00s r0 -";
        // Numbers no 64-bit integer holds count as absent; reals count by
        // their whole part.
        QTest::newRow("reals beyond 64 bits")
            << run("FR", Json{{"server", "tcp://x"}, {"duration_s", 1e30}, {"reconnects", -1e300}})
            << qint64(5) << "5m appClosed/unknown FR tcp 0m00s r0 -";
        // 9.3e18 is just above 2^63, about 9.22e18. The oversized lifetime still displaces
        // duration_s: the line shows 0m00s, not the 1m10s that 70 seconds would give.
        QTest::newRow("a lifetime beyond 64 bits")
            << run("FR", Json{{"server", "tcp://x"}, {"duration_s", 70}, {"lifetime_s", 9.3e18}, {"reconnects", 1.8e19}})
            << qint64(5) << "5m appClosed/unknown FR tcp 0m00s r0 -";
        // 2^64 - 1 fits an unsigned 64-bit integer but not a signed one, and the signed range is
        // what counts here, so the duration reads 0m00s.
        QTest::newRow("the largest unsigned number")
            << run("FR", Json{{"server", "tcp://x"}, {"duration_s", 18446744073709551615ULL}, {"reconnects", 2.9}})
            << qint64(5) << "5m appClosed/unknown FR tcp 0m00s r2 -";
        // 9223372036854774784 is 2^63 - 1024, the largest double below 2^63, so it must pass
        // unchanged. 61.9 seconds lose their fraction and become 1m01s.
        QTest::newRow("whole parts of reals")
            << run("FR", Json{{"server", "tcp://x"}, {"duration_s", 61.9}, {"reconnects", 9223372036854774784.0}})
            << qint64(5) << "5m appClosed/unknown FR tcp 1m01s r9223372036854774784 -";
        // With the cause state "done" a missing end reads as lost, whereas the rows with neither
        // field read as appClosed. 59.5 minutes stay 59m and do not round up to 1h.
        QTest::newRow("done without cause") << run("SE", Json{{"server", "udp://x"}, {"duration_s", 61}, {"cause_state", "done"}})
                                            << qint64(59) << "59m lost/unknown SE udp 1m01s r0 -";
        // For a run on the user's own profile only the age is kept; end, country, transport and
        // duration give way to one fixed word.
        QTest::newRow("own profile") << [] {
            Json r = run("custom", Json{{"server", "udp://x"}});
            r["profile"] = "0123456789ab";
            return r;
        }() << qint64(60) << "1h own_vpn_file";
    }
    void sessionEndLines()
    {
        QFETCH(Json, run);
        QFETCH(qint64, minutesAgo);
        QFETCH(QString, line);
        // The extra 30 seconds put each end between two whole minutes, so a row fails if the age
        // is rounded up or to the nearest minute.
        const Instant end = kTicketsNow - std::chrono::minutes(minutesAgo) - 30s;
        QCOMPARE(sessionEndLine(run, run["session"], end, kTicketsNow), line);
    }

    // The newest five ended sessions; a tunnel's own end time wins.
    void extraFacts()
    {
        // Runs DA to DG end 1, 11, 21 and so on up to 61 minutes ago, so by ended_at alone DA is
        // the newest and DG the oldest.
        Json runs = Json::array();
        for (int i = 0; i < 7; ++i) {
            const Instant ended = kTicketsNow - std::chrono::minutes(10 * i + 1);
            runs.push_back(run(QStringLiteral("D%1").arg(QChar('A' + i)),
                               Json{{"server", "udp://x"}, {"ended_at", toIso8601(ended).toStdString()}, {"duration_s", 1}}));
        }
        runs.push_back(run("OP", Json{{"server", "udp://x"}})); // still open
        // DG gets a tunnel end of right now and moves from last place to first. The five kept are
        // then DG, DA, DB, DC and DD, while DE and DF fall out.
        runs[6]["session"]["tunnel_ended_at"] = toIso8601(kTicketsNow).toStdString();
        const TicketFacts facts = ticketExtraFacts(QStringLiteral("  ") + QString(90, QLatin1Char('v')), runs, kTicketsNow);
        // One os_version entry plus five ends; the open run OP adds none.
        QCOMPARE(facts.size(), 6);
        // The spaces are trimmed before the cut to 80. In the other order they would use up two
        // places and leave 78 letters.
        QCOMPARE(facts[0], (QPair<QString, QString>{"os_version", QString(80, QLatin1Char('v'))}));
        QCOMPARE(facts[1].first, QStringLiteral("end_1"));
        QVERIFY2(facts[1].second.contains(QStringLiteral(" DG ")), qPrintable(facts[1].second));
        QVERIFY(facts[2].second.contains(QStringLiteral(" DA ")));
        QVERIFY(facts[5].second.contains(QStringLiteral(" DD ")));
        // An empty system name gives no os_version entry at all, not one with an empty value.
        QCOMPARE(ticketExtraFacts(QString(), Json::array(), kTicketsNow), TicketFacts{});
    }

    // The shown context is refused by the server: fresh app facts next,
    // then none.
    void contextFallbacks_data()
    {
        QTest::addColumn<TicketFacts>("shown");
        QTest::addColumn<TicketFacts>("fresh");
        QTest::addColumn<int>("refusals");
        QTest::addColumn<QList<TicketFacts>>("tried");
        QTest::addColumn<QString>("warning");
        const TicketFacts app{{"mode", "dev"}, {"vpn_phase", "idle"}};
        const TicketFacts shown{{"mode", "dev"}, {"vpn_phase", "idle"}, {"end_1", "1m user/pending"}};
        // `refusals` is how many 400 answers are queued, `tried` the contexts expected to reach
        // the server in order. With one refusal the second try succeeds, so the third, empty
        // context is never used.
        QTest::newRow("refused, then fresh facts") << shown << app << 1 << QList<TicketFacts>{shown, app}
                                                   << "the server refused a ticket context of 3 entries (try 1 of 3)";
        // Equal contexts are tried once, so the log counts two tries here, not three.
        QTest::newRow("shown equals fresh") << app << app << 1 << QList<TicketFacts>{app, {}}
                                            << "the server refused a ticket context of 2 entries (try 1 of 2)";
        // An empty shown context is sent as it is and not replaced by the fresh facts. The inner
        // braces make a list of one empty context, not an empty list, and the empty warning skips
        // the log check.
        QTest::newRow("empty shown goes first") << TicketFacts{} << app << 0 << QList<TicketFacts>{{}} << "";
        // The last refusal is logged as well and then reaches the caller, since no context is left
        // to try.
        QTest::newRow("every context refused") << shown << app << 3 << QList<TicketFacts>{shown, app, {}}
                                               << "the server refused a ticket context of 0 entries (try 3 of 3)";
    }
    void contextFallbacks()
    {
        QFETCH(TicketFacts, shown);
        QFETCH(TicketFacts, fresh);
        QFETCH(int, refusals);
        QFETCH(QList<TicketFacts>, tried);
        QFETCH(QString, warning);
        MemoryPreferences prefs;
        ScriptedSend send;
        for (int i = 0; i < refusals; ++i)
            send.answers << refuseContext;
        SupportTickets tickets(prefs, send.function(), [fresh] { return fresh; }, {}, m_clock);
        LogCapture logs;
        bool failed = false;
        try {
            runTask(tickets.send(shown, QStringLiteral("No tunnel"), QStringLiteral("It stops after a minute."), {}, {}, false));
        } catch (const api::ApiHttpException &e) {
            failed = true;
            QCOMPARE(e.status(), 400);
        }
        // A send fails only when the refusals use up every context; for instance 1 refusal against
        // 2 tries succeeds, 3 against 3 fails.
        QCOMPARE(failed, refusals == tried.size());
        QCOMPARE(send.sent.size(), tried.size());
        for (qsizetype i = 0; i < tried.size(); ++i)
            QCOMPARE(send.sent[i].context, tried[i]);
        if (!warning.isEmpty())
            QVERIFY2(logs.contains(warning), qPrintable(logs.messages().join('\n')));
        // However many tries it took, a send adds one entry on success and nothing on failure.
        QCOMPARE(tickets.sent().size(), failed ? 0 : 1);
    }

    // A context the check refuses is never sent; other refusals end the send.
    void unsendableContextAndOtherErrors()
    {
        MemoryPreferences prefs;
        ScriptedSend send;
        SupportTickets tickets(prefs, send.function(), [] { return TicketFacts{{"mode", "dev"}}; }, {}, m_clock);
        LogCapture logs;
        // 201 characters is one over the value limit. send() does not shorten it as the sanitiser
        // would; it skips the whole context, so the first ticket to go out carries the fresh
        // facts.
        const TicketFacts tooLong{{"mode", QString(201, QLatin1Char('x'))}};
        runTask(tickets.send(tooLong, QStringLiteral("Subject"), QStringLiteral("A message long enough."), {}, {}, false));
        QVERIFY(logs.contains(QStringLiteral("ticket context of 1 entries is not sendable")));
        QCOMPARE(send.sent.size(), 1);
        QCOMPARE(send.sent[0].context, (TicketFacts{{"mode", "dev"}}));

        send.answers << [] () -> api::TicketReceipt { throw api::ApiHttpException(429, QStringLiteral("slow down")); };
        // The shown context differs from the fresh facts, so fallbacks were available. The count
        // rising only from 1 to 2 shows that none was used.
        QVERIFY_THROWS_EXCEPTION(api::ApiHttpException,
                                 runTask(tickets.send({{"mode", "dev"}, {"x", "y"}}, QStringLiteral("Subject"),
                                                      QStringLiteral("A message long enough."), {}, {}, false)));
        QCOMPARE(send.sent.size(), 2); // no fallback for other refusals
        QCOMPARE(tickets.sent().size(), 1);
    }

    // The steps build on one another: the counts below depend on exactly 50 tickets having been
    // sent before "The 51st".
    void sentTicketsAndTheEmail()
    {
        MemoryPreferences prefs;
        ScriptedSend send;
        auto tickets = std::make_unique<SupportTickets>(prefs, send.function(), [] { return TicketFacts{}; },
                                                        SupportTickets::ExtraFacts{}, m_clock);
        QSignalSpy changed(tickets.get(), &SupportTickets::changed);
        LogCapture logs;
        // Subject and e-mail go in with outer spaces and are expected back trimmed, both in the
        // sent list and in the settings.
        const api::TicketReceipt r = runTask(tickets->send({}, QStringLiteral("  Slow  "), QStringLiteral("Pages load slowly."),
                                                           QStringLiteral(" me@example.org "), QStringLiteral("de"), true));
        QVERIFY(logs.contains(QStringLiteral("ticket %1 sent (reply e-mail true)").arg(r.ticket)));
        QCOMPARE(send.sent[0].locale, std::optional<QString>(QStringLiteral("de")));
        QCOMPARE(tickets->rememberedEmail(), std::optional<QString>(QStringLiteral("me@example.org")));
        QCOMPARE(tickets->sent().first(), (SentTicket{r.ticket, QStringLiteral("Slow"), kTicketsNow}));
        // One signal covers the whole send, even though it updated both the list and the e-mail.
        QCOMPARE(changed.size(), 1);

        // Without remembering, the stored e-mail stays; only forgetting removes it.
        runTask(tickets->send({}, QStringLiteral("Again"), QStringLiteral("Still slow today."), QStringLiteral("other@example.org"),
                              {}, false));
        QCOMPARE(prefs.getString(QStringLiteral("support.email")), std::optional<QString>(QStringLiteral("me@example.org")));
        // 2 + 48 = 50 tickets, which fill the list exactly: "Slow" is still there as the last,
        // oldest entry. The repeated references also show that entries are not merged by
        // reference.
        for (int i = 0; i < 48; ++i)
            runTask(tickets->send({}, QStringLiteral("Many"), QStringLiteral("One more ticket."), {}, {}, false));
        QCOMPARE(tickets->sent().size(), SupportTickets::kMaxSent);
        QCOMPARE(tickets->sent().last().subject, QStringLiteral("Slow"));
        runTask(tickets->send({}, QStringLiteral("The 51st"), QStringLiteral("One more ticket."), {}, {}, false));
        QCOMPARE(tickets->sent().size(), SupportTickets::kMaxSent);
        QCOMPARE(tickets->sent().first().subject, QStringLiteral("The 51st"));
        QCOMPARE(tickets->sent().last().subject, QStringLiteral("Again")); // the oldest went out of the list

        // A restart reads both settings back.
        SupportTickets again(prefs, send.function(), {}, {}, m_clock);
        QCOMPARE(again.sent(), tickets->sent());
        QCOMPARE(again.rememberedEmail(), std::optional<QString>(QStringLiteral("me@example.org")));
        runTask(again.forgetEmail());
        QVERIFY(!prefs.getString(QStringLiteral("support.email")));
        QVERIFY(logs.contains(QStringLiteral("remembered e-mail removed")));
        // The 26 characters cover just the first key and its value, so the check does not depend
        // on the long ticket list.
        QCOMPARE(toJsonText(again.toJson()).left(26), QStringLiteral(R"({"email_remembered":false,)"));
    }

    void unreadableSentList()
    {
        MemoryPreferences prefs;
        // The entry has a reference and a subject but no time, which a SentTicket also holds. The
        // setting is filled and the log capture started before the object exists, so the warning
        // is caught whenever the list is read.
        runTask(prefs.setString(QStringLiteral("support.sent"), QStringLiteral(R"([{"ref": "LU-22222222", "subject": "s"}])")));
        LogCapture logs;
        SupportTickets tickets(prefs, {}, {}, {}, m_clock);
        QVERIFY(tickets.sent().isEmpty());
        QCOMPARE(logs.messages(QStringLiteral("app.support")).filter(QStringLiteral("sent tickets unreadable, starting empty: ")).size(), 1);
        // Left as it was until a send writes the list anew.
        QVERIFY(prefs.getString(QStringLiteral("support.sent"))->contains(QStringLiteral("LU-22222222")));
    }

    // Extra facts join the app facts (and win on equal keys) unless they
    // fail or take more than 3 s.
    void factsWithExtras()
    {
        MemoryPreferences prefs;
        Promise<TicketFacts> slow;
        bool fail = false;
        SupportTickets tickets(
            prefs, {}, [] { return TicketFacts{{"mode", "dev"}, {"vpn_phase", "idle"}}; },
            [&]() -> QCoro::Task<TicketFacts> {
                // Thrown inside the coroutine, so the error arrives through the awaited task and
                // not from the call itself.
                if (fail)
                    throw StateError(QStringLiteral("no recorder"));
                // The local keeps the future in the coroutine frame while it waits, so replacing
                // `slow` later in the test does not touch a wait already begun.
                const SharedFuture<TicketFacts> answer = slow.future();
                co_return co_await answer;
            },
            m_clock);
        LogCapture logs;
        // Started without waiting for the result, so that the clock can be moved while the extra
        // facts are still outstanding.
        auto f = SharedFuture<TicketFacts>::fromTask(tickets.facts());
        // Brackets the limit: at 2999 ms the answer is still pending, at exactly 3000 ms it is
        // there with the app facts alone.
        m_clock.advance(2999ms);
        QVERIFY(!f.isReady());
        m_clock.advance(1ms);
        QVERIFY(f.isReady());
        QCOMPARE(f.value(), (TicketFacts{{"mode", "dev"}, {"vpn_phase", "idle"}}));
        QVERIFY(logs.contains(QStringLiteral("extra facts for a ticket not gathered: TimeoutException")));

        // A new promise, already fulfilled, so this call needs no clock movement. The shared key
        // vpn_phase appears once, with the extra value "connected", and end_1 comes after the app
        // facts.
        slow = Promise<TicketFacts>();
        slow.trySetValue({{"end_1", "x"}, {"vpn_phase", "connected"}});
        QCOMPARE(runTask(tickets.facts()), (TicketFacts{{"mode", "dev"}, {"vpn_phase", "connected"}, {"end_1", "x"}}));
        fail = true;
        // The two entries are the app facts; a failing extra source costs only its own entries and
        // does not fail facts().
        QCOMPARE(runTask(tickets.facts()).size(), 2);
        QVERIFY(logs.contains(QStringLiteral("extra facts for a ticket not gathered: StateError")));
    }

    // A throwing app-facts source yields an empty list instead of an exception. The log is
    // searched for the name FormatException, which differs from the C++ type FormatError.
    void failingAppFacts()
    {
        MemoryPreferences prefs;
        SupportTickets tickets(prefs, {}, []() -> TicketFacts { throw FormatError(QStringLiteral("secret detail")); }, {}, m_clock);
        LogCapture logs;
        QVERIFY(tickets.appFacts().isEmpty());
        QVERIFY(logs.contains(QStringLiteral("app facts for a ticket failed: FormatException")));
    }
};

QTEST_GUILESS_MAIN(TestSupportTickets)
#include "tst_support_tickets.moc"
