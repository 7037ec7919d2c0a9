#pragma once
// Keyboard use of the whole window, in one place: Enter and Return press the
// focused button or tile as Space does; Escape closes the open dialog or
// sheet (the popup's own close policy) and otherwise goes back one page;
// the control that holds the keyboard focus is framed by the focus ring
// while the user works with the keyboard, and scrolled into view inside the
// lists that hold it. A mouse press hides the ring until the next key.
//
// The keyboard focus never falls to nothing: when the focused control goes
// (a dialog or sheet closes, a page is left, a view gives way to another),
// it comes back to the control the user last had on the page now shown,
// or, when that one is gone too, to the page's landing control (a control
// marked with `FocusLanding.enabled`, the first of them in the window).

#include <QHash>
#include <QObject>
#include <QPointer>
#include <QQuickItem>
#include <QQuickWindow>
#include <QRectF>
#include <QtQml/qqmlregistration.h>

namespace lumaris::app {

// Marks a control where the keyboard focus lands when it has nowhere else
// to go: `FocusLanding.enabled: true`.
class FocusLanding : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_ATTACHED(FocusLanding)
    QML_UNCREATABLE("an attached property")
    Q_PROPERTY(bool enabled READ isEnabled WRITE setEnabled NOTIFY enabledChanged)
public:
    explicit FocusLanding(QObject *parent = nullptr);
    ~FocusLanding() override;
    static FocusLanding *qmlAttachedProperties(QObject *object);

    bool isEnabled() const { return m_enabled; }
    void setEnabled(bool enabled);
    // The marked controls, in no particular order.
    static QList<QQuickItem *> controls();

signals:
    void enabledChanged();

private:
    bool m_enabled = false;
};

class KeyboardSupport : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QQuickWindow *window READ window WRITE setWindow NOTIFY windowChanged)
    // The navigator: an object with "depth" and "popPage()".
    Q_PROPERTY(QObject *navigator MEMBER m_navigator)
    // The layer the toolkit puts dialogs and sheets in.
    Q_PROPERTY(QQuickItem *overlay MEMBER m_overlay)
    // The control the focus ring frames, or none.
    Q_PROPERTY(QQuickItem *ringItem READ ringItem NOTIFY ringChanged)
    // Its rectangle in window coordinates.
    Q_PROPERTY(QRectF ringRect READ ringRect NOTIFY ringChanged)
public:
    // Space between a control and its ring.
    static constexpr qreal kRingGap = 3;

    using QObject::QObject;
    ~KeyboardSupport() override;

    QQuickWindow *window() const { return m_window; }
    void setWindow(QQuickWindow *window);
    QQuickItem *ringItem() const { return m_ringItem; }
    QRectF ringRect() const { return m_ringRect; }
    // True while a dialog, sheet, menu or drawer is open.
    bool popupOpen() const;

signals:
    void windowChanged();
    void ringChanged();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void updateRing();
    void followFocus();
    void scrollIntoView(QQuickItem *item);
    // The focus fell to nothing: it lands as soon as a place for it is shown.
    void land();
    QQuickItem *landingPlace() const;
    bool onShownPage(const QQuickItem *item) const;
    int depth() const;

    QPointer<QQuickWindow> m_window;
    QPointer<QObject> m_navigator;
    QPointer<QQuickItem> m_overlay;
    QPointer<QQuickItem> m_ringItem;
    QPointer<QQuickItem> m_spaceTarget; // the button an Enter press went to
    QRectF m_ringRect;
    bool m_keyboard = false; // the user works with the keyboard
    // The control the user last had on each page of the navigator, by depth.
    QHash<int, QPointer<QQuickItem>> m_lastOnPage;
    bool m_landing = false; // the focus fell and waits for a place
    QMetaObject::Connection m_focusConnection;
    QMetaObject::Connection m_frameConnection;
    QMetaObject::Connection m_laidOutConnection;
    QMetaObject::Connection m_landingConnection;
};

// Whether an item takes a press of Space as a click (buttons, tiles, check
// boxes, switches, menu entries).
bool isPressable(const QQuickItem *item);

} // namespace lumaris::app
