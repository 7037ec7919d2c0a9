/*
 * Answers each HTTP request with a small JSON body, checking in a fixed order: method and path,
 * key, pending refusals, then the body. A report that passes is stored, acknowledged with its
 * event_id and announced through received(). listenLoopback() has to come before dsn(), which
 * builds on the port it stored.
 */
#include "report_receiver.h"

#include <QHttpServerRequest>
#include <QRegularExpression>

namespace lumaris::reports {

ReportReceiver::ReportReceiver(QString project, QString key, QObject *parent)
    : QAbstractHttpServer(parent), m_project(std::move(project)), m_key(std::move(key))
{
}

quint16 ReportReceiver::listenLoopback(quint16 port)
{
    m_port = listen(QHostAddress::LocalHost, port);
    return m_port;
}

QString ReportReceiver::dsn() const
{
    return QStringLiteral("http://%1@127.0.0.1:%2/%3").arg(m_key).arg(m_port).arg(m_project);
}

void ReportReceiver::refuseNext(int times, int status)
{
    m_refuse = times;
    m_refuseStatus = status;
}

void ReportReceiver::answer(QTcpSocket *socket, int status, const QByteArray &body)
{
    QByteArray head = "HTTP/1.1 " + QByteArray::number(status) + (status == 200 ? " OK" : " Error") + "\r\n";
    head += "Content-Type: application/json\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\n\r\n";
    socket->write(head + body);
}

bool ReportReceiver::handleRequest(const QHttpServerRequest &request, QTcpSocket *socket)
{
    ++m_requests;
    if (request.method() != QHttpServerRequest::Method::Post
        || request.url().path() != QStringLiteral("/api/%1/store/").arg(m_project)) {
        answer(socket, 404, R"({"error":"not found"})");
        return true;
    }
    // key= counts at the start or after a comma, so "v=7, key=abc" gives abc while "mykey=abc"
    // gives no match.
    static const QRegularExpression keyField(QStringLiteral("(?:^|,)\\s*key=([^,\\s]+)"));
    const QRegularExpressionMatch key = keyField.match(QString::fromUtf8(request.value("X-Report-Auth")));
    if (!key.hasMatch() || key.captured(1) != m_key) {
        answer(socket, 401, R"({"error":"bad key"})");
        return true;
    }
    // Refusals come after the key check, so a request with a wrong key uses none up: after
    // refuseNext(2), two good posts get the status and the third is taken.
    if (m_refuse > 0) {
        --m_refuse;
        answer(socket, m_refuseStatus, R"({"error":"refused"})");
        return true;
    }
    Json report;
    try {
        report = parseJson(request.body());
    } catch (const std::exception &) {
        answer(socket, 400, R"({"error":"not JSON"})");
        return true;
    }
    if (!report.is_object()) {
        answer(socket, 400, R"({"error":"not an object"})");
        return true;
    }
    m_reports.push_back(report);
    const std::string id = report.value("event_id", std::string());
    answer(socket, 200, toJsonBytes(Json{{"id", id}}));
    emit received(report);
    return true;
}

void ReportReceiver::missingHandler(const QHttpServerRequest &, QTcpSocket *socket)
{
    // handleRequest() returns true on each of its paths, errors included, so unknown paths get
    // their 404 there.
    answer(socket, 404, R"({"error":"not found"})");
}

} // namespace lumaris::reports
