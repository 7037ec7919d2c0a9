// The bypass check's verdict from a ping answer and the tunnel's exit
// address, and how several checks combine.

#include "discovery/bypass_verdict.h"

#include <QtTest>

using namespace lumaris;
using namespace lumaris::app;

// Checks how one probe answer, the tunnel's state and its exit address yield a verdict, and how a
// list of verdicts reduces to one. The first test is table-driven: each row is turned into a probe
// result and judged on its own; the second passes fixed lists. The metatype declaration lets a
// verdict be a column of that table.
Q_DECLARE_METATYPE(lumaris::app::BypassVerdict)

class TestBypassVerdict : public QObject {
    Q_OBJECT

private slots:
    void verdicts_data()
    {
        QTest::addColumn<bool>("ok");
        QTest::addColumn<bool>("tunnelUp");
        QTest::addColumn<QString>("via");  // empty: absent
        QTest::addColumn<QString>("ip");   // empty: absent
        QTest::addColumn<QString>("exit"); // empty: not known
        QTest::addColumn<BypassVerdict>("verdict");
        using V = BypassVerdict;
        // Differs from "direct, other address" only in the failed probe, so the failure must win
        // over fields that would otherwise read as bypassed.
        QTest::newRow("probe failed") << false << true << "direct" << "192.0.2.1" << "198.51.100.1" << V::failed;
        QTest::newRow("no tunnel") << true << false << "direct" << "192.0.2.1" << "" << V::noTunnel;
        QTest::newRow("no via") << true << true << "" << "192.0.2.1" << "198.51.100.1" << V::unknown;
        QTest::newRow("no ip") << true << true << "direct" << "" << "198.51.100.1" << V::unknown;
        QTest::newRow("direct, exit unknown") << true << true << "direct" << "192.0.2.1" << "" << V::unknown;
        QTest::newRow("direct, other address") << true << true << "direct" << "192.0.2.1" << "198.51.100.1" << V::bypassed;
        QTest::newRow("direct, the exit address") << true << true << "direct" << "198.51.100.1" << "198.51.100.1"
                                                  << V::tunnelled;
        // Going through the VPN settles the verdict without a known exit address, whereas a direct
        // answer needs one to compare with.
        QTest::newRow("via vpn") << true << true << "vpn" << "192.0.2.1" << "" << V::tunnelled;
    }

    void verdicts()
    {
        QFETCH(bool, ok);
        QFETCH(bool, tunnelUp);
        QFETCH(QString, via);
        QFETCH(QString, ip);
        QFETCH(QString, exit);
        QFETCH(BypassVerdict, verdict);
        ProbeResult r;
        r.outcome = ok ? ProbeOutcome::ok : ProbeOutcome::timeout;
        // An empty text leaves the field unset; any text other than "vpn" counts as direct.
        if (!via.isEmpty())
            r.via = via == QLatin1String("vpn") ? api::PingVia::vpn : api::PingVia::direct;
        if (!ip.isEmpty())
            r.ip = ip;
        const auto exitIp = exit.isEmpty() ? std::nullopt : std::optional<QString>(exit);
        // Compared by name, so a mismatch prints words; two verdicts sharing a name would pass as
        // equal.
        QCOMPARE(bypassVerdictName(bypassVerdictOf(r, tunnelUp, exitIp)), bypassVerdictName(verdict));
    }

    // Bypassed gives way to whatever else is in the list and stands only when alone, so one check
    // that did not bypass decides the result.
    void combined()
    {
        using V = BypassVerdict;
        QCOMPARE(combineBypassVerdicts({V::bypassed, V::noTunnel, V::unknown}), V::unknown);
        QCOMPARE(combineBypassVerdicts({V::bypassed, V::tunnelled, V::failed}), V::failed);
        QCOMPARE(combineBypassVerdicts({V::bypassed, V::tunnelled}), V::tunnelled);
        QCOMPARE(combineBypassVerdicts({V::bypassed, V::noTunnel}), V::noTunnel);
        QCOMPARE(combineBypassVerdicts({V::bypassed}), V::bypassed);
    }
};

QTEST_GUILESS_MAIN(TestBypassVerdict)
#include "tst_bypass_verdict.moc"
