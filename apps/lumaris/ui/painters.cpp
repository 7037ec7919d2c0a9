/*
 * Draws the app's glow background, pulse rings, spinner, traffic chart, and the glow and flag
 * pictures that QML asks for by URL. Pure functions work out the shapes and pixels from colours,
 * samples and loop values; the items hold the inputs. A setter returns early on an equal value,
 * else stores it and asks for a redraw, and the scene graph later calls the paint method that runs
 * those functions. The glow background has two ways to the screen, tiles of one finished picture
 * or separate images moved by the scene, with a stale flag for each. Rings and spinner share one
 * arc routine that writes pixels directly.
 */
#include "painters.h"

#include <QUrl>

#include "formatters.h"

#include <QFile>
#include <QPainter>
#include <QQuickWindow>
#include <QSGImageNode>
#include <QSGRectangleNode>
#include <QSGRendererInterface>
#include <QSGTexture>
#include <QPainterPath>
#include <QRadialGradient>

#include <algorithm>
#include <array>
#include <cmath>
#include <memory>
#include <utility>
#include <numbers>
#include <optional>
#include <vector>

namespace lumaris::app {
namespace {

// The glow picture's side in pixels; renderGlowImage also holds half of it as a plain 64, so the
// two change together.
constexpr int kGlowSide = 128;
constexpr double kGlowCenterAlpha = 0.42;
constexpr int kChartSamples = 60;
// The lowest value the chart's full height may stand for. It keeps faint traffic from filling the
// chart and the division by the peak from meeting zero.
constexpr double kChartMinPeak = 1000;
constexpr double kTwoPi = 2 * std::numbers::pi;

// Reads hexadecimal digits with the alpha first and no leading sign: "ff3366cc" is opaque. Six
// digits leave the alpha at 0, which gives a fully transparent colour. Text that does not parse
// becomes gray.
QColor colorOf(const QString &argb)
{
    bool ok = false;
    const uint v = argb.toUInt(&ok, 16);
    return ok ? QColor::fromRgba(v) : QColor(Qt::gray);
}

} // namespace

// The height at x of a cubic Bézier curve from (0, 0) to (1, 1) with control points (x1, y1) and
// (x2, y2). The curve is given by a parameter t, so t is first searched for the wanted x and then
// put into the y side. With (0, 0, 0.58, 1) and x = 0.5, t comes to about 0.626 and the result to
// about 0.68.
double cubicEase(double x1, double y1, double x2, double y2, double x)
{
    if (x <= 0 || x >= 1)
        return x <= 0 ? 0 : 1;
    const auto bez = [](double a, double b, double t) {
        const double u = 1 - t;
        return 3 * u * u * t * a + 3 * u * t * t * b + t * t * t;
    };
    double lo = 0, hi = 1, t = x;
    // Halving needs x to grow with t, which holds while x1 and x2 lie in 0..1. Forty halvings
    // narrow t to about 1e-12, with no slope to divide by as Newton's method would need.
    for (int i = 0; i < 40; ++i) {
        t = (lo + hi) / 2;
        if (bez(x1, x2, t) < x)
            lo = t;
        else
            hi = t;
    }
    return bez(y1, y2, t);
}

// A round glow as raw RGBA bytes, row by row: strongest in the middle, fading evenly to nothing at
// a distance of 64 pixels. The colour's own alpha is ignored.
QByteArray renderGlowImage(const QColor &color)
{
    QByteArray bytes(kGlowSide * kGlowSide * 4, Qt::Uninitialized);
    const double r = color.redF(), g = color.greenF(), b = color.blueF();
    auto *out = reinterpret_cast<uchar *>(bytes.data());
    for (int y = 0; y < kGlowSide; ++y) {
        for (int x = 0; x < kGlowSide; ++x) {
            // Distances run from pixel centres, hence the half. The four middle pixels are 0.71
            // pixels from the centre, so d is 0.011, a is 0.415 and their alpha byte is 106. In
            // the corners d is held at 1, which gives a clear pixel.
            const double dx = x + 0.5 - 64, dy = y + 0.5 - 64;
            const double d = std::min(1.0, std::sqrt(dx * dx + dy * dy) / 64);
            const double a = (1 - d) * kGlowCenterAlpha;
            uchar *p = out + (y * kGlowSide + x) * 4;
            // The colour channels are multiplied by the alpha here, as the premultiplied format in
            // glowImage expects.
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
    // Copied row by row, since a QImage sets its own row stride.
    for (int y = 0; y < kGlowSide; ++y)
        std::memcpy(image.scanLine(y), bytes.constData() + y * kGlowSide * 4, kGlowSide * 4);
    // In the raster engine's own order, so that drawing it scaled takes its
    // direct path rather than one span at a time.
    return image.convertToFormat(QImage::Format_ARGB32_Premultiplied);
}

// The square in which glow j is drawn at loop value t, in the units of w and h. Only j from 0 to 2
// has an anchor. With w = 1000, h = 500, j = 0 and t = 0 the centre is (200, 115) and the side
// 900, so the square starts at (-250, -335): blobs are meant to reach past the item.
QRectF glowBlob(int j, double t, double w, double h)
{
    static constexpr double kAnchors[3][2] = {{0.2, 0.15}, {0.85, 0.35}, {0.4, 0.8}};
    const double x = kTwoPi * t;
    const double cx = (kAnchors[j][0] + 0.12 * std::sin(2.1 * j + x)) * w;
    const double cy = (kAnchors[j][1] + 0.08 * std::cos(0.8 * x + 1.3 * j)) * h;
    // The side swings between 0.8 and 1.0 of the longer edge.
    const double side = std::max(w, h) * (0.45 + 0.05 * std::sin(x + j)) * 2;
    return {cx - side / 2, cy - side / 2, side, side};
}

// One of three rings, a third of a cycle apart, that grow from 0.3 of the full radius to all of
// it. On the way the stroke thins from 4 to 2 and the opacity falls from 0.5 to 0, so a ring has
// faded out by the time it jumps back to the inside.
PulseRing pulseRing(int j, double t, bool still)
{
    constexpr double kInner = 0.3;
    // For j = 1 and t = 0.8 the sum 1.133 wraps to 0.133. Still rings stand at 0.25, 0.5 and 0.75
    // instead, whatever t is, and share one opacity.
    const double f = still ? (j + 1) / 4.0 : std::fmod(t + j / 3.0, 1.0);
    const double g = (f == 0 || f == 1) ? f : cubicEase(0, 0, 0.58, 1, f);
    return {kInner + g * (1 - kInner), (1 - f) * 2 + 2, still ? 0.18 : (1 - f) * 0.5};
}

namespace {

// The angle of (x, y) in turns (0..1), clockwise on the screen from 3
// o'clock, to within a thousandth of a degree: a shade needs no more, and
// this is several times cheaper than atan2.
float turnOf(float x, float y)
{
    const float ax = std::abs(x), ay = std::abs(y);
    const float lo = std::min(ax, ay), hi = std::max(ax, ay);
    // The centre itself has no angle, and 0 / 0 must not reach the polynomial.
    if (hi == 0)
        return 0;
    // atan on [0, 1] by a minimax polynomial (error below 1e-5 radians).
    const float q = lo / hi, q2 = q * q;
    const float atan = q * (0.99997726f +
                            q2 * (-0.33262347f + q2 * (0.19354346f + q2 * (-0.11643287f +
                                                                            q2 * (0.05265332f + q2 * -0.01172120f)))));
    // The polynomial covers only an eighth of a turn; the three reflections below carry it round
    // the circle, and their order matters. For (-1, 1) the ratio 1 gives 0.125, which the negative
    // x turns into 0.375. A tiny negative y can round to exactly 1, so callers wrap the result.
    float turn = atan / float(kTwoPi);
    if (ay > ax)
        turn = 0.25f - turn;
    if (x < 0)
        turn = 0.5f - turn;
    if (y < 0)
        turn = 1 - turn;
    return turn;
}

// Composes a premultiplied colour of opacity a/255 over a pixel.
QRgb over(QRgb source, int a, QRgb under)
{
    // Over an empty pixel nothing of the old colour remains to be mixed in.
    if (qAlpha(under) == 0)
        return source;
    const int keep = 255 - a;
    // Adding 127 rounds to the nearest value: a channel of 200 under an opacity of 102 keeps
    // 153/255 of itself, which is 120. The sums stay within 255, because a premultiplied source
    // channel is at most a and the rest at most 255 - a.
    const auto rest = [keep](int channel) { return (channel * keep + 127) / 255; };
    return qRgba(qRed(source) + rest(qRed(under)), qGreen(source) + rest(qGreen(under)),
                 qBlue(source) + rest(qBlue(under)), a + rest(qAlpha(under)));
}

} // namespace

// Strokes a circle or arc straight into the image's pixels, over what is already there. Centre,
// radius and width are in image pixels, start and sweep in turns. Coverage comes from each pixel
// centre's distance to the circle, which gives smooth edges without a painter path. A sweep of 1
// or more is a closed circle without caps.
void strokeArc(QImage &image, const ArcStroke &arc, const QColor &color)
{
    // The pixels are read and written as QRgb words further down, which is right only for a 32-bit
    // format of this layout.
    Q_ASSERT(image.format() == QImage::Format_ARGB32_Premultiplied);
    const float half = float(arc.width / 2);
    const float cx = float(arc.centre.x()), cy = float(arc.centre.y()), r = float(arc.radius);
    // The pixels that the stroke covers in part: their centre lies less than
    // half a pixel outside its edge.
    const float outer = r + half + 0.5f, inner = std::max(0.0f, r - half - 0.5f);
    const bool partial = arc.sweep < 1;
    // The angle of a pixel is worked out only when a gap or a shade depends on it; plain full
    // rings skip that cost.
    const bool shaded = partial || arc.shade;
    const float start = float(arc.start), sweep = float(arc.sweep);
    const auto endAt = [&](double turn) {
        return QPointF(cx + r * std::cos(turn * kTwoPi), cy + r * std::sin(turn * kTwoPi));
    };
    // The points on the circle's line where the stroke starts and ends, which are the centres of
    // the round caps.
    const QPointF tail = endAt(arc.start), head = endAt(arc.start + arc.sweep);
    const float opacity = float(color.alphaF()) * 255;
    // The colour at each opacity, premultiplied.
    std::array<QRgb, 256> tones;
    // The table leaves out the colour's own alpha, which is already part of `opacity`; using it in
    // both places would apply it twice.
    for (int a = 0; a < 256; ++a) {
        const auto share = [a](int channel) { return (channel * a + 127) / 255; };
        tones[a] = qRgba(share(color.red()), share(color.green()), share(color.blue()), a);
    }
    const int lastColumn = image.width() - 1, lastRow = image.height() - 1;

    // One pixel whose centre lies (dx, dy) from the circle's, covered `cover`
    // across the stroke.
    const auto put = [&](int x, int y, float dx, float dy, float cover) {
        // Needed even though the loops are bounded, because a mirrored pixel can fall outside the
        // image.
        if (x < 0 || y < 0 || x > lastColumn || y > lastRow)
            return;
        float shade = 1;
        if (shaded) {
            float along = turnOf(dx, dy) - start;
            // Brings the distance past the start into one turn: with a start of 0.9, a pixel at
            // 0.1 gives -0.8, which becomes 0.2.
            along -= std::floor(along);
            if (partial && along > sweep) {
                // In the gap: only the round caps reach here, each with the
                // shade of its own end (a tail's cap is as clear as its tail).
                const auto capOf = [&](QPointF end, float endAlong) {
                    const float capCover = half + 0.5f - float(std::hypot(dx + cx - end.x(), dy + cy - end.y()));
                    return capCover <= 0 ? 0.0f : capCover * (arc.shade ? float(arc.shade(endAlong)) : 1.0f);
                };
                // The larger of the two, not their sum, since both caps can reach the same pixel
                // when the gap is small.
                cover = std::max(capOf(tail, 0), capOf(head, sweep));
            } else if (cover > 0 && arc.shade) {
                shade = float(arc.shade(along));
            }
        }
        const int a = int(opacity * std::min(cover, 1.0f) * shade + 0.5f);
        if (a <= 0)
            return;
        QRgb &pixel = reinterpret_cast<QRgb *>(image.scanLine(y))[x];
        pixel = over(tones[a], a, pixel);
    };

    // About the corner or the centre of a pixel a circle's four quarters
    // cover their pixels alike: each share is worked out once, in the lower
    // right quarter, and put in all four.
    const bool mirrored = std::trunc(2 * cx) == 2 * cx && std::trunc(2 * cy) == 2 * cy;
    // With cx = 32 the sum is 63, so column 32 pairs with 31. With cx = 32.5 it is 64, and column
    // 32 is its own mirror.
    const int mirrorX = int(2 * cx) - 1, mirrorY = int(2 * cy) - 1; // x + mirror x, for the mirrored
    const int top = mirrored ? int(std::ceil(cy - 0.5f)) : std::max(0, int(std::floor(cy - outer)));
    // When the centre lies below the image's middle, rows past the last one must still be walked
    // for the sake of their mirrors. In an image 64 rows high with cy = 40, row 70 is outside but
    // its mirror, row 9, is inside. The columns follow the same rule.
    const int bottom = std::min(mirrored ? std::max(lastRow, mirrorY) : lastRow, int(std::ceil(cy + outer)));
    for (int y = top; y <= bottom; ++y) {
        const float dy = float(y) + 0.5f - cy;
        // Also keeps the square root below from a negative number.
        if (std::abs(dy) >= outer)
            continue;
        // Half the width of the outer circle at this row, which limits the columns to look at.
        const float reach = std::sqrt(outer * outer - dy * dy);
        const int first = mirrored ? int(std::ceil(cx - 0.5f)) : std::max(0, int(std::floor(cx - reach - 0.5f)));
        const int last = std::min(mirrored ? std::max(lastColumn, mirrorX) : lastColumn, int(std::ceil(cx + reach - 0.5f)));
        // The ring's hole: pixels whose centre lies within it are skipped.
        const float hole = inner > std::abs(dy) ? std::sqrt(inner * inner - dy * dy) : 0;
        // Without a hole the range runs from 1 to 0, which no column can match. With cx = 32 and a
        // hole of 10 it is 22 to 41, the columns whose centres lie strictly inside.
        const int holeFrom = hole > 0 ? int(std::floor(cx - hole - 0.5f)) + 1 : 1;
        const int holeTo = hole > 0 ? int(std::ceil(cx + hole - 0.5f)) - 1 : 0;
        for (int x = first; x <= last; ++x) {
            if (x >= holeFrom && x <= holeTo) {
                // Jumps to the last column of the hole; the loop's own step then leaves it.
                x = holeTo;
                continue;
            }
            const float dx = float(x) + 0.5f - cx;
            // Is 1 or more within the stroke and falls to 0 half a pixel outside its edge. With
            // radius 20 and width 3, a centre 21 away gives 1, one 21.5 away 0.5 and one 22 away
            // 0. `put` cuts off what exceeds 1.
            const float cover = half + 0.5f - std::abs(std::sqrt(dx * dx + dy * dy) - r);
            // A round cap reaches no further from the circle than the stroke.
            if (cover <= 0)
                continue;
            put(x, y, dx, dy, cover);
            if (!mirrored)
                continue;
            // A pixel on an axis is its own mirror; drawing it again would blend the colour over
            // itself and leave a darker or denser line there.
            if (mirrorX - x != x)
                put(mirrorX - x, y, -dx, dy, cover);
            if (mirrorY - y != y) {
                put(x, mirrorY - y, dx, -dy, cover);
                if (mirrorX - x != x)
                    put(mirrorX - x, mirrorY - y, -dx, -dy, cover);
            }
        }
    }
}

// The opacity along the spinner's arc, from tail to head: clear up to 0.55 of a turn, then rising
// evenly to 0.9 at a full turn. At 0.775, halfway up the ramp, it is 0.45.
double spinnerShade(double along)
{
    constexpr double kClear = 0.55, kHead = 0.9;
    return along <= kClear ? 0 : kHead * std::min(1.0, (along - kClear) / (1 - kClear));
}

// A soft disc of half the picture's side with a shadow around it, on a clear ground. For a side of
// 128 the disc has a radius of 32 and the shadow fades out from there to 64.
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
    // The first stop sits at 0.5 of the gradient's radius, the disc's edge. A gradient keeps its
    // first colour before that stop, so the shadow also lies evenly under the disc.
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

// Places the samples in a w by h area, newest at the right edge. The x axis always spans 60
// samples, so a short history leaves the left side empty instead of being stretched. With no
// samples only the grid heights are set.
ChartGeometry chartGeometry(const QList<vpn::TrafficSample> &all, double w, double h)
{
    ChartGeometry g;
    g.gridY = {h / 4, h / 2, h * 3 / 4};
    if (all.isEmpty())
        return g;
    const QList<vpn::TrafficSample> samples = all.size() > kChartSamples ? all.mid(all.size() - kChartSamples) : all;
    const int n = int(samples.size());
    // Download and upload share one peak, so their heights can be compared.
    double peak = kChartMinPeak;
    for (const auto &s : samples)
        peak = std::max({peak, double(s.speedIn), double(s.speedOut)});
    const double step = w / (kChartSamples - 1);
    // With w = 590 the step is 10, so 11 samples start at x = 490. A single sample lies at w
    // itself.
    const double x0 = w - (n - 1) * step;
    // Two units stay free above and below: the peak lies at y = 2 and zero at h - 2. With h = 104,
    // a value of half the peak gives 104 - 50 - 2 = 52.
    const auto point = [&](int i, double v) { return QPointF(x0 + i * step, h - v / peak * (h - 4) - 2); };
    g.downloadArea << QPointF(x0, h);
    for (int i = 0; i < n; ++i)
        g.downloadArea << point(i, double(samples[i].speedIn));
    // Together with the first point this closes the area along the bottom edge.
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
    // Reached for a code that names no file as well as for a file that is missing or does not
    // load: a plain plate with the first two characters stands in, so the caller gets a picture of
    // the target size either way.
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

// The id is a kind followed by its arguments, split at slashes: a colour, or a country code, and
// for a disc a "1" when it is stopping. An unknown kind gives a null image.
QImage PictureProvider::requestImage(const QString &id, QSize *size, const QSize &requestedSize)
{
    const QStringList parts = id.split(QLatin1Char('/'));
    const QString kind = parts.value(0);
    QImage image;
    // Discs are square, so only the requested width counts. The glow picture keeps its own fixed
    // side and is scaled where it is shown.
    const int side = requestedSize.isValid() && requestedSize.width() > 0 ? requestedSize.width() : 128;
    if (kind == QLatin1String("glow")) {
        image = glowImage(colorOf(parts.value(1)));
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
        // The clip has to be set before the flag is drawn; what falls outside the circle stays
        // clear.
        p.setClipPath(circle);
        p.drawImage(0, 0, square);
    }
    if (size)
        *size = image.size();
    return image;
}

// ---- The traffic chart ----

namespace {

// The glow's tiles and the picture they share, which lives as long as they do.
class GlowNode final : public QSGNode {
public:
    explicit GlowNode(bool tiled) : tiled(tiled) {}
    // Drawn in tiles of one picture (the software renderer), or as the base
    // colour under the glow images moved by the scene (a GPU).
    const bool tiled;
    // The image nodes only point at their textures, so the node that holds them owns the textures.
    std::unique_ptr<QSGTexture> picture;
    std::vector<std::unique_ptr<QSGTexture>> images;
};

// The picture's tiles of at most `side`, in rows; `fresh` is the picture
// when it changed.
void showTiles(GlowNode &node, QQuickWindow &window, std::optional<QImage> fresh, QSizeF size, double side,
               bool smooth)
{
    // The tiles let go of the old picture before it goes: a renderer may
    // still compare their materials with it.
    std::unique_ptr<QSGTexture> old;
    // The first call for a node must bring a picture, since the texture is read below in any case;
    // updatePaintNode sees to that by marking a new node stale.
    if (fresh)
        old = std::exchange(node.picture, std::unique_ptr<QSGTexture>(window.createTextureFromImage(
                                              *fresh, QQuickWindow::TextureIsOpaque)));
    const double w = size.width(), h = size.height();
    const QSizeF texels = node.picture->textureSize();
    const int columns = int(std::ceil(w / side)), rows = int(std::ceil(h / side));
    // Tiles are rebuilt only when their number changes. A change from 2 by 3 to 3 by 2 keeps them,
    // because texture and rectangles are set anew on each call.
    if (node.childCount() != columns * rows) {
        node.removeAllChildNodes();
        for (int i = 0; i < columns * rows; ++i) {
            QSGImageNode *tile = window.createImageNode();
            tile->setFlag(QSGNode::OwnedByParent);
            node.appendChildNode(tile);
        }
    }
    // The picture may be smaller than the item. One 250 texels wide on an item 1000 wide gives
    // 0.25, so a tile that starts at 256 reads from texel 64.
    const double toTexels = texels.width() / w, toTexelRows = texels.height() / h;
    auto *child = node.firstChild();
    for (int row = 0; row < rows; ++row) {
        for (int column = 0; column < columns; ++column, child = child->nextSibling()) {
            auto *tile = static_cast<QSGImageNode *>(child);
            // The last column and row are cut to what is left of the item.
            const QRectF place(column * side, row * side, std::min(side, w - column * side),
                               std::min(side, h - row * side));
            tile->setTexture(node.picture.get());
            tile->setRect(place);
            tile->setSourceRect(QRectF(place.x() * toTexels, place.y() * toTexelRows, place.width() * toTexels,
                                       place.height() * toTexelRows));
            tile->setFiltering(smooth ? QSGTexture::Linear : QSGTexture::Nearest);
        }
    }
}

// The base colour over the whole item, then each glow image in its blob's
// square at the loop value; `fresh` holds the images when they changed.
void showImages(GlowNode &node, QQuickWindow &window, const QList<QImage> *fresh, const QColor &base, double loop,
                QSizeF size)
{
    // Holds the replaced textures until the function ends, when the image nodes already point at
    // the new ones.
    std::vector<std::unique_ptr<QSGTexture>> old;
    if (fresh) {
        old = std::exchange(node.images, {});
        for (const QImage &image : *fresh)
            node.images.emplace_back(window.createTextureFromImage(image));
    }
    // One child for the base colour, then one for each image. Children are drawn in order, so the
    // colour must come first to lie beneath the glows.
    if (node.childCount() != 1 + int(node.images.size())) {
        node.removeAllChildNodes();
        QSGRectangleNode *fill = window.createRectangleNode();
        fill->setFlag(QSGNode::OwnedByParent);
        node.appendChildNode(fill);
        for (std::size_t j = 0; j < node.images.size(); ++j) {
            QSGImageNode *image = window.createImageNode();
            image->setFlag(QSGNode::OwnedByParent);
            image->setFiltering(QSGTexture::Linear);
            node.appendChildNode(image);
        }
    }
    auto *fill = static_cast<QSGRectangleNode *>(node.firstChild());
    fill->setRect(QRectF(QPointF(0, 0), size));
    fill->setColor(base);
    auto *child = fill->nextSibling();
    for (std::size_t j = 0; j < node.images.size(); ++j, child = child->nextSibling()) {
        auto *image = static_cast<QSGImageNode *>(child);
        image->setTexture(node.images[j].get());
        // On a loop step only these rectangles move; the textures stay as they are.
        image->setRect(glowBlob(int(j), loop, size.width(), size.height()));
    }
}

} // namespace

GlowPainter::GlowPainter(QQuickItem *parent) : QQuickItem(parent)
{
    // Without this flag the scene graph would not ask the item for a node.
    setFlag(ItemHasContents);
    // The filtering is chosen while the node is updated, so a change of `smooth` needs such an
    // update.
    connect(this, &QQuickItem::smoothChanged, this, &QQuickItem::update);
}

// Marks the composed picture as out of date. The separate images have their own flag, because
// moving the blobs or changing the base does not alter them.
void GlowPainter::repaint()
{
    m_stale = true;
    update();
}

void GlowPainter::setLoop(double loop)
{
    if (loop == m_loop)
        return;
    m_loop = loop;
    repaint();
    emit changed();
}

void GlowPainter::setColors(const QVariantList &colors)
{
    if (colors == m_colors)
        return;
    m_colors = colors;
    // Before the repaint, since the composed picture is painted from these images.
    makeImages();
    repaint();
    emit changed();
}

void GlowPainter::setBase(const QColor &base)
{
    if (base == m_base)
        return;
    m_base = base;
    repaint();
    emit changed();
}

void GlowPainter::setHidden(bool hidden)
{
    if (hidden == m_hidden)
        return;
    m_hidden = hidden;
    makeImages();
    repaint();
    emit changed();
}

void GlowPainter::setTextureSize(const QSize &size)
{
    if (size == m_textureSize)
        return;
    m_textureSize = size;
    repaint();
    emit changed();
}

void GlowPainter::geometryChange(const QRectF &now, const QRectF &before)
{
    QQuickItem::geometryChange(now, before);
    // A mere move keeps the picture, which depends on the size alone.
    if (now.size() != before.size())
        repaint();
}

void GlowPainter::makeImages()
{
    m_imagesStale = true;
    m_images.clear();
    if (m_hidden)
        return;
    // At most three, as glowBlob has three anchors; further colours are ignored.
    for (int j = 0; j < std::min<qsizetype>(3, m_colors.size()); ++j)
        m_images << glowImage(m_colors.at(j).value<QColor>());
}

// The base colour with the glows painted over it, for the tiled way. It has the requested texture
// size, or else the item's size rounded up and at least one pixel each way.
QImage GlowPainter::picture() const
{
    const double w = width(), h = height();
    const QSize size = m_textureSize.isValid() && !m_textureSize.isEmpty()
                           ? m_textureSize
                           : QSize(std::max(1, int(std::ceil(w))), std::max(1, int(std::ceil(h))));
    QImage picture(size, QImage::Format_RGB32);
    picture.fill(m_base);
    if (w <= 0 || h <= 0)
        return picture;
    // Painted in item coordinates, scaled to the picture.
    QPainter painter(&picture);
    // Each axis has its own factor, so a texture of another shape than the item still shows the
    // blobs in the right places once stretched over it.
    painter.scale(size.width() / w, size.height() / h);
    for (int j = 0; j < m_images.size(); ++j)
        painter.drawImage(glowBlob(j, m_loop, w, h), m_images.at(j));
    return picture;
}

// Brings the scene graph's node up to date from the item's members. The way of drawing is chosen
// when the node is made and kept for its life.
QSGNode *GlowPainter::updatePaintNode(QSGNode *given, UpdatePaintNodeData *)
{
    auto *node = static_cast<GlowNode *>(given);
    // An item without area gives up its node: the tile code divides by the width and height.
    if (width() <= 0 || height() <= 0) {
        delete node;
        return nullptr;
    }
    if (!node) {
        // The software renderer repaints what changed, on the CPU: a few
        // steps of a small picture. A GPU draws every frame whole and
        // scales the images itself.
        node = new GlowNode(window()->rendererInterface()->graphicsApi() == QSGRendererInterface::Software);
        // A new node holds no textures yet, so both ways must be given theirs, whatever was shown
        // before.
        m_stale = m_imagesStale = true;
    }
    if (node->tiled)
        showTiles(*node, *window(), m_stale ? std::optional(picture()) : std::nullopt, size(), kTileSide, smooth());
    else
        showImages(*node, *window(), m_imagesStale ? &m_images : nullptr, m_base, m_loop, size());
    m_stale = m_imagesStale = false;
    return node;
}

PixelPainter::PixelPainter(QQuickItem *parent) : QQuickPaintedItem(parent)
{
    // The picture has the item's own pixels: nothing to filter.
    setSmooth(false);
}

QImage PixelPainter::picture(QSize pixels, double scale) const
{
    QImage picture(pixels, QImage::Format_ARGB32_Premultiplied);
    picture.fill(Qt::transparent);
    draw(picture, scale);
    return picture;
}

void PixelPainter::paint(QPainter *painter)
{
    const double scale = painter->device()->devicePixelRatioF();
    // In device pixels, rounded up: 33 units at a scale of 1.5 make 50 pixels.
    const QSize size(int(std::ceil(width() * scale)), int(std::ceil(height() * scale)));
    if (size.isEmpty())
        return;
    // The buffer is kept between paints and made anew only for another size, which is why it has
    // to be cleared each time.
    if (m_picture.size() != size)
        m_picture = QImage(size, QImage::Format_ARGB32_Premultiplied);
    m_picture.fill(Qt::transparent);
    draw(m_picture, scale);
    // With the ratio set, the picture's pixels land one to one on the device's, as the painter
    // works in item units.
    m_picture.setDevicePixelRatio(scale);
    // The item's texture is cleared before each paint: copied, not blended.
    painter->setCompositionMode(QPainter::CompositionMode_Source);
    painter->drawImage(QPointF(0, 0), m_picture);
}

void PulseRingsPainter::setPulse(double pulse)
{
    if (pulse == m_pulse)
        return;
    m_pulse = pulse;
    // Still rings stand where they are, whatever the pulse.
    if (!m_still)
        update();
    emit changed();
}

void PulseRingsPainter::setColor(const QColor &color)
{
    if (color == m_color)
        return;
    m_color = color;
    update();
    emit changed();
}

void PulseRingsPainter::setStill(bool still)
{
    if (still == m_still)
        return;
    m_still = still;
    update();
    emit changed();
}

void PulseRingsPainter::draw(QImage &picture, double scale) const
{
    const QPointF centre(picture.width() / 2.0, picture.height() / 2.0);
    // Half the shorter side is the full radius, so the rings stay round in an item that is not
    // square.
    const double half = std::min(picture.width(), picture.height()) / 2.0;
    for (int j = 0; j < 3; ++j) {
        const PulseRing ring = pulseRing(j, m_pulse, m_still);
        QColor stroke = m_color;
        // The ring's opacity multiplies the colour's own alpha, so a half-clear colour gives rings
        // half as strong.
        stroke.setAlphaF(float(ring.opacity * m_color.alphaF()));
        strokeArc(picture, {.centre = centre, .radius = ring.radiusShare * half, .width = ring.strokeWidth * scale},
                  stroke);
    }
}

void SpinnerArcPainter::setTurn(double turn)
{
    if (turn == m_turn)
        return;
    m_turn = turn;
    update();
    emit changed();
}

void SpinnerArcPainter::setColor(const QColor &color)
{
    if (color == m_color)
        return;
    m_color = color;
    update();
    emit changed();
}

void SpinnerArcPainter::draw(QImage &picture, double scale) const
{
    // The inset goes to the middle of the stroke. At scale 1 in a 40-pixel picture the radius is
    // 18 and the stroke's edge lies at 19.5, which leaves the last half pixel for the soft edge.
    constexpr double kInset = 2, kWidth = 3, kSweep = 0.98;
    const QPointF centre(picture.width() / 2.0, picture.height() / 2.0);
    const double radius = std::min(picture.width(), picture.height()) / 2.0 - kInset * scale;
    // Turning the spinner only moves the start. The sweep just short of a full turn leaves a small
    // gap and gives the arc its round ends.
    strokeArc(picture,
              {.centre = centre, .radius = radius, .width = kWidth * scale, .start = m_turn, .sweep = kSweep,
               .shade = spinnerShade},
              m_color);
}

TrafficChart::TrafficChart(QQuickItem *parent) : QQuickPaintedItem(parent)
{
    setAntialiasing(true);
    // Drawn at its own size: a filtered copy would only cost more.
    setSmooth(false);
}

void TrafficChart::setSamples(const QVariantList &samples)
{
    if (samples == m_samplesVariant)
        return;
    m_samplesVariant = samples;
    m_samples.clear();
    // Each entry is a pair of incoming and outgoing speed; a missing or unreadable number counts
    // as 0.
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
    // The grid is drawn first and shows through the half-clear area.
    for (double y : g.gridY)
        p->drawLine(QPointF(0, y), QPointF(w, y));
    if (!g.downloadArea.isEmpty()) {
        // The gradient spans the item's height, not the curve's, so low traffic takes the paler
        // tones near the bottom.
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
    // Counted and announced on each paint, also when there were no samples and only the grid was
    // drawn.
    ++m_paints;
    emit painted();
}

} // namespace lumaris::app
