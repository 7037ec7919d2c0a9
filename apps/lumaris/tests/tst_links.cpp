// Links: how incoming links are classified, logged, counted and queued, and
// which links the app opens outside (only its own).

#include "links/links.h"

#include "test_support.h"

#include <lumaris_base/errors.h>

#include <QDesktopServices>
#include <QScopeGuard>
#include <QtTest>

using namespace lumaris;
using namespace lumaris::app;
using lumaris::testing::LogCapture;
using lumaris::testing::runTask;

// Stands in for the desktop's browser: takes every https link it is given.
class Browser : public QObject {
    Q_OBJECT
public:
    QList<QUrl> opened;
public slots:
    // QDesktopServices finds this method by the name "open" given to setUrlHandler, so it must
    // stay a slot that takes a single QUrl; renamed, it would no longer receive links.
    void open(const QUrl &url) { opened << url; }
};

// QtTest pairs each slot ending in _data with the slot of the same name without the suffix and
// runs that slot once for each row of the table.
class TestLinks : public QObject {
    Q_OBJECT

private slots:
    void classify_data();
    void classify();
    void launchRoutes_data();
    void launchRoutes();
    void observerLogsCountsAndQueues();
    void observerSurvivesFailingHooks();
    void opensOnlyTheAppsOwnLinks_data();
    void opensOnlyTheAppsOwnLinks();
    void linkNobodyOpensAnswersFalse();
};

void TestLinks::classify_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<LinkKind>("kind");
    QTest::newRow("import") << "lumaris://import?url=https%3A%2F%2Fp.example%2Fa.ovpn" << LinkKind::import;
    QTest::newRow("reconnect") << "lumaris://reconnect" << LinkKind::reconnect;
    // The app's own scheme is not enough: the host picks the kind, and an unknown host falls to
    // other.
    QTest::newRow("other host") << "lumaris://settings" << LinkKind::other;
    QTest::newRow("file") << "file:///home/u/a.ovpn" << LinkKind::file;
    // A content link counts as a file even though its scheme differs.
    QTest::newRow("content") << "content://downloads/1" << LinkKind::file;
    // The path /import on a web link does not make it an import; the scheme has to be the app's.
    QTest::newRow("web") << "https://lumaris.app/import" << LinkKind::other;
    QTest::newRow("upper case") << "LUMARIS://IMPORT?url=x" << LinkKind::import;
    // Not a URI (a bad escape): the lower-cased prefix decides.
    QTest::newRow("unparsable import") << "LUMARIS://IMPORT?url=%zz" << LinkKind::import;
    // The text goes on after the host with "/%", so the fallback has to match the start of the
    // text and not the whole of it.
    QTest::newRow("unparsable reconnect") << "lumaris://reconnect/%" << LinkKind::reconnect;
    // For files the prefix is just the scheme with its colon; no slashes are needed.
    QTest::newRow("unparsable file") << "FILE:%%" << LinkKind::file;
    QTest::newRow("unparsable other") << "::%%" << LinkKind::other;
}

void TestLinks::classify()
{
    QFETCH(QString, text);
    QFETCH(LinkKind, kind);
    QCOMPARE(classifyLinkText(text), kind);
}

void TestLinks::launchRoutes_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("route");
    // With no link among the arguments the route is "/", the value the observer treats as an
    // ordinary start.
    QTest::newRow("none") << QStringList{} << "/";
    QTest::newRow("switch only") << QStringList{"--fakeip"} << "/";
    // The switch is passed over whether it has one dash, as here, or two, as in the row above; the
    // link need not be the first argument.
    QTest::newRow("link after a switch") << QStringList{"-fakeip", "lumaris://reconnect"} << "lumaris://reconnect";
}

void TestLinks::launchRoutes()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, route);
    QCOMPARE(launchRouteOf(arguments), route);
}

void TestLinks::observerLogsCountsAndQueues()
{
    // The hooks below hold references to both lists, so the lists are declared before the observer
    // and outlive it.
    QList<LinkKind> counted;
    QList<QUrl> queued;
    AppLinkObserver observer({[&](LinkKind k) { counted << k; }, [&](const QUrl &u) { queued << u; }});
    // Capturing starts before the first call, so the empty check below proves that a plain start
    // logs nothing.
    LogCapture log;

    observer.start(QStringLiteral("/"));
    QVERIFY(log.records().empty());

    const QString import = QStringLiteral("lumaris://import?url=https%3A%2F%2Fp.example%2Fa.ovpn");
    // The same import link arrives at launch and again while running. That gives two differently
    // worded log lines, two counts and two queue entries.
    observer.start(import);
    observer.pushRoute(import);
    observer.pushRoute(QStringLiteral("lumaris://reconnect"));
    observer.pushRoute(QStringLiteral("file:///tmp/a.ovpn"));
    // The bad escape keeps this link out of the queue, yet it is still logged and counted as an
    // import.
    observer.pushRoute(QStringLiteral("LUMARIS://IMPORT?url=%zz"));
    // A bare path has no scheme at all, so it is classified as other and not as a file.
    observer.pushRoute(QStringLiteral("/home/u/a.ovpn"));

    // The exact texts hold only the scheme and the kind, so the address carried in the url
    // parameter does not reach the log.
    QCOMPARE(log.messages(QStringLiteral("app.links")),
             (QStringList{QStringLiteral("link at launch: lumaris \u2192 import"),
                          QStringLiteral("link while running: lumaris \u2192 import"),
                          QStringLiteral("link while running: lumaris \u2192 reconnect"),
                          QStringLiteral("link while running: file \u2192 file"),
                          QStringLiteral("link while running: unparsable \u2192 import"),
                          QStringLiteral("link while running: no scheme \u2192 other")}));
    // Six links give six counts in order of arrival; the "/" start adds none.
    QCOMPARE(counted, (QList<LinkKind>{LinkKind::import, LinkKind::import, LinkKind::reconnect, LinkKind::file,
                                       LinkKind::import, LinkKind::other}));
    // Only import links that parse are queued; the queue itself drops
    // the duplicate.
    QCOMPARE(queued, (QList<QUrl>{QUrl(import), QUrl(import)}));
}

void TestLinks::observerSurvivesFailingHooks()
{
    // Both hooks throw, so the second warning can only appear if the failed count did not keep the
    // link from being queued. An exception leaving pushRoute would end the test.
    AppLinkObserver observer({[](LinkKind) { throw StateError(QStringLiteral("no telemetry")); },
                              [](const QUrl &) { throw StateError(QStringLiteral("queue full")); }});
    LogCapture log;
    // It has to be an import link that parses, since no other kind reaches the queue hook.
    observer.pushRoute(QStringLiteral("lumaris://import?url=x"));
    QStringList warnings;
    // Only warnings are collected, so the ordinary line about the link itself does not have to be
    // listed.
    for (const LogRecord &r : log.records())
        if (r.level == LogLevel::warning) {
            warnings << r.message;
            QVERIFY(r.errorObject);
            QVERIFY(r.stackTrace);
        }
    QCOMPARE(warnings, (QStringList{QStringLiteral("counting a link failed"), QStringLiteral("queueing an import link failed")}));
}

void TestLinks::opensOnlyTheAppsOwnLinks_data()
{
    QTest::addColumn<QString>("link");
    QTest::addColumn<bool>("opened");
    // The pages the screens link to.
    QTest::newRow("terms") << "https://lumaris.app/terms" << true;
    QTest::newRow("privacy") << "https://lumaris.app/privacy" << true;
    QTest::newRow("download page") << "https://lumaris.app/download" << true;
    // This is the root page, so the slash is part of the link; a page below it is refused in a
    // later row.
    QTest::newRow("IP information page") << "https://ip8.com/" << true;
    // Nothing else, however close.
    QTest::newRow("another page of the site") << "https://lumaris.app/account" << false;
    QTest::newRow("a subdomain") << "https://www.lumaris.app/download" << false;
    // The page itself is allowed, but a query makes it a different link.
    QTest::newRow("with a query") << "https://lumaris.app/terms?next=https://evil.example/" << false;
    // Host and path both match here, so comparing only those two would let the user part through.
    QTest::newRow("with a user") << "https://user@lumaris.app/terms" << false;
    QTest::newRow("plain http") << "http://lumaris.app/terms" << false;
    // The allowed host is a prefix of this one, so a test by prefix would accept it.
    QTest::newRow("a look-alike host") << "https://lumaris.app.evil.example/terms" << false;
    QTest::newRow("a page about an address") << "https://ip8.com/1.2.3.4" << false;
    QTest::newRow("a file") << "file:///etc/passwd" << false;
}

void TestLinks::opensOnlyTheAppsOwnLinks()
{
    // The browser takes anything: a refusal is the app's.
    QFETCH(QString, link);
    QFETCH(bool, opened);
    Browser browser;
    // All three schemes go to the test's browser, so a link let through by mistake is recorded in
    // it instead of being opened on the desktop.
    QDesktopServices::setUrlHandler(QStringLiteral("https"), &browser, "open");
    QDesktopServices::setUrlHandler(QStringLiteral("http"), &browser, "open");
    QDesktopServices::setUrlHandler(QStringLiteral("file"), &browser, "open");
    // Declared after browser, the guard is destroyed first and the handlers are gone before their
    // receiver is. It also runs when a failed check returns early.
    const auto restore = qScopeGuard([] {
        for (const char *scheme : {"https", "http", "file"})
            QDesktopServices::unsetUrlHandler(QString::fromLatin1(scheme));
    });
    LogCapture log;
    QCOMPARE(runTask(openExternalLink(QUrl(link))), opened);
    // A refused link must leave the list empty: answering false after handing the link on would
    // not do.
    QCOMPARE(browser.opened, opened ? QList<QUrl>{QUrl(link)} : QList<QUrl>{});
    QCOMPARE(isAppExternalLink(QUrl(link)), opened);
    // value(0) gives an empty string when nothing was logged, so a missing message fails the check
    // instead of reading past the end.
    if (!opened)
        QVERIFY(log.messages(QStringLiteral("app.link")).value(0).startsWith(QStringLiteral("refused to open ")));
}

void TestLinks::linkNobodyOpensAnswersFalse()
{
    // The offscreen platform opens nothing.
    LogCapture log;
    // This link is on the app's list, so the false answer comes from the desktop and not from a
    // refusal.
    QVERIFY(!runTask(openExternalLink(QUrl(QStringLiteral("https://lumaris.app/privacy")))));
    QVERIFY(log.messages(QStringLiteral("app.link")).contains(QStringLiteral("no app opened https://lumaris.app/privacy")));

    // A replaced opener takes over, and none restores the default.
    setExternalLinkOpener([](QUrl) -> QCoro::Task<bool> { co_return true; });
    // The default opener refuses file links, so true here shows that the replacement alone
    // decides.
    QVERIFY(runTask(openExternalLink(QUrl(QStringLiteral("file:///x")))));
    // The opener set here outlasts a single call, so it is put back before the test ends; the next
    // check shows the refusal has returned.
    setExternalLinkOpener({});
    QVERIFY(!runTask(openExternalLink(QUrl(QStringLiteral("file:///x")))));
}

QTEST_MAIN(TestLinks)
#include "tst_links.moc"
