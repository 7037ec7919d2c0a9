#include "management_session.h"

#include <lumaris_base/errors.h>
#include <lumaris_base/low_delay.h>

#include <algorithm>

namespace lumaris::helper::mgmt {

namespace {

const QString kConnectedState = QStringLiteral("CONNECTED");
const QString kRetryExhaustedMark = QStringLiteral("connect-retry-max");

// The commands the helper sends that carry nothing secret; OpenVPN's echo of
// any other command is redacted whole.
const QList<QByteArray> kPlainCommands = {"state on", "bytecount 1", "log on", "hold release", "signal SIGTERM"};
constexpr QByteArrayView kCommandEcho = "MANAGEMENT: CMD '";
constexpr QByteArrayView kRedactedCommand = "[...]";

} // namespace

namespace {

constexpr QByteArrayView kRedacted = "<redacted>";

// Letters, digits, "_" and the bytes of non-ASCII characters.
bool isWordByte(char c)
{
    const auto u = static_cast<unsigned char>(c);
    return (u >= '0' && u <= '9') || (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || u == '_' || u >= 0x80;
}

// A credential counts where it stands as a word of its own: inside a longer
// run of letters and digits ("S" in "SUCCESS") it is part of another word.
bool standsAlone(QByteArrayView text, qsizetype at, QByteArrayView form)
{
    const qsizetype end = at + form.size();
    if (at > 0 && isWordByte(form.front()) && isWordByte(text[at - 1]))
        return false;
    if (end < text.size() && isWordByte(form.back()) && isWordByte(text[end]))
        return false;
    return true;
}

} // namespace

QByteArray scrubCredentials(QByteArray text, const Credentials &credentials)
{
    // Each credential as given and as a command carries it, longest first.
    QList<QByteArray> forms;
    for (const QString *secret : {&credentials.username, &credentials.password}) {
        if (secret->isEmpty())
            continue;
        const QString quoted = quote(*secret);
        for (const QString &form : {quoted.mid(1, quoted.size() - 2), *secret}) {
            if (!form.isEmpty() && !forms.contains(form.toUtf8()))
                forms.append(form.toUtf8());
        }
    }
    std::sort(forms.begin(), forms.end(), [](const QByteArray &a, const QByteArray &b) { return a.size() > b.size(); });

    // One pass over the text as OpenVPN wrote it: what is put in never gets
    // looked at again.
    QByteArray out;
    out.reserve(text.size());
    qsizetype i = 0;
    while (i < text.size()) {
        const QByteArrayView rest = QByteArrayView(text).sliced(i);
        if (rest.startsWith(kCommandEcho)) {
            const qsizetype start = i + kCommandEcho.size();
            qsizetype lineEnd = text.indexOf('\n', start);
            if (lineEnd < 0)
                lineEnd = text.size();
            // The command may hold quotes itself: the echo ends at the line's last one.
            qsizetype end = lineEnd > start ? text.lastIndexOf('\'', lineEnd - 1) : -1;
            if (end < start)
                end = lineEnd;
            const QByteArray command = text.sliced(start, end - start);
            out += kCommandEcho;
            out += kPlainCommands.contains(command) ? command : kRedactedCommand.toByteArray();
            i = end;
            continue;
        }
        const auto form = std::find_if(forms.cbegin(), forms.cend(), [&](const QByteArray &f) {
            return rest.startsWith(f) && standsAlone(text, i, f);
        });
        if (form != forms.cend()) {
            out += kRedacted;
            i += form->size();
            continue;
        }
        out += text[i++];
    }
    return out;
}

QString scrubCredentials(const QString &text, const Credentials &credentials)
{
    return QString::fromUtf8(scrubCredentials(text.toUtf8(), credentials));
}

ManagementSession::ManagementSession(Credentials credentials, Options options)
    : m_credentials(std::move(credentials)), m_options(std::move(options))
{
    if (!m_options.log)
        m_options.log = StructuredLog::discard();
    if (!m_options.clock)
        m_options.clock = &systemClock();
}

ManagementSession::~ManagementSession()
{
    m_repeater.cancel();
    if (m_conn)
        m_conn->abort();
}

void ManagementSession::attach(std::unique_ptr<QTcpSocket> connection)
{
    m_pendingReplies.clear();
    m_conn = std::move(connection);
    // OpenVPN writes each management line apart, with Nagle on: unless we
    // acknowledge at once, every second line waits for our delayed ACK.
    if (m_conn)
        setLowDelay(*m_conn);
}

bool ManagementSession::attached() const
{
    return m_conn && m_conn->state() == QAbstractSocket::ConnectedState;
}

std::optional<QString> ManagementSession::send(const QStringList &commands, ReplyHandler onReply)
{
    if (!attached())
        return QString::fromLatin1(kNotAttached);
    for (const QString &command : commands) {
        const QByteArray bytes = command.toUtf8() + '\n';
        if (m_conn->write(bytes) != bytes.size())
            return m_conn->errorString();
        m_pendingReplies.push_back(onReply);
    }
    m_conn->flush();
    return std::nullopt;
}

std::optional<QString> ManagementSession::sendTraced(const QStringList &commands, ReplyHandler onReply)
{
    if (m_options.trace)
        m_options.log->info(QStringLiteral("mgmt >>"), {{QStringLiteral("lines"), commands}});
    return send(commands, std::move(onReply));
}

void ManagementSession::close()
{
    m_repeater.cancel();
    m_holdRelease.cancel();
    m_pendingReplies.clear();
    if (m_conn)
        m_conn->abort();
}

QString ManagementSession::scrubbed(const QString &text) const { return scrubCredentials(text, m_credentials); }

void ManagementSession::reportFailedReply(const ManagementLine &line)
{
    const QString detail = scrubbed(line.detail);
    m_options.log->warn(QStringLiteral("management command failed"), {{QStringLiteral("error"), detail}});
    if (m_onEvent)
        m_onEvent(proto::Event::logLine(QStringLiteral("MGMT ERROR ") + detail));
}

void ManagementSession::handleReply(const ManagementLine &line)
{
    ReplyHandler handler;
    if (!m_pendingReplies.empty()) {
        handler = std::move(m_pendingReplies.front());
        m_pendingReplies.pop_front();
    }
    if (handler)
        handler(line);
    else if (!line.ok)
        reportFailedReply(line);
}

void ManagementSession::startHoldReleaseRepeater()
{
    std::weak_ptr<ManagementSession> weak = weak_from_this();
    m_repeats = 0;
    m_repeater = m_options.clock->schedulePeriodic(kHoldReleaseInterval, [weak]() {
        auto self = weak.lock();
        if (!self)
            return;
        if (self->m_firstState.isCompleted() || !self->attached() || self->m_repeats >= kHoldReleaseRepeats
            || self->m_holdRelease.isActive()) {
            self->m_repeater.cancel();
            return;
        }
        ++self->m_repeats;
        self->m_options.log->info(QStringLiteral("no state from openvpn yet; repeating hold release"));
        self->sendTraced({QStringLiteral("hold release")});
        if (self->m_repeats >= kHoldReleaseRepeats)
            self->m_repeater.cancel();
    });
}

void ManagementSession::onHold(const QString &text)
{
    if (++m_holds == 1) {
        sendTraced({QStringLiteral("hold release")});
        return;
    }
    // OpenVPN may announce one hold more than once: it gets one release.
    if (m_holdRelease.isActive())
        return;
    bool ok = false;
    const qint64 asked = text.section(QLatin1Char(':'), -1).trimmed().toLongLong(&ok);
    const Duration openvpnWait = ok && asked > 0
        ? Duration(std::min(std::chrono::seconds(asked), kLongestOpenvpnPause))
        : Duration::zero();
    Duration backoff = kFirstHoldBackoff;
    for (int i = 0; i < m_delayedHolds && backoff < kMaxHoldBackoff; ++i)
        backoff *= 2;
    backoff = std::min(backoff, kMaxHoldBackoff);
    ++m_delayedHolds;
    const Duration wait = std::max(openvpnWait, backoff);
    m_options.log->info(QStringLiteral("openvpn restarted; releasing its hold after a pause"), {{QStringLiteral("pause"), wait}});
    std::weak_ptr<ManagementSession> weak = weak_from_this();
    m_holdRelease = m_options.clock->schedule(wait, [weak]() {
        if (auto self = weak.lock())
            self->sendTraced({QStringLiteral("hold release")});
    });
}

QCoro::Task<ReadOutcome> ManagementSession::read(ConversationHooks hooks)
{
    // The conversation keeps its session alive until the connection ends.
    auto self = shared_from_this();
    m_onEvent = hooks.onEvent;
    const auto report = [this](const proto::Event &e) {
        if (m_onEvent)
            m_onEvent(e);
    };

    proto::LineReader reader(m_conn.get(), splitManagement, kMaxManagementLine);
    sendTraced({QStringLiteral("state on"), QStringLiteral("bytecount 1"), QStringLiteral("log on"),
                QStringLiteral("hold release")});
    startHoldReleaseRepeater();

    ReadOutcome outcome;
    for (;;) {
        const proto::LineReader::Result r = co_await reader.next();
        if (r.status == proto::LineReader::Status::end)
            break;
        if (r.status == proto::LineReader::Status::error) {
            outcome = {r.tooLong ? ReadOutcome::End::tooLong : ReadOutcome::End::readError, r.error};
            break;
        }
        const QString text = QString::fromUtf8(r.line);
        if (m_options.trace && !text.startsWith(QLatin1StringView(">BYTECOUNT:")))
            m_options.log->info(QStringLiteral("mgmt <<"), {{QStringLiteral("line"), scrubbed(text)}});

        // Classified as sent; only what leaves the conversation is scrubbed,
        // so that a secret can never change how a line is read.
        ManagementLine line = parse(text);
        const bool connected = line.kind == LineKind::State && line.state == kConnectedState;
        line.state = scrubbed(line.state);
        line.detail = scrubbed(line.detail);
        line.text = scrubbed(line.text);
        switch (line.kind) {
        case LineKind::State:
            m_firstState.trySetValue();
            if (connected)
                m_delayedHolds = 0;
            // CONNECTED is told once the connected actions have run: the
            // protection is then in force, and the stage can say how the
            // tunnel's DNS went.
            if (connected && hooks.onConnected) {
                try {
                    co_await hooks.onConnected();
                } catch (...) {
                    m_options.log->error(QStringLiteral("connected actions failed"),
                                         {{QStringLiteral("error"), std::current_exception()}});
                }
            }
            report(proto::Event::stageOf(line.state, line.detail));
            break;
        case LineKind::ByteCount:
            report(proto::Event::trafficOf(line.in, line.out));
            break;
        case LineKind::Log:
            report(proto::Event::logLine((line.detail + u' ' + line.text).trimmed()));
            break;
        case LineKind::NeedAuth:
            send(authCommands(m_credentials.username, m_credentials.password));
            break;
        case LineKind::AuthFailed:
            report(proto::Event::stageOf(QStringLiteral("AUTH_FAILED"), line.text));
            break;
        case LineKind::NeedOther: {
            // openvpn would wait for the answer until the connect times out;
            // saying so ends the attempt at once, with the reason.
            const QString asked = line.text.section(QLatin1Char(' '), 1);
            m_options.log->warn(QStringLiteral("openvpn asks for what the helper cannot answer"),
                                {{QStringLiteral("asked"), asked}});
            report(proto::Event::stageOf(QStringLiteral("ERROR"),
                                         QStringLiteral("openvpn asks for %1, which nobody can answer here").arg(asked),
                                         QStringLiteral("other")));
            break;
        }
        case LineKind::Hold:
            onHold(line.text);
            break;
        case LineKind::Fatal:
            report(proto::Event::logLine(QStringLiteral("FATAL ") + line.text));
            report(proto::Event::stageOf(QStringLiteral("ERROR"), line.text,
                                       line.text.contains(kRetryExhaustedMark) ? QStringLiteral("retryExhausted")
                                                                               : QStringLiteral("other")));
            break;
        case LineKind::Reply:
            handleReply(line);
            break;
        case LineKind::PasswordPrompt:
        case LineKind::Other:
            break;
        }
    }
    m_firstState.trySetValue();
    m_repeater.cancel();
    m_holdRelease.cancel();
    // The hooks hold their owner (the manager's session, which holds this
    // conversation): kept past the end, the two would keep each other alive.
    m_onEvent = nullptr;
    co_return outcome;
}

} // namespace lumaris::helper::mgmt
