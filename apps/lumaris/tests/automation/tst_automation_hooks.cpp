// The automation's bypass check over scripted pings and probes: what each
// part of the answer says, and how the verdicts combine.

#include "automation/automation_hooks.h"

#include <lumaris_base/errors.h>

#include <testing/test_support.h>

#include <QtTest>

using namespace lumaris;
using namespace lumaris::app;

namespace {

// Both addresses go into the hosts list, so the base server is also one of the probed hosts. Only
// the other one has an outcome a test can change.
const QUrl kBase(QStringLiteral("https://base.example"));
const QUrl kOther(QStringLiteral("https://other.example"));
const QString kExit = QStringLiteral("198.51.100.7");

// The defaults describe a bypass: tunnel up, answers direct and from an address that is not kExit.
// A test changes only the part it is about.
struct Script {
    bool up = true;
    std::optional<QUrl> base = kBase;
    std::optional<api::PingVia> pingVia = api::PingVia::direct;
    QString pingIp = QStringLiteral("192.0.2.1");
    bool pingFails = false;
    ProbeOutcome otherOutcome = ProbeOutcome::ok;
    // Pings and probes in the order they were made, so a test can also show that none was sent.
    QStringList sent;
};

// The hooks hold the script by reference: it must outlive them and the running check, and a change
// made to it later still counts.
AutomationHooks hooksOver(Script &s)
{
    AutomationHooks hooks;
    hooks.kind = QStringLiteral("BypassConnector");
    hooks.baseServer = [&s] { return s.base; };
    hooks.hosts = [] { return QList<QUrl>{kBase, kOther}; };
    hooks.tunnelUp = [&s] { return s.up; };
    hooks.exitIp = [] { return std::optional<QString>(kExit); };
    // A coroutine lambda reads its captures through the closure, so the hooks must live until the
    // task ends. In the tests the temporary lasts for the whole runTask expression.
    hooks.ping = [&s](QUrl host) -> QCoro::Task<api::PingAnswer> {
        s.sent << QStringLiteral("ping ") + host.host();
        // Thrown after the ping was recorded. The exception reaches the check when it awaits the
        // task, and its text appears as "Bad state: no route" in the "api" part.
        if (s.pingFails)
            throw StateError(QStringLiteral("no route"));
        api::PingAnswer answer;
        answer.ok = true;
        answer.via = s.pingVia;
        answer.ip = s.pingIp;
        co_return answer;
    };
    hooks.probe = [&s](QUrl host) -> QCoro::Task<ProbeResult> {
        s.sent << QStringLiteral("probe ") + host.host();
        ProbeResult r;
        r.host = host;
        // The base server's probe succeeds in each test, so a failed probe can only come from the
        // other host.
        r.outcome = host == kOther ? s.otherOutcome : ProbeOutcome::ok;
        r.via = api::PingVia::direct;
        r.ip = QStringLiteral("192.0.2.1");
        co_return r;
    };
    return hooks;
}

} // namespace

// Each test fills a Script, runs one check over it to its end and compares the JSON answer. No
// network is used.
class TestAutomationHooks : public QObject {
    Q_OBJECT

private slots:
    void noBaseServer()
    {
        Script s;
        s.base.reset();
        const Json answer = testing::runTask(hooksOver(s).checkBypass());
        // The bytes are compared, so the order of the keys counts, and "api", "probe" and "hosts"
        // must be absent.
        QCOMPARE(toJsonBytes(answer),
                 QByteArray(R"({"kind":"BypassConnector","tunnel_up":true,"exit_ip":"198.51.100.7",)"
                            R"("verdict":"failed","error":"no base server yet"})"));
        QVERIFY(s.sent.isEmpty());
    }

    void wholeAnswer()
    {
        Script s;
        const Json answer = testing::runTask(hooksOver(s).checkBypass());
        QCOMPARE(toJsonBytes(answer),
                 QByteArray(R"({"kind":"BypassConnector","tunnel_up":true,"exit_ip":"198.51.100.7",)"
                            R"("base":"https://base.example",)"
                            R"("api":{"via":"direct","ip":"192.0.2.1","verdict":"bypassed"},)"
                            R"("probe":{"outcome":"ok","via":"direct","ip":"192.0.2.1","verdict":"bypassed"},)"
                            R"("hosts":[{"host":"https://base.example","outcome":"ok","via":"direct","ip":"192.0.2.1","verdict":"bypassed"},)"
                            R"({"host":"https://other.example","outcome":"ok","via":"direct","ip":"192.0.2.1","verdict":"bypassed"}],)"
                            R"("verdict":"bypassed"})"));
        // The base server is probed once; its result also serves its host entry.
        QCOMPARE(s.sent, QStringList({QStringLiteral("ping base.example"), QStringLiteral("probe base.example"),
                                      QStringLiteral("probe other.example")}));
    }

    void verdicts_data()
    {
        QTest::addColumn<bool>("up");
        QTest::addColumn<QString>("via"); // of the ping; empty: none
        QTest::addColumn<QString>("ip");
        QTest::addColumn<bool>("pingFails");
        QTest::addColumn<bool>("otherFails");
        QTest::addColumn<QString>("api");
        QTest::addColumn<QString>("overall");
        QTest::newRow("direct from elsewhere") << true << "direct" << "192.0.2.1" << false << false << "bypassed" << "bypassed";
        // Only the ping is tunnelled here; the probes still answer direct. One tunnelled part is
        // enough to turn the overall verdict from "bypassed" to "tunnelled".
        QTest::newRow("via the tunnel") << true << "vpn" << "192.0.2.1" << false << false << "tunnelled" << "tunnelled";
        // The address outweighs the "direct" claim: an answer seen from the exit address came
        // through the tunnel.
        QTest::newRow("from the exit address") << true << "direct" << kExit << false << false << "tunnelled" << "tunnelled";
        // Without a via the ping proves nothing, and "unknown" outranks the bypassed probes.
        QTest::newRow("no via") << true << "" << "192.0.2.1" << false << false << "unknown" << "unknown";
        QTest::newRow("tunnel down") << false << "vpn" << "192.0.2.1" << false << false << "noTunnel" << "noTunnel";
        // The ping's own verdict stays "noTunnel", but the other host's timeout makes the whole
        // "failed": a failure outranks a missing tunnel.
        QTest::newRow("tunnel down, a probe failed") << false << "direct" << "192.0.2.1" << false << true << "noTunnel" << "failed";
        QTest::newRow("ping failed") << true << "direct" << "192.0.2.1" << true << false << "failed" << "failed";
    }

    void verdicts()
    {
        QFETCH(bool, up);
        QFETCH(QString, via);
        QFETCH(QString, ip);
        QFETCH(bool, pingFails);
        QFETCH(bool, otherFails);
        QFETCH(QString, api);
        QFETCH(QString, overall);
        Script s;
        s.up = up;
        // An empty text stands for no via at all, which the table's string column could not hold
        // otherwise.
        s.pingVia = via.isEmpty() ? std::nullopt
                                  : std::optional(via == QLatin1String("vpn") ? api::PingVia::vpn : api::PingVia::direct);
        s.pingIp = ip;
        s.pingFails = pingFails;
        s.otherOutcome = otherFails ? ProbeOutcome::timeout : ProbeOutcome::ok;
        const Json answer = testing::runTask(hooksOver(s).checkBypass());
        QCOMPARE(jsonString(answer["api"]["verdict"]), api);
        QCOMPARE(jsonString(answer["verdict"]), overall);
        if (pingFails)
            QCOMPARE(jsonString(answer["api"]["error"]), QStringLiteral("Bad state: no route"));
    }
};

QTEST_GUILESS_MAIN(TestAutomationHooks)
#include "tst_automation_hooks.moc"
