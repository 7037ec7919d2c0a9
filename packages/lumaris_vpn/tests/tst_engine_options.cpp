// Engine options: defaults from the base servers, copies, JSON and the
// build-time choices.

#include <lumaris_vpn/engine_options.h>

#include <QHostAddress>
#include <QTest>

using namespace lumaris;
using namespace lumaris::vpn;

class TstEngineOptions : public QObject {
    Q_OBJECT
private slots:
    void excludeRoutesFromBaseServers()
    {
        const auto o = defaultEngineOptions(
            {QStringLiteral("https://10.1.2.3/"), QStringLiteral("https://127.0.0.1:8443/"),
             QStringLiteral("https://api.example.net/"), QStringLiteral("https://[2001:db8::1]/"),
             QStringLiteral("https://10.1.2.3:444/")},
            {}, VerifyPolicy::failover);
        // The extra parentheses keep the comma inside the braces from splitting the macro's
        // arguments.
        QCOMPARE(o.profile().excludeRoutes, (QStringList{QStringLiteral("10.1.2.3"), QStringLiteral("10.1.2.3")}));
        QVERIFY(o.probe());
        QCOMPARE(o.connectTimeout(), Duration(25s));
        QVERIFY(o.remoteCheck());
    }

    void defaultJsonInOrder()
    {
        const auto o = defaultEngineOptions({QStringLiteral("https://10.1.2.3/")}, {QStringLiteral("1.1.1.1")},
                                            VerifyPolicy::failover);
        // Comparing the dumped text instead of parsed values makes the key order part of the
        // check: moving a key fails this test even when its value is right.
        QCOMPARE(QString::fromStdString(o.toJson().dump()),
                 QStringLiteral("{\"probe\":true,\"probe_timeout_ms\":3000,\"connect_timeout_ms\":25000,"
                                "\"no_network_timeout_ms\":15000,\"verify\":\"failover\","
                                "\"exit_check_timeout_ms\":20000,\"verify_check_timeout_ms\":8000,"
                                "\"dns_check\":true,\"stop_timeout_ms\":12000,\"settle_after_stop_ms\":1500,"
                                "\"profile\":{\"server_poll_timeout_s\":10,\"hand_window_s\":20,"
                                "\"connect_retry_max\":1,\"exclude_routes\":[\"10.1.2.3\"],"
                                "\"dns_servers\":[\"1.1.1.1\"],\"rewrite\":true}}"));
    }

    void copyKeepsWhatIsNotGiven()
    {
        // The fifth argument turns remoteCheck off, away from its default of true, so a later copy
        // that fell back to the defaults would show up.
        const auto base = defaultEngineOptions({QStringLiteral("https://10.1.2.3/")}, {}, VerifyPolicy::failover)
                              .copyWith(std::nullopt, std::nullopt, std::nullopt, std::nullopt, false);
        // Arguments left off the end count as not given, just like std::nullopt, so remoteCheck
        // stays false in this copy.
        const auto copy = base.copyWith(std::nullopt, std::nullopt, VerifyPolicy::off);
        QCOMPARE(copy.verify(), VerifyPolicy::off);
        QCOMPARE(copy.probe(), base.probe());
        QCOMPARE(copy.connectTimeout(), base.connectTimeout());
        QCOMPARE(copy.profile(), base.profile());
        QCOMPARE(copy.remoteCheck(), false);
        QCOMPARE(copy.toJson()["stop_timeout_ms"].get<int>(), 12000);

        const auto own = base.copyWith(false, Duration(45s), VerifyPolicy::logOnly);
        const Json j = own.toJson();
        QCOMPARE(j["probe"].get<bool>(), false);
        QCOMPARE(j["connect_timeout_ms"].get<int>(), 45000);
        QCOMPARE(j["verify"].get<std::string>(), std::string("logOnly"));
    }

    void buildTexts_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QStringList>("dns");
        // A null text selects the defaults, whereas the word "pushed" gives an empty list.
        QTest::newRow("empty") << QString() << defaultTunnelDnsServers();
        QTest::newRow("pushed") << QStringLiteral("pushed") << QStringList();
        // Commas split the text, blanks around a piece are trimmed and blank pieces dropped, so
        // three pieces give two servers. A host name passes as it stands.
        QTest::newRow("list") << QStringLiteral(" 10.0.0.53 , ,dns.example ") << QStringList{"10.0.0.53", "dns.example"};
    }
    void buildTexts()
    {
        QFETCH(QString, text);
        QFETCH(QStringList, dns);
        QCOMPARE(dnsServersFromText(text), dns);
    }

    void verifyPolicyText()
    {
        QCOMPARE(verifyPolicyFromText(QString()), VerifyPolicy::failover);
        QCOMPARE(verifyPolicyFromText(QStringLiteral("logOnly")), VerifyPolicy::logOnly);
        QCOMPARE(verifyPolicyFromText(QStringLiteral("off")), VerifyPolicy::off);
        // Matching is case-sensitive: OFF is not recognised and falls back to failover, as the
        // empty text does.
        QCOMPARE(verifyPolicyFromText(QStringLiteral("OFF")), VerifyPolicy::failover);
        QCOMPARE(verifyPolicyFromEnvironment(), VerifyPolicy::failover);
        // QHostAddress reports an unknown protocol for text that is no address, so a host name
        // among the defaults fails here, as does an IPv6 address.
        for (const auto &s : defaultTunnelDnsServers())
            QVERIFY(QHostAddress(s).protocol() == QAbstractSocket::IPv4Protocol);
    }
};

QTEST_GUILESS_MAIN(TstEngineOptions)
#include "tst_engine_options.moc"
