#pragma once
// The pictures of the connected view, as geometry and images computed in
// C++: the glow image and where its three blobs drift, the pulse rings of
// the orb, the spinner arc and the orb's discs, and the traffic chart's
// paths. Nothing is repainted per frame: the screens move and fade items
// over these images, and the chart repaints only for new samples.

#include <lumaris_vpn/vpn_engine.h>

#include <QByteArray>
#include <QColor>
#include <QImage>
#include <QList>
#include <QPointF>
#include <QPolygonF>
#include <QQuickImageProvider>
#include <QQuickPaintedItem>
#include <QRectF>
#include <QtQml/qqmlregistration.h>

namespace lumaris::app {

// A cubic Bézier easing curve through (0,0), (x1,y1), (x2,y2), (1,1) at x.
double cubicEase(double x1, double y1, double x2, double y2, double x);

// 128 x 128 RGBA bytes (premultiplied): the glow of one colour, 42 % opaque
// in the centre, fading linearly to nothing at radius 64.
QByteArray renderGlowImage(const QColor &color);
QImage glowImage(const QColor &color);
// The square that blob j (0..2) covers at loop value t on a w x h canvas.
QRectF glowBlob(int j, double t, double w, double h);

// One pulse ring: its radius as a share of the half-side, stroke width and
// opacity, for ring j at pulse value t (static rings sit still).
struct PulseRing {
    double radiusShare;
    double strokeWidth;
    double opacity;
};
PulseRing pulseRing(int j, double t, bool still);

// The spinner arc of one colour in a square of `side` px.
QImage spinnerImage(const QColor &color, int side);
// The orb's glow disc (radial gradient and its shadow) in a square of `side`.
QImage glowDiscImage(const QColor &color, int side, bool stopping);

// The traffic chart's paths on a w x h canvas.
struct ChartGeometry {
    QList<double> gridY;
    QPolygonF downloadArea; // closed along the bottom edge
    QPolygonF uploadLine;
};
ChartGeometry chartGeometry(const QList<vpn::TrafficSample> &samples, double w, double h);

// Serves the pictures to QML: "glow/<argb>", "spinner/<argb>", "disc/<argb>/<stopping>",
// "flag/<CODE>" and "flagdisc/<CODE>" (the flag cut to a circle).
class PictureProvider final : public QQuickImageProvider {
public:
    explicit PictureProvider(QString flagFolder = QString::fromLatin1(kFlagFolder));
    QImage requestImage(const QString &id, QSize *size, const QSize &requestedSize) override;
    // The country-flag image set (the Debian package's PNG files).
    static constexpr auto kFlagFolder = "/usr/share/iso-flags-png-320x240";
    // The flag of a code, or a neutral plate with the code when the set has none.
    QImage flag(const QString &code, const QSize &size) const;

private:
    QString m_flagFolder;
};

// Paints the glow background: the base colour, then the glow image of each of
// the first three colours scaled into its blob's square at the loop value.
// The images are made once per set of colours and dropped while `hidden`.
// It paints into a texture of its own size (textureSize, a fraction of the
// view for this soft picture), which the scene stretches over the view.
class GlowPainter : public QQuickPaintedItem {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(double loop READ loop WRITE setLoop NOTIFY changed)
    Q_PROPERTY(QVariantList colors READ colors WRITE setColors NOTIFY changed)
    Q_PROPERTY(QColor base READ base WRITE setBase NOTIFY changed)
    Q_PROPERTY(bool hidden READ hidden WRITE setHidden NOTIFY changed)
    // The images now held (0 while hidden), for tests.
    Q_PROPERTY(int images READ imageCount NOTIFY changed)
public:
    explicit GlowPainter(QQuickItem *parent = nullptr);
    double loop() const { return m_loop; }
    void setLoop(double loop);
    QVariantList colors() const { return m_colors; }
    void setColors(const QVariantList &colors);
    QColor base() const { return m_base; }
    void setBase(const QColor &base);
    bool hidden() const { return m_hidden; }
    void setHidden(bool hidden);
    int imageCount() const { return int(m_images.size()); }
    void paint(QPainter *painter) override;

signals:
    void changed();

private:
    void makeImages();
    double m_loop = 0;
    QVariantList m_colors;
    QColor m_base = Qt::white;
    bool m_hidden = false;
    QList<QImage> m_images;
};

// Paints the traffic chart; repaints when the samples or colours change.
class TrafficChart : public QQuickPaintedItem {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QVariantList samples READ samples WRITE setSamples NOTIFY samplesChanged)
    Q_PROPERTY(QColor downloadColor MEMBER m_download WRITE setDownloadColor NOTIFY samplesChanged)
    Q_PROPERTY(QColor uploadColor MEMBER m_upload WRITE setUploadColor NOTIFY samplesChanged)
    Q_PROPERTY(QColor gridColor MEMBER m_grid WRITE setGridColor NOTIFY samplesChanged)
    Q_PROPERTY(int paints READ paints NOTIFY painted)
public:
    explicit TrafficChart(QQuickItem *parent = nullptr);
    QVariantList samples() const { return m_samplesVariant; }
    void setSamples(const QVariantList &samples);
    void setDownloadColor(const QColor &c);
    void setUploadColor(const QColor &c);
    void setGridColor(const QColor &c);
    void paint(QPainter *painter) override;
    int paints() const { return m_paints; }

signals:
    void samplesChanged();
    void painted();

private:
    QVariantList m_samplesVariant;
    QList<vpn::TrafficSample> m_samples;
    QColor m_download, m_upload, m_grid;
    int m_paints = 0;
};

} // namespace lumaris::app
