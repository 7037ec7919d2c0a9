#pragma once
// A local stand-in for the maker's API: serves "POST /1/x" on loopback, opens
// each envelope with the fleet's private key, answers every endpoint under
// "/v1/", and can be told to misbehave through "POST /control".

#include "standin_envelope.h"

#include <lumaris_base/json.h>

#include <QAbstractHttpServer>
#include <QDateTime>
#include <QHash>
#include <QMap>
#include <QPointer>
#include <QSet>
#include <QSslCertificate>
#include <QSslKey>
#include <QTcpSocket>

#include <optional>

namespace lumaris::standin {

constexpr quint16 kDefaultPort = 18080;
constexpr int kDefaultKeyId = 1;
// The RFC 9180 A.1.2 recipient key: a public test key, for development only.
constexpr const char *kDefaultPrivateKeyHex = "c5eb01eb457fe6c6f57577c5413b931550a162c71a03ac8d196babbd4e5ce0fd";
constexpr const char *kDefaultPskText = "00112233445566778899aabbccddeeff";
// A request envelope is never larger than this (64 KiB of body and framing).
constexpr qsizetype kMaxRequestEnvelope = 80 * 1024;
// No request body may be larger: refused from its Content-Length, before it is read.
constexpr qint64 kMaxRequestBody = kMaxRequestEnvelope;
// Nor may a request's head (request line and headers) grow past this while it arrives.
constexpr qint64 kMaxRequestHead = 16 * 1024;

// One server of the fleet file.
struct FleetServer {
    QString proto = QStringLiteral("udp");
    QString endpoint; // "<ipv4>:<port>"
    QString profile;  // OpenVPN profile text
    QString city;
    QString isp;
    qint64 rttMs = 20;
    double uptime = 99.5;
};

struct FleetCountry {
    Json info; // code, name, continent, lat, lon, ... as the catalogue shows them
    QList<FleetServer> servers;
};

// The fleet file: countries with their servers, the client's location, the
// quick-connect plan, the version verdict and the session lifetime.
struct Fleet {
    QList<FleetCountry> countries;
    std::optional<Json> client;
    std::optional<Json> quickConnect;
    Json version;
    qint64 sessionTtlSeconds = 3600;

    // Raises std::runtime_error with the reason.
    static Fleet fromJson(const Json &json, const QString &baseDir = {});
    static Fleet load(const QString &path);
    // Two countries on loopback endpoints, for a first start without a file.
    static Fleet builtIn();
    // The server catalogue "/v1/config" answers for a session made at that time.
    Json catalogue(const QString &session, const QDateTime &createdAt) const;
};

// What the next requests should suffer; set through "POST /control".
struct Faults {
    int outerStatus = 0;          // answer with this outer status instead of an envelope
    int delayMs = 0;              // wait before answering
    QString envelope;             // "short", "forged", "oversize"
    QString frame;                // "version", "truncated", "trailing", "status"
    int innerStatus = 0;          // inner status instead of the endpoint's answer
    std::optional<Json> innerBody; // body for innerStatus (JSON; a string is sent as plain text)
    std::optional<Json> block;    // {"status": 403|451, "scope": ...}: a blocked answer
    bool sessionGone = false;     // next-server answers 410 for every session
    QString pathPrefix;           // only inner paths starting with this
    int times = -1;               // how many matching requests; -1: until reset
    bool dropConnection = false;  // close the connection without answering
    // The ping's answer: "ok" and "skip" as given, "via" any text, and the
    // server's clock shifted by this many seconds.
    std::optional<bool> pingOk;
    std::optional<bool> pingSkip;
    std::optional<QString> pingVia;
    qint64 clockOffsetSeconds = 0;

    static Faults fromJson(const Json &json);
};

class StandinServer : public QAbstractHttpServer {
    Q_OBJECT

public:
    StandinServer(Fleet fleet, FleetSecret secret, QObject *parent = nullptr);

    // Listens on 127.0.0.1; port 0 picks a free one. Gives the port, 0 on
    // failure. Every connection passes a gate that refuses a request larger
    // than kMaxRequestBody or a head past kMaxRequestHead (413, 431; 411 for
    // a body without a length) before the HTTP server reads it.
    quint16 listenLoopback(quint16 port);
    // Listens on that address of this network namespace (through the same
    // gate, unless it serves HTTPS).
    quint16 listenOn(const QHostAddress &address, quint16 port);
    // Serves HTTPS with this certificate; call before listening.
    void useTls(const QSslCertificate &certificate, const QSslKey &key);

    void setFaults(Faults faults) { m_faults = std::move(faults); }
    void resetFaults() { m_faults = Faults{}; }
    // Requests to "/plain/v1/..." get the same endpoint answers without the
    // envelope, so the benchmark can weigh what sealing costs.
    // Counters for tests: "requests", "tickets", "usage", "metrics", "plain",
    // "refused" (requests the size gate turned away), per inner path
    // ("paths"), per peer address as the server saw it ("peers"), and the
    // number of connections envelopes came on ("connections").
    Json stats() const;
    // Sessions expire at once (the next next-server answers 410).
    void expireSessions();

protected:
    bool handleRequest(const QHttpServerRequest &request, QTcpSocket *socket) override;
    void missingHandler(const QHttpServerRequest &request, QTcpSocket *socket) override;

private:
    struct Answer {
        int status = 200;
        QByteArray body;
        QByteArray reason = "OK";
    };
    struct Session {
        QDateTime expiresAt;
        QHash<QString, int> cursor; // per country: servers handed out
    };

    void handleEnvelope(const QByteArray &envelope, QTcpSocket *socket);
    void handleControl(const QHttpServerRequest &request, QTcpSocket *socket);
    Answer answerInner(const OpenedEnvelope &request, const QString &peer = QStringLiteral("127.0.0.1"),
                       const Faults &faults = Faults{});
    Answer config();
    Answer nextServer(const QString &session, const QString &country, bool restart);
    bool faultApplies(const QString &path);
    void write(QTcpSocket *socket, int status, const QByteArray &body,
               const QByteArray &contentType = "application/octet-stream", int delayMs = 0);

    Fleet m_fleet;
    FleetSecret m_secret;
    Faults m_faults;
    QHash<QString, Session> m_sessions;
    QMap<QString, int> m_pathCounts;
    QMap<QString, int> m_peerCounts;
    QSet<QPair<QString, quint16>> m_connections;
    int m_requests = 0;
    int m_tickets = 0;
    int m_usage = 0;
    int m_metrics = 0;
    int m_plain = 0;
    int m_refused = 0;
    bool m_tls = false;
};

} // namespace lumaris::standin
