// The kill switch and the two guards as the tunnel manager drives them, on
// the in-memory firewall: one transaction per change and none for a change
// that changes nothing, failures that leave the previous state, programs
// that cannot be resolved (blocked, never a reason to leave the machine
// open), and a DNS guard whose policy changed while it was engaged.

#include "lumaris-helper/dnsguard.h"
#include "lumaris-helper/ipv6guard.h"
#include "lumaris-helper/killswitch.h"

#include "adapter/tun_adapter.h"
#include "firewall/memory_firewall.h"

#include <test_support.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

using namespace lumaris;
using namespace lumaris::helper;
using namespace lumaris::helper::firewall;
using lumaris::testing::runTask;

namespace {

const QString kApp = QStringLiteral("/usr/lib/lumaris/lumaris");

struct KillSwitchRig {
    KillSwitchRig()
    {
        openVPN = dir.filePath(QStringLiteral("openvpn"));
        QFile f(openVPN);
        f.open(QIODevice::WriteOnly);
        f.close();
        log = std::make_shared<StructuredLog>([this](const QByteArray &l) { logLines << QString::fromUtf8(l); });
        ctx.firewall = fw;
        ctx.programs = std::make_shared<MarkedPrograms>(QMap<QString, ProgramMark>{{openVPN, kOpenVPNMark}}, log);
        ctx.policyServers = [this]() {
            QList<QHostAddress> servers;
            for (const QString &s : adapter::PolicyFolder(policyDir()).systemDNS())
                servers << QHostAddress(s);
            return servers;
        };
        ctx.tunnel = [this]() -> QCoro::Task<QString> {
            if (!adapterPresent)
                throw Error(QStringLiteral("adapter \"Lumaris\" not found"));
            co_return QStringLiteral("Lumaris");
        };
    }
    QString policyDir() const { return dir.filePath(QStringLiteral("dns-policy")); }
    void setPolicy(const QString &servers)
    {
        QDir().mkpath(policyDir() + QStringLiteral("/service"));
        QFile f(policyDir() + QStringLiteral("/service/catch-all.rule"));
        f.open(QIODevice::WriteOnly | QIODevice::Truncate);
        f.write("Name=.\nGenericDNSServers=" + servers.toUtf8() + "\n");
    }
    // The remote addresses the installed set lets DNS through to.
    QStringList allowedDNS(const QString &set) const
    {
        QStringList out;
        if (auto s = fw->installed(set))
            for (const Filter &f : s->filters)
                if (f.action == Action::permit && f.conditions.remotePorts == QList<quint16>{53})
                    for (const AddressRange &r : f.conditions.remoteAddresses)
                        if (!out.contains(r.toString()))
                            out << r.toString();
        return out;
    }

    QTemporaryDir dir;
    QString openVPN;
    bool adapterPresent = true;
    std::shared_ptr<MemoryFirewall> fw = std::make_shared<MemoryFirewall>();
    std::shared_ptr<StructuredLog> log;
    QStringList logLines;
    cmd::FirewallContext ctx;
};

bool hasFilter(const std::optional<FilterSet> &set, const QString &name)
{
    return set && std::any_of(set->filters.begin(), set->filters.end(), [&](const Filter &f) { return f.name == name; });
}

} // namespace

class TstKillSwitch : public QObject {
    Q_OBJECT

private slots:
    void engageReleaseAndTheirTransactions()
    {
        KillSwitchRig rig;
        cmd::FirewallKillSwitch ks(rig.ctx);

        // A failed engage leaves nothing and the kill switch off...
        rig.fw->failNext = QStringLiteral("No buffer space available");
        QVERIFY_THROWS_EXCEPTION(FirewallError, runTask(ks.engage({rig.openVPN}, false)));
        QVERIFY(!ks.active());
        QVERIFY(!rig.fw->installed(kKillSwitchSet));

        // ...and a later one succeeds, in one transaction.
        rig.fw->transactions = 0;
        // What is let through is OpenVPN alone: the app is asked for, not permitted.
        const auto permits = runTask(ks.engage({rig.openVPN, kApp}, false));
        QCOMPARE(permits.permitted, QStringList{rig.openVPN});
        QCOMPARE(permits.unresolved, QStringList{});
        QVERIFY(ks.active());
        QCOMPARE(rig.fw->transactions, 1);
        QVERIFY(hasFilter(rig.fw->installed(kKillSwitchSet), "Block all outbound (IPv4)"));

        try {
            runTask(ks.engage({rig.openVPN}, true));
            QFAIL("engaged twice");
        } catch (const Error &e) {
            QCOMPARE(QString::fromUtf8(e.what()), QStringLiteral("the firewall has already been enabled"));
        }
        QCOMPARE(rig.fw->transactions, 1);

        runTask(ks.release());
        QVERIFY(!ks.active());
        QVERIFY(!rig.fw->installed(kKillSwitchSet));
        runTask(ks.release());
        QCOMPARE(rig.fw->transactions, 2);
    }

    void localNetworkAccessChangesOnlyWhenItDiffers()
    {
        KillSwitchRig rig;
        cmd::FirewallKillSwitch ks(rig.ctx);
        runTask(ks.setAllowLAN(true)); // off: nothing to change
        QCOMPARE(rig.fw->transactions, 0);
        runTask(ks.engage({rig.openVPN}, false));
        runTask(ks.setAllowLAN(false));
        QCOMPARE(rig.fw->transactions, 1);

        runTask(ks.setAllowLAN(true));
        QCOMPARE(rig.fw->transactions, 2);
        QVERIFY(hasFilter(rig.fw->installed(kKillSwitchSet), "Permit outbound to the local network (IPv4)"));
        runTask(ks.setAllowLAN(true));
        QCOMPARE(rig.fw->transactions, 2);

        // A failed change keeps the access there was.
        rig.fw->failNext = QStringLiteral("Operation not permitted");
        QVERIFY_THROWS_EXCEPTION(FirewallError, runTask(ks.setAllowLAN(false)));
        QVERIFY(hasFilter(rig.fw->installed(kKillSwitchSet), "Permit outbound to the local network (IPv4)"));
        runTask(ks.setAllowLAN(false));
        QVERIFY(!hasFilter(rig.fw->installed(kKillSwitchSet), "Permit outbound to the local network (IPv4)"));
        QVERIFY(ks.active());
    }

    void withoutTheAdapterNothingIsInstalled()
    {
        KillSwitchRig rig;
        rig.adapterPresent = false;
        cmd::FirewallKillSwitch ks(rig.ctx);
        cmd::FirewallDNSGuard dns(rig.ctx, kOpenVPNMark);
        cmd::FirewallIPv6Guard v6(rig.ctx);
        try {
            runTask(ks.engage({rig.openVPN}, false));
            QFAIL("engaged without an adapter");
        } catch (const Error &e) {
            QCOMPARE(QString::fromUtf8(e.what()), QStringLiteral("adapter \"Lumaris\" not found"));
        }
        QVERIFY_THROWS_EXCEPTION(Error, runTask(dns.engage()));
        QVERIFY_THROWS_EXCEPTION(Error, runTask(v6.engage({rig.openVPN})));
        QVERIFY(!ks.active() && !dns.active() && !v6.active());
        QCOMPARE(rig.fw->transactions, 0);
        runTask(dns.release()); // releasing a guard that is off does nothing
        QCOMPARE(rig.fw->transactions, 0);
    }

    // A permitted program that cannot be resolved is blocked with everything
    // else: the kill switch and the IPv6 guard go on without it and say so.
    // The app is never let through (what it starts would inherit the
    // permit), which is logged once and is no failure.
    void unresolvedProgramsAreBlockedNotALeak()
    {
        KillSwitchRig rig;
        QFile::remove(rig.openVPN);
        cmd::FirewallKillSwitch ks(rig.ctx);
        cmd::FirewallIPv6Guard v6(rig.ctx);
        const auto permits = runTask(ks.engage({rig.openVPN, kApp}, false));
        const QStringList unresolved = permits.unresolved;
        QCOMPARE(unresolved, QStringList{QStringLiteral("program %1 not found").arg(rig.openVPN)});
        QCOMPARE(permits.permitted, QStringList{});
        QVERIFY(ks.active());
        const auto set = rig.fw->installed(kKillSwitchSet);
        QVERIFY(!hasFilter(set, "Permit unrestricted outbound traffic for Lumaris programs (IPv4)"));
        QVERIFY(hasFilter(set, "Block all outbound (IPv4)"));
        QCOMPARE(runTask(v6.engage({rig.openVPN, kApp})).unresolved, unresolved);
        QVERIFY(v6.active());
        QVERIFY(hasFilter(rig.fw->installed(kIPv6GuardSet), "Block all outbound (IPv6 guard)"));
        QCOMPARE(rig.logLines.filter(QStringLiteral("not let through the firewall")).size(), 1);
        QVERIFY(rig.logLines.front().contains(QStringLiteral("program=") + kApp));
    }

    // The DNS guard reports the resolvers its installed filters let
    // through: a policy that changed while it was engaged replaces its set
    // in one transaction, and a replacement that fails reports nothing.
    void dnsGuardFollowsAChangedPolicy()
    {
        KillSwitchRig rig;
        cmd::FirewallDNSGuard dns(rig.ctx, kOpenVPNMark);
        cmd::FirewallIPv6Guard v6(rig.ctx);
        QCOMPARE(runTask(dns.engage()), QStringList{});
        runTask(v6.engage({rig.openVPN}));
        QCOMPARE(rig.fw->transactions, 2);
        QCOMPARE(runTask(dns.engage()), QStringList{});
        runTask(v6.engage({rig.openVPN}));
        QCOMPARE(rig.fw->transactions, 2); // engaged again: nothing changes

        rig.setPolicy(QStringLiteral("100.100.100.100; fd7a:115c:a1e0::53"));
        QCOMPARE(runTask(dns.engage()), (QStringList{"100.100.100.100", "fd7a:115c:a1e0::53"}));
        QCOMPARE(rig.fw->transactions, 3);
        QCOMPARE(rig.allowedDNS(kDNSGuardSet), (QStringList{"100.100.100.100", "fd7a:115c:a1e0::53"}));
        runTask(v6.engage({rig.openVPN}));
        QCOMPARE(rig.allowedDNS(kIPv6GuardSet), QStringList{"fd7a:115c:a1e0::53"});

        rig.setPolicy(QStringLiteral("10.64.0.53"));
        rig.fw->failNext = QStringLiteral("Operation not permitted");
        QVERIFY_THROWS_EXCEPTION(FirewallError, runTask(dns.engage()));
        QCOMPARE(rig.allowedDNS(kDNSGuardSet), (QStringList{"100.100.100.100", "fd7a:115c:a1e0::53"}));
        QCOMPARE(runTask(dns.engage()), QStringList{"10.64.0.53"});
        QCOMPARE(rig.allowedDNS(kDNSGuardSet), QStringList{"10.64.0.53"});

        runTask(dns.release());
        runTask(v6.release());
        QVERIFY(!rig.fw->installed(kDNSGuardSet) && !rig.fw->installed(kIPv6GuardSet));
    }
};

QTEST_GUILESS_MAIN(TstKillSwitch)
#include "tst_kill_switch.moc"
