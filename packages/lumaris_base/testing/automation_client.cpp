/*
 * Sends hand-built HTTP/1.1 requests over a fresh TCP connection each and parses what comes back.
 * The client's get() and post() build their text with request() and pass it to sendRaw(), which
 * pumps the event loop through waitUntil and gives the collected bytes to parseHttpReply(). A
 * failed connection or an incomplete header block shows up as status 0, not as an exception.
 */
#include "automation_client.h"

#include "test_support.h"

#include <QFile>
#include <QTcpSocket>
#include <QUrl>

#include <stdexcept>

namespace lumaris::testing {

QByteArray HttpReply::header(const QByteArray &name) const
{
    for (const auto &[key, value] : headers) {
        // Only `name` needs lowering here, as parseHttpReply stored the keys in lower case; of
        // repeated headers the first wins.
        if (key == name.toLower())
            return value;
    }
    return {};
}

Json HttpReply::json() const { return parseJson(body); }

HttpReply sendRaw(quint16 port, const QByteArray &request, int limitMs)
{
    QTcpSocket socket;
    socket.connectToHost(QStringLiteral("127.0.0.1"), port);
    QByteArray received;
    QObject::connect(&socket, &QTcpSocket::readyRead, &socket, [&] { received += socket.readAll(); });
    // A refused connection falls back to UnconnectedState, so it ends this wait early.
    if (!waitUntil([&] { return socket.state() == QAbstractSocket::ConnectedState
                                || socket.state() == QAbstractSocket::UnconnectedState; }, limitMs))
        return {};
    if (socket.state() == QAbstractSocket::ConnectedState)
        socket.write(request);
    // The close marks the end of the reply. This wait has its own `limitMs`, so a call can last
    // about twice that, and on a timeout whatever arrived is still parsed.
    waitUntil([&] { return socket.state() == QAbstractSocket::UnconnectedState; }, limitMs);
    received += socket.readAll();
    return parseHttpReply(received);
}

HttpReply parseHttpReply(const QByteArray &received)
{
    HttpReply reply;
    const qsizetype end = received.indexOf("\r\n\r\n");
    if (end < 0)
        return reply;
    const QList<QByteArray> lines = received.left(end).split('\n');
    const QList<QByteArray> status = lines.first().trimmed().split(' ');
    // "HTTP/1.1 200 OK" splits into three parts and gives 200; a missing or non-numeric second
    // part gives 0.
    reply.status = status.value(1).toInt();
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const qsizetype colon = lines[i].indexOf(':');
        if (colon > 0)
            reply.headers.append({lines[i].left(colon).trimmed().toLower(), lines[i].mid(colon + 1).trimmed()});
    }
    reply.body = received.mid(end + 4);
    return reply;
}

AutomationClient AutomationClient::fromFile(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw std::runtime_error("no automation connection file at " + path.toStdString());
    const Json value = parseJson(file.readAll());
    const QUrl url(jsonString(value.at("url")));
    AutomationClient client(quint16(url.port()), QByteArray::fromStdString(value.at("token").get<std::string>()));
    client.m_pid = value.at("pid").get<qint64>();
    return client;
}

QByteArray AutomationClient::request(const QByteArray &method, const QByteArray &target, const QByteArray &body,
                                     const QByteArray &extraHeaders) const
{
    QByteArray text = method + ' ' + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + QByteArray::number(m_port) + "\r\n";
    if (!m_token.isEmpty())
        text += "Authorization: Bearer " + m_token + "\r\n";
    // A POST with an empty body still announces "Content-Length: 0".
    if (method == "POST" || !body.isEmpty())
        text += "Content-Type: application/json\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\n";
    // Each line in `extraHeaders` must bring its own "\r\n", because the blank line that ends the
    // headers follows directly.
    return text + extraHeaders + "\r\n" + body;
}

HttpReply AutomationClient::get(const QByteArray &target, int limitMs) const
{
    return sendRaw(m_port, request("GET", target), limitMs);
}

HttpReply AutomationClient::post(const QByteArray &target, const QByteArray &body, int limitMs) const
{
    return sendRaw(m_port, request("POST", target, body), limitMs);
}

HttpReply AutomationClient::action(const Json &body, int limitMs) const
{
    return post("/action", toJsonBytes(body), limitMs);
}

} // namespace lumaris::testing
