// The helper's management conversation with OpenVPN, over a real socket (a
// socket pair, so that no port or connection is left behind in the
// system's tables): the input's first two lines are the user name and password,
// the rest is what OpenVPN says. The conversation ends when OpenVPN closes,
// whatever it said, and no event it sends on to the app carries the user
// name or the password as a word of its own.

#include <fuzz_support.h>

#include "mgmt/management_session.h"

#include <lumaris_base/async.h>
#include <testing/fake_clock.h>

#include <QTcpSocket>

#include <algorithm>

#include <sys/socket.h>

using namespace lumaris;
using namespace lumaris::helper;
using namespace lumaris::helper::mgmt;
using lumaris::fuzzing::require;

namespace {

bool isWordByte(char c)
{
    const auto u = static_cast<unsigned char>(c);
    return (u >= '0' && u <= '9') || (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || u == '_';
}

// Credentials made of letters, digits and "_", so that where one stands as a
// word is plain to see. Words the helper itself puts into what it sends on
// (its markers, stage names and prefixes, the plain commands it lets OpenVPN
// echo) cannot be told from a credential and are left out.
bool usable(const QByteArray &secret)
{
    static const QList<QByteArray> ownWords = {"redacted", "MGMT",    "ERROR",   "FATAL",     "AUTH_FAILED",
                                               "retryExhausted", "other", "MANAGEMENT", "CMD", "state", "on",
                                               "bytecount", "1", "log", "hold", "release", "signal", "SIGTERM"};
    return !secret.isEmpty() && std::all_of(secret.begin(), secret.end(), isWordByte) && !ownWords.contains(secret);
}

bool holdsWord(const QString &text, const QByteArray &word)
{
    const QByteArray bytes = text.toUtf8();
    for (qsizetype at = bytes.indexOf(word); at >= 0; at = bytes.indexOf(word, at + 1)) {
        const qsizetype end = at + word.size();
        const auto edge = [&](qsizetype i) {
            const auto u = static_cast<unsigned char>(bytes[i]);
            return isWordByte(bytes[i]) || u >= 0x80;
        };
        if ((at == 0 || !edge(at - 1)) && (end == bytes.size() || !edge(end)))
            return true;
    }
    return false;
}

QCoro::Task<> connectedActions() { co_return; }

// Two connected sockets, each end a QTcpSocket, as the session gets OpenVPN's
// connection from its listener.
std::pair<std::unique_ptr<QTcpSocket>, std::unique_ptr<QTcpSocket>> connectedPair()
{
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
        lumaris::fuzzing::fail("a socket pair");
    auto helperEnd = std::make_unique<QTcpSocket>();
    auto openvpnEnd = std::make_unique<QTcpSocket>();
    if (!helperEnd->setSocketDescriptor(fds[0]) || !openvpnEnd->setSocketDescriptor(fds[1]))
        lumaris::fuzzing::fail("sockets over the pair");
    return {std::move(helperEnd), std::move(openvpnEnd)};
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    lumaris::fuzzing::application();
    const auto [user, afterUser] = lumaris::fuzzing::takeLine(lumaris::fuzzing::bytesOf(data, size));
    const auto [password, said] = lumaris::fuzzing::takeLine(afterUser);
    const Credentials credentials{usable(user) ? QString::fromUtf8(user) : QStringLiteral("bob_the_user"),
                                  usable(password) ? QString::fromUtf8(password) : QStringLiteral("s3cret_pw")};

    auto [connection, openvpn] = connectedPair();
    QObject::connect(openvpn.get(), &QTcpSocket::readyRead, openvpn.get(), [o = openvpn.get()] { o->readAll(); });

    testing::FakeClock clock;
    auto session = std::make_shared<ManagementSession>(
        credentials, ManagementSession::Options{true, StructuredLog::discard(), &clock});
    session->attach(std::move(connection));
    std::vector<proto::Event> events;
    ConversationHooks hooks;
    hooks.onEvent = [&events](const proto::Event &e) { events.push_back(e); };
    hooks.onConnected = connectedActions;
    auto reading = SharedFuture<ReadOutcome>::fromTask(session->read(hooks));

    openvpn->write(said);
    openvpn->disconnectFromHost();
    lumaris::fuzzing::runUntil([&] { return reading.isReady(); }, "the conversation ends when openvpn closes");
    session->close();

    for (const proto::Event &e : events) {
        const QByteArray line = proto::encodeEvent(e);
        for (const QString *secret : {&credentials.username, &credentials.password}) {
            for (const QString &text : {e.stage, e.detail, e.line, e.error, e.kind})
                require(!holdsWord(text, secret->toUtf8()), "no event carries a credential", QString::fromUtf8(line));
        }
    }
    return 0;
}
