/*
 * Computes a bar's track and fill as plain rectangles and paints them; the setters store a value,
 * signal it and ask for a repaint, but only when it differs.
 */
#include "progress_bar_painter.h"

#include <QPainter>

#include <algorithm>
#include <cmath>

namespace lumaris::app {

ProgressBarShapes progressBarShapes(double fraction, QSizeF size)
{
    const double w = size.width(), h = size.height();
    // Written as negated comparisons so that a NaN size also counts as empty.
    if (!(w > 0) || !(h > 0))
        return {};
    ProgressBarShapes shapes;
    shapes.track = QRectF(0, 0, w, h);
    if (fraction > 0) {
        // The lower bound is the height only while the bar is at least that
        // wide: on a narrower bar it would lie above the upper one.
        const double fillWidth = std::clamp(fraction * w, std::min(h, w), w);
        // At 100 x 8, a fraction of 0.5 gives 50, 0.02 gives 2 raised to 8, and 1.5 is cut to 100.
        // At 5 x 8 both bounds are 5.
        shapes.fill = QRectF(0, 0, fillWidth, h);
    }
    return shapes;
}

ProgressBarPainter::ProgressBarPainter(QQuickItem *parent) : QQuickPaintedItem(parent)
{
    setAntialiasing(true);
}

void ProgressBarPainter::setFraction(double fraction)
{
    // NaN equals nothing, itself included, so the comparison below would report a change every
    // time.
    if (std::isnan(fraction))
        fraction = 0;
    if (fraction == m_fraction)
        return;
    m_fraction = fraction;
    emit changed();
    update();
}

void ProgressBarPainter::setFillColor(const QColor &color)
{
    if (color == m_fill)
        return;
    m_fill = color;
    emit changed();
    update();
}

void ProgressBarPainter::setTrackColor(const QColor &color)
{
    if (color == m_track)
        return;
    m_track = color;
    emit changed();
    update();
}

void ProgressBarPainter::paint(QPainter *p)
{
    const ProgressBarShapes shapes = progressBarShapes(m_fraction, size());
    p->setRenderHint(QPainter::Antialiasing);
    p->setPen(Qt::NoPen);
    if (shapes.track) {
        p->setBrush(m_track);
        p->drawRoundedRect(*shapes.track, kProgressBarRadius, kProgressBarRadius);
    }
    // Drawn after the track, so that it lies on top.
    if (shapes.fill) {
        p->setBrush(m_fill);
        p->drawRoundedRect(*shapes.fill, kProgressBarRadius, kProgressBarRadius);
    }
    ++m_paints;
    emit painted();
}

} // namespace lumaris::app
