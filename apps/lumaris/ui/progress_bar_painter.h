#pragma once
// The statistics screen's bars: a rounded track over the whole size and a
// rounded fill from the left edge for the fraction. The shapes are computed
// here; the painted item repaints only when the fraction, a colour or its
// size changes.

#include <QColor>
#include <QQuickPaintedItem>
#include <QRectF>
#include <QSizeF>
#include <QtQml/qqmlregistration.h>

#include <optional>

namespace lumaris::app {

struct ProgressBarShapes {
    std::optional<QRectF> track;
    std::optional<QRectF> fill;
    bool operator==(const ProgressBarShapes &) const = default;
};

// Corner radius of the track and the fill.
inline constexpr double kProgressBarRadius = 4;

// Nothing on an empty size. A fill only for a fraction above 0: fraction x
// width, at least as wide as the bar is high (a round end) but never wider
// than the bar, also when the bar is narrower than it is high.
ProgressBarShapes progressBarShapes(double fraction, QSizeF size);

class ProgressBarPainter : public QQuickPaintedItem {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(double fraction READ fraction WRITE setFraction NOTIFY changed)
    Q_PROPERTY(QColor fillColor READ fillColor WRITE setFillColor NOTIFY changed)
    Q_PROPERTY(QColor trackColor READ trackColor WRITE setTrackColor NOTIFY changed)
    // How often it has painted, for tests.
    Q_PROPERTY(int paints READ paints NOTIFY painted)
public:
    explicit ProgressBarPainter(QQuickItem *parent = nullptr);
    double fraction() const { return m_fraction; }
    void setFraction(double fraction);
    QColor fillColor() const { return m_fill; }
    void setFillColor(const QColor &color);
    QColor trackColor() const { return m_track; }
    void setTrackColor(const QColor &color);
    int paints() const { return m_paints; }
    void paint(QPainter *painter) override;

signals:
    void changed();
    void painted();

private:
    double m_fraction = 0;
    QColor m_fill;
    QColor m_track;
    int m_paints = 0;
};

} // namespace lumaris::app
