#pragma once
// A DNS-over-HTTPS stand-in on a loopback address, with a certificate for
// that address from the test CA: it answers every request (the resolvers'
// "/dns-query" and "/resolve") with the body the test sets, late, with
// another status, or with an answer that never ends. Any small HTTPS
// server a test needs is one too.

#include <QByteArray>
#include <QHostAddress>
#include <QSslConfiguration>
#include <QTcpServer>
#include <QUrl>

namespace lumaris::testing {

class DohStandin : public QTcpServer {
public:
    enum class Mode { answer, endless };

    // Port 0 picks a free one.
    DohStandin(const QHostAddress &address, const QSslConfiguration &tls, quint16 port = 0);
    // "https://<address>:<port><path>"
    QUrl url(const QString &path) const;

    Mode mode = Mode::answer;
    int status = 200;
    QByteArray body;
    int delayMs = 0;
    int requests = 0;
    QByteArray lastRequest;

    // A JSON answer with these A records.
    static QByteArray answerWith(const QStringList &addresses);

protected:
    void incomingConnection(qintptr descriptor) override;

private:
    QHostAddress m_address;
    QSslConfiguration m_tls;
};

} // namespace lumaris::testing
