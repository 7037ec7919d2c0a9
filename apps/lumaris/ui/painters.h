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
#include <QQuickItem>
#include <QQuickPaintedItem>
#include <QRectF>
#include <QSize>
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

// An arc stroked into a premultiplied ARGB32 image and composed over what
// it holds, antialiased: the circle of `radius` about `centre` (pixels of
// the image), `width` wide, from `start` clockwise over `sweep` (both in
// turns; a sweep of 1 is the whole circle), with round caps at the ends of
// a partial one. A pixel's opacity is the colour's times `shade` of its
// place along the arc (turns from the start; 1 without a shade).
struct ArcStroke {
    QPointF centre;
    double radius = 0;
    double width = 1;
    double start = 0;
    double sweep = 1;
    double (*shade)(double) = nullptr;
};
void strokeArc(QImage &image, const ArcStroke &arc, const QColor &color);

// The spinner arc's opacity along its turn (0..1 from its tail): none up to
// 0.55 of it, then rising to 0.9 at its head.
double spinnerShade(double along);
// The orb's glow disc (radial gradient and its shadow) in a square of `side`.
QImage glowDiscImage(const QColor &color, int side, bool stopping);

// The traffic chart's paths on a w x h canvas.
struct ChartGeometry {
    QList<double> gridY;
    QPolygonF downloadArea; // closed along the bottom edge
    QPolygonF uploadLine;
};
ChartGeometry chartGeometry(const QList<vpn::TrafficSample> &samples, double w, double h);

// Serves the pictures to QML: "glow/<argb>", "disc/<argb>/<stopping>",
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
// Where the software renderer draws, it paints into a picture of textureSize
// (a fraction of the view for this soft picture), which the scene stretches
// over the view in tiles of kTileSide: where a frame repaints a few
// scattered rectangles (the orb, a rate figure), each tile's share of them
// is one rectangle, which the raster engine copies directly instead of span
// by span. With a GPU the scene draws the base and the images itself.
class GlowPainter : public QQuickItem {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(double loop READ loop WRITE setLoop NOTIFY changed)
    Q_PROPERTY(QVariantList colors READ colors WRITE setColors NOTIFY changed)
    Q_PROPERTY(QColor base READ base WRITE setBase NOTIFY changed)
    Q_PROPERTY(bool hidden READ hidden WRITE setHidden NOTIFY changed)
    // The picture's size in pixels; the item's own size when not set.
    Q_PROPERTY(QSize textureSize READ textureSize WRITE setTextureSize NOTIFY changed)
    // The images now held (0 while hidden), for tests.
    Q_PROPERTY(int images READ imageCount NOTIFY changed)
public:
    static constexpr double kTileSide = 256;
    explicit GlowPainter(QQuickItem *parent = nullptr);
    double loop() const { return m_loop; }
    void setLoop(double loop);
    QVariantList colors() const { return m_colors; }
    void setColors(const QVariantList &colors);
    QColor base() const { return m_base; }
    void setBase(const QColor &base);
    bool hidden() const { return m_hidden; }
    void setHidden(bool hidden);
    QSize textureSize() const { return m_textureSize; }
    void setTextureSize(const QSize &size);
    int imageCount() const { return int(m_images.size()); }
    // The picture at the present values (opaque), as the tiles show it.
    QImage picture() const;

signals:
    void changed();

protected:
    QSGNode *updatePaintNode(QSGNode *old, UpdatePaintNodeData *) override;
    void geometryChange(const QRectF &now, const QRectF &before) override;

private:
    void makeImages();
    void repaint();
    double m_loop = 0;
    QVariantList m_colors;
    QColor m_base = Qt::white;
    bool m_hidden = false;
    QSize m_textureSize;
    QList<QImage> m_images;
    bool m_stale = true;       // the picture of the tiles
    bool m_imagesStale = true; // the images moved by a GPU
};

// A picture drawn pixel by pixel into an image of the item's size that is
// kept from one paint to the next. The raster engine hands the spans of a
// stroked path to its thread pool, and waking it costs more than a thin
// ring's few thousand pixels; an image copied whole does not.
class PixelPainter : public QQuickPaintedItem {
    Q_OBJECT
public:
    explicit PixelPainter(QQuickItem *parent = nullptr);
    void paint(QPainter *painter) override;
    // The picture of `pixels` at `scale` pixels per logical pixel, as paint()
    // draws it.
    QImage picture(QSize pixels, double scale = 1) const;

protected:
    // Draws into the cleared picture; `scale` is its pixels per logical pixel.
    virtual void draw(QImage &picture, double scale) const = 0;

private:
    QImage m_picture;
};

// The orb's three pulse rings at the pulse value, over the whole item.
class PulseRingsPainter : public PixelPainter {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(double pulse READ pulse WRITE setPulse NOTIFY changed)
    Q_PROPERTY(QColor color READ color WRITE setColor NOTIFY changed)
    Q_PROPERTY(bool still READ still WRITE setStill NOTIFY changed)
public:
    using PixelPainter::PixelPainter;
    double pulse() const { return m_pulse; }
    void setPulse(double pulse);
    QColor color() const { return m_color; }
    void setColor(const QColor &color);
    bool still() const { return m_still; }
    void setStill(bool still);

signals:
    void changed();

protected:
    void draw(QImage &picture, double scale) const override;

private:
    double m_pulse = 0;
    QColor m_color = Qt::black;
    bool m_still = false;
};

// The orb's spinner: an arc just short of a full circle, inset by 2 px,
// fading in from its tail to a bright head, turned clockwise by `turn`.
class SpinnerArcPainter : public PixelPainter {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(double turn READ turn WRITE setTurn NOTIFY changed)
    Q_PROPERTY(QColor color READ color WRITE setColor NOTIFY changed)
public:
    using PixelPainter::PixelPainter;
    double turn() const { return m_turn; }
    void setTurn(double turn);
    QColor color() const { return m_color; }
    void setColor(const QColor &color);

signals:
    void changed();

protected:
    void draw(QImage &picture, double scale) const override;

private:
    double m_turn = 0;
    QColor m_color = Qt::black;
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
