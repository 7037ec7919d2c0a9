// What a screen reader finds on every page, in a real window: the tree of
// accessible objects is walked and every control a user can operate
// (buttons, tiles, check boxes, switches, fields, links, menu entries) must
// have a name; every button's label must read on the surface it is drawn
// on. With LUMARIS_SCREEN_TOUR=1 each page is also photographed light, dark
// and in German at 400 and 2,500 px wide.

#include <fakes/screen_world.h>

#include <test_support.h>
#include <window_harness.h>

#include <QAccessible>
#include <QFontInfo>
#include <QQmlComponent>
#include <QTest>

using namespace lumaris;
using namespace lumaris::app;
using namespace lumaris::app::testing;
using lumaris::testing::waitUntil;

namespace {

bool operable(QAccessible::Role role)
{
    switch (role) {
    case QAccessible::Button:
    case QAccessible::CheckBox:
    case QAccessible::RadioButton:
    case QAccessible::EditableText:
    case QAccessible::ComboBox:
    case QAccessible::SpinBox:
    case QAccessible::Slider:
    case QAccessible::PageTab:
    case QAccessible::MenuItem:
    case QAccessible::Link:
    case QAccessible::ButtonMenu:
    case QAccessible::ButtonDropDown:
        return true;
    default:
        return false;
    }
}

QString describe(QAccessibleInterface *iface)
{
    QObject *o = iface->object();
    QString where = o ? QString::fromLatin1(o->metaObject()->className()) : QStringLiteral("?");
    if (o && !o->objectName().isEmpty())
        where += QStringLiteral(" \"%1\"").arg(o->objectName());
    for (QObject *p = o ? o->parent() : nullptr; p; p = p->parent())
        if (!p->objectName().isEmpty()) {
            where += QStringLiteral(" in \"%1\"").arg(p->objectName());
            break;
        }
    return where;
}

void walk(QAccessibleInterface *iface, QStringList &unnamed, int depth = 0)
{
    if (!iface || depth > 200)
        return;
    const QAccessible::State state = iface->state();
    if (state.invisible || state.offscreen)
        return;
    if (operable(iface->role()) && iface->text(QAccessible::Name).trimmed().isEmpty())
        unnamed << describe(iface);
    for (int i = 0; i < iface->childCount(); ++i)
        walk(iface->child(i), unnamed, depth + 1);
}

// The operable objects of the window that have no name.
QStringList unnamedControls(QQuickWindow *window)
{
    lumaris::testing::waitForFrame(window);
    QStringList unnamed;
    walk(QAccessible::queryAccessibleInterface(window), unnamed);
    return unnamed;
}

// Buttons whose label does not read on their surface: 4.5:1 (3:1 from 18 px
// or 14 px bold), for every shown button with an opaque surface.
QStringList unreadableButtons(QQuickWindow *window)
{
    QStringList bad;
    const std::function<void(QQuickItem *)> visit = [&](QQuickItem *item) {
        if (!item->isVisible() || item->opacity() == 0)
            return;
        if (item->inherits("QQuickAbstractButton") && item->isEnabled() && lumaris::testing::isShown(item)) {
            auto *surface = item->property("background").value<QQuickItem *>();
            const QColor fill = surface ? surface->property("color").value<QColor>() : QColor();
            const QString text = item->property("text").toString();
            if (surface && surface->isVisible() && fill.isValid() && fill.alphaF() > 0.9 && !text.isEmpty()) {
                // The label: a descendant showing the button's text.
                std::function<QQuickItem *(QQuickItem *)> labelIn = [&](QQuickItem *p) -> QQuickItem * {
                    for (QQuickItem *c : p->childItems()) {
                        if (c->isVisible() && c->property("text").toString() == text && c->property("color").isValid())
                            return c;
                        if (QQuickItem *found = labelIn(c))
                            return found;
                    }
                    return nullptr;
                };
                if (QQuickItem *label = labelIn(item)) {
                    const QColor ink = label->property("color").value<QColor>();
                    const QFont font = label->property("font").value<QFont>();
                    const int px = QFontInfo(font).pixelSize();
                    const bool large = px >= 18 || (px >= 14 && font.bold());
                    const double ratio = contrastRatio(ink, fill);
                    if (ratio < (large ? 3.0 : 4.5))
                        bad << QStringLiteral("%1 \"%2\": %3 on %4, %5:1")
                                   .arg(item->objectName(), text, ink.name(), fill.name())
                                   .arg(ratio, 0, 'f', 2);
                }
            }
        }
        for (QQuickItem *c : item->childItems())
            visit(c);
    };
    visit(window->contentItem());
    return bad;
}

bool touring() { return qEnvironmentVariableIntValue("LUMARIS_SCREEN_TOUR") == 1; }

// With the tour on: light, dark and German at 400 and 2,500 px wide.
void tour(ScreenWorld &w, const QString &page, Translations &german)
{
    if (!touring())
        return;
    const QSize before = w.window->size();
    for (const int width : {400, 2500}) {
        w.resize(QSize(width, width == 400 ? 860 : 1400));
        for (const auto &[variant, dark, words] : {std::tuple{"light", false, &w.wording},
                                                   std::tuple{"dark", true, &w.wording},
                                                   std::tuple{"de", false, &german}}) {
            w.translator.setWording(words);
            w.setDark(dark);
            lumaris::testing::saveScreenshot(w.window, QStringLiteral("tour-%1-%2-%3").arg(page).arg(width).arg(QLatin1String(variant)));
        }
    }
    w.translator.setWording(nullptr);
    w.setDark(false);
    w.resize(before);
}

bool openRoute(ScreenWorld &w, const QString &route, const QString &page)
{
    QObject *nav = w.window->property("navigator").value<QObject *>();
    QMetaObject::invokeMethod(nav, "pushNamed", Q_ARG(QVariant, route), Q_ARG(QVariant, QVariant()),
                              Q_ARG(QVariant, QVariant()));
    return w.waitShown(page) && waitUntil([nav] { return !nav->property("busy").toBool(); });
}

} // namespace

class TestAccessibility : public QObject {
    Q_OBJECT

    Translations m_german;

private slots:
    void initTestCase();
    void theWalkSeesAnUnnamedControl();
    void everyPageNamesItsControls();
    void theFailurePanelReads();
};

void TestAccessibility::initTestCase()
{
    // Controls give their roles and names only while accessibility is on.
    QAccessible::setActive(true);
    m_german.setConsoleLogging(false);
    lumaris::testing::runTask(m_german.initialise(QLocale(QStringLiteral("de"))));
}

void TestAccessibility::theWalkSeesAnUnnamedControl()
{
    // An icon-only button without a name, and a button whose label does not
    // read (near-black on dark teal): both are found.
    QQmlEngine engine;
    QQmlComponent component(&engine);
    component.setData(R"(
        import QtQuick
        import QtQuick.Controls
        Window {
            width: 300; height: 200; visible: true
            Row {
                ToolButton { objectName: "nameless"; contentItem: Text { text: "\u2630" } }
                Button {
                    objectName: "dim"; text: "Try again"
                    background: Rectangle { color: "#00695c" }
                    contentItem: Text { text: "Try again"; color: "#1a1c1c" }
                }
            }
        })",
                      QUrl());
    std::unique_ptr<QObject> root(component.create());
    QVERIFY2(root, qPrintable(component.errorString()));
    auto *window = qobject_cast<QQuickWindow *>(root.get());
    QVERIFY(QTest::qWaitForWindowExposed(window));
    const QStringList unnamed = unnamedControls(window);
    QVERIFY2(unnamed.size() == 1 && unnamed.first().contains(QLatin1String("nameless")), qPrintable(unnamed.join('\n')));
    const QStringList unreadable = unreadableButtons(window);
    QVERIFY2(unreadable.size() == 1 && unreadable.first().startsWith(QLatin1String("dim")), qPrintable(unreadable.join('\n')));
}

void TestAccessibility::everyPageNamesItsControls()
{
    struct Step {
        QString page;
        std::function<bool(ScreenWorld &)> open;
    };
    ScreenWorld w({.consentVersion = 0});
    w.checks.findings = {DiagnosticFinding{QStringLiteral("dns_policy"), QStringLiteral("tailscale"), DiagLevel::warn,
                                           {{QStringLiteral("servers"), QStringLiteral("100.100.100.100")}}, true}};
    QVERIFY(w.show());
    const QList<Step> steps = {
        {QStringLiteral("consent"), [](ScreenWorld &s) { return s.waitShown(QStringLiteral("consent-screen")); }},
        {QStringLiteral("home"),
         [](ScreenWorld &s) {
             s.consent.setVersion(5);
             return s.waitShown(QStringLiteral("country-DE"));
         }},
        {QStringLiteral("home-narrow"),
         [](ScreenWorld &s) {
             s.resize(QSize(560, 860));
             return s.waitShown(QStringLiteral("country-DE"));
         }},
        {QStringLiteral("drawer"),
         [](ScreenWorld &s) { return s.tap(QStringLiteral("open-menu")) && s.waitShown(QStringLiteral("menu-stats")); }},
        {QStringLiteral("own-profiles"),
         [](ScreenWorld &s) {
             QTest::keyClick(s.window, Qt::Key_Escape);
             s.resize(QSize(1180, 860));
             ImportedProfile p;
             p.id = QStringLiteral("p1");
             p.name = QStringLiteral("Office");
             p.ovpn = QStringLiteral("remote 192.0.2.1 1194\n");
             s.profiles.set({p});
             return s.tap(QStringLiteral("source-theirs")) && s.waitShown(QStringLiteral("profile-p1"));
         }},
        {QStringLiteral("connecting"),
         [](ScreenWorld &s) {
             s.tap(QStringLiteral("source-ours"));
             s.vpn.update([&](VpnFacts &f) {
                 f.phase = VpnPhase::connecting;
                 f.running = true;
                 f.country = sampleCatalog(s.clock.now()).countries.first();
             });
             return s.waitShown(QStringLiteral("panel-cancel"));
         }},
        {QStringLiteral("connected"),
         [](ScreenWorld &s) {
             s.vpn.update([&](VpnFacts &f) { f = connectedFacts(s.clock.now()); });
             return s.waitShown(QStringLiteral("connected-disconnect"));
         }},
        {QStringLiteral("details-sheet"), [](ScreenWorld &s) {
             return s.tap(QStringLiteral("open-details")) && s.waitShown(QStringLiteral("details-sheet-list"));
         }},
        {QStringLiteral("profiles"),
         [](ScreenWorld &s) {
             QTest::keyClick(s.window, Qt::Key_Escape);
             s.waitGone(QStringLiteral("details-sheet-list"));
             s.vpn.update([](VpnFacts &f) { f.phase = VpnPhase::idle; });
             return openRoute(s, QStringLiteral("/profiles"), QStringLiteral("profiles-page"));
         }},
        {QStringLiteral("stats"),
         [](ScreenWorld &s) {
             QTest::keyClick(s.window, Qt::Key_Escape);
             return openRoute(s, QStringLiteral("/stats"), QStringLiteral("stats"));
         }},
        {QStringLiteral("support"),
         [](ScreenWorld &s) {
             QTest::keyClick(s.window, Qt::Key_Escape);
             return openRoute(s, QStringLiteral("/support"), QStringLiteral("support-page"));
         }},
        {QStringLiteral("diagnostics"),
         [](ScreenWorld &s) {
             QTest::keyClick(s.window, Qt::Key_Escape);
             return openRoute(s, QStringLiteral("/diagnostics"), QStringLiteral("diagnostics-page"))
                    && s.waitShown(QStringLiteral("diag-fix-dns_policy"));
         }},
        {QStringLiteral("logs"),
         [](ScreenWorld &s) {
             QTest::keyClick(s.window, Qt::Key_Escape);
             return openRoute(s, QStringLiteral("/logs"), QStringLiteral("logs"));
         }},
        {QStringLiteral("base-search"),
         [](ScreenWorld &s) {
             s.base.state = BaseStatus::exhausted;
             s.base.shown = true;
             s.base.race = RaceResult{};
             s.base.notify();
             return s.waitShown(QStringLiteral("base-retry"));
         }},
        {QStringLiteral("blocked"),
         [](ScreenWorld &s) {
             s.block.set(BlockNotice{api::ApiBlockScope::device, QStringLiteral("Blocked for abuse.")});
             return s.waitShown(QStringLiteral("blocked-contact"));
         }},
    };
    for (const Step &step : steps) {
        QVERIFY2(step.open(w), qPrintable(step.page));
        QTest::qWait(50);
        const QStringList unnamed = unnamedControls(w.window);
        QVERIFY2(unnamed.isEmpty(), qPrintable(step.page + QStringLiteral(": unnamed\n  ") + unnamed.join(QStringLiteral("\n  "))));
        for (const bool dark : {false, true}) {
            w.setDark(dark);
            const QStringList unreadable = unreadableButtons(w.window);
            QVERIFY2(unreadable.isEmpty(), qPrintable(step.page + (dark ? QStringLiteral(" (dark)") : QStringLiteral(" (light)"))
                                                      + QStringLiteral(":\n  ") + unreadable.join(QStringLiteral("\n  "))));
        }
        w.setDark(false);
        tour(w, step.page, m_german);
    }
}

void TestAccessibility::theFailurePanelReads()
{
    // No list and no API: the failure panel's "Try again" reads in both schemes.
    ScreenWorld w({.withSession = false});
    QVERIFY(w.show());
    QVERIFY(w.waitShown(QStringLiteral("countries-retry")));
    for (const bool dark : {false, true}) {
        w.setDark(dark);
        const QStringList unreadable = unreadableButtons(w.window);
        QVERIFY2(unreadable.isEmpty(), qPrintable(unreadable.join(QStringLiteral("\n"))));
    }
    QVERIFY(unnamedControls(w.window).isEmpty());
}

LUMARIS_WINDOW_TEST_MAIN(TestAccessibility)
#include "tst_accessibility.moc"
