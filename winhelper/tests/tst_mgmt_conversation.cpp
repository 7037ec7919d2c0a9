// The management conversation: line classification, quoting, the line
// splitter, the listener's peer check, and the conversation driven by a
// stand-in for OpenVPN on a real loopback connection with a manual clock.

#include "mgmt/management_line.h"
#include "mgmt/management_listener.h"
#include "mgmt/management_session.h"

#include <lumaris_base/socket_owner.h>
#include <testing/fake_clock.h>
#include <testing/test_support.h>

#include <QCoreApplication>
#include <QFileInfo>
#include <QTcpSocket>
#include <QTest>

#include <unistd.h>

using namespace lumaris;
using namespace lumaris::helper;
using namespace lumaris::helper::mgmt;
using lumaris::testing::FakeClock;
using lumaris::testing::runTask;
using lumaris::testing::waitUntil;

Q_DECLARE_METATYPE(lumaris::helper::mgmt::LineKind)

namespace {

// Collects the helper's log lines.
struct LogLines {
    std::shared_ptr<QStringList> lines = std::make_shared<QStringList>();
    std::shared_ptr<StructuredLog> log() const
    {
        auto l = lines;
        return std::make_shared<StructuredLog>([l](const QByteArray &line) { l->append(QString::fromUtf8(line)); });
    }
    QString all() const { return lines->join(QString()); }
};

// The OpenVPN end of a management connection, driven by the test.
struct ScriptedOpenVPN {
    QTcpSocket socket;
    QByteArray received;

    void connectTo(quint16 port)
    {
        QObject::connect(&socket, &QTcpSocket::readyRead, [this] { received += socket.readAll(); });
        socket.connectToHost(QHostAddress::LocalHost, port);
    }
    void say(const QByteArray &bytes)
    {
        socket.write(bytes);
        socket.flush();
    }
    // The commands received so far, one per line.
    QStringList commands() const
    {
        QStringList out = QString::fromUtf8(received).split('\n');
        out.removeAll(QString());
        return out;
    }
    bool waitForCommands(int n) { return waitUntil([&] { return commands().size() >= n; }, 5000); }
};

// accept()'s result without the connection, which is parked in `out`, so
// that it fits a shared future.
struct AcceptSeen {
    bool ok = false;
    bool exited = false;
    QString error;
};
QCoro::Task<AcceptSeen> acceptInto(ManagementListener &listener, SharedFuture<void> done, Duration timeout,
                                   PeerCheck check, Clock &clock, std::shared_ptr<std::unique_ptr<QTcpSocket>> out)
{
    auto accepted = co_await listener.accept(done, timeout, check, clock);
    const AcceptSeen seen{accepted.ok(), accepted.exited, accepted.error};
    *out = std::move(accepted.connection);
    co_return seen;
}

// A session attached to a ScriptedOpenVPN through the real listener.
struct Conversation {
    FakeClock clock;
    LogLines logs;
    ScriptedOpenVPN openvpn;
    std::shared_ptr<ManagementSession> session;
    QTcpSocket *helperEnd = nullptr; // owned by the session
    std::vector<proto::Event> events;
    int connectedRuns = 0;
    SharedFuture<ReadOutcome> reading;

    explicit Conversation(bool trace = false, Credentials credentials = {"bob-the-user", "pa\"ss\\word"})
    {
        ManagementListener listener(logs.log());
        if (listener.listen())
            qFatal("listen failed");
        openvpn.connectTo(listener.port());
        auto connection = std::make_shared<std::unique_ptr<QTcpSocket>>();
        const auto accepted = runTask(acceptInto(listener, {}, 10s, onlyProcess(::getpid()), clock, connection));
        if (!accepted.ok)
            qFatal("accept failed: %s", qPrintable(accepted.error));
        session = std::make_shared<ManagementSession>(credentials,
                                                      ManagementSession::Options{trace, logs.log(), &clock});
        helperEnd = connection->get();
        session->attach(std::move(*connection));
        ConversationHooks hooks;
        hooks.onEvent = [this](const proto::Event &e) { events.push_back(e); };
        hooks.onConnected = [this]() -> QCoro::Task<> {
            ++connectedRuns;
            co_return;
        };
        reading = SharedFuture<ReadOutcome>::fromTask(session->read(hooks));
    }
    // The conversation must be over before the clock it uses goes away.
    ~Conversation()
    {
        session->close();
        if (!waitUntil([&] { return reading.isReady(); }))
            qFatal("the conversation did not end");
    }
    QStringList eventLines() const
    {
        QStringList out;
        for (const auto &e : events)
            out << QString::fromUtf8(proto::encodeEvent(e)).trimmed();
        return out;
    }
    bool waitForEvents(size_t n) { return waitUntil([&] { return events.size() >= n; }, 5000); }
};

const QStringList kOpening = {"state on", "bytecount 1", "log on", "hold release"};

} // namespace

class TestMgmtConversation : public QObject {
    Q_OBJECT

private slots:
    void parsesLines_data()
    {
        QTest::addColumn<QString>("line");
        QTest::addColumn<LineKind>("kind");
        QTest::addColumn<QString>("state");
        QTest::addColumn<QString>("detail");
        QTest::addColumn<qint64>("in");
        QTest::addColumn<qint64>("out");
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("ok");

        QTest::newRow("connected state") << ">STATE:1700000000,CONNECTED,SUCCESS,10.8.0.2,1.2.3.4,1194,,\r\n" << LineKind::State << "CONNECTED" << "SUCCESS" << 0LL << 0LL << "" << false;
        QTest::newRow("state with missing fields") << ">STATE:1700000000" << LineKind::State << "" << "" << 0LL << 0LL << "" << false;
        QTest::newRow("byte count") << ">BYTECOUNT:123,456" << LineKind::ByteCount << "" << "" << 123LL << 456LL << "" << false;
        QTest::newRow("byte count non-number") << ">BYTECOUNT:12,x1" << LineKind::ByteCount << "" << "" << 12LL << 0LL << "" << false;
        QTest::newRow("byte count overflow") << ">BYTECOUNT:99999999999999999999,-5" << LineKind::ByteCount << "" << "" << 0LL << -5LL << "" << false;
        QTest::newRow("log with commas") << ">LOG:1700000000,W,a,b" << LineKind::Log << "" << "W" << 0LL << 0LL << "a,b" << false;
        QTest::newRow("log without comma") << ">LOG:just text" << LineKind::Log << "" << "" << 0LL << 0LL << "just text" << false;
        QTest::newRow("need auth") << ">PASSWORD:Need 'Auth' username/password" << LineKind::NeedAuth << "" << "" << 0LL << 0LL << "" << false;
        QTest::newRow("auth failed") << ">PASSWORD:Verification Failed: 'Auth'" << LineKind::AuthFailed << "" << "" << 0LL << 0LL << "Verification Failed: 'Auth'" << false;
        // What the helper cannot answer: a proxy's login, a key's passphrase,
        // a login with a one-time code.
        QTest::newRow("proxy login") << ">PASSWORD:Need 'HTTP Proxy' username/password" << LineKind::NeedOther << "" << "" << 0LL << 0LL << "Need 'HTTP Proxy' username/password" << false;
        QTest::newRow("key passphrase") << ">PASSWORD:Need 'Private Key' password" << LineKind::NeedOther << "" << "" << 0LL << 0LL << "Need 'Private Key' password" << false;
        QTest::newRow("login with a one-time code") << ">PASSWORD:Need 'Auth' username/password SC:1,Enter the code" << LineKind::NeedOther << "" << "" << 0LL << 0LL << "Need 'Auth' username/password SC:1,Enter the code" << false;
        QTest::newRow("hold") << ">HOLD:Waiting for hold release:0" << LineKind::Hold << "" << "" << 0LL << 0LL << "Waiting for hold release:0" << false;
        QTest::newRow("fatal") << ">FATAL:boom" << LineKind::Fatal << "" << "" << 0LL << 0LL << "boom" << false;
        QTest::newRow("password prompt") << "ENTER PASSWORD:" << LineKind::PasswordPrompt << "" << "" << 0LL << 0LL << "" << false;
        QTest::newRow("success") << "SUCCESS: hold release succeeded  " << LineKind::Reply << "" << "hold release succeeded" << 0LL << 0LL << "" << true;
        QTest::newRow("error") << "ERROR: unknown command" << LineKind::Reply << "" << "unknown command" << 0LL << 0LL << "" << false;
        QTest::newRow("info") << ">INFO:OpenVPN Management Interface Version 5" << LineKind::Other << "" << "" << 0LL << 0LL << ">INFO:OpenVPN Management Interface Version 5" << false;
    }
    void parsesLines()
    {
        QFETCH(QString, line);
        const ManagementLine m = parse(line);
        QTEST(m.kind, "kind");
        QTEST(m.state, "state");
        QTEST(m.detail, "detail");
        QTEST(m.in, "in");
        QTEST(m.out, "out");
        QTEST(m.text, "text");
        QTEST(m.ok, "ok");
    }

    void quotesValues()
    {
        QCOMPARE(quote(QString("a\"b\\c\r\nd")), QString("\"a\\\"b\\\\cd\""));
        QCOMPARE(quote(QString()), QString("\"\""));
        QCOMPARE(authCommands("u", "p\"w"), (QStringList{"username \"Auth\" \"u\"", "password \"Auth\" \"p\\\"w\""}));
    }

    // OpenVPN echoes the commands it receives as it read them: without
    // control characters, in pieces when long. The user is
    // "bob \"the\"\tuser", the password "pa\\ss".
    void scrubsCredentials_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("scrubbed");
        QTest::newRow("plain command echo stays") << "03:44:18 MANAGEMENT: CMD 'hold release'"
                                                  << "03:44:18 MANAGEMENT: CMD 'hold release'";
        QTest::newRow("user name echo without the tab")
            << "03:44:18 MANAGEMENT: CMD 'username \"Auth\" \"bob \\\"the\\\"user\"'"
            << "03:44:18 MANAGEMENT: CMD '[...]'";
        QTest::newRow("piece of a long command") << "MANAGEMENT: CMD 'UUUUUUUU'" << "MANAGEMENT: CMD '[...]'";
        QTest::newRow("password echo") << "MANAGEMENT: CMD 'password [...]'" << "MANAGEMENT: CMD '[...]'";
        QTest::newRow("echo in a management log line")
            << ">LOG:1767225600,D,MANAGEMENT: CMD 'username \"Auth\" \"x\"'" << ">LOG:1767225600,D,MANAGEMENT: CMD '[...]'";
        QTest::newRow("echo without its closing quote") << "MANAGEMENT: CMD 'username \"Au" << "MANAGEMENT: CMD '[...]";
        QTest::newRow("values as given") << "user bob \"the\"\tuser, password pa\\ss"
                                         << "user <redacted>, password <redacted>";
        QTest::newRow("values as quoted in a command") << "ERROR: \"bob \\\"the\\\"\tuser\" \"pa\\\\ss\""
                                                       << "ERROR: \"<redacted>\" \"<redacted>\"";
    }
    void scrubsCredentials()
    {
        QFETCH(QString, text);
        const Credentials credentials{"bob \"the\"\tuser", "pa\\ss"};
        QTEST(scrubCredentials(text, credentials), "scrubbed");
        QTEST(QString::fromUtf8(scrubCredentials(text.toUtf8(), credentials)), "scrubbed");
    }

    // Short credentials: one pass over OpenVPN's text, a credential only
    // where it stands as a word of its own, and never a look at what was put
    // in ("<redacted>" holds "d", "e", "a", ...).
    void scrubsShortCredentialsInOnePass_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("user");
        QTest::addColumn<QString>("password");
        QTest::addColumn<QString>("scrubbed");
        QTest::newRow("a word that holds the user") << "SUCCESS" << "S" << "d" << "SUCCESS";
        QTest::newRow("the user alone") << "user S failed" << "S" << "d" << "user <redacted> failed";
        QTest::newRow("markers are not looked at again") << "S d e" << "S" << "e" << "<redacted> d <redacted>";
        QTest::newRow("a password inside the marker's letters") << "x dact y" << "u" << "dact" << "x <redacted> y";
        QTest::newRow("the longer of two forms at one place") << "abc ab" << "ab" << "abc" << "<redacted> <redacted>";
        QTest::newRow("echo and value in one text") << "MANAGEMENT: CMD 'password [...]' for S," << "S" << "pw"
                                                   << "MANAGEMENT: CMD '[...]' for <redacted>,";
        QTest::newRow("non-word edges need no gap") << "x!!y" << "!!" << "pw" << "x<redacted>y";
    }
    void scrubsShortCredentialsInOnePass()
    {
        QFETCH(QString, text);
        QFETCH(QString, user);
        QFETCH(QString, password);
        QTEST(scrubCredentials(text, Credentials{user, password}), "scrubbed");
    }

    // Every field of a state line is scrubbed before it becomes an event; the
    // line is still classified as OpenVPN sent it.
    void stateLinesCarryNoCredential()
    {
        Conversation c(false, {"CONNECTED", "s3cret"});
        QVERIFY(c.openvpn.waitForCommands(4));
        c.openvpn.say(">STATE:1700000000,s3cret,x\n>STATE:1700000001,CONNECTED,SUCCESS,10.8.0.2\n");
        QVERIFY(c.waitForEvents(2));
        QCOMPARE(c.eventLines(), (QStringList{R"({"type":"stage","stage":"<redacted>","detail":"x"})",
                                              R"({"type":"stage","stage":"<redacted>","detail":"SUCCESS"})"}));
        QCOMPARE(c.connectedRuns, 1);
    }

    void splitsPasswordPromptWithoutLineEnd()
    {
        auto step = splitManagement("ENTER PASSWORD:", false);
        QCOMPARE(step.line, std::optional<QByteArray>("ENTER PASSWORD:"));
        QCOMPARE(step.advance, 15);
        step = splitManagement("ENTER PASSWORD:\r\n\n>STATE:x", false);
        QCOMPARE(step.advance, 18);
        step = splitManagement(">STATE:1,WAIT", false);
        QVERIFY(!step.line);
        step = splitManagement(">STATE:1,WAIT", true);
        QCOMPARE(step.line, std::optional<QByteArray>(">STATE:1,WAIT"));
    }

    // Only the process that holds the connecting socket may attach; others
    // are closed and logged while the wait goes on to its deadline.
    void listenerRefusesOtherProcesses()
    {
        FakeClock clock;
        LogLines logs;
        ManagementListener listener(logs.log());
        QVERIFY(!listener.listen());
        QVERIFY(listener.port() != 0);
        ScriptedOpenVPN stranger;
        stranger.connectTo(listener.port());
        const qint64 notUs = ::getpid() == 1 ? 2 : 1;
        auto connection = std::make_shared<std::unique_ptr<QTcpSocket>>();
        auto pending = SharedFuture<AcceptSeen>::fromTask(
            acceptInto(listener, {}, 10s, onlyProcess(notUs), clock, connection));
        QVERIFY(waitUntil([&] { return stranger.socket.state() == QAbstractSocket::UnconnectedState; }));
        QVERIFY(logs.all().contains("management peer refused"));
        QVERIFY(logs.all().contains(QStringLiteral("uid=%1").arg(::geteuid())));
        QVERIFY(!pending.isReady());
        clock.advance(10s);
        QVERIFY(waitUntil([&] { return pending.isReady(); }));
        QCOMPARE(pending.value().error, QString(kAttachTimedOut));
        QVERIFY(!pending.value().exited);
    }

    void listenerEndsWhenOpenvpnExits()
    {
        FakeClock clock;
        ManagementListener listener(nullptr);
        QVERIFY(!listener.listen());
        Promise<void> done;
        auto connection = std::make_shared<std::unique_ptr<QTcpSocket>>();
        auto pending = SharedFuture<AcceptSeen>::fromTask(
            acceptInto(listener, done.future(), 10s, onlyProcess(::getpid()), clock, connection));
        done.trySetValue();
        QVERIFY(waitUntil([&] { return pending.isReady(); }));
        QCOMPARE(pending.value().error, QString(kExitedBeforeAttach));
        QVERIFY(pending.value().exited);
    }

    // The accept resumes its caller from inside the listener's own signal;
    // a caller that is done with the listener may destroy it right away,
    // also while further peers are still queued.
    void listenerMayGoAwayAsSoonAsAcceptReturns()
    {
        FakeClock clock;
        auto listener = std::make_unique<ManagementListener>(nullptr);
        QVERIFY(!listener->listen());
        auto connection = std::make_shared<std::unique_ptr<QTcpSocket>>();
        auto pending = SharedFuture<bool>::fromTask(
            [](std::unique_ptr<ManagementListener> &listener, FakeClock &clock,
               std::shared_ptr<std::unique_ptr<QTcpSocket>> out) -> QCoro::Task<bool> {
                auto accepted = co_await listener->accept({}, 10s, onlyProcess(::getpid()), clock);
                listener.reset();
                *out = std::move(accepted.connection);
                co_return bool(*out);
            }(listener, clock, connection));
        ScriptedOpenVPN first, second;
        first.connectTo(listener->port());
        second.connectTo(listener->port());
        QVERIFY(waitUntil([&] { return pending.isReady(); }));
        QVERIFY(pending.value());
        QVERIFY(!listener);
        QCOMPARE((*connection)->state(), QAbstractSocket::ConnectedState);
    }

    void socketOwnerFindsThisProcess()
    {
        QTcpServer server;
        QVERIFY(server.listen(QHostAddress::LocalHost, 0));
        QTcpSocket client;
        client.connectToHost(QHostAddress::LocalHost, server.serverPort());
        QVERIFY(waitUntil([&] { return server.hasPendingConnections(); }));
        std::unique_ptr<QTcpSocket> accepted(server.nextPendingConnection());
        accepted->setParent(nullptr);
        QCOMPARE(lumaris::peerProcesses(*accepted), std::vector<qint64>{::getpid()});
        QCOMPARE(QFileInfo(*lumaris::processImagePath(::getpid())).canonicalFilePath(),
                 QFileInfo(QCoreApplication::applicationFilePath()).canonicalFilePath());
        // A 4-tuple that does not exist has no owner.
        QVERIFY(lumaris::socketOwners({QHostAddress::LocalHost, 1}, {QHostAddress::LocalHost, 2}).empty());
    }

    // The opening commands, then "hold release" once a second, 15 times at
    // most, plus one for each ">HOLD:" line.
    void repeatsHoldReleaseUntilFirstState()
    {
        Conversation c;
        QVERIFY(c.openvpn.waitForCommands(4));
        QCOMPARE(c.openvpn.commands(), kOpening);
        c.openvpn.say(">HOLD:Waiting for hold release:0\n");
        QVERIFY(c.openvpn.waitForCommands(5));
        for (int i = 0; i < 20; ++i)
            c.clock.advance(1s);
        QVERIFY(c.openvpn.waitForCommands(20));
        QTest::qWait(50);
        QCOMPARE(c.openvpn.commands().size(), 20);
        QCOMPARE(c.openvpn.commands().count("hold release"), 17);
        QCOMPARE(c.logs.lines->filter("no state from openvpn yet; repeating hold release").size(), 15);
    }

    // OpenVPN holds again after each restart. The first hold is released at
    // once, each later one after OpenVPN's own pause and at least a back-off
    // of 1, 2, 4 ... s, once however often OpenVPN announces it; a tunnel
    // that comes up starts the back-off over. (Released at once, a connect
    // that fails fast restarted hundreds of times a second.)
    void spacesOutTheHoldsOfRestarts()
    {
        Conversation c;
        QVERIFY(c.openvpn.waitForCommands(4));
        const auto releases = [&] { return int(c.openvpn.commands().count("hold release")); };
        const auto holdAndWait = [&](const QByteArray &lines, Duration before, int released) {
            const int seen = int(c.logs.lines->filter("releasing its hold after a pause").size());
            c.openvpn.say(lines);
            if (!waitUntil([&] { return c.logs.lines->filter("releasing its hold after a pause").size() > seen; }, 5000))
                return false;
            c.clock.advance(before - 1ms);
            QTest::qWait(20);
            if (releases() != released - 1)
                return false;
            c.clock.advance(1ms);
            return waitUntil([&] { return releases() == released; }, 5000);
        };
        c.openvpn.say(">HOLD:Waiting for hold release:0\n>STATE:1,RESOLVE,,,,,,\n");
        QVERIFY(waitUntil([&] { return releases() == 2; }, 5000)); // the opening one and the first hold's

        // A storm of restarts announced at once gets one release, after 1 s.
        QVERIFY(holdAndWait(QByteArray(">HOLD:Waiting for hold release:1\n").repeated(500), 1s, 3));
        QVERIFY(holdAndWait(">HOLD:Waiting for hold release:1\n", 2s, 4));   // the back-off doubles
        QVERIFY(holdAndWait(">HOLD:Waiting for hold release:1\n", 4s, 5));
        QVERIFY(holdAndWait(">HOLD:Waiting for hold release:30\n", 30s, 6)); // OpenVPN's longer pause holds
        QVERIFY(holdAndWait(">HOLD:Waiting for hold release:0\n", 16s, 7));
        // A pause too long for any clock is waited for a day at most.
        QVERIFY(holdAndWait(">HOLD:Waiting for hold release:99999999999999999\n", 24h, 8));
        // Connected: the next loss starts over.
        c.openvpn.say(">STATE:2,CONNECTED,SUCCESS,10.8.0.2,192.0.2.7,1194,,\n");
        QVERIFY(waitUntil([&] { return c.connectedRuns == 1; }, 5000));
        QVERIFY(holdAndWait(">HOLD:Waiting for hold release:0\n", 1s, 9));
        for (int i = 0; i < 10; ++i)
            c.clock.advance(60s);
        QTest::qWait(20);
        QCOMPARE(releases(), 9);
    }

    // OpenVPN sends with Nagle on; the helper's end sends at once and
    // acknowledges each read at once, so that none of OpenVPN's lines waits
    // for a delayed ACK.
    void helperEndIsLowDelay()
    {
        Conversation c;
        QCOMPARE(c.helperEnd->socketOption(QAbstractSocket::LowDelayOption).toInt(), 1);
        QVERIFY(c.openvpn.socket.socketOption(QAbstractSocket::LowDelayOption).toInt() != 1);
    }

    void stopsRepeatingAtTheFirstState()
    {
        Conversation c;
        QVERIFY(c.openvpn.waitForCommands(4));
        c.clock.advance(1s);
        QVERIFY(c.openvpn.waitForCommands(5));
        c.openvpn.say(">STATE:1700000000,RESOLVE,,,,,,\n");
        QVERIFY(c.waitForEvents(1));
        QVERIFY(c.session->firstState().isReady());
        for (int i = 0; i < 5; ++i)
            c.clock.advance(1s);
        QTest::qWait(50);
        QCOMPARE(c.openvpn.commands().size(), 5);
    }

    void turnsMessagesIntoEvents()
    {
        Conversation c;
        QVERIFY(c.openvpn.waitForCommands(4));
        c.openvpn.say(">INFO:OpenVPN Management Interface Version 5 -- type 'help' for more info\n"
                      ">STATE:1700000000,CONNECTED,SUCCESS,10.8.0.2,1.2.3.4,1194,,\n"
                      ">STATE:1700000001,CONNECTED ,SUCCESS\n"
                      ">BYTECOUNT:12,x\n"
                      ">BYTECOUNT:0,0\n"
                      ">LOG:1700000000,W,a,b\n"
                      "ENTER PASSWORD:"
                      ">PASSWORD:Verification Failed: 'Auth'\n"
                      ">FATAL:Exiting: connect-retry-max reached\n"
                      ">FATAL:other\n");
        QVERIFY(c.waitForEvents(10));
        QCOMPARE(c.eventLines(), (QStringList{
            R"({"type":"stage","stage":"CONNECTED","detail":"SUCCESS"})",
            R"({"type":"stage","stage":"CONNECTED ","detail":"SUCCESS"})",
            R"({"type":"traffic","in":12})",
            R"({"type":"traffic"})",
            R"({"type":"log","line":"W a,b"})",
            R"({"type":"stage","stage":"AUTH_FAILED","detail":"Verification Failed: 'Auth'"})",
            R"({"type":"log","line":"FATAL Exiting: connect-retry-max reached"})",
            R"({"type":"stage","stage":"ERROR","detail":"Exiting: connect-retry-max reached","kind":"retryExhausted"})",
            R"({"type":"log","line":"FATAL other"})",
            R"({"type":"stage","stage":"ERROR","detail":"other","kind":"other"})",
        }));
        // Only the exact state CONNECTED runs the connected actions.
        QCOMPARE(c.connectedRuns, 1);
    }

    // Replies pair with commands in order; a failed one is logged and
    // reported, and a custom handler sees its own reply.
    void pairsRepliesWithCommands()
    {
        Conversation c;
        QVERIFY(c.openvpn.waitForCommands(4));
        QStringList seen;
        QVERIFY(!c.session->send({"status"}, [&](const ManagementLine &r) { seen << r.detail; }));
        c.openvpn.say("SUCCESS: real-time state notification set to ON\n"
                      "SUCCESS: bytecount interval changed\n"
                      "ERROR: log is broken\n"
                      "SUCCESS: hold release succeeded\n"
                      "SUCCESS: status is fine\n");
        QVERIFY(c.waitForEvents(1));
        QVERIFY(waitUntil([&] { return !seen.isEmpty(); }));
        QCOMPARE(seen, QStringList{"status is fine"});
        QCOMPARE(c.eventLines(), QStringList{R"({"type":"log","line":"MGMT ERROR log is broken"})"});
        QVERIFY(c.logs.all().contains("management command failed"));
    }

    // The credential request is answered; user name and password never reach
    // a log line, the trace or an event, also when OpenVPN's reply quotes them.
    void answersCredentialsWithoutRevealingThem()
    {
        Conversation c(/*trace=*/true);
        QVERIFY(c.openvpn.waitForCommands(4));
        c.openvpn.say(">PASSWORD:Need 'Auth' username/password\n");
        QVERIFY(c.openvpn.waitForCommands(6));
        QCOMPARE(c.openvpn.commands().mid(4),
                 (QStringList{"username \"Auth\" \"bob-the-user\"", "password \"Auth\" \"pa\\\"ss\\\\word\""}));
        c.openvpn.say("SUCCESS: a\nSUCCESS: b\nSUCCESS: c\nSUCCESS: d\n"
                      "ERROR: user bob-the-user is not wanted\nSUCCESS: 'Auth' password entered\n");
        QVERIFY(c.waitForEvents(1));
        QCOMPARE(c.eventLines(), QStringList{R"({"type":"log","line":"MGMT ERROR user <redacted> is not wanted"})"});
        QVERIFY(c.logs.all().contains("mgmt <<"));
        QVERIFY(c.logs.all().contains("mgmt >>"));
        QVERIFY(!c.logs.all().contains("bob-the-user"));
        QVERIFY(!c.logs.all().contains("pa\\\"ss"));
        // The credential commands themselves are never traced.
        for (const QString &line : c.logs.lines->filter("mgmt >>"))
            QVERIFY2(!line.contains("username") && !line.contains("password"), qPrintable(line));
    }

    // A prompt the helper has no answer for is no login: nothing is sent,
    // and the attempt ends at once with what openvpn asked for.
    void saysWhatItCannotAnswer()
    {
        Conversation c;
        QVERIFY(c.openvpn.waitForCommands(4));
        c.openvpn.say(">PASSWORD:Need 'Auth' username/password SC:1,Enter the code\n");
        QVERIFY(c.waitForEvents(1));
        QCOMPARE(c.eventLines(), QStringList{QStringLiteral("{\"type\":\"stage\",\"stage\":\"ERROR\",\"detail\":\"openvpn asks for "
                                                            "'Auth' username/password SC:1,Enter the code, which nobody "
                                                            "can answer here\",\"kind\":\"other\"}")});
        QCOMPARE(c.openvpn.commands().size(), 4);
        QVERIFY(c.logs.all().contains("openvpn asks for what the helper cannot answer"));
    }

    void endsWhenTheConnectionCloses()
    {
        Conversation c;
        QVERIFY(c.openvpn.waitForCommands(4));
        c.openvpn.socket.disconnectFromHost();
        QVERIFY(waitUntil([&] { return c.reading.isReady(); }));
        QCOMPARE(int(c.reading.value().end), int(ReadOutcome::End::closed));
        QVERIFY(c.session->firstState().isReady());
        QCOMPARE(c.session->send({"hold release"}), std::optional<QString>(kNotAttached));
    }

    void endsWhenClosedOnOurSide()
    {
        Conversation c;
        QVERIFY(c.openvpn.waitForCommands(4));
        c.session->close();
        QVERIFY(waitUntil([&] { return c.reading.isReady(); }));
        QVERIFY(!c.reading.value().failed());
    }

    // A line over 1 MiB ends the reader as a failure while OpenVPN may still
    // run: the manager ends such a session.
    void reportsAnOverlongLine()
    {
        Conversation c;
        QVERIFY(c.openvpn.waitForCommands(4));
        c.openvpn.say(">LOG:" + QByteArray(kMaxManagementLine, 'x') + "\n");
        QVERIFY(waitUntil([&] { return c.reading.isReady(); }));
        QCOMPARE(int(c.reading.value().end), int(ReadOutcome::End::tooLong));
        QVERIFY(c.reading.value().failed());
    }

    void sendsNothingBeforeAttach()
    {
        auto s = std::make_shared<ManagementSession>(Credentials{"u", "p"}, ManagementSession::Options{});
        QCOMPARE(s->send({"signal SIGTERM"}), std::optional<QString>(kNotAttached));
        QVERIFY(!s->attached());
    }
};

QTEST_GUILESS_MAIN(TestMgmtConversation)
#include "tst_mgmt_conversation.moc"
