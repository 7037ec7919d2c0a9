// Reading what a server pushed for name resolution out of OpenVPN's log of
// the control message: servers and domains as the resolvers take them,
// everything else of the message ignored, and a server's text that is no
// address or host name left out (it ends in the resolver file or on the bus).

#include "tunnel/pushed_dns.h"

#include <QTest>

using namespace lumaris::helper::tunnel;

class TstPushedDns : public QObject {
    Q_OBJECT

private slots:
    void pushedOptions_data()
    {
        QTest::addColumn<QString>("line");
        QTest::addColumn<bool>("isPush");
        QTest::addColumn<QStringList>("servers");
        QTest::addColumn<QStringList>("domains");
        QTest::addColumn<bool>("more");
        QTest::addColumn<QStringList>("rejected");
        const QString mark = QStringLiteral("PUSH: Received control message: '");
        QTest::newRow("a typical reply")
            << mark + "PUSH_REPLY,route 203.0.113.0 255.255.255.0,dhcp-option DNS 10.8.0.1,dhcp-option DOMAIN Corp.Example.,"
                      "route-gateway 10.8.0.1,topology subnet,ping 10,ifconfig 10.8.0.2 255.255.255.0,peer-id 0,cipher AES-256-GCM'"
            << true << QStringList{"10.8.0.1"} << QStringList{"corp.example"} << false << QStringList{};
        QTest::newRow("with log flags") << "I " + mark + "PUSH_REPLY,dhcp-option DNS 10.8.0.1'" << true << QStringList{"10.8.0.1"}
                                        << QStringList{} << false << QStringList{};
        QTest::newRow("IPv6, mapped IPv4, repeats, search domain")
            << mark + "PUSH_REPLY,dhcp-option DNS6 2001:DB8::53,dhcp-option DNS ::ffff:10.8.0.1,dhcp-option dns 10.8.0.1,"
                      "dhcp-option DOMAIN-SEARCH a.example,dhcp-option DOMAIN a.example'"
            << true << QStringList{"2001:db8::53", "10.8.0.1"} << QStringList{"a.example"} << false << QStringList{};
        QTest::newRow("continued") << mark + "PUSH_REPLY,dhcp-option DNS 10.8.0.1,push-continuation 2'" << true
                                   << QStringList{"10.8.0.1"} << QStringList{} << true << QStringList{};
        QTest::newRow("last part") << mark + "PUSH_REPLY,dhcp-option DNS 10.8.0.2,push-continuation 1'" << true
                                   << QStringList{"10.8.0.2"} << QStringList{} << false << QStringList{};
        QTest::newRow("no DNS in it") << mark + "PUSH_REPLY,route 10.0.0.0 255.0.0.0,ping 10'" << true << QStringList{}
                                      << QStringList{} << false << QStringList{};
        // What cannot be a server or a host name never reaches a resolver.
        QTest::newRow("a name for a server, a routing domain, a line break")
            << mark + "PUSH_REPLY,dhcp-option DNS dns.example,dhcp-option DOMAIN ~.,dhcp-option DOMAIN a\nnameserver 1.2.3.4,"
                      "dhcp-option DNS 10.8.0.1 10.8.0.2,dhcp-option DNS 10.8.0.9'"
            << true << QStringList{"10.8.0.9"} << QStringList{}
            << false
            << QStringList{"dhcp-option DNS dns.example", "dhcp-option DOMAIN ~.", "dhcp-option DOMAIN a nameserver 1.2.3.4",
                           "dhcp-option DNS 10.8.0.1 10.8.0.2"};
        QTest::newRow("a too long label") << mark + "PUSH_REPLY,dhcp-option DOMAIN " + QString(64, QLatin1Char('a')) + ".example'"
                                          << true << QStringList{} << QStringList{} << false
                                          << QStringList{"dhcp-option DOMAIN " + QString(64, QLatin1Char('a')) + ".example"};
        // No resolver of a push is one that hands lookups back to this
        // machine or nowhere: loopback (a local stub that may forward over
        // the uplink), unspecified, multicast, link-local.
        QTest::newRow("hostile resolvers")
            << mark + "PUSH_REPLY,dhcp-option DNS 127.0.0.53,dhcp-option DNS 0.0.0.0,dhcp-option DNS6 ::,dhcp-option DNS6 ::1,"
                      "dhcp-option DNS 224.0.0.251,dhcp-option DNS6 ff02::fb,dhcp-option DNS 169.254.169.254,"
                      "dhcp-option DNS6 fe80::53,dhcp-option DNS ::ffff:127.0.0.1,dhcp-option DNS 10.8.0.1'"
            << true << QStringList{"10.8.0.1"} << QStringList{} << false
            << QStringList{"dhcp-option DNS 127.0.0.53", "dhcp-option DNS 0.0.0.0", "dhcp-option DNS6 ::", "dhcp-option DNS6 ::1",
                           "dhcp-option DNS 224.0.0.251", "dhcp-option DNS6 ff02::fb", "dhcp-option DNS 169.254.169.254",
                           "dhcp-option DNS6 fe80::53", "dhcp-option DNS ::ffff:127.0.0.1"};
        // Only OpenVPN's own report of a received message counts.
        QTest::newRow("another message") << QStringLiteral("PUSH: Received control message: 'AUTH_FAILED'") << false
                                         << QStringList{} << QStringList{} << false << QStringList{};
        QTest::newRow("quoted inside another line")
            << "W ECHO: " + mark + "PUSH_REPLY,dhcp-option DNS 192.0.2.66'" << false << QStringList{} << QStringList{} << false
            << QStringList{};
        QTest::newRow("a request") << QStringLiteral("SENT CONTROL [server]: 'PUSH_REQUEST' (status=1)") << false << QStringList{}
                                   << QStringList{} << false << QStringList{};
    }
    void pushedOptions()
    {
        QFETCH(QString, line);
        QFETCH(bool, isPush);
        QFETCH(QStringList, servers);
        QFETCH(QStringList, domains);
        QFETCH(bool, more);
        QFETCH(QStringList, rejected);
        const auto pushed = pushedOptionsOf(line);
        QCOMPARE(pushed.has_value(), isPush);
        if (!pushed)
            return;
        QCOMPARE(pushed->dns.servers, servers);
        QCOMPARE(pushed->dns.domains, domains);
        QCOMPARE(pushed->more, more);
        QCOMPARE(pushed->rejected, rejected);
    }
};

QTEST_GUILESS_MAIN(TstPushedDns)
#include "tst_pushed_dns.moc"
