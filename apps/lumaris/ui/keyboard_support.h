#pragma once
// Keyboard use of the whole window, in one place: Enter and Return press the
// focused button or tile as Space does; Escape closes the open dialog or
// sheet (the popup's own close policy) and otherwise goes back one page;
// the control that holds the keyboard focus is framed by the focus ring
// while the user works with the keyboard, and scrolled into view inside the
// lists that hold it. A mouse press hides the ring until the next key.

#include <QObject>
#include <QPointer>
#include <QQuickItem>
#include <QQuickWindow>
#include <QRectF>
#include <QtQml/qqmlregistration.h>

namespace lumaris::app {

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

    QPointer<QQuickWindow> m_window;
    QPointer<QObject> m_navigator;
    QPointer<QQuickItem> m_overlay;
    QPointer<QQuickItem> m_ringItem;
    QPointer<QQuickItem> m_spaceTarget; // the button an Enter press went to
    QRectF m_ringRect;
    bool m_keyboard = false; // the user works with the keyboard
    QMetaObject::Connection m_focusConnection;
    QMetaObject::Connection m_frameConnection;
};

// Whether an item takes a press of Space as a click (buttons, tiles, check
// boxes, switches, menu entries).
bool isPressable(const QQuickItem *item);

} // namespace lumaris::app
