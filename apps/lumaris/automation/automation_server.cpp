/*
 * Serves one HTTP request and one answer per connection. A descriptor taken from the listener goes
 * through accept, which checks the peer and reads the request, then serve, which applies the
 * admission checks, then route and, for POST /action, runAction; send writes the answer and starts
 * the closing. Handlers report bad input by throwing, and route turns the exceptions into status
 * codes. Connections share two counters, one for open and one for closing sockets, which go down
 * when a socket is destroyed. Code that runs after a wait uses the target or guarded pointers,
 * since the server itself may be gone by then.
 */
#include "automation_server.h"

#include "connection_file.h"

#include <lumaris_base/async.h>
#include <lumaris_base/log.h>
#include <lumaris_base/socket_owner.h>

#include <QCoreApplication>
#include <QRandomGenerator>
#include <QUrl>
#include <QUrlQuery>

#include <openssl/crypto.h>

#include <cmath>
#include <limits>

#include <unistd.h>

namespace lumaris::app {
namespace {

const Logger kAutomationServerLog(QStringLiteral("app.automation"));

constexpr int kDefaultTail = 100;
constexpr qint64 kDefaultWaitSeconds = 120;
constexpr qint64 kMaxWaitSeconds = 900;
// Must stay a multiple of 4, because newToken fills the buffer in 32-bit words.
constexpr qsizetype kTokenBytes = 32;

const QByteArray kJsonType = QByteArrayLiteral("application/json; charset=utf-8");

// A status without a case here gets the 500 phrase, so a new status code needs its own line.
QByteArray reasonPhrase(int status)
{
    switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 411: return "Length Required";
    case 413: return "Content Too Large";
    case 431: return "Request Header Fields Too Large";
    case 503: return "Service Unavailable";
    default: return "Internal Server Error";
    }
}

QByteArray newToken()
{
    // The buffer may start uninitialized because generate overwrites all of it: 32 bytes are 8
    // words. The hex form is 64 characters and can go into a header as it is.
    QByteArray bytes(kTokenBytes, Qt::Uninitialized);
    QRandomGenerator::system()->generate(reinterpret_cast<quint32 *>(bytes.data()),
                                         reinterpret_cast<quint32 *>(bytes.data() + bytes.size()));
    return bytes.toHex();
}

// The sizes are compared first because CRYPTO_memcmp reads the same number of bytes from both
// sides. Its running time does not depend on where the first difference lies, so the answer time
// does not tell how much of a guess was right.
bool sameSecret(const QByteArray &a, const QByteArray &b)
{
    return a.size() == b.size() && CRYPTO_memcmp(a.constData(), b.constData(), size_t(a.size())) == 0;
}

// The text an argument error names a JSON value by: a string as it is,
// anything else in its JSON form ("null").
QString valueText(const Json &value)
{
    return value.is_string() ? jsonString(value) : toJsonText(value);
}

// The result points into the object and is valid only as long as that object lives unchanged. A
// member that is present but null gives a non-null pointer, so callers test the value's type as
// well.
const Json *member(const Json &object, const char *name)
{
    const auto it = object.find(name);
    return it == object.end() ? nullptr : &*it;
}

// A member that must be absent, null or a text.
std::optional<QString> optionalText(const Json &object, const char *name, const QString &error)
{
    const Json *value = member(object, name);
    if (!value || value->is_null())
        return std::nullopt;
    if (!value->is_string())
        throw ArgumentError(QString::fromLatin1(name), error);
    return jsonString(*value);
}

// Missing and null both give nullopt, while false gives an optional that holds false; callers must
// test the optional itself and not only its value.
std::optional<bool> optionalBool(const Json &object, const char *name, const QString &error)
{
    const Json *value = member(object, name);
    if (!value || value->is_null())
        return std::nullopt;
    if (!value->is_boolean())
        throw ArgumentError(QString::fromLatin1(name), error);
    return value->get<bool>();
}

// Null is rejected just like a missing member, but an empty string passes.
QString requiredText(const Json &object, const char *name, const QString &error)
{
    const Json *value = member(object, name);
    if (!value || !value->is_string())
        throw ArgumentError(QString::fromLatin1(name), error);
    return jsonString(*value);
}

// "timeout_s": a whole number from 1 to 900, else 120.
qint64 waitSeconds(const Json &body)
{
    const Json *value = member(body, "timeout_s");
    if (!value || !value->is_number())
        return kDefaultWaitSeconds;
    // Read as a double so that 30.0 counts as 30. Values outside the rule are replaced and not
    // clamped: 30.5, 0 and 901 all give 120. The range is checked before the cast, so the
    // conversion cannot overflow.
    const double seconds = value->get<double>();
    if (std::floor(seconds) != seconds || seconds < 1 || seconds > kMaxWaitSeconds)
        return kDefaultWaitSeconds;
    return qint64(seconds);
}

// Set on a connection once its one answer is written.
constexpr char kAnswered[] = "lumarisAnswered";
// A socket without the property yields an invalid QVariant, which reads as false, so new
// connections need no setup.
bool isAnswered(const QObject &socket) { return socket.property(kAnswered).toBool(); }

Json okWith(const char *name, Json value)
{
    Json out{{"ok", true}};
    out[name] = std::move(value);
    return out;
}

} // namespace

std::unique_ptr<AutomationServer> AutomationServer::start(AutomationTarget &target, QString mode, Options options)
{
    // The constructor is private, so std::make_unique could not call it.
    std::unique_ptr<AutomationServer> server(new AutomationServer(target, std::move(mode), std::move(options)));
    if (!server->m_server.listen(QHostAddress(QHostAddress::LocalHost), server->m_options.port))
        throw AutomationBindError(server->m_server.errorString());
    // The file comes after listen because url() needs the bound port, which is not known before
    // when the option is 0. If the write fails, the port is released before the error goes on to
    // the caller.
    try {
        writeConnectionFile(server->m_folder, AutomationConnection{server->url(), QString::fromLatin1(server->m_token),
                                                                   QCoreApplication::applicationPid(),
                                                                   server->m_options.version});
    } catch (...) {
        server->m_server.close();
        throw;
    }
    // Set only after the write succeeded, so that the destructor does not remove a connection file
    // this object did not write.
    server->m_fileWritten = true;
    kAutomationServerLog.info(QStringLiteral("automation server listening on 127.0.0.1:%1").arg(server->port()));
    return server;
}

// The initializers build on each other in the order of the member declarations: m_clock and
// m_folder read m_options, and m_refusals reads m_clock. Reordering the members in the header
// would make them read objects that are not constructed yet.
AutomationServer::AutomationServer(AutomationTarget &target, QString mode, Options options)
    : m_target(&target),
      m_mode(std::move(mode)),
      m_options(std::move(options)),
      m_clock(m_options.clock ? m_options.clock : &systemClock()),
      m_folder(m_options.folder ? *m_options.folder : automationFolder()),
      m_token(newToken()),
      m_refusals(kRefusalLogWindow, *m_clock)
{
    // One notification hands over what waits; refused peers cost one lookup
    // in the kernel each, so a turn of the event loop stays short however
    // many connect.
    m_server.setMaxPendingConnections(64);
    connect(&m_server, &QTcpServer::newConnection, this, &AutomationServer::takeConnections);
    connect(&m_server, &QTcpServer::acceptError, this, [this](QAbstractSocket::SocketError) {
        // Closing here ends only the listening; connections already accepted are left to finish.
        kAutomationServerLog.severe(QStringLiteral("server stopped: %1").arg(m_server.errorString()));
        m_server.close();
    });
}

AutomationServer::~AutomationServer()
{
    m_server.close();
    if (m_fileWritten)
        removeConnectionFile(m_folder);
}

// Asks the listener and not m_options.port, because an option of 0 lets the system choose the
// port.
quint16 AutomationServer::port() const { return m_server.serverPort(); }

QString AutomationServer::url() const { return QStringLiteral("http://127.0.0.1:%1").arg(port()); }

QString AutomationServer::connectionFile() const
{
    return m_folder + QLatin1Char('/') + QString::fromLatin1(AutomationConnection::kFileName);
}

void AutomationServer::takeConnections()
{
    // Runs until takeDescriptor gives a negative value, since a single newConnection may stand for
    // several waiting connections.
    for (qintptr descriptor = m_server.takeDescriptor(); descriptor >= 0; descriptor = m_server.takeDescriptor())
        accept(descriptor);
}

void AutomationServer::accept(qintptr descriptor)
{
    // 1. This machine's loopback, and this user's own programs only: asked
    // of the kernel for this one socket before anything else is done.
    const auto ends = connectionEnds(descriptor);
    // Stays empty when the ends cannot be read, when the peer is not on loopback or when its
    // socket is not found; all three are refused like a foreign user.
    const auto peerFacts = ends && ends->peer.address.isLoopback() ? peerSocket(ends->local, ends->peer) : std::nullopt;
    // No StreamSocket owns the descriptor yet, so this branch has to close it itself.
    if (!peerFacts || peerFacts->uid != ::geteuid()) {
        ::close(int(descriptor));
        // Peers without a known uid share one key, the largest 64-bit value, which no 32-bit uid
        // can equal. Their refusals are therefore throttled together and apart from those of known
        // users.
        const quint64 key = peerFacts ? peerFacts->uid : std::numeric_limits<quint64>::max();
        const QString who = ends ? QStringLiteral("%1:%2").arg(ends->peer.address.toString()).arg(ends->peer.port) : QStringLiteral("?");
        const QString user = peerFacts ? QStringLiteral("uid %1").arg(peerFacts->uid) : QStringLiteral("unknown user");
        m_refusals.note(key, [who, user](int count) {
            kAutomationServerLog.warning(QStringLiteral("automation peer refused: %1 (%2, %3 connection(s))").arg(who, user).arg(count));
        });
        return;
    }
    auto *socket = new StreamSocket(descriptor, this);
    // The counters below go down on destroyed, so this deletion is what frees a connection's
    // place.
    connect(socket, &StreamSocket::disconnected, socket, &QObject::deleteLater);
    // With 16 connections open the next one gets a 503 without its request being read. It never
    // enters m_open, but send counts it in m_closing, which is why that limit is tested first.
    if (*m_open >= kMaxConnections) {
        // Answered, and closed without a reset once the client is done
        // sending; beyond what may wait for that, dropped.
        if (*m_closing >= kMaxClosing) {
            socket->abort();
            return;
        }
        send(socket, jsonReply(Json{{"error", "too many connections"}}, 503));
        return;
    }
    // Counts from here until the socket is destroyed, so an answered connection that still waits
    // for its client holds its place.
    ++*m_open;
    // The handler holds the shared counter and not this, because a socket may be destroyed when
    // the server's members are already gone.
    connect(socket, &QObject::destroyed, socket, [open = m_open] { --*open; });

    // 2. One request, read within its limits and its time.
    auto reader = std::make_shared<HttpRequestReader>();
    // Turns null when the socket is deleted; the callbacks below may run later than that and test
    // it first.
    QPointer<StreamSocket> peer(socket);
    // Limits only the reading of the request. Once the reader is complete or has failed, the timer
    // is cancelled, so a long action is not cut off after ten seconds.
    auto deadline = std::make_shared<TimerHandle>(m_clock->schedule(kRequestLimit, [this, peer, reader] {
        if (peer && reader->state() == HttpRequestReader::State::reading)
            send(peer, jsonReply(Json{{"error", "request timeout"}}, 408));
    }));
    // However the connection ends, its timer goes with it.
    connect(socket, &QObject::destroyed, socket, [deadline] { deadline->cancel(); });
    // Runs on each new data, at the end of the client's stream and once directly. The test of the
    // reader's state ensures that a finished request is served only once.
    auto readMore = [this, peer, reader, deadline] {
        // Nothing more is read once an answer went out (a time-out).
        if (!peer || isAnswered(*peer) || reader->state() != HttpRequestReader::State::reading)
            return;
        char chunk[8192];
        // Stops as soon as the reader has left the reading state; bytes after a complete request
        // are not taken as a second one.
        while (peer->bytesAvailable() > 0 && reader->state() == HttpRequestReader::State::reading) {
            const qint64 n = peer->read(chunk, sizeof chunk);
            if (n <= 0)
                break;
            reader->feed(QByteArrayView(chunk, n));
        }
        // The reader's result is looked at before the end of the stream: a client that sends its
        // whole request and then closes its sending side still gets its answer.
        if (reader->state() == HttpRequestReader::State::failed) {
            deadline->cancel();
            send(peer, jsonReply(Json{{"error", reader->refusal()->message.toStdString()}}, reader->refusal()->status));
        } else if (reader->state() == HttpRequestReader::State::complete) {
            deadline->cancel();
            spawn(serve(peer, reader->request()), kAutomationServerLog, QStringLiteral("automation request"));
        } else if (peer->peerEnded()) {
            // The client ended its side before its request was complete:
            // nobody to answer.
            deadline->cancel();
            peer->abort();
        }
    };
    connect(socket, &QIODevice::readyRead, this, readMore);
    connect(socket, &QIODevice::readChannelFinished, this, readMore);
    // Handles bytes that came in before readyRead was connected, for which no further signal need
    // come.
    readMore();
}

// The checks run from the address of the request to its secret, and the first that fails decides
// the answer. The health exemption compares the path undecoded, while route decodes it, so an
// encoded spelling of /health still needs the token.
std::optional<AdmissionRefusal> admissionRefusal(const IncomingRequest &request, quint16 port, const QByteArray &token)
{
    // 3. Only requests addressed to this server: a name that a web page
    // rebinds to 127.0.0.1 does not pass.
    const QList<QByteArray> hosts = request.headerValues("host");
    const QByteArray ownPort = QByteArray::number(port);
    // Exactly one Host header with the port is required. On port 18181, "LocalHost:18181" passes,
    // while "localhost" alone or two Host headers get a 403.
    if (hosts.size() != 1
        || (hosts.first().toLower() != "127.0.0.1:" + ownPort && hosts.first().toLower() != "localhost:" + ownPort))
        return AdmissionRefusal{403, "forbidden: unexpected Host"};
    // 4. Browsers name where a request comes from; scripts do not.
    if (request.hasHeader("origin") || request.hasHeader("sec-fetch-site"))
        return AdmissionRefusal{403, "forbidden: browser requests are not accepted"};
    // 5. The token, from the header only, on every route but the health check.
    if (request.method == "GET" && request.path == "/health")
        return std::nullopt;
    const QList<QByteArray> authorizations = request.headerValues("authorization");
    const QByteArray scheme = QByteArrayLiteral("bearer ");
    // The length test comes first because first(7) and sliced(7) need that many characters. For
    // "Bearer abc" the scheme is compared without regard to case, then "abc" exactly. More than
    // one Authorization header is refused, so there is no question which one counts.
    const bool authorized = authorizations.size() == 1 && authorizations.first().size() > scheme.size()
        && authorizations.first().first(scheme.size()).toLower() == scheme
        && sameSecret(authorizations.first().sliced(scheme.size()).trimmed(), token);
    if (!authorized)
        return AdmissionRefusal{401, "unauthorized", true};
    return std::nullopt;
}

int logTail(const QByteArray &query)
{
    const QUrlQuery parameters(QString::fromUtf8(query));
    if (!parameters.hasQueryItem(QStringLiteral("tail")))
        return kDefaultTail;
    bool ok = false;
    const qlonglong tail = parameters.queryItemValue(QStringLiteral("tail"), QUrl::FullyDecoded).toLongLong(&ok);
    if (!ok)
        return kDefaultTail;
    if (tail < 0)
        throw ArgumentError(QStringLiteral("tail"), QStringLiteral("tail must not be negative"), tail);
    // A number above the int range is cut to it: 3000000000 becomes 2147483647. One too large even
    // for 64 bits fails to parse above and gives the default of 100.
    return int(std::min<qlonglong>(tail, std::numeric_limits<int>::max()));
}

std::optional<AutomationServer::Reply> AutomationServer::refusal(const IncomingRequest &request) const
{
    const std::optional<AdmissionRefusal> refused = admissionRefusal(request, port(), m_token);
    if (!refused)
        return std::nullopt;
    // jsonReply sets only status, type and body, so the challenge flag is carried over by hand;
    // send needs it for the WWW-Authenticate header.
    Reply reply = jsonReply(Json{{"error", refused->error.toStdString()}}, refused->status);
    reply.challenge = refused->challenge;
    return reply;
}

// Both parameters are taken by value so that they live in the coroutine's frame across the wait; a
// reference could dangle once the caller returns.
QCoro::Task<> AutomationServer::serve(QPointer<StreamSocket> socket, IncomingRequest request)
{
    if (const std::optional<Reply> refused = refusal(request)) {
        send(socket, *refused);
        co_return;
    }
    // Tasks are named before they are awaited (docs/coroutines.md).
    QCoro::Task<Reply> routing = route(std::move(request));
    const Reply reply = co_await std::move(routing);
    // The peer may have gone (and the server with its sockets) while the
    // answer was made; one that only ended its side still gets it.
    if (socket)
        send(socket, reply);
}

QCoro::Task<AutomationServer::Reply> AutomationServer::route(IncomingRequest request)
{
    // The target outlives the server; this object may not outlive a wait.
    AutomationTarget &target = *m_target;
    const QString method = QString::fromLatin1(request.method);
    const QString path = QUrl::fromPercentEncoding(request.path);
    // Handlers throw and the clauses below choose the status: malformed or wrong arguments give
    // 400, a state conflict 409, anything else 500 with a log entry. The clause for std::exception
    // must stay last, or it would take the others' errors.
    try {
        if (method == QLatin1String("GET") && path == QLatin1String("/health"))
            co_return jsonReply(Json{{"ok", true}, {"version", m_options.version.toStdString()}, {"mode", m_mode.toStdString()}});
        if (method == QLatin1String("GET") && path == QLatin1String("/state"))
            co_return jsonReply(target.state());
        if (method == QLatin1String("GET") && path == QLatin1String("/logs")) {
            const int tail = logTail(request.query);
            const QStringList lines = target.logLines();
            Json out = Json::array();
            // The start is kept at 0 or above: 30 lines with a tail of 100 start at 0, 250 lines
            // at 150. A tail of 0 starts at the end and gives an empty list.
            for (qsizetype i = std::max<qsizetype>(0, lines.size() - tail); i < lines.size(); ++i)
                out.push_back(toJson(lines[i]));
            co_return jsonReply(Json{{"lines", std::move(out)}});
        }
        if (method == QLatin1String("POST") && path == QLatin1String("/action")) {
            QCoro::Task<Json> running = runAction(parseJson(request.body));
            Json answer = co_await std::move(running);
            co_return jsonReply(answer);
        }
        if (method == QLatin1String("GET") && path == QLatin1String("/reports"))
            co_return jsonReply(Json{{"reports", target.reports()}});
        if (method == QLatin1String("GET") && path == QLatin1String("/metrics"))
            co_return jsonReply(target.metrics());
        if (method == QLatin1String("GET") && path == QLatin1String("/debug")) {
            // Answered with status 200 and an error member, whereas the debug actions raise
            // StateError, which becomes a 409.
            if (!target.hasDebugTools())
                co_return jsonReply(Json{{"error", "debug tools not in this build"}});
            co_return jsonReply(target.describeDebug());
        }
        if (method == QLatin1String("GET") && path == QLatin1String("/screenshot")) {
            const std::optional<QByteArray> png = target.screenshot();
            if (!png)
                co_return jsonReply(Json{{"error", "nothing rendered yet"}}, 404);
            co_return Reply{200, QByteArrayLiteral("image/png"), *png};
        }
        co_return jsonReply(Json{{"error", QStringLiteral("unknown route %1 %2").arg(method, path).toStdString()}}, 404);
    } catch (const FormatError &e) {
        co_return jsonReply(Json{{"error", (QStringLiteral("bad request: ") + e.message()).toStdString()}}, 400);
    } catch (const ArgumentError &e) {
        co_return jsonReply(Json{{"error", (QStringLiteral("bad request: ") + e.message()).toStdString()}}, 400);
    } catch (const StateError &e) {
        co_return jsonReply(Json{{"error", (QStringLiteral("conflict: ") + e.message()).toStdString()}}, 409);
    } catch (const std::exception &e) {
        kAutomationServerLog.severe(QStringLiteral("action failed: %1").arg(describeError(e)), e);
        co_return jsonReply(Json{{"error", describeError(e).toStdString()}}, 500);
    }
}

// Compares the action name with one branch after another; each branch checks its arguments before
// it calls the target. Errors are thrown for route to translate, so a direct caller has to catch
// them.
QCoro::Task<Json> AutomationServer::runAction(Json body)
{
    // Taken before the first wait, so that the code after a co_await uses the target and does not
    // touch this object.
    AutomationTarget &target = *m_target;
    if (!body.is_object())
        throw FormatError(QStringLiteral("body must be a JSON object"));
    const Json *actionValue = member(body, "action");
    const QString action = actionValue ? valueText(*actionValue) : QStringLiteral("null");
    // Keeps a value that is no string from matching a branch: an action of 5 falls through to the
    // error at the end, which names it "5".
    const bool named = actionValue && actionValue->is_string();

    if (named && action == QLatin1String("refresh")) {
        co_await target.refresh();
        co_return okWith("state", target.state());
    }
    if (named && action == QLatin1String("search")) {
        target.search(requiredText(body, "query", QStringLiteral("search needs \"query\"")));
        co_return okWith("state", target.state());
    }
    if (named && action == QLatin1String("quick_connect")) {
        Json out{{"ok", true}};
        // The target's members go beside "ok" at the top level and not under a name of their own,
        // as okWith would put them.
        out.update(target.quickConnect());
        co_return out;
    }
    if (named && action == QLatin1String("tap_country")) {
        const Json *country = member(body, "country");
        // "de" reaches the target as "DE"; "deu" or a missing country raises the error.
        if (!country || !country->is_string() || jsonString(*country).size() != 2)
            throw ArgumentError(QStringLiteral("country"), QStringLiteral("tap_country needs a 2-letter \"country\""));
        co_return okWith("server", target.tapCountry(jsonString(*country).toUpper()));
    }
    if (named && action == QLatin1String("prefs")) {
        // All three are read before the first one is applied, so a wrong type in "group" cannot
        // leave the favorite or the sort order already changed.
        const auto favorite = optionalText(body, "favorite", QStringLiteral("prefs \"favorite\" must be a string"));
        const auto sort = optionalText(body, "sort", QStringLiteral("prefs \"sort\" must be a string"));
        const auto group = optionalText(body, "group", QStringLiteral("prefs \"group\" must be a string"));
        if (favorite)
            target.toggleFavorite(favorite->toUpper());
        if (sort)
            target.setSort(*sort);
        if (group)
            target.setGroup(*group);
        co_return okWith("prefs", target.prefs());
    }
    if (named && action == QLatin1String("debug_run")) {
        // Arguments are checked before the build's tools, so a missing id gives a 400 even where
        // the tools are absent.
        const QString id = requiredText(body, "id", QStringLiteral("debug_run needs \"id\""));
        if (!target.hasDebugTools())
            throw StateError(QStringLiteral("debug tools not in this build"));
        QCoro::Task<Json> running = target.debugRun(id);
        Json result = co_await std::move(running);
        co_return okWith("result", std::move(result));
    }
    if (named && action == QLatin1String("debug_set")) {
        const Json *key = member(body, "key");
        const Json *value = member(body, "value");
        if (!key || !key->is_string() || !value || !value->is_string())
            throw ArgumentError(QStringLiteral("key"), QStringLiteral("debug_set needs \"key\" and \"value\""));
        if (!target.hasDebugTools())
            throw StateError(QStringLiteral("debug tools not in this build"));
        QCoro::Task<bool> setting = target.debugSet(jsonString(*key), jsonString(*value));
        const bool accepted = co_await std::move(setting);
        // A value the target does not accept is no error here: the answer is still a 200, with
        // "ok" false.
        co_return Json{{"ok", accepted}};
    }
    if (named && action == QLatin1String("accept_consent")) {
        Json consent = co_await target.acceptConsent();
        co_return okWith("consent", std::move(consent));
    }
    if (named && action == QLatin1String("diagnostics")) {
        Json diagnostics = co_await target.runDiagnostics();
        co_return okWith("diagnostics", std::move(diagnostics));
    }
    if (named && action == QLatin1String("check_update")) {
        Json update = co_await target.checkUpdate();
        co_return okWith("update", std::move(update));
    }
    if (named && action == QLatin1String("cancel")) {
        target.cancel();
        co_return Json{{"ok", true}};
    }
    if (named && action == QLatin1String("disconnect")) {
        co_await target.disconnect();
        co_return Json{{"ok", true}};
    }
    if (named && action == QLatin1String("vpn_settings")) {
        // A missing setting is passed on as nullopt, so the target can tell "not mentioned" from
        // false. Both are checked before the call, so a bad type in either changes nothing.
        const auto allowLan = optionalBool(body, "allow_lan", QStringLiteral("vpn_settings \"allow_lan\" must be a bool"));
        const auto killSwitch =
            optionalBool(body, "kill_switch", QStringLiteral("vpn_settings \"kill_switch\" must be a bool"));
        QCoro::Task<Json> setting = target.vpnSettings(allowLan, killSwitch);
        Json settings = co_await std::move(setting);
        co_return okWith("settings", std::move(settings));
    }
    if (named && action == QLatin1String("wait_vpn")) {
        // An unusable "timeout_s" quietly becomes the default, unlike other arguments, which raise
        // an error when their type is wrong.
        QCoro::Task<Json> waiting = target.waitVpn(std::chrono::seconds(waitSeconds(body)));
        Json vpn = co_await std::move(waiting);
        co_return okWith("vpn", std::move(vpn));
    }
    if (named && action == QLatin1String("bypass_check")) {
        Json bypass = co_await target.checkBypass();
        co_return okWith("bypass", std::move(bypass));
    }
    if (named && action == QLatin1String("open")) {
        const Json *route = member(body, "route");
        // The leading slash is required: "/debug" is passed on, "debug" raises the error.
        if (!route || !route->is_string() || !jsonString(*route).startsWith(QLatin1Char('/')))
            throw ArgumentError(QStringLiteral("route"), QStringLiteral("open needs a \"route\" like /debug"));
        target.openRoute(jsonString(*route));
        co_return Json{{"ok", true}};
    }
    if (named && action == QLatin1String("close")) {
        target.closeRoute();
        co_return Json{{"ok", true}};
    }
    // Reached by unknown names and by actions that are no string or missing; the latter is named
    // "null".
    throw ArgumentError(QStringLiteral("action"), QStringLiteral("unknown action %1").arg(action));
}

AutomationServer::Reply AutomationServer::jsonReply(const Json &value, int status)
{
    return Reply{status, kJsonType, toJsonBytes(value)};
}

void AutomationServer::send(StreamSocket *socket, const Reply &reply)
{
    // The first answer wins. A socket that is gone, or that was already answered with a time-out,
    // is left alone.
    if (!socket || isAnswered(*socket))
        return;
    // Marked before anything is written, so whatever runs as a result of the writes already sees
    // the connection as answered.
    socket->setProperty(kAnswered, true);
    QByteArray head = "HTTP/1.1 " + QByteArray::number(reply.status) + ' ' + reasonPhrase(reply.status) + "\r\n";
    head += "Content-Type: " + reply.contentType + "\r\n";
    // The body is a byte array, so its size is the length in bytes that HTTP asks for, also for
    // text outside ASCII.
    head += "Content-Length: " + QByteArray::number(reply.body.size()) + "\r\n";
    if (reply.challenge)
        head += "WWW-Authenticate: Bearer\r\n";
    head += "Cache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\nConnection: close\r\n\r\n";
    socket->write(head);
    socket->write(reply.body);
    // One request per connection: our side ends once the answer is out; the
    // socket closes when the client has closed its own (what it still sends
    // is drained, so the close is no reset that could wipe the answer from
    // its buffers), or after the grace.
    ++*m_closing;
    // Goes down only when the socket is destroyed, so the limit in accept covers sockets that are
    // still draining.
    connect(socket, &QObject::destroyed, socket, [closing = m_closing] { --*closing; });
    QPointer<StreamSocket> peer(socket);
    // Bounds how long a client that never closes its side can hold the socket; if it was deleted
    // earlier, the guarded pointer is null and nothing happens.
    m_clock->schedule(kCloseGrace, [peer] {
        if (peer)
            peer->abort();
    });
    socket->closeAfterWriting();
}

} // namespace lumaris::app
