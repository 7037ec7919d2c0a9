// The fleet file: profiles from files next to it, and refusals that name the fault.

#include <standin_server.h>

#include <QFile>
#include <QTemporaryDir>
#include <QTest>

using namespace lumaris;
using namespace lumaris::standin;

// Fleet loading is checked from both ends. One test writes a real fleet file and a profile into a
// temporary directory and loads them by path, which is what lets a relative profile name resolve.
// The refusal rows skip the disk and hand parsed JSON straight to Fleet::fromJson, matching part
// of the error text.
class TestStandinFleet : public QObject {
    Q_OBJECT

private slots:
    void loadsProfilesBesideTheFile()
    {
        QTemporaryDir dir;
        QFile profile(dir.filePath(QStringLiteral("de1.ovpn")));
        QVERIFY(profile.open(QIODevice::WriteOnly));
        profile.write("client\nremote 10.200.0.2 1194\n");
        profile.close();
        QFile fleet(dir.filePath(QStringLiteral("fleet.json")));
        QVERIFY(fleet.open(QIODevice::WriteOnly));
        fleet.write(R"({"countries":[{"code":"de","name":"Germany","servers":[
            {"proto":"udp","endpoint":"10.200.0.2:1194","profile_file":"de1.ovpn"},
            {"proto":"tcp","endpoint":"10.200.0.3:443"}]}],
            "version":{"status":"required"}})");
        // Closing writes out the buffered text; load opens the file again by name and could
        // otherwise find it incomplete.
        fleet.close();
        const Fleet f = Fleet::load(fleet.fileName());
        QCOMPARE(f.countries.size(), 1);
        QCOMPARE(QString::fromStdString(f.countries[0].info["code"].get<std::string>()), QStringLiteral("DE"));
        QCOMPARE(f.countries[0].servers[0].profile, QStringLiteral("client\nremote 10.200.0.2 1194\n"));
        QVERIFY(f.countries[0].servers[1].profile.contains(QStringLiteral("remote 10.200.0.3 443")));
        QCOMPARE(f.version["status"].get<std::string>(), std::string("required"));
        // The file gives no check interval, so 3600 is the default filled in beside the given
        // status.
        QCOMPARE(f.version["check_interval_s"].get<int>(), 3600);
    }

    void refusals_data()
    {
        QTest::addColumn<QByteArray>("json");
        QTest::addColumn<QString>("reason");
        QTest::newRow("no countries") << QByteArray(R"({"countries":[]})") << "\"countries\" must be a non-empty array";
        QTest::newRow("bad code") << QByteArray(R"({"countries":[{"code":"DEU","name":"x"}]})") << "each country needs";
        QTest::newRow("bad proto") << QByteArray(R"({"countries":[{"code":"DE","name":"x","servers":[{"proto":"sctp","endpoint":"1.2.3.4:1"}]}]})")
                                   << "\"proto\" must be udp or tcp";
        // This server lacks "proto" as well, yet the endpoint is what the error must name.
        QTest::newRow("no endpoint") << QByteArray(R"({"countries":[{"code":"DE","name":"x","servers":[{}]}]})")
                                     << "needs \"endpoint\"";
    }

    void refusals()
    {
        QFETCH(QByteArray, json);
        QFETCH(QString, reason);
        try {
            Fleet::fromJson(parseJson(json));
            QFAIL("accepted");
        } catch (const std::runtime_error &e) {
            QVERIFY2(QString::fromUtf8(e.what()).contains(reason), e.what());
        }
    }
};

QTEST_GUILESS_MAIN(TestStandinFleet)
#include "tst_standin_fleet.moc"
