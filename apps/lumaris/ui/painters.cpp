#include "painters.h"

#include <QUrl>

#include "formatters.h"

#include <QConicalGradient>
#include <QFile>
#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>

#include <algorithm>
#include <cmath>
#include <numbers>

namespace lumaris::app {
namespace {

constexpr int kGlowSide = 128;
constexpr double kGlowCenterAlpha = 0.42;
constexpr int kChartSamples = 60;
constexpr double kChartMinPeak = 1000;
constexpr double kTwoPi = 2 * std::numbers::pi;

QColor colorOf(const QString &argb)
{
    bool ok = false;
    const uint v = argb.toUInt(&ok, 16);
    return ok ? QColor::fromRgba(v) : QColor(Qt::gray);
}

} // namespace

double cubicEase(double x1, double y1, double x2, double y2, double x)
{
    if (x <= 0 || x >= 1)
        return x <= 0 ? 0 : 1;
    const auto bez = [](double a, double b, double t) {
        const double u = 1 - t;
        return 3 * u * u * t * a + 3 * u * t * t * b + t * t * t;
    };
    double lo = 0, hi = 1, t = x;
    for (int i = 0; i < 40; ++i) {
        t = (lo + hi) / 2;
        if (bez(x1, x2, t) < x)
            lo = t;
        else
            hi = t;
    }
    return bez(y1, y2, t);
}

QByteArray renderGlowImage(const QColor &color)
{
    QByteArray bytes(kGlowSide * kGlowSide * 4, Qt::Uninitialized);
    const double r = color.redF(), g = color.greenF(), b = color.blueF();
    auto *out = reinterpret_cast<uchar *>(bytes.data());
    for (int y = 0; y < kGlowSide; ++y) {
        for (int x = 0; x < kGlowSide; ++x) {
            const double dx = x + 0.5 - 64, dy = y + 0.5 - 64;
            const double d = std::min(1.0, std::sqrt(dx * dx + dy * dy) / 64);
            const double a = (1 - d) * kGlowCenterAlpha;
            uchar *p = out + (y * kGlowSide + x) * 4;
            p[0] = uchar(roundHalfAway(r * a * 255));
            p[1] = uchar(roundHalfAway(g * a * 255));
            p[2] = uchar(roundHalfAway(b * a * 255));
            p[3] = uchar(roundHalfAway(a * 255));
        }
    }
    return bytes;
}

QImage glowImage(const QColor &color)
{
    const QByteArray bytes = renderGlowImage(color);
    QImage image(kGlowSide, kGlowSide, QImage::Format_RGBA8888_Premultiplied);
    for (int y = 0; y < kGlowSide; ++y)
        std::memcpy(image.scanLine(y), bytes.constData() + y * kGlowSide * 4, kGlowSide * 4);
    return image;
}

QRectF glowBlob(int j, double t, double w, double h)
{
    static constexpr double kAnchors[3][2] = {{0.2, 0.15}, {0.85, 0.35}, {0.4, 0.8}};
    const double x = kTwoPi * t;
    const double cx = (kAnchors[j][0] + 0.12 * std::sin(2.1 * j + x)) * w;
    const double cy = (kAnchors[j][1] + 0.08 * std::cos(0.8 * x + 1.3 * j)) * h;
    const double side = std::max(w, h) * (0.45 + 0.05 * std::sin(x + j)) * 2;
    return {cx - side / 2, cy - side / 2, side, side};
}

PulseRing pulseRing(int j, double t, bool still)
{
    constexpr double kInner = 0.3;
    const double f = still ? (j + 1) / 4.0 : std::fmod(t + j / 3.0, 1.0);
    const double g = (f == 0 || f == 1) ? f : cubicEase(0, 0, 0.58, 1, f);
    return {kInner + g * (1 - kInner), (1 - f) * 2 + 2, still ? 0.18 : (1 - f) * 0.5};
}

QImage spinnerImage(const QColor &color, int side)
{
    QImage image(side, side, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    // Qt's conical gradient runs counter-clockwise from its angle; the arc is
    // drawn clockwise from angle 0, so the stops are mirrored.
    QConicalGradient sweep(QPointF(side / 2.0, side / 2.0), 0);
    QColor clear = color, head = color;
    clear.setAlphaF(0);
    head.setAlphaF(0.9f);
    sweep.setColorAt(0.0, head);
    sweep.setColorAt(0.45, clear);
    sweep.setColorAt(1.0, clear);
    QPen pen(QBrush(sweep), 3, Qt::SolidLine, Qt::RoundCap);
    p.setPen(pen);
    const QRectF arc(2, 2, side - 4, side - 4);
    p.drawArc(arc, 0, -int(std::round(0.98 * 360 * 16)));
    return image;
}

QImage glowDiscImage(const QColor &color, int side, bool stopping)
{
    QImage image(side, side, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    const QPointF c(side / 2.0, side / 2.0);
    // The shadow: the colour blurred outwards, pre-rendered as soft rings.
    const double disc = side * 0.5;
    QRadialGradient shadow(c, side / 2.0);
    QColor s = color;
    s.setAlphaF(stopping ? 0.1f : 0.45f);
    QColor none = color;
    none.setAlphaF(0);
    shadow.setColorAt(disc / side, s);
    shadow.setColorAt(1.0, none);
    p.setPen(Qt::NoPen);
    p.setBrush(shadow);
    p.drawEllipse(c, side / 2.0, side / 2.0);
    QRadialGradient fill(c, disc / 2);
    QColor centre = color;
    centre.setAlphaF(0.55f);
    fill.setColorAt(0, centre);
    fill.setColorAt(1, none);
    p.setBrush(fill);
    p.drawEllipse(c, disc / 2, disc / 2);
    return image;
}

ChartGeometry chartGeometry(const QList<vpn::TrafficSample> &all, double w, double h)
{
    ChartGeometry g;
    g.gridY = {h / 4, h / 2, h * 3 / 4};
    if (all.isEmpty())
        return g;
    const QList<vpn::TrafficSample> samples = all.size() > kChartSamples ? all.mid(all.size() - kChartSamples) : all;
    const int n = int(samples.size());
    double peak = kChartMinPeak;
    for (const auto &s : samples)
        peak = std::max({peak, double(s.speedIn), double(s.speedOut)});
    const double step = w / (kChartSamples - 1);
    const double x0 = w - (n - 1) * step;
    const auto point = [&](int i, double v) { return QPointF(x0 + i * step, h - v / peak * (h - 4) - 2); };
    g.downloadArea << QPointF(x0, h);
    for (int i = 0; i < n; ++i)
        g.downloadArea << point(i, double(samples[i].speedIn));
    g.downloadArea << QPointF(x0 + (n - 1) * step, h);
    for (int i = 0; i < n; ++i)
        g.uploadLine << point(i, double(samples[i].speedOut));
    return g;
}

// ---- Images for QML ----

PictureProvider::PictureProvider(QString flagFolder)
    : QQuickImageProvider(QQuickImageProvider::Image), m_flagFolder(std::move(flagFolder))
{
}

QImage PictureProvider::flag(const QString &encodedCode, const QSize &size) const
{
    // The code arrives as part of an image URL, and comes from the server:
    // only two letters name a file of the flag folder. (The country list
    // asks from Qt's image thread: nothing here is shared.)
    const QString code = QUrl::fromPercentEncoding(encodedCode.toUtf8());
    const auto asciiLetter = [](QChar c) { return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z'); };
    QImage image;
    if (code.compare(QLatin1String("UN"), Qt::CaseInsensitive) == 0)
        image = QImage(m_flagFolder + QStringLiteral("/_united_nations.png"));
    else if (code.size() == 2 && asciiLetter(code[0]) && asciiLetter(code[1]))
        image = QImage(m_flagFolder + QLatin1Char('/') + code.toLower() + QStringLiteral(".png"));
    const QSize target = size.isValid() && !size.isEmpty() ? size : QSize(320, 240);
    if (image.isNull()) {
        QImage plate(target, QImage::Format_ARGB32_Premultiplied);
        plate.fill(QColor(0x9e, 0xa7, 0xa4));
        QPainter p(&plate);
        p.setPen(Qt::white);
        QFont f;
        f.setPixelSize(std::max(6, target.height() / 2));
        f.setBold(true);
        p.setFont(f);
        p.drawText(plate.rect(), Qt::AlignCenter, code.left(2).toUpper());
        return plate;
    }
    // Crop to the requested aspect, then scale smoothly once.
    const QImage scaled = image.scaled(target, Qt::KeepAspectRatioByExpanding, Qt::SmoothTransformation);
    return scaled.copy((scaled.width() - target.width()) / 2, (scaled.height() - target.height()) / 2, target.width(),
                       target.height());
}

QImage PictureProvider::requestImage(const QString &id, QSize *size, const QSize &requestedSize)
{
    const QStringList parts = id.split(QLatin1Char('/'));
    const QString kind = parts.value(0);
    QImage image;
    const int side = requestedSize.isValid() && requestedSize.width() > 0 ? requestedSize.width() : 128;
    if (kind == QLatin1String("glow")) {
        image = glowImage(colorOf(parts.value(1)));
    } else if (kind == QLatin1String("spinner")) {
        image = spinnerImage(colorOf(parts.value(1)), side);
    } else if (kind == QLatin1String("disc")) {
        image = glowDiscImage(colorOf(parts.value(1)), side, parts.value(2) == QLatin1String("1"));
    } else if (kind == QLatin1String("flag")) {
        image = flag(parts.value(1), requestedSize);
    } else if (kind == QLatin1String("flagdisc")) {
        const QImage square = flag(parts.value(1), QSize(side, side));
        image = QImage(side, side, QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::transparent);
        QPainter p(&image);
        p.setRenderHint(QPainter::Antialiasing);
        QPainterPath circle;
        circle.addEllipse(QRectF(0, 0, side, side));
        p.setClipPath(circle);
        p.drawImage(0, 0, square);
    }
    if (size)
        *size = image.size();
    return image;
}

// ---- The traffic chart ----

GlowPainter::GlowPainter(QQuickItem *parent) : QQuickPaintedItem(parent)
{
    setOpaquePainting(true);
}

void GlowPainter::setLoop(double loop)
{
    if (loop == m_loop)
        return;
    m_loop = loop;
    update();
    emit changed();
}

void GlowPainter::setColors(const QVariantList &colors)
{
    if (colors == m_colors)
        return;
    m_colors = colors;
    makeImages();
    update();
    emit changed();
}

void GlowPainter::setBase(const QColor &base)
{
    if (base == m_base)
        return;
    m_base = base;
    update();
    emit changed();
}

void GlowPainter::setHidden(bool hidden)
{
    if (hidden == m_hidden)
        return;
    m_hidden = hidden;
    makeImages();
    update();
    emit changed();
}

void GlowPainter::makeImages()
{
    m_images.clear();
    if (m_hidden)
        return;
    for (int j = 0; j < std::min<qsizetype>(3, m_colors.size()); ++j)
        m_images << glowImage(m_colors.at(j).value<QColor>());
}

void GlowPainter::paint(QPainter *painter)
{
    // Painted in item coordinates; the painter is scaled to the texture.
    const double w = width(), h = height();
    painter->fillRect(QRectF(0, 0, w, h), m_base);
    painter->setRenderHint(QPainter::SmoothPixmapTransform, false);
    for (int j = 0; j < m_images.size(); ++j)
        painter->drawImage(glowBlob(j, m_loop, w, h), m_images.at(j));
}

TrafficChart::TrafficChart(QQuickItem *parent) : QQuickPaintedItem(parent)
{
    setAntialiasing(true);
}

void TrafficChart::setSamples(const QVariantList &samples)
{
    if (samples == m_samplesVariant)
        return;
    m_samplesVariant = samples;
    m_samples.clear();
    for (const QVariant &v : samples) {
        const QVariantList pair = v.toList();
        vpn::TrafficSample s;
        s.speedIn = pair.value(0).toLongLong();
        s.speedOut = pair.value(1).toLongLong();
        m_samples << s;
    }
    emit samplesChanged();
    update();
}

void TrafficChart::setDownloadColor(const QColor &c)
{
    if (c == m_download)
        return;
    m_download = c;
    emit samplesChanged();
    update();
}

void TrafficChart::setUploadColor(const QColor &c)
{
    if (c == m_upload)
        return;
    m_upload = c;
    emit samplesChanged();
    update();
}

void TrafficChart::setGridColor(const QColor &c)
{
    if (c == m_grid)
        return;
    m_grid = c;
    update();
}

void TrafficChart::paint(QPainter *p)
{
    const double w = width(), h = height();
    const ChartGeometry g = chartGeometry(m_samples, w, h);
    p->setRenderHint(QPainter::Antialiasing);
    p->setPen(QPen(m_grid, 1));
    for (double y : g.gridY)
        p->drawLine(QPointF(0, y), QPointF(w, y));
    if (!g.downloadArea.isEmpty()) {
        QLinearGradient fill(0, 0, 0, h);
        QColor top = m_download, bottom = m_download;
        top.setAlphaF(0.55f);
        bottom.setAlphaF(0.05f);
        fill.setColorAt(0, top);
        fill.setColorAt(1, bottom);
        p->setPen(Qt::NoPen);
        p->setBrush(fill);
        p->drawPolygon(g.downloadArea);
        QPen line(m_upload, 1.6);
        line.setJoinStyle(Qt::RoundJoin);
        p->setPen(line);
        p->setBrush(Qt::NoBrush);
        p->drawPolyline(g.uploadLine);
    }
    ++m_paints;
    emit painted();
}

} // namespace lumaris::app
