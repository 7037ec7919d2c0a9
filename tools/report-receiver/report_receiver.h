#pragma once
// A local receiver of error reports, for development and tests: takes the
// reports that the app's reporter posts to "/api/<project>/store/" on
// loopback, checks the key, and keeps each one (a JSON object) in arrival
// order. It can be told to refuse the next requests, to try retries.

#include <lumaris_base/json.h>

#include <QAbstractHttpServer>
#include <QHostAddress>
#include <QTcpSocket>

#include <vector>

namespace lumaris::reports {

class ReportReceiver : public QAbstractHttpServer {
    Q_OBJECT
public:
    ReportReceiver(QString project, QString key, QObject *parent = nullptr);

    // Listens on 127.0.0.1; 0 picks a free port. Gives the port (0: failed).
    quint16 listenLoopback(quint16 port = 0);
    // "http://<key>@127.0.0.1:<port>/<project>": the address the app is given.
    QString dsn() const;

    const std::vector<Json> &reports() const { return m_reports; }
    // Requests seen, including refused ones.
    int requests() const { return m_requests; }
    // Answers the next `times` requests with `status` instead of taking them.
    void refuseNext(int times, int status = 503);

signals:
    void received(const lumaris::Json &report);

protected:
    bool handleRequest(const QHttpServerRequest &request, QTcpSocket *socket) override;
    void missingHandler(const QHttpServerRequest &request, QTcpSocket *socket) override;

private:
    void answer(QTcpSocket *socket, int status, const QByteArray &body);

    QString m_project;
    QString m_key;
    quint16 m_port = 0;
    std::vector<Json> m_reports;
    int m_requests = 0;
    int m_refuse = 0;
    int m_refuseStatus = 503;
};

} // namespace lumaris::reports
