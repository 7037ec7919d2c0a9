#pragma once
// The dialogs and sheets that a flow written in C++ opens: each request is a
// kind ("rename", "login", ...) with its data; the window's dialog layer
// shows one view per open request and answers it. While no layer presents
// them (no window, or it is gone) a request is answered at once as
// dismissed, so a flow never waits for a dialog nobody sees.

#include <lumaris_base/async.h>

#include <QCoro/QCoroTask>
#include <QHash>
#include <QObject>
#include <QVariant>
#include <QtQml/qqmlregistration.h>

namespace lumaris::app {

class DialogRequests : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("provided by the app")
    // [{id, kind, data}] of the requests now open, oldest first.
    Q_PROPERTY(QVariantList open READ open NOTIFY openChanged)
    Q_PROPERTY(bool presented READ presented WRITE setPresented NOTIFY presentedChanged)
public:
    using QObject::QObject;
    ~DialogRequests() override;

    // Opens a dialog and waits for its answer; null when it was dismissed
    // or nothing presents dialogs.
    QCoro::Task<QVariant> ask(QString kind, QVariantMap data = {});
    // Opens a dialog that answers nothing (a progress notice); close()
    // removes it when it is still open.
    int show(const QString &kind, const QVariantMap &data = {});
    void close(int id);
    // Asks the layer for a snack-bar message (a translation key).
    void snack(const QString &key, const QVariantMap &args = {});

    // The layer's answer; an id that is no longer open is ignored.
    Q_INVOKABLE void answer(int id, const QVariant &value);

    QVariantList open() const;
    // True while a dialog layer is there to show requests: the screens'
    // "still mounted" for the flows.
    bool presented() const { return m_presented; }
    void setPresented(bool presented);

signals:
    void openChanged();
    void presentedChanged();
    void opened(int id, const QString &kind, const QVariantMap &data);
    void closed(int id);
    void snackRequested(const QString &key, const QVariantMap &args);

private:
    struct Request {
        int id;
        QString kind;
        QVariantMap data;
    };
    void add(int id, const QString &kind, const QVariantMap &data);
    void dismissAll();

    QList<Request> m_open;
    QHash<int, Promise<QVariant>> m_waiting;
    int m_lastId = 0;
    bool m_presented = false;
};

} // namespace lumaris::app
