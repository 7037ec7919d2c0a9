/*
 * Turns each accepted descriptor into a TLS socket, gathers its input until the request head is
 * complete, then answers from the public fields the test sets. The reply reads mode, status and
 * body only when it is written, so a change made during a delay still shows in it. All of it runs
 * on the event loop, so a test must keep that turning while its client waits.
 */
#include "doh_standin.h"

#include <lumaris_base/json.h>

#include <QPointer>
#include <QSslSocket>
#include <QTimer>

#include <memory>

namespace lumaris::testing {

DohStandin::DohStandin(const QHostAddress &address, const QSslConfiguration &tls, quint16 port)
    : m_address(address), m_tls(tls)
{
    listen(address, port);
}

QUrl DohStandin::url(const QString &path) const
{
    // The path goes in last, so a percent escape in it, such as "%2F", is not taken for a
    // placeholder.
    return QUrl(QStringLiteral("https://%1:%2%3").arg(m_address.toString()).arg(serverPort()).arg(path));
}

QByteArray DohStandin::answerWith(const QStringList &addresses)
{
    Json answer = Json::array();
    for (const QString &a : addresses)
        answer.push_back(Json{{"name", "api.lumaris.test."}, {"type", 1}, {"TTL", 60}, {"data", a.toStdString()}});
    return toJsonBytes(Json{{"Status", 0}, {"Answer", answer}});
}

void DohStandin::incomingConnection(qintptr descriptor)
{
    auto *socket = new QSslSocket(this);
    socket->setSocketDescriptor(descriptor);
    socket->setSslConfiguration(m_tls);
    socket->startServerEncryption();
    auto buffer = std::make_shared<QByteArray>();
    connect(socket, &QIODevice::readyRead, this, [this, socket, buffer] {
        buffer->append(socket->readAll());
        // The head may come in several pieces. Only the blank line counts, so a request body is
        // not waited for.
        if (!buffer->contains("\r\n\r\n"))
            return;
        lastRequest = *buffer;
        buffer->clear();
        ++requests;
        QPointer<QSslSocket> alive(socket);
        auto reply = [this, alive] {
            if (!alive)
                return;
            if (mode == Mode::endless) {
                // Far past any answer's cap, and never finished.
                alive->write("HTTP/1.1 200 OK\r\nContent-Type: application/dns-json\r\n\r\n");
                alive->write(QByteArray(200000, ' '));
                return;
            }
            alive->write("HTTP/1.1 " + QByteArray::number(status) + " X\r\nContent-Type: application/dns-json\r\n"
                         "Connection: close\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body);
            // Closes only after the bytes still queued have been written.
            alive->disconnectFromHost();
        };
        if (delayMs > 0)
            QTimer::singleShot(delayMs, this, reply);
        else
            reply();
    });
}

} // namespace lumaris::testing
