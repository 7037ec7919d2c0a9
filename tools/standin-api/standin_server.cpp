#include "standin_server.h"

#include <lumaris_api/envelope.h>
#include <lumaris_base/errors.h>
#include <lumaris_base/low_delay.h>
#include <lumaris_base/time.h>

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHttpServerRequest>
#include <QRandomGenerator>
#include <QSslServer>
#include <QSslSocket>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QUrlQuery>
#include <QUuid>

#include <algorithm>
#include <functional>
#include <memory>
#include <stdexcept>

namespace lumaris::standin {
namespace {

// A key that is absent and a value that is not a string are treated alike: both give the fallback,
// so callers test for an empty result instead of a type.
QString text(const Json &obj, const char *key, const QString &fallback = {})
{
    auto it = obj.find(key);
    return it != obj.end() && it->is_string() ? QString::fromStdString(it->get<std::string>()) : fallback;
}

QByteArray jsonBody(const Json &j) { return toJsonBytes(j); }

QByteArray errorBody(const QString &error)
{
    Json j = Json::object();
    j["error"] = error.toStdString();
    return toJsonBytes(j);
}

QString defaultProfile(const QString &proto, const QString &endpoint)
{
    const QString host = endpoint.section(QLatin1Char(':'), 0, 0);
    const QString port = endpoint.section(QLatin1Char(':'), 1, 1);
    return QStringLiteral("client\ndev tun\nproto %1\nremote %2 %3\nnobind\npersist-key\npersist-tun\n"
                          "remote-cert-tls server\ncipher AES-256-GCM\nverb 3\n")
        .arg(proto, host, port);
}

// Used for the outer HTTP status line and for the reason inside the sealed frame. A fault can ask
// for any number, so the default keeps the line well formed for codes not in the table.
QByteArray reasonFor(int status)
{
    switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 413: return "Payload Too Large";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    default: return "Status";
    }
}

QString ticketRef()
{
    // Leaves out 0, 1, I, L, O and U, which leaves 30 characters; eight picks follow the fixed
    // prefix.
    static const QString alphabet = QStringLiteral("23456789ABCDEFGHJKMNPQRSTVWXYZ");
    QString out = QStringLiteral("LU-");
    for (int i = 0; i < 8; ++i)
        out += alphabet[QRandomGenerator::global()->bounded(alphabet.size())];
    return out;
}

// What a connection has sent of the request under way.
struct GateState {
    // Kept across reads because a head may arrive in pieces; emptied once the head has been
    // judged.
    QByteArray head;     // the head so far, until its blank line
    qint64 bodyLeft = 0; // body bytes still to come
    // Never goes back to false: one refused request ends the whole connection.
    bool refused = false;
};

// Why a request's head is refused, as an HTTP status; 0 when it may pass.
// `bodyLength` is set to its Content-Length (0 without one).
int judgeHead(const QByteArray &head, qint64 &bodyLength)
{
    bodyLength = 0;
    bool haveLength = false;
    const QList<QByteArray> lines = head.split('\n');
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QByteArray line = lines[i].trimmed();
        const qsizetype colon = line.indexOf(':');
        // Skips lines with no colon or with nothing before it; they cannot carry a length.
        if (colon <= 0)
            continue;
        const QByteArray name = line.left(colon).trimmed().toLower();
        const QByteArray value = line.mid(colon + 1).trimmed();
        if (name == "transfer-encoding")
            return 411; // a body of unknown size is read whole by the server: refused outright
        if (name != "content-length")
            continue;
        // Only plain digits count, so a sign, a space inside or an empty value is refused.
        // toLongLong alone would accept "+5".
        bool ok = !value.isEmpty();
        for (char c : value)
            ok = ok && c >= '0' && c <= '9';
        // Eighteen digits always fit in a qint64, whose largest value has nineteen, so the
        // conversion cannot overflow. Anything longer becomes -1 and is refused below.
        const qint64 length = ok && value.size() <= 18 ? value.toLongLong() : -1;
        // A repeated Content-Length passes when the numbers agree. With 5 and then 7 the gate and
        // the HTTP server could disagree about where the body ends, so that gets 400.
        if (length < 0 || (haveLength && length != bodyLength))
            return 400;
        haveLength = true;
        bodyLength = length;
    }
    // Checked after the loop, so a Transfer-Encoding or a bad length further down is reported
    // before the size. A body of exactly kMaxRequestBody still passes.
    return bodyLength > kMaxRequestBody ? 413 : 0;
}

// Sees each connection's bytes before the HTTP server does (its slot runs
// first) and cuts off a request that is too large: the HTTP server would
// read a whole body into memory before anyone could look at it.
class GatedTcpServer final : public QTcpServer {
public:
    GatedTcpServer(QObject *parent, std::function<void()> onRefused)
        : QTcpServer(parent), m_onRefused(std::move(onRefused))
    {
    }

protected:
    void incomingConnection(qintptr descriptor) override
    {
        auto *socket = new QTcpSocket(this);
        // On failure the socket was never queued and nothing else refers to it, so it is deleted
        // here.
        if (!socket->setSocketDescriptor(descriptor)) {
            delete socket;
            return;
        }
        // An answer goes out in several writes: none waits for the client's
        // delayed ACK of the one before.
        setLowDelay(*socket);
        // Owned by the lambda below, so the state lives as long as the signal connection and goes
        // away with the socket.
        auto state = std::make_shared<GateState>();
        // Qt calls slots in the order they were connected. This must stay ahead of
        // addPendingConnection, after which the HTTP server can take the socket and connect its
        // own slot.
        connect(socket, &QIODevice::readyRead, this, [this, socket, state] { inspect(socket, *state); });
        addPendingConnection(socket);
    }

private:
    // Follows the byte stream as alternating heads and bodies. One read may hold part of a head,
    // or the end of one body and several further requests, so the loop runs until the data is used
    // up.
    void inspect(QTcpSocket *socket, GateState &state)
    {
        if (state.refused) {
            // Later bytes of a refused connection are thrown away here, before the HTTP server's
            // slot can read them.
            socket->readAll();
            return;
        }
        // Peeking leaves the bytes in place for the HTTP server. The count relies on that server
        // taking them before the next signal, since a peek shows again whatever is still unread.
        QByteArray data = socket->peek(socket->bytesAvailable());
        while (!data.isEmpty()) {
            if (state.bodyLeft > 0) {
                // With 10 body bytes due and 25 at hand, 10 are dropped and the other 15 go round
                // the loop as the start of the next head.
                const qint64 taken = std::min<qint64>(state.bodyLeft, data.size());
                state.bodyLeft -= taken;
                data.remove(0, qsizetype(taken));
                continue;
            }
            // The blank line may be split between reads, with up to three of its four bytes
            // already in the head. Stepping back three finds it without searching the whole head
            // again each time.
            const qsizetype searchFrom = std::max<qsizetype>(0, state.head.size() - 3);
            state.head += data;
            data.clear();
            const qsizetype end = state.head.indexOf("\r\n\r\n", searchFrom);
            if (end < 0) {
                // Stops a head that never ends: without this check it would grow for as long as
                // the client keeps sending.
                if (state.head.size() > kMaxRequestHead)
                    return refuse(socket, state, 431);
                return;
            }
            qint64 bodyLength = 0;
            // A head that arrives complete in one read skips the check above, so its length is
            // tested here as well.
            const int status = end > kMaxRequestHead ? 431 : judgeHead(state.head.left(end), bodyLength);
            if (status != 0)
                return refuse(socket, state, status);
            // What follows the head is this request's body, then the next request.
            data = state.head.mid(end + 4);
            // Only after the copy above has taken what follows the head; clearing earlier would
            // lose the body bytes that came along.
            state.head.clear();
            state.bodyLeft = bodyLength;
        }
    }

    // Runs at most once per connection, because inspect returns early when the flag is set.
    // Emptying the socket must happen here, while this slot still runs ahead of the HTTP server's.
    void refuse(QTcpSocket *socket, GateState &state, int status)
    {
        state.refused = true;
        socket->readAll(); // the HTTP server's turn comes next: it finds nothing
        socket->write("HTTP/1.1 " + QByteArray::number(status) + ' ' + reasonFor(status)
                      + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        socket->disconnectFromHost(); // reads no more, closes once the answer is out
        m_onRefused();
    }

    // Lets the owner count refusals without this class knowing the server's type.
    std::function<void()> m_onRefused;
};

} // namespace

// --- fleet -------------------------------------------------------------------

Fleet Fleet::fromJson(const Json &json, const QString &baseDir)
{
    if (!json.is_object())
        throw std::runtime_error("fleet: expected an object");
    Fleet f;
    auto countries = json.find("countries");
    if (countries == json.end() || !countries->is_array() || countries->empty())
        throw std::runtime_error("fleet: \"countries\" must be a non-empty array");
    // One bad country or server rejects the whole fleet, so a fleet that loads has a two-character
    // code and a name for every country.
    for (const Json &c : *countries) {
        if (!c.is_object() || text(c, "code").size() != 2 || text(c, "name").isEmpty())
            throw std::runtime_error("fleet: each country needs \"code\" (2 letters) and \"name\"");
        FleetCountry fc;
        fc.info = Json::object();
        // Copies every key except the server list, so extra fields such as continent or lat reach
        // clients unchanged.
        for (auto it = c.begin(); it != c.end(); ++it)
            if (it.key() != "servers")
                fc.info[it.key()] = it.value();
        // nextServer compares codes exactly, so they are stored in upper case: "de" in the file is
        // served as DE.
        fc.info["code"] = text(c, "code").toUpper().toStdString();
        // The list is optional. A country without servers still appears in the catalogue with a
        // count of 0, and nextServer answers 204 for it.
        if (auto servers = c.find("servers"); servers != c.end() && servers->is_array()) {
            for (const Json &s : *servers) {
                FleetServer fs;
                fs.proto = text(s, "proto", QStringLiteral("udp"));
                fs.endpoint = text(s, "endpoint");
                if (fs.proto != QStringLiteral("udp") && fs.proto != QStringLiteral("tcp"))
                    throw std::runtime_error("fleet: \"proto\" must be udp or tcp");
                if (fs.endpoint.isEmpty())
                    throw std::runtime_error("fleet: each server needs \"endpoint\" (ipv4:port)");
                fs.city = text(s, "city");
                fs.isp = text(s, "isp");
                // An absent or wrongly typed value is not an error; the field keeps the default of
                // FleetServer.
                if (auto r = s.find("rtt_ms"); r != s.end() && r->is_number_integer())
                    fs.rttMs = r->get<qint64>();
                if (auto u = s.find("uptime"); u != s.end() && u->is_number())
                    fs.uptime = u->get<double>();
                fs.profile = text(s, "profile");
                // A file wins over an inline profile. A relative name is resolved against baseDir,
                // while an absolute one is used as it is.
                if (const QString file = text(s, "profile_file"); !file.isEmpty()) {
                    QFile pf(QDir(baseDir).absoluteFilePath(file));
                    if (!pf.open(QIODevice::ReadOnly))
                        throw std::runtime_error("fleet: cannot read " + pf.fileName().toStdString());
                    fs.profile = QString::fromUtf8(pf.readAll());
                }
                // Also catches a profile file that is empty, so no server is handed out without a
                // profile.
                if (fs.profile.isEmpty())
                    fs.profile = defaultProfile(fs.proto, fs.endpoint);
                fc.servers << fs;
            }
        }
        f.countries << fc;
    }
    if (auto c = json.find("client"); c != json.end() && c->is_object())
        f.client = *c;
    if (auto q = json.find("quick_connect"); q != json.end() && q->is_object())
        f.quickConnect = *q;
    // Defaults come first and the fleet's own keys are laid over them one by one: a file that sets
    // only "latest" keeps the other five values.
    f.version = {{"status", "recent"}, {"check_interval_s", 3600}, {"current", "0.1.12"},
                 {"latest", "0.1.12"}, {"tolerated", "0.1.0"}, {"minimum", "0.1.0"}};
    if (auto v = json.find("version"); v != json.end() && v->is_object())
        for (auto it = v->begin(); it != v->end(); ++it)
            f.version[it.key()] = it.value();
    if (auto t = json.find("session_ttl_s"); t != json.end() && t->is_number_integer())
        f.sessionTtlSeconds = t->get<qint64>();
    return f;
}

Fleet Fleet::load(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw std::runtime_error("fleet: cannot read " + path.toStdString());
    try {
        // Relative profile files are looked up beside the fleet file, not in the working
        // directory.
        return fromJson(parseJson(file.readAll()), QFileInfo(path).absolutePath());
    } catch (const lumaris::Error &e) {
        // A parse error is turned into the same exception type and prefix that the checks in
        // fromJson use, so the caller can report both alike.
        throw std::runtime_error("fleet: " + e.toString().toStdString());
    }
}

Fleet Fleet::builtIn()
{
    // Two countries with three servers, all on loopback addresses. They have no profile, so each
    // gets the one from defaultProfile.
    const Json json = Json::parse(R"({
      "countries": [
        {"code": "DE", "name": "Germany", "continent": "EU", "lat": 50.11, "lon": 8.68,
         "servers": [{"proto": "udp", "endpoint": "127.0.0.1:1194", "city": "Frankfurt", "isp": "Loopback"},
                     {"proto": "tcp", "endpoint": "127.0.0.1:1443", "city": "Berlin", "isp": "Loopback"}]},
        {"code": "NL", "name": "Netherlands", "continent": "EU", "lat": 52.37, "lon": 4.9,
         "servers": [{"proto": "udp", "endpoint": "127.0.0.1:1195", "city": "Amsterdam", "isp": "Loopback"}]}
      ],
      "client": {"city": "Testville", "country": "DE", "lat": 52.52, "lon": 13.4},
      "quick_connect": {"order": "q1", "countries": ["DE", "NL"], "per_country": 2}
    })");
    return fromJson(json);
}

// Keys that are missing or of the wrong type are ignored, not refused, so a misspelt or mistyped
// fault does nothing. A document that is not an object gives the default faults.
Faults Faults::fromJson(const Json &json)
{
    Faults f;
    if (!json.is_object())
        return f;
    auto integer = [&](const char *key, int fallback) {
        auto it = json.find(key);
        return it != json.end() && it->is_number_integer() ? it->get<int>() : fallback;
    };
    f.outerStatus = integer("outer_status", 0);
    f.delayMs = integer("delay_ms", 0);
    f.envelope = text(json, "envelope");
    f.frame = text(json, "frame");
    f.innerStatus = integer("inner_status", 0);
    // Takes any JSON value, even null; handleEnvelope decides by its type how it is sent.
    if (auto b = json.find("inner_body"); b != json.end())
        f.innerBody = *b;
    if (auto b = json.find("block"); b != json.end() && b->is_object())
        f.block = *b;
    if (auto g = json.find("session_gone"); g != json.end() && g->is_boolean())
        f.sessionGone = g->get<bool>();
    if (auto d = json.find("drop"); d != json.end() && d->is_boolean())
        f.dropConnection = d->get<bool>();
    // The ping fields stay unset unless given, which lets answerInner tell a value of false from
    // no value at all.
    if (auto o = json.find("ping_ok"); o != json.end() && o->is_boolean())
        f.pingOk = o->get<bool>();
    if (auto k = json.find("ping_skip"); k != json.end() && k->is_boolean())
        f.pingSkip = k->get<bool>();
    if (auto v = json.find("ping_via"); v != json.end() && v->is_string())
        f.pingVia = text(json, "ping_via");
    if (auto c = json.find("clock_offset_s"); c != json.end() && c->is_number_integer())
        f.clockOffsetSeconds = c->get<qint64>();
    f.pathPrefix = text(json, "path");
    // Negative means no limit, 0 means never, and a positive number is used up by faultApplies.
    f.times = integer("times", -1);
    return f;
}

// --- server --------------------------------------------------------------------

StandinServer::StandinServer(Fleet fleet, FleetSecret secret, QObject *parent)
    : QAbstractHttpServer(parent), m_fleet(std::move(fleet)), m_secret(std::move(secret))
{
}

quint16 StandinServer::listenLoopback(quint16 port)
{
    return listenOn(QHostAddress::LocalHost, port);
}

// Returns the port really bound, which matters when 0 was asked for, or 0 on failure.
quint16 StandinServer::listenOn(const QHostAddress &address, quint16 port)
{
    // The size gate reads the plain request; HTTPS (tests of the probe
    // client only) is served by the HTTP server's own TLS listener.
    if (m_tls) {
        const quint16 bound = listen(address, port);
        // The TLS listener is created inside listen, so it can be looked up only afterwards. Low
        // delay is set per socket, when its handshake starts.
        for (QSslServer *listener : findChildren<QSslServer *>())
            connect(listener, &QSslServer::startedEncryptionHandshake, listener,
                    [](QSslSocket *socket) { setLowDelay(*socket); });
        return bound;
    }
    // The callback captures this server, which is also the gate's parent, so the gate does not
    // outlive what it counts into.
    auto *tcp = new GatedTcpServer(this, [this] { ++m_refused; });
    if (!tcp->listen(address, port)) {
        // Not yet bound to the HTTP server, so a failed listener can be removed at once.
        delete tcp;
        return 0;
    }
    // The listener is handed over already listening; from here on the HTTP server takes the
    // sockets that the gate queues.
    bind(tcp);
    return tcp->serverPort();
}

// Takes effect only for a later listenOn, which reads the flag when it chooses the listener.
void StandinServer::useTls(const QSslCertificate &certificate, const QSslKey &key)
{
    m_tls = true;
    sslSetup(certificate, key);
}

Json StandinServer::stats() const
{
    Json paths = Json::object();
    for (auto it = m_pathCounts.cbegin(); it != m_pathCounts.cend(); ++it)
        paths[it.key().toStdString()] = it.value();
    Json peers = Json::object();
    for (auto it = m_peerCounts.cbegin(); it != m_peerCounts.cend(); ++it)
        peers[it.key().toStdString()] = it.value();
    return {{"requests", m_requests}, {"tickets", m_tickets}, {"usage", m_usage},
            {"metrics", m_metrics},   {"plain", m_plain},     {"refused", m_refused},
            {"paths", paths},         {"peers", peers},       {"connections", m_connections.size()}};
}

void StandinServer::expireSessions()
{
    // Moves every expiry one second into the past but keeps the entries, so nextServer answers 410
    // for them while a new config call still works.
    for (auto &s : m_sessions)
        s.expiresAt = QDateTime::currentDateTimeUtc().addSecs(-1);
}

void StandinServer::write(QTcpSocket *socket, int status, const QByteArray &body, const QByteArray &contentType,
                          int delayMs)
{
    QByteArray head = "HTTP/1.1 " + QByteArray::number(status) + ' ' + reasonFor(status) + "\r\n";
    head += "Content-Type: " + contentType + "\r\n";
    head += "Content-Length: " + QByteArray::number(body.size()) + "\r\n\r\n";
    // The client may be gone before a delayed answer is due. The guard turns null when the socket
    // is deleted, and the state check covers a socket that exists but is closing.
    QPointer<QTcpSocket> guard(socket);
    auto send = [guard, data = head + body]() {
        if (guard && guard->state() == QAbstractSocket::ConnectedState)
            guard->write(data);
    };
    // The whole answer was copied into the lambda, so the caller's body may go out of scope. A
    // delay of 0 or less writes at once, before this call returns.
    if (delayMs > 0)
        QTimer::singleShot(delayMs, this, send);
    else
        send();
}

// Has a side effect, so call it once per request: each match uses up one of the remaining times.
bool StandinServer::faultApplies(const QString &path)
{
    if (m_faults.times == 0)
        return false;
    // Tested before the count goes down, so requests on other paths do not use it up. With times 2
    // and the path /v1/c/, a ping in between leaves the count at 2.
    if (!m_faults.pathPrefix.isEmpty() && !path.startsWith(m_faults.pathPrefix))
        return false;
    if (m_faults.times > 0)
        --m_faults.times;
    return true;
}

bool StandinServer::handleRequest(const QHttpServerRequest &request, QTcpSocket *socket)
{
    const QString path = request.url().path();
    // Any other method on this path falls through to the end. Returning false there makes Qt call
    // missingHandler, which answers 404.
    if (request.method() == QHttpServerRequest::Method::Post && path == QStringLiteral("/1/x")) {
        handleEnvelope(request.body(), socket);
        return true;
    }
    if (path.startsWith(QStringLiteral("/control"))) {
        handleControl(request, socket);
        return true;
    }
    if (request.method() == QHttpServerRequest::Method::Get && path.startsWith(QStringLiteral("/plain/v1/"))) {
        ++m_plain;
        // Only method and path are filled in, since a plain request brings no keys and its answer
        // is not sealed. It gets no faults and no peer address.
        OpenedEnvelope inner;
        inner.method = QStringLiteral("GET");
        // Cuts off the six characters of "/plain": /plain/v1/ping becomes /v1/ping.
        inner.path = path.mid(6);
        const Answer a = answerInner(inner);
        write(socket, a.status, a.body, "application/json");
        return true;
    }
    return false;
}

void StandinServer::missingHandler(const QHttpServerRequest &, QTcpSocket *socket)
{
    write(socket, 404, errorBody(QStringLiteral("not found")), "application/json");
}

void StandinServer::handleControl(const QHttpServerRequest &request, QTcpSocket *socket)
{
    const QString path = request.url().path();
    // Comes before the method check, so the counters can be read with a GET; every other control
    // path needs POST.
    if (path == QStringLiteral("/control/stats")) {
        write(socket, 200, jsonBody(stats()), "application/json");
        return;
    }
    if (request.method() != QHttpServerRequest::Method::Post) {
        write(socket, 405, errorBody(QStringLiteral("POST only")), "application/json");
        return;
    }
    if (path == QStringLiteral("/control/reset")) {
        resetFaults();
    } else if (path == QStringLiteral("/control/expire")) {
        expireSessions();
    } else if (path == QStringLiteral("/control")) {
        try {
            // The body is parsed before setFaults is called, so bad JSON leaves the faults in
            // force as they were. A valid body replaces the whole set and is not merged into it.
            setFaults(Faults::fromJson(parseJson(request.body())));
        } catch (const lumaris::Error &e) {
            write(socket, 400, errorBody(e.toString()), "application/json");
            return;
        }
    } else {
        write(socket, 404, errorBody(QStringLiteral("not found")), "application/json");
        return;
    }
    write(socket, 200, "{\"ok\":true}", "application/json");
}

void StandinServer::handleEnvelope(const QByteArray &envelope, QTcpSocket *socket)
{
    // Counted before any check, so requests answered 413 or 400 are included; the path counts
    // below cover opened envelopes only.
    ++m_requests;
    // The peer as this server saw it, an IPv4-mapped address unmapped.
    QHostAddress peerAddress = socket->peerAddress();
    bool mapped = false;
    const quint32 v4 = peerAddress.toIPv4Address(&mapped);
    if (mapped)
        peerAddress = QHostAddress(v4);
    const QString peer = peerAddress.toString();
    m_peerCounts[peer] += 1;
    // Address and port together tell connections apart, so several requests on one kept-open
    // connection give the same pair.
    m_connections.insert({peer, socket->peerPort()});
    if (envelope.size() > kMaxRequestEnvelope) {
        write(socket, 413, {});
        return;
    }
    OpenedEnvelope request;
    try {
        request = openEnvelope(envelope, m_secret);
    } catch (const EnvelopeRefused &) {
        // Without an opened request there is no exporter secret to seal with, so this refusal can
        // only be a bare HTTP status. The reason is not passed on.
        write(socket, 400, {});
        return;
    }
    const QString innerPath = request.path.section(QLatin1Char('?'), 0, 0);
    m_pathCounts[innerPath] += 1;

    // Evaluated once and kept, because the call uses up the fault's count.
    const bool faulty = faultApplies(innerPath);
    // A copy, so the steps below need no further test: when no fault applies, the default values
    // let the request through to the normal answer.
    const Faults f = faulty ? m_faults : Faults{};
    if (f.dropConnection) {
        socket->abort();
        return;
    }
    // The faults from here to the oversize one answer without a seal, as something between client
    // and server might, so the client never gets a valid envelope.
    if (f.outerStatus) {
        write(socket, f.outerStatus, "<html>rejected</html>", "text/html", f.delayMs);
        return;
    }
    if (f.envelope == QStringLiteral("short")) {
        // Too short to be an answer: after the 32 salt bytes only 8 are left, fewer than the 16 of
        // a GCM tag.
        write(socket, 200, QByteArray(40, 'x'), "application/octet-stream", f.delayMs);
        return;
    }
    if (f.envelope == QStringLiteral("forged")) {
        // Long enough to pass a length check, with 64 bytes after the salt, but random, so opening
        // it fails at authentication.
        QByteArray junk(96, '\0');
        for (auto &c : junk)
            c = char(QRandomGenerator::global()->bounded(256));
        write(socket, 200, junk, "application/octet-stream", f.delayMs);
        return;
    }
    if (f.envelope == QStringLiteral("oversize")) {
        // One MiB over the largest response envelope, to reach the client's size limit.
        write(socket, 200, QByteArray(api::kMaxResponseEnvelope + 1024 * 1024, 'x'), "application/octet-stream",
              f.delayMs);
        return;
    }

    Answer a;
    // The first match wins: a block, then a fixed inner status, then the gone session, then the
    // real answer. Whichever it is, the result is sealed below like any normal answer.
    if (f.block) {
        a.status = int(f.block->value("status", 403));
        Json body = {{"error", "blocked"}};
        if (auto scope = f.block->find("scope"); scope != f.block->end())
            body["scope"] = *scope;
        a.body = toJsonBytes(body);
    } else if (f.innerStatus) {
        a.status = f.innerStatus;
        // A string is sent as its raw bytes, which allows a body that is not JSON; any other value
        // is serialised. With no body set, the answer is empty.
        if (f.innerBody)
            a.body = f.innerBody->is_string() ? QByteArray::fromStdString(f.innerBody->get<std::string>())
                                              : toJsonBytes(*f.innerBody);
    } else if (f.sessionGone && innerPath.startsWith(QStringLiteral("/v1/c/"))) {
        a.status = 410;
        a.body = errorBody(QStringLiteral("session gone"));
    } else {
        a = answerInner(request, peer, f);
    }
    a.reason = reasonFor(a.status);

    QByteArray frame = api::encodeResponseFrame(a.status, a.reason, a.body);
    // These faults damage the frame before it is sealed, so the envelope opens correctly and only
    // the client's frame parser meets the error.
    if (f.frame == QStringLiteral("version"))
        frame = api::encodeResponseFrame(a.status, a.reason, a.body, 2);
    else if (f.frame == QStringLiteral("truncated"))
        frame.chop(1);
    else if (f.frame == QStringLiteral("trailing"))
        frame.append('\0');
    else if (f.frame == QStringLiteral("status"))
        frame = api::encodeResponseFrame(99, a.reason, a.body);
    // The outer status is 200 even for an inner 404 or 410; the real status is visible only inside
    // the seal.
    write(socket, 200, sealAnswer(request, frame), "application/octet-stream", f.delayMs);
}

StandinServer::Answer StandinServer::answerInner(const OpenedEnvelope &request, const QString &peer,
                                                 const Faults &faults)
{
    const QString path = request.path.section(QLatin1Char('?'), 0, 0);
    // Takes everything after the first question mark; a path without one gives an empty query.
    const QUrlQuery query(request.path.section(QLatin1Char('?'), 1));
    const bool get = request.method == QStringLiteral("GET");
    const bool post = request.method == QStringLiteral("POST");

    if (get && path == QStringLiteral("/v1/ping")) {
        // The fault values shape the ping from inside: the clock offset shifts "t", so -60 makes
        // the server look a minute slow.
        Json j = {{"ok", faults.pingOk.value_or(true)},
                  {"v", "standin-1"},
                  {"t", QDateTime::currentSecsSinceEpoch() + faults.clockOffsetSeconds},
                  {"via", faults.pingVia.value_or(QStringLiteral("direct")).toStdString()},
                  {"ip", peer.toStdString()}};
        if (faults.pingSkip)
            j["skip"] = *faults.pingSkip;
        return {200, toJsonBytes(j)};
    }
    if (get && path == QStringLiteral("/v1/config"))
        return config();
    if (get && path == QStringLiteral("/v1/client/version"))
        return {200, toJsonBytes(m_fleet.version)};
    if (get && path.startsWith(QStringLiteral("/v1/c/"))) {
        // The prefix /v1/c/ is six characters long, so /v1/c/abc/DE leaves abc and DE. Any other
        // number of parts, such as a trailing slash adds, gives 404.
        const QStringList parts = path.mid(6).split(QLatin1Char('/'));
        if (parts.size() != 2)
            return {404, errorBody(QStringLiteral("not found"))};
        return nextServer(parts[0], parts[1], query.queryItemValue(QStringLiteral("restart")) == QStringLiteral("1"));
    }
    if (post && (path == QStringLiteral("/v1/tickets") || path == QStringLiteral("/v1/usage")
                 || path == QStringLiteral("/v1/metrics"))) {
        // The three uploads share this check; each then tests its own fields, and its counter
        // rises only once they pass.
        Json body;
        try {
            body = parseJson(request.body);
        } catch (const lumaris::Error &) {
            return {400, errorBody(QStringLiteral("invalid JSON"))};
        }
        if (!body.is_object())
            return {400, errorBody(QStringLiteral("expected object"))};
        if (path == QStringLiteral("/v1/tickets")) {
            if (text(body, "subject").isEmpty() || text(body, "message").isEmpty())
                return {400, toJsonBytes(Json{{"error", "invalid"}, {"field", "message"}})};
            ++m_tickets;
            return {201, toJsonBytes(Json{{"ticket", ticketRef().toStdString()},
                                         {"created_at", toIso8601(Instant::systemNow()).toStdString()}})};
        }
        if (path == QStringLiteral("/v1/usage")) {
            auto days = body.find("days");
            // An empty list is refused because the answer returns its last element as "today", and
            // there would be none.
            if (days == body.end() || !days->is_array() || days->empty())
                return {400, errorBody(QStringLiteral("days missing"))};
            ++m_usage;
            return {200, toJsonBytes(Json{{"mode", "metered"}, {"metered", true}, {"tracked", true},
                                         {"today", days->back()}, {"exhausted", Json::array()}})};
        }
        auto events = body.find("events");
        // Unlike the days above, an empty list is accepted here; it is answered with 0 accepted.
        if (events == body.end() || !events->is_array())
            return {400, errorBody(QStringLiteral("events missing"))};
        ++m_metrics;
        return {200, toJsonBytes(Json{{"accepted", events->size()}, {"rejected", 0}})};
    }
    // Reached for an unknown path and also for a known path with the wrong method.
    return {404, errorBody(QStringLiteral("not found"))};
}

// Lists countries with their counts only; the servers themselves are handed out one at a time by
// nextServer. For the built-in fleet DE has 2 servers, 1 tcp and 1 udp, NL has 1, and server_count
// is 3.
Json Fleet::catalogue(const QString &session, const QDateTime &createdAt) const
{
    Json list = Json::array();
    qint64 total = 0;
    for (const auto &c : countries) {
        // A copy, so the counts added below do not end up in the fleet's own data.
        Json info = c.info;
        qint64 tcp = 0, udp = 0;
        for (const auto &s : c.servers)
            (s.proto == QStringLiteral("tcp") ? tcp : udp) += 1;
        info["servers"] = c.servers.size();
        info["tcp"] = tcp;
        info["udp"] = udp;
        total += c.servers.size();
        list.push_back(info);
    }
    Json j = {{"format_version", 2},
              {"session", session.toStdString()},
              {"data_version", 1},
              {"created_at", toIso8601(Instant::fromDateTime(createdAt)).toStdString()},
              {"expires_at", toIso8601(Instant::fromDateTime(createdAt.addSecs(sessionTtlSeconds))).toStdString()},
              {"server_count", total},
              {"countries", list}};
    if (client)
        j["client"] = *client;
    if (quickConnect)
        j["quick_connect"] = *quickConnect;
    return j;
}

StandinServer::Answer StandinServer::config()
{
    const QString session = QUuid::createUuid().toString(QUuid::WithoutBraces).toLower();
    // One reading of the clock serves both the stored session and the catalogue, so the expiry the
    // client is told is the one nextServer enforces.
    const QDateTime now = QDateTime::currentDateTimeUtc();
    m_sessions.insert(session, Session{now.addSecs(m_fleet.sessionTtlSeconds), {}});
    return {200, toJsonBytes(m_fleet.catalogue(session, now))};
}

StandinServer::Answer StandinServer::nextServer(const QString &sessionId, const QString &countryCode, bool restart)
{
    auto it = m_sessions.find(sessionId);
    // An unknown session and an expired one get the same 410, and a session is already gone at the
    // exact moment of its expiry.
    if (it == m_sessions.end() || it->expiresAt <= QDateTime::currentDateTimeUtc())
        return {410, errorBody(QStringLiteral("session gone"))};
    const FleetCountry *country = nullptr;
    // Goes through the whole list, so if a code occurs twice the last entry counts. The match is
    // exact, and "de" in the path finds nothing.
    for (const auto &c : m_fleet.countries)
        if (QString::fromStdString(c.info.value("code", "")) == countryCode)
            country = &c;
    if (!country)
        return {404, errorBody(QStringLiteral("unknown country"))};
    // A reference into the session, so the increment below is remembered for the next call. Each
    // country has its own place, which starts at 0 on first use.
    int &cursor = it->cursor[countryCode];
    if (restart)
        cursor = 0;
    // The list is used up. The cursor stays at the end, so further calls also get 204 until one
    // comes with restart=1.
    if (cursor >= country->servers.size())
        return {204, {}};
    // The cursor is raised after the pick, so below it equals the attempt number counted from 1.
    // For DE in the built-in fleet the first call reports attempt 1 with 1 remaining, the second
    // attempt 2 with 0, and the third gets 204.
    const FleetServer &s = country->servers[cursor++];
    Json info = country->info;
    info["servers"] = country->servers.size();
    const QByteArray hash =
        QCryptographicHash::hash((s.proto + QStringLiteral("://") + s.endpoint).toUtf8(), QCryptographicHash::Sha256)
            .toHex();
    Json server = {{"hash", hash.toStdString()}, {"proto", s.proto.toStdString()}, {"endpoint", s.endpoint.toStdString()},
                   {"rtt_ms", s.rttMs}, {"uptime", s.uptime}};
    // City and isp are left out when empty, so the client sees a missing key and not an empty
    // string.
    if (!s.city.isEmpty())
        server["city"] = s.city.toStdString();
    if (!s.isp.isEmpty())
        server["isp"] = s.isp.toStdString();
    const qint64 total = country->servers.size();
    Json j = {{"profile", s.profile.toStdString()},
              {"session", sessionId.toStdString()},
              {"country", info},
              {"server", server},
              {"progress", {{"attempt", cursor}, {"total", total}, {"remaining", total - cursor}}}};
    return {200, toJsonBytes(j)};
}

} // namespace lumaris::standin
