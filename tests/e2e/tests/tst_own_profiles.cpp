// Own profiles, support and diagnostics end to end, in the main-road world:
// a profile imported from a link (downloaded over HTTPS) and one from a
// file are stored, come back after a restart of the store, and connect
// through `lumaris-helper run` and a real OpenVPN server; a support ticket
// reaches the stand-in API once; diagnostics report on the real helper.
// Needs root; skipped only where namespaces or OpenVPN are missing.

#include <lumaris_e2e/app_side.h>
#include <lumaris_e2e/main_road_world.h>

#include <diagnostics/diagnostics.h>
#include <profiles/incoming_imports.h>
#include <profiles/profile_download.h>
#include <profiles/profile_store.h>
#include <session/countries_model.h>
#include <session/session_manager.h>
#include <session/session_store.h>
#include <support/support_tickets.h>
#include <core/preferences.h>

#include <lumaris_base/http_client.h>
#include <lumaris_vpn/ip_check.h>

#include <test_certificates.h>
#include <test_support.h>

#include <QHttpServer>
#include <QHttpServerResponse>
#include <QTemporaryDir>
#include <QTest>

using namespace lumaris;
using namespace lumaris::helper::e2e;
using lumaris::app::VpnPhase;
using lumaris::testing::runTask;
using lumaris::vpn::ConnectorPhase;
using lumaris::vpn::IpCheckMode;
using lumaris::vpn::runIpCheck;

namespace {

// QFAIL returns from the function it stands in, so the macro has to sit in the test slot itself. A
// failed task that throws, such as a download or a connect through runTask, then fails that one
// test with the exception's text instead of leaving the slot.
#define GUARDED(body)                                                                                                  \
    do {                                                                                                               \
        try {                                                                                                          \
            body;                                                                                                      \
        } catch (const std::exception &e) {                                                                            \
            QFAIL(e.what());                                                                                           \
        }                                                                                                              \
    } while (0)

// The stand-in's counters ("tickets", "requests", ...).
Json standinStats(const QString &base)
{
    // The client is a local, which is enough because runTask waits for the reply before the
    // function returns.
    HttpClient http;
    HttpRequest r;
    r.url = QUrl(base + QStringLiteral("/control/stats"));
    r.timeout = 5s;
    return parseJson(runTask(http.send(r)).body);
}

} // namespace

// The three tests share one world, so each has to leave it usable for the next: the first
// disconnects after each profile and checks that the own address is back, the second counts from
// the value it finds, and the last never connects.
class TstOwnProfiles : public QObject {
    Q_OBJECT

    std::unique_ptr<MainRoadWorld> m_world;
    std::unique_ptr<ClientSide> m_client;
    // Both AppSide users work in this directory; the profile store's file is kept apart from it in
    // m_support.
    QTemporaryDir m_data;
    QTemporaryDir m_support;

    // The bodies are kept out of the slots section, so Qt Test does not run them by itself. They
    // throw freely, and the slots below call them through GUARDED.
    void importAndConnect();
    void fileTicket();
    void diagnose();

private slots:
    void initTestCase()
    {
        // A skip in initTestCase skips the tests of the whole class, and both pointers then stay
        // null.
        if (const QString why = whyNoMainRoadWorld(); !why.isEmpty())
            QSKIP(qPrintable(why));
        // Fills both pointers and returns an empty string on success, otherwise the reason, which
        // becomes the failure message.
        const QString failed = startMainRoad(m_world, m_client);
        QVERIFY2(failed.isEmpty(), qPrintable(failed));
    }

    void cleanupTestCase()
    {
        // Taken down in reverse: the client side goes before the world it was started with. After
        // a skip both are null and reset does nothing.
        m_client.reset();
        m_world.reset();
    }

    void importedProfilesConnectAfterARestart() { GUARDED(importAndConnect()); }
    void aTicketReachesTheStandinOnce() { GUARDED(fileTicket()); }
    void diagnosticsReportOnTheHelper() { GUARDED(diagnose()); }
};

void TstOwnProfiles::importAndConnect()
{
    QVERIFY(m_world);
    const QString file = m_support.filePath(QStringLiteral("profiles.json"));

    // The profile of the UDP server behind an import link, on a local HTTPS server.
    lumaris::testing::TestCertificates pki;
    QVERIFY2(pki.isValid(), qPrintable(pki.error()));
    const auto cert = pki.issueServer(QStringLiteral("localhost"), {QStringLiteral("127.0.0.1")});
    QHttpServer web;
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    tls.setLocalCertificate(cert.certificate());
    tls.setPrivateKey(cert.privateKey());
    web.sslSetup(tls);
    const QByteArray udpProfile = m_world->server(0).profile.toUtf8();
    // The route matches whatever name follows /p/ and ignores it, so "office.ovpn" in the link
    // decides only what the download is called, not what is served.
    web.route("/p/<arg>", [udpProfile](const QString &) { return QHttpServerResponse("application/x-openvpn-profile", udpProfile); });
    // Port 0 lets the system pick a free port; a returned 0 means that listening failed.
    const quint16 port = web.listen(QHostAddress::LocalHost, 0);
    QVERIFY(port != 0);

    {
        // This store lives only until the end of the block, so the second one can know the
        // profiles only from profiles.json.
        app::ProfileStore store(std::make_shared<app::ProfileFileRepository>(file));
        runTask(store.load());
        app::IncomingImports incoming({});
        const QString address = QStringLiteral("https://127.0.0.1:%1/p/office.ovpn").arg(port);
        incoming.addLink(QUrl(QStringLiteral("lumaris://import?url=") + QString::fromLatin1(QUrl::toPercentEncoding(address))));
        const QUrl url = app::parseImportLink(*incoming.takeLink());
        app::ProfileDownloadOptions options;
        // The certificate comes from the test's own authority, which the system does not know, so
        // the download has to be told of it.
        options.caFile = pki.caFile();
        const app::OfferedFile downloaded = runTask(app::downloadProfile(url, options));
        QCOMPARE(downloaded.name, QStringLiteral("office.ovpn"));
        const app::ImportCheck fromLink = store.checkImport(downloaded.bytes, downloaded.name);
        QVERIFY2(fromLink.accepted(), qPrintable(app::importErrorName(fromLink.error.value_or(app::ImportError::empty))));
        // No name is given here, and the profile is expected to be called after its file:
        // "office.ovpn" becomes "office". The second import passes "Gateway" itself.
        runTask(store.add(fromLink, QString(), app::ProfileSource::link, downloaded.name));

        // The TCP server's profile as a picked file.
        const app::ImportCheck fromFile = store.checkImport(m_world->server(1).profile.toUtf8(), QStringLiteral("tcp_gateway.ovpn"));
        QVERIFY(fromFile.accepted());
        runTask(store.add(fromFile, QStringLiteral("Gateway"), app::ProfileSource::file, QStringLiteral("tcp_gateway.ovpn")));
    }

    // The app starts again: the profiles come back from the file.
    app::ProfileStore store(std::make_shared<app::ProfileFileRepository>(file));
    runTask(store.load());
    QCOMPARE(store.count(), 2);
    // The link profile was added first and is looked for last: the store is expected to list newer
    // profiles before older ones, also after a reload.
    const app::ImportedProfile office = store.profiles().last();
    QCOMPARE(office.name, QStringLiteral("office"));
    QCOMPARE(office.source, app::ProfileSource::link);

    const QList<app::ImportedProfile> stored = store.profiles(); // markUsed replaces the store's list
    for (const app::ImportedProfile &profile : stored) {
        // The source tells which server the profile belongs to: link is server 0 (UDP), file is
        // server 1 (TCP).
        const ExitServer &server = m_world->server(profile.source == app::ProfileSource::link ? 0 : 1);
        // A new app side for each profile, gone at the end of the round, so no controller state
        // carries over from one connection to the next.
        AppSide app(*m_world, m_data.path());
        runTask(app.startUp());
        runTask(store.markUsed(profile.id));
        const auto result = runTask(app.controller->connectProfile(profile, std::nullopt), 90000);
        // The result is an optional and is read in the next check, so an empty one has to fail
        // here.
        QVERIFY(result);
        QVERIFY2(result->phase == ConnectorPhase::connected,
                 qPrintable(vpn::enumName(result->phase) + QLatin1Char(' ') + result->detail.value_or(QString())
                            + QLatin1Char('\n') + m_world->helper()->log().right(3000)));
        QCOMPARE(app.controller->phase(), VpnPhase::connected);
        QCOMPARE(app.controller->ownProfile()->id, profile.id);
        // The traffic leaves through the profile's server.
        const auto exit = runTask(runIpCheck(m_world->endpoints(), 8s, IpCheckMode::literal));
        // Compared as optionals, so a check that found no address fails the comparison instead of
        // being dereferenced.
        QCOMPARE(exit.ip, std::optional<QString>(server.exitIp));
        runTask(app.controller->disconnect());
        QCOMPARE(app.controller->phase(), VpnPhase::idle);
    }
    // The controller's idle phase is only its own account; this asks from outside whether traffic
    // really leaves by the client's address again.
    const auto after = runTask(runIpCheck(m_world->endpoints(), 8s, IpCheckMode::literal));
    QCOMPARE(after.ip, std::optional<QString>(QString::fromLatin1(MainRoadWorld::kClientPublicIp)));
}

void TstOwnProfiles::fileTicket()
{
    QVERIFY(m_world);
    const int before = standinStats(m_world->apiBaseUrl())["tickets"].get<int>();
    auto http = std::make_shared<HttpClient>();
    // The sender below captures this client by reference, so it must be declared before the
    // tickets object and outlive it.
    api::ApiClient client(api::BaseServerList({QUrl(m_world->apiBaseUrl())}), standinTransport(http));
    app::MemoryPreferences prefs;
    app::SupportTickets tickets(
        prefs, [&client](api::SupportTicket t) { return client.sendTicket(std::move(t)); },
        [] { return app::TicketFacts{{"mode", "dev"}, {"vpn_phase", "idle"}}; }, {});
    const api::TicketReceipt receipt =
        runTask(tickets.send(tickets.appFacts(), QStringLiteral("Own profile"), QStringLiteral("My office profile drops at night."),
                             QString(), QStringLiteral("en"), false));
    QVERIFY(receipt.ticket.startsWith(QStringLiteral("LU-")));
    // Exactly one more: a ticket posted twice would give before + 2 and fail.
    QCOMPARE(standinStats(m_world->apiBaseUrl())["tickets"].get<int>(), before + 1);
    QCOMPARE(tickets.sent().first().ref, receipt.ticket);
}

void TstOwnProfiles::diagnose()
{
    QVERIFY(m_world);
    AppSide app(*m_world, m_data.path());
    runTask(app.startUp());
    app::SessionManager sessions(app.client, std::make_shared<app::SessionMemoryStore>());
    app::CountriesModel countries(sessions);
    // Loads the countries from the API first, so that the checks look at a filled model.
    runTask(countries.refresh());
    app::Diagnostics diagnostics(app::diagnosticChecks(app::diagnosticSources(
        countries, &app.engine, {}, *app.controller, m_world->endpoints(), QStringLiteral("localhost"))));
    runTask(diagnostics.run(), 20000);
    QMap<QString, QString> found;
    // Several findings may share an id, and the map holds one value for each. Joining them keeps a
    // second one visible: "ok" and "failed" become "ok+failed", which no longer equals "ok".
    for (const app::DiagnosticFinding &f : diagnostics.findings())
        found.insert(f.id, found.contains(f.id) ? found[f.id] + QLatin1Char('+') + f.variant : f.variant);
    const QString all = toJsonText(diagnostics.toJson());
    QCOMPARE(found.value(QStringLiteral("engine")), QStringLiteral("ok"));
    QCOMPARE(found.value(QStringLiteral("internet")), QStringLiteral("ok"));
    QCOMPARE(found.value(QStringLiteral("dns")), QStringLiteral("ok"));
    QCOMPARE(found.value(QStringLiteral("api")), QStringLiteral("ok"));
    QCOMPARE(found.value(QStringLiteral("kill_switch")), QStringLiteral("on"));
    QCOMPARE(found.value(QStringLiteral("memory")), QStringLiteral("ok"));
    // The helper answered its diagnosis: no "unknown" policy, and the adapters were looked at.
    QVERIFY2(found.value(QStringLiteral("dns_policy")) == QLatin1String("none"), qPrintable(all));
    // Only the presence of this finding is required; its variant is left open and the whole report
    // is printed if it is absent.
    QVERIFY2(found.contains(QStringLiteral("other_vpns")), qPrintable(all));
}

// No window is opened here, so the test runs without a display.
QTEST_GUILESS_MAIN(TstOwnProfiles)
#include "tst_own_profiles.moc"
