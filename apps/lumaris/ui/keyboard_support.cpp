#include "keyboard_support.h"

#include <QGuiApplication>
#include <QKeyEvent>

#include <algorithm>

namespace lumaris::app {
namespace {

// Room kept between a control scrolled into view and its list's edge.
constexpr qreal kScrollMargin = 16;

bool isEnterKey(int key) { return key == Qt::Key_Return || key == Qt::Key_Enter; }

bool isNavigationKey(int key)
{
    switch (key) {
    case Qt::Key_Tab:
    case Qt::Key_Backtab:
    case Qt::Key_Up:
    case Qt::Key_Down:
    case Qt::Key_Left:
    case Qt::Key_Right:
    case Qt::Key_Space:
    case Qt::Key_Return:
    case Qt::Key_Enter:
    case Qt::Key_Escape:
    case Qt::Key_Home:
    case Qt::Key_End:
    case Qt::Key_PageUp:
    case Qt::Key_PageDown:
        return true;
    default:
        return false;
    }
}

// The part of a control a user sees as the control: its background when it
// has one (buttons keep room around it), else the item.
QRectF visibleRect(QQuickItem *item)
{
    if (auto *background = item->property("background").value<QQuickItem *>();
        background && background->isVisible() && background->width() > 0 && background->height() > 0)
        return background->mapRectToScene(QRectF(0, 0, background->width(), background->height()));
    return item->mapRectToScene(QRectF(0, 0, item->width(), item->height()));
}

QList<FocusLanding *> &landings()
{
    static QList<FocusLanding *> all;
    return all;
}

// Whether Tab could reach the item now: it takes the focus by Tab, is
// enabled, has a size, and it and every item above it are visible and not
// fully transparent.
bool reachable(const QQuickItem *item)
{
    if (!item || !item->window() || !item->activeFocusOnTab() || !item->isEnabled() || item->width() <= 0
        || item->height() <= 0)
        return false;
    for (const QQuickItem *i = item; i; i = i->parentItem())
        if (!i->isVisible() || i->opacity() <= 0)
            return false;
    return true;
}

// Whether `a` comes before `b` in the item tree, the order Tab follows.
bool comesBefore(const QQuickItem *a, const QQuickItem *b)
{
    QList<const QQuickItem *> pathA, pathB;
    for (const QQuickItem *i = a; i; i = i->parentItem())
        pathA.prepend(i);
    for (const QQuickItem *i = b; i; i = i->parentItem())
        pathB.prepend(i);
    qsizetype k = 0;
    while (k < pathA.size() && k < pathB.size() && pathA.at(k) == pathB.at(k))
        ++k;
    if (k == pathA.size() || k == pathB.size() || k == 0)
        return k == pathA.size() && k < pathB.size(); // an item comes before what it holds
    const QList<QQuickItem *> siblings = pathA.at(k - 1)->childItems();
    return siblings.indexOf(const_cast<QQuickItem *>(pathA.at(k))) < siblings.indexOf(const_cast<QQuickItem *>(pathB.at(k)));
}

} // namespace

bool isPressable(const QQuickItem *item) { return item && item->inherits("QQuickAbstractButton"); }

FocusLanding::FocusLanding(QObject *parent) : QObject(parent) { landings().append(this); }

FocusLanding::~FocusLanding() { landings().removeOne(this); }

FocusLanding *FocusLanding::qmlAttachedProperties(QObject *object) { return new FocusLanding(object); }

void FocusLanding::setEnabled(bool enabled)
{
    if (enabled == m_enabled)
        return;
    m_enabled = enabled;
    emit enabledChanged();
}

QList<QQuickItem *> FocusLanding::controls()
{
    QList<QQuickItem *> out;
    for (const FocusLanding *l : std::as_const(landings()))
        if (auto *item = qobject_cast<QQuickItem *>(l->parent()); item && l->m_enabled)
            out << item;
    return out;
}

KeyboardSupport::~KeyboardSupport()
{
    if (m_window)
        m_window->removeEventFilter(this);
}

void KeyboardSupport::setWindow(QQuickWindow *window)
{
    if (window == m_window)
        return;
    if (m_window) {
        m_window->removeEventFilter(this);
        disconnect(m_focusConnection);
        disconnect(m_frameConnection);
        disconnect(m_laidOutConnection);
    }
    m_window = window;
    if (m_window) {
        m_window->installEventFilter(this);
        m_focusConnection = connect(m_window, &QQuickWindow::activeFocusItemChanged, this, &KeyboardSupport::followFocus);
    }
    emit windowChanged();
    updateRing();
}

bool KeyboardSupport::popupOpen() const
{
    if (!m_overlay)
        return false;
    const auto children = m_overlay->childItems();
    // A tool tip is no place the user is in: Escape still goes back.
    return std::any_of(children.cbegin(), children.cend(), [](const QQuickItem *c) {
        return c->isVisible() && c->inherits("QQuickPopupItem") && !(c->parent() && c->parent()->inherits("QQuickToolTip"));
    });
}

bool KeyboardSupport::eventFilter(QObject *watched, QEvent *event)
{
    if (watched != m_window)
        return false;
    switch (event->type()) {
    case QEvent::MouseButtonPress:
    case QEvent::TouchBegin:
        if (m_keyboard) {
            m_keyboard = false;
            updateRing();
        }
        return false;
    case QEvent::KeyPress: {
        auto *key = static_cast<QKeyEvent *>(event);
        if (isNavigationKey(key->key()) && !m_keyboard) {
            m_keyboard = true;
            updateRing();
        }
        QQuickItem *focus = m_window->activeFocusItem();
        // A multi-line field would take Tab as a character: Tab leaves it
        // as it leaves every other control (with Ctrl held the field has it).
        if ((key->key() == Qt::Key_Tab || key->key() == Qt::Key_Backtab) && focus
            && focus->inherits("QQuickTextEdit") && !(key->modifiers() & Qt::ControlModifier)) {
            const bool forward = key->key() == Qt::Key_Tab && !(key->modifiers() & Qt::ShiftModifier);
            if (QQuickItem *next = focus->nextItemInFocusChain(forward); next && next != focus)
                next->forceActiveFocus(forward ? Qt::TabFocusReason : Qt::BacktabFocusReason);
            return true;
        }
        if (isEnterKey(key->key()) && isPressable(focus) && focus->isEnabled()) {
            // Enter presses what Space presses; the button sees Space.
            if (!key->isAutoRepeat()) {
                m_spaceTarget = focus;
                QKeyEvent space(QEvent::KeyPress, Qt::Key_Space, Qt::NoModifier, QStringLiteral(" "));
                QCoreApplication::sendEvent(m_window, &space);
            }
            return true;
        }
        if (key->key() == Qt::Key_Escape && !popupOpen() && m_navigator
            && m_navigator->property("depth").toInt() > 1) {
            QMetaObject::invokeMethod(m_navigator, "popPage");
            return true;
        }
        return false;
    }
    case QEvent::KeyRelease: {
        auto *key = static_cast<QKeyEvent *>(event);
        if (isEnterKey(key->key()) && m_spaceTarget) {
            if (key->isAutoRepeat())
                return true;
            m_spaceTarget = nullptr;
            QKeyEvent space(QEvent::KeyRelease, Qt::Key_Space, Qt::NoModifier, QStringLiteral(" "));
            QCoreApplication::sendEvent(m_window, &space);
            return true;
        }
        return false;
    }
    default:
        return false;
    }
}

void KeyboardSupport::followFocus()
{
    QQuickItem *focus = m_window ? m_window->activeFocusItem() : nullptr;
    if (m_keyboard && focus)
        scrollIntoView(focus);
    const bool onControl = focus && focus != m_window->contentItem() && focus->activeFocusOnTab() && focus->isVisible();
    if (onControl && onShownPage(focus))
        m_lastOnPage.insert(depth(), focus);
    if (onControl) {
        m_landing = false;
        disconnect(m_landingConnection);
    } else if (m_keyboard && m_window && !m_landing) {
        // A popup or page that is closing, a view that is fading: the
        // place shows up a few frames later.
        m_landing = true;
        m_landingConnection = connect(m_window, &QQuickWindow::afterAnimating, this, &KeyboardSupport::land);
        QMetaObject::invokeMethod(this, &KeyboardSupport::land, Qt::QueuedConnection);
    }
    updateRing();
}

int KeyboardSupport::depth() const { return m_navigator ? m_navigator->property("depth").toInt() : 0; }

bool KeyboardSupport::onShownPage(const QQuickItem *item) const
{
    auto *navigator = qobject_cast<QQuickItem *>(m_navigator.data());
    const auto *page = m_navigator ? m_navigator->property("currentItem").value<QQuickItem *>() : nullptr;
    for (const QQuickItem *i = item; i; i = i->parentItem()) {
        if (i == m_overlay)
            return false; // a dialog's, a sheet's, a menu's
        if (page && i == page)
            return true;
        if (navigator && i == navigator)
            return false; // a page below the shown one, or one leaving
    }
    return true;
}

QQuickItem *KeyboardSupport::landingPlace() const
{
    if (QQuickItem *last = m_lastOnPage.value(depth()); reachable(last) && onShownPage(last))
        return last;
    QQuickItem *first = nullptr;
    for (QQuickItem *control : FocusLanding::controls())
        if (control->window() == m_window && reachable(control) && onShownPage(control)
            && (!first || comesBefore(control, first)))
            first = control;
    return first;
}

void KeyboardSupport::land()
{
    if (!m_landing)
        return;
    QQuickItem *focus = m_window ? m_window->activeFocusItem() : nullptr;
    const bool settled = focus && focus != m_window->contentItem() && focus->activeFocusOnTab() && focus->isVisible();
    if (settled || !m_keyboard || !m_window) {
        m_landing = false;
        disconnect(m_landingConnection);
        return;
    }
    // Dialogs and sheets place their own focus; a page that moves takes
    // no focus until it stands.
    if (popupOpen() || (m_navigator && m_navigator->property("busy").toBool()))
        return;
    if (QQuickItem *place = landingPlace()) {
        m_landing = false;
        disconnect(m_landingConnection);
        place->forceActiveFocus(Qt::OtherFocusReason);
    }
}

void KeyboardSupport::updateRing()
{
    QQuickItem *item = m_keyboard && m_window ? m_window->activeFocusItem() : nullptr;
    // Only what Tab reaches is framed: not a dialog's own surface or the page.
    if (item && (!item->activeFocusOnTab() || !item->isVisible() || item == m_window->contentItem()))
        item = nullptr;
    const QRectF rect = item ? visibleRect(item).adjusted(-kRingGap, -kRingGap, kRingGap, kRingGap) : QRectF();
    if (item != m_ringItem) {
        // The ring follows its control while anything moves (a list scrolls,
        // a sheet slides in); without a control nothing is watched.
        disconnect(m_frameConnection);
        disconnect(m_laidOutConnection);
        if (item) {
            m_frameConnection = connect(m_window, &QQuickWindow::afterAnimating, this, &KeyboardSupport::updateRing);
            // A layout that moves the control in the frame's own polish,
            // after the animations, shows only once the frame is drawn: a
            // look then keeps the ring from staying where the control was.
            m_laidOutConnection = connect(m_window, &QQuickWindow::frameSwapped, this, &KeyboardSupport::updateRing,
                                          Qt::QueuedConnection);
        }
        m_ringItem = item;
        m_ringRect = rect;
        emit ringChanged();
        return;
    }
    if (rect != m_ringRect) {
        m_ringRect = rect;
        emit ringChanged();
    }
}

void KeyboardSupport::scrollIntoView(QQuickItem *item)
{
    QRectF rect(0, 0, item->width(), item->height());
    for (QQuickItem *p = item->parentItem(); p; p = p->parentItem()) {
        if (!p->inherits("QQuickFlickable"))
            continue;
        auto *content = p->property("contentItem").value<QQuickItem *>();
        if (!content)
            continue;
        const QRectF r = item->mapRectToItem(content, rect);
        const qreal height = p->height();
        const qreal top = p->property("contentY").toReal();
        const qreal origin = p->property("originY").toReal();
        const qreal maxY = std::max(origin, origin + p->property("contentHeight").toReal() - height);
        qreal target = top;
        if (r.height() + 2 * kScrollMargin > height || r.top() - kScrollMargin < top)
            target = r.top() - kScrollMargin;
        else if (r.bottom() + kScrollMargin > top + height)
            target = r.bottom() + kScrollMargin - height;
        target = std::clamp(target, origin, maxY);
        if (target != top)
            p->setProperty("contentY", target);
    }
}

} // namespace lumaris::app
