#include "helper_engine.h"

#include <lumaris_base/low_delay.h>

#include <cmath>
#include <limits>
#include <utility>

#include <QRegularExpression>
#include <QStringDecoder>

#include <algorithm>
#include <vector>

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

namespace lumaris::app {

using vpn::EngineRefusal;
using vpn::EngineRefusalKind;
using vpn::EngineStage;
using vpn::EngineStateEvent;
using vpn::StageInfo;
using vpn::TrafficSample;

namespace {

const Logger kHelperEngineLog(QStringLiteral("app.vpn.windows"));

// Loopback answers at once (accepted or refused); the bound only keeps a
// wedged network stack from holding a start forever.
constexpr Duration kConnectTimeout = std::chrono::seconds(5);
// The helper's lines are short; a "line" this long without an end is not it.
constexpr qsizetype kMaxLineBytes = 1 << 20;

const QString kConnectedWithErrors = QStringLiteral("CONNECTED,ERROR: initialisation finished with errors");

// What the helper adds to CONNECTED's detail when the tunnel's DNS is not
// set: "SUCCESS (no DNS server for the tunnel)", "SUCCESS (tunnel DNS not
// set: <why>)".
const QString kNoTunnelDns = QStringLiteral("no DNS server for the tunnel");
const QString kDnsNotSet = QStringLiteral("tunnel DNS not set: ");

std::optional<QString> dnsProblemOf(const QString &detail)
{
    for (const QString &mark : {kNoTunnelDns, kDnsNotSet}) {
        const qsizetype at = detail.indexOf(mark);
        if (at < 0)
            continue;
        QString problem = detail.mid(at);
        if (at > 0 && detail.at(at - 1) == QLatin1Char('(') && problem.endsWith(QLatin1Char(')')))
            problem.chop(1);
        return problem;
    }
    return std::nullopt;
}

std::optional<QString> textAt(const Json &object, const char *key)
{
    const auto it = object.find(key);
    if (it == object.end() || !it->is_string())
        return std::nullopt;
    return jsonString(*it);
}

bool isTrue(const Json &object, const char *key)
{
    const auto it = object.find(key);
    return it != object.end() && it->is_boolean() && it->get<bool>();
}

// A JSON number as a 64-bit integer, reals truncated; none when it lies
// outside that range (converting such a real is undefined, and an unsigned
// one above the range would wrap negative).
std::optional<qint64> truncatedInteger(const Json &value)
{
    // 2^63 as a double: both ends excluded, as -2^63 itself is where a
    // slightly lower literal rounds to.
    constexpr double kTwoTo63 = 9223372036854775808.0;
    switch (value.type()) {
    case Json::value_t::number_integer:
        return value.get<qint64>();
    case Json::value_t::number_unsigned: {
        const auto u = value.get<quint64>();
        if (u > static_cast<quint64>(std::numeric_limits<qint64>::max()))
            return std::nullopt;
        return static_cast<qint64>(u);
    }
    case Json::value_t::number_float: {
        const double d = std::trunc(value.get<double>());
        if (!std::isfinite(d) || d <= -kTwoTo63 || d >= kTwoTo63)
            return std::nullopt;
        return static_cast<qint64>(d);
    }
    default:
        return std::nullopt;
    }
}

// A byte counter; 0 when absent or no count a 64-bit integer holds.
qint64 countAt(const Json &object, const char *key)
{
    const auto it = object.find(key);
    return it == object.end() ? 0 : truncatedInteger(*it).value_or(0);
}

QString boolText(bool b) { return b ? QStringLiteral("true") : QStringLiteral("false"); }

} // namespace

bool isActiveStage(EngineStage stage)
{
    switch (stage) {
    case EngineStage::connecting:
    case EngineStage::authenticating:
    case EngineStage::configuring:
    case EngineStage::connected:
    case EngineStage::reconnecting:
    case EngineStage::disconnecting:
        return true;
    default:
        return false;
    }
}

EngineStage stageFromOpenVpnState(const QString &raw)
{
    static const QHash<QString, EngineStage> table = {
        {QStringLiteral("STARTING"), EngineStage::connecting},
        {QStringLiteral("CONNECTING"), EngineStage::connecting},
        {QStringLiteral("RESOLVE"), EngineStage::connecting},
        {QStringLiteral("TCP_CONNECT"), EngineStage::connecting},
        {QStringLiteral("WAIT"), EngineStage::connecting},
        {QStringLiteral("AUTH"), EngineStage::authenticating},
        {QStringLiteral("AUTH_PENDING"), EngineStage::authenticating},
        {QStringLiteral("GET_CONFIG"), EngineStage::configuring},
        {QStringLiteral("ASSIGN_IP"), EngineStage::configuring},
        {QStringLiteral("ADD_ROUTES"), EngineStage::configuring},
        {QStringLiteral("CONNECTED"), EngineStage::connected},
        {QStringLiteral("RECONNECTING"), EngineStage::reconnecting},
        {QStringLiteral("EXITING"), EngineStage::disconnecting},
        {QStringLiteral("STOPPED"), EngineStage::disconnected},
        {QStringLiteral("AUTH_FAILED"), EngineStage::authFailed},
        {QStringLiteral("ERROR"), EngineStage::error},
    };
    return table.value(raw, EngineStage::unknown);
}

std::optional<StageInfo> stageInfoOf(const QString &raw, const std::optional<QString> &detail, bool pending,
                                     const Json &event)
{
    const QString d = detail.value_or(QString());
    if (raw == QLatin1String("RECONNECTING") || raw == QLatin1String("EXITING")) {
        if (d.isEmpty())
            return std::nullopt;
        StageInfo info;
        info.reason = d;
        return info;
    }
    if (raw == QLatin1String("ERROR")) {
        StageInfo info;
        if (const auto kind = textAt(event, "kind"))
            info.errorKind = *kind;
        else
            info.errorKind = d.contains(QLatin1String("connect-retry-max")) ? QStringLiteral("retryExhausted")
                                                                            : QStringLiteral("other");
        return info;
    }
    if (raw == QLatin1String("STOPPED")) {
        static const QRegularExpression exitStatus(
            QRegularExpression::anchoredPattern(QStringLiteral("exit status (0x[0-9a-fA-F]+|\\d+)")));
        StageInfo info;
        const auto code = event.find("code");
        const auto exactCode = code != event.end() && code->is_number_integer() ? truncatedInteger(*code) : std::nullopt;
        if (exactCode) {
            info.exitCode = *exactCode;
        } else if (d == QLatin1String("exited")) {
            info.exitCode = 0;
        } else if (const auto m = exitStatus.match(d); m.hasMatch()) {
            const QString number = m.captured(1);
            bool ok = false;
            const qint64 value = number.startsWith(QLatin1String("0x")) ? number.mid(2).toLongLong(&ok, 16)
                                                                         : number.toLongLong(&ok, 10);
            if (ok)
                info.exitCode = value;
        }
        const auto asked = event.find("asked");
        info.asked = asked != event.end() && asked->is_boolean() ? asked->get<bool>() : pending;
        return info;
    }
    return std::nullopt;
}

EngineRefusalKind classifyRefusal(const std::optional<QString> &error, const std::optional<QString> &kind,
                                  const std::optional<QString> &lastStoppedDetail)
{
    if (kind)
        return vpn::enumFromName<EngineRefusalKind>(*kind).value_or(EngineRefusalKind::other);
    const QString text = error.value_or(QString());
    if (text.startsWith(QLatin1String("profile refused: "))
        || text.startsWith(QLatin1String("this profile needs a username and password")))
        return EngineRefusalKind::profile;
    if (text.startsWith(QLatin1String("management: openvpn exited before connecting")))
        return !lastStoppedDetail || *lastStoppedDetail == QLatin1String("exit status 1") ? EngineRefusalKind::profile
                                                                                          : EngineRefusalKind::other;
    if (text.startsWith(QLatin1String("prepare: ")))
        return EngineRefusalKind::adapter;
    return EngineRefusalKind::other;
}

EngineRefusalKind refusalKindOfFailure(std::exception_ptr error)
{
    try {
        std::rethrow_exception(error);
    } catch (const TimeoutError &) {
        return EngineRefusalKind::timeout;
    } catch (const HelperLinkError &) {
        return EngineRefusalKind::unavailable;
    } catch (...) {
        return EngineRefusalKind::other;
    }
}

bool userInHelperGroup(const QString &groupName)
{
    const uid_t uid = ::getuid();
    if (uid == 0)
        return true;
    // Asked of the user database, as the helper asks it: a membership given
    // since this user logged in counts too.
    constexpr size_t kBuffer = 16384;
    std::vector<char> buffer(kBuffer);
    passwd pw{};
    passwd *user = nullptr;
    if (::getpwuid_r(uid, &pw, buffer.data(), buffer.size(), &user) != 0 || !user)
        return false;
    const QByteArray name(user->pw_name);
    const gid_t primary = user->pw_gid;
    std::vector<char> groupBuffer(kBuffer);
    group gr{};
    group *found = nullptr;
    const QByteArray wantedName = groupName.toLocal8Bit();
    if (::getgrnam_r(wantedName.constData(), &gr, groupBuffer.data(), groupBuffer.size(), &found) != 0 || !found)
        return false;
    const gid_t wanted = found->gr_gid;
    constexpr int kMaxGroups = 1024;
    int count = kMaxGroups;
    std::vector<gid_t> groups(kMaxGroups);
    if (::getgrouplist(name.constData(), primary, groups.data(), &count) < 0)
        return false;
    return std::find(groups.begin(), groups.begin() + count, wanted) != groups.begin() + count;
}

HelperEngine::HelperEngine() : HelperEngine(Options{}) {}

HelperEngine::HelperEngine(Options options)
    : m_options(std::move(options)), m_clock(m_options.clock ? m_options.clock : &systemClock())
{
}

HelperEngine::~HelperEngine()
{
    m_restoreKillSwitch = false;
    if (m_socket) {
        m_socket->disconnect(this);
        m_socket->abort();
        delete m_socket;
    }
}

// ---- the link

QCoro::Task<QTcpSocket *> HelperEngine::connect()
{
    // 1. An open connection is used as it is.
    if (m_socket)
        co_return m_socket;
    // Two callers that find none share one attempt: a second connection would
    // make the helper drop the first.
    if (!m_connecting.isValid() || m_connecting.isReady())
        m_connecting = SharedFuture<QTcpSocket *>::fromTask(openConnection());
    co_return co_await m_connecting;
}

QCoro::Task<QTcpSocket *> HelperEngine::openConnection()
{
    const QString where = m_options.address.toString() + QLatin1Char(':') + QString::number(m_options.port);
    QPointer<HelperEngine> self(this);
    // 2. Open the connection; a failure goes to the caller.
    auto socket = std::make_unique<QTcpSocket>();
    // A refused connect has to fail at once, not at the end of a wait for
    // "connected".
    Promise<void> outcome;
    QObject::connect(socket.get(), &QTcpSocket::connected, socket.get(), [outcome]() mutable { outcome.trySetValue(); });
    QObject::connect(socket.get(), &QTcpSocket::errorOccurred, socket.get(),
                     [outcome, s = socket.get()](QAbstractSocket::SocketError) mutable {
                         outcome.trySetError(HelperLinkError(s->errorString()));
                     });
    socket->connectToHost(m_options.address, m_options.port);
    try {
        co_await withTimeout(outcome.future(), kConnectTimeout, *m_clock);
    } catch (const TimeoutError &) {
        throw HelperLinkError(QStringLiteral("connect to %1 timed out").arg(where));
    }
    socket->disconnect(socket.get());
    if (!self)
        throw HelperLinkError(QStringLiteral("engine gone"));
    // Whatever listens here gets the profile and the login: it has to be the
    // real helper before anything is sent.
    if (const auto refused = checkHelperOwner(m_options.ownerPolicy, *socket)) {
        kHelperEngineLog.warning(QStringLiteral("helper on %1 not trusted: %2").arg(where, *refused));
        socket->abort();
        throw HelperLinkError(QStringLiteral("helper not trusted: ") + *refused);
    }
    // Each request and each event is one short line: no Nagle, no delayed ACK.
    setLowDelay(*socket);
    // 3. Keep it, with a fresh hello waiter.
    m_socket = socket.release();
    m_buffer.clear();
    m_helloWaiter = Promise<void>();
    m_refusedKind.clear();
    m_closedBeforeHello.reset();
    // 4. Every line goes to onLine; a read error or the end to onClosed.
    QTcpSocket *s = m_socket;
    QObject::connect(s, &QTcpSocket::readyRead, this, [this, s]() { onReadable(s); });
    QObject::connect(s, &QTcpSocket::disconnected, this, [this, s]() { onEnded(s); });
    QObject::connect(s, &QTcpSocket::errorOccurred, this, [this, s](QAbstractSocket::SocketError) { onEnded(s); });
    // 5.
    kHelperEngineLog.info(QStringLiteral("connected to the helper on ") + where);
    // A helper that came back after it ended hears first that the kill
    // switch it took with it is still wanted.
    if (m_restoreKillSwitch)
        askForKillSwitchAgain();
    // The hello may have come while the owner was checked, and the helper
    // may have closed the connection meanwhile.
    if (s->bytesAvailable() > 0)
        onReadable(s);
    if (m_socket == s && s->state() != QAbstractSocket::ConnectedState)
        onEnded(s);
    if (m_socket != s)
        throw HelperLinkError(QStringLiteral("helper connection closed"));
    co_return s;
}

void HelperEngine::write(const Json &fields)
{
    if (!m_socket)
        throw HelperLinkError(QStringLiteral("helper connection closed"));
    m_socket->write(toJsonBytes(fields) + '\n');
}

QCoro::Task<Json> HelperEngine::request(Json fields)
{
    // 1.
    co_await connect();
    const std::string op = fields.value("op", std::string());
    const bool command = op == "start" || op == "stop";
    // 2. Only one request waits at a time: older ones are given up and their
    // late replies will be absorbed by their entries. A "settings" or
    // "release" does not give up a start or stop, which would leave the
    // tunnel's fate unknown to the caller that asked for it.
    for (const auto &entry : m_pending) {
        if (entry->abandoned || entry->reply.isCompleted() || (!command && entry->command) || entry->restore)
            continue;
        entry->abandoned = true;
        entry->reply.trySetError(SupersededError());
    }
    // 3.
    auto entry = std::make_shared<PendingHelperRequest>();
    entry->command = command;
    m_pending.push_back(entry);
    // 4.
    if (command)
        m_commandPending = true;
    // 5.
    write(fields);
    // 6. At most 40 s; the entry stays to absorb its late reply.
    auto timer = m_clock->schedule(kRequestTimeout, [entry]() {
        if (entry->reply.isCompleted())
            return;
        entry->abandoned = true;
        entry->reply.trySetError(TimeoutError(kRequestTimeout, QStringLiteral("no answer from the helper")));
    });
    auto unhook = qScopeGuard([timer]() mutable { timer.cancel(); });
    // 7.
    co_return co_await entry->reply.future();
}

// ---- the requests

// A failed request is handled after the catch block, since a handler may
// not await; the answer or the failure comes back as a value.
QCoro::Task<HelperEngine::CaughtAnswer> HelperEngine::requestCaught(Json fields)
{
    CaughtAnswer answer;
    try {
        answer.reply = co_await request(std::move(fields));
    } catch (...) {
        answer.failure = std::current_exception();
    }
    co_return answer;
}

QCoro::Task<bool> HelperEngine::start(std::optional<vpn::VpnCredentials> credentials, QString label, QString profile)
{
    // 1. A new session ends whatever teardown kept the kill switch.
    m_lastError.reset();
    m_lastTraffic.reset();
    m_lastRefusal.reset();
    m_keepKillSwitch = false;
    // 2. Keys in this order; conditional keys are left out, never false.
    Json fields = Json::object();
    fields["op"] = "start";
    fields["profile"] = profile.toStdString();
    fields["name"] = label.toStdString();
    if (credentials) {
        fields["username"] = credentials->username.toStdString();
        fields["password"] = credentials->password.toStdString();
    }
    if (!m_killSwitchWanted)
        fields["no_kill_switch"] = true;
    if (m_allowLan)
        fields["allow_lan"] = true;
    QPointer<HelperEngine> self(this);
    // 3.
    auto [reply, failure] = co_await requestCaught(std::move(fields));
    if (!self)
        co_return true;
    if (reply) {
        // 4. Refused by the helper.
        if (!isTrue(*reply, "ok")) {
            const QString text = textAt(*reply, "error").value_or(QStringLiteral("helper refused the start"));
            m_lastError = text;
            const EngineRefusalKind kind = classifyRefusal(textAt(*reply, "error"), textAt(*reply, "kind"),
                                                           m_lastStoppedDetail);
            m_lastRefusal = EngineRefusal{kind, text};
            kHelperEngineLog.warning(QStringLiteral("start refused (%1): %2").arg(vpn::enumName(kind), text));
            emitStage(QStringLiteral("ERROR"), text, std::nullopt);
        }
        co_return true;
    }
    // 5. The request failed.
    try {
        std::rethrow_exception(failure);
    } catch (const SupersededError &) {
        m_lastError = QStringLiteral("helper unavailable: superseded");
        kHelperEngineLog.fine(*m_lastError);
    } catch (const std::exception &e) {
        m_lastError = QStringLiteral("helper unavailable: ") + describeError(e);
        m_lastRefusal = EngineRefusal{refusalKindOfFailure(failure), *m_lastError};
        kHelperEngineLog.warning(*m_lastError);
    }
    emitStage(QStringLiteral("ERROR"), m_lastError, std::nullopt);
    // 6.
    co_return true;
}

QCoro::Task<> HelperEngine::stop()
{
    // 1-2. Without a connection there is nothing to stop: the helper stops the
    // tunnel and releases the kill switch itself when the app goes away. A
    // connection that is being opened is another matter: a start may be
    // waiting for it (a helper restart, then connect and disconnect in one
    // turn), so the stop waits for it too and goes out after that start.
    const bool keep = m_keepKillSwitch;
    const quint64 generation = m_keepGeneration;
    const bool opening = m_connecting.isValid() && !m_connecting.isReady();
    // A stop that does not keep the kill switch ends wanting it back.
    if (!keep)
        m_restoreKillSwitch = false;
    if (!m_socket && !opening) {
        m_keepKillSwitch = false;
        co_return;
    }
    // 3.
    Json fields = Json::object();
    fields["op"] = "stop";
    if (keep)
        fields["keep_kill_switch"] = true;
    QPointer<HelperEngine> self(this);
    try {
        co_await request(std::move(fields));
        // The teardown is over once a stop has been answered; until then a
        // retried stop keeps the kill switch as the first one asked.
        if (self && m_keepGeneration == generation)
            m_keepKillSwitch = false;
    } catch (const std::exception &e) {
        // 4.
        kHelperEngineLog.warning(QStringLiteral("stop: ") + describeError(e));
    }
}

void HelperEngine::askForKillSwitchAgain()
{
    auto entry = std::make_shared<PendingHelperRequest>();
    entry->restore = true;
    m_pending.push_back(entry);
    Json fields = Json::object();
    fields["op"] = "block";
    fields["allow_lan"] = m_allowLan;
    write(fields);
    kHelperEngineLog.info(QStringLiteral("the helper is back: asking for the kill switch again"));
    spawn(awaitBlockAnswer(entry), kHelperEngineLog, QStringLiteral("kill switch asked again"));
}

QCoro::Task<> HelperEngine::awaitBlockAnswer(std::shared_ptr<PendingHelperRequest> entry)
{
    QPointer<HelperEngine> self(this);
    std::optional<QString> failure;
    try {
        const Json reply = co_await entry->reply.future();
        if (!isTrue(reply, "ok"))
            failure = textAt(reply, "error").value_or(QStringLiteral("refused"));
    } catch (const std::exception &e) {
        failure = describeError(e);
    }
    if (!self)
        co_return;
    if (!failure) {
        m_restoreKillSwitch = false;
        co_return;
    }
    kHelperEngineLog.warning(QStringLiteral("kill switch not asked for again: ") + *failure);
    // Refused: said, and not asked again. Lost with the connection: the
    // next helper is asked.
    if (m_socket)
        m_restoreKillSwitch = false;
}

QCoro::Task<> HelperEngine::lookForHelper()
{
    if (m_lookingForHelper)
        co_return;
    m_lookingForHelper = true;
    QPointer<HelperEngine> self(this);
    while (self && m_restoreKillSwitch && !m_socket) {
        co_await m_clock->sleep(kHelperLookInterval);
        if (!self || !m_restoreKillSwitch || m_socket)
            break;
        try {
            co_await connect();
        } catch (const std::exception &) {
            // Not back yet.
        }
    }
    if (self)
        m_lookingForHelper = false;
}

void HelperEngine::setKillSwitchWanted(bool wanted)
{
    m_killSwitchWanted = wanted;
    if (!wanted)
        m_restoreKillSwitch = false;
}

void HelperEngine::keepKillSwitchOnce()
{
    m_keepKillSwitch = true;
    ++m_keepGeneration;
}

void HelperEngine::setKeepKillSwitch(bool keep)
{
    if (keep)
        keepKillSwitchOnce();
    else
        m_keepKillSwitch = false;
}

QCoro::Task<> HelperEngine::releaseKillSwitch()
{
    m_keepKillSwitch = false;
    m_restoreKillSwitch = false;
    if (!m_killSwitchActive)
        co_return;
    Json fields = Json::object();
    fields["op"] = "release";
    try {
        co_await request(std::move(fields));
    } catch (const std::exception &e) {
        kHelperEngineLog.warning(QStringLiteral("release kill switch: ") + describeError(e));
    }
}

QCoro::Task<bool> HelperEngine::setAllowLan(bool allow)
{
    // 1-2. The key is always written.
    const bool previous = m_allowLan;
    const quint64 change = ++m_allowLanChange;
    m_allowLan = allow;
    // A refused or lost change is undone, unless a newer one followed it:
    // the wish must match what the helper applies.
    const auto undo = [this, previous, change]() {
        if (m_allowLanChange == change)
            m_allowLan = previous;
    };
    Json fields = Json::object();
    fields["op"] = "settings";
    fields["allow_lan"] = allow;
    QPointer<HelperEngine> self(this);
    auto [reply, failure] = co_await requestCaught(std::move(fields));
    if (!self)
        co_return false;
    if (reply) {
        // 3.
        if (!isTrue(*reply, "ok")) {
            kHelperEngineLog.warning(QStringLiteral("allow_lan=%1 refused: %2")
                             .arg(boolText(allow), textAt(*reply, "error").value_or(QString())));
            undo();
            emit refusals(EngineRefusal{EngineRefusalKind::other, {}});
            co_return false;
        }
        co_return true;
    }
    // 4.
    try {
        std::rethrow_exception(failure);
    } catch (const SupersededError &) {
        // A newer request took its place; that one decides.
        co_return true;
    } catch (const std::exception &e) {
        kHelperEngineLog.warning(QStringLiteral("allow_lan=%1 not sent: %2").arg(boolText(allow), describeError(e)));
        undo();
        emit refusals(EngineRefusal{refusalKindOfFailure(failure), {}});
    }
    co_return false;
}

QCoro::Task<std::optional<HelperDiagnosis>> HelperEngine::diagnose()
{
    QPointer<HelperEngine> self(this);
    std::shared_ptr<Promise<HelperDiagnosis>> waiter;
    try {
        // 1.
        co_await connect();
        // 2. A call while one is in flight shares its answer.
        if (!m_diagnosisWaiter)
            m_diagnosisWaiter = std::make_shared<Promise<HelperDiagnosis>>();
        waiter = m_diagnosisWaiter;
        // 3. Outside the pending list: its answer is a "diagnosis" event.
        Json fields = Json::object();
        fields["op"] = "diagnose";
        write(fields);
        // 4.
        co_return co_await withTimeout(waiter->future(), kDiagnoseTimeout, *m_clock);
    } catch (const std::exception &e) {
        // 5.
        kHelperEngineLog.fine(QStringLiteral("helper diagnose: ") + describeError(e));
    }
    if (self && waiter && m_diagnosisWaiter == waiter)
        m_diagnosisWaiter.reset();
    co_return std::nullopt;
}

// QCoro moves a returned lvalue away: return a const view so the member stays.
QCoro::Task<std::optional<QString>> HelperEngine::lastError() { co_return std::as_const(m_lastError); }

// ---- reading the helper's lines

void HelperEngine::onReadable(QTcpSocket *socket)
{
    if (socket != m_socket)
        return;
    m_buffer += socket->readAll();
    if (!drainLines(socket, false))
        return;
    if (m_buffer.size() > kMaxLineBytes)
        onClosed(socket);
}

void HelperEngine::onEnded(QTcpSocket *socket)
{
    if (socket != m_socket)
        return;
    // The last lines before the end still count.
    m_buffer += socket->readAll();
    if (!drainLines(socket, true))
        return;
    onClosed(socket);
}

bool HelperEngine::drainLines(QTcpSocket *socket, bool atEnd)
{
    while (m_socket == socket) {
        qsizetype end = -1;
        for (qsizetype i = 0; i < m_buffer.size(); ++i) {
            if (m_buffer[i] == '\n' || m_buffer[i] == '\r') {
                end = i;
                break;
            }
        }
        if (end < 0) {
            if (!atEnd || m_buffer.isEmpty())
                return true;
            end = m_buffer.size();
        }
        // A "\r" as the last byte may be the first half of "\r\n".
        if (end == m_buffer.size() - 1 && m_buffer[end] == '\r' && !atEnd)
            return true;
        qsizetype next = end + 1;
        if (end < m_buffer.size() && m_buffer[end] == '\r' && next < m_buffer.size() && m_buffer[next] == '\n')
            ++next;
        const QByteArray bytes = m_buffer.left(end);
        m_buffer.remove(0, std::min(next, m_buffer.size()));
        QStringDecoder utf8(QStringDecoder::Utf8);
        const QString line = utf8(bytes);
        if (utf8.hasError()) {
            onClosed(socket);
            return false;
        }
        onLine(line);
    }
    return false;
}

void HelperEngine::onLine(const QString &line)
{
    // 1.
    Json event;
    try {
        event = parseJson(line);
    } catch (const std::exception &) {
    }
    if (!event.is_object()) {
        kHelperEngineLog.warning(QStringLiteral("unreadable helper line"));
        return;
    }
    // 2.
    const QString type = textAt(event, "type").value_or(QString());
    if (type == QLatin1String("hello"))
        onHello(event);
    else if (type == QLatin1String("stage"))
        onStage(event);
    else if (type == QLatin1String("log")) {
        if (const auto text = textAt(event, "line")) {
            // The helper tries a failed DNS setting again while the tunnel
            // is up, and says how it went.
            if (m_stage == EngineStage::connected && text->startsWith(QLatin1String("DNS ERROR ")))
                m_tunnelDnsProblem = kDnsNotSet + text->mid(10);
            else if (text->startsWith(QLatin1String("DNS SET ")))
                m_tunnelDnsProblem.reset();
            emit logLines(*text);
        }
    } else if (type == QLatin1String("traffic"))
        onTraffic(event);
    else if (type == QLatin1String("killswitch"))
        onKillSwitch(event);
    else if (type == QLatin1String("diagnosis"))
        onDiagnosis(event);
    else if (type == QLatin1String("result"))
        onResult(event);
}

void HelperEngine::onHello(const Json &event)
{
    // 1-2.
    m_helperVersion = textAt(event, "version");
    const bool running = isTrue(event, "running");
    if (running && !isActiveStage(m_stage))
        m_stage = EngineStage::connected;
    // 3-4.
    setKillSwitchActive(isTrue(event, "kill_switch"));
    m_helloWaiter.trySetValue();
    // 5.
    kHelperEngineLog.fine(QStringLiteral("helper %1 (running: %2)")
                  .arg(m_helperVersion.value_or(QStringLiteral("?")), boolText(running)));
}

void HelperEngine::onStage(const Json &event)
{
    // 1.
    const QString raw = textAt(event, "stage").value_or(QString());
    const std::optional<QString> detail = textAt(event, "detail");
    // 2.
    if ((raw == QLatin1String("ERROR") || raw == QLatin1String("AUTH_FAILED")) && detail)
        m_lastError = detail;
    // 3.
    std::optional<StageInfo> info = stageInfoOf(raw, detail, m_commandPending, event);
    // 4.
    if (raw == QLatin1String("CONNECTED"))
        m_tunnelDnsProblem = dnsProblemOf(detail.value_or(QString()));
    if (raw == QLatin1String("STARTING")) {
        m_commandPending = false;
        m_lastStoppedDetail.reset();
        m_tunnelDnsProblem.reset();
    } else if (raw == QLatin1String("STOPPED")) {
        m_tunnelDnsProblem.reset();
        m_commandPending = false;
        m_lastStoppedDetail = detail;
    }
    // OpenVPN says CONNECTED with "ERROR" when its set-up (routes, addresses)
    // partly failed: such a tunnel may leak or carry nothing, so it must not
    // count as up.
    if (raw == QLatin1String("CONNECTED") && detail == QLatin1String("ERROR")) {
        m_lastError = kConnectedWithErrors;
        StageInfo failed;
        failed.errorKind = QStringLiteral("other");
        failed.connectedWithErrors = true;
        emitStage(raw, detail, failed, EngineStage::error);
        return;
    }
    // 5.
    emitStage(raw, detail, std::move(info));
}

void HelperEngine::emitStage(const QString &raw, const std::optional<QString> &detail, std::optional<StageInfo> info,
                             std::optional<EngineStage> mapped)
{
    // 1-2.
    const EngineStage stage = mapped.value_or(stageFromOpenVpnState(raw));
    const bool hasDetail = detail && !detail->isEmpty();
    const QString text = hasDetail ? raw + QLatin1Char(' ') + *detail : raw;
    // 3.
    kHelperEngineLog.fine(QStringLiteral("stage %1 → %2").arg(raw, vpn::enumName(stage))
              + (detail ? QStringLiteral(" (%1)").arg(*detail) : QString()));
    // 4.
    if (stage == EngineStage::disconnected)
        m_lastTraffic.reset();
    // 5. Listeners that read stage() see the new value.
    m_stage = stage;
    emit stageEvents(EngineStateEvent{stage, text, std::move(info)});
}

void HelperEngine::onTraffic(const Json &event)
{
    const TrafficSample sample =
        TrafficSample::next(m_lastTraffic, m_clock->now(), m_clock->monotonicNow(), countAt(event, "in"),
                            countAt(event, "out"));
    m_lastTraffic = sample;
    emit trafficSamples(sample);
}

void HelperEngine::onKillSwitch(const Json &event)
{
    setKillSwitchActive(isTrue(event, "ok"));
    if (const auto error = textAt(event, "error")) {
        kHelperEngineLog.severe(QStringLiteral("kill switch failed: ") + *error);
        emit refusals(EngineRefusal{EngineRefusalKind::other, {}});
    } else {
        kHelperEngineLog.info(m_killSwitchActive ? QStringLiteral("kill switch on") : QStringLiteral("kill switch off"));
    }
}

void HelperEngine::onDiagnosis(const Json &event)
{
    const auto waiter = std::exchange(m_diagnosisWaiter, nullptr);
    if (!waiter)
        return;
    const auto it = event.find("diagnosis");
    waiter->trySetValue(it != event.end() && it->is_object() ? parseHelperDiagnosis(*it) : HelperDiagnosis());
}

void HelperEngine::onResult(const Json &event)
{
    // 1. A helper without "diagnose" answers it as an unknown op, in line with
    // the requests but outside the pending list.
    if (textAt(event, "error") == QStringLiteral("unknown op diagnose")) {
        if (const auto waiter = std::exchange(m_diagnosisWaiter, nullptr))
            waiter->trySetError(Error(QStringLiteral("helper without diagnose")));
        return;
    }
    // A result before the hello answers no request: the helper says why it
    // will not serve this connection, and closes it.
    if (!m_helloWaiter.isCompleted() && m_pending.empty()) {
        m_refusedKind = textAt(event, "kind").value_or(QString());
        kHelperEngineLog.warning(QStringLiteral("helper refused the connection: ") +
                                 textAt(event, "error").value_or(QString()));
        return;
    }
    // 2.
    if (m_pending.empty())
        return;
    const auto entry = m_pending.front();
    m_pending.pop_front();
    if (!entry->abandoned)
        entry->reply.trySetValue(event);
}

void HelperEngine::onClosed(QTcpSocket *socket)
{
    // 1. An older connection that ended late changes nothing.
    if (socket != m_socket)
        return;
    // 2.
    m_socket = nullptr;
    m_buffer.clear();
    socket->disconnect(this);
    socket->abort();
    socket->deleteLater();
    kHelperEngineLog.warning(QStringLiteral("helper connection closed"));
    // Closed before the hello: the helper does not serve this connection
    // (what it said first, if anything, tells why).
    Promise<void> hello = m_helloWaiter;
    if (!hello.isCompleted())
        m_closedBeforeHello = std::exchange(m_refusedKind, {});
    // A helper that went away with its kill switch on took the block with
    // it: the wish stays, and the helper is asked again once it is back.
    if (m_killSwitchActive && !m_restoreKillSwitch) {
        m_restoreKillSwitch = true;
        kHelperEngineLog.warning(QStringLiteral("the helper went away with the kill switch on; asking for it again once it is back"));
    }
    m_tunnelDnsProblem.reset();
    // 3-5. The waiting requests fail last: their callers resume at once and
    // must find the engine already stopped (and may drop it).
    auto pending = std::exchange(m_pending, {});
    setKillSwitchActive(false);
    StageInfo info;
    info.connectionClosed = true;
    emitStage(QStringLiteral("STOPPED"), std::nullopt, info);
    for (const auto &entry : pending) {
        if (!entry->abandoned)
            entry->reply.trySetError(HelperLinkError(QStringLiteral("helper connection closed")));
    }
    if (m_restoreKillSwitch)
        spawn(lookForHelper(), kHelperEngineLog, QStringLiteral("looking for the helper"));
    // Last: its waiter (at start-up) may drop the engine.
    hello.trySetError(HelperLinkError(QStringLiteral("helper closed the connection before its hello")));
}

void HelperEngine::setKillSwitchActive(bool active)
{
    if (active == m_killSwitchActive)
        return;
    m_killSwitchActive = active;
    emit killSwitchChanges(active);
}

// ---- start-up

QCoro::Task<HelperStart> startHelperEngine(const Logger &logger, std::function<void(const QString &)> report,
                                           HelperEngine::Options options)
{
    // 1.
    const quint16 port = options.port;
    Clock &clock = options.clock ? *options.clock : systemClock();
    const auto userAdmitted = options.userAdmitted;
    HelperStart out;
    out.engine = std::make_shared<HelperEngine>(std::move(options));
    // 2.
    try {
        co_await out.engine->connect();
        co_await withTimeout(out.engine->hello(), HelperEngine::kHelloTimeout, clock);
    } catch (const std::exception &e) {
        // 3. A helper that stays silent is dropped with its connection. One
        // that answers and closes at once does not serve this user or this
        // program, or another user holds the VPN.
        out.absence = HelperAbsence::notRunning;
        if (const auto kind = out.engine->closedBeforeHello()) {
            if (*kind == QLatin1String("in_use"))
                out.absence = HelperAbsence::inUse;
            else
                out.absence = userAdmitted && userAdmitted() ? HelperAbsence::notAdmitted : HelperAbsence::notMember;
        }
        out.engine.reset();
        kHelperEngineLog.warning(QStringLiteral("helper not reachable on port %1: %2 (%3)")
                                     .arg(port)
                                     .arg(describeError(e), helperAbsenceName(*out.absence)));
    }
    // 4.
    if (out.engine)
        logger.info(QStringLiteral("vpn engine: Lumaris Helper ") + out.engine->helperVersion().value_or(QStringLiteral("?")));
    else
        logger.info(QStringLiteral("vpn engine: Lumaris Helper not reachable (connecting disabled)"));
    // 5.
    if (report)
        report(out.engine ? QStringLiteral("ok") : QStringLiteral("helper_unreachable"));
    // 6.
    co_return out;
}

} // namespace lumaris::app
