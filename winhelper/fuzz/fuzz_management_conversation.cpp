// The helper's management conversation with OpenVPN, on a real loopback
// connection: the input's first two lines are the user name and password,
// the rest is what OpenVPN says. The conversation ends when OpenVPN closes,
// whatever it said, and no event it sends on to the app carries the user
// name or the password as a word of its own.

#include <fuzz_support.h>

#include "mgmt/management_session.h"

#include <lumaris_base/async.h>
#include <testing/fake_clock.h>

#include <QTcpServer>
#include <QTcpSocket>

#include <algorithm>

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

// Credentials made of four or more letters, digits and "_", so that where one
// stands as a word is plain to see. Words the helper itself puts into the
// text ("<redacted>", its own commands) are no credential here.
bool usable(const QByteArray &secret)
{
    static const QList<QByteArray> ownWords = {"redacted", "state", "bytecount", "hold", "release", "signal", "SIGTERM"};
    return secret.size() >= 4 && std::all_of(secret.begin(), secret.end(), isWordByte) && !ownWords.contains(secret);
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

QTcpServer &listener()
{
    static QTcpServer *server = [] {
        auto *s = new QTcpServer;
        if (!s->listen(QHostAddress::LocalHost, 0))
            lumaris::fuzzing::fail("a loopback port to listen on");
        return s;
    }();
    return *server;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    lumaris::fuzzing::application();
    const auto [user, afterUser] = lumaris::fuzzing::takeLine(lumaris::fuzzing::bytesOf(data, size));
    const auto [password, said] = lumaris::fuzzing::takeLine(afterUser);
    const Credentials credentials{usable(user) ? QString::fromUtf8(user) : QStringLiteral("bob_the_user"),
                                  usable(password) ? QString::fromUtf8(password) : QStringLiteral("s3cret_pw")};

    QTcpSocket openvpn;
    QObject::connect(&openvpn, &QTcpSocket::readyRead, &openvpn, [&openvpn] { openvpn.readAll(); });
    openvpn.connectToHost(QHostAddress::LocalHost, listener().serverPort());
    lumaris::fuzzing::runUntil([] { return listener().hasPendingConnections(); }, "the connection is accepted");
    std::unique_ptr<QTcpSocket> connection(listener().nextPendingConnection());
    connection->setParent(nullptr);

    testing::FakeClock clock;
    auto session = std::make_shared<ManagementSession>(
        credentials, ManagementSession::Options{true, StructuredLog::discard(), &clock});
    session->attach(std::move(connection));
    std::vector<proto::Event> events;
    ConversationHooks hooks;
    hooks.onEvent = [&events](const proto::Event &e) { events.push_back(e); };
    hooks.onConnected = connectedActions;
    auto reading = SharedFuture<ReadOutcome>::fromTask(session->read(hooks));

    lumaris::fuzzing::runUntil([&] { return openvpn.state() == QAbstractSocket::ConnectedState; },
                               "openvpn's end connects");
    openvpn.write(said);
    openvpn.disconnectFromHost();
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
