// What the kill switch and the guards install: the nftables rulesets against
// golden files, the filters' names, counts and weight order, and what the
// filters decide for packets (the in-memory model of the firewall).

#include "fakes/firewall_test_types.h"
#include "firewall/filter_sets.h"
#include "firewall/firewall.h"
#include "firewall/memory_firewall.h"
#include "firewall/nft_ruleset.h"
#include "firewall/program_marks.h"

#include <QDir>
#include <QFile>
#include <QTest>

#include <map>

using namespace lumaris;
using namespace lumaris::helper::firewall;

namespace {

const QString kTunnel = QStringLiteral("Lumaris");
const QHostAddress kTailscaleV4(QStringLiteral("100.100.100.100"));
const QHostAddress kTailscaleV6(QStringLiteral("fd7a:115c:a1e0::53"));

// The path starts at LUMARIS_SOURCE_DIR. When that is unset, QDir gets an empty path and the file
// is looked up relative to the current directory.
QString goldenPath(const QString &name)
{
    return QDir(qEnvironmentVariable("LUMARIS_SOURCE_DIR")).filePath(QStringLiteral("winhelper/tests/data/firewall/") + name + QStringLiteral(".nft"));
}

// The golden file's text. With LUMARIS_UPDATE_GOLDEN=1 the file is first
// written from `actual` (the diff then shows in review what changed).
QString readGolden(const QString &name, const QString &actual)
{
    // Only the value 1 switches updating on. The comparison that follows then reads back the text
    // just written, so such a run accepts whatever the code produces and proves nothing about it.
    if (qEnvironmentVariableIntValue("LUMARIS_UPDATE_GOLDEN") == 1) {
        QFile out(goldenPath(name));
        if (out.open(QIODevice::WriteOnly | QIODevice::Truncate))
            out.write(actual.toUtf8());
    }
    QFile f(goldenPath(name));
    // A file that cannot be opened gives an empty string, so a missing golden file shows up as a
    // failed comparison with the real table and not as a skipped test.
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
}

// A packet this machine routes for a container (10.88.0.2, fd00:88::2)
// that leaves by `out`.
Packet forwarded(const char *remote, quint16 port, quint8 protocol = kProtoUdp, const char *out = "eth0",
                 const char *arrival = "veth0")
{
    Packet p;
    p.remote = QHostAddress(QString::fromLatin1(remote));
    const bool v4 = p.remote.protocol() == QAbstractSocket::IPv4Protocol;
    p.layer = v4 ? kForwardV4 : kForwardV6;
    p.local = QHostAddress(v4 ? QStringLiteral("10.88.0.2") : QStringLiteral("fd00:88::2"));
    p.remotePort = port;
    p.protocol = protocol;
    p.interface = QString::fromLatin1(out);
    p.arrivalInterface = QString::fromLatin1(arrival);
    return p;
}

// A packet sent by this machine itself. It carries no mark unless the caller sets one, so by
// default it stands for a program that no permit names.
Packet outbound(const char *remote, quint16 port, quint8 protocol = kProtoUdp, const char *interface = "eth0")
{
    Packet p;
    p.remote = QHostAddress(QString::fromLatin1(remote));
    p.layer = p.remote.protocol() == QAbstractSocket::IPv4Protocol ? kConnectV4 : kConnectV6;
    p.remotePort = port;
    p.protocol = protocol;
    p.interface = QString::fromLatin1(interface);
    p.loopback = p.interface == QStringLiteral("lo");
    return p;
}

} // namespace

// Packet is used as a table column, and QTest needs its metatype declared before the first
// addColumn or QFETCH with it.
Q_DECLARE_METATYPE(Packet)

class TstFirewallRules : public QObject {
    Q_OBJECT

private slots:
    void killSwitchRulesetsMatchTheirGoldenFiles_data()
    {
        QTest::addColumn<QString>("golden");
        QTest::addColumn<QList<QHostAddress>>("policy");
        QTest::addColumn<bool>("allowLAN");
        // Three policies with and without the LAN make six golden files. Each golden name has to
        // match its policy and LAN value, as nothing else ties the row to the file.
        const QList<QHostAddress> none, v4{kTailscaleV4}, dual{kTailscaleV4, kTailscaleV6};
        QTest::newRow("no policy") << "killswitch-no-policy" << none << false;
        QTest::newRow("no policy, LAN") << "killswitch-no-policy-lan" << none << true;
        QTest::newRow("IPv4 policy") << "killswitch-ipv4-policy" << v4 << false;
        QTest::newRow("IPv4 policy, LAN") << "killswitch-ipv4-policy-lan" << v4 << true;
        QTest::newRow("IPv4 and IPv6 policy") << "killswitch-dual-policy" << dual << false;
        QTest::newRow("IPv4 and IPv6 policy, LAN") << "killswitch-dual-policy-lan" << dual << true;
    }
    void killSwitchRulesetsMatchTheirGoldenFiles()
    {
        QFETCH(QString, golden);
        QFETCH(QList<QHostAddress>, policy);
        QFETCH(bool, allowLAN);
        const QString table = nftTable(killSwitchSet({kTunnel, {kOpenVPNMark}, allowLAN, policy}), true);
        // The table is passed along as well, because readGolden writes it to the file first when
        // updating is switched on.
        QCOMPARE(table, readGolden(golden, table));
    }

    void guardRulesetsMatchTheirGoldenFiles()
    {
        const QList<QHostAddress> dual{kTailscaleV4, kTailscaleV6};
        const QString dns = nftTable(dnsGuardSet(kTunnel, kOpenVPNMark, dual), true);
        QCOMPARE(dns, readGolden(QStringLiteral("dnsguard-dual-policy"), dns));
        const QString v6 = nftTable(ipv6GuardSet(kTunnel, {kOpenVPNMark}, dual), true);
        QCOMPARE(v6, readGolden(QStringLiteral("ipv6guard-dual-policy"), v6));
    }

    // One rule per filter, named by its comment; the replace batch swaps
    // the whole table in one go.
    void everyFilterIsOneCommentedRule()
    {
        // LAN access and resolvers of both IP versions are switched on together, so the filters
        // that depend on either option are part of the set being checked.
        const FilterSet set = killSwitchSet({kTunnel, {kOpenVPNMark}, true, {kTailscaleV4, kTailscaleV6}});
        const QString table = nftTable(set, true);
        int rules = 0;
        for (const QString &line : table.split(QLatin1Char('\n')))
            rules += line.contains(QStringLiteral(" comment \"")) ? 1 : 0;
        // The count and the names belong together: the count alone would accept a rule with the
        // wrong name, and the names alone would accept an extra rule.
        QCOMPARE(rules, set.filters.size());
        for (const Filter &f : set.filters)
            QVERIFY2(table.contains(QStringLiteral("comment \"%1\"").arg(f.name)), qPrintable(f.name));
        const QString batch = nftReplaceBatch(set, true);
        // nftables refuses to delete a table that does not exist. Adding it first makes the delete
        // work on the first install as well as on a later one, and the new table follows in the
        // same batch.
        QVERIFY(batch.startsWith(QStringLiteral("add table inet lumaris_killswitch { flags owner; }\n"
                                                "delete table inet lumaris_killswitch\n"
                                                "table inet lumaris_killswitch {\n")));
        // The three places are the add, the delete and the definition. The first two lines contain
        // the same words as the third, so a plain count of one would be wrong here.
        QCOMPARE(batch.count(QStringLiteral("table inet lumaris_killswitch")), 3);
    }

    void killSwitchFilterCounts_data()
    {
        QTest::addColumn<QList<QHostAddress>>("policy");
        QTest::addColumn<bool>("allowLAN");
        QTest::addColumn<int>("count");
        QTest::addColumn<int>("forwarded");
        QTest::addColumn<QStringList>("allowDNS");
        // Two programs: 8 program permits, 4 loopback, 4 tunnel, 2 + 2 DHCP,
        // 7 neighbour discovery, 4 block-all. Forwarded: 4 tunnel, 2
        // block-all; with the policy 2 DNS blocks and an allow per IP
        // version; with the LAN 2 blocks of new flows from the tunnel, 2 DNS
        // blocks and 2 permits.
        QTest::newRow("no policy") << QList<QHostAddress>{} << false << 31 << 6 << QStringList{};
        QTest::newRow("no policy, LAN") << QList<QHostAddress>{} << true << 37 << 12 << QStringList{};
        // One IPv4 resolver brings 31 to 37: two allows, one for each direction, and four filters
        // that do not depend on the number of versions. The dual row adds only two allows more,
        // which gives 39. Forwarded filters go from 6 to 9 and then to 10.
        QTest::newRow("IPv4 policy") << QList<QHostAddress>{kTailscaleV4} << false << 37 << 9
                                     << QStringList{"Allow DNS outbound (IPv4)", "Allow DNS inbound (IPv4)", "Allow forwarded DNS (IPv4)"};
        QTest::newRow("dual policy") << QList<QHostAddress>{kTailscaleV4, kTailscaleV6} << false << 39 << 10
                                     << QStringList{"Allow DNS outbound (IPv4)", "Allow DNS inbound (IPv4)",
                                                    "Allow DNS outbound (IPv6)", "Allow DNS inbound (IPv6)",
                                                    "Allow forwarded DNS (IPv4)", "Allow forwarded DNS (IPv6)"};
        // Both entries are the same resolver, once written as an IPv6-mapped address. The numbers
        // and names equal those of the plain IPv4 row, so the mapped form is treated as IPv4 and
        // the repeat adds nothing.
        QTest::newRow("mapped IPv4 only, repeated") << QList<QHostAddress>{QHostAddress("::ffff:100.100.100.100"), kTailscaleV4}
                                                    << false << 37 << 9
                                                    << QStringList{"Allow DNS outbound (IPv4)", "Allow DNS inbound (IPv4)",
                                                                   "Allow forwarded DNS (IPv4)"};
    }
    void killSwitchFilterCounts()
    {
        QFETCH(QList<QHostAddress>, policy);
        QFETCH(bool, allowLAN);
        QFETCH(int, count);
        QFETCH(int, forwarded);
        QFETCH(QStringList, allowDNS);
        // The second mark is there to show that the program permits grow with the list. The
        // numbers in the table hold for exactly two marks, so changing this list means changing
        // them.
        const FilterSet set = killSwitchSet({kTunnel, {kOpenVPNMark, ProgramMark{7}}, allowLAN, policy});
        const auto isForward = [](const Filter &f) { return f.layer.direction == Direction::forward; };
        QCOMPARE(std::count_if(set.filters.begin(), set.filters.end(), isForward), qsizetype(forwarded));
        QCOMPARE(set.filters.size() - forwarded, count);
        QStringList allows;
        for (const Filter &f : set.filters)
            if (f.name.startsWith(QStringLiteral("Allow DNS")) || f.name.startsWith(QStringLiteral("Allow forwarded DNS"))) {
                allows << f.name;
                // An allow must name its resolver. Without an address condition it would open DNS
                // to every server, and with two addresses the repeated row above would not have
                // been reduced to one.
                QCOMPARE(f.conditions.remoteAddresses.size(), 1);
            }
        // The lists are compared with their order, so the table also fixes the order in which the
        // allows are added: those of this machine first, the forwarded ones after them.
        QCOMPARE(allows, allowDNS);
    }

    // Rules run from the highest weight down, adding order within a weight,
    // and no weight of a set holds both a permit and a block (the order
    // inside a weight would then decide what the weights should).
    void weightsOrderTheRulesAndNeverMixActions_data()
    {
        QTest::addColumn<FilterSet>("set");
        const QList<QHostAddress> dual{kTailscaleV4, kTailscaleV6};
        QTest::newRow("kill switch") << killSwitchSet({kTunnel, {kOpenVPNMark}, true, dual});
        QTest::newRow("DNS guard") << dnsGuardSet(kTunnel, kOpenVPNMark, dual);
        QTest::newRow("IPv6 guard") << ipv6GuardSet(kTunnel, {kOpenVPNMark}, dual);
    }
    void weightsOrderTheRulesAndNeverMixActions()
    {
        QFETCH(FilterSet, set);
        // Each weight collects the actions its filters use. A weight that ends up with two entries
        // holds both a permit and a block, and the loop below names it.
        std::map<int, QSet<int>> actions;
        for (const Filter &f : set.filters) {
            QVERIFY(f.weight <= kMaxWeight);
            actions[f.weight].insert(int(f.action));
        }
        for (const auto &[weight, kinds] : actions)
            QVERIFY2(kinds.size() == 1, qPrintable(QStringLiteral("weight %1").arg(weight)));
        const QList<Filter> order = evaluationOrder(set.filters);
        // The comparison is strict, so filters of equal weight may follow each other in either
        // order here. Only a step up in weight fails.
        QVERIFY(std::is_sorted(order.begin(), order.end(), [](auto &a, auto &b) { return a.weight > b.weight; }));
        // The rules of the output and forward chains follow that order.
        const QString table = nftTable(set, true);
        for (const Direction chain : {Direction::outbound, Direction::forward}) {
            // The search begins at the chain's own heading, so an equal rule in an earlier chain
            // is not taken for one of this chain.
            qsizetype at = table.indexOf(chain == Direction::outbound ? QStringLiteral("chain output") : QStringLiteral("chain forward"));
            for (const Filter &f : order) {
                if (f.layer.direction != chain)
                    continue;
                // The search starts behind the previous match. A rule written too early in the
                // chain is therefore not found at its turn, indexOf gives -1, and the check below
                // fails with the filter's name.
                const qsizetype next = table.indexOf(nftRule(f), at);
                QVERIFY2(next >= at, qPrintable(f.name));
                // One step past the match is enough to require a separate place in the text for
                // two filters whose rules read the same.
                at = next + 1;
            }
        }
    }

    // The error names where it happened, once.
    void blockDNSNeedsTheAllowWeightAbove()
    {
        QList<Filter> out;
        try {
            // Equal weights are the edge of the rule: 11 against 11 must already fail, since
            // neither the allow nor the block would then clearly come first.
            blockDNS(out, {kTailscaleV4}, 11, 11);
            QFAIL("equal weights were accepted");
        } catch (const FirewallError &e) {
            const QString text = QString::fromUtf8(e.what());
            QVERIFY2(text.startsWith(QStringLiteral("Firewall error at winhelper/internal/firewall/filter_sets.cpp:")), e.what());
            QVERIFY2(text.endsWith(QStringLiteral(": The allow weight must be greater than the deny weight")), e.what());
            QCOMPARE(text.count(QStringLiteral("Firewall error")), 1);
        }
        // The weights are checked before anything is added, so a refused call leaves the caller's
        // list as it was and no half of a DNS block can be installed.
        QVERIFY(out.isEmpty());
    }

    // Names that could end the quoted text they are written in never reach
    // nftables.
    void unsafeNamesAreRefused_data()
    {
        QTest::addColumn<QString>("interface");
        QTest::addColumn<QString>("name");
        // Written out as it is, the quote would close the interface name early, and the rest would
        // be read by nftables as part of the rule.
        QTest::newRow("quote in an interface") << "tun\" accept" << "Permit";
        // The name has sixteen characters. Linux keeps interface names in sixteen bytes including
        // the terminator, so fifteen is the longest that can exist.
        QTest::newRow("interface too long") << "abcdefghijklmnop" << "Permit";
        QTest::newRow("quote in a name") << "Lumaris" << "Permit\" accept";
        QTest::newRow("line break in a name") << "Lumaris" << "Permit\naccept";
    }
    void unsafeNamesAreRefused()
    {
        QFETCH(QString, interface);
        QFETCH(QString, name);
        // Apart from the two fetched values the filter is an ordinary permit, and each row spoils
        // only one of them. A refusal can thus be put down to that field.
        Filter f{name, kConnectV4, 12, Action::permit, {}};
        f.conditions.interfaces = {interface};
        QVERIFY_THROWS_EXCEPTION(FirewallError, nftRule(f));
    }

    // What the installed sets decide, packet by packet.
    void killSwitchAndGuardsDecide_data()
    {
        QTest::addColumn<bool>("killSwitch");
        QTest::addColumn<bool>("allowLAN");
        QTest::addColumn<Packet>("packet");
        QTest::addColumn<bool>("passes");
        // The hardest case for the mark: a LAN address and port 53, both of which are blocked for
        // other programs. It has to pass with the kill switch and with the guards alone.
        Packet vpn = outbound("192.168.1.1", 53);
        vpn.mark = kOpenVPNMark;
        // Mark 7 is in none of the sets installed below, so having some mark must not be enough to
        // get out.
        Packet other = outbound("203.0.113.9", 443, kProtoTcp);
        other.mark = ProgramMark{7};
        // With the kill switch.
        QTest::newRow("anything outside the tunnel") << true << false << outbound("203.0.113.9", 443, kProtoTcp) << false;
        QTest::newRow("port 53 outside the tunnel") << true << false << outbound("203.0.113.53", 53) << false;
        QTest::newRow("through the tunnel") << true << false << outbound("203.0.113.9", 443, kProtoTcp, "Lumaris") << true;
        QTest::newRow("DNS through the tunnel") << true << false << outbound("203.0.113.53", 53, kProtoUdp, "Lumaris") << true;
        QTest::newRow("loopback") << true << false << outbound("127.0.0.1", 47811, kProtoTcp, "lo") << true;
        QTest::newRow("the helper's openvpn, port 53 too") << true << false << vpn << true;
        QTest::newRow("another mark") << true << false << other << false;
        QTest::newRow("LAN not allowed") << true << false << outbound("192.168.1.1", 80, kProtoTcp) << false;
        QTest::newRow("LAN allowed") << true << true << outbound("192.168.1.1", 80, kProtoTcp) << true;
        // Same address as the row before, only the port differs. The DNS block has to weigh more
        // than the LAN permit, or queries would leak to the router.
        QTest::newRow("DNS to the router with LAN allowed") << true << true << outbound("192.168.1.1", 53) << false;
        QTest::newRow("DNS over TCP to the router") << true << true << outbound("192.168.1.1", 53, kProtoTcp) << false;
        QTest::newRow("DNS to the policy resolver") << true << false << outbound("100.100.100.100", 53) << true;
        QTest::newRow("IPv6 link-local with LAN") << true << true << outbound("fe80::1", 80, kProtoTcp) << true;
        // Without the kill switch: the guards alone.
        QTest::newRow("guards: IPv4 outside the tunnel") << false << false << outbound("203.0.113.9", 443, kProtoTcp) << true;
        QTest::newRow("guards: DNS outside the tunnel") << false << false << outbound("203.0.113.53", 53) << false;
        QTest::newRow("guards: DNS to the LAN") << false << false << outbound("192.168.1.1", 53) << false;
        QTest::newRow("guards: openvpn's server on port 53") << false << false << vpn << true;
        QTest::newRow("guards: DNS to the policy resolver") << false << false << outbound("100.100.100.100", 53) << true;
        QTest::newRow("guards: IPv6 DNS to the policy resolver") << false << false << outbound("fd7a:115c:a1e0::53", 53) << true;
        QTest::newRow("guards: IPv6 to a global address") << false << false << outbound("2001:db8::80", 443, kProtoTcp) << false;
        QTest::newRow("guards: IPv6 to a neighbour") << false << false << outbound("fe80::1", 443, kProtoTcp) << true;
        QTest::newRow("guards: IPv6 through the tunnel") << false << false << outbound("2001:db8::80", 443, kProtoTcp, "Lumaris") << true;
        // Forwarded traffic (a container routed through this machine) with
        // the kill switch: into the tunnel and back, nowhere else...
        QTest::newRow("forwarded into the tunnel") << true << false << forwarded("203.0.113.9", 443, kProtoTcp, "Lumaris") << true;
        // The answer to a container's flow: it arrives by the tunnel and leaves by veth0, with the
        // container as the remote end. forwarded() has filled `local` with the container's
        // address, which is why it is replaced by the server's.
        Packet back = forwarded("10.88.0.2", 51000, kProtoTcp, "veth0", "Lumaris");
        back.local = QHostAddress(QStringLiteral("203.0.113.9"));
        // This flag is what separates an answer from a new flow out of the tunnel. The packets
        // built next arrive by the tunnel too, leave it unset, and must be dropped.
        back.reply = true;
        QTest::newRow("forwarded back from the tunnel") << true << false << back << true;
        // A flow the far end of the tunnel opens goes nowhere: its addresses
        // may well be local ones, so not with the LAN allowed either.
        for (const bool lan : {false, true}) {
            Packet in = forwarded("192.168.1.5", 80, kProtoTcp, "eth0", "Lumaris");
            in.local = QHostAddress(QStringLiteral("10.8.0.1"));
            QTest::newRow(lan ? "forwarded from the tunnel to the LAN, LAN allowed" : "forwarded from the tunnel to the LAN")
                << true << lan << in << false;
        }
        // The destination is the one that passes in the "guards: forwarded IPv6 to the LAN" row
        // further down. Only the arrival by the tunnel makes the difference, so the IPv6 guard has
        // to look at where a packet came from.
        Packet in6 = forwarded("fd00:1::5", 80, kProtoTcp, "eth0", "Lumaris");
        in6.local = QHostAddress(QStringLiteral("fd00:8::1"));
        QTest::newRow("guards: forwarded IPv6 from the tunnel to the LAN") << false << false << in6 << false;
        QTest::newRow("forwarded to the internet") << true << false << forwarded("203.0.113.9", 443, kProtoTcp) << false;
        // The exception for the VPN server belongs to the helper's marked program, not to the
        // address. A routed packet carries no such mark and is dropped.
        QTest::newRow("forwarded to the VPN server") << true << false << forwarded("198.51.100.1", 1194) << false;
        QTest::newRow("forwarded over IPv6") << true << false << forwarded("2001:db8::80", 443, kProtoTcp) << false;
        QTest::newRow("forwarded to the LAN, not allowed") << true << false << forwarded("192.168.1.1", 80, kProtoTcp) << false;
        QTest::newRow("forwarded to the LAN, allowed") << true << true << forwarded("192.168.1.1", 80, kProtoTcp) << true;
        QTest::newRow("forwarded DNS to the router, LAN allowed") << true << true << forwarded("192.168.1.1", 53) << false;
        QTest::newRow("forwarded to the internet, LAN allowed") << true << true << forwarded("203.0.113.9", 443, kProtoTcp) << false;
        // Passes without LAN access, while DNS to the router is refused even with it: the
        // resolver's own allow decides, not the kind of address.
        QTest::newRow("forwarded DNS to the policy resolver") << true << false << forwarded("100.100.100.100", 53) << true;
        // ...and with the guards alone: DNS and IPv6 only through the tunnel.
        QTest::newRow("guards: forwarded to the internet") << false << false << forwarded("203.0.113.9", 443, kProtoTcp) << true;
        QTest::newRow("guards: forwarded DNS to the LAN") << false << false << forwarded("192.168.1.1", 53) << false;
        QTest::newRow("guards: forwarded DNS over TCP") << false << false << forwarded("203.0.113.53", 53, kProtoTcp) << false;
        QTest::newRow("guards: forwarded DNS into the tunnel") << false << false << forwarded("203.0.113.53", 53, kProtoUdp, "Lumaris") << true;
        QTest::newRow("guards: forwarded DNS to the policy") << false << false << forwarded("100.100.100.100", 53) << true;
        QTest::newRow("guards: forwarded IPv6 outside") << false << false << forwarded("2001:db8::80", 443, kProtoTcp) << false;
        QTest::newRow("guards: forwarded IPv6 to the LAN") << false << false << forwarded("fd00:1::5", 443, kProtoTcp) << true;
        QTest::newRow("guards: forwarded IPv6 into the tunnel") << false << false << forwarded("2001:db8::80", 443, kProtoTcp, "Lumaris") << true;
    }
    void killSwitchAndGuardsDecide()
    {
        QFETCH(bool, killSwitch);
        QFETCH(bool, allowLAN);
        QFETCH(Packet, packet);
        QFETCH(bool, passes);
        const QList<QHostAddress> policy{kTailscaleV4, kTailscaleV6};
        // Each row gets an empty firewall, so sets of an earlier row cannot influence it. Both
        // guards are installed in every row and the kill switch comes on top, so its rows show
        // what the three sets decide together.
        MemoryFirewall fw;
        if (killSwitch)
            fw.replace(killSwitchSet({kTunnel, {kOpenVPNMark}, allowLAN, policy}));
        fw.replace(dnsGuardSet(kTunnel, kOpenVPNMark, policy));
        fw.replace(ipv6GuardSet(kTunnel, {kOpenVPNMark}, policy));
        QCOMPARE(fw.passes(packet), passes);
    }
};

QTEST_GUILESS_MAIN(TstFirewallRules)
#include "tst_firewall_rules.moc"
