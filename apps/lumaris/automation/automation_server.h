#pragma once
// The automation server of development builds: a small HTTP API on
// 127.0.0.1 through which scripts read the app's state and drive its main
// flows. Loopback is no boundary between users or programs, so every
// connection passes, in order: a peer of this user only; one request read
// within limits and time; the Host of this server (no DNS rebinding); no
// browser (Origin, Sec-Fetch-Site); the per-run bearer token, which only the
// connection file gives away (GET /health excepted).

#include "automation_target.h"
#include "http_request_reader.h"

#include <lumaris_base/clock.h>
#include <lumaris_base/errors.h>
#include <lumaris_base/json.h>
#include <lumaris_base/log_throttle.h>
#include <lumaris_base/stream_socket.h>

#include <QHostAddress>
#include <QObject>
#include <QPointer>

#include <functional>
#include <memory>
#include <optional>

namespace lumaris::app {

// Binding the server's port failed: "SocketException: <reason>".
class AutomationBindError : public Error {
public:
    explicit AutomationBindError(const QString &reason) : Error(QStringLiteral("SocketException: ") + reason) {}
    QString typeName() const override { return QStringLiteral("SocketException"); }
};

// Why a complete request is refused before it is routed, or none: steps 3
// to 5 of the server's checks (the Host of this server, no browser, the
// bearer token unless it is GET /health). `challenge`: a 401 names the
// scheme it wants.
struct AdmissionRefusal {
    int status = 403;
    QByteArray error;
    bool challenge = false;
};
std::optional<AdmissionRefusal> admissionRefusal(const IncomingRequest &request, quint16 port, const QByteArray &token);

// The "tail" of GET /logs from the request's query: a whole number, 100 when
// missing or not one; a negative one raises ArgumentError.
int logTail(const QByteArray &query);

class AutomationServer : public QObject {
    Q_OBJECT
public:
    static constexpr quint16 kPort = 18181;
    static constexpr int kMaxConnections = 16;
    static constexpr Duration kRequestLimit = std::chrono::seconds(10);
    // An answered connection is closed once the client has closed its side,
    // or after this long.
    static constexpr Duration kCloseGrace = std::chrono::seconds(2);
    // At most this many answered connections wait for their clients to close.
    static constexpr int kMaxClosing = 64;
    // Refused peers are logged once per user in this time, with a count.
    static constexpr Duration kRefusalLogWindow = std::chrono::seconds(10);

    struct Options {
        quint16 port = kPort;            // 0: any free port (tests)
        QString version;                 // the app's version text
        Clock *clock = nullptr;          // none: the system clock
        std::optional<QString> folder;   // of the connection file; none: automationFolder()
    };

    // Binds 127.0.0.1, then writes the connection file; raises
    // AutomationBindError when the port cannot be bound and FileSystemError
    // when the file cannot be written (the server is closed again).
    static std::unique_ptr<AutomationServer> start(AutomationTarget &target, QString mode, Options options);
    ~AutomationServer() override;

    quint16 port() const;
    QString url() const;
    QString connectionFile() const;

    // The POST /action dispatcher.
    QCoro::Task<Json> runAction(Json body);

private:
    struct Reply {
        int status = 200;
        QByteArray contentType;
        QByteArray body;
        bool challenge = false; // a 401 names the scheme it wants
    };

    AutomationServer(AutomationTarget &target, QString mode, Options options);
    void takeConnections();
    void accept(qintptr descriptor);
    QCoro::Task<> serve(QPointer<StreamSocket> socket, IncomingRequest request);
    std::optional<Reply> refusal(const IncomingRequest &request) const;
    QCoro::Task<Reply> route(IncomingRequest request);
    // Writes the one answer of a connection and closes it once the client
    // has closed its side (or the grace has passed).
    void send(StreamSocket *socket, const Reply &reply);
    static Reply jsonReply(const Json &value, int status = 200);

    AutomationTarget *m_target;
    QString m_mode;
    Options m_options;
    Clock *m_clock;
    QString m_folder;
    QByteArray m_token;
    StreamListener m_server;
    LogThrottle m_refusals;
    bool m_fileWritten = false;
    // Connections open now; shared with them, which may outlive the server object.
    std::shared_ptr<int> m_open = std::make_shared<int>(0);
    // Answered connections that wait for their clients to close.
    std::shared_ptr<int> m_closing = std::make_shared<int>(0);
};

} // namespace lumaris::app
