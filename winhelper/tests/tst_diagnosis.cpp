// The helper's diagnosis: whose system DNS policy it is, which adapters are
// other VPNs, when an adapter counts as up, and the whole diagnosis against
// real interfaces in a network namespace of this test's own (root only).

#include "diag/diagnosis.h"
#include "lumaris-helper/diagnose.h"

#include <test_support.h>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <cstring>
#include <fcntl.h>
#include <net/if.h>
#include <linux/if_tun.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <unistd.h>

using namespace lumaris;
using namespace lumaris::helper;
using namespace lumaris::helper::diag;

namespace {

// True only when the program started, ended within ten seconds, was not killed by a signal and
// exited with zero. A failed start counts too, since waitForFinished then returns false.
bool ip(const QStringList &args)
{
    QProcess p;
    p.start(QStringLiteral("/usr/sbin/ip"), args);
    return p.waitForFinished(10000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

} // namespace

class TstDiagnosis : public QObject {
    Q_OBJECT

private slots:
    void policyOwner_data()
    {
        QTest::addColumn<QStringList>("servers");
        QTest::addColumn<QString>("owner");
        QTest::newRow("tailscale pair") << QStringList{"100.100.100.100", "fd7a:115c:a1e0::53"} << "tailscale";
        // One known address among the servers decides the owner: the first server here is nobody's
        // in particular, and the second matches only after its spaces are cut and its letters
        // compared without case.
        QTest::newRow("tailscale IPv6 in capitals") << QStringList{"10.0.0.53", " FD7A:115C:A1E0::53 "} << "tailscale";
        QTest::newRow("company resolver") << QStringList{"10.0.0.53"} << "other";
    }
    void policyOwner()
    {
        QFETCH(QStringList, servers);
        QFETCH(QString, owner);
        QCOMPARE(diag::policyOwner(servers), owner);
    }

    void adapterKind_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("description");
        QTest::addColumn<QString>("kind");
        QTest::newRow("tailscale") << "tailscale0" << "Wintun Userspace Tunnel" << "tailscale";
        QTest::newRow("zerotier") << "ZeroTier One" << "" << "zerotier";
        // Name and description point to different programs here, so this row fixes which check
        // comes first: the WireGuard text wins over the OpenVPN one.
        QTest::newRow("wireguard before openvpn") << "OpenVPN Connect" << "WireGuard Tunnel" << "wireguard";
        QTest::newRow("nordlynx") << "NordLynx" << "" << "wireguard";
        QTest::newRow("tap-protonvpn before protonvpn") << "ProtonVPN" << "TAP-ProtonVPN Windows Adapter V9" << "openvpn";
        QTest::newRow("tap device") << "tap0" << "TAP-Windows Adapter V9" << "openvpn";
        QTest::newRow("another program's tun") << "tun0" << "Wintun Userspace Tunnel" << "other_vpn";
        QTest::newRow("cloudflare warp") << "CloudflareWARP" << "Cloudflare WARP Interface" << "other_vpn";
        // An empty kind means the adapter is no VPN.
        QTest::newRow("ethernet") << "eth0" << "veth" << "";
    }
    void adapterKind()
    {
        QFETCH(QString, name);
        QFETCH(QString, description);
        QFETCH(QString, kind);
        QCOMPARE(diag::adapterKind(name, description), kind);
    }

    // Tunnel and WireGuard devices say UNKNOWN while they work.
    void upDownAndTheHelpersOwnAdapter()
    {
        const QByteArray json = R"([
            {"ifname":"lo","flags":["LOOPBACK","UP","LOWER_UP"],"operstate":"UNKNOWN"},
            {"ifname":"Lumaris","flags":["POINTOPOINT","UP","LOWER_UP"],"operstate":"UNKNOWN","linkinfo":{"info_kind":"tun","info_data":{"type":"tun"}}},
            {"ifname":"tailscale0","flags":["POINTOPOINT","UP","LOWER_UP"],"operstate":"UNKNOWN","linkinfo":{"info_kind":"tun","info_data":{"type":"tun"}}},
            {"ifname":"wg0","flags":["POINTOPOINT","NOARP","UP"],"operstate":"UNKNOWN","linkinfo":{"info_kind":"wireguard"}},
            {"ifname":"wg1","flags":["POINTOPOINT","NOARP","UP","LOWER_UP"],"operstate":"UNKNOWN","linkinfo":{"info_kind":"wireguard"}},
            {"ifname":"tap9","flags":["BROADCAST","UP","LOWER_UP"],"operstate":"UP","linkinfo":{"info_kind":"tun","info_data":{"type":"tap"}}},
            {"ifname":"zt1","flags":["BROADCAST"],"operstate":"DOWN","linkinfo":{"info_kind":"tun","info_data":{"type":"tap"}}},
            {"ifname":"eth0","flags":["BROADCAST","UP","LOWER_UP"],"operstate":"UP","linkinfo":{"info_kind":"veth"}}
        ])";
        const QList<Link> links = parseLinks(json);
        QCOMPARE(links.size(), 8);
        // wg0 has UP but lacks LOWER_UP and its state is UNKNOWN, so it counts as down. wg1
        // differs only by having LOWER_UP, and that alone gets it into the list below.
        QCOMPARE(links[3], (Link{"wg0", "wireguard", false}));
        // Three of the eight links remain, in the order of the JSON. lo and eth0 have no VPN kind,
        // Lumaris is the name passed as the helper's own, and wg0 and zt1 are down.
        QCOMPARE(otherVPNAdapters(links, "Lumaris"),
                 (QList<OtherAdapter>{{"tailscale0", "tailscale"}, {"wg1", "wireguard"}, {"tap9", "openvpn"}}));
        // JSON that breaks off is an error, not an empty list, so a caller can tell it from a
        // machine without links.
        QVERIFY_THROWS_EXCEPTION(Error, parseLinks("{\"ifname\":"));
    }

    void diagnosisOfRealInterfaces()
    {
        if (::geteuid() != 0)
            QSKIP("needs root for a network namespace of its own");
        // This has to come before the first interface is made. From here on the process sees an
        // empty network of its own, so names such as tailscale0 cannot clash with the machine's
        // real adapters.
        QVERIFY2(::unshare(CLONE_NEWNET) == 0, strerror(errno));
        // A tun device with a program attached works with the state UNKNOWN;
        // one without has no carrier.
        const int tun = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
        QVERIFY(tun >= 0);
        // tun8 exists only while this descriptor is open, because it is never made persistent.
        // Closing it earlier would take the adapter away before the diagnosis reads it.
        auto closeTun = qScopeGuard([tun] { ::close(tun); });
        ifreq req{};
        req.ifr_flags = IFF_TUN | IFF_NO_PI;
        // The struct starts zeroed and at most IFNAMSIZ - 1 bytes are copied, so the name stays
        // terminated.
        std::strncpy(req.ifr_name, "tun8", IFNAMSIZ - 1);
        QVERIFY(::ioctl(tun, TUNSETIFF, &req) == 0);
        QVERIFY(ip({"link", "set", "tun8", "up"}));
        // tun7 is set up but nothing is attached to it, so it must be missing from the expected
        // adapters.
        QVERIFY(ip({"tuntap", "add", "dev", "tun7", "mode", "tun"}) && ip({"link", "set", "tun7", "up"}));
        for (const auto &[name, peer, up] : {std::tuple{"tailscale0", "cable0", true}, std::tuple{"Lumaris", "cable1", true},
                                             std::tuple{"zerotier9", "cable2", false}}) {
            QVERIFY(ip({"link", "add", name, "type", "veth", "peer", "name", peer}));
            // A veth end has a carrier only when both ends are up. zerotier9 stays down, which
            // keeps it out of the result although its name would be recognised.
            if (up)
                QVERIFY(ip({"link", "set", name, "up"}) && ip({"link", "set", peer, "up"}));
        }

        QTemporaryDir dir;
        adapter::PolicyFolder none(dir.filePath("none"));
        proto::Diagnosis d = lumaris::testing::runTask(cmd::diagnose(none));
        QVERIFY(!d.dnsPolicy);
        // Lumaris is up as well, but it is the helper's own adapter. tun8 has no known name and
        // falls to other_vpn.
        QCOMPARE(d.vpnAdapters, (QList<proto::VPNAdapter>{{"tun8", "other_vpn"}, {"tailscale0", "tailscale"}}));

        QDir().mkpath(dir.filePath("policy/group"));
        QFile rule(dir.filePath("policy/group/ts.rule"));
        QVERIFY(rule.open(QIODevice::WriteOnly));
        // The rule lies one folder below the policy folder, so the reader has to look into groups.
        // Its servers are split at the semicolon and keep their order.
        rule.write("Name=.\nGenericDNSServers=100.100.100.100;fd7a:115c:a1e0::53\n");
        rule.close();
        d = lumaris::testing::runTask(cmd::diagnose(adapter::PolicyFolder(dir.filePath("policy"))));
        QVERIFY(d.dnsPolicy);
        QCOMPARE(d.dnsPolicy->servers, (QStringList{"100.100.100.100", "fd7a:115c:a1e0::53"}));
        QCOMPARE(d.dnsPolicy->owner, QStringLiteral("tailscale"));

        // Unreadable adapters leave the adapters out, never the diagnosis.
        d = lumaris::testing::runTask(cmd::diagnose(none, QStringLiteral("/bin/false")));
        // /bin/false takes the place of the ip program: it prints nothing and exits with one.
        QVERIFY(d.vpnAdapters.isEmpty());
    }
};

QTEST_GUILESS_MAIN(TstDiagnosis)
#include "tst_diagnosis.moc"
