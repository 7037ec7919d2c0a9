// The support and diagnostics screens and the DNS-policy dialog in a real
// window, reached the way a user reaches them. The ticket service and the
// diagnostics are the real ones over a fake endpoint and scripted checks;
// texts are the test translator's keys with arguments.

#include <fakes/screen_world.h>

#include <lumaris_api/api_errors.h>
#include <test_support.h>
#include <window_harness.h>

#include <QClipboard>
#include <QFontInfo>
#include <QGuiApplication>
#include <QTest>

using namespace lumaris;
using namespace lumaris::app;
using namespace lumaris::app::testing;
using lumaris::testing::textOf;
using lumaris::testing::waitUntil;

namespace {

const QString kTicketSubject = QStringLiteral("Cannot connect to Japan");
const QString kTicketMessage = QStringLiteral("Every server of Japan fails after the second attempt.");

// The navigator takes no clicks while a page slides in or out.
bool pageSettled(const ScreenWorld &w)
{
    QObject *nav = w.window->property("navigator").value<QObject *>();
    return waitUntil([&] { return !nav->property("busy").toBool(); });
}

// The dialog and its dimmed background are gone, not only fading out.
bool dialogClosed(const ScreenWorld &w)
{
    return waitUntil([&] {
        QQuickItem *dialog = lumaris::testing::findItem(w.window, QStringLiteral("dns-policy-dialog"));
        return !dialog || !dialog->isVisible();
    });
}

// Opens a page from the home screen's menu and waits until it is in place.
bool openFromMenu(ScreenWorld &w, const QString &entry, const QString &page)
{
    return w.waitShown(QStringLiteral("menu-") + entry) && w.tap(QStringLiteral("menu-") + entry) && w.waitShown(page)
           && pageSettled(w);
}

void type(ScreenWorld &w, const QString &field, const QString &text)
{
    QQuickItem *item = w.shown(field);
    QVERIFY2(item, qPrintable(field));
    item->setProperty("text", text);

}

// Inside the first shown item named `card`, the text of the item named `name`.
QString textIn(const ScreenWorld &w, const QString &card, const QString &name)
{
    return textOf(lumaris::testing::findItemIn(w.shown(card), name));
}

DiagnosticFinding supportFinding(const char *id, const char *variant, DiagLevel level, QList<QPair<QString, QString>> args = {},
                        bool fix = false)
{
    return DiagnosticFinding{QLatin1String(id), QLatin1String(variant), level, std::move(args), fix};
}

} // namespace

class TestSupportScreens : public QObject {
    Q_OBJECT

private slots:
    void aTicketFromTheMenu();
    void aFullMessageRefusesWhatDoesNotFit_data();
    void aFullMessageRefusesWhatDoesNotFit();
    void sendFailuresAreShown();
    void theBlockedScreenLeadsToSupport();
    void diagnosticsFromTheMenu();
    void theDnsPolicyDialogBeforeAConnect();
};

void TestSupportScreens::aTicketFromTheMenu()
{
    ScreenWorld w;
    QVERIFY(w.show());
    QVERIFY(openFromMenu(w, QStringLiteral("support"), QStringLiteral("support-page")));
    QVERIFY(w.shown(QStringLiteral("support-list")));
    QVERIFY(!w.shown(QStringLiteral("support-forget-email")));
    QVERIFY(!w.shown(QStringLiteral("support-error")));

    // A subject of two characters: nothing is sent, the field says why.
    type(w, QStringLiteral("support-subject"), QStringLiteral("ab"));
    type(w, QStringLiteral("support-message"), kTicketMessage);
    QVERIFY(w.tap(QStringLiteral("support-send")));
    QVERIFY(waitUntil([&] {
        return textIn(w, QStringLiteral("support-subject-note"), QStringLiteral("note-text"))
               == QLatin1String("support.invalid_subject{max=150,min=3}");
    }));
    QCOMPARE(textIn(w, QStringLiteral("support-message-note"), QStringLiteral("note-text")), QString());
    QCOMPARE(w.desk.tickets.size(), 0);

    // The message field takes no more than 5000 characters (and scrolls to
    // where its cursor stands, at the end).
    QQuickItem *message = w.shown(QStringLiteral("support-message"));
    type(w, QStringLiteral("support-message"), QString(5001, QLatin1Char('m')));
    QCOMPARE(textOf(message).size(), 5000);
    message->setProperty("text", kTicketMessage);

    // The attached facts, opened.
    QVERIFY(!w.shown(QStringLiteral("fact-line")));
    QVERIFY(w.tap(QStringLiteral("support-attached-toggle")));
    QVERIFY(w.waitShown(QStringLiteral("fact-line")));
    QCOMPARE(textOfShown(w, QStringLiteral("fact-line")), QStringLiteral("mode=dev"));

    type(w, QStringLiteral("support-subject"), kTicketSubject);
    type(w, QStringLiteral("support-email"), QStringLiteral("me@example.org"));
    w.screenshots(QStringLiteral("support-form"));
    // The remember switch stands beside its label, on a narrow window too.
    for (const QSize size : {QSize(1180, 860), QSize(400, 860)}) {
        w.resize(size);
        // The form of the new width is laid out a frame or two later.
        QVERIFY(w.waitShown(QStringLiteral("support-remember")) && w.waitShown(QStringLiteral("support-remember-label")));
        QQuickItem *toggle = w.shown(QStringLiteral("support-remember"));
        QQuickItem *label = w.shown(QStringLiteral("support-remember-label"));
        QVERIFY(toggle && label);
        QVERIFY(toggle->property("checked").toBool()); // on at first
        const QRectF t = toggle->mapRectToScene(QRectF(0, 0, toggle->width(), toggle->height()));
        const QRectF l = label->mapRectToScene(QRectF(0, 0, label->width(), label->height()));
        QVERIFY2(t.top() < l.bottom() && l.top() < t.bottom(), "the switch is not on its label's line");
        QVERIFY(t.left() >= l.right());
    }
    w.resize(QSize(1180, 860));

    // Sending: the button waits with its progress indicator.
    w.desk.hold.emplace();
    QVERIFY(w.tap(QStringLiteral("support-send")));
    QVERIFY(w.waitShown(QStringLiteral("support-sending")));
    QVERIFY(!enabled(w.shown(QStringLiteral("support-send"))));
    w.desk.hold->trySetValue();
    QVERIFY(w.waitShown(QStringLiteral("support-sent")));
    QCOMPARE(textOfShown(w, QStringLiteral("support-ref")), QStringLiteral("LU-7K4M9QX2"));
    QVERIFY(!w.shown(QStringLiteral("support-subject")));
    QVERIFY(w.waitShown(QStringLiteral("sent-LU-7K4M9QX2")));
    w.screenshots(QStringLiteral("support-sent"));

    // Another ticket: an empty form, the remembered e-mail kept with its
    // forget button, and the history below.
    QVERIFY(w.tap(QStringLiteral("support-another")));
    QVERIFY(w.waitShown(QStringLiteral("support-subject")));
    QCOMPARE(textOfShown(w, QStringLiteral("support-subject")), QString());
    QCOMPARE(textOfShown(w, QStringLiteral("support-message")), QString());
    QCOMPARE(textOfShown(w, QStringLiteral("support-email")), QStringLiteral("me@example.org"));
    // The history stands below the form, past the window's edge at this
    // size: the user scrolls down to it.
    QVERIFY(lumaris::testing::scrollTo(w.shown(QStringLiteral("support-list")),
                                       lumaris::testing::findItem(w.window, QStringLiteral("sent-LU-7K4M9QX2"))));
    QCOMPARE(textIn(w, QStringLiteral("sent-LU-7K4M9QX2"), QStringLiteral("sent-meta")), QStringLiteral("LU-7K4M9QX2 · age.just_now"));
    QVERIFY(w.tap(QStringLiteral("support-forget-email")));
    QVERIFY(w.waitGone(QStringLiteral("support-forget-email")));
    QCOMPARE(textOfShown(w, QStringLiteral("support-email")), QString());

    // Back to the home screen.
    QVERIFY(w.tap(QStringLiteral("support-back")));
    QVERIFY(w.waitGone(QStringLiteral("support-page")));
    QVERIFY(pageSettled(w));
    QVERIFY(w.waitShown(QStringLiteral("home")));
}

void TestSupportScreens::aFullMessageRefusesWhatDoesNotFit_data()
{
    // A message of `length` characters, the cursor at `at` with `selected`
    // characters after it selected; then a paste, or a key when the pasted
    // text is one character. What fits of it goes in, the rest is refused;
    // the message already there stays whole.
    QTest::addColumn<int>("length");
    QTest::addColumn<int>("at");
    QTest::addColumn<int>("selected");
    QTest::addColumn<int>("pasted");
    QTest::addColumn<int>("taken");
    QTest::newRow("300 pasted at the start of 4,900") << 4900 << 0 << 0 << 300 << 100;
    QTest::newRow("300 pasted in the middle of 4,900") << 4900 << 2000 << 0 << 300 << 100;
    QTest::newRow("a key in a full message") << 5000 << 2500 << 0 << 1 << 0;
    QTest::newRow("a paste in a full message") << 5000 << 0 << 0 << 300 << 0;
    QTest::newRow("300 over a selection of 250") << 4900 << 100 << 250 << 300 << 300;
    QTest::newRow("300 over a selection of 50 in a full message") << 5000 << 100 << 50 << 300 << 50;
    QTest::newRow("300 pasted at the end of 4,900") << 4900 << 4900 << 0 << 300 << 100;
}

void TestSupportScreens::aFullMessageRefusesWhatDoesNotFit()
{
    QFETCH(int, length);
    QFETCH(int, at);
    QFETCH(int, selected);
    QFETCH(int, pasted);
    QFETCH(int, taken);
    ScreenWorld w;
    QVERIFY(w.show());
    w.window->requestActivate();
    QVERIFY(QTest::qWaitForWindowActive(w.window));
    QVERIFY(openFromMenu(w, QStringLiteral("support"), QStringLiteral("support-page")));
    // What was typed before: digits, so that every place in it differs.
    QString message;
    for (int i = 0; i < length; ++i)
        message += QChar(u'0' + i % 10);
    type(w, QStringLiteral("support-message"), message);
    QQuickItem *field = w.shown(QStringLiteral("support-message"));
    field->forceActiveFocus();
    QMetaObject::invokeMethod(field, "select", Q_ARG(int, at), Q_ARG(int, at + selected));
    const QString insert(pasted, QLatin1Char('p'));
    if (pasted == 1) {
        QTest::keyClick(w.window, Qt::Key_P);
    } else {
        QGuiApplication::clipboard()->setText(insert);
        QTest::keyClick(w.window, Qt::Key_V, Qt::ControlModifier);
    }
    const QString expected = message.left(at) + insert.left(taken) + message.mid(at + selected);
    QTRY_COMPARE(textOfShown(w, QStringLiteral("support-message")), expected);
    QCOMPARE(field->property("cursorPosition").toInt(), at + taken);
}

void TestSupportScreens::sendFailuresAreShown()
{
    ScreenWorld w;
    QVERIFY(w.show());
    QVERIFY(openFromMenu(w, QStringLiteral("support"), QStringLiteral("support-subject")));
    type(w, QStringLiteral("support-subject"), kTicketSubject);
    type(w, QStringLiteral("support-message"), kTicketMessage);

    w.desk.failure = std::make_exception_ptr(api::ApiHttpException(429, QStringLiteral("rate limited")));
    QVERIFY(w.tap(QStringLiteral("support-send")));
    QVERIFY(w.waitShown(QStringLiteral("support-error")));
    QCOMPARE(textOfShown(w, QStringLiteral("support-error")), QStringLiteral("support.error_rate_limited"));
    QCOMPARE(textOfShown(w, QStringLiteral("support-subject")), kTicketSubject);

    // A refused e-mail is shown on its field, with no message above the button.
    type(w, QStringLiteral("support-email"), QStringLiteral("me@example.org"));
    w.desk.failure = std::make_exception_ptr(
        api::ApiHttpException(400, QStringLiteral("invalid"), Json{{"error", "invalid"}, {"field", "email"}}));
    QVERIFY(w.tap(QStringLiteral("support-send")));
    QVERIFY(w.waitGone(QStringLiteral("support-error")));
    QVERIFY(waitUntil([&] {
        return textIn(w, QStringLiteral("support-email-note"), QStringLiteral("note-text"))
                   == QLatin1String("support.invalid_email")
               && enabled(w.shown(QStringLiteral("support-send")));
    }));
    w.screenshots(QStringLiteral("support-email-refused"));
}

void TestSupportScreens::theBlockedScreenLeadsToSupport()
{
    ScreenWorld w;
    w.block.current = BlockNotice{api::ApiBlockScope::device, std::nullopt};
    QVERIFY(w.show());
    QVERIFY(w.waitShown(QStringLiteral("blocked-contact")));
    QVERIFY(w.tap(QStringLiteral("blocked-contact")));
    QVERIFY(w.waitShown(QStringLiteral("support-page")));
    QVERIFY(pageSettled(w));
}

void TestSupportScreens::diagnosticsFromTheMenu()
{
    ScreenWorld w;
    w.checks.findings = {supportFinding("engine", "ok", DiagLevel::ok),
                         supportFinding("internet", "offline", DiagLevel::error),
                         supportFinding("dns", "timeout", DiagLevel::warn),
                         supportFinding("dns_policy", "tailscale", DiagLevel::warn, {{"servers", "100.100.100.100"}}, true),
                         supportFinding("kill_switch", "lan_allowed", DiagLevel::info),
                         supportFinding("memory", "ok", DiagLevel::ok, {{"mb", "212"}})};
    w.checks.hold.emplace();
    QVERIFY(w.show());
    QVERIFY(openFromMenu(w, QStringLiteral("diagnostics"), QStringLiteral("diagnostics-page")));

    // Before the first run ends: checking, no cards, no rerun.
    QVERIFY(w.waitShown(QStringLiteral("diag-verdict-progress")));
    QCOMPARE(textOfShown(w, QStringLiteral("diag-verdict-title")), QStringLiteral("diag.verdict.checking"));
    QVERIFY(!w.shown(QStringLiteral("diag-engine-ok")));
    QVERIFY(!enabled(w.shown(QStringLiteral("diag-rerun"))));
    w.screenshots(QStringLiteral("diagnostics-checking"));

    w.checks.hold->trySetValue();
    QVERIFY(w.waitShown(QStringLiteral("diag-internet-offline")));
    QCOMPARE(textOfShown(w, QStringLiteral("diag-verdict-title")), QStringLiteral("diag.verdict.error"));
    QCOMPARE(textOfShown(w, QStringLiteral("diag-verdict-subtitle")), QStringLiteral("diag.verdict.issues#3"));
    QVERIFY(enabled(w.shown(QStringLiteral("diag-rerun"))));
    // A time-out names its check and has no fix instructions.
    QCOMPARE(textIn(w, QStringLiteral("diag-dns-timeout"), QStringLiteral("finding-title")),
             QStringLiteral("diag.common.timeout.title{check=diag.dns.name}"));
    QVERIFY(!w.shown(QStringLiteral("diag-fix-dns")));
    QCOMPARE(textIn(w, QStringLiteral("diag-memory-ok"), QStringLiteral("finding-body")),
             QStringLiteral("diag.memory.ok.body{mb=212}"));
    // A finding's title is no smaller than its body.
    {
        QQuickItem *card = w.shown(QStringLiteral("diag-dns-timeout"));
        const auto pixels = [card](const char *name) {
            QQuickItem *item = lumaris::testing::findItemIn(card, QLatin1String(name));
            return item ? QFontInfo(item->property("font").value<QFont>()).pixelSize() : -1;
        };
        QVERIFY2(pixels("finding-title") > pixels("finding-body"),
                 qPrintable(QStringLiteral("title %1 px, body %2 px").arg(pixels("finding-title")).arg(pixels("finding-body"))));
    }

    // Fix instructions open and close.
    QVERIFY(!w.shown(QStringLiteral("diag-fix-text-dns_policy")));
    QVERIFY(w.tap(QStringLiteral("diag-fix-dns_policy")));
    QVERIFY(w.waitShown(QStringLiteral("diag-fix-text-dns_policy")));
    QCOMPARE(textOfShown(w, QStringLiteral("diag-fix-text-dns_policy")),
             QStringLiteral("diag.dns_policy.tailscale.fix{servers=100.100.100.100}"));

    // The stored prompt answer can be reset.
    QVERIFY(!w.shown(QStringLiteral("diag-dns-reset")));
    w.dnsPolicy.store(QStringLiteral("tailscale|always"));
    QVERIFY(w.waitShown(QStringLiteral("diag-dns-reset")));
    w.screenshots(QStringLiteral("diagnostics"));
    QVERIFY(w.tap(QStringLiteral("diag-dns-reset")));
    QVERIFY(w.waitGone(QStringLiteral("diag-dns-reset")));
    QCOMPARE(w.dnsPolicy.stored, std::nullopt);

    // A rerun keeps the cards and waits; only warnings and errors left.
    w.checks.findings = {supportFinding("engine", "ok", DiagLevel::ok), supportFinding("kill_switch", "lan_allowed", DiagLevel::info)};
    w.checks.hold.emplace();
    QVERIFY(w.tap(QStringLiteral("diag-rerun")));
    QVERIFY(w.waitShown(QStringLiteral("diag-verdict-progress")));
    QVERIFY(w.shown(QStringLiteral("diag-internet-offline")));
    QVERIFY(!enabled(w.shown(QStringLiteral("diag-rerun"))));
    w.checks.hold->trySetValue();
    QVERIFY(w.waitGone(QStringLiteral("diag-internet-offline")));
    QCOMPARE(textOfShown(w, QStringLiteral("diag-verdict-title")), QStringLiteral("diag.verdict.info"));
    QCOMPARE(textOfShown(w, QStringLiteral("diag-verdict-subtitle")), QStringLiteral("diag.verdict.no_issues"));
    QCOMPARE(w.checks.runs, 2);

    // Opened again: the last findings at once, while a new run starts.
    QVERIFY(w.tap(QStringLiteral("diag-back")));
    QVERIFY(w.waitGone(QStringLiteral("diagnostics-page")));
    QVERIFY(pageSettled(w));
    w.checks.hold.emplace();
    QVERIFY(openFromMenu(w, QStringLiteral("diagnostics"), QStringLiteral("diagnostics-page")));
    QVERIFY(w.waitShown(QStringLiteral("diag-kill_switch-lan_allowed")));
    QCOMPARE(w.checks.runs, 3);
    w.checks.hold->trySetValue();
}

void TestSupportScreens::theDnsPolicyDialogBeforeAConnect()
{
    ScreenWorld w;
    w.dnsPolicy.conflict = DnsPolicyReport{{QStringLiteral("100.100.100.100"), QStringLiteral("fd7a:115c:a1e0::53")},
                                           DnsPolicyOwner::tailscale};
    QVERIFY(w.show());
    QVERIFY(w.waitShown(QStringLiteral("country-DE")));

    QVERIFY(w.tap(QStringLiteral("country-DE")));
    QVERIFY(w.waitShown(QStringLiteral("dns-policy-dialog")));
    QCOMPARE(textOfShown(w, QStringLiteral("dns-policy-title")), QStringLiteral("dns_policy.tailscale.title"));
    QCOMPARE(textOfShown(w, QStringLiteral("dns-policy-body")),
             QStringLiteral("dns_policy.tailscale.body{servers=100.100.100.100, fd7a:115c:a1e0::53}"));
    QTest::qWait(50);
    QVERIFY(!w.vpn.calls.contains(QStringLiteral("switch DE")));
    w.screenshots(QStringLiteral("dns-policy-dialog"));
    // The actions stand at the dialog's end, in reading order, in the words
    // a user reads.
    w.translator.setWording(&w.wording);
    lumaris::testing::waitForFrame(w.window);
    const auto sceneRect = [](QQuickItem *i) { return i->mapRectToScene(QRectF(0, 0, i->width(), i->height())); };
    const QRectF content = sceneRect(w.shown(QStringLiteral("dns-policy-dialog")));
    const QRectF cancel = sceneRect(w.shown(QStringLiteral("dns-policy-cancel")));
    const QRectF connect = sceneRect(w.shown(QStringLiteral("dns-policy-connect")));
    QVERIFY2(connect.right() >= content.right() - 4,
             qPrintable(QStringLiteral("connect ends at %1, the dialog's text at %2").arg(connect.right()).arg(content.right())));
    QVERIFY(cancel.top() < connect.top() || (qAbs(cancel.top() - connect.top()) < 8 && cancel.right() <= connect.left()));
    // No empty band between the text and the actions.
    QQuickItem *fixText = w.shown(QStringLiteral("dns-policy-fix"));
    QVERIFY(fixText);
    const QRectF fix = sceneRect(fixText);
    QVERIFY2(cancel.top() - fix.bottom() <= 32,
             qPrintable(QStringLiteral("%1 px between the text and the actions").arg(cancel.top() - fix.bottom())));
    w.translator.setWording(nullptr);
    QVERIFY(w.tap(QStringLiteral("dns-policy-connect")));
    QVERIFY(waitUntil([&] { return w.vpn.calls.contains(QStringLiteral("switch DE")); }));
    QVERIFY(dialogClosed(w));

    // Closed with the escape key: cancelled, nothing connects.
    w.dnsPolicy.conflict->owner = DnsPolicyOwner::other;
    QVERIFY(w.tap(QStringLiteral("country-NL")));
    QVERIFY(w.waitShown(QStringLiteral("dns-policy-dialog")));
    QCOMPARE(textOfShown(w, QStringLiteral("dns-policy-title")), QStringLiteral("dns_policy.other.title"));
    QTest::keyClick(w.window, Qt::Key_Escape);
    QVERIFY(dialogClosed(w));
    QVERIFY(waitUntil([&] { return w.dnsPolicy.choices.size() == 2; }));
    QCOMPARE(w.dnsPolicy.choices, (QStringList{QStringLiteral("connect"), QStringLiteral("cancel")}));
    QTest::qWait(50);
    QVERIFY(!w.vpn.calls.contains(QStringLiteral("switch NL")));
}

LUMARIS_WINDOW_TEST_MAIN(TestSupportScreens)
#include "tst_support_screens.moc"
