#include "dialog_requests.h"

namespace lumaris::app {

// Flows still waiting when the requests go (the app quits) are not resumed:
// what they would touch goes with them.
DialogRequests::~DialogRequests() = default;

void DialogRequests::add(int id, const QString &kind, const QVariantMap &data)
{
    m_open.append({id, kind, data});
    emit opened(id, kind, data);
    emit openChanged();
}

QCoro::Task<QVariant> DialogRequests::ask(QString kind, QVariantMap data)
{
    if (!m_presented)
        co_return QVariant();
    Promise<QVariant> promise;
    const SharedFuture<QVariant> answered = promise.future();
    // Waiting before the layer hears of it: it may answer at once.
    const int id = ++m_lastId;
    m_waiting.insert(id, promise);
    add(id, kind, data);
    const QVariant value = co_await answered;
    co_return value;
}

int DialogRequests::show(const QString &kind, const QVariantMap &data)
{
    const int id = ++m_lastId;
    add(id, kind, data);
    return id;
}

void DialogRequests::close(int id)
{
    for (qsizetype i = 0; i < m_open.size(); ++i) {
        if (m_open.at(i).id != id)
            continue;
        m_open.removeAt(i);
        emit closed(id);
        emit openChanged();
        break;
    }
    if (m_waiting.contains(id))
        m_waiting.take(id).trySetValue(QVariant());
}

void DialogRequests::answer(int id, const QVariant &value)
{
    if (!m_waiting.contains(id)) {
        close(id);
        return;
    }
    Promise<QVariant> promise = m_waiting.take(id);
    close(id);
    // A null from QML (an undefined answer) reads as dismissed.
    promise.trySetValue(value.isValid() && !value.isNull() ? value : QVariant());
}

void DialogRequests::snack(const QString &key, const QVariantMap &args)
{
    if (m_presented)
        emit snackRequested(key, args);
}

QVariantList DialogRequests::open() const
{
    QVariantList out;
    for (const Request &r : m_open)
        out << QVariantMap{{QStringLiteral("id"), r.id}, {QStringLiteral("kind"), r.kind},
                           {QStringLiteral("data"), r.data}};
    return out;
}

void DialogRequests::setPresented(bool presented)
{
    if (presented == m_presented)
        return;
    m_presented = presented;
    emit presentedChanged();
    if (!presented)
        dismissAll();
}

void DialogRequests::dismissAll()
{
    const QList<Request> open = m_open;
    for (const Request &r : open)
        close(r.id);
}

} // namespace lumaris::app
