// The support screen's state over the real ticket service with a fake
// endpoint and a fake clock: the form's check, the sending states, the
// failure messages, the throttled fact refreshes and the remembered e-mail.

#include <fakes/screen_world.h>

#include "ui/support_form.h"

#include <lumaris_api/api_errors.h>
#include <test_support.h>

#include <QSignalSpy>
#include <QtTest>

using namespace lumaris;
using namespace lumaris::app;
using namespace lumaris::app::testing;
using lumaris::testing::FakeClock;
using lumaris::testing::LogCapture;
using lumaris::testing::runTask;
using lumaris::testing::waitUntil;

// Drives a SupportForm through whole sends and checks what it shows, what reaches the fake desk
// and what is remembered. Desk wires the parts together: the form hands its ticket to
// SupportTickets, which passes it to the fake desk and also asks that desk for the facts to
// attach. A test fills the form, sets the desk to hold or fail if needed, and runs the send to its
// end. Timed behaviour moves when the fake clock is advanced and the event loop is then run by
// settle. Declaring the metatype lets a test table carry exceptions as a column.
Q_DECLARE_METATYPE(std::exception_ptr)

namespace {

const QString kSubject = QStringLiteral("Cannot connect to Japan");
const QString kMessage = QStringLiteral("Every server of Japan fails after the second attempt.");

// Member order matters. The clock comes before everything that takes a reference to it, and the
// form comes last so that it is destroyed while the service and the kit it points to still exist.
struct Desk {
    FakeClock clock;
    MemoryPreferences preferences;
    FakeTicketDesk desk{clock};
    // The lambdas read the fake desk when they are called, so a test can change its facts, hold or
    // failure after construction. They capture this, so a Desk must stay where it was built.
    SupportTickets tickets{preferences, [this](api::SupportTicket t) { return desk.send(std::move(t)); },
                           [this] { return desk.appFacts; }, [this] { return desk.extra(); }, clock};
    FakeLinks links;
    lumaris::testing::KeyTranslator translator;
    UiKit ui{AppFlavor::current(), clock, links, &translator};
    SupportForm form;

    // The kit, locale and service are in place before open, which asks for the facts at once.
    // Settling lets that first answer arrive, so tests start with facts shown and one request
    // counted.
    Desk()
    {
        form.setProperty("ui", QVariant::fromValue(&ui));
        form.setProperty("locale", QStringLiteral("de_DE"));
        form.setTickets(&tickets);
        form.open();
        settle();
    }

    // Lets the fact requests and sends that can finish do so.
    void settle()
    {
        // Several passes, since handling one event can queue the next step of a coroutine. It does
        // not move the fake clock, so timers need an advance first.
        for (int i = 0; i < 5; ++i)
            QCoreApplication::processEvents();
    }

    void fill(const QString &subject = kSubject, const QString &message = kMessage, const QString &email = {})
    {
        form.setSubject(subject);
        form.setMessage(message);
        form.setEmail(email);
    }
};

// Packs an HTTP refusal as the desk would throw it. The body's "field" entry is what the form uses
// to mark an input.
std::exception_ptr refusal(int status, Json body)
{
    return std::make_exception_ptr(api::ApiHttpException(status, QStringLiteral("refused"), std::move(body)));
}

} // namespace

class TestSupportForm : public QObject {
    Q_OBJECT

private slots:
    // An empty expected field means the form is accepted. The rows sit on both sides of the
    // subject's limits: 2 is refused, 150 passes and 151 is refused.
    void theFormChecksBeforeSending_data()
    {
        QTest::addColumn<QString>("subject");
        QTest::addColumn<QString>("message");
        QTest::addColumn<QString>("email");
        QTest::addColumn<QString>("field");
        QTest::newRow("subject of two") << "ab" << kMessage << "" << "subject";
        // Six characters as typed but two once trimmed, so the length is checked without the
        // surrounding spaces.
        QTest::newRow("subject of two in spaces") << "  ab  " << kMessage << "" << "subject";
        QTest::newRow("subject of 151") << QString(151, QLatin1Char('s')) << kMessage << "" << "subject";
        QTest::newRow("short message") << kSubject << "too short" << "" << "message";
        QTest::newRow("e-mail without domain") << kSubject << kMessage << "me@home" << "email";
        QTest::newRow("e-mail of spaces is none") << kSubject << kMessage << "   " << "";
        QTest::newRow("subject of 150, message of 5000") << QString(150, QLatin1Char('s')) << QString(5000, QLatin1Char('m'))
                                                         << "me@example.org" << "";
    }
    void theFormChecksBeforeSending()
    {
        QFETCH(QString, subject);
        QFETCH(QString, message);
        QFETCH(QString, email);
        QFETCH(QString, field);
        Desk d;
        d.fill(subject, message, email);
        runTask(d.form.sendTask());
        QCOMPARE(d.form.errorField(), field);
        QCOMPARE(d.form.errorKey(), QString());
        // A refused form must not reach the desk at all, and an accepted one must reach it exactly
        // once.
        QCOMPARE(d.desk.tickets.size(), field.isEmpty() ? 1 : 0);
        QCOMPARE(d.form.hasReceipt(), field.isEmpty());
        QVERIFY(!d.form.sending());
    }

    void aSendShowsItsStatesAndTheReceipt()
    {
        Desk d;
        d.fill(kSubject, kMessage, QStringLiteral("me@example.org"));
        // Makes the desk wait before answering, so the sending state can be observed until the
        // hold is released below.
        d.desk.hold.emplace();
        d.form.send();
        QVERIFY(d.form.sending());
        QVERIFY(!d.form.hasReceipt());
        // Facts that change during the send are not taken.
        d.desk.extraFacts = {{QStringLiteral("os_version"), QStringLiteral("changed")}};
        // Moves far enough for a periodic refresh to fall due, which the form has to skip while it
        // is sending.
        d.clock.advance(SupportForm::kPeriodic);
        d.settle();
        QVERIFY(!d.form.shownFacts().contains(QPair<QString, QString>(QStringLiteral("os_version"), QStringLiteral("changed"))));

        d.desk.hold->trySetValue();
        QVERIFY(waitUntil([&] { return !d.form.sending(); }));
        QCOMPARE(d.form.receiptRef(), QStringLiteral("LU-7K4M9QX2"));
        QCOMPARE(d.form.subject(), QString());
        QCOMPARE(d.form.message(), QString());
        // The subject and message are cleared after success, but the address stays for the next
        // ticket.
        QCOMPARE(d.form.email(), QStringLiteral("me@example.org"));
        // The ticket went with the shown facts, the UI's language and the typed texts.
        const api::SupportTicket &sent = d.desk.tickets.constFirst();
        // The reference points into the desk's list, so nothing in this test may send a second
        // ticket while it is in use.
        QCOMPARE(sent.subject, kSubject);
        // The form was given "de_DE"; the ticket carries the language part alone.
        QCOMPARE(sent.locale, std::optional(QStringLiteral("de")));
        QVERIFY(sent.context.contains(
            QPair<QString, QString>(QStringLiteral("end_1"), QStringLiteral("2h user/app DE udp 41m07s r1 live"))));

        // Another ticket: the form is empty again and the history starts with this one.
        d.form.another();
        QVERIFY(!d.form.hasReceipt());
        const QVariantMap newest = d.form.sentRows().constFirst().toMap();
        QCOMPARE(newest.value("ref").toString(), QStringLiteral("LU-7K4M9QX2"));
        QCOMPARE(newest.value("subject").toString(), kSubject);
        QCOMPARE(newest.value("ageKey").toString(), QStringLiteral("age.just_now"));
    }

    // A field and a message key are separate results: a failure can set one, the other or both.
    // Just the failures that brought no answer from a server are expected in the log.
    void failuresTellWhatWentWrong_data()
    {
        QTest::addColumn<std::exception_ptr>("failure");
        QTest::addColumn<QString>("field");
        QTest::addColumn<QString>("key");
        QTest::addColumn<bool>("logged");
        QTest::newRow("rate limited") << refusal(429, Json{{"error", "rate_limited"}}) << "" << "support.error_rate_limited" << false;
        // The status decides the message even when a field is named, so the input is marked and
        // the rate limit is still explained.
        QTest::newRow("rate limited, naming a field") << refusal(429, Json{{"field", "email"}}) << "email" << "support.error_rate_limited" << false;
        QTest::newRow("e-mail refused") << refusal(400, Json{{"field", "email"}}) << "email" << "" << false;
        // Unlike the e-mail, the context gets a message key along with the field.
        QTest::newRow("context refused") << refusal(400, Json{{"field", "context"}}) << "context" << "support.error_context" << false;
        // A field the form does not know is dropped and the general message is shown, so the user
        // is not left without any explanation.
        QTest::newRow("unknown field") << refusal(400, Json{{"field", "phone"}}) << "" << "support.error_generic" << false;
        QTest::newRow("no body") << std::make_exception_ptr(api::ApiHttpException(400, QStringLiteral("invalid")))
                                 << "" << "support.error_generic" << false;
        QTest::newRow("offline") << std::make_exception_ptr(api::ApiTransportException(QStringLiteral("connection refused")))
                                 << "" << "support.error_offline" << true;
        QTest::newRow("every host failed") << std::make_exception_ptr(api::ApiAllHostsFailedException())
                                           << "" << "support.error_offline" << true;
    }
    void failuresTellWhatWentWrong()
    {
        QFETCH(std::exception_ptr, failure);
        QFETCH(QString, field);
        QFETCH(QString, key);
        QFETCH(bool, logged);
        // Created before the form, so that it also catches anything logged while the screen opens.
        LogCapture logs;
        Desk d;
        d.fill(kSubject, kMessage, QStringLiteral("me@example.org"));
        d.desk.failure = failure;
        // The task ends normally here: the form turns these API failures into its error state and
        // does not throw them on.
        runTask(d.form.sendTask());
        QCOMPARE(d.form.errorField(), field);
        QCOMPARE(d.form.errorKey(), key);
        QVERIFY(!d.form.sending());
        QVERIFY(!d.form.hasReceipt());
        // What the user typed stays, and nothing of it is logged.
        QCOMPARE(d.form.subject(), kSubject);
        QCOMPARE(d.form.message(), kMessage);
        QCOMPARE(logs.recordContaining({kSubject, kMessage, QStringLiteral("me@example.org")}), std::nullopt);
        const QStringList warnings = logs.messages(QStringLiteral("app.ui.support"));
        QCOMPARE(warnings.size(), logged ? 1 : 0);
        if (logged)
            QVERIFY(warnings.constFirst().startsWith(QStringLiteral("ticket not sent: Api")));
        // A ticket that failed does not enter the history of sent ones.
        QVERIFY(d.tickets.sent().isEmpty());
    }

    // An exception from outside the API types is not turned into a message but leaves the task.
    // The sending state must still be cleared on that path, or the form would stay locked.
    void aFailureThatIsNoApiErrorIsPassedOn()
    {
        Desk d;
        d.fill();
        d.desk.failure = std::make_exception_ptr(StateError(QStringLiteral("broken")));
        QVERIFY_THROWS_EXCEPTION(StateError, runTask(d.form.sendTask()));
        QVERIFY(!d.form.sending());
        QCOMPARE(d.form.errorKey(), QString());
    }

    void factRefreshesAreThrottled()
    {
        Desk d;
        QCOMPARE(d.desk.factRequests, 1); // when the screen opened
        // Five notes spread over 1000 ms. They have to be merged, and at the end of that second no
        // new request has gone out yet.
        for (int i = 0; i < 5; ++i) {
            d.tickets.noteFactsChanged();
            d.clock.advance(std::chrono::milliseconds(200));
        }
        d.settle();
        QCOMPARE(d.desk.factRequests, 1);
        // Added before the delayed request is made, so its answer already includes this fact.
        d.desk.extraFacts << QPair<QString, QString>{QStringLiteral("end_2"), QStringLiteral("1d lost/network NL tcp 3m00s r0 late")};
        d.clock.advance(std::chrono::milliseconds(1000));
        d.settle();
        // 2000 ms after the first note, one request has answered all five.
        QCOMPARE(d.desk.factRequests, 2);
        d.clock.advance(SupportForm::kThrottle);
        d.settle();
        // Another full throttle interval brings nothing more, so no note was left queued behind
        // that request.
        QCOMPARE(d.desk.factRequests, 2);

        // The newest answer is shown, in groups.
        const QVariantList groups = d.form.factGroups();
        QCOMPARE(groups.size(), 3);
        QCOMPARE(groups[0].toMap().value("titleKey").toString(), QStringLiteral("support.attached_app"));
        QCOMPARE(groups[0].toMap().value("lines").toStringList(), (QStringList{"mode=dev", "vpn_phase=idle"}));
        QCOMPARE(groups[1].toMap().value("titleKey").toString(), QStringLiteral("support.attached_system"));
        QCOMPARE(groups[2].toMap().value("lines").toStringList().size(), 2);

        // A closed screen asks nothing more.
        d.form.close();
        // Neither a new note nor the periodic refresh may reach the desk once the form is closed.
        d.tickets.noteFactsChanged();
        d.clock.advance(SupportForm::kPeriodic);
        d.settle();
        QCOMPARE(d.desk.factRequests, 2);
    }

    void theReplyEmailIsRememberedAndForgotten()
    {
        Desk d;
        // The spaces around the address are intended: the stored value is expected without them.
        d.fill(kSubject, kMessage, QStringLiteral(" me@example.org "));
        runTask(d.form.sendTask());
        QVERIFY(d.form.hasRememberedEmail());
        QCOMPARE(d.preferences.getString(QString::fromLatin1(SupportTickets::kEmailKey)), QStringLiteral("me@example.org"));

        // A new screen starts with it.
        SupportForm next;
        // Setting the service is enough to load the remembered address; this form is never opened
        // and has no kit.
        next.setTickets(&d.tickets);
        QCOMPARE(next.email(), QStringLiteral("me@example.org"));

        // Forgetting clears both the stored preference and the field on the screen.
        runTask(d.form.forgetEmailTask());
        QVERIFY(!d.form.hasRememberedEmail());
        QCOMPARE(d.form.email(), QString());
        QCOMPARE(d.preferences.getString(QString::fromLatin1(SupportTickets::kEmailKey)), std::nullopt);
    }

    void rememberOffKeepsNoEmail()
    {
        Desk d;
        d.fill(kSubject, kMessage, QStringLiteral("me@example.org"));
        // Remembering is on by default, as the previous test relies on it without setting it.
        // Switching it off keeps the address out of storage but does not stop the ticket.
        d.form.setRemember(false);
        runTask(d.form.sendTask());
        QVERIFY(d.form.hasReceipt());
        QVERIFY(!d.form.hasRememberedEmail());
    }
};

QTEST_MAIN(TestSupportForm)
#include "tst_support_form.moc"
