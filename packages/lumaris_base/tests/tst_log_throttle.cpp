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

    // A flood from ever new keys: at most the limit's lines per window, and
    // one more that counts the rest; every event is counted somewhere.
    void limitBoundsTheLinesOfAllKeysTogether()
    {
        testing::FakeClock clock;
        QStringList lines;
        int counted = 0;
        LogThrottle::Limit limit{3, [&](int count) {
                                     lines << QStringLiteral("more x%1").arg(count);
                                     counted += count;
                                 }};
        std::optional<LogThrottle> throttle(std::in_place, 10s, clock, limit);
        quint64 next = 0;
        auto flood = [&](int events) {
            for (int i = 0; i < events; ++i) {
                const quint64 key = next++;
                throttle->note(key, [&lines, &counted, key](int count) {
                    lines << QStringLiteral("%1 x%2").arg(key).arg(count);
                    counted += count;
                });
            }
        };

        flood(1000);
        QCOMPARE(lines, (QStringList{QStringLiteral("0 x1"), QStringLiteral("1 x1"), QStringLiteral("2 x1")}));
        // A key already seen is counted in its own window, not in the overflow.
        throttle->note(1, [&](int count) { lines << QStringLiteral("1 again x%1").arg(count); counted += count; });
        clock.advance(10s);
        QCOMPARE(lines.mid(3), (QStringList{QStringLiteral("more x997"), QStringLiteral("1 again x1")}));
        // The flood goes on: still at most the limit and one more per window.
        flood(1000);
        QCOMPARE(lines.size(), 7);
        clock.advance(10s);
        QCOMPARE(lines.size(), 8);
        clock.advance(10s);
        throttle.reset();
        QCOMPARE(counted, 2001);
        QVERIFY2(lines.size() <= 3 * 4, qPrintable(lines.join(QLatin1Char('\n'))));
    }
};

QTEST_GUILESS_MAIN(TestLogThrottle)
#include "tst_log_throttle.moc"
