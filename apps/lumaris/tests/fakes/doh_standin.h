#pragma once
// A DNS-over-HTTPS stand-in on a loopback address, with a certificate for
// that address from the test CA: it answers "/dns-query" and "/resolve"
// with the JSON the test sets, late, with another status, or with an
// answer that never ends.

#include <QByteArray>
#include <QHostAddress>
#include <QSslConfiguration>
#include <QTcpServer>
#include <QUrl>

namespace lumaris::testing {

class DohStandin : public QTcpServer {
public:
    enum class Mode { answer, endless };

    DohStandin(const QHostAddress &address, const QSslConfiguration &tls);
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
