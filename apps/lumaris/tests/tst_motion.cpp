// The connected view's motion: the frame clock's pace for each renderer and
// the glow's steps, and the pictures the orb and the glow are drawn from
// (pixel by pixel, off any window).
#include <ui/painters.h>
#include <ui/ui_support.h>

#include <QAnimationDriver>
#include <QSignalSpy>
#include <QTest>

#include <cmath>
#include <numbers>

using namespace lumaris;
using namespace lumaris::app;

Q_DECLARE_METATYPE(lumaris::app::ArcStroke)
Q_DECLARE_METATYPE(lumaris::app::FramePace)

namespace {

// Frames that come when the test says, as a render loop with a GPU drives
// the animations once per frame it draws.
class ManualFrames final : public QAnimationDriver {
public:
    void frame(int ms)
    {
        m_elapsed += ms;
        advance();
    }
    qint64 elapsed() const override { return m_elapsed; }

private:
    qint64 m_elapsed = 0;
};

int alphaAt(const QImage &image, QPointF at) { return qAlpha(image.pixel(int(at.x()), int(at.y()))); }

// The pixel whose centre lies `radius` from `centre` at `turn` (clockwise
// from 3 o'clock).
QPointF onCircle(QPointF centre, double radius, double turn)
{
    const double angle = turn * 2 * std::numbers::pi;
    return {centre.x() + radius * std::cos(angle), centre.y() + radius * std::sin(angle)};
}

} // namespace

class TestMotion : public QObject {
    Q_OBJECT
private slots:
    // With a GPU the motion moves on with every frame the window draws, by
    // the frame's own time, and stops with the last holder.
    void displayPaceTicksWithEveryFrame()
    {
        ManualFrames frames;
        frames.install();
        FrameClock clock([] { return FramePace::display; });
        QList<int> ticks;
        connect(&clock, &FrameClock::ticked, this, [&](double seconds) { ticks << int(std::lround(seconds * 1000)); });
        clock.hold();
        // Animations start a pass or two of the event loop later.
        for (int pass = 0; pass < 3; ++pass)
            QCoreApplication::processEvents();
        for (const int ms : {16, 17, 16, 50})
            frames.frame(ms);
        QCOMPARE(ticks, QList<int>({16, 17, 16, 50}));
        clock.release();
        frames.frame(16);
        QCOMPARE(ticks.size(), 4);
        frames.uninstall();
    }

    // Without a GPU a timer of the clock's own paces it, fast enough for
    // the orb to read as motion; the pace is asked when the clock first
    // starts, since the renderer is chosen after the screens' objects exist.
    void timerPaceTicksWhileHeld()
    {
        static_assert(1000 / FrameClock::kTimerInterval >= 24, "the orb moves 24 times a second or more");
        FramePace scene = FramePace::display;
        FrameClock clock([&scene] { return scene; });
        scene = FramePace::timer;
        QSignalSpy ticks(&clock, &FrameClock::ticked);
        clock.hold();
        clock.hold();
        QCOMPARE(clock.pace(), FramePace::timer);
        QVERIFY(ticks.wait(2000));
        clock.release();
        const qsizetype held = ticks.size();
        QTRY_VERIFY(ticks.size() > held);
        clock.release();
        QTest::qWait(4 * FrameClock::kTimerInterval);
        const qsizetype released = ticks.size();
        QTest::qWait(4 * FrameClock::kTimerInterval);
        QCOMPARE(ticks.size(), released);
    }

    // The glow fills the window, so without a GPU each of its steps repaints
    // all of it: it steps a few times a second, less often on a larger
    // window, never more often on a smaller one; with a GPU on every frame.
    void glowStepsByArea_data()
    {
        QTest::addColumn<FramePace>("pace");
        QTest::addColumn<QSize>("view");
        QTest::addColumn<double>("step");
        const double large = FrameClock::kDriftStep * 2500 * 1400 / FrameClock::kDefaultArea;
        QTest::newRow("gpu") << FramePace::display << QSize(1180, 860) << 0.0;
        QTest::newRow("gpu, large") << FramePace::display << QSize(2500, 1400) << 0.0;
        QTest::newRow("default size") << FramePace::timer << QSize(1180, 860) << FrameClock::kDriftStep;
        QTest::newRow("small") << FramePace::timer << QSize(400, 700) << FrameClock::kDriftStep;
        QTest::newRow("2,500x1,400") << FramePace::timer << QSize(2500, 1400) << large;
    }

    void glowStepsByArea()
    {
        QFETCH(FramePace, pace);
        QFETCH(QSize, view);
        QFETCH(double, step);
        FrameClock clock([pace] { return pace; });
        QCOMPARE(clock.driftStep(double(view.width()) * view.height()), step);
    }

    // A stroked arc covers the pixels along its circle and nothing else, in
    // part at its edges, also where it leaves the image. The circles are
    // centred on a pixel's centre, so that the pixels on their axes lie a
    // whole number of pixels from it.
    void arcStrokes_data()
    {
        QTest::addColumn<ArcStroke>("arc");
        QTest::addColumn<QPoint>("pixel");
        QTest::addColumn<int>("alpha");
        const QPointF c(32.5, 32.5);
        const ArcStroke ring{.centre = c, .radius = 20, .width = 2};
        QTest::newRow("on the ring") << ring << QPoint(52, 32) << 255;
        QTest::newRow("half out") << ring << QPoint(53, 32) << 128;
        QTest::newRow("outside") << ring << QPoint(54, 32) << 0;
        QTest::newRow("half in") << ring << QPoint(32, 13) << 128;
        QTest::newRow("in the hole") << ring << QPoint(32, 14) << 0;
        QTest::newRow("the centre") << ring << QPoint(32, 32) << 0;
        // The lower half, clockwise from 3 o'clock to 9 o'clock, round caps.
        const ArcStroke half{.centre = c, .radius = 20, .width = 2, .start = 0, .sweep = 0.5};
        QTest::newRow("half: 6 o'clock") << half << QPoint(32, 52) << 255;
        QTest::newRow("half: 12 o'clock") << half << QPoint(32, 12) << 0;
        QTest::newRow("half: its end") << half << QPoint(12, 32) << 255;
        QTest::newRow("half: its cap") << half << QPoint(12, 31) << 128;
        QTest::newRow("half: past its cap") << half << QPoint(12, 29) << 0;
        // Shaded as the spinner: clear over its first 55 %, then brighter.
        const ArcStroke spinner{.centre = c, .radius = 20, .width = 2, .start = 0.05, .sweep = 0.98,
                                .shade = spinnerShade};
        QTest::newRow("spinner: 0.2 along") << spinner << QPoint(32, 52) << 0;
        QTest::newRow("spinner: 0.45 along") << spinner << QPoint(12, 32) << 0;
        QTest::newRow("spinner: 0.7 along") << spinner << QPoint(32, 12) << 77;
        QTest::newRow("spinner: 0.95 along") << spinner << QPoint(52, 32) << 204;
        // Its tail's cap is as clear as its tail, though it lies in the gap
        // just behind the head's end of the turn.
        const ArcStroke gapped{.centre = c, .radius = 20, .width = 2, .start = 0.05, .sweep = 0.9,
                               .shade = spinnerShade};
        QTest::newRow("spinner: its tail's cap") << gapped << QPoint(51, 37) << 0;
        // A centre off the pixels' grid: no two pixels lie alike about it.
        const ArcStroke off{.centre = QPointF(32.25, 32.5), .radius = 20, .width = 2};
        QTest::newRow("off the grid, right") << off << QPoint(53, 32) << 64;
        QTest::newRow("off the grid, left") << off << QPoint(11, 32) << 191;
        // A circle about a point left of the image, larger than the image.
        QTest::newRow("beyond the image") << ArcStroke{.centre = QPointF(-9.5, 32.5), .radius = 40, .width = 2}
                                          << QPoint(30, 32) << 255;
    }

    void arcStrokes()
    {
        QFETCH(ArcStroke, arc);
        QFETCH(QPoint, pixel);
        QFETCH(int, alpha);
        QImage image(64, 64, QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::transparent);
        strokeArc(image, arc, Qt::black);
        QVERIFY2(qAbs(qAlpha(image.pixel(pixel)) - alpha) <= 1, qPrintable(QString::number(qAlpha(image.pixel(pixel)))));
    }

    // An arc is composed over what the image holds, with the colour's own
    // opacity.
    void arcComposesOver()
    {
        QImage image(64, 64, QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::white);
        strokeArc(image, {.centre = QPointF(32.5, 32.5), .radius = 20, .width = 2}, QColor(0, 0, 0, 128));
        const QRgb grey = image.pixel(52, 32);
        QCOMPARE(qAlpha(grey), 255);
        QVERIFY2(qAbs(qRed(grey) - 127) <= 1, qPrintable(QString::number(qRed(grey))));
    }

    // The rings stand at 30 % + g x 70 % of the half-side when still, at
    // f = 0.25, 0.5, 0.75, at opacity 0.18, whatever the pulse; they move
    // with it otherwise.
    void pulseRings()
    {
        PulseRingsPainter rings;
        rings.setColor(Qt::black);
        rings.setStill(true);
        rings.setPulse(0.1);
        const QImage still = rings.picture(QSize(200, 200));
        for (int j = 0; j < 3; ++j) {
            const double radius = pulseRing(j, 0, true).radiusShare * 100;
            QCOMPARE(alphaAt(still, onCircle(QPointF(100, 100), radius, 0.4)), qRound(0.18 * 255));
        }
        QCOMPARE(alphaAt(still, QPointF(100, 100)), 0);
        rings.setPulse(0.7);
        QCOMPARE(rings.picture(QSize(200, 200)), still);
        rings.setStill(false);
        const QImage moving = rings.picture(QSize(200, 200));
        rings.setPulse(0.1);
        QVERIFY(rings.picture(QSize(200, 200)) != moving);
    }

    // A quarter turn of the spinner is its picture turned a quarter.
    void spinnerTurns()
    {
        SpinnerArcPainter spinner;
        spinner.setColor(Qt::black);
        const QImage upright = spinner.picture(QSize(120, 120));
        spinner.setTurn(0.25);
        const QImage turned = spinner.picture(QSize(120, 120));
        const QImage expected = upright.transformed(QTransform().rotate(90));
        int worst = 0;
        for (int y = 0; y < 120; ++y)
            for (int x = 0; x < 120; ++x)
                worst = std::max(worst, qAbs(qAlpha(turned.pixel(x, y)) - qAlpha(expected.pixel(x, y))));
        QVERIFY2(worst <= 1, qPrintable(QString::number(worst)));
        QVERIFY(turned != upright);
    }

    // While the app is in the background the glow drops its images and
    // shows only the base colour; back in front it shows them again.
    void glowInTheBackground()
    {
        GlowPainter glow;
        glow.setSize(QSizeF(400, 300));
        glow.setTextureSize(QSize(100, 75));
        glow.setBase(QColor(20, 30, 40));
        glow.setColors({QColor(Qt::red), QColor(Qt::green), QColor(Qt::blue)});
        QCOMPARE(glow.imageCount(), 3);
        const auto onlyBase = [&] {
            const QImage picture = glow.picture();
            for (int y = 0; y < picture.height(); ++y)
                for (int x = 0; x < picture.width(); ++x)
                    if (picture.pixel(x, y) != QColor(20, 30, 40).rgb())
                        return false;
            return true;
        };
        QCOMPARE(glow.picture().size(), QSize(100, 75));
        QVERIFY(!onlyBase());
        glow.setHidden(true);
        QCOMPARE(glow.imageCount(), 0);
        QVERIFY(onlyBase());
        glow.setHidden(false);
        QCOMPARE(glow.imageCount(), 3);
        QVERIFY(!onlyBase());
    }
};

QTEST_MAIN(TestMotion)
#include "tst_motion.moc"
