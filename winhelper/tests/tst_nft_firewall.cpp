// The nftables backend against the kernel, inside a network namespace of
// this test process's own (made at start, gone when the process ends; the
// machine's own ruleset is never touched): every set is accepted, a change
// replaces the table whole or changes nothing, owned tables go with their
// socket, children never inherit that socket, and a sweep removes what an
// earlier run left. Needs root.

#include "fakes/firewall_test_types.h"
#include "firewall/filter_sets.h"
#include "firewall/nft_firewall.h"
#include "firewall/nft_ruleset.h"
#include "firewall/program_marks.h"

#include <lumaris_base/json.h>
#include <lumaris_e2e/netns_world.h>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTest>

#include <linux/netlink.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace lumaris;
using namespace lumaris::helper::firewall;
using lumaris::helper::e2e::Ran;

namespace {

const QString kNft = QStringLiteral("/usr/sbin/nft");
const QList<QHostAddress> kDual{QHostAddress(QStringLiteral("100.100.100.100")), QHostAddress(QStringLiteral("fd7a:115c:a1e0::53"))};

Ran nft(const QStringList &args, const QByteArray &input = {})
{
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(kNft, args);
    p.waitForStarted();
    p.write(input);
    p.closeWriteChannel();
    p.waitForFinished(10000);
    return {p.exitCode(), p.readAll()};
}

// The comments of the rules of one table, as the kernel holds them.
QStringList ruleComments(const QString &table)
{
    const Ran r = nft({QStringLiteral("-j"), QStringLiteral("list"), QStringLiteral("table"), QStringLiteral("inet"), table});
    if (r.code != 0)
        return {QStringLiteral("<no table>")};
    QStringList out;
    const Json listing = parseJson(r.output);
    for (const auto &item : listing["nftables"])
        if (item.contains("rule") && item["rule"].contains("comment"))
            out << QString::fromStdString(item["rule"]["comment"].get<std::string>());
    return out;
}

QStringList tables()
{
    QStringList out;
    for (const QByteArray &line : nft({QStringLiteral("list"), QStringLiteral("tables")}).output.split('\n'))
        if (line.startsWith("table "))
            out << QString::fromUtf8(line.mid(6).trimmed());
    return out;
}

// The rules' comments in the order the table lists them: the output chain,
// the input chain, then the forward chain.
QStringList names(const FilterSet &set)
{
    QStringList out;
    for (Direction d : {Direction::outbound, Direction::inbound, Direction::forward})
        for (const Filter &f : evaluationOrder(set.filters))
            if (f.layer.direction == d)
                out << f.name;
    return out;
}

// The netfilter netlink sockets a process holds.
int netfilterSocketsOf(qint64 pid)
{
    QSet<QString> inodes;
    QFile table(QStringLiteral("/proc/%1/net/netlink").arg(pid));
    if (!table.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : table.readAll().split('\n')) {
        const QList<QByteArray> f = line.simplified().split(' ');
        if (f.size() >= 10 && f[1] == QByteArray::number(NETLINK_NETFILTER))
            inodes.insert(QString::fromLatin1(f[9]));
    }
    int held = 0;
    const QDir fds(QStringLiteral("/proc/%1/fd").arg(pid));
    for (const QString &fd : fds.entryList(QDir::System | QDir::NoDotAndDotDot)) {
        // "socket:[<inode>]": not a path, so read the link as it is.
        char buf[64] = {};
        const ssize_t n = ::readlink(QFile::encodeName(fds.filePath(fd)).constData(), buf, sizeof(buf) - 1);
        const QString text = QString::fromLatin1(buf, n > 0 ? n : 0);
        if (text.startsWith(QStringLiteral("socket:[")) && inodes.contains(text.mid(8).chopped(1)))
            ++held;
    }
    return held;
}

// How many netfilter sockets a child started now holds.
int netfilterSocketsOfAChild()
{
    QProcess child;
    child.start(QStringLiteral("/bin/sleep"), {QStringLiteral("10")});
    if (!child.waitForStarted())
        return -1;
    QTest::qWait(50); // past exec
    const int held = netfilterSocketsOf(child.processId());
    child.kill();
    child.waitForFinished();
    return held;
}

} // namespace

class TstNftFirewall : public QObject {
    Q_OBJECT

private slots:
    void initTestCase()
    {
        if (::geteuid() != 0)
            QSKIP("needs root for a network namespace of its own");
        if (!QFileInfo(kNft).isExecutable())
            QSKIP("nft is missing");
        QVERIFY2(::unshare(CLONE_NEWNET) == 0, strerror(errno));
        QVERIFY(tables().isEmpty());
    }

    void everySetIsAcceptedAndReplacedWhole_data()
    {
        QTest::addColumn<FilterSet>("first");
        QTest::addColumn<FilterSet>("second");
        QTest::newRow("kill switch, LAN granted") << killSwitchSet({"Lumaris", {kOpenVPNMark}, false, {}})
                                                  << killSwitchSet({"Lumaris", {kOpenVPNMark}, true, kDual});
        QTest::newRow("kill switch, LAN revoked") << killSwitchSet({"Lumaris", {kOpenVPNMark}, true, kDual})
                                                  << killSwitchSet({"Lumaris", {kOpenVPNMark}, false, kDual});
        QTest::newRow("DNS guard, policy changed") << dnsGuardSet("Lumaris", kOpenVPNMark, {})
                                                   << dnsGuardSet("Lumaris", kOpenVPNMark, kDual);
        QTest::newRow("IPv6 guard") << ipv6GuardSet("Lumaris", {kOpenVPNMark}, {}) << ipv6GuardSet("Lumaris", {kOpenVPNMark}, kDual);
    }
    void everySetIsAcceptedAndReplacedWhole()
    {
        QFETCH(FilterSet, first);
        QFETCH(FilterSet, second);
        NftFirewall fw;
        const QString table = nftTableName(first.name);
        fw.replace(first);
        QCOMPARE(ruleComments(table), names(first));
        fw.replace(second);
        QCOMPARE(ruleComments(table), names(second));
        fw.remove(first.name);
        QVERIFY(!tables().contains(QStringLiteral("inet ") + table));
        fw.remove(first.name); // removing what is not there is no failure
    }

    // A table that another socket owns cannot be replaced: the batch fails
    // as a whole, and the owner's table stays as it was.
    void aRefusedBatchChangesNothing()
    {
        NftFirewall owner;
        const FilterSet set = killSwitchSet({"Lumaris", {kOpenVPNMark}, false, {}});
        owner.replace(set);
        NftFirewall other;
        try {
            other.replace(killSwitchSet({"Lumaris", {}, true, kDual}));
            QFAIL("another socket replaced an owned table");
        } catch (const FirewallError &e) {
            QVERIFY2(QString::fromUtf8(e.what()).startsWith(QStringLiteral("Firewall error at winhelper/internal/firewall/")), e.what());
        }
        QCOMPARE(ruleComments(nftTableName(set.name)), names(set));
    }

    // However the helper ends, its tables end with it.
    void ownedTablesGoWithTheirSocket()
    {
        {
            NftFirewall fw;
            fw.replace(killSwitchSet({"Lumaris", {kOpenVPNMark}, false, {}}));
            fw.replace(dnsGuardSet("Lumaris", kOpenVPNMark, {}));
            QCOMPARE(tables(), (QStringList{"inet lumaris_killswitch", "inet lumaris_dnsguard"}));
        }
        QCOMPARE(tables(), QStringList{});
    }

    // A child holding the socket would keep the tables alive after the
    // helper; the check first proves it sees a socket that is inherited.
    void childrenDoNotInheritTheSocket()
    {
        // Bound, as libnftables binds its own: only bound netlink sockets
        // are listed.
        const int control = ::socket(AF_NETLINK, SOCK_RAW, NETLINK_NETFILTER);
        sockaddr_nl local{};
        local.nl_family = AF_NETLINK;
        QVERIFY(control >= 0 && ::bind(control, reinterpret_cast<sockaddr *>(&local), sizeof(local)) == 0);
        QCOMPARE(netfilterSocketsOfAChild(), 1);
        ::close(control);
        QCOMPARE(netfilterSocketsOfAChild(), 0);

        NftFirewall fw;
        fw.replace(killSwitchSet({"Lumaris", {kOpenVPNMark}, false, {}}));
        QCOMPARE(netfilterSocketsOfAChild(), 0);
    }

    void sweepRemovesWhatAnEarlierRunLeft()
    {
        // Left by a helper whose tables were not owned, next to other
        // programs' tables and a table another live helper owns.
        const Ran made = nft({QStringLiteral("-f"), QStringLiteral("-")},
                             "table inet lumaris_killswitch { chain output { type filter hook output priority 0; }; }\n"
                             "table inet lumaris_dnsguard { }\n"
                             "table inet lumaris_e2e { }\n"
                             "table ip lumaris_ipv6guard { }\n");
        QVERIFY2(made.code == 0, made.output.constData());
        NftFirewall alive;
        alive.replace(ipv6GuardSet("Lumaris", {kOpenVPNMark}, {}));

        NftFirewall fw;
        const auto swept = fw.sweep(helperSetNames());
        QCOMPARE(swept.removed, (QStringList{"lumaris_killswitch", "lumaris_dnsguard"}));
        QCOMPARE(swept.failures.size(), 1);
        QVERIFY2(swept.failures.front().startsWith(QStringLiteral("lumaris_ipv6guard: ")), qPrintable(swept.failures.front()));
        QCOMPARE(tables(), (QStringList{"inet lumaris_e2e", "ip lumaris_ipv6guard", "inet lumaris_ipv6guard"}));
        nft({QStringLiteral("delete"), QStringLiteral("table"), QStringLiteral("inet"), QStringLiteral("lumaris_e2e")});
        nft({QStringLiteral("delete"), QStringLiteral("table"), QStringLiteral("ip"), QStringLiteral("lumaris_ipv6guard")});
    }
};

QTEST_GUILESS_MAIN(TstNftFirewall)
#include "tst_nft_firewall.moc"
