// The app-helper wire format: request decoding, event encoding and the
// request line reader over a real loopback connection.

#include "proto/event.h"
#include "proto/request.h"
#include "proto/request_reader.h"

#include <testing/test_support.h>

#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>

using namespace lumaris;
using namespace lumaris::helper::proto;
using lumaris::testing::runTask;
using lumaris::testing::waitUntil;

Q_DECLARE_METATYPE(lumaris::helper::proto::Event)

namespace {

// A connected pair of loopback sockets: `app` writes, `helper` reads.
struct SocketPair {
    QTcpServer server;
    QTcpSocket app;
    std::unique_ptr<QTcpSocket> helper;

    SocketPair()
    {
        server.listen(QHostAddress::LocalHost, 0);
        app.connectToHost(QHostAddress::LocalHost, server.serverPort());
        waitUntil([this] { return server.hasPendingConnections() && app.state() == QAbstractSocket::ConnectedState; });
        helper.reset(server.nextPendingConnection());
        helper->setParent(nullptr);
    }
    void send(const QByteArray &bytes)
    {
        app.write(bytes);
        app.flush();
    }
};

} // namespace

class TestHelperProtocol : public QObject {
    Q_OBJECT

private slots:
    void decodesRequests_data()
    {
        QTest::addColumn<QByteArray>("line");
        QTest::addColumn<bool>("valid");
        QTest::addColumn<QString>("op");
        QTest::addColumn<QString>("profile");
        QTest::addColumn<QString>("username");
        QTest::addColumn<bool>("noKillSwitch");
        QTest::addColumn<bool>("allowLan");

        QTest::newRow("full start") << QByteArray(R"({"op":"start","profile":"client\n","name":"de-1","username":"u","password":"p","no_kill_switch":true,"allow_lan":true})")
                                    << true << "start" << "client\n" << "u" << true << true;
        QTest::newRow("missing keys read empty") << QByteArray(R"({"op":"stop"})") << true << "stop" << "" << "" << false << false;
        QTest::newRow("unknown keys ignored") << QByteArray(R"({"op":"hello","extra":[1,{"a":2}],"n":1.5})") << true << "hello" << "" << "" << false << false;
        QTest::newRow("case-insensitive key") << QByteArray(R"({"OP":"status","Allow_LAN":true})") << true << "status" << "" << "" << false << true;
        QTest::newRow("later spelling wins") << QByteArray(R"({"op":"start","Op":"stop"})") << true << "stop" << "" << "" << false << false;
        QTest::newRow("op value keeps its case") << QByteArray(R"({"op":"Start"})") << true << "Start" << "" << "" << false << false;
        QTest::newRow("null literal") << QByteArray("null") << true << "" << "" << "" << false << false;
        QTest::newRow("null value keeps empty") << QByteArray(R"({"op":null,"allow_lan":null})") << true << "" << "" << "" << false << false;
        QTest::newRow("escapes") << QByteArray("{\"op\":\"st\\u0061rt\",\"profile\":\"a\\\"b\\\\c\\u00e9\"}") << true << "start" << QString::fromUtf8("a\"b\\c\u00e9") << "" << false << false;
        QTest::newRow("white space around") << QByteArray(" \t{\"op\":\"hello\"} ") << true << "hello" << "" << "" << false << false;

        QTest::newRow("deeply nested unknown value") << "{\"op\":\"hello\",\"x\":" + QByteArray(200000, '[') + QByteArray(200000, ']') + "}"
                                                     << true << "hello" << "" << "" << false << false;

        // As many keys as fit into the longest line, and the same key over and over.
        QByteArray manyKeys = "{";
        for (int i = 0; manyKeys.size() < kMaxRequestLine - 40; ++i)
            manyKeys += "\"k" + QByteArray::number(i) + "\":0,";
        QTest::newRow("many keys") << manyKeys + "\"op\":\"hello\"}" << true << "hello" << "" << "" << false << false;
        QTest::newRow("one key many times") << "{" + QByteArray("\"Allow_Lan\":true,").repeated(30000) + "\"op\":\"hello\"}"
                                            << true << "hello" << "" << "" << false << true;

        QTest::newRow("empty line") << QByteArray("") << false << "" << "" << "" << false << false;
        QTest::newRow("array") << QByteArray("[]") << false << "" << "" << "" << false << false;
        QTest::newRow("string") << QByteArray(R"("op")") << false << "" << "" << "" << false << false;
        QTest::newRow("op as number") << QByteArray(R"({"op":1})") << false << "" << "" << "" << false << false;
        QTest::newRow("bool as text") << QByteArray(R"({"op":"start","no_kill_switch":"true"})") << false << "" << "" << "" << false << false;
        QTest::newRow("bool as number") << QByteArray(R"({"op":"start","allow_lan":1})") << false << "" << "" << "" << false << false;
        QTest::newRow("broken") << QByteArray(R"({"op":"start")") << false << "" << "" << "" << false << false;
        QTest::newRow("trailing data") << QByteArray(R"({"op":"start"} {})") << false << "" << "" << "" << false << false;
        QTest::newRow("known key with an object") << QByteArray(R"({"op":{"a":1}})") << false << "" << "" << "" << false << false;
        QTest::newRow("known key with an array") << QByteArray(R"({"profile":["x"]})") << false << "" << "" << "" << false << false;
        QTest::newRow("number") << QByteArray("1") << false << "" << "" << "" << false << false;
    }
    void decodesRequests()
    {
        QFETCH(QByteArray, line);
        QFETCH(bool, valid);
        const auto r = decodeRequest(line);
        QCOMPARE(r.has_value(), valid);
        if (!valid)
            return;
        QTEST(r->op, "op");
        QTEST(r->profile, "profile");
        QTEST(r->username, "username");
        QTEST(r->noKillSwitch, "noKillSwitch");
        QTEST(r->allowLan, "allowLan");
    }

    void encodesEvents_data()
    {
        QTest::addColumn<Event>("event");
        QTest::addColumn<QByteArray>("line");

        QTest::newRow("hello") << Event::hello("1.2.3", true, false) << QByteArray(R"({"type":"hello","version":"1.2.3","running":true})");
        QTest::newRow("result ok") << Event::resultOk() << QByteArray(R"({"type":"result","ok":true})");
        QTest::newRow("refusal") << Event::resultError("profile refused: x", "profile") << QByteArray(R"({"type":"result","error":"profile refused: x","kind":"profile"})");
        QTest::newRow("unknown op") << Event::resultError("unknown op Start") << QByteArray(R"({"type":"result","error":"unknown op Start"})");
        QTest::newRow("no traffic yet") << Event::trafficOf(0, 0) << QByteArray(R"({"type":"traffic"})");
        QTest::newRow("traffic") << Event::trafficOf(5000000000LL, 7) << QByteArray(R"({"type":"traffic","in":5000000000,"out":7})");
        QTest::newRow("clean stop keeps code and asked") << Event::stopped("exited", 0, false) << QByteArray(R"({"type":"stage","stage":"STOPPED","detail":"exited","code":0,"asked":false})");
        QTest::newRow("error stage") << Event::stageOf("ERROR", "m", "retryExhausted") << QByteArray(R"({"type":"stage","stage":"ERROR","detail":"m","kind":"retryExhausted"})");
        QTest::newRow("stage without detail") << Event::stageOf("WAIT", "") << QByteArray(R"({"type":"stage","stage":"WAIT"})");
        QTest::newRow("log with escapes") << Event::logLine(QString::fromUtf8("a\"b\\\n\u00e9")) << QByteArray("{\"type\":\"log\",\"line\":\"a\\\"b\\\\\\n\xc3\xa9\"}");
        QTest::newRow("killswitch off") << Event::killSwitchOff() << QByteArray(R"({"type":"killswitch"})");
        QTest::newRow("killswitch failed") << Event::killSwitchFailed("boom") << QByteArray(R"({"type":"killswitch","error":"boom"})");
        QTest::newRow("empty diagnosis") << Event::diagnosisOf({}) << QByteArray(R"({"type":"diagnosis","diagnosis":{}})");
        Diagnosis d;
        d.dnsPolicy = DNSPolicy{{"100.100.100.100"}, "tailscale"};
        d.vpnAdapters = {{"wg0", "wireguard"}};
        QTest::newRow("diagnosis") << Event::diagnosisOf(d)
                                   << QByteArray(R"({"type":"diagnosis","diagnosis":{"dns_policy":{"servers":["100.100.100.100"],"owner":"tailscale"},"vpn_adapters":[{"name":"wg0","kind":"wireguard"}]}})");
        // Every field set at once shows the wire order of the keys.
        Event all = Event::hello("v", true, true);
        all.stage = "s"; all.detail = "d"; all.line = "l"; all.in = 1; all.out = 2; all.ok = true; all.error = "e";
        all.kind = "k"; all.code = -1; all.asked = true;
        QTest::newRow("key order") << all << QByteArray(R"({"type":"hello","stage":"s","detail":"d","line":"l","in":1,"out":2,"ok":true,"error":"e","version":"v","running":true,"kill_switch":true,"kind":"k","code":-1,"asked":true})");
    }
    void encodesEvents()
    {
        QFETCH(Event, event);
        QFETCH(QByteArray, line);
        const QByteArray encoded = encodeEvent(event);
        QCOMPARE(encoded, line + '\n');
        // The app reads it back to the same event.
        const auto decoded = decodeEvent(line);
        QVERIFY(decoded);
        QCOMPARE(*decoded, event);
    }

    void readsRequestLines_data()
    {
        QTest::addColumn<QByteArray>("stream");
        QTest::addColumn<QStringList>("ops"); // requests read in order
        QTest::addColumn<int>("last");         // RequestReader::Status after them

        QTest::newRow("lf and crlf") << QByteArray("{\"op\":\"hello\"}\n{\"op\":\"status\"}\r\n") << QStringList{"hello", "status"} << int(RequestReader::Status::end);
        QTest::newRow("last line without lf") << QByteArray("{\"op\":\"hello\"}\n{\"op\":\"stop\"}") << QStringList{"hello", "stop"} << int(RequestReader::Status::end);
        QTest::newRow("empty line ends") << QByteArray("{\"op\":\"hello\"}\n\n{\"op\":\"stop\"}\n") << QStringList{"hello"} << int(RequestReader::Status::notJson);
        QTest::newRow("number op ends") << QByteArray("{\"op\":1}\n{\"op\":\"stop\"}\n") << QStringList{} << int(RequestReader::Status::notJson);
        QTest::newRow("nothing") << QByteArray() << QStringList{} << int(RequestReader::Status::end);
    }
    void readsRequestLines()
    {
        QFETCH(QByteArray, stream);
        QFETCH(QStringList, ops);
        QFETCH(int, last);
        SocketPair pair;
        RequestReader reader(pair.helper.get());
        pair.send(stream);
        pair.app.disconnectFromHost();
        QStringList got;
        RequestReader::Result r;
        for (;;) {
            r = runTask(reader.next());
            if (r.status != RequestReader::Status::request)
                break;
            got << r.request.op;
        }
        QCOMPARE(got, ops);
        QCOMPARE(int(r.status), last);
        if (r.status == RequestReader::Status::notJson)
            QCOMPARE(r.error, QString("request is not JSON"));
    }

    // The line and its "\n" must fit into 524,288 bytes, also when the line
    // arrives in many pieces.
    void limitsRequestLines_data()
    {
        QTest::addColumn<int>("lineBytes");
        QTest::addColumn<bool>("fits");
        QTest::newRow("524287 + lf") << 524287 << true;
        QTest::newRow("524288 + lf") << 524288 << false;
    }
    void limitsRequestLines()
    {
        QFETCH(int, lineBytes);
        QFETCH(bool, fits);
        const QByteArray head = "{\"op\":\"start\",\"profile\":\"";
        const QByteArray tail = "\"}";
        QByteArray line = head + QByteArray(lineBytes - head.size() - tail.size(), 'a') + tail;
        QCOMPARE(line.size(), lineBytes);
        SocketPair pair;
        RequestReader reader(pair.helper.get());
        const QByteArray stream = line + "\n{\"op\":\"hello\"}\n";
        for (qsizetype at = 0; at < stream.size(); at += 100000)
            pair.send(stream.mid(at, 100000));
        auto r = runTask(reader.next());
        if (fits) {
            QCOMPARE(int(r.status), int(RequestReader::Status::request));
            QCOMPARE(r.request.profile.size(), lineBytes - head.size() - tail.size());
            r = runTask(reader.next());
            QCOMPARE(r.request.op, QString("hello"));
        } else {
            QCOMPARE(int(r.status), int(RequestReader::Status::readError));
            QVERIFY(r.error.contains("too long"));
            // Nothing more is read from that connection.
            QCOMPARE(int(runTask(reader.next()).status), int(RequestReader::Status::readError));
        }
    }

    // A request that is waited for keeps waiting until its line is complete.
    void waitsForALineInPieces()
    {
        SocketPair pair;
        RequestReader reader(pair.helper.get());
        auto pending = SharedFuture<RequestReader::Result>::fromTask(reader.next());
        pair.send("{\"op\":");
        QTest::qWait(50);
        QVERIFY(!pending.isReady());
        pair.send("\"diagnose\"}\n");
        QVERIFY(waitUntil([&] { return pending.isReady(); }));
        QCOMPARE(pending.value().request.op, QString("diagnose"));
    }

    void encodesRequestsAsTheAppDoes()
    {
        Request r;
        r.op = "start";
        r.profile = "client";
        r.name = "x";
        r.allowLan = true;
        QCOMPARE(encodeRequest(r), QByteArray(R"({"op":"start","profile":"client","name":"x","allow_lan":true})"));
        QCOMPARE(decodeRequest(encodeRequest(r))->allowLan, true);
    }
};

QTEST_GUILESS_MAIN(TestHelperProtocol)
#include "tst_helper_protocol.moc"
