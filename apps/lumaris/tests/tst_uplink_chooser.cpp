// The uplink choice over a fake routing table and interface list: the
// lowest metric wins, a physical name beats a virtual one on a tie, the
// tunnel adapter and interfaces without a usable IPv4 address never take
// part, a route that would leave from a foreign address is skipped with a
// warning, and a scan is kept for 5 s.

#include "fakes/fake_uplink.h"

#include "bypass/bypass_errors.h"
#include "bypass/uplink_chooser.h"

#include <fake_clock.h>
#include <test_support.h>

#include <QtTest>

using namespace lumaris;
using namespace lumaris::app;
using namespace lumaris::testing;

namespace {

struct Row {
    int index;
    QString name;
    QString address;
    std::optional<qint64> metric; // none: no route from this interface
    QString source = {};          // empty: the interface's own address
};

} // namespace

Q_DECLARE_METATYPE(QList<Row>)

class TestUplinkChooser : public QObject {
    Q_OBJECT

private slots:
    void choice_data()
    {
        QTest::addColumn<QList<Row>>("rows");
        QTest::addColumn<QString>("expected"); // "name#index", or empty for none

        QTest::newRow("lowest metric wins whatever the name")
            << QList<Row>{{2, "eth0", "192.0.2.10", 35}, {3, "VMware Network Adapter", "198.51.100.7", 25}}
            << "VMware Network Adapter#3";
        QTest::newRow("tie: physical beats virtual")
            << QList<Row>{{2, "vEthernet (WSL)", "192.0.2.10", 25}, {3, "Wi-Fi", "198.51.100.7", 25}} << "Wi-Fi#3";
        QTest::newRow("tie: two plain names, the first wins")
            << QList<Row>{{2, "Ethernet", "192.0.2.10", 25}, {3, "Wi-Fi", "198.51.100.7", 25}} << "Ethernet#2";
        QTest::newRow("tie: virtual after physical stays behind")
            << QList<Row>{{2, "Ethernet", "192.0.2.10", 25}, {3, "Tailscale", "198.51.100.7", 25}} << "Ethernet#2";
        QTest::newRow("the tunnel adapter never, even cheapest")
            << QList<Row>{{7, "lUMARIS", "10.8.0.2", 1}, {2, "eth0", "192.0.2.10", 50}} << "eth0#2";
        QTest::newRow("link-local only is no candidate")
            << QList<Row>{{2, "eth0", "169.254.10.1", 1}, {3, "wlan0", "198.51.100.7", 40}} << "wlan0#3";
        QTest::newRow("no route (a FIB miss) is skipped")
            << QList<Row>{{2, "eth0", "192.0.2.10", std::nullopt}, {3, "wlan0", "198.51.100.7", 40}} << "wlan0#3";
        QTest::newRow("a foreign source is skipped")
            << QList<Row>{{2, "eth0", "192.0.2.10", 5, "203.0.113.9"}, {3, "wlan0", "198.51.100.7", 40}} << "wlan0#3";
        QTest::newRow("index 0 is no interface") << QList<Row>{{0, "eth0", "192.0.2.10", 5}} << "";
        QTest::newRow("nothing") << QList<Row>{} << "";
    }

    void choice()
    {
        QFETCH(QList<Row>, rows);
        QFETCH(QString, expected);
        FakeUplinkWorld world;
        world.interfaces->clear();
        world.routes->routes.clear();
        for (const Row &r : rows) {
            world.interfaces->append(NetworkInterfaceInfo{r.index, r.name, {QHostAddress(r.address)}});
            if (r.metric)
                world.routes->routes.insert(r.index, RouteChoice{*r.metric, QHostAddress(r.source.isEmpty() ? r.address : r.source)});
        }
        LogCapture log;
        FakeClock clock;
        auto platform = world.platform();
        UplinkChooser chooser(std::move(platform.routes), platform.interfaces, clock);
        const std::optional<Uplink> up = runTask(chooser.current());
        QCOMPARE(up ? QStringLiteral("%1#%2").arg(up->name).arg(up->index) : QString(), expected);

        const bool foreign = std::any_of(rows.begin(), rows.end(), [](const Row &r) { return !r.source.isEmpty(); });
        QCOMPARE(log.contains(QStringLiteral("uplink eth0#2: Windows would send from 203.0.113.9, not one of its own "
                                             "addresses; skipped")),
                 foreign);
        // The first scan logs only when it finds an uplink.
        QCOMPARE(log.contains(QStringLiteral("no uplink outside the tunnel")), false);
        if (up)
            QVERIFY(log.contains(QStringLiteral("uplink %1#%2 %3 metric %4")
                                     .arg(up->name)
                                     .arg(up->index)
                                     .arg(up->address.toString())
                                     .arg(up->metric)));
    }

    void virtualNames_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("isVirtual");
        QTest::newRow("vethernet any case") << "VETHERNET (Default Switch)" << true;
        QTest::newRow("hyper-v") << "Hyper-V Virtual Ethernet Adapter" << true;
        QTest::newRow("loopback") << "Loopback Pseudo-Interface 1" << true;
        QTest::newRow("plain ethernet") << "Ethernet 2" << false;
        QTest::newRow("wifi") << "Wi-Fi" << false;
    }

    void virtualNames()
    {
        QFETCH(QString, name);
        QFETCH(bool, isVirtual);
        QCOMPARE(isVirtualAdapterName(name), isVirtual);
    }

    // Calls within 5 s share one scan; forget and a failed scan force a new one.
    void cacheAndForget()
    {
        FakeUplinkWorld world;
        FakeClock clock;
        auto platform = world.platform();
        UplinkChooser chooser(std::move(platform.routes), platform.interfaces, clock);
        LogCapture log;

        QVERIFY(runTask(chooser.current()));
        clock.advance(std::chrono::milliseconds(4999));
        QVERIFY(runTask(chooser.current()));
        QCOMPARE(world.routes->questions, 1);
        clock.advance(std::chrono::milliseconds(1));
        QVERIFY(runTask(chooser.current()));
        QCOMPARE(world.routes->questions, 2);
        chooser.forget();
        QVERIFY(runTask(chooser.current()));
        QCOMPARE(world.routes->questions, 3);
        // A change of the date leaves the scan young; a sleep of the
        // machine, short as it may be on the other clocks, makes it old.
        clock.stepWall(std::chrono::hours(1));
        QVERIFY(runTask(chooser.current()));
        QCOMPARE(world.routes->questions, 3);
        clock.suspend(std::chrono::seconds(5));
        QVERIFY(runTask(chooser.current()));
        QCOMPARE(world.routes->questions, 4);
        // Only a change is logged.
        QCOMPARE(log.messages(QStringLiteral("app.bypass")).size(), 1);

        // The uplink goes away: one line says so.
        world.routes->routes.clear();
        chooser.forget();
        QVERIFY(!runTask(chooser.current()));
        QVERIFY(log.contains(QStringLiteral("no uplink outside the tunnel")));

        // A routing table that cannot be asked: the error reaches the caller
        // and nothing is kept.
        world.routes->unavailable = true;
        chooser.forget();
        QVERIFY_THROWS_EXCEPTION(BypassUnavailable, runTask(chooser.current()));
        world.routes->unavailable = false;
        world.routes->routes.insert(2, RouteChoice{10, QHostAddress(QStringLiteral("192.0.2.10"))});
        QVERIFY(runTask(chooser.current()));
    }
};

QTEST_GUILESS_MAIN(TestUplinkChooser)
#include "tst_uplink_chooser.moc"
