// The statistics bars: the track and fill shapes by fraction and size
// (narrow and empty bars included), what the painter really puts on the
// pixels, and that it repaints only when its data changes.

#include "ui/progress_bar_painter.h"

#include <QImage>
#include <QPainter>
#include <QSignalSpy>
#include <QTest>

#include <cmath>
#include <limits>

using namespace lumaris::app;

namespace {

const QColor kTrack(10, 20, 30);
const QColor kFill(200, 100, 50);

// Paints a bar of `barWidth` x 6 into a transparent image wider than it.
QImage painted(double fraction, double barWidth)
{
    ProgressBarPainter bar;
    bar.setSize(QSizeF(barWidth, 6));
    bar.setFraction(fraction);
    bar.setTrackColor(kTrack);
    bar.setFillColor(kFill);
    QImage image(20, 6, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter p(&image);
    bar.paint(&p);
    return image;
}

} // namespace

class TestProgressBarPainter : public QObject {
    Q_OBJECT

private slots:
    void shapes_data()
    {
        QTest::addColumn<double>("fraction");
        QTest::addColumn<double>("width");
        QTest::addColumn<double>("height");
        QTest::addColumn<bool>("track");
        QTest::addColumn<double>("fill"); // the fill's width, -1: no fill
        QTest::newRow("half") << 0.5 << 100.0 << 6.0 << true << 50.0;
        QTest::newRow("full") << 1.0 << 100.0 << 6.0 << true << 100.0;
        QTest::newRow("tiny share keeps a round end") << 0.01 << 100.0 << 6.0 << true << 6.0;
        QTest::newRow("zero: track only") << 0.0 << 100.0 << 6.0 << true << -1.0;
        QTest::newRow("negative: track only") << -0.3 << 100.0 << 6.0 << true << -1.0;
        QTest::newRow("over one stays inside") << 1.7 << 100.0 << 6.0 << true << 100.0;
        QTest::newRow("not a number: track only") << std::numeric_limits<double>::quiet_NaN() << 100.0 << 6.0 << true << -1.0;
        // Narrower than high: the round-end minimum would lie beyond the bar.
        QTest::newRow("narrow bar, half") << 0.5 << 4.0 << 6.0 << true << 4.0;
        QTest::newRow("narrow bar, tiny share") << 0.01 << 4.0 << 6.0 << true << 4.0;
        QTest::newRow("as wide as high") << 0.5 << 6.0 << 6.0 << true << 6.0;
        QTest::newRow("width 0: nothing") << 0.5 << 0.0 << 6.0 << false << -1.0;
        QTest::newRow("height 0: nothing") << 0.5 << 100.0 << 0.0 << false << -1.0;
    }
    void shapes()
    {
        QFETCH(double, fraction);
        QFETCH(double, width);
        QFETCH(double, height);
        QFETCH(bool, track);
        QFETCH(double, fill);
        const ProgressBarShapes s = progressBarShapes(fraction, QSizeF(width, height));
        QCOMPARE(s.track.has_value(), track);
        if (track)
            QCOMPARE(*s.track, QRectF(0, 0, width, height));
        QCOMPARE(s.fill.has_value(), fill >= 0);
        if (s.fill)
            QCOMPARE(*s.fill, QRectF(0, 0, fill, height));
    }

    void paintsOnlyInsideTheBar()
    {
        // The image sees the fill where there is one...
        const QImage wide = painted(1.0, 16);
        QCOMPARE(wide.pixelColor(8, 3), kFill);
        QCOMPARE(wide.pixelColor(18, 3).alpha(), 0);
        // ...so on a bar 4 wide, nothing beyond x = 4 means the fill stayed inside.
        const QImage narrow = painted(0.5, 4);
        QCOMPARE(narrow.pixelColor(1, 3), kFill);
        for (int x = 5; x < 20; ++x)
            QVERIFY2(narrow.pixelColor(x, 3).alpha() == 0, qPrintable(QString::number(x)));
        // A bar of no width puts nothing on the image.
        const QImage empty = painted(0.5, 0);
        for (int x = 0; x < 20; ++x)
            QVERIFY2(empty.pixelColor(x, 3).alpha() == 0, qPrintable(QString::number(x)));
    }

    void repaintsOnlyForNewData()
    {
        ProgressBarPainter bar;
        QSignalSpy changes(&bar, &ProgressBarPainter::changed);
        bar.setFraction(0.25);
        bar.setFillColor(kFill);
        bar.setTrackColor(kTrack);
        QCOMPARE(changes.size(), 3);
        bar.setFraction(0.25);
        bar.setFillColor(kFill);
        bar.setTrackColor(kTrack);
        QCOMPARE(changes.size(), 3);
        bar.setFraction(std::numeric_limits<double>::quiet_NaN());
        QCOMPARE(bar.fraction(), 0.0);
    }
};

QTEST_MAIN(TestProgressBarPainter)
#include "tst_progress_bar_painter.moc"
