// One corpus of profiles through every gate: the app's import check, the
// digest the app shows and asks with, and the helper's sanitiser must come to
// the row's one verdict, unless the row says why they differ. Then what the
// check accepts, as it is stored and sent, really connects: real openvpn,
// started by `lumaris-helper run` in a network namespace, against real
// servers for each kind of key material (root only; skipped otherwise).

#include <lumaris_e2e/netns_world.h>
#include <lumaris_e2e/profile_corpus.h>

#include <ovpnconf/profile_sanitizer.h>
#include <profiles/import_check.h>

#include <lumaris_base/json.h>

#include <QDir>
#include <QFile>
#include <QHostAddress>
#include <QRegularExpression>
#include <QSslCertificate>
#include <QStringDecoder>
#include <QTcpServer>
#include <QTest>
#include <QUdpSocket>

#include <map>

using namespace lumaris;
using namespace lumaris::helper::e2e;
namespace ovpnconf = lumaris::helper::ovpnconf;

Q_DECLARE_METATYPE(lumaris::helper::e2e::CorpusRow)

namespace {

QString verdictOf(const app::ImportCheck &c)
{
    return c.error ? app::importErrorName(*c.error) : QStringLiteral("accepted");
}

QString fileText(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
}

// "AA:BB:...", as openvpn's peer-fingerprint takes it.
QString fingerprintOf(const QSslCertificate &cert)
{
    const QByteArray hex = cert.digest(QCryptographicHash::Sha256).toHex().toUpper();
    QStringList pairs;
    for (qsizetype i = 0; i < hex.size(); i += 2)
        pairs << QString::fromLatin1(hex.mid(i, 2));
    return pairs.join(u':');
}

// The sockets in `ns` that others can reach of their own accord: a TCP
// socket listening on an address other than loopback, and a UDP socket on a
// port chosen for it (outside the range the kernel hands out to a socket that
// names none). One "<tcp|udp> <address:port>" each; empty with `*ok` false
// when ss could not tell.
QStringList socketsOpenToOthers(NetnsWorld &world, const QString &ns, bool *ok)
{
    const Ran range = world.execIn(ns, QStringLiteral("cat"), {QStringLiteral("/proc/sys/net/ipv4/ip_local_port_range")});
    const QList<QByteArray> bounds = range.output.simplified().split(' ');
    const Ran tcp = world.execIn(ns, QStringLiteral("ss"), {"-H", "-n", "-t", "-l"});
    const Ran udp = world.execIn(ns, QStringLiteral("ss"), {"-H", "-n", "-u", "-a"});
    *ok = range.code == 0 && bounds.size() == 2 && tcp.code == 0 && udp.code == 0;
    if (!*ok)
        return {};
    const int first = bounds[0].toInt(), last = bounds[1].toInt();
    QStringList out;
    for (const auto &[kind, ran] : {std::pair{QStringLiteral("tcp"), tcp}, std::pair{QStringLiteral("udp"), udp}}) {
        for (const QByteArray &line : ran.output.split('\n')) {
            // State, receive and send queues, local and peer address.
            const QList<QByteArray> fields = line.simplified().split(' ');
            if (fields.size() < 5)
                continue;
            const QString local = QString::fromLatin1(fields[3]);
            const qsizetype colon = local.lastIndexOf(u':');
            QString host = local.left(colon).remove(u'[').remove(u']');
            host = host.section(u'%', 0, 0);
            const int port = local.mid(colon + 1).toInt();
            if (QHostAddress(host).isLoopback())
                continue;
            if (kind == QLatin1String("udp") && port >= first && port <= last)
                continue;
            out << kind + u' ' + local;
        }
    }
    return out;
}

} // namespace

class TstProfileCorpus : public QObject {
    Q_OBJECT

private slots:
    void gatesAgree_data()
    {
        QTest::addColumn<CorpusRow>("row");
        for (const CorpusRow &row : profileCorpus(CorpusMaterial::throwAway()))
            QTest::newRow(qPrintable(row.name)) << row;
    }
    void gatesAgree()
    {
        QFETCH(CorpusRow, row);
        if (!row.missingSource.isEmpty())
            QSKIP(qPrintable(row.missingSource));
        QVERIFY(!row.bytes.isEmpty());
        const bool accepted = row.verdict == QLatin1String("accepted");
        // A row names why its gates differ, or they do not.
        QCOMPARE(row.helperRuns != accepted, !row.differs.isEmpty());

        // The import check.
        const app::ImportCheck check = app::checkImportBytes(row.bytes, 0, {}, QStringLiteral("corpus.ovpn"));
        QCOMPARE(verdictOf(check), row.verdict);
        if (check.error == app::ImportError::unsupported)
            QVERIFY2(check.problem && !check.problem->isEmpty(), "an unsupported profile says what and where");
        if (!row.because.isEmpty() && check.error == app::ImportError::unsupported)
            QVERIFY2(check.problem->contains(row.because), qPrintable(*check.problem));

        // The helper's sanitiser, on the text as offered (every character of
        // it: QString::fromUtf8 would drop a leading byte-order mark).
        QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless | QStringDecoder::Flag::ConvertInitialBom);
        const ovpnconf::SanitizeResult offered = ovpnconf::sanitize(decoder.decode(row.bytes));
        QVERIFY2(offered.ok() == row.helperRuns, qPrintable(offered.error.value_or(QStringLiteral("runs it"))));
        if (!row.because.isEmpty())
            QVERIFY2(offered.error.value_or(QString()).contains(row.because), qPrintable(offered.error.value_or(QString())));
        // Where both name a line, it is the same one.
        static const QRegularExpression lineOf(QStringLiteral("^line (\\d+)"));
        if (const auto helperLine = lineOf.match(offered.error.value_or(QString())); helperLine.hasMatch() && check.problem)
            QCOMPARE(lineOf.match(check.problem.value_or(QString())).captured(1), helperLine.captured(1));
        if (!accepted)
            return;

        // What is stored is what the helper receives: it runs it, and the
        // digest asks for a login exactly when openvpn will.
        QVERIFY(check.text && check.profile);
        const ovpnconf::SanitizeResult sent = ovpnconf::sanitize(*check.text);
        QVERIFY2(sent.ok(), qPrintable(sent.error.value_or(QString())));
        QCOMPARE(sent.needsCredentials, offered.needsCredentials);
        QCOMPARE(check.profile->needsLogin(), row.login);
        QCOMPARE(sent.needsCredentials, row.login);
        QCOMPARE(check.profile->remotes().first().toString(), row.firstServer);
        // The helper flushes the host routes of the remotes the digest shows:
        // one reading of what openvpn connects to.
        QStringList shownIps;
        for (const vpn::OvpnRemote &r : check.profile->remotes()) {
            if (!QHostAddress(r.host).isNull() && !shownIps.contains(r.host))
                shownIps << r.host;
        }
        QCOMPARE(ovpnconf::remoteIps(sent.text), shownIps);
        // What the app removed never reaches openvpn.
        const QStringList sentLines = sent.text.split(u'\n');
        for (const QString &line : check.removedLines)
            QVERIFY2(!sentLines.contains(line), qPrintable(line));
        // The "start" request holds it within the helper's request line.
        QVERIFY(toJsonBytes(Json(check.text->toStdString())).size() <= 2 * app::kMaxImportBytes + 2);
    }

    void acceptedProfilesConnectThroughTheHelper()
    {
        if (const QString why = whyNoWorld(); !why.isEmpty())
            QSKIP(qPrintable(why));
        NetnsWorld world(QStringLiteral("lmc"));
        QVERIFY(world.ok());
        TestPki pki(world.dir());
        QVERIFY(pki.ok);

        // The keys of the servers' control channels, made by openvpn.
        const QDir dir(world.dir());
        const QString openvpn = QStringLiteral("/usr/sbin/openvpn");
        const auto genkey = [&](const QStringList &args) {
            const Ran r = run(openvpn, args);
            return r.code == 0 ? QString() : QString::fromUtf8(r.output);
        };
        const QString ta = dir.filePath("ta.key"), tc = dir.filePath("tc.key");
        const QString v2Server = dir.filePath("v2-server.key"), v2Client = dir.filePath("v2-client.key");
        for (const QStringList &args : {QStringList{"--genkey", "secret", ta}, QStringList{"--genkey", "secret", tc},
                                        QStringList{"--genkey", "tls-crypt-v2-server", v2Server},
                                        QStringList{"--tls-crypt-v2", v2Server, "--genkey", "tls-crypt-v2-client", v2Client}}) {
            const QString failed = genkey(args);
            QVERIFY2(failed.isEmpty(), qPrintable(failed));
        }

        CorpusMaterial m;
        m.ca = QString::fromUtf8(pki.certificates.caPem());
        m.cert = QString::fromUtf8(pki.client.certPem());
        m.key = QString::fromUtf8(pki.client.keyPem());
        m.tlsAuthKey = fileText(ta);
        m.tlsCryptKey = fileText(tc);
        m.tlsCryptV2ClientKey = fileText(v2Client);
        m.pkcs12 = pkcs12OfPem(m.cert, m.key, "");
        QVERIFY(!m.pkcs12.isEmpty());
        m.serverFingerprint = fingerprintOf(pki.server.certificate());
        const QString host = world.serverIp();
        m.udp = {host, 1194};
        m.tcp = {host, 1443};
        m.tlsAuth = {host, 1195};
        m.tlsCrypt = {host, 1196};
        m.tlsCryptV2 = {host, 1197};
        m.login = {host, 1198};

        const auto options = [](const char *proto, int port, const char *subnet, QStringList extra = {}) {
            ServerOptions o;
            o.proto = QString::fromLatin1(proto);
            o.port = port;
            o.subnet = QString::fromLatin1(subnet);
            o.extra = extra;
            return o;
        };
        ServerOptions login = options("udp", m.login.port, "10.237.0.0");
        login.user = m.user;
        login.password = m.password;
        std::map<CorpusServer, std::unique_ptr<OpenVPNServer>> servers;
        const CorpusServer kinds[] = {CorpusServer::udp,      CorpusServer::tcp,        CorpusServer::tlsAuth,
                                      CorpusServer::tlsCrypt, CorpusServer::tlsCryptV2, CorpusServer::login};
        int kind = 0;
        for (const ServerOptions &o : {options("udp", m.udp.port, "10.232.0.0"), options("tcp", m.tcp.port, "10.233.0.0"),
                                       options("udp", m.tlsAuth.port, "10.234.0.0", {"tls-auth " + ta + " 0"}),
                                       options("udp", m.tlsCrypt.port, "10.235.0.0", {"tls-crypt " + tc}),
                                       options("udp", m.tlsCryptV2.port, "10.236.0.0", {"tls-crypt-v2 " + v2Server}), login}) {
            auto &server = servers[kinds[kind++]];
            server = std::make_unique<OpenVPNServer>(world, pki, o);
            QVERIFY2(server->waitReady(), qPrintable(server->log()));
        }
        // Without a tunnel a server's tunnel address is out of reach.
        QVERIFY(!world.tcpReaches(world.serverNs(), servers[CorpusServer::udp]->tunnelIp(), world.clientNs(), 500));
        HelperProcess helper(world);
        QVERIFY2(helper.waitListening(), qPrintable(helper.log()));
        AppClient app(world.clientNs(), helper.port());
        QVERIFY(app.connected());
        QVERIFY(app.waitFor([](auto &e) { return e.type == "hello"; }, 5000));

        // What the client side opens to others before any tunnel, and proof
        // that the look sees a socket opened for others.
        bool seen = false;
        const QStringList before = socketsOpenToOthers(world, world.clientNs(), &seen);
        QVERIFY2(seen, "ss cannot list the client side's sockets");
        {
            QUdpSocket udp;
            QTcpServer tcp;
            {
                EnterNamespace inside(world.clientNs());
                QVERIFY(inside.ok());
                QVERIFY(udp.bind(QHostAddress::AnyIPv4, 2222));
                QVERIFY(tcp.listen(QHostAddress::AnyIPv4, 2222));
            }
            const QStringList opened = socketsOpenToOthers(world, world.clientNs(), &seen);
            QVERIFY(opened.contains(QStringLiteral("udp 0.0.0.0:2222")));
            QVERIFY(opened.contains(QStringLiteral("tcp 0.0.0.0:2222")));
        }

        int connected = 0;
        for (const CorpusRow &row : profileCorpus(m)) {
            if (row.verdict != QLatin1String("accepted") || row.server == CorpusServer::none || row.bytes.isEmpty())
                continue;
            const app::ImportCheck check = app::checkImportBytes(row.bytes, 0, {}, QStringLiteral("corpus.ovpn"));
            QVERIFY2(check.accepted() && check.text, qPrintable(row.name));
            // Sent as it is stored, with the world's credentials where the digest asks for a login.
            const bool login = check.profile->needsLogin();
            app.send(startRequest(*check.text, row.name, login ? m.user : QString(), login ? m.password : QString()));
            const auto result = app.waitForResult();
            QVERIFY2(result && result->ok, qPrintable(row.name + u'\n' + (result ? result->error : QString()) + u'\n' + helper.log().right(3000)));
            QVERIFY2(app.waitForStage("CONNECTED", 40000), qPrintable(row.name + u'\n' + helper.log().right(3000)));
            // Through the tunnel of the row's own server.
            QVERIFY2(world.tcpReaches(world.serverNs(), servers[row.server]->tunnelIp(), world.clientNs()), qPrintable(row.name));
            // openvpn opened nothing for others to reach.
            QCOMPARE(socketsOpenToOthers(world, world.clientNs(), &seen), before);
            ++connected;
            app.send(opRequest("stop"));
            QVERIFY2(app.waitForStage("STOPPED", 40000), qPrintable(row.name));
            QVERIFY(app.waitForResult());
        }
        QVERIFY2(connected >= 15, qPrintable(QString::number(connected)));
    }
};

QTEST_GUILESS_MAIN(TstProfileCorpus)
#include "tst_profile_corpus.moc"
