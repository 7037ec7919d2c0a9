// The management conversation with the real openvpn: it attaches to our
// listener (which checks that the peer is the process we started), leaves
// its hold, reports states, asks for the credentials and is stopped through
// the interface; and the tunnel manager's openvpn log, which openvpn fills
// with the commands it receives. The profile points at a loopback port where
// no server listens, so nothing leaves the machine.

#include "mgmt/management_listener.h"
#include "mgmt/management_session.h"
#include "ovpnconf/profile_sanitizer.h"
#include "process/exec_process.h"
#include "tunnel/manager.h"

#include <testing/test_certificates.h>
#include <testing/test_support.h>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>
#include <QUdpSocket>

#include <memory>
#include <optional>

using namespace lumaris;
using namespace lumaris::helper;
using namespace lumaris::helper::mgmt;
using lumaris::testing::runTask;
using lumaris::testing::waitUntil;

namespace {

const QString kOpenvpn = QStringLiteral("/usr/sbin/openvpn");
const QString kManagementUser = QStringLiteral("lumaris-secret-user");
const QString kManagementPassword = QStringLiteral("pw\"with\\odd chars");

// openvpn's command line for `config`, held until the management client on
// `port` releases it, as the helper starts it.
QStringList managedArguments(const QString &config, quint16 port)
{
    return {"--config", config, "--management", "127.0.0.1", QString::number(port), "--management-client",
            "--management-hold", "--management-query-passwords", "--verb", "3"};
}

// A throw-away CA: the client checks the server against it (no server ever
// answers here, but openvpn refuses a client profile without one).
QString makeCa(const QString &dir)
{
    const lumaris::testing::TestCertificates pki(dir);
    return pki.isValid() ? QString::fromUtf8(pki.caPem()).trimmed() : QString();
}

quint16 freeUdpPort()
{
    QUdpSocket s;
    s.bind(QHostAddress::LocalHost, 0);
    return s.localPort();
}

// A client profile for openvpn that asks for credentials and tries a loopback
// port where nobody answers.
QString clientProfile(const QString &ca, const QString &extra = {})
{
    return QStringLiteral("client\ndev null\nproto udp\nremote 127.0.0.1 %1\nnobind\n"
                          "auth-user-pass /etc/lumaris-creds\nconnect-retry 1\n%2<ca>\n%3\n</ca>\n")
        .arg(freeUdpPort())
        .arg(extra, ca);
}

// The client key of `pki`, locked with a passphrase by the openssl tool.
QString lockedClientKey(lumaris::testing::TestCertificates &pki, const QString &dir, QString *cert)
{
    const lumaris::testing::IssuedCertificate client = pki.issueClient(QStringLiteral("client"));
    if (!client.isValid())
        return {};
    *cert = QString::fromUtf8(client.certPem()).trimmed();
    const QString locked = QDir(dir).filePath(QStringLiteral("locked.key"));
    QProcess openssl;
    openssl.start(QStringLiteral("openssl"), {"pkey", "-in", client.keyFile, "-aes256", "-passout", "pass:the passphrase",
                                              "-out", locked});
    if (!openssl.waitForFinished(20000) || openssl.exitCode() != 0)
        return {};
    QFile f(locked);
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()).trimmed() : QString();
}

QCoro::Task<bool> attach(ManagementListener &listener, SharedFuture<void> exited, qint64 pid,
                         std::shared_ptr<ManagementSession> session, QString *error)
{
    auto accepted = co_await listener.accept(exited, 10s, onlyProcess(pid));
    *error = accepted.error;
    if (!accepted.ok())
        co_return false;
    session->attach(std::move(accepted.connection));
    co_return true;
}


// openvpn started on a profile as the helper starts it, attached to a
// management session of the test's own whose events are kept.
struct ManagedOpenvpn {
    QProcess openvpn;
    Promise<void> exited;
    std::unique_ptr<ManagementListener> listener;
    std::shared_ptr<ManagementSession> session;
    std::vector<proto::Event> events;
    std::optional<SharedFuture<ReadOutcome>> reading;

    ManagedOpenvpn()
    {
        openvpn.setProcessChannelMode(QProcess::MergedChannels);
        QObject::connect(&openvpn, &QProcess::finished, &openvpn, [this] { exited.trySetValue(); });
    }
    ~ManagedOpenvpn()
    {
        if (openvpn.state() != QProcess::NotRunning) {
            openvpn.kill();
            openvpn.waitForFinished(5000);
        }
    }

    // Empty once the session reads openvpn's lines, else what went wrong.
    QString start(const QString &profile, const QString &dir, std::shared_ptr<StructuredLog> log, bool trace)
    {
        const QString config = QDir(dir).filePath(QStringLiteral("profile.ovpn"));
        QFile f(config);
        if (!f.open(QIODevice::WriteOnly) || f.write(profile.toUtf8()) < 0)
            return QStringLiteral("cannot write ") + config;
        f.close();
        listener = std::make_unique<ManagementListener>(log);
        if (const auto failed = listener->listen())
            return *failed;
        openvpn.start(kOpenvpn, managedArguments(config, listener->port()));
        if (!openvpn.waitForStarted())
            return QStringLiteral("openvpn did not start: ") + openvpn.errorString();
        session = std::make_shared<ManagementSession>(Credentials{kManagementUser, kManagementPassword},
                                                      ManagementSession::Options{trace, log, &systemClock()});
        QString error;
        if (!runTask(attach(*listener, exited.future(), openvpn.processId(), session, &error)))
            return error;
        listener->close();
        ConversationHooks hooks;
        hooks.onEvent = [this](const proto::Event &e) { events.push_back(e); };
        reading = SharedFuture<ReadOutcome>::fromTask(session->read(hooks));
        return {};
    }
};
} // namespace

class TestMgmtOpenvpn : public QObject {
    Q_OBJECT

private slots:
    void talksToRealOpenvpn()
    {
        if (!QFile::exists(kOpenvpn))
            QSKIP("openvpn is not installed");
        QTemporaryDir dir;
        const QString ca = makeCa(dir.path());
        QVERIFY2(!ca.isEmpty(), "openssl could not make a CA");

        // The profile goes through the sanitiser as the helper's does.
        const QString profile = clientProfile(ca, "script-security 2\nup /bin/false\n");
        const auto cleaned = ovpnconf::sanitize(profile);
        QVERIFY2(cleaned.ok(), qPrintable(cleaned.error.value_or(QString())));
        QVERIFY(cleaned.needsCredentials);
        QCOMPARE(cleaned.removed, (QStringList{"auth-user-pass <file>", "script-security", "up"}));
        QStringList logLines;
        auto log = std::make_shared<StructuredLog>([&](const QByteArray &l) { logLines << QString::fromUtf8(l); });
        ManagedOpenvpn run;
        const QString started = run.start(cleaned.text, dir.path(), log, true);
        QVERIFY2(started.isEmpty(), qPrintable(started));
        QProcess &openvpn = run.openvpn;
        const auto &session = run.session;
        const auto &events = run.events;
        auto &reading = *run.reading;

        // States come only once the hold is released.
        QVERIFY2(waitUntil([&] { return session->firstState().isReady(); }, 15000), qPrintable(logLines.join("")));
        QVERIFY(std::any_of(events.begin(), events.end(), [](const proto::Event &e) { return e.type == "stage"; }));
        QVERIFY(std::any_of(events.begin(), events.end(), [](const proto::Event &e) { return e.type == "log"; }));
        // OpenVPN asked for the credentials and took both.
        QVERIFY2(waitUntil([&] { return logLines.join("").contains("password entered"); }, 15000),
                 qPrintable(logLines.join("")));
        QVERIFY(logLines.join("").contains("username entered"));

        QVERIFY(!session->send({"signal SIGTERM"}));
        QVERIFY(waitUntil([&] { return openvpn.state() == QProcess::NotRunning; }, 15000));
        QCOMPARE(openvpn.exitCode(), 0);
        QVERIFY(waitUntil([&] { return reading.isReady(); }));
        QVERIFY(!reading.value().failed());

        // The user name and password went nowhere but to OpenVPN (which
        // quotes the user name back in a log line of its own).
        const QString allLogs = logLines.join("");
        QVERIFY(allLogs.contains("mgmt <<"));
        QVERIFY(!allLogs.contains(kManagementUser));
        QVERIFY(!allLogs.contains("with\\\\odd"));
        for (const auto &e : events) {
            const QByteArray line = proto::encodeEvent(e);
            QVERIFY2(!line.contains(kManagementUser.toUtf8()) && !line.contains("with\\\\odd"), line.constData());
        }
    }

    // What openvpn asks for beyond a plain login (a key's passphrase, a
    // one-time code) nobody can answer: the conversation says so as an
    // ERROR stage at once, where it used to leave openvpn waiting until the
    // connect timed out. The profiles go to openvpn as written; the gates
    // refuse them, but a profile stored before they did still reaches it.
    void unanswerablePromptsEndTheAttempt_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("asked");
        QTest::newRow("private key passphrase") << "locked key" << "'Private Key' password";
        QTest::newRow("static challenge") << "one-time code" << "'Auth' username/password SC:1,Enter the code";
    }
    void unanswerablePromptsEndTheAttempt()
    {
        QFETCH(QString, kind);
        QFETCH(QString, asked);
        if (!QFile::exists(kOpenvpn))
            QSKIP("openvpn is not installed");
        QTemporaryDir dir;
        lumaris::testing::TestCertificates pki(dir.path());
        QVERIFY2(pki.isValid(), qPrintable(pki.error()));
        const QString ca = QString::fromUtf8(pki.caPem()).trimmed();
        QString profile;
        if (kind == "locked key") {
            QString cert;
            const QString key = lockedClientKey(pki, dir.path(), &cert);
            QVERIFY2(!key.isEmpty(), "openssl could not lock a key");
            QVERIFY(key.contains("ENCRYPTED PRIVATE KEY"));
            profile = QStringLiteral("client\ndev null\nproto udp\nremote 127.0.0.1 %1\nnobind\n<ca>\n%2\n</ca>\n"
                                     "<cert>\n%3\n</cert>\n<key>\n%4\n</key>\n")
                          .arg(freeUdpPort())
                          .arg(ca, cert, key);
        } else {
            profile = QStringLiteral("client\ndev null\nproto udp\nremote 127.0.0.1 %1\nnobind\nauth-user-pass\n"
                                     "static-challenge \"Enter the code\" 1\n<ca>\n%2\n</ca>\n")
                          .arg(freeUdpPort())
                          .arg(ca);
        }
        ManagedOpenvpn run;
        const QString started = run.start(profile, dir.path(), StructuredLog::discard(), false);
        QVERIFY2(started.isEmpty(), qPrintable(started));
        QProcess &openvpn = run.openvpn;
        const auto &session = run.session;
        const auto &events = run.events;
        auto &reading = *run.reading;
        const auto failed = [&] {
            return std::find_if(events.begin(), events.end(),
                                [](const proto::Event &e) { return e.type == "stage" && e.stage == "ERROR"; });
        };
        QVERIFY2(waitUntil([&] { return failed() != events.end(); }, 20000), qPrintable(QString::fromUtf8(openvpn.readAll())));
        QVERIFY2(failed()->detail.contains(asked), qPrintable(failed()->detail));
        QCOMPARE(failed()->kind, QStringLiteral("other"));

        QVERIFY(!session->send({"signal SIGTERM"}));
        QVERIFY(waitUntil([&] { return openvpn.state() == QProcess::NotRunning; }, 15000));
        QVERIFY(waitUntil([&] { return reading.isReady(); }));
    }

    // openvpn logs every management command it receives, the user name
    // among them ("MANAGEMENT: CMD 'username ..."), and writes it without
    // the control characters and escaped as sent: the tunnel manager's
    // openvpn log must hold neither credential in any form.
    void openVPNLogKeepsNoCredentials()
    {
        if (!QFile::exists(kOpenvpn))
            QSKIP("openvpn is not installed");
        QTemporaryDir dir;
        const QString ca = makeCa(dir.path());
        QVERIFY2(!ca.isEmpty(), "openssl could not make a CA");

        QStringList logLines;
        tunnel::Config cfg;
        cfg.openVPN = kOpenvpn;
        cfg.runDir = dir.filePath("run");
        cfg.launch = &process::launchOpenVPN;
        cfg.openVPNLog = dir.filePath("logs/openvpn.log");
        cfg.traceManagement = true;
        cfg.logger = std::make_shared<StructuredLog>([&](const QByteArray &l) { logLines << QString::fromUtf8(l); });
        std::vector<proto::Event> events;
        tunnel::Manager manager(cfg);
        manager.setSink([&](const proto::Event &e) { events.push_back(e); });
        auto stopAtEnd = qScopeGuard([&] { runTask(manager.stop()); });

        proto::Request request;
        request.op = "start";
        request.profile = clientProfile(ca);
        request.name = "log test";
        request.username = "lumaris \"secret\"\tuser";
        request.password = "pw\"with\\odd chars";
        runTask(manager.start(request));
        QVERIFY2(waitUntil([&] { return logLines.join("").contains("password entered"); }, 15000),
                 qPrintable(logLines.join("")));
        runTask(manager.stopAsked());
        QVERIFY(!manager.running());

        QFile f(cfg.openVPNLog);
        QVERIFY(f.open(QIODevice::ReadOnly));
        const QByteArray openvpnLog = f.readAll();
        // It is openvpn's log, and the credential commands were in it.
        QVERIFY2(openvpnLog.contains("MANAGEMENT: CMD 'hold release'"), openvpnLog.constData());
        QVERIFY2(openvpnLog.contains("MANAGEMENT: CMD '[...]'"), openvpnLog.constData());
        QVERIFY2(openvpnLog.contains("SIGTERM"), openvpnLog.constData());
        QByteArray everything = openvpnLog + logLines.join("").toUtf8();
        for (const auto &e : events)
            everything += proto::encodeEvent(e);
        for (const QByteArray piece : {"secret", "odd chars", "with\\"})
            QVERIFY2(!everything.contains(piece), everything.constData());
    }
};

QTEST_GUILESS_MAIN(TestMgmtOpenvpn)
#include "tst_mgmt_openvpn.moc"
