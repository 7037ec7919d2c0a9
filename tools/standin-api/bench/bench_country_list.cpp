// bench_country_list: what a fleet costs the app on its way to the screen,
// stage by stage, and how the country list then scrolls by keyboard. It
// reads a fleet file (tools/standin-api/README.md), makes the catalogue the
// stand-in answers for it, and measures in one process, on an X server of
// its own (Xvfb, as the window tests):
//
//   answer_kib   the inner answer (the catalogue's JSON); the envelope adds 48 bytes
//   open_ms      opening the sealed answer: the answer key, AES-GCM, the frame
//   read_ms      reading it: the JSON and every check of the catalogue
//   sections_ms  the list's sections (favourites, grouping, sort)
//   list_ms      the home screen taking the new list, up to its next frame
//   cards        the country cards the list has built for that frame
//   reached      the countries the keyboard walk reached (every one, or the
//                list has lost some)
//   steps, p50_ms, p95_ms, max_ms
//                the walk: Tab from the first country to the last and Backtab
//                back (each card and its star; at least 100 steps, again and
//                again on a short list), each step timed from the key to the
//                frame that shows it
//
// With --all-cards the list keeps every card, as it did before it built only
// those near the screen: the walk then starts once all are built, and shows
// how smooth scrolling is without building cards on the way.
//
// Prints one line of key=value pairs. scripts/bench_fleet.sh runs it for the
// small and the large fleet and sets the figures side by side.
//
//   bench_country_list [--all-cards] <fleet.json> [WIDTHxHEIGHT]     (default 1180x860)

#include "standin_envelope.h"
#include "standin_server.h"

#include <countries/country_sections.h>
#include <fakes/screen_world.h>

#include <lumaris_api/api_answers.h>
#include <lumaris_api/hpke.h>
#include <window_harness.h>

#include <QElapsedTimer>
#include <QGuiApplication>
#include <QQuickItem>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <limits>

using namespace lumaris;
using namespace lumaris::app;
using namespace lumaris::app::testing;

namespace {

constexpr int kRepeats = 21;
constexpr int kMinSteps = 100;
// Between two steps, as between two presses of a key held down.
constexpr int kStepGapMs = 15;

double median(QList<double> values)
{
    std::sort(values.begin(), values.end());
    return values.isEmpty() ? 0 : values[values.size() / 2];
}

double percentile(QList<double> values, double share)
{
    std::sort(values.begin(), values.end());
    return values.isEmpty() ? 0 : values[std::min<qsizetype>(values.size() - 1, qsizetype(share * values.size()))];
}

// The median time of `work` over kRepeats runs, in ms.
double timed(const std::function<void()> &work)
{
    QList<double> ms;
    for (int i = 0; i < kRepeats; ++i) {
        QElapsedTimer t;
        t.start();
        work();
        ms << double(t.nsecsElapsed()) / 1e6;
    }
    return median(ms);
}

// Runs the event loop until the window has drawn a frame; the time it took, in ms.
double untilFrame(QQuickWindow *window, const std::function<void()> &action)
{
    QEventLoop loop;
    const auto connection = QObject::connect(window, &QQuickWindow::frameSwapped, &loop, &QEventLoop::quit);
    QTimer::singleShot(5000, &loop, &QEventLoop::quit);
    QElapsedTimer t;
    t.start();
    action();
    loop.exec();
    QObject::disconnect(connection);
    return double(t.nsecsElapsed()) / 1e6;
}

void pause(int ms)
{
    QEventLoop loop;
    QTimer::singleShot(ms, Qt::PreciseTimer, &loop, &QEventLoop::quit);
    loop.exec();
}

QString focusedCountry(QQuickWindow *window)
{
    QQuickItem *item = window->activeFocusItem();
    const QString name = item ? item->objectName() : QString();
    return item && item->inherits("QQuickAbstractButton") && name.startsWith(QLatin1String("country-")) ? name.mid(8)
                                                                                                       : QString();
}

int countCards(QQuickItem *item)
{
    int n = item->inherits("QQuickAbstractButton") && item->objectName().startsWith(QLatin1String("country-")) ? 1 : 0;
    for (QQuickItem *child : item->childItems())
        n += countCards(child);
    return n;
}

} // namespace

int main(int argc, char **argv)
{
    QStringList args;
    for (int i = 1; i < argc; ++i)
        args << QString::fromLocal8Bit(argv[i]);
    const bool allCards = args.removeAll(QStringLiteral("--all-cards")) > 0;
    if (args.isEmpty()) {
        std::fprintf(stderr, "usage: bench_country_list [--all-cards] <fleet.json> [WIDTHxHEIGHT]\n");
        return 2;
    }
    QSize size(1180, 860);
    if (args.size() > 1) {
        const QStringList parts = args[1].split(QLatin1Char('x'));
        if (parts.size() == 2 && parts[0].toInt() > 0 && parts[1].toInt() > 0)
            size = QSize(parts[0].toInt(), parts[1].toInt());
    }
    lumaris::testing::XvfbDisplay display;
    if (!display.start(QSize(std::max(1600, size.width() + 100), std::max(1200, size.height() + 100)))) {
        std::fprintf(stderr, "%s\n", qPrintable(display.error()));
        return 1;
    }
    lumaris::testing::useDisplay(display);
    int code = 0;
    {
        QGuiApplication app(argc, argv);
        code = [&]() -> int {
            standin::Fleet fleet;
            try {
                fleet = standin::Fleet::load(args[0]);
            } catch (const std::exception &e) {
                std::fprintf(stderr, "%s\n", e.what());
                return 1;
            }
            ScreenWorld w({.withSession = false, .size = size});
            w.translator.setWording(&w.wording);

            // The answer as the stand-in seals it for one request, opened and read.
            const QByteArray body = toJsonBytes(
                fleet.catalogue(QStringLiteral("6f1c2b1e-3c1d-4f5e-9a7b-0c1d2e3f4a5b"), QDateTime::currentDateTimeUtc()));
            const standin::FleetSecret secret{standin::kDefaultKeyId,
                                              QByteArray::fromHex(standin::kDefaultPrivateKeyHex),
                                              QByteArray(standin::kDefaultPskText)};
            const api::FleetKey fleetKey(secret.keyId, api::x25519PublicKey(secret.privateKey));
            const api::ClientIdentity identity(api::ClientPlatform::app, api::ClientOs::win, QStringLiteral("0.1.12"),
                                               QString::fromLatin1(secret.psk));
            const api::SealedRequest sealed = api::sealRequest(
                fleetKey, identity, api::InnerRequest(QStringLiteral("GET"), QStringLiteral("/v1/config"), {}, {}));
            const QByteArray answer = standin::sealAnswer(standin::openEnvelope(sealed.envelope, secret),
                                                          api::encodeResponseFrame(200, "OK", body));
            const double openMs = timed([&] { api::openResponse(sealed, answer); });
            std::optional<api::ServerCatalog> catalogue;
            const double readMs = timed([&] {
                catalogue = api::ServerCatalog::fromJson(api::decodeJsonAnswer(api::InnerResponse{200, body}));
            });
            const double sectionsMs = timed([&] {
                buildCountrySections(catalogue->countries, w.listPrefs.favorites(), w.listPrefs.group(),
                                     catalogue->client ? catalogue->client->coordinates() : std::nullopt,
                                     w.listPrefs.sort());
            });

            // The home screen without a list, then the list arrives.
            if (!w.show() || !w.waitShown(QStringLiteral("countries-failed"))) {
                std::fprintf(stderr, "the home screen did not show\n");
                return 1;
            }
            w.window->requestActivate();
            if (!QTest::qWaitForWindowActive(w.window))
                std::fprintf(stderr, "the window did not become active; keys may go nowhere\n");
            pause(500);
            if (allCards) {
                QQuickItem *list = lumaris::testing::findItem(w.window, QStringLiteral("country-list"));
                if (!list) {
                    std::fprintf(stderr, "no country list\n");
                    return 1;
                }
                list->setProperty("keep", std::numeric_limits<double>::infinity());
            }
            const api::SessionSnapshot snapshot{*catalogue, w.clock.now(), api::SessionSource::network};
            const double listMs = untilFrame(w.window, [&] { w.countries.onSession(snapshot); });
            const int cards = countCards(w.window->contentItem());
            pause(500);
            // With every card, the walk starts once the last one is built.
            for (int i = 0; allCards && i < 200 && countCards(w.window->contentItem()) < catalogue->countries.size(); ++i)
                pause(50);

            // The keyboard walk.
            const QStringList order = [&] {
                QStringList codes;
                for (const CountrySection &s : buildCountrySections(w.countries.filtered(), w.listPrefs.favorites(),
                                                                    w.listPrefs.group(), catalogue->client ? catalogue->client->coordinates() : std::nullopt,
                                                                    w.listPrefs.sort()))
                    for (const CountryEntry &e : s.entries)
                        codes << e.country.code;
                return codes;
            }();
            for (int i = 0; i < 100 && focusedCountry(w.window) != order.first(); ++i)
                untilFrame(w.window, [&] { QTest::keyClick(w.window, Qt::Key_Tab); });
            if (focusedCountry(w.window) != order.first()) {
                std::fprintf(stderr, "Tab did not reach the first country %s\n", qPrintable(order.first()));
                return 1;
            }
            // Tab reaches each card and then its star; a walk ends on the
            // last country, or gives up after four keys per country.
            QSet<QString> reached{order.first()};
            QList<double> steps;
            const auto walk = [&](Qt::Key key, const QString &to) {
                for (qsizetype i = 0; i < 4 * order.size() && focusedCountry(w.window) != to; ++i) {
                    pause(kStepGapMs);
                    steps << untilFrame(w.window, [&] { QTest::keyClick(w.window, key); });
                    reached << focusedCountry(w.window);
                }
                return focusedCountry(w.window) == to;
            };
            while (steps.size() < kMinSteps && order.size() > 1) {
                if (!walk(Qt::Key_Tab, order.last()) || !walk(Qt::Key_Backtab, order.first())) {
                    std::fprintf(stderr, "the keyboard walk lost its way at %s\n", qPrintable(focusedCountry(w.window)));
                    return 1;
                }
            }
            reached.remove(QString());
            std::printf("countries=%lld answer_kib=%.1f open_ms=%.3f read_ms=%.3f sections_ms=%.3f list_ms=%.1f "
                        "cards=%d reached=%lld steps=%lld p50_ms=%.1f p95_ms=%.1f max_ms=%.1f\n",
                        qlonglong(catalogue->countries.size()), double(body.size()) / 1024.0, openMs, readMs,
                        sectionsMs, listMs, cards, qlonglong(reached.size()), qlonglong(steps.size()),
                        percentile(steps, 0.5), percentile(steps, 0.95),
                        steps.isEmpty() ? 0.0 : *std::max_element(steps.cbegin(), steps.cend()));
            std::fflush(stdout);
            return 0;
        }();
    }
    display.stop();
    return code;
}
