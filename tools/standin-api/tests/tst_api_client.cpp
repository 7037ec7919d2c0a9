// ApiClient over real HTTP on loopback against stand-in servers: failover,
// every error class and its text form, blocked answers, the endpoints, and
// that a POST which may have reached a server is never sent to another one.

#include "fakes/standin_world.h"

#include <lumaris_api/api_client.h>

#include <test_support.h>

#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <QTimer>

using namespace lumaris;
using namespace lumaris::api;
using namespace lumaris::standin;
using namespace lumaris::standin::testing;
using lumaris::testing::runTask;

namespace {

// Turns each metric into one line of text so that a test can compare a whole list at once. QMap
// iterates in key order, so the tags come out the same way every time, as in "count
// api_call{endpoint=config,result=ok} 1".
struct RecordingSink final : TelemetrySink {
    QStringList lines;
    void count(const QString &name, const QMap<QString, QString> &tags, int amount) override
    {
        QStringList t;
        for (auto it = tags.cbegin(); it != tags.cend(); ++it)
            t << it.key() + QLatin1Char('=') + it.value();
        lines << QStringLiteral("count %1{%2} %3").arg(name, t.join(QLatin1Char(',')), QString::number(amount));
    }
    // The measured value is dropped because a duration differs from run to run; the name and the
    // endpoint tag are what a test can compare.
    void record(const QString &name, const QMap<QString, QString> &tags, double) override
    {
        lines << QStringLiteral("record %1{endpoint=%2}").arg(name, tags.value(QStringLiteral("endpoint")));
    }
};

int requestsTo(StandinServer &s) { return s.stats()["requests"].get<int>(); }

// Runs the operation to its end and returns the text of the error it raised. The operation
// receives the client as a parameter, so a plain function such as fetch can be passed.
QString failureText(ApiClient &client, const std::function<QCoro::Task<>(ApiClient &)> &op)
{
    try {
        runTask(op(client));
    } catch (const std::exception &e) {
        return describeApiError(e);
    }
    // Reached when nothing was thrown: the empty text cannot match an expected error, so a call
    // that wrongly succeeds still fails its test.
    return QString();
}

// Discards the catalogue so that the call fits the Task<> signature failureText expects.
QCoro::Task<> fetch(ApiClient &c) { co_await c.fetchConfig(); }

// A ticket that passes the client's checks. argumentsCheckedBeforeSending spoils one field of it
// to get an invalid one.
SupportTicket ticket()
{
    return SupportTicket{QStringLiteral("Cannot connect"), QStringLiteral("Nothing works since this morning."),
                         QStringLiteral("me@example.org"), QStringLiteral("en"), {{QStringLiteral("mode"), QStringLiteral("dev")}}};
}

// A base server gone bad: every request gets a 502 head announcing a huge
// body, then a byte every 50 ms for as long as the caller keeps reading.
class TricklingRejecter : public QTcpServer {
public:
    TricklingRejecter() { listen(QHostAddress::LocalHost, 0); }
    QUrl url() const { return QUrl(QStringLiteral("http://127.0.0.1:%1").arg(serverPort())); }
    int requests = 0;

protected:
    void incomingConnection(qintptr descriptor) override
    {
        auto *socket = new QTcpSocket(this);
        socket->setSocketDescriptor(descriptor);
        // readyRead can fire again on the same socket, so the "answered" property limits each
        // connection to one answer and one count. Whatever arrives later is read and thrown away.
        connect(socket, &QIODevice::readyRead, this, [this, socket] {
            if (!socket->readAll().contains("\r\n\r\n") || socket->property("answered").toBool())
                return;
            socket->setProperty("answered", true);
            ++requests;
            // The announced length is 1 GiB. At one byte every 50 ms, or 20 bytes a second, the
            // body would take about 620 days, so a client that waited for it could not finish
            // within a test.
            socket->write("HTTP/1.1 502 Bad Gateway\r\nContent-Length: 1073741824\r\n\r\n");
            // The timer is a child of the socket and the socket a child of this server, so
            // destroying the server also ends the trickle.
            auto *trickle = new QTimer(socket);
            connect(trickle, &QTimer::timeout, socket, [socket] { socket->write("x"); });
            trickle->start(50);
        });
    }
};

} // namespace

// Drives ApiClient through real sockets. Each test builds its own StandinWorld, so faults,
// counters and sessions do not carry over from one test to another. Faults are set on chosen
// servers before the call, and the outcome is then read from three sides: what the caller got,
// what the servers counted and what was logged.
class TestApiClient : public QObject {
    Q_OBJECT

    lumaris::testing::LogCapture *m_log = nullptr;

private slots:
    // Qt Test calls init and cleanup around every test function and every data row, so each row
    // starts with an empty log capture.
    void init() { m_log = new lumaris::testing::LogCapture; }
    void cleanup()
    {
        // Checked after every test, including those that provoke errors: neither the shared text
        // nor the device id may appear in a log record. A new test gets this check without doing
        // anything for it. On a failure the offending record is shown as the message.
        const auto leaked = m_log->recordContaining({QString::fromLatin1(kDefaultPskText), kDeviceId});
        QVERIFY2(!leaked, qPrintable(leaked.value_or(QString())));
        delete m_log;
    }

    void failoverAndMetrics()
    {
        StandinWorld world(2);
        world.servers[0]->setFaults(Faults::fromJson(Json{{"outer_status", 502}}));
        RecordingSink sink;
        const QUrl dead = deadUrl();
        // The order of the list decides the course of the call: the dead address refuses the
        // connection, the first server answers with outer status 502, and the second one succeeds.
        ApiClient client(BaseServerList({dead, world.urls[0], world.urls[1]}), world.transport(),
                         [&](const ApiCallReport &r) { reportApiCall(r, sink); });

        const ServerCatalog catalog = runTask(client.fetchConfig());
        QCOMPARE(catalog.countries.size(), 2);
        // The host that answered becomes the preferred one, although it stood last in the list.
        QCOMPARE(client.hosts().preferred(), std::optional<QUrl>(world.urls[1]));
        // One call yields one report with several lines: first the final result, then one line per
        // failed host in the order tried ("transport" for the refused connection, "envelope" for
        // the 502), then the number of hosts given up, here 2, and last the duration.
        QCOMPARE(sink.lines, (QStringList{QStringLiteral("count api_call{endpoint=config,result=ok} 1"),
                                          QStringLiteral("count api_call{endpoint=config,result=transport} 1"),
                                          QStringLiteral("count api_call{endpoint=config,result=envelope} 1"),
                                          QStringLiteral("count host_failover{} 2"),
                                          QStringLiteral("record api_duration{endpoint=config}")}));

        // The preferred host goes first now: the broken one is not asked again.
        const int before = requestsTo(*world.servers[0]);
        runTask(client.checkVersion());
        QCOMPARE(requestsTo(*world.servers[0]), before);
        QVERIFY(m_log->messages(QStringLiteral("lumaris_api.client")).join('\n').contains(QStringLiteral("GET /v1/config via ")));
    }

    // Each row pairs a fault with the start of the expected error text. An inner 4xx is the
    // endpoint's own answer and comes out as a bare ApiHttpException. A 5xx, a rejected envelope,
    // an unreadable answer or a timeout counts against the host, so it appears inside
    // ApiAllHostsFailedException, even with just one host in the list.
    void errorClasses_data()
    {
        QTest::addColumn<QByteArray>("faults");
        QTest::addColumn<QString>("text");
        QTest::newRow("outer 403") << QByteArray(R"({"outer_status":403})")
                                   << "ApiAllHostsFailedException: ApiStatusException: envelope rejected";
        // The body "oops" is not an object with an "error" text, so the message falls back to the
        // status; the next row has such a text and shows it instead.
        QTest::newRow("inner 500 text") << QByteArray(R"({"inner_status":500,"inner_body":"oops"})")
                                        << "ApiAllHostsFailedException: ApiStatusException: HTTP 500";
        QTest::newRow("inner 503 json") << QByteArray(R"({"inner_status":503,"inner_body":{"error":"maintenance"}})")
                                        << "ApiAllHostsFailedException: ApiStatusException: maintenance";
        QTest::newRow("inner 404") << QByteArray(R"({"inner_status":404,"inner_body":{"error":"not here"}})")
                                   << "ApiHttpException: not here";
        QTest::newRow("inner 429 no body") << QByteArray(R"({"inner_status":429})") << "ApiHttpException: HTTP 429";
        QTest::newRow("short envelope") << QByteArray(R"({"envelope":"short"})")
                                        << "ApiAllHostsFailedException: ApiParseException: response envelope too short";
        QTest::newRow("forged envelope") << QByteArray(R"({"envelope":"forged"})")
                                         << "ApiAllHostsFailedException: ApiParseException: response envelope failed authentication";
        QTest::newRow("oversize envelope") << QByteArray(R"({"envelope":"oversize"})")
                                           << "ApiAllHostsFailedException: ApiParseException: response too large";
        QTest::newRow("frame version") << QByteArray(R"({"frame":"version"})")
                                       << "ApiAllHostsFailedException: ApiParseException: frame version";
        QTest::newRow("frame truncated") << QByteArray(R"({"frame":"truncated"})")
                                         << "ApiAllHostsFailedException: ApiParseException: truncated frame";
        QTest::newRow("frame trailing") << QByteArray(R"({"frame":"trailing"})")
                                        << "ApiAllHostsFailedException: ApiParseException: malformed response frame";
        QTest::newRow("frame status") << QByteArray(R"({"frame":"status"})")
                                      << "ApiAllHostsFailedException: ApiParseException: malformed response frame";
        QTest::newRow("answer not json") << QByteArray(R"({"inner_status":200,"inner_body":"<html>"})")
                                         << "ApiAllHostsFailedException: ApiParseException: invalid JSON: ";
        // Valid JSON is not enough: an array parses without error and is still refused, because
        // the endpoint's answer must be an object.
        QTest::newRow("answer not object") << QByteArray(R"({"inner_status":200,"inner_body":[1]})")
                                           << "ApiAllHostsFailedException: ApiParseException: expected object";
        // Such an answer once ended the app while the catalogue was read.
        const std::string deep = std::string(65000, '[') + std::string(65000, ']');
        // The nested text is stored as a JSON string, which the server sends as plain text. To the
        // parser reading the fault settings it is one flat value, so the depth limit of 128 is
        // first met by the client when it parses the answer.
        QTest::newRow("answer nested 65,000 levels")
            << toJsonBytes(Json{{"inner_status", 200}, {"inner_body", R"({"format_version":2,"countries":)" + deep + "}"}})
            << "ApiAllHostsFailedException: ApiParseException: invalid JSON: JSON nested deeper than 128 levels";
        // The delay of 2.6 s is well past the 1 s timeout that errorClasses gives its transport.
        QTest::newRow("slow answer") << QByteArray(R"({"delay_ms":2600})")
                                     << "ApiAllHostsFailedException: ApiTransportException: timeout after 1s";
    }

    void errorClasses()
    {
        QFETCH(QByteArray, faults);
        QFETCH(QString, text);
        StandinWorld world(1);
        world.servers[0]->setFaults(Faults::fromJson(parseJson(faults)));
        ApiClient client(BaseServerList(world.urls), world.transport(std::chrono::seconds(1)));
        // Keeping the exception as a pointer preserves its real type, which both the described
        // text and the type name below are taken from.
        std::exception_ptr error;
        try {
            runTask(fetch(client));
        } catch (...) {
            error = std::current_exception();
        }
        const QString got = describeApiError(error);
        // A prefix is compared because some texts go on with details, for example after "invalid
        // JSON: ".
        QVERIFY2(got.startsWith(text), qPrintable(got));
        // The name log lines and error reports give the error is the one its text starts with.
        QCOMPARE(errorTypeName(error), text.section(QStringLiteral(": "), 0, 0));
    }

    void allHostsFailedListsEveryHost()
    {
        StandinWorld world(1);
        world.servers[0]->setFaults(Faults::fromJson(Json{{"outer_status", 502}}));
        int baseFailedCalls = 0;
        const QUrl deadUrl0 = deadUrl();
        QList<QUrl> failedHosts;
        ApiClient client(BaseServerList({world.urls[0], deadUrl0}), world.transport(), {}, {},
                         [&](QList<QUrl> failed) -> QCoro::Task<bool> {
                             // The client calls this after a pass in which every host failed.
                             // Returning false says that no new base server was found, so the call
                             // ends with the collected errors and no second pass is made.
                             ++baseFailedCalls;
                             failedHosts = failed;
                             co_return false;
                         });
        const QString got = failureText(client, fetch);
        // The errors are joined with "; " in the order of the hosts, each with its own type name.
        // The text after connectFailed is left open.
        QVERIFY2(got.startsWith(QStringLiteral("ApiAllHostsFailedException: ApiStatusException: envelope rejected; "
                                               "ApiTransportException: HttpError(connectFailed)")),
                 qPrintable(got));
        QCOMPARE(baseFailedCalls, 1);
        // Base discovery hears every host of the pass, in the order tried.
        QCOMPARE(failedHosts, (QList<QUrl>{world.urls[0], deadUrl0}));
        QVERIFY(m_log->contains(QStringLiteral("GET /v1/config: all 2 hosts failed")));
    }

    void secondPassAfterNewBase()
    {
        StandinWorld world(1);
        // The callback has to change the client it is being passed to, which does not exist yet at
        // that point. The pointer is filled in before fetchConfig runs, and the callback is not
        // needed earlier than that.
        ApiClient *self = nullptr;
        ApiClient client(BaseServerList({deadUrl()}), world.transport(), {}, {}, [&](QList<QUrl>) -> QCoro::Task<bool> {
            // The list is replaced while the call is still running. Returning true then starts
            // another pass, which must use the new list: the first pass knew only the dead
            // address, so the catalogue can come from nowhere else.
            self->setBaseServers({world.urls[0]});
            co_return true;
        });
        self = &client;
        QCOMPARE(runTask(client.fetchConfig()).countries.size(), 2);
        QVERIFY(m_log->contains(QStringLiteral("GET /v1/config: new base server, trying again")));
    }

    // A scope that is given decides the name, so "ip" becomes "network". Without one the status
    // decides: 451 means "region" and 403 means "device". The last row is an ordinary 403 without
    // block details, which must not be taken for a blocked answer and has no scope.
    void blockedAnswers_data()
    {
        QTest::addColumn<QByteArray>("faults");
        QTest::addColumn<bool>("blocked");
        QTest::addColumn<QString>("scope");
        QTest::newRow("403 ip") << QByteArray(R"({"block":{"status":403,"scope":"ip"}})") << true << "network";
        QTest::newRow("451 no scope") << QByteArray(R"({"block":{"status":451}})") << true << "region";
        QTest::newRow("403 no scope") << QByteArray(R"({"block":{"status":403}})") << true << "device";
        QTest::newRow("403 forbidden") << QByteArray(R"({"inner_status":403,"inner_body":{"error":"forbidden"}})") << false
                                       << QString();
    }

    void blockedAnswers()
    {
        QFETCH(QByteArray, faults);
        QFETCH(bool, blocked);
        QFETCH(QString, scope);
        StandinWorld world(2);
        world.servers[0]->setFaults(Faults::fromJson(parseJson(faults)));
        RecordingSink sink;
        ApiClient client(BaseServerList(world.urls), world.transport(), [&](const ApiCallReport &r) { reportApiCall(r, sink); });
        try {
            runTask(client.fetchConfig());
            QFAIL("no error");
        } catch (const ApiHttpException &e) {
            QCOMPARE(isBlockedAnswer(e), blocked);
            const auto s = blockScopeOf(e);
            QCOMPARE(s ? apiBlockScopeName(*s) : QString(), scope);
        }
        QCOMPARE(requestsTo(*world.servers[1]), 0); // a 4xx ends the call
        // The result tag carries the status, so this prefix fits both the 403 and the 451 rows.
        QVERIFY(sink.lines.first().startsWith(QStringLiteral("count api_call{endpoint=config,result=http_4")));
    }

    // Tickets, usage and metrics are filed once: after an answer that could not
    // be read, or a failure once the request was out, no other host gets them.
    void postsAreNotFiledTwice_data()
    {
        QTest::addColumn<QByteArray>("faults");
        QTest::newRow("unreadable answer") << QByteArray(R"({"frame":"truncated"})");
        QTest::newRow("connection dropped") << QByteArray(R"({"drop":true})");
        QTest::newRow("slow answer") << QByteArray(R"({"delay_ms":2600})");
        QTest::newRow("front's error status") << QByteArray(R"({"outer_status":502})");
        QTest::newRow("server error inside") << QByteArray(R"({"inner_status":500,"inner_body":{"error":"busy"}})");
    }

    void postsAreNotFiledTwice()
    {
        QFETCH(QByteArray, faults);
        StandinWorld world(2);
        // No "times" is given, so the fault stays for all the calls below, the closing GET
        // included.
        world.servers[0]->setFaults(Faults::fromJson(parseJson(faults)));
        ApiClient client(BaseServerList(world.urls), world.transport(std::chrono::seconds(1)));
        QVERIFY_THROWS_EXCEPTION(ApiAllHostsFailedException, runTask(client.sendTicket(ticket())));
        // The second server is healthy and would have accepted the ticket, so a count of 0 shows
        // that the client stopped by its own decision.
        QCOMPARE(requestsTo(*world.servers[1]), 0);
        QVERIFY(m_log->contains(QStringLiteral("POST /v1/tickets via %1 may have reached the server; not sent to another host")
                                    .arg(world.urls[0].toString())));
        // Usage reports and metrics batches alike.
        const UsageReport report{Instant::fromMillis(1'790'000'000'000), 60, {{QStringLiteral("2026-12-16"), 3600, 1000, 2}}};
        QVERIFY_THROWS_EXCEPTION(ApiAllHostsFailedException, runTask(client.sendUsage(report)));
        const Json events = Json::array({Json{{"m", "x"}, {"l", Json::object()}, {"x", 1.0}}});
        QVERIFY_THROWS_EXCEPTION(ApiAllHostsFailedException, runTask(client.sendMetrics(events)));
        QCOMPARE(requestsTo(*world.servers[1]), 0);
        // A GET goes on to the next host as before.
        QCOMPARE(runTask(client.fetchConfig()).countries.size(), 2);
    }

    // curl sends a request again on a new connection when a reused one
    // closes without an answer: two tickets were filed three times and both
    // calls reported success. A POST envelope never rides a reused connection.
    void aPostNeverRidesAReusedConnection()
    {
        StandinWorld world(1);
        ApiClient client(BaseServerList(world.urls), world.transport());
        QVERIFY(runTask(client.sendTicket(ticket())).ticket.startsWith(QStringLiteral("LU-")));
        runTask(client.fetchConfig()); // a GET may leave its connection to the pool
        // The fault is used up by one ticket request. A silent resend would therefore be answered
        // normally, and the call would succeed instead of throwing as the next line demands.
        world.servers[0]->setFaults(Faults::fromJson(Json{{"drop", true}, {"times", 1}, {"path", "/v1/tickets"}}));
        QVERIFY_THROWS_EXCEPTION(ApiAllHostsFailedException, runTask(client.sendTicket(ticket())));
        const Json stats = world.servers[0]->stats();
        // Two requests reached the ticket path: the one that succeeded and the one that was
        // dropped. A resend would make it three. Only the first was filed, hence the single ticket
        // below.
        QCOMPARE(stats["paths"]["/v1/tickets"].get<int>(), 2);
        QCOMPARE(stats["tickets"].get<int>(), 1);
    }

    // An outer status other than 200 is decided on the status line: the body
    // of a bad base server is not read, whatever it announces or however
    // slowly it comes, and a POST goes on to the next host.
    void rejectedEnvelopeIsNotRead()
    {
        StandinWorld world(1);
        TricklingRejecter bad;
        ApiClient client(BaseServerList({bad.url(), world.urls[0]}), world.transport());
        QCOMPARE(runTask(client.fetchConfig()).countries.size(), 2);
        QCOMPARE(bad.requests, 1);
        QVERIFY(m_log->contains(QStringLiteral("envelope to %1 rejected with outer status 502").arg(bad.url().toString())));

        // With the bad server alone in the list, the whole text must be the rejection. A client
        // that had waited for the body would report a timeout here.
        ApiClient badOnly(BaseServerList({bad.url()}), world.transport());
        QCOMPARE(failureText(badOnly, fetch), QStringLiteral("ApiAllHostsFailedException: ApiStatusException: envelope rejected"));
    }

    void refusedConnectionMovesAPostOn()
    {
        StandinWorld world(1);
        // A refused connection proves that no byte of the request was delivered, so trying the
        // next host cannot file the ticket twice. This is the counterpart of
        // postsAreNotFiledTwice.
        ApiClient client(BaseServerList({deadUrl(), world.urls[0]}), world.transport());
        QVERIFY(runTask(client.sendTicket(ticket())).ticket.startsWith(QStringLiteral("LU-")));
        QCOMPARE(world.servers[0]->stats()["tickets"].get<int>(), 1);
    }

    void endpoints()
    {
        StandinWorld world(1);
        ApiClient client(BaseServerList(world.urls), world.transport());
        const ServerCatalog catalog = runTask(client.fetchConfig());
        QCOMPARE(catalog.serverCount, 3);
        QVERIFY(catalog.quickConnect);

        const VersionVerdict v = runTask(client.checkVersion());
        QCOMPARE(v.status, UpdateStatus::recent);
        QCOMPARE(v.checkInterval, Duration(std::chrono::seconds(3600)));

        // The code is given in lower case on purpose; the answer names the country "DE", and the
        // calls below continue in the same sequence with the upper-case form.
        auto first = runTask(client.nextServer(catalog.session, QStringLiteral("de")));
        QVERIFY(first);
        QCOMPARE(first->country.code, QStringLiteral("DE"));
        QCOMPARE(first->progress.attempt, 1);
        // The country has two servers, so after attempt 1 one remains. The second call takes that
        // one, the third gets an empty result, and passing true starts again at attempt 1.
        QCOMPARE(first->progress.remaining, 1);
        QVERIFY(first->profile.contains(QStringLiteral("remote 127.0.0.1 1194")));
        QVERIFY(runTask(client.nextServer(catalog.session, QStringLiteral("DE"))));
        QVERIFY(!runTask(client.nextServer(catalog.session, QStringLiteral("DE"))));
        QCOMPARE(runTask(client.nextServer(catalog.session, QStringLiteral("DE"), true))->progress.attempt, 1);

        const TicketReceipt receipt = runTask(client.sendTicket(ticket()));
        QVERIFY(QRegularExpression(QStringLiteral("^LU-[23456789A-Z]{8}$")).match(receipt.ticket).hasMatch());

        const UsageReport report{Instant::fromMillis(1'790'000'000'000), 60, {{QStringLiteral("2026-12-16"), 3600, 1000, 2}}};
        const UsageAnswer usage = runTask(client.sendUsage(report));
        QCOMPARE(usage.mode, QStringLiteral("metered"));
        // The server's figures for today must equal the one day that was reported, field by field.
        QCOMPARE(usage.today, std::optional<UsageDay>(report.days[0]));

        Json events = Json::array({Json{{"m", "x"}, {"l", Json::object()}, {"x", 1.0}}});
        QCOMPARE(runTask(client.sendMetrics(events)).toString(), QStringLiteral("1/0"));

        // Ping goes to the address it is given and not through the client's list of hosts.
        const PingAnswer ping = runTask(client.ping(world.urls[0]));
        QVERIFY(ping.ok);
        QCOMPARE(ping.ip, std::optional<QString>(QStringLiteral("127.0.0.1")));
    }

    void argumentsCheckedBeforeSending()
    {
        StandinWorld world(1);
        RecordingSink sink;
        ApiClient client(BaseServerList(world.urls), world.transport(), [&](const ApiCallReport &r) { reportApiCall(r, sink); });
        const QString session = runTask(client.fetchConfig()).session;
        // The count is taken after the session was fetched, and the sink is emptied next, so the
        // checks at the end see only what the refused calls caused.
        const int before = requestsTo(*world.servers[0]);
        sink.lines.clear();
        // "de\n" once went out as "/v1/c/<session>/DE\n".
        for (const char *code : {"DEU", "D1", "de\n"})
            QVERIFY_THROWS_EXCEPTION(ArgumentError, runTask(client.nextServer(session, QString::fromLatin1(code))));
        // This code is valid but the session is not, and that raises a parse error instead of an
        // argument error.
        QVERIFY_THROWS_EXCEPTION(ApiParseException, runTask(client.nextServer(QStringLiteral("nope"), QStringLiteral("DE"))));
        SupportTicket bad = ticket();
        bad.subject = QStringLiteral("x");
        try {
            runTask(client.sendTicket(bad));
            QFAIL("sent");
        } catch (const ArgumentError &e) {
            QCOMPARE(e.toString(), QStringLiteral("Invalid argument (ticket): invalid field: \"subject\""));
        }
        try {
            // The report has no days, while 1 to 3 entries are required.
            runTask(client.sendUsage(UsageReport{Instant{}, 0, {}}));
            QFAIL("sent");
        } catch (const ArgumentError &e) {
            QCOMPARE(e.toString(), QStringLiteral("Invalid argument (report): invalid usage report: \"days: 1..3 entries\""));
        }
        // A refused argument must leave no trace: no request at the server and no call report, so
        // such mistakes do not distort the metrics.
        QCOMPARE(requestsTo(*world.servers[0]), before);
        QVERIFY(sink.lines.isEmpty());
    }

    void observerRules()
    {
        StandinWorld world(1);
        int reports = 0;
        ApiClient client(BaseServerList(world.urls), world.transport(), [&](const ApiCallReport &) {
            // Counted before the throw, so the number shows how often the observer was called even
            // though it fails each time.
            ++reports;
            throw std::runtime_error("sink full");
        });
        runTask(client.sendMetrics(Json::array())); // no label: nothing to report
        runTask(client.ping(world.urls[0]));
        QCOMPARE(reports, 0);
        // runTask would raise if the observer's exception reached the caller. The call must
        // succeed, and the failure is merely logged.
        runTask(client.checkVersion()); // the observer's failure stays with the observer
        QCOMPARE(reports, 1);
        QVERIFY(m_log->contains(QStringLiteral("call observer failed: sink full")));
    }

    void baseServerList()
    {
        const QUrl a(QStringLiteral("https://user:pw@a.example:8443/api?x=1#f")), b(QStringLiteral("https://b.example")),
            c(QStringLiteral("http://c.example"));
        const BaseServerList list({a, b, c}, b);
        // User name, password, path, query and fragment are all removed; scheme, host and port
        // remain.
        QCOMPARE(list.hosts().first().toString(), QStringLiteral("https://a.example:8443"));
        // The preferred host moves to the front and the others keep their order, so a, b, c with b
        // preferred gives b, a, c. The list's own first entry is used for a because its address
        // was shortened.
        QCOMPARE(list.ordered(), (QList<QUrl>{b, list.hosts()[0], c}));
        // A preferred host that is not in the list is not added to it: two hosts go in and two
        // come out.
        QCOMPARE(BaseServerList({a, c}, b).ordered().size(), 2);
        // Replacing the hosts keeps the remembered preference even when the new list lacks that
        // host; the order below then holds just c.
        QCOMPARE(list.withHosts({c}).preferred(), std::optional<QUrl>(b));
        QCOMPARE(list.withHosts({c}).ordered(), QList<QUrl>{c});
        QVERIFY_THROWS_EXCEPTION(ArgumentError, BaseServerList({}));
        QVERIFY_THROWS_EXCEPTION(ArgumentError, BaseServerList({QUrl(QStringLiteral("a.example"))}));
        QCOMPARE(BaseServerList({QUrl(QStringLiteral("HTTPS://a.example"))}).hosts().first().scheme(), QStringLiteral("https"));
    }

    // Envelopes travel over HTTP(S) only: another scheme is refused when the
    // list is built, before anything is sent.
    void baseServerListRefusesOtherSchemes_data()
    {
        QTest::addColumn<QString>("address");
        QTest::newRow("ftp") << "ftp://a.example";
        // This address has a host part, so a check that only looked for a missing host would
        // accept it.
        QTest::newRow("file with a host") << "file://a.example/etc/passwd";
        QTest::newRow("gopher") << "gopher://a.example:70";
        QTest::newRow("websocket") << "wss://a.example";
    }
    void baseServerListRefusesOtherSchemes()
    {
        QFETCH(QString, address);
        try {
            // The refused address stands second, behind a valid one, so checking the first entry
            // alone would not be enough.
            BaseServerList list({QUrl(QStringLiteral("https://b.example")), QUrl(address)});
            QFAIL(qPrintable(list.hosts().last().toString()));
        } catch (const ArgumentError &e) {
            QCOMPARE(e.name(), QStringLiteral("host"));
            QCOMPARE(e.message(), QStringLiteral("needs an http or https address"));
        }
        const BaseServerList list({QUrl(QStringLiteral("https://b.example"))});
        // Replacing the hosts of an existing list must apply the same check as building one;
        // otherwise setting new base servers later could bring in another scheme.
        QVERIFY_THROWS_EXCEPTION(ArgumentError, list.withHosts({QUrl(address)}));
    }
};

// Runs the tests under a QCoreApplication, which provides the event loop that sockets and timers
// need, without a display.
QTEST_GUILESS_MAIN(TestApiClient)
#include "tst_api_client.moc"
