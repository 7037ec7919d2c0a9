// The automation server over real loopback sockets and a scripted target:
// every route's answers and error mapping, and each refusal a connection
// can meet before it reaches a route (another user, limits, time, Host,
// browsers, the token), with the connection file scripts read.

#include "automation/automation_server.h"
#include "automation/connection_file.h"

#include <testing/automation_client.h>
#include <testing/fake_clock.h>
#include <testing/test_support.h>

#include <lumaris_base/async.h>

#include <QFileInfo>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QRegularExpression>
#include <QtTest>

#include <atomic>
#include <thread>

#include <arpa/inet.h>
#include <grp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace lumaris;
using namespace lumaris::app;
using lumaris::testing::AutomationClient;
using lumaris::testing::HttpReply;

namespace {

// Answers canned values and records what it was asked to do.
class ScriptedTarget final : public AutomationTarget {
public:
    // Filled by the methods that start or change something; reads such as state() and prefs()
    // leave no trace. Tests compare the whole list, so order and arguments count.
    QStringList calls;
    bool debugTools = false;
    bool debugSetAccepts = true;
    // None means nothing was rendered, which "/screenshot" answers with 404.
    std::optional<QByteArray> png;
    std::exception_ptr failure; // raised by tap_country when set
    QStringList lines;
    // The timeout the server passed to waitVpn, after its own range check; none until that is
    // called.
    std::optional<Duration> waitedFor;
    // While set, wait_vpn and diagnostics wait for it.
    std::optional<Promise<void>> gate;

    // A fixed value: a search does not change "filter", so the replies to "refresh" and "search"
    // show the same state.
    Json state() const override { return Json{{"phase", "ready"}, {"filter", ""}}; }
    QStringList logLines() const override { return lines; }
    Json reports() const override { return Json::array({Json{{"server", "a"}}}); }
    Json metrics() const override { return Json{{"keep", 5}, {"runs", Json::array()}, {"upload", Json::array()}}; }
    bool hasDebugTools() const override { return debugTools; }
    Json describeDebug() const override { return Json{{"groups", Json::array()}}; }
    std::optional<QByteArray> screenshot() override { return png; }
    QCoro::Task<> refresh() override { calls << QStringLiteral("refresh"); co_return; }
    void search(const QString &query) override { calls << QStringLiteral("search ") + query; }
    Json quickConnect() override
    {
        calls << QStringLiteral("quick");
        return Json{{"started", true}, {"quick", Json{{"order", "q7"}}}, {"vpn_available", true}};
    }
    Json tapCountry(const QString &code) override
    {
        calls << QStringLiteral("tap ") + code;
        // Raised after the call was recorded and straight from a plain method, not from a task.
        // The server has to turn it into a status.
        if (failure)
            std::rethrow_exception(failure);
        return Json{{"started", true}, {"country", Json{{"code", code.toStdString()}}}, {"vpn_available", true}};
    }
    void toggleFavorite(const QString &code) override { calls << QStringLiteral("favorite ") + code; }
    void setSort(const QString &name) override
    {
        // Any name but "name" is refused before it is recorded, so a failed "prefs" action leaves
        // only what it did before the sort.
        if (name != QLatin1String("name"))
            throw ArgumentError(QStringLiteral("sort"), QStringLiteral("unknown sort ") + name);
        calls << QStringLiteral("sort ") + name;
    }
    void setGroup(const QString &name) override { calls << QStringLiteral("group ") + name; }
    Json prefs() const override { return Json{{"sort", "name"}}; }
    QCoro::Task<Json> debugRun(QString id) override { calls << QStringLiteral("debug_run ") + id; co_return Json("done"); }
    QCoro::Task<bool> debugSet(QString key, QString value) override
    {
        // Recorded even when the value is then refused: a refusal is a false result, not an
        // exception.
        calls << QStringLiteral("debug_set %1=%2").arg(key, value);
        co_return debugSetAccepts;
    }
    QCoro::Task<Json> acceptConsent() override { calls << QStringLiteral("consent"); co_return Json{{"accepted", true}}; }
    QCoro::Task<Json> runDiagnostics() override
    {
        calls << QStringLiteral("diagnostics");
        // The call is recorded before this wait, so a test that sees it in `calls` knows the
        // request was read and its answer is still pending.
        if (gate)
            co_await gate->future();
        co_return Json{{"running", false}};
    }
    QCoro::Task<Json> checkUpdate() override { calls << QStringLiteral("update"); co_return Json{{"status", "none"}}; }
    void cancel() override { calls << QStringLiteral("cancel"); }
    QCoro::Task<> disconnect() override { calls << QStringLiteral("disconnect"); co_return; }
    QCoro::Task<Json> vpnSettings(std::optional<bool> allowLan, std::optional<bool> killSwitch) override
    {
        // A setting that was not given is written as "-", so it can be told from false: allow_lan
        // true alone gives "settings 1 -", kill_switch false alone "settings - 0".
        calls << QStringLiteral("settings %1 %2")
                     .arg(allowLan ? QString::number(*allowLan) : QStringLiteral("-"),
                          killSwitch ? QString::number(*killSwitch) : QStringLiteral("-"));
        co_return Json{{"allow_lan", allowLan.value_or(false)}, {"kill_switch", killSwitch.value_or(true)}};
    }
    QCoro::Task<Json> waitVpn(Duration timeout) override
    {
        waitedFor = timeout;
        calls << QStringLiteral("wait_vpn");
        if (gate)
            co_await gate->future();
        co_return Json{{"phase", "idle"}};
    }
    QCoro::Task<Json> checkBypass() override { co_return Json{{"verdict", "noTunnel"}}; }
    void openRoute(const QString &route) override { calls << QStringLiteral("open ") + route; }
    void closeRoute() override { calls << QStringLiteral("close"); }
};

constexpr auto kVersion = "1.2.3";

// A client that sends its whole request before it reads, as simple HTTP
// clients do, from a thread of its own (the server runs on this one): the
// status of the answer; 0 when it has none, or when sending failed (such
// clients report the reset and never read).
int sendAllThenRead(quint16 port, const QByteArray &request)
{
    // -1 means the client is still running. The thread stores 0 or the status as its last step,
    // which ends the wait below.
    std::atomic<int> status = -1;
    // The thread uses this function's locals by reference, so it must be joined before they go
    // away.
    std::thread client([&] {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Ten seconds for a blocked send or receive, so the thread ends and can be joined even
        // when the server stays silent.
        timeval limit{10, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
        QByteArray answer;
        if (::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0) {
            qsizetype sent = 0;
            while (sent < request.size()) {
                // send may take only part of the data, hence the loop. With MSG_NOSIGNAL a
                // connection reset by the server gives an error here; without it SIGPIPE would end
                // the whole test program.
                const ssize_t n = ::send(fd, request.constData() + sent, size_t(request.size() - sent), MSG_NOSIGNAL);
                if (n <= 0)
                    break;
                sent += n;
            }
            char buffer[4096];
            ssize_t n;
            // Nothing is read unless the whole request went out. A send that failed therefore
            // leaves the answer empty and the status 0, even if the server had answered. Reading
            // ends when the server closes, on an error or at the time limit.
            while (sent == request.size() && (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0)
                answer.append(buffer, n);
        }
        ::close(fd);
        // "HTTP/1.1 " has nine characters, so the three digits of the status start at index 9:
        // "HTTP/1.1 503 ..." gives 503.
        status = answer.startsWith("HTTP/1.1 ") ? answer.mid(9, 3).toInt() : 0;
    });
    // The wait keeps this thread's event loop going, which the server needs to answer. Joining at
    // once would block both sides.
    testing::waitUntil([&] { return status >= 0; }, 30000);
    client.join();
    return status;
}

} // namespace

// Each test row gets a fresh target and server and a client that took its token from the
// connection file. Requests go over loopback, and the tests then look at the reply, at what the
// target recorded and at the log. Time limits run on the fake clock, so they pass only when a test
// advances it.
class TestAutomationServer : public QObject {
    Q_OBJECT

    QTemporaryDir m_dir;
    // The server keeps using this object and the clock, so both are declared before it and are
    // destroyed after it.
    ScriptedTarget m_target;
    testing::FakeClock m_clock;
    std::unique_ptr<AutomationServer> m_server;
    std::optional<AutomationClient> m_client;

    // Two levels below the temporary folder: init() makes "run", and the server has to make
    // "lumaris" itself, with the mode connectionFile() checks.
    QString folder() const { return m_dir.filePath(QStringLiteral("run/lumaris")); }

    // Port, version, clock and folder are overwritten whatever the caller passed. Port 0 lets the
    // system choose a free one, so a test must ask the server for its port.
    std::unique_ptr<AutomationServer> startServer(AutomationServer::Options options)
    {
        options.port = 0;
        options.version = QString::fromLatin1(kVersion);
        options.clock = &m_clock;
        options.folder = folder();
        return AutomationServer::start(m_target, QStringLiteral("dev"), std::move(options));
    }
    std::unique_ptr<AutomationServer> startServer() { return startServer(AutomationServer::Options()); }

    const AutomationClient &client() const { return *m_client; }

private slots:
    // Qt Test calls this before each row of each test, not once per test. The temporary folder is
    // shared by them all.
    void init()
    {
        QVERIFY(m_dir.isValid());
        QVERIFY(QDir().mkpath(m_dir.filePath(QStringLiteral("run"))));
        // Assigned in place, so the object's address stays the same while calls, flags, gate and
        // failure of the row before are dropped.
        m_target = ScriptedTarget();
        m_server = startServer();
        // Reads the file the server has just written, so the server must be started first.
        m_client = AutomationClient::fromFile(m_server->connectionFile());
    }

    void cleanup()
    {
        m_client.reset();
        // Destroying the server also removes its connection file, so the next row finds no old
        // one.
        m_server.reset();
    }

    void connectionFile()
    {
        const QString path = m_server->connectionFile();
        QCOMPARE(QFileInfo(path).absolutePath(), folder());
        // Octal modes: the folder and the file with the token are open to their owner alone.
        QCOMPARE(testing::fileMode(folder()), 0700);
        QCOMPARE(testing::fileMode(path), 0600);
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        const Json value = parseJson(file.readAll());
        QCOMPARE(jsonString(value["url"]), QStringLiteral("http://127.0.0.1:%1").arg(m_server->port()));
        QCOMPARE(jsonString(value["version"]), QString::fromLatin1(kVersion));
        QCOMPARE(value["pid"].get<qint64>(), QCoreApplication::applicationPid());
        // The anchored pattern must match the whole text: exactly 64 lower-case hex digits, not
        // merely 64 somewhere in it.
        QVERIFY(QRegularExpression(QRegularExpression::anchoredPattern(QStringLiteral("[0-9a-f]{64}")))
                    .match(jsonString(value["token"]))
                    .hasMatch());
        // Each run has its own token.
        m_server.reset();
        // The file must go with its server; otherwise scripts would read a port and a token that
        // no longer work.
        QVERIFY(!QFileInfo::exists(path));
        m_server = startServer();
        // client() still holds the token read in init(), while the file now belongs to the second
        // run.
        QVERIFY(AutomationClient::fromFile(path).token() != client().token());
    }

    // A link planted where the file goes is replaced, never written through.
    void connectionFileFollowsNoLink()
    {
        // Stopping the server removes its file. The link could not be made while something has
        // that name.
        m_server.reset();
        const QString victim = m_dir.filePath(QStringLiteral("victim"));
        QFile v(victim);
        QVERIFY(v.open(QIODevice::WriteOnly));
        v.write("keep");
        v.close();
        const QString path = folder() + QStringLiteral("/automation.json");
        QVERIFY(QFile::link(victim, path));
        m_server = startServer();
        // The path must now be a plain file of the server's own, and the link's target must still
        // hold "keep".
        QVERIFY(!QFileInfo(path).isSymLink());
        QFile check(victim);
        QVERIFY(check.open(QIODevice::ReadOnly));
        QCOMPARE(check.readAll(), QByteArray("keep"));

        // A folder that is a link is refused, and nothing listens then.
        m_server.reset();
        const QString other = m_dir.filePath(QStringLiteral("linked"));
        // The target is a real and usable folder, so the refusal can only be about the link
        // itself.
        QVERIFY(QFile::link(m_dir.filePath(QStringLiteral("run")), other));
        AutomationServer::Options options;
        options.port = 0;
        options.folder = other;
        QVERIFY_THROWS_EXCEPTION(FileSystemError, AutomationServer::start(m_target, QStringLiteral("dev"), options));
    }

    void portTaken()
    {
        QTcpServer squatter;
        // The listener has to stay open until the start below has failed. A fixed port that is
        // taken must raise an error, not lead to another port.
        QVERIFY(squatter.listen(QHostAddress::LocalHost, 0));
        AutomationServer::Options options;
        options.port = squatter.serverPort();
        options.folder = folder();
        QVERIFY_THROWS_EXCEPTION(AutomationBindError, AutomationServer::start(m_target, QStringLiteral("dev"), options));
    }

    void routes_data()
    {
        // Each row is one request with the token and the complete JSON it must be answered with.
        // The target has no debug tools and no screenshot here; withDebugToolsAndScreenshot()
        // covers the other case.
        QTest::addColumn<QByteArray>("method");
        QTest::addColumn<QByteArray>("target");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("reply"); // the whole JSON answer

        QTest::newRow("health") << QByteArray("GET") << QByteArray("/health") << QByteArray() << 200
                                << QByteArray(R"({"ok":true,"version":"1.2.3","mode":"dev"})");
        QTest::newRow("state") << QByteArray("GET") << QByteArray("/state") << QByteArray() << 200
                               << QByteArray(R"({"phase":"ready","filter":""})");
        QTest::newRow("reports") << QByteArray("GET") << QByteArray("/reports") << QByteArray() << 200
                                 << QByteArray(R"({"reports":[{"server":"a"}]})");
        QTest::newRow("metrics") << QByteArray("GET") << QByteArray("/metrics") << QByteArray() << 200
                                 << QByteArray(R"({"keep":5,"runs":[],"upload":[]})");
        // Asking for the debug description without the tools is a plain 200 with an "error" key,
        // while "debug_run" is a 409 conflict. Clients have to tell the two apart.
        QTest::newRow("debug without tools") << QByteArray("GET") << QByteArray("/debug") << QByteArray() << 200
                                             << QByteArray(R"({"error":"debug tools not in this build"})");
        QTest::newRow("no screenshot") << QByteArray("GET") << QByteArray("/screenshot") << QByteArray() << 404
                                       << QByteArray(R"({"error":"nothing rendered yet"})");
        // A known path with the wrong method is treated as an unknown route: 404, with the method
        // named in the error.
        QTest::newRow("GET /action") << QByteArray("GET") << QByteArray("/action") << QByteArray() << 404
                                     << QByteArray(R"({"error":"unknown route GET /action"})");
        QTest::newRow("POST /state") << QByteArray("POST") << QByteArray("/state") << QByteArray("{}") << 404
                                     << QByteArray(R"({"error":"unknown route POST /state"})");
        // A negative number is refused, unlike text or a fraction, which fall back to the default
        // in logs().
        QTest::newRow("negative tail") << QByteArray("GET") << QByteArray("/logs?tail=-1") << QByteArray() << 400
                                       << QByteArray(R"({"error":"bad request: tail must not be negative"})");

        // Shortens the rows for "/action", which differ only in body, status and reply.
        auto action = [](const char *name, const char *body, int status, const char *reply) {
            QTest::newRow(name) << QByteArray("POST") << QByteArray("/action") << QByteArray(body) << status
                                << QByteArray(reply);
        };
        action("not an object", "[1]", 400, R"({"error":"bad request: body must be a JSON object"})");
        action("unknown action", R"({"action":"fly"})", 400, R"({"error":"bad request: unknown action fly"})");
        // A missing name is reported as "null", the JSON text of the absent value.
        action("no action", R"({})", 400, R"({"error":"bad request: unknown action null"})");
        action("refresh", R"({"action":"refresh"})", 200, R"({"ok":true,"state":{"phase":"ready","filter":""}})");
        action("search", R"({"action":"search","query":"ger"})", 200,
               R"({"ok":true,"state":{"phase":"ready","filter":""}})");
        action("search without query", R"({"action":"search"})", 400, R"({"error":"bad request: search needs \u0022query\u0022"})");
        action("quick connect", R"({"action":"quick_connect"})", 200,
               R"({"ok":true,"started":true,"quick":{"order":"q7"},"vpn_available":true})");
        // The reply shows "DE" for "de": the server upper-cases the code before the target sees
        // it.
        action("tap de", R"({"action":"tap_country","country":"de"})", 200,
               R"({"ok":true,"server":{"started":true,"country":{"code":"DE"},"vpn_available":true}})");
        action("tap deu", R"({"action":"tap_country","country":"deu"})", 400,
               R"({"error":"bad request: tap_country needs a 2-letter \u0022country\u0022"})");
        action("prefs then unknown sort", R"({"action":"prefs","favorite":"de","sort":"x"})", 400,
               R"({"error":"bad request: unknown sort x"})");
        action("prefs sort not text", R"({"action":"prefs","sort":5})", 400,
               R"({"error":"bad request: prefs \u0022sort\u0022 must be a string"})");
        // A null "group" is accepted and does not fail the request, while the number for "sort" in
        // the row above is refused.
        action("prefs", R"({"action":"prefs","sort":"name","group":null})", 200, R"({"ok":true,"prefs":{"sort":"name"}})");
        action("debug_run without tools", R"({"action":"debug_run","id":"x"})", 409,
               R"({"error":"conflict: debug tools not in this build"})");
        action("debug_set without value", R"({"action":"debug_set","key":"x"})", 400,
               R"({"error":"bad request: debug_set needs \u0022key\u0022 and \u0022value\u0022"})");
        action("consent", R"({"action":"accept_consent"})", 200, R"({"ok":true,"consent":{"accepted":true}})");
        action("diagnostics", R"({"action":"diagnostics"})", 200, R"({"ok":true,"diagnostics":{"running":false}})");
        action("update", R"({"action":"check_update"})", 200, R"({"ok":true,"update":{"status":"none"}})");
        action("cancel", R"({"action":"cancel"})", 200, R"({"ok":true})");
        action("disconnect", R"({"action":"disconnect"})", 200, R"({"ok":true})");
        // Only kill_switch is given; the false for allow_lan comes from the target's default.
        action("vpn settings", R"({"action":"vpn_settings","kill_switch":false})", 200,
               R"({"ok":true,"settings":{"allow_lan":false,"kill_switch":false}})");
        action("vpn settings not bool", R"({"action":"vpn_settings","allow_lan":"yes"})", 400,
               R"({"error":"bad request: vpn_settings \u0022allow_lan\u0022 must be a bool"})");
        action("bypass", R"({"action":"bypass_check"})", 200, R"({"ok":true,"bypass":{"verdict":"noTunnel"}})");
        action("open", R"({"action":"open","route":"/stats"})", 200, R"({"ok":true})");
        action("open without slash", R"({"action":"open","route":"stats"})", 400,
               R"({"error":"bad request: open needs a \u0022route\u0022 like /debug"})");
        action("close", R"({"action":"close"})", 200, R"({"ok":true})");
    }

    void routes()
    {
        QFETCH(QByteArray, method);
        QFETCH(QByteArray, target);
        QFETCH(QByteArray, body);
        QFETCH(int, status);
        QFETCH(QByteArray, reply);
        const HttpReply r = testing::sendRaw(m_server->port(), client().request(method, target, body));
        QCOMPARE(r.status, status);
        QCOMPARE(r.header("content-type"), QByteArray("application/json; charset=utf-8"));
        QCOMPARE(r.header("connection"), QByteArray("close"));
        QVERIFY(r.header("access-control-allow-origin").isEmpty());
        // Both sides are parsed and written again, so spacing and the way a character is escaped
        // do not count, but the values do.
        QCOMPARE(toJsonBytes(r.json()), toJsonBytes(parseJson(reply)));
    }

    // What the target was asked, in order: the favourite goes before the
    // sort is refused, codes are upper-cased.
    void actionsReachTheTarget()
    {
        // This request ends with 400 for its sort, yet "favorite DE" must stay recorded: a "prefs"
        // action is not undone when a later part of it fails.
        client().action(Json{{"action", "prefs"}, {"favorite", "de"}, {"sort", "x"}});
        client().action(Json{{"action", "tap_country"}, {"country", "fr"}});
        client().action(Json{{"action", "vpn_settings"}, {"allow_lan", true}});
        client().action(Json{{"action", "open"}, {"route", "/debug"}});
        QCOMPARE(m_target.calls, QStringList({QStringLiteral("favorite DE"), QStringLiteral("tap FR"),
                                              QStringLiteral("settings 1 -"), QStringLiteral("open /debug")}));
    }

    void emptyOrBrokenBody_data()
    {
        QTest::addColumn<QByteArray>("body");
        QTest::newRow("empty") << QByteArray();
        QTest::newRow("not JSON") << QByteArray("{\"action\":");
        // The byte 0xff can never occur in UTF-8, so the text is broken although its JSON
        // structure is complete.
        QTest::newRow("not UTF-8") << QByteArray("{\"action\":\"\xff\"}");
    }

    void emptyOrBrokenBody()
    {
        QFETCH(QByteArray, body);
        // "/action" needs an object, so an empty body is an error too and is not taken as {}. Only
        // the start of the message is compared.
        const HttpReply r = client().post("/action", body);
        QCOMPARE(r.status, 400);
        QVERIFY(jsonString(r.json()["error"]).startsWith(QStringLiteral("bad request: ")));
    }

    void logs_data()
    {
        QTest::addColumn<QByteArray>("target");
        QTest::addColumn<int>("count");
        QTest::newRow("no tail") << QByteArray("/logs") << 100;
        // Text and fractions count as no tail at all and give the default of 100; they are not
        // refused.
        QTest::newRow("tail abc") << QByteArray("/logs?tail=abc") << 100;
        QTest::newRow("tail 2.5") << QByteArray("/logs?tail=2.5") << 100;
        // Zero is a valid count and gives an empty list, not the default.
        QTest::newRow("tail 0") << QByteArray("/logs?tail=0") << 0;
        QTest::newRow("tail 3") << QByteArray("/logs?tail=3") << 3;
        QTest::newRow("more than there are") << QByteArray("/logs?tail=1000") << 150;
    }

    void logs()
    {
        QFETCH(QByteArray, target);
        QFETCH(int, count);
        // More lines than the default of 100, so the default, a small tail and the full list give
        // different counts. With tail=3 the lines are 147, 148 and 149.
        for (int i = 0; i < 150; ++i)
            m_target.lines << QStringLiteral("line %1").arg(i);
        const Json lines = client().get(target).json()["lines"];
        QCOMPARE(int(lines.size()), count);
        if (count > 0) // the newest last
            QCOMPARE(jsonString(lines.back()), QStringLiteral("line 149"));
    }

    void waitVpnTimeout_data()
    {
        QTest::addColumn<QByteArray>("timeout"); // JSON of "timeout_s", empty: absent
        QTest::addColumn<int>("seconds");
        QTest::newRow("absent") << QByteArray() << 120;
        // Whole numbers from 1 to 900 are used as they are. Anything else silently becomes 120: 0
        // and 901 are out of range, 2.5 is no whole number and "5" is text.
        QTest::newRow("0") << QByteArray("0") << 120;
        QTest::newRow("901") << QByteArray("901") << 120;
        QTest::newRow("2.5") << QByteArray("2.5") << 120;
        QTest::newRow("text") << QByteArray("\"5\"") << 120;
        QTest::newRow("1") << QByteArray("1") << 1;
        QTest::newRow("900") << QByteArray("900") << 900;
    }

    void waitVpnTimeout()
    {
        QFETCH(QByteArray, timeout);
        QFETCH(int, seconds);
        Json body{{"action", "wait_vpn"}};
        // Parsed and not put in as text, so a row can send a number, a fraction or a JSON string.
        if (!timeout.isEmpty())
            body["timeout_s"] = parseJson(timeout);
        const HttpReply r = client().action(body);
        QCOMPARE(r.status, 200);
        QCOMPARE(toJsonBytes(r.json()), QByteArray(R"({"ok":true,"vpn":{"phase":"idle"}})"));
        // No gate is set, so the target answers at once and the 900 s row takes no real time. Only
        // the passed duration is checked.
        QCOMPARE(m_target.waitedFor, std::optional<Duration>(std::chrono::seconds(seconds)));
    }

    void errorsOfTheTarget_data()
    {
        QTest::addColumn<int>("kind");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("error");
        // The kind picks the exception in errorsOfTheTarget(). StateError and ArgumentError become
        // 409 and 400 with a prefix; any other exception is a 500 with its bare text.
        QTest::newRow("state") << 0 << 409 << QStringLiteral("conflict: VPN is connected (DE): disconnect first");
        QTest::newRow("argument") << 1 << 400 << QStringLiteral("bad request: country XX is not in the list");
        QTest::newRow("other") << 2 << 500 << QStringLiteral("boom");
    }

    void errorsOfTheTarget()
    {
        QFETCH(int, kind);
        QFETCH(int, status);
        QFETCH(QString, error);
        if (kind == 0)
            m_target.failure = std::make_exception_ptr(StateError(QStringLiteral("VPN is connected (DE): disconnect first")));
        else if (kind == 1)
            m_target.failure = std::make_exception_ptr(
                ArgumentError(QStringLiteral("country"), QStringLiteral("country XX is not in the list")));
        else
            m_target.failure = std::make_exception_ptr(std::runtime_error("boom"));
        // Must exist before the request, since it has to catch what the server logs while
        // answering.
        testing::LogCapture logs;
        // "xx" has two letters, so it passes the server's own check and reaches the target, which
        // then raises the failure.
        const HttpReply r = client().action(Json{{"action", "tap_country"}, {"country", "xx"}});
        QCOMPARE(r.status, status);
        QCOMPARE(jsonString(r.json()["error"]), error);
        // Only the unexpected exception has to leave this line in the log.
        QCOMPARE(logs.contains(QStringLiteral("action failed: boom")), kind == 2);
    }

    void withDebugToolsAndScreenshot()
    {
        // The server was started in init() with these values off, so it has to ask the target at
        // each request and not remember the first answer.
        m_target.debugTools = true;
        m_target.debugSetAccepts = false;
        // 12 is the eight bytes up to the second line feed plus the four of "rest". The server
        // must hand them on unchanged.
        m_target.png = QByteArray("\x89PNG\r\n\x1a\nrest", 12);
        QCOMPARE(toJsonBytes(client().get("/debug").json()), QByteArray(R"({"groups":[]})"));
        QCOMPARE(toJsonBytes(client().action(Json{{"action", "debug_run"}, {"id", "x"}}).json()),
                 QByteArray(R"({"ok":true,"result":"done"})"));
        // A setting that refuses the value (the VPN is busy) answers ok false.
        const HttpReply refused = client().action(Json{{"action", "debug_set"}, {"key", "verify"}, {"value", "off"}});
        // A refused value is an answer and not an error: the status stays 200, and a client has to
        // look at "ok".
        QCOMPARE(refused.status, 200);
        QCOMPARE(toJsonBytes(refused.json()), QByteArray(R"({"ok":false})"));
        const HttpReply shot = client().get("/screenshot");
        QCOMPARE(shot.status, 200);
        QCOMPARE(shot.header("content-type"), QByteArray("image/png"));
        QCOMPARE(shot.body, *m_target.png);
    }

    void refusals_data()
    {
        // Raw requests, so that rows can break rules a proper client keeps. Most differ from a
        // good request in one point, and the status shows which check caught them.
        QTest::addColumn<QByteArray>("request"); // %PORT% and %TOKEN% are filled in
        QTest::addColumn<int>("status");
        const QByteArray host = "Host: 127.0.0.1:%PORT%\r\n";
        const QByteArray auth = "Authorization: Bearer %TOKEN%\r\n";
        QTest::newRow("no token") << "GET /state HTTP/1.1\r\n" + host + "\r\n" << 401;
        // It has the length and alphabet of a real token, so only its value is wrong.
        QTest::newRow("wrong token") << "GET /state HTTP/1.1\r\n" + host + "Authorization: Bearer "
                + QByteArray(64, 'a') + "\r\n\r\n" << 401;
        // The real token, twice, but in the wrong place: only the Authorization header counts.
        QTest::newRow("token in the query") << "GET /state?token=%TOKEN%&access_token=%TOKEN% HTTP/1.1\r\n" + host
                + "\r\n" << 401;
        // Both headers are right, yet a repeated Authorization header is refused and neither copy
        // is chosen.
        QTest::newRow("token twice") << "GET /state HTTP/1.1\r\n" + host + auth + auth + "\r\n" << 401;
        // 401 and not 404: the token is checked before the route, so a caller without it learns
        // nothing about which routes exist.
        QTest::newRow("unknown route without token") << "GET /nothing HTTP/1.1\r\n" + host + "\r\n" << 401;
        // The token is right here, so the 403 comes from the Host name alone.
        QTest::newRow("foreign Host") << "GET /state HTTP/1.1\r\nHost: rebound.example:%PORT%\r\n" + auth + "\r\n" << 403;
        // "/health" answers without a token, as the shell client in anotherUsersSockets() shows,
        // but the checks of Host and browser headers apply to it too.
        QTest::newRow("other port") << QByteArray("GET /health HTTP/1.1\r\nHost: 127.0.0.1:1\r\n\r\n") << 403;
        // HTTP/1.0 allows a request without a Host header; the server does not.
        QTest::newRow("no Host") << QByteArray("GET /health HTTP/1.0\r\n\r\n") << 403;
        // Even the server's own address is refused as an Origin: the presence of the header is
        // enough.
        QTest::newRow("Origin") << "GET /state HTTP/1.1\r\n" + host + auth + "Origin: http://127.0.0.1:%PORT%\r\n\r\n"
                                << 403;
        QTest::newRow("Sec-Fetch-Site") << "GET /health HTTP/1.1\r\n" + host + "Sec-Fetch-Site: same-origin\r\n\r\n"
                                        << 403;
        // The padding alone is 16 KiB; with the other headers the block is larger still.
        QTest::newRow("oversized headers") << "GET /health HTTP/1.1\r\n" + host + "X-Pad: " + QByteArray(16 * 1024, 'p')
                + "\r\n\r\n" << 431;
        // Only the header is sent and no body, so the refusal must come from the declared length,
        // before any body is read.
        QTest::newRow("oversized body") << "POST /action HTTP/1.1\r\n" + host + auth
                + "Content-Length: 65537\r\n\r\n" << 413;
        QTest::newRow("POST without length") << "POST /action HTTP/1.1\r\n" + host + auth + "\r\n{}" << 411;
        QTest::newRow("chunked") << "POST /action HTTP/1.1\r\n" + host + auth
                + "Transfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n" << 411;
        // Contradicting lengths are a malformed request, 400, while a missing length or a chunked
        // body is 411.
        QTest::newRow("two lengths") << "POST /action HTTP/1.1\r\n" + host + auth
                + "Content-Length: 2\r\nContent-Length: 3\r\n\r\n{}" << 400;
        QTest::newRow("garbage") << QByteArray("HELLO\r\n\r\n") << 400;
        // The checks pass for a proper request: localhost, any case of "Bearer".
        QTest::newRow("accepted") << QByteArray("GET /state HTTP/1.1\r\nHost: localhost:%PORT%\r\nauthorization: bearer %TOKEN%\r\n\r\n")
                                  << 200;
    }

    void refusals()
    {
        QFETCH(QByteArray, request);
        QFETCH(int, status);
        // The port and token are new for each row, so they can be filled in only now that init()
        // has run.
        request.replace("%PORT%", QByteArray::number(m_server->port())).replace("%TOKEN%", client().token());
        testing::LogCapture logs;
        const HttpReply r = testing::sendRaw(m_server->port(), request);
        QCOMPARE(r.status, status);
        QCOMPARE(r.header("connection"), QByteArray("close"));
        QVERIFY(r.header("access-control-allow-origin").isEmpty());
        // A 401 has to name the scheme the client should use.
        if (status == 401)
            QCOMPARE(r.header("www-authenticate"), QByteArray("Bearer"));
        // Holds for the "accepted" row too, because state() does not record its call.
        QVERIFY(m_target.calls.isEmpty());
        // The token must not reach the log in any row, including the one that carries it in the
        // request line.
        QVERIFY(!logs.recordContaining({QString::fromLatin1(client().token())}));
    }

    // A body of exactly the limit is read and runs.
    void bodyAtTheLimit()
    {
        Json body{{"action", "search"}, {"query", "x"}};
        QByteArray bytes = toJsonBytes(body);
        // The spaces go in after the opening brace, where JSON ignores them. The 31 bytes of the
        // action grow by the limit minus 31, so the body stays valid and meets the limit exactly.
        bytes.insert(1, QByteArray(HttpRequestReader::kMaxBodyBytes - bytes.size(), ' '));
        QCOMPARE(bytes.size(), HttpRequestReader::kMaxBodyBytes);
        QCOMPARE(client().post("/action", bytes).status, 200);
        QCOMPARE(m_target.calls, QStringList{QStringLiteral("search x")});
    }

    // A request that is not complete within 10 s is answered 408 and never runs.
    void slowRequest()
    {
        QTcpSocket slow;
        slow.connectToHost(QHostAddress::LocalHost, m_server->port());
        QVERIFY(slow.waitForConnected(5000));
        const QByteArray body = R"({"action":"cancel"})";
        QByteArray request = client().request("POST", "/action", body);
        // All headers and most of the body are sent; the last three bytes are held back, so the
        // declared length is not reached.
        slow.write(request.left(request.size() - 3));
        QVERIFY(slow.waitForBytesWritten(5000));
        // Real time for the server to accept the socket and start its limit. If the fake clock
        // moved before that, the 10 s would be counted from a later point.
        QTest::qWait(50);
        // One millisecond short of the limit: the connection must still be open. The single
        // millisecond below completes the 10000.
        m_clock.advance(std::chrono::milliseconds(9999));
        QTest::qWait(50);
        QCOMPARE(slow.state(), QAbstractSocket::ConnectedState);
        m_clock.advance(std::chrono::milliseconds(1));
        QByteArray answer;
        QVERIFY(testing::waitUntil([&] {
            answer += slow.readAll();
            return answer.contains("\r\n\r\n");
        }));
        QVERIFY(answer.startsWith("HTTP/1.1 408 "));
        // The rest arriving late changes nothing.
        slow.write(request.right(3));
        // Gives the server the chance to read the late bytes, so that the empty list means they
        // were ignored and not merely unread.
        QTest::qWait(100);
        QVERIFY(m_target.calls.isEmpty());
    }

    // At most 16 connections at once; the next are told so, and a slot that
    // frees up takes a new one.
    void tooManyConnections()
    {
        std::vector<std::unique_ptr<QTcpSocket>> held;
        // These sockets send nothing: an open connection takes a slot even without a request.
        for (int i = 0; i < AutomationServer::kMaxConnections; ++i) {
            held.push_back(std::make_unique<QTcpSocket>());
            held.back()->connectToHost(QHostAddress::LocalHost, m_server->port());
            QVERIFY(held.back()->waitForConnected(5000));
        }
        // The system completes the connects by itself, but the server accepts them only when this
        // thread's event loop runs. Without the pause the slots might not be taken yet.
        QTest::qWait(100);
        QCOMPARE(client().get("/health").status, 503);
        held.front()->disconnectFromHost();
        held.erase(held.begin());
        // Asked repeatedly, since the server notices the closed socket only a little later; until
        // then 503 is still correct.
        QVERIFY(testing::waitUntil([&] { return client().get("/health").status == 200; }, 5000));
    }

    // An answer given before the request is read (the connection cap, a body
    // over the limit) reaches a client that sends its whole request before
    // it reads: the server reads on what the client sends until the client
    // closes. (Closed with those bytes unread, the connection was reset
    // while the client still sent, and it never saw the answer.)
    void earlyAnswerReachesAClientStillSending_data()
    {
        QTest::addColumn<bool>("full");
        QTest::addColumn<int>("status");
        QTest::newRow("at the connection cap") << true << 503;
        QTest::newRow("a body over the limit") << false << 413;
    }
    void earlyAnswerReachesAClientStillSending()
    {
        QFETCH(bool, full);
        QFETCH(int, status);
        std::vector<std::unique_ptr<QTcpSocket>> held;
        // With `full` false the loop does not run, and the request meets the body limit instead of
        // the cap.
        for (int i = 0; full && i < AutomationServer::kMaxConnections; ++i) {
            held.push_back(std::make_unique<QTcpSocket>());
            held.back()->connectToHost(QHostAddress::LocalHost, m_server->port());
            QVERIFY(held.back()->waitForConnected(5000));
        }
        QTest::qWait(100);
        // More than the system's buffers hold, so the client is still sending
        // when the answer comes.
        const QByteArray body(4 << 20, 'x');
        // The 4 MiB body is over the body limit in both rows. At the cap the answer is still 503,
        // because the connection is refused before its request is looked at.
        const QByteArray request = client().request("POST", "/action", body);
        // Whether a reset overtakes the answer depends on timing, so one good run would prove
        // little.
        for (int i = 0; i < 3; ++i)
            QCOMPARE(sendAllThenRead(m_server->port(), request), status);
    }

    // A client that ends its side of the connection after its request still
    // gets the answer, also one that takes a while.
    void halfClosedClientGetsItsAnswer_data()
    {
        QTest::addColumn<QByteArray>("action");
        QTest::newRow("wait_vpn") << QByteArray(R"({"action":"wait_vpn","timeout_s":5})");
        QTest::newRow("diagnostics") << QByteArray(R"({"action":"diagnostics"})");
    }
    void halfClosedClientGetsItsAnswer()
    {
        QFETCH(QByteArray, action);
        // Set before the request is sent; otherwise the target would answer at once and the
        // half-closed state would never be tested.
        m_target.gate.emplace();
        QTcpSocket peer;
        QByteArray answer;
        connect(&peer, &QTcpSocket::readyRead, &peer, [&] { answer += peer.readAll(); });
        peer.connectToHost(QHostAddress::LocalHost, m_server->port());
        QVERIFY(peer.waitForConnected(5000));
        peer.write(client().request("POST", "/action", action));
        QVERIFY(peer.waitForBytesWritten(5000));
        // The target has recorded the call and now waits at the gate, so the request was read
        // whole before the client ends its side.
        QVERIFY(testing::waitUntil([&] { return !m_target.calls.isEmpty(); }));
        // Ends only the sending direction, so the answer can still come in. Closing the socket
        // through Qt would give up both.
        QCOMPARE(::shutdown(int(peer.socketDescriptor()), SHUT_WR), 0);
        QTest::qWait(100); // the server sees the end of the request stream first
        // Fulfils the promise the target waits for, and its task goes on to the answer.
        m_target.gate->trySetValue();
        // The headers and the body may arrive in separate pieces, so both are waited for.
        QVERIFY(testing::waitUntil([&] { return answer.contains("\r\n\r\n") && answer.contains("\"ok\":true"); }, 5000));
        QVERIFY2(answer.startsWith("HTTP/1.1 200 "), answer.constData());
    }

    // Sockets of another user are dropped without an answer, each on the
    // kernel's word about that one socket, and logged once per window with a
    // count. The same client as this user is answered, so the check can
    // tell them apart.
    void anotherUsersSockets()
    {
        // Only root may switch the child process to another user.
        if (::geteuid() != 0)
            QSKIP("needs root to run a client as nobody");
        // Far more than the 16 connections allowed at once, so refused sockets must not keep their
        // slots. They are opened one after another.
        constexpr int kBurst = 200;
        // The port fills %1 here, and %2 stays for the count that run() puts in. The trap keeps
        // the shell going when the server drops a socket during the write, and cat prints whatever
        // is answered until the server closes.
        const QString script = QStringLiteral(
            "trap '' PIPE; for i in $(seq %2); do exec 3<>/dev/tcp/127.0.0.1/%1 && printf 'GET /health HTTP/1.1\\r\\nHost: 127.0.0.1:%1\\r\\n\\r\\n' >&3 "
            "&& cat <&3; done").arg(m_server->port());
        auto run = [&](int count, bool asNobody) {
            QProcess p;
            p.setProgram(QStringLiteral("bash"));
            p.setArguments({QStringLiteral("-c"), script.arg(count)});
            if (asNobody) {
                // Runs in the child between fork and exec. Groups and gid must change before the
                // uid, because the right to change them is lost with root. If a step fails the
                // child exits, so no client runs as root by mistake.
                p.setChildProcessModifier([] {
                    const gid_t nobody = 65534;
                    if (::setgroups(1, &nobody) != 0 || ::setgid(nobody) != 0 || ::setuid(65534) != 0)
                        ::_exit(99);
                });
            }
            p.start();
            // Waits with the event loop running, as the server under test answers from this
            // thread.
            if (!testing::waitUntil([&] { return p.state() == QProcess::NotRunning; }, 30000))
                p.kill();
            p.waitForFinished(2000);
            return p.readAllStandardOutput();
        };
        const QByteArray own = run(1, false);
        // Proves that the script works and gets an answer as this user; without that the empty
        // output below could mean a broken script.
        QVERIFY2(own.startsWith("HTTP/1.1 200 "), own.constData());
        testing::LogCapture logs;
        const QByteArray foreign = run(kBurst, true);
        QCOMPARE(foreign, QByteArray());
        // The server still has free slots and serves its own user after the burst.
        QCOMPARE(client().get("/health").status, 200);
        QStringList refused = logs.messages(QStringLiteral("app.automation")).filter(QStringLiteral("peer refused"));
        // The first refusal is logged at once with a count of 1. The other 199 are only counted
        // until the window ends.
        QCOMPARE(refused.size(), 1);
        QVERIFY2(refused[0].contains(QStringLiteral("(uid 65534, 1 connection(s))")), qPrintable(refused[0]));
        // Moving the fake clock to the end of the window makes the server log what it has
        // collected.
        m_clock.advance(AutomationServer::kRefusalLogWindow);
        refused = logs.messages(QStringLiteral("app.automation")).filter(QStringLiteral("peer refused"));
        QCOMPARE(refused.size(), 2);
        // 200 sockets less the one already reported: the second line must say 199, so none is lost
        // or counted twice.
        QVERIFY2(refused[1].contains(QStringLiteral("(uid 65534, %1 connection(s))").arg(kBurst - 1)), qPrintable(refused[1]));
    }
};

// Runs with a QCoreApplication and no display; the event loop it gives serves both the server and
// the Qt sockets.
QTEST_GUILESS_MAIN(TestAutomationServer)
#include "tst_automation_server.moc"
