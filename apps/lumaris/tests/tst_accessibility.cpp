// What a screen reader finds on every page, in a real window: the tree of
// accessible objects is walked and every control a user can operate
// (buttons, tiles, check boxes, switches, fields, links, menu entries, list
// entries) must have a name; every button's label must read on the surface
// it is drawn on. A screen reader's own view, read from outside over the
// accessibility bus, gives check boxes, links, the list switch and the
// connected view's tiles the roles and states they have on screen. With
// LUMARIS_SCREEN_TOUR=1 each page is also photographed light, dark and in
// German at 400 and 2,500 px wide.

#include <fakes/screen_world.h>

#include <test_support.h>
#include <window_harness.h>

#include <QAccessible>
#include <QMultiHash>
#include <algorithm>
#include <QFontInfo>
#include <QGuiApplication>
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
    case QAccessible::ListItem:
        return true;
    default:
        return false;
    }
}

// A name a person can hear: not empty, and not only glyphs of an icon font
// (the private-use area).
bool readable(const QString &name)
{
    return std::any_of(name.cbegin(), name.cend(), [](QChar c) {
        return !c.isSpace() && c.category() != QChar::Other_PrivateUse;
    });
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
    if (qEnvironmentVariableIsSet("LUMARIS_A11Y_DUMP"))
        qWarning("%s%d %s [%s] inv=%d off=%d", qPrintable(QString(depth * 2, QLatin1Char(' '))), int(iface->role()),
                 qPrintable(describe(iface)), qPrintable(iface->text(QAccessible::Name)), int(iface->state().invisible),
                 int(iface->state().offscreen));
    const QAccessible::State state = iface->state();
    if (state.invisible || state.offscreen)
        return;
    if (operable(iface->role()) && !readable(iface->text(QAccessible::Name)))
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
            if (qEnvironmentVariableIsSet("LUMARIS_A11Y_DUMP") && surface)
                qWarning("button %s text=%s fill=%s op=%f vis=%d", qPrintable(item->objectName()), qPrintable(text),
                         qPrintable(fill.name(QColor::HexArgb)), surface->opacity(), int(surface->isVisible()));
            if (surface && surface->isVisible() && surface->opacity() > 0.9 && fill.isValid() && fill.alphaF() > 0.9
                && !text.isEmpty()) {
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
                    // Large text: 18 pt (24 px), or 14 pt (18.7 px) bold.
                    const bool large = px >= 24 || (px >= 18.66 && font.bold());
                    const double ratio = contrastRatio(ink, fill);
                    if (qEnvironmentVariableIsSet("LUMARIS_A11Y_DUMP"))
                        qWarning("  label %s %s px=%d bold=%d ratio=%f", label->metaObject()->className(),
                                 qPrintable(ink.name()), px, int(font.bold()), ratio);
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
    void screenReadersHearRolesAndStates();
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
    // The quick button without its text, then in near-black on dark teal:
    // the walk finds each, and nothing once it is whole again.
    ScreenWorld w;
    QVERIFY(w.show());
    QVERIFY(w.waitShown(QStringLiteral("quick-connect")));
    QVERIFY(unnamedControls(w.window).isEmpty());
    QVERIFY(unreadableButtons(w.window).isEmpty());
    QQuickItem *quick = w.shown(QStringLiteral("quick-connect"));
    const QVariant text = quick->property("text");
    quick->setProperty("text", QString());
    const QStringList unnamed = unnamedControls(w.window);
    QVERIFY2(unnamed.size() == 1 && unnamed.first().contains(QLatin1String("quick-connect")),
             qPrintable(QStringLiteral("found: ") + unnamed.join(QStringLiteral("; "))));
    quick->setProperty("text", text);
    const QVariant ink = quick->property("ink");
    const QVariant fill = quick->property("fill");
    quick->setProperty("ink", QColor(0x1a, 0x1c, 0x1c));
    quick->setProperty("fill", QColor(0x00, 0x69, 0x5c));
    // The quick button's label is its own row of icon, text and flags.
    QQuickItem *label = lumaris::testing::findItemIn(quick, QStringLiteral("quick-label"));
    QVERIFY(label);
    label->setProperty("color", QColor(0x1a, 0x1c, 0x1c));
    const QStringList unreadable = unreadableButtons(w.window);
    QVERIFY2(unreadable.size() == 1 && unreadable.first().startsWith(QLatin1String("quick-connect")),
             qPrintable(unreadable.join(QStringLiteral("; "))));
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
         [](ScreenWorld &s) {
             s.resize(QSize(560, 860));
             return s.tap(QStringLiteral("open-menu")) && s.waitShown(QStringLiteral("app-drawer"));
         }},
        {QStringLiteral("own-profiles"),
         [](ScreenWorld &s) {
             QTest::keyClick(s.window, Qt::Key_Escape); // closes the drawer
             if (!s.waitGone(QStringLiteral("app-drawer"))) {
                 qWarning("the drawer did not close");
                 return false;
             }
             s.resize(QSize(1180, 860));
             ImportedProfile p;
             p.id = QStringLiteral("p1");
             p.name = QStringLiteral("Office");
             p.ovpn = QStringLiteral("remote 192.0.2.1 1194\n");
             s.profiles.set({p});
             s.listPrefs.setSource(ListSource::theirs);
             const bool shown = s.waitShown(QStringLiteral("profile-p1"));
             if (!shown)
                 lumaris::testing::saveScreenshot(s.window, QStringLiteral("a11y-own-profiles-failed"));
             return shown;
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
             QTest::keyClick(s.window, Qt::Key_Escape);
             if (!s.waitShown(QStringLiteral("home")))
                 return false;
             s.vpn.update([](VpnFacts &f) {
                 f = VpnFacts{};
                 f.hasEngine = true;
             });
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
        if (!step.open(w)) {
            lumaris::testing::saveScreenshot(w.window, QStringLiteral("a11y-failed-") + step.page);
            QFAIL(qPrintable(step.page + QStringLiteral(" did not open")));
        }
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
    const QStringList unnamed = unnamedControls(w.window);
    QVERIFY2(unnamed.isEmpty(), qPrintable(unnamed.join(QStringLiteral("\n"))));
}

// What a screen reader hears of the window now: the objects shown, by name.
QMultiHash<QString, lumaris::testing::AccessibleNode> heard()
{
    QString error;
    const QList<lumaris::testing::AccessibleNode> nodes = lumaris::testing::readAccessibleTree(&error);
    if (nodes.isEmpty())
        qWarning("the accessibility bus gave nothing: %s", qPrintable(error));
    QMultiHash<QString, lumaris::testing::AccessibleNode> byName;
    for (const auto &n : nodes)
        if (n.has(QStringLiteral("showing")))
            byName.insert(n.name, n);
    return byName;
}

void TestAccessibility::screenReadersHearRolesAndStates()
{
    struct Expected {
        QString name;
        QString role;
        bool checked;
    };
    // Every entry is heard once, with its role, checked or not.
    const auto check = [](const QString &page, const QList<Expected> &expected) {
        const auto byName = heard();
        QStringList wrong;
        for (const Expected &e : expected) {
            const QList<lumaris::testing::AccessibleNode> found = byName.values(e.name);
            if (found.size() != 1) {
                QStringList roles;
                for (const auto &n : found)
                    roles << n.role;
                wrong << QStringLiteral("\"%1\" heard %2 times (%3)").arg(e.name).arg(found.size()).arg(roles.join(QStringLiteral(", ")));
                continue;
            }
            const auto &n = found.constFirst();
            if (n.role != e.role || n.has(QStringLiteral("checked")) != e.checked)
                wrong << QStringLiteral("\"%1\": %2 [%3], not %4%5")
                             .arg(e.name, n.role, n.states.join(QLatin1Char(',')), e.role,
                                  e.checked ? QStringLiteral(", checked") : QString());
        }
        return wrong.isEmpty() ? QStringList() : QStringList{page + QStringLiteral(":\n  ") + wrong.join(QStringLiteral("\n  "))};
    };
    ScreenWorld w({.consentVersion = 0});
    QVERIFY(w.show());
    QVERIFY(w.waitShown(QStringLiteral("consent-screen")));
    QVERIFY(w.tap(QStringLiteral("consent-adult")));
    QStringList wrong = check(QStringLiteral("consent"),
                          {{QStringLiteral("consent.adult"), QStringLiteral("check box"), true},
                           {QStringLiteral("consent.updates"), QStringLiteral("check box"), false},
                           {QStringLiteral("consent.terms_link"), QStringLiteral("link"), false},
                           {QStringLiteral("consent.privacy_link"), QStringLiteral("link"), false}});

    w.consent.setVersion(5);
    QVERIFY(w.waitShown(QStringLiteral("country-NL")));
    w.listPrefs.toggleFavorite(QStringLiteral("NL"));
    wrong << check(QStringLiteral("home"),
                  {{QStringLiteral("countries.favorite: Netherlands"), QStringLiteral("check box"), true},
                   {QStringLiteral("countries.favorite: Germany"), QStringLiteral("check box"), false},
                   {QStringLiteral("profiles.ours"), QStringLiteral("radio button"), true},
                   {QStringLiteral("profiles.theirs"), QStringLiteral("radio button"), false}});

    // The tiles that show a value read as text; the two switches are buttons.
    w.vpn.update([&](VpnFacts &f) { f = connectedFacts(w.clock.now()); });
    QVERIFY(w.waitShown(QStringLiteral("tile-attempt")));
    QList<Expected> tiles;
    for (const char *tile : {"connected.download: 419 KB/s", "connected.upload: 88.3 KB/s", "connected.protocol: UDP",
                             "connected.server: connected.uptime{n=99}", "connected.connect_time: 3.5 s",
                             "connected.location: Frankfurt, Hesse", "connected.network: network_types.cable_dsl",
                             "connected.real_ip: 203.0.113.50", "connected.dns: 10.8.0.1", "connected.attempt: 2/5"})
        tiles << Expected{QString::fromUtf8(tile), QStringLiteral("label"), false};
    tiles << Expected{QStringLiteral("connected.kill_switch: connected.kill_switch_on"), QStringLiteral("push button"), false}
          << Expected{QStringLiteral("connected.local_network: connected.local_network_blocked"), QStringLiteral("push button"), false};
    wrong << check(QStringLiteral("connected"), tiles);
    QVERIFY2(wrong.isEmpty(), qPrintable(wrong.join(QLatin1Char('\n'))));
}

// A screen that holds the tour's widest window.
int main(int argc, char **argv)
{
    return lumaris::testing::runWindowTests(argc, argv, [] { return new TestAccessibility; },
                                            {.screen = QSize(2600, 1500), .screenReader = true});
}
#include "tst_accessibility.moc"
