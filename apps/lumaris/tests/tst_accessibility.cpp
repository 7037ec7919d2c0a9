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
#include <QImage>
#include <QQmlEngine>
#include <QGuiApplication>
#include <QQmlComponent>
#include <QTest>

using namespace lumaris;
using namespace lumaris::app;
using namespace lumaris::app::testing;
using lumaris::testing::waitUntil;

namespace {

// Decides which objects must have a name. Roles outside this list, such as plain text or
// groupings, may stay unnamed, but walk still goes down into their children.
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
    // One visible character outside the private-use area is enough, so an icon glyph followed by
    // "Connect" passes. An empty name fails because any_of over nothing is false, and a name of
    // spaces or icon glyphs alone fails too.
    return std::any_of(name.cbegin(), name.cend(), [](QChar c) {
        return !c.isSpace() && c.category() != QChar::Other_PrivateUse;
    });
}

// Builds the locator shown in failure messages: class name, object name and nearest named
// ancestor, as in QQuickItem "a" in "b". The tests search these messages for object names, so the
// name has to stay in them.
QString describe(QAccessibleInterface *iface)
{
    QObject *o = iface->object();
    QString where = o ? QString::fromLatin1(o->metaObject()->className()) : QStringLiteral("?");
    if (o && !o->objectName().isEmpty())
        where += QStringLiteral(" \"%1\"").arg(o->objectName());
    // Climbs the QObject parents, not the visual ones, and stops at the first that has a name. An
    // interface without an object starts at null and skips the loop.
    for (QObject *p = o ? o->parent() : nullptr; p; p = p->parent())
        if (!p->objectName().isEmpty()) {
            where += QStringLiteral(" in \"%1\"").arg(p->objectName());
            break;
        }
    return where;
}

// Depth-first pass over the accessible tree that appends a locator to unnamed for each operable
// object without a readable name. The depth counts the levels below the window and also indents
// the dump.
void walk(QAccessibleInterface *iface, QStringList &unnamed, int depth = 0)
{
    // A child index may yield no interface, so null ends the branch here instead of at each
    // caller. The depth limit ends the recursion even if the tree should lead back into itself.
    if (!iface || depth > 200)
        return;
    // The dump stands before the visibility check, so it also prints the hidden object at which a
    // branch is cut off. That helps when a control is unexpectedly not examined.
    if (qEnvironmentVariableIsSet("LUMARIS_A11Y_DUMP"))
        qWarning("%s%d %s [%s] inv=%d off=%d", qPrintable(QString(depth * 2, QLatin1Char(' '))), int(iface->role()),
                 qPrintable(describe(iface)), qPrintable(iface->text(QAccessible::Name)), int(iface->state().invisible),
                 int(iface->state().offscreen));
    const QAccessible::State state = iface->state();
    // Leaves the whole branch, not just this object: whatever lies below a hidden or offscreen
    // object is not examined. A list entry that is scrolled out of view is therefore not judged
    // until a test brings it into view.
    if (state.invisible || state.offscreen)
        return;
    if (operable(iface->role()) && !readable(iface->text(QAccessible::Name)))
        unnamed << describe(iface);
    // Children are visited even when the parent was just reported, so a nameless tile does not
    // hide a nameless button inside it.
    for (int i = 0; i < iface->childCount(); ++i)
        walk(iface->child(i), unnamed, depth + 1);
}

// The operable objects of the window that have no name.
QStringList unnamedControls(QQuickWindow *window)
{
    // Changes made just before the call, such as a cleared text, get a frame to take effect before
    // the tree is read.
    lumaris::testing::waitForFrame(window);
    QStringList unnamed;
    // A window without an accessible interface gives null, which walk takes as an empty tree, so
    // the result is an empty list. theWalkSeesAnUnnamedControl guards against that reading by
    // demanding one finding.
    walk(QAccessible::queryAccessibleInterface(window), unnamed);
    return unnamed;
}

// Buttons whose label does not read on their surface: 4.5:1 (3:1 from 18 px
// or 14 px bold), for every shown button with an opaque surface.
QStringList unreadableButtons(QQuickWindow *window)
{
    QStringList bad;
    // Held in a std::function because a lambda cannot call itself by its own name; the reference
    // capture lets it find itself and add to bad.
    const std::function<void(QQuickItem *)> visit = [&](QQuickItem *item) {
        // Cuts off the branch, since children of an invisible or fully transparent item are not
        // seen either.
        if (!item->isVisible() || item->opacity() == 0)
            return;
        // The class is matched by name, which also covers types derived from it and needs no
        // private Qt header. Disabled buttons are left out, as contrast is not demanded of them.
        if (item->inherits("QQuickAbstractButton") && item->isEnabled() && lumaris::testing::isShown(item)) {
            // A background without a color property leaves the fill invalid, and the button is
            // then passed over here. lowContrastTexts still measures its text from the pixels.
            auto *surface = item->property("background").value<QQuickItem *>();
            const QColor fill = surface ? surface->property("color").value<QColor>() : QColor();
            const QString text = item->property("text").toString();
            if (qEnvironmentVariableIsSet("LUMARIS_A11Y_DUMP") && surface)
                qWarning("button %s text=%s fill=%s op=%f vis=%d", qPrintable(item->objectName()), qPrintable(text),
                         qPrintable(fill.name(QColor::HexArgb)), surface->opacity(), int(surface->isVisible()));
            // The declared fill is what lies behind the label only if next to nothing shines
            // through, hence the 0.9 limits on both the item's opacity and the colour's alpha. A
            // button without text has no label to look for.
            if (surface && surface->isVisible() && surface->opacity() > 0.9 && fill.isValid() && fill.alphaF() > 0.9
                && !text.isEmpty()) {
                // The label: a descendant showing the button's text.
                std::function<QQuickItem *(QQuickItem *)> labelIn = [&](QQuickItem *p) -> QQuickItem * {
                    // Searches depth first and takes the first visible match. Comparing the text
                    // and asking for a color property tells the label apart from containers that
                    // merely repeat the text.
                    for (QQuickItem *c : p->childItems()) {
                        if (c->isVisible() && c->property("text").toString() == text && c->property("color").isValid())
                            return c;
                        if (QQuickItem *found = labelIn(c))
                            return found;
                    }
                    return nullptr;
                };
                // A button whose text is not found in a single descendant is not judged by this
                // function.
                if (QQuickItem *label = labelIn(item)) {
                    const QColor ink = label->property("color").value<QColor>();
                    const QFont font = label->property("font").value<QFont>();
                    // QFontInfo gives the pixel size of the font actually used, also where the
                    // size was set in points. As px is a whole number, the bold limit of 18.66
                    // begins at 19: 18 px bold needs 4.5:1, 19 px bold needs 3:1.
                    const int px = QFontInfo(font).pixelSize();
                    // Large text: 18 pt (24 px), or 14 pt (18.7 px) bold.
                    const bool large = px >= 24 || (px >= 18.66 && font.bold());
                    const double ratio = contrastRatio(ink, fill);
                    if (qEnvironmentVariableIsSet("LUMARIS_A11Y_DUMP"))
                        qWarning("  label %s %s px=%d bold=%d ratio=%f", label->metaObject()->className(),
                                 qPrintable(ink.name()), px, int(font.bold()), ratio);
                    // The message begins with the button's object name, which
                    // theWalkSeesAnUnnamedControl relies on.
                    if (ratio < (large ? 3.0 : 4.5))
                        bad << QStringLiteral("%1 \"%2\": %3 on %4, %5:1")
                                   .arg(item->objectName(), text, ink.name(), fill.name())
                                   .arg(ratio, 0, 'f', 2);
                }
            }
        }
        // Goes on below a button that was judged, so that buttons nested in other items or in each
        // other are reached as well.
        for (QQuickItem *c : item->childItems())
            visit(c);
    };
    visit(window->contentItem());
    return bad;
}

// ---- Contrast measured on the screen ----

// A text as drawn: where it stands in the window (inside whatever clips
// it) and whether it counts as large.
struct ShownText {
    // Not owned: the pointer holds only while the page stands, so a list of these must be used up
    // before the next page is opened.
    QQuickItem *item = nullptr;
    // In window units, cut to the clips and the window. lowContrastTexts uses it directly as a
    // pixel position in the grabbed images, which fits a device pixel ratio of 1.
    QRect rect;
    bool large = false;
};

// Matching by base class also takes in the controls built on these three, such as labels, text
// fields and text areas.
bool isText(const QQuickItem *item)
{
    return item->inherits("QQuickText") || item->inherits("QQuickTextEdit") || item->inherits("QQuickTextInput");
}

// The texts a user reads in the window now: shown, not empty, not icons,
// not inside a disabled control (which need not read); with a modal popup
// open, only the popup's.
QList<ShownText> shownTexts(QQuickWindow *window)
{
    QList<ShownText> texts;
    const QRect windowRect(QPoint(0, 0), window->size());
    // Clip and opacity are passed by value, so what one branch narrows does not carry over to its
    // siblings. Both apply to everything below the item that sets them.
    const std::function<void(QQuickItem *, QRectF, qreal)> visit = [&](QQuickItem *item, QRectF clip, qreal opacity) {
        if (!item->isVisible() || !item->isEnabled())
            return;
        // Opacity multiplies on the way down: an item at 0.05 inside a parent at 0.1 is drawn at
        // 0.005 and is dropped with its children, though neither value alone is below the limit.
        opacity *= item->opacity();
        if (opacity < 0.01)
            return;
        // Mapped to the scene first, because the clips of nested items can be intersected only in
        // one common coordinate system.
        if (item->clip())
            clip &= item->mapRectToScene(item->clipRect());
        if (isText(item) && !item->property("text").toString().trimmed().isEmpty()) {
            const QFont font = item->property("font").value<QFont>();
            if (font.family() != QLatin1String("Material Icons")) {
                // toAlignedRect rounds outward so that partly covered edge pixels count: a span
                // from 10.4 to 20.6 becomes the pixels 10 to 20. The last cut keeps later pixel
                // reads inside the image.
                const QRect r = item->mapRectToScene(item->boundingRect()).intersected(clip).toAlignedRect() & windowRect;
                const int px = QFontInfo(font).pixelSize();
                // A sliver of one or two pixels, as of a line scrolled almost out of view, does
                // not show enough of a glyph to find its ink.
                if (r.width() > 2 && r.height() > 2)
                    texts << ShownText{item, r, px >= 24 || (px >= 19 && font.weight() >= QFont::Bold)};
            }
        }
        for (QQuickItem *child : item->childItems())
            visit(child, clip, opacity);
    };
    visit(window->contentItem(), QRectF(windowRect), 1.0);
    // A modal popup open: what is behind it is not read.
    QList<ShownText> onTop;
    // Looks up the visual parents of each text for a popup. The test is for the popup item's class
    // alone, so a popup that is not modal narrows the list in the same way.
    for (const ShownText &t : std::as_const(texts))
        for (const QQuickItem *p = t.item; p; p = p->parentItem())
            if (p->inherits("QQuickPopupItem")) {
                // Stopping at the first popup adds the text once, even when popups are nested.
                onTop << t;
                break;
            }
    // With no text inside a popup the full list is returned, so a page without popups is judged
    // whole.
    return onTop.isEmpty() ? texts : onTop;
}

// Every text whose ink, as drawn, stands out from what is behind it, as
// drawn with the texts taken away, by less than 4.5:1 (3:1 when large):
// the ink is the text's pixel farthest from its background, the background
// the one behind the text that comes closest to the ink.
QStringList lowContrastTexts(QQuickWindow *window, const QString &where, QStringList *figures = nullptr)
{
    // Compares two grabs of the same page, one without and one with its texts. The rectangles are
    // collected once and serve both, so nothing on the page may move between them.
    lumaris::testing::waitForFrame(window);
    const QList<ShownText> texts = shownTexts(window);
    // Besides saving two grabs, this protects constFirst below, which needs at least one text.
    if (texts.isEmpty())
        return {};
    // The glyphs go, and only they (a label's own backing stays): each text
    // drawn in no colour for a moment, its own colour binding kept.
    QQmlComponent noInk(qmlEngine(texts.constFirst().item));
    // The binding starts switched off because it has no target yet. A Binding is used instead of
    // writing the colour, as it hands the property back once it is switched off.
    noInk.setData("import QtQml\nBinding { property: \"color\"; value: \"transparent\"; when: false }", QUrl());
    // Owns the bindings, so they must live until the grab without texts has been taken.
    std::vector<std::unique_ptr<QObject>> hiding;
    for (const ShownText &t : texts) {
        hiding.emplace_back(noInk.create());
        // The target has to be set before the switch, so that the binding has something to act on
        // when it turns active.
        hiding.back()->setProperty("target", QVariant::fromValue<QObject *>(t.item));
        hiding.back()->setProperty("when", true);
    }
    lumaris::testing::waitForFrame(window);
    // Both grabs are brought to the same opaque format, so that equal pixels compare as equal and
    // alpha plays no part.
    const QImage behind = window->grabWindow().convertToFormat(QImage::Format_RGB32);
    // Switched off while the bindings still exist, because it is the switching off that gives each
    // text its colour back; clearing the list afterwards merely destroys them.
    for (const auto &h : hiding)
        h->setProperty("when", false);
    hiding.clear();
    lumaris::testing::waitForFrame(window);
    // Taken after a further frame, so that the texts have their colours again. Grabbing too early
    // would leave both images alike and every text would be skipped as not drawn.
    const QImage drawn = window->grabWindow().convertToFormat(QImage::Format_RGB32);
    QStringList low;
    for (const ShownText &t : texts) {
        // Starts at 1, the ratio of two equal colours, so a pixel must differ from its background
        // to become the ink.
        double farthest = 1;
        QRgb ink = 0;
        for (int y = t.rect.top(); y <= t.rect.bottom(); ++y)
            for (int x = t.rect.left(); x <= t.rect.right(); ++x) {
                // Compares the same pixel with and without the text. Smoothed glyph edges are
                // blends and lose to the core of a stroke: black on white gives 21:1 at the core
                // and about 3.9:1 at a mid-grey edge, so black is taken as the ink.
                const double r = contrastRatio(QColor(drawn.pixel(x, y)), QColor(behind.pixel(x, y)));
                if (r > farthest) {
                    farthest = r;
                    ink = drawn.pixel(x, y);
                }
            }
        if (farthest <= 1.01)
            continue; // nothing of it drawn there
        // 21:1, black on white, is the top of the scale, so the first pixel measured can only keep
        // or lower it.
        double ratio = 21;
        // Second pass: the ink found is held against each background pixel in the rectangle, and
        // the worst one counts. White ink over a gradient that ends in #767676 gets 4.54:1 and
        // passes; ending in #777777 it gets 4.48:1 and fails, however dark the rest is.
        for (int y = t.rect.top(); y <= t.rect.bottom(); ++y)
            for (int x = t.rect.left(); x <= t.rect.right(); ++x)
                ratio = std::min(ratio, contrastRatio(QColor(ink), QColor(behind.pixel(x, y))));
        const QString text = t.item->property("text").toString().left(40);
        // Takes down the figure before the limit is applied, so passing texts are listed as well.
        if (figures)
            *figures << QStringLiteral("%1 \"%2\" %3:1").arg(where, text).arg(ratio, 0, 'f', 2);
        // The background named in the message is the pixel at the centre of the text, for
        // orientation. On a gradient it can differ from the pixel that gave the ratio.
        if (ratio < (t.large ? 3.0 : 4.5))
            low << QStringLiteral("%1: \"%2\" %3:1 (%4 on %5)")
                       .arg(where, text)
                       .arg(ratio, 0, 'f', 2)
                       .arg(QColor(ink).name(), QColor(behind.pixel(t.rect.center())).name());
    }
    return low;
}

// An unset variable or one that is not a number reads as 0, so the tour stays off unless the value
// is exactly 1.
bool touring() { return qEnvironmentVariableIntValue("LUMARIS_SCREEN_TOUR") == 1; }

// With the tour on: light, dark and German at 400 and 2,500 px wide.
void tour(ScreenWorld &w, const QString &page, Translations &german)
{
    if (!touring())
        return;
    const QSize before = w.window->size();
    // Two widths times three variants give six pictures a page, named like tour-home-400-light.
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
    // Puts back keys, light scheme and size, because the next step goes on in the same window and
    // checks like "consent.adult" go by the keys.
    w.translator.setWording(nullptr);
    w.setDark(false);
    w.resize(before);
}

// Opens a page through the navigator object of the root view. The arguments are wrapped as
// QVariant because that is the parameter type of a QML function without type annotations; the two
// empty ones fill the remaining parameters.
bool openRoute(ScreenWorld &w, const QString &route, const QString &page)
{
    QObject *nav = w.window->property("navigator").value<QObject *>();
    QMetaObject::invokeMethod(nav, "pushNamed", Q_ARG(QVariant, route), Q_ARG(QVariant, QVariant()),
                              Q_ARG(QVariant, QVariant()));
    // The page can be shown while the navigator is still busy. Waiting for both keeps the next key
    // press or measurement out of the change of pages.
    return w.waitShown(page) && waitUntil([nav] { return !nav->property("busy").toBool(); });
}

} // namespace

// Qt Test runs the slots in the order declared, after initTestCase. Each test builds its own
// ScreenWorld, so the German wording is all they share.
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
    // Loaded once and run to its end here, as tour needs the finished wording each time.
    lumaris::testing::runTask(m_german.initialise(QLocale(QStringLiteral("de"))));
}

// Counter-check for the two searches: it damages one button and expects exactly that finding.
// Without it, an empty result in the other tests could also mean that nothing was examined.
void TestAccessibility::theWalkSeesAnUnnamedControl()
{
    // The quick button without its text, then in near-black on dark teal:
    // the walk finds each, and nothing once it is whole again.
    ScreenWorld w;
    QVERIFY(w.show());
    QVERIFY(w.waitShown(QStringLiteral("quick-connect")));
    // Both lists must be empty before the damage, or the counts of one below could not be put down
    // to it.
    QVERIFY(unnamedControls(w.window).isEmpty());
    QVERIFY(unreadableButtons(w.window).isEmpty());
    QQuickItem *quick = w.shown(QStringLiteral("quick-connect"));
    const QVariant text = quick->property("text");
    quick->setProperty("text", QString());
    const QStringList unnamed = unnamedControls(w.window);
    QVERIFY2(unnamed.size() == 1 && unnamed.first().contains(QLatin1String("quick-connect")),
             qPrintable(QStringLiteral("found: ") + unnamed.join(QStringLiteral("; "))));
    // The text has to be back before the contrast check, since unreadableButtons passes over
    // buttons with an empty text.
    quick->setProperty("text", text);
    const QVariant ink = quick->property("ink");
    const QVariant fill = quick->property("fill");
    // #1a1c1c on #00695c comes to about 2.6:1, below even the 3:1 for large text, so the button is
    // reported whatever the size of its label.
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

// Takes one window through the pages in turn. Each step starts from what the one before left
// behind, so steps cannot be reordered or dropped without adjusting their neighbours.
void TestAccessibility::everyPageNamesItsControls()
{
    // The page name labels messages and screenshot files; open returns false when the page did not
    // appear.
    struct Step {
        QString page;
        std::function<bool(ScreenWorld &)> open;
    };
    // Starts without consent so that the consent page comes first; the next step raises the
    // version to 5 to get past it.
    ScreenWorld w({.consentVersion = 0});
    // Set ahead of time, because the diagnostics step waits for the fix button that belongs to
    // this finding.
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
             // Waits for the drawer to go before resizing and switching lists, so that the profile
             // list is not looked for behind a closing popup.
             if (!s.waitGone(QStringLiteral("app-drawer"))) {
                 qWarning("the drawer did not close");
                 return false;
             }
             // The two steps before left the window 560 px wide, and tour restores the size it
             // found, so the wide layout has to be asked for here.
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
             // Returns to the list that the own-profiles step switched away from, before the
             // connection facts change.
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
             // Closes the details sheet left open by the step before; the connection is then set
             // to idle before the route opens.
             QTest::keyClick(s.window, Qt::Key_Escape);
             s.waitGone(QStringLiteral("details-sheet-list"));
             s.vpn.update([](VpnFacts &f) { f.phase = VpnPhase::idle; });
             return openRoute(s, QStringLiteral("/profiles"), QStringLiteral("profiles-page"));
         }},
        {QStringLiteral("stats"),
         [](ScreenWorld &s) {
             // Escape leaves the page opened by the previous step; the steps for the routes below
             // begin the same way.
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
             // Starts from fresh facts, so that nothing of the earlier connection is left, and
             // sets just the one field this page needs.
             s.vpn.update([](VpnFacts &f) {
                 f = VpnFacts{};
                 f.hasEngine = true;
             });
             // The fields are plain members that tell nobody of a change, so all are set first and
             // notify then announces them together.
             s.base.state = BaseStatus::exhausted;
             s.base.shown = true;
             s.base.race = RaceResult{};
             s.base.notify();
             return s.waitShown(QStringLiteral("base-retry"));
         }},
        {QStringLiteral("blocked"),
         [](ScreenWorld &s) {
             // Stands last because no step takes the notice away again.
             s.block.set(BlockNotice{api::ApiBlockScope::device, QStringLiteral("Blocked for abuse.")});
             return s.waitShown(QStringLiteral("blocked-contact"));
         }},
    };
    // Contrast findings are collected over all pages and judged at the end, while an unnamed
    // control or an unreadable button ends the test on its page.
    QStringList lowContrast;
    QStringList contrastFigures;
    for (const Step &step : steps) {
        // The picture is taken before QFAIL, which returns from the test at once.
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
            // Measured on the screen, in the words a user reads; over the
            // glow at several points of its drift.
            w.translator.setWording(&w.wording);
            const QString where = step.page + (dark ? QStringLiteral(" (dark)") : QStringLiteral(" (light)"));
            QQuickItem *glow = w.shown(QStringLiteral("glow-background"));
            // A page without the glow leaves this invalid and is measured once.
            const QVariant drift = glow ? glow->property("loop") : QVariant();
            // With the glow, loop is set to 0, 1/6, 2/6 and so on up to 5/6, so a text that reads
            // at one point of the drift but not at another is still found.
            const int phases = drift.isValid() ? 6 : 1;
            for (int phase = 0; phase < phases; ++phase) {
                if (drift.isValid())
                    glow->setProperty("loop", phase / double(phases));
                lowContrast << lowContrastTexts(w.window, where, &contrastFigures);
            }
            if (drift.isValid())
                glow->setProperty("loop", drift);
            lumaris::testing::saveScreenshot(w.window, QStringLiteral("contrast-%1-%2").arg(step.page, dark ? QStringLiteral("dark") : QStringLiteral("light")));
            // Back to the keys before the next round, so that names and buttons are checked with
            // the same wording in both schemes.
            w.translator.setWording(nullptr);
        }
        // The loop ends in the dark scheme; the tour and the next page start from light.
        w.setDark(false);
        tour(w, step.page, m_german);
    }
    // Every figure, for a look: LUMARIS_CONTRAST_FIGURES=1.
    if (qEnvironmentVariableIntValue("LUMARIS_CONTRAST_FIGURES") == 1)
        qInfo("contrast as measured:\n%s", qPrintable(contrastFigures.join(QLatin1Char('\n'))));
    // Drops messages that are equal to the letter. The same text at two points of the drift stays
    // listed twice if its ratio differs.
    lowContrast.removeDuplicates();
    for (const QString &text : std::as_const(lowContrast))
        qWarning("%s", qPrintable(text));
    QVERIFY2(lowContrast.isEmpty(), qPrintable(QStringLiteral("texts below 4.5:1 (3:1 large):\n  ") + lowContrast.join(QStringLiteral("\n  "))));
}

void TestAccessibility::theFailurePanelReads()
{
    // No list and no API: the failure panel's "Try again" reads in both schemes.
    ScreenWorld w({.withSession = false});
    QVERIFY(w.show());
    QVERIFY(w.waitShown(QStringLiteral("countries-retry")));
    // The scheme changes colours and not names, so the names are checked once after the loop.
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
    // Keeps nodes of equal name side by side, so the caller can tell a control heard twice from
    // one heard once. If the bus gives nothing, the result is empty and each expected entry is
    // reported as heard 0 times.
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
    // The checked flag is compared both ways: a box that is checked against expectation is as
    // wrong as one that is not.
    struct Expected {
        QString name;
        QString role;
        bool checked;
    };
    // Every entry is heard once, with its role, checked or not.
    const auto check = [](const QString &page, const QList<Expected> &expected) {
        // Read once per call, so all entries of a page are held against the same state of the
        // screen.
        const auto byName = heard();
        QStringList wrong;
        for (const Expected &e : expected) {
            const QList<lumaris::testing::AccessibleNode> found = byName.values(e.name);
            // None means the control is missing for the reader, two or more that it is announced
            // repeatedly. Either way there is no single node to compare, so the roles found are
            // listed instead.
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
        // Returns an empty list instead of an empty string when all is well, so that appending it
        // adds nothing and the final isEmpty check holds.
        return wrong.isEmpty() ? QStringList() : QStringList{page + QStringLiteral(":\n  ") + wrong.join(QStringLiteral("\n  "))};
    };
    ScreenWorld w({.consentVersion = 0});
    QVERIFY(w.show());
    QVERIFY(w.waitShown(QStringLiteral("consent-screen")));
    // Ticks one box and leaves the other alone, so that both states are heard on this page.
    QVERIFY(w.tap(QStringLiteral("consent-adult")));
    // No wording is set in this test, so the names heard are the translation keys.
    QStringList wrong = check(QStringLiteral("consent"),
                          {{QStringLiteral("consent.adult"), QStringLiteral("check box"), true},
                           {QStringLiteral("consent.updates"), QStringLiteral("check box"), false},
                           {QStringLiteral("consent.terms_link"), QStringLiteral("link"), false},
                           {QStringLiteral("consent.privacy_link"), QStringLiteral("link"), false}});

    w.consent.setVersion(5);
    QVERIFY(w.waitShown(QStringLiteral("country-NL")));
    // One favourite set and one not, to hear both states; the list switch below does the same with
    // its two radio buttons.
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
    // Each tile is heard as one name made of its label key and its value, as in
    // "connected.attempt: 2/5", so a change to the facts in connectedFacts changes these strings
    // too.
    for (const char *tile : {"connected.download: 419 KB/s", "connected.upload: 88.3 KB/s", "connected.protocol: UDP",
                             "connected.server: connected.uptime{n=99}", "connected.connect_time: 3.5 s",
                             "connected.location: Frankfurt, Hesse", "connected.network: network_types.cable_dsl",
                             "connected.real_ip: 203.0.113.50", "connected.dns: 10.8.0.1", "connected.attempt: 2/5"})
        tiles << Expected{QString::fromUtf8(tile), QStringLiteral("label"), false};
    // The switch tiles say their state in the name, not as checked, so false is expected for both.
    tiles << Expected{QStringLiteral("connected.kill_switch: connected.kill_switch_on"), QStringLiteral("push button"), false}
          << Expected{QStringLiteral("connected.local_network: connected.local_network_blocked"), QStringLiteral("push button"), false};
    wrong << check(QStringLiteral("connected"), tiles);
    // Asserted once after the three pages, so one run reports the faults of them all.
    QVERIFY2(wrong.isEmpty(), qPrintable(wrong.join(QLatin1Char('\n'))));
}

// A screen that holds the tour's widest window.
LUMARIS_WINDOW_TEST_MAIN(TestAccessibility, lumaris::testing::WindowTestOptions{.screen = QSize(2600, 1500), .screenReader = true})
#include "tst_accessibility.moc"
