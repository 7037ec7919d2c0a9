// The kernel's routing table as the uplink choice asks it, in a network
// namespace of the test's own with veth interfaces and real routes: the
// metric and source of each interface's route, no answer for an interface
// without a route (where a plain lookup would make one up), and the choice
// over the namespace's real interfaces.

#include "bypass/route_table.h"
#include "bypass/uplink_chooser.h"

#include <test_support.h>

#include <QFile>
#include <QNetworkInterface>
#include <QProcess>
#include <QtTest>

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

using namespace lumaris;
using namespace lumaris::app;

namespace {

int run(const QStringList &args)
{
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(QStringLiteral("/usr/sbin/ip"), args);
    if (!p.waitForFinished(10000))
        return -1;
    return p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
}

// A namespace that lives as long as the object; the thread enters it with `enter`.
class TestNamespace {
public:
    TestNamespace() : m_name(QStringLiteral("lmu%1x0n").arg(::getpid()))
    {
        run({"netns", "del", m_name});
        m_ok = run({"netns", "add", m_name}) == 0;
    }
    ~TestNamespace()
    {
        leave();
        run({"netns", "del", m_name});
    }
    bool ok() const { return m_ok; }
    bool ip(const QStringList &args) { return run(QStringList{"-n", m_name} + args) == 0; }
    bool enter()
    {
        m_home = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
        const int target = ::open(QFile::encodeName(QStringLiteral("/var/run/netns/") + m_name).constData(), O_RDONLY | O_CLOEXEC);
        const bool entered = m_home >= 0 && target >= 0 && ::setns(target, CLONE_NEWNET) == 0;
        if (target >= 0)
            ::close(target);
        return entered;
    }
    void leave()
    {
        if (m_home >= 0) {
            ::setns(m_home, CLONE_NEWNET);
            ::close(m_home);
            m_home = -1;
        }
    }

private:
    QString m_name;
    bool m_ok = false;
    int m_home = -1;
};

} // namespace

class TestRouteTable : public QObject {
    Q_OBJECT

private slots:
    void kernelRoutes()
    {
        if (::geteuid() != 0 || !QFile::exists(QStringLiteral("/usr/sbin/ip")))
            QSKIP("needs root and ip for a network namespace");
        TestNamespace ns;
        QVERIFY(ns.ok());
        QVERIFY(ns.ip({"link", "set", "lo", "up"}));
        for (const auto &[dev, address] : {std::pair{"dum0", "192.0.2.10/24"}, std::pair{"dum1", "198.51.100.7/24"},
                                            std::pair{"dum2", "203.0.113.5/24"}}) {
            // A veth pair stands in for a network card: its far end stays bare.
            const QString peer = QLatin1String(dev) + QLatin1Char('p');
            QVERIFY(ns.ip({"link", "add", dev, "type", "veth", "peer", "name", peer}));
            QVERIFY(ns.ip({"addr", "add", address, "dev", dev}));
            QVERIFY(ns.ip({"link", "set", peer, "up"}));
            QVERIFY(ns.ip({"link", "set", dev, "up"}));
        }
        QVERIFY(ns.ip({"route", "add", "default", "via", "192.0.2.1", "dev", "dum0", "metric", "100"}));
        QVERIFY(ns.ip({"route", "add", "default", "via", "198.51.100.1", "dev", "dum1", "metric", "50"}));
        // A plain lookup through an interface without a route still answers:
        // only the table's own routes may count.
        QVERIFY(ns.ip({"route", "get", "9.9.9.9", "oif", "dum2"}));

        QVERIFY(ns.enter());
        const auto index = [](const char *name) { return QNetworkInterface::interfaceIndexFromName(QLatin1String(name)); };
        NetlinkRouteTable table;
        const QHostAddress destination = UplinkChooser::routeDestination();

        const auto viaDum0 = table.bestRoute(index("dum0"), destination);
        QVERIFY(viaDum0);
        QCOMPARE(viaDum0->metric, qint64(100));
        QCOMPARE(viaDum0->source.toString(), QStringLiteral("192.0.2.10"));
        const auto viaDum1 = table.bestRoute(index("dum1"), destination);
        QVERIFY(viaDum1);
        QCOMPARE(viaDum1->metric, qint64(50));
        QCOMPARE(viaDum1->source.toString(), QStringLiteral("198.51.100.7"));
        QVERIFY(!table.bestRoute(index("dum2"), destination));
        QVERIFY(!table.bestRoute(index("lo"), destination));

        // The chooser over the namespace's own interfaces picks the cheaper route.
        UplinkChooser chooser(std::make_unique<NetlinkRouteTable>(), systemInterfaces);
        const std::optional<Uplink> up = lumaris::testing::runTask(chooser.current());
        QVERIFY(up);
        QCOMPARE(up->name, QStringLiteral("dum1"));
        QCOMPARE(up->address.toString(), QStringLiteral("198.51.100.7"));
        QCOMPARE(up->metric, qint64(50));
        ns.leave();
    }
};

QTEST_GUILESS_MAIN(TestRouteTable)
#include "tst_route_table.moc"
