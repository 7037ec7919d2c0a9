// The log throttle on a manual clock: one line per key and window, the
// events in between counted into the line at the window's end.

#include <lumaris_base/log_throttle.h>

#include <testing/fake_clock.h>

#include <QTest>

using namespace lumaris;
using namespace std::chrono_literals;

class TestLogThrottle : public QObject {
    Q_OBJECT

private slots:
    void oneLinePerKeyAndWindowWithTheCount()
    {
        testing::FakeClock clock;
        QStringList lines;
        std::optional<LogThrottle> throttle(std::in_place, 10s, clock);
        auto note = [&](quint64 key, const QString &detail) {
            throttle->note(key, [&lines, key, detail](int count) { lines << QStringLiteral("%1 %2 x%3").arg(key).arg(detail).arg(count); });
        };

        // The first event of a key is written at once.
        note(7, QStringLiteral("a"));
        QCOMPARE(lines, QStringList{QStringLiteral("7 a x1")});
        // A flood within the window is only counted; another key is apart.
        for (int i = 0; i < 500; ++i)
            note(7, QStringLiteral("b%1").arg(i));
        note(8, QStringLiteral("c"));
        QCOMPARE(lines.size(), 2);
        clock.advance(9999ms);
        QCOMPARE(lines.size(), 2);
        // At the window's end: one line for all of them, with the newest details.
        clock.advance(1ms);
        QCOMPARE(lines.mid(2), QStringList{QStringLiteral("7 b499 x500")});
        // A window without events closes quietly; the next event is written at once.
        note(7, QStringLiteral("d"));
        clock.advance(10s);
        QCOMPARE(lines.last(), QStringLiteral("7 d x1"));
        clock.advance(30s);
        QCOMPARE(lines.size(), 4);
        note(7, QStringLiteral("e"));
        QCOMPARE(lines.last(), QStringLiteral("7 e x1"));
        QCOMPARE(throttle->linesWritten(), 5);
        // What is counted when the throttle goes is written then.
        note(9, QStringLiteral("f"));
        note(9, QStringLiteral("g"));
        throttle.reset();
        QCOMPARE(lines.last(), QStringLiteral("9 g x1"));
    }
};

QTEST_GUILESS_MAIN(TestLogThrottle)
#include "tst_log_throttle.moc"
