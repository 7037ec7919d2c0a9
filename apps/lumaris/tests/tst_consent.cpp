// The consent record: how a stored record is read (and its log lines), and
// what accepting stores and announces.

#include "core/consent.h"
#include "core/preferences.h"

#include "fake_clock.h"
#include "test_support.h"

#include <lumaris_base/errors.h>

#include <QSignalSpy>
#include <QtTest>

using namespace lumaris;
using namespace lumaris::app;
using lumaris::testing::FakeClock;
using lumaris::testing::LogCapture;
using lumaris::testing::runTask;

namespace {
const QString kVersion = QStringLiteral("0.1.12");
}

// Each test makes its own MemoryPreferences, so nothing stored by one test is seen by the next.
// The accept and reset tests compare three things after the call: the object's own state, the
// stored key and the number of changed signals.
class TestConsent : public QObject {
    Q_OBJECT

private slots:
    // Qt Test pairs this slot with storedRecords by its _data suffix and runs that test once for
    // each row added here.
    void storedRecords_data();
    void storedRecords();
    void acceptNeedsAllThreeItems();
    void acceptStoresTheRecordAndNotifiesOnce();
    void resetForgetsIt();
};

void TestConsent::storedRecords_data()
{
    // The optional keeps a key that was never written apart from a stored text. The column type
    // must match the one named in QFETCH.
    QTest::addColumn<std::optional<QString>>("stored");
    QTest::addColumn<int>("version");
    QTest::addColumn<bool>("hasTime");
    QTest::addColumn<QString>("logLine"); // empty: nothing logged
    using Text = std::optional<QString>;
    const QString at = QStringLiteral("\"accepted_at\":\"2026-01-01T10:00:00.000Z\"");
    QTest::newRow("absent") << Text() << 0 << false << QString();
    QTest::newRow("version 5") << Text("{\"version\":5," + at + "}") << 5 << true << QString();
    // A number above the required 5 counts as accepted and is reported as 7, not lowered to 5.
    QTest::newRow("a later version") << Text("{\"version\":7," + at + "}") << 7 << true << QString();
    // An outdated record is still a readable one: version 4 and its time are kept, while
    // accepted() is false because 4 is below 5.
    QTest::newRow("version 4") << Text("{\"version\":4," + at + "}") << 4 << true
                               << QStringLiteral("INFO consent v4 outdated, asking v5");
    // A missing version reads as 0, which makes the record outdated rather than unreadable, so its
    // time survives.
    QTest::newRow("no version") << Text("{" + at + "}") << 0 << true << QStringLiteral("INFO consent v0 outdated, asking v5");
    // One bad field discards the whole record: the version 5 beside it is good, yet the result is
    // version 0 and no time. The expected line ends after the colon because what follows it is not
    // compared.
    QTest::newRow("bad time") << Text(QStringLiteral("{\"version\":5,\"accepted_at\":\"yesterday\"}")) << 0 << false
                              << QStringLiteral("WARNING stored consent unreadable, asking again: ");
    QTest::newRow("time not a text") << Text(QStringLiteral("{\"version\":5,\"accepted_at\":12}")) << 0 << false
                                     << QStringLiteral("WARNING stored consent unreadable, asking again: ");
    QTest::newRow("version a text") << Text("{\"version\":\"5\"," + at + "}") << 0 << false
                                    << QStringLiteral("WARNING stored consent unreadable, asking again: ");
    QTest::newRow("not JSON") << Text(QStringLiteral("v5")) << 0 << false
                              << QStringLiteral("WARNING stored consent unreadable, asking again: ");
    QTest::newRow("not an object") << Text(QStringLiteral("[5]")) << 0 << false
                                   << QStringLiteral("WARNING stored consent unreadable, asking again: ");
}

void TestConsent::storedRecords()
{
    QFETCH(std::optional<QString>, stored);
    QFETCH(int, version);
    QFETCH(bool, hasTime);
    QFETCH(QString, logLine);
    MemoryPreferences preferences;
    // The record must be stored before Consent is built, since the checks follow construction with
    // no separate load step. The log capture starts before it for the same reason.
    if (stored)
        runTask(preferences.setString(QStringLiteral("consent"), *stored));
    LogCapture log;
    Consent consent(preferences, kVersion);

    QCOMPARE(consent.version(), version);
    QCOMPARE(consent.accepted(), version >= 5);
    QCOMPARE(consent.acceptedAt().has_value(), hasTime);
    QStringList lines;
    for (const LogRecord &r : log.records())
        if (r.loggerName == QStringLiteral("app.consent"))
            lines << levelName(r.level) + QLatin1Char(' ') + r.message;
    if (logLine.isEmpty()) {
        QVERIFY2(lines.isEmpty(), qPrintable(lines.join('\n')));
    } else {
        // A failed QCOMPARE leaves the function, so lines[0] below is not reached with an empty
        // list.
        QCOMPARE(lines.size(), 1);
        QVERIFY2(lines[0].startsWith(logLine), qPrintable(lines[0]));
    }
    // An unreadable record stays until an acceptance overwrites it.
    QCOMPARE(preferences.getString(QStringLiteral("consent")), stored);
}

void TestConsent::acceptNeedsAllThreeItems()
{
    MemoryPreferences preferences;
    Consent consent(preferences, kVersion);
    QSignalSpy changed(&consent, &Consent::changed);
    // The refusal comes out of runTask as an exception. If none is thrown, QFAIL ends the test.
    try {
        runTask(consent.accept({ConsentItem::termsAndPrivacy, ConsentItem::adult}));
        QFAIL("accepted two items");
    } catch (const ArgumentError &e) {
        QCOMPARE(e.message(), QStringLiteral("every consent item must be confirmed"));
    }
    QCOMPARE(consent.version(), 0);
    QCOMPARE(preferences.getString(QStringLiteral("consent")), std::nullopt);
    QCOMPARE(changed.count(), 0);
}

void TestConsent::acceptStoresTheRecordAndNotifiesOnce()
{
    MemoryPreferences preferences;
    runTask(preferences.setString(QStringLiteral("consent"), QStringLiteral("{\"version\":4}")));
    // 1,767,225,600,123 ms after the epoch is 2026-01-01T00:00:00.123Z, the time expected in the
    // record below.
    FakeClock clock(Instant::fromMillis(1'767'225'600'123));
    Consent consent(preferences, kVersion, clock);
    QVERIFY(!consent.accepted());
    QSignalSpy changed(&consent, &Consent::changed);
    LogCapture log;

    // The items are passed in another order than the record lists them, so the stored order does
    // not depend on the caller.
    runTask(consent.accept({ConsentItem::updates, ConsentItem::adult, ConsentItem::termsAndPrivacy}));

    QCOMPARE(changed.count(), 1);
    QVERIFY(log.messages(QStringLiteral("app.consent")).contains(QStringLiteral("consent v5 accepted")));
    const Json record = parseJson(*preferences.getString(QStringLiteral("consent")));
    const Json expected = {{"version", 5},
                           {"accepted_at", "2026-01-01T00:00:00.123Z"},
                           {"app_version", "0.1.12"},
                           {"items", {"termsAndPrivacy", "adult", "updates"}},
                           {"terms", "https://lumaris.app/terms"},
                           {"privacy", "https://lumaris.app/privacy"}};
    QCOMPARE(toJsonText(record), toJsonText(expected));
    QCOMPARE(toJsonText(consent.toJson()),
             QStringLiteral(R"({"accepted":true,"version":5,"required_version":5,"accepted_at":"2026-01-01T00:00:00.123Z"})"));

    // The next start reads it back as given.
    Consent again(preferences, kVersion);
    // This object gets no fake clock, so the time checked next has to come from the record, down
    // to its 123 ms.
    QVERIFY(again.accepted());
    QCOMPARE(again.acceptedAt(), std::optional(Instant::fromMillis(1'767'225'600'123)));
}

void TestConsent::resetForgetsIt()
{
    MemoryPreferences preferences;
    Consent consent(preferences, kVersion);
    runTask(consent.accept({ConsentItem::updates, ConsentItem::adult, ConsentItem::termsAndPrivacy}));
    // The spy starts after accept, whose own signal would otherwise make the count 2.
    QSignalSpy changed(&consent, &Consent::changed);
    runTask(consent.reset());
    QCOMPARE(changed.count(), 1);
    QVERIFY(!consent.accepted());
    // The key is removed, not blanked, which brings the next start back to the "absent" row above.
    QCOMPARE(preferences.getString(QStringLiteral("consent")), std::nullopt);
    QCOMPARE(toJsonText(consent.toJson()),
             QStringLiteral(R"({"accepted":false,"version":0,"required_version":5,"accepted_at":null})"));
}

QTEST_GUILESS_MAIN(TestConsent)
#include "tst_consent.moc"
