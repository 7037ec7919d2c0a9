// The tunnel's DNS where the system resolves names, against the real
// systemd-resolved (Debian's package, unpacked into the build and run in a
// network namespace of the test's on a private system bus): with the
// resolver file naming resolved's stub, the tunnel link gets the servers,
// "~." and the default route, RevertLink takes them back, a restarted
// resolved gets them again, and what a crashed helper left is put back at
// the next start. A plain resolver file is written, also while resolved
// runs beside it, and never through a link; a file the system rewrites gets
// the tunnel's servers again and is what remains at the end; what a crashed
// helper left there is put back too (never over a newer file), and its
// profile copies go.

#include "lumaris-helper/recovery.h"

#include "adapter/resolved_module.h"
#include "adapter/system_dns.h"
#include "fakes/fake_tunnel_parts.h"

#include <lumaris_e2e/resolved_daemon.h>
#include <test_support.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

using namespace lumaris;
using namespace lumaris::helper;
using namespace lumaris::helper::adapter;
using namespace lumaris::helper::e2e;
using lumaris::testing::readFileBytes;
using lumaris::testing::runTask;
using lumaris::testing::writeFileBytes;

namespace {

const QString kAdapter = QStringLiteral("Lumaris");

// A run folder and a resolver file of the test's own.
const QByteArray kSystemText = "nameserver 192.0.2.53\n";
const QByteArray kStubText = "nameserver 127.0.0.53\noptions edns0 trust-ad\n";

struct Files {
    explicit Files(const QByteArray &text = kSystemText)
    {
        QDir().mkpath(runDir());
        writeFileBytes(resolvConf(), text);
    }
    QString runDir() const { return dir.filePath(QStringLiteral("run")); }
    QString resolvConf() const { return dir.filePath(QStringLiteral("resolv.conf")); }
    QString state() const { return QDir(runDir()).filePath(QString::fromLatin1(kResolvedLinkState)); }
    QTemporaryDir dir;
};

} // namespace

class TstSystemDns : public QObject {
    Q_OBJECT

    std::unique_ptr<NetnsWorld> m_world;
    fakes::FakeRouteFlusher m_routes;
    std::unique_ptr<PrivateSystemBus> m_bus;
    std::unique_ptr<ResolvedDaemon> m_resolved;
    QString m_whyNoResolved;

    // What resolved holds for the tunnel link, as resolvectl shows it.
    QString linkSetting(const char *what)
    {
        const Ran r = m_resolved->resolvectl({QString::fromLatin1(what), kAdapter});
        const QString text = QString::fromUtf8(r.output).trimmed();
        return text.section(QStringLiteral("):"), 1).trimmed();
    }

    std::shared_ptr<ResolvedLinks> links()
    {
        return std::make_shared<SystemBusResolvedLinks>(builtProgram(QStringLiteral("winhelper/") + QLatin1String(kBusModuleFile)));
    }

private slots:
    void initTestCase()
    {
        // Never the machine's own bus, also where the test's cannot run.
        qputenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/lumaris-test-bus");
        if (const QString why = whyNoWorld(); !why.isEmpty()) {
            m_whyNoResolved = why;
            return;
        }
        if (const QString why = fetchResolved(); !why.isEmpty()) {
            m_whyNoResolved = why;
            return;
        }
        m_world = std::make_unique<NetnsWorld>(QStringLiteral("lmr"));
        QVERIFY(m_world->ok());
        QCOMPARE(m_world->execIn(m_world->clientNs(), QStringLiteral("/usr/sbin/ip"),
                                 {"tuntap", "add", "dev", kAdapter, "mode", "tun"}).code, 0);
        QCOMPARE(m_world->execIn(m_world->clientNs(), QStringLiteral("/usr/sbin/ip"), {"link", "set", kAdapter, "up"}).code, 0);
        m_bus = std::make_unique<PrivateSystemBus>();
        QVERIFY2(m_bus->ok(), qPrintable(m_bus->error()));
        // This process's system bus is the test's own from here on.
        qputenv("DBUS_SYSTEM_BUS_ADDRESS", m_bus->address().toUtf8());
        m_resolved = std::make_unique<ResolvedDaemon>(*m_world, m_world->clientNs(), *m_bus);
        if (!m_resolved->waitReady())
            m_whyNoResolved = QStringLiteral("systemd-resolved does not run here: ") + m_resolved->error();
    }

    void cleanupTestCase()
    {
        m_resolved.reset();
        m_bus.reset();
        m_world.reset();
    }

    void tunnelLinkTakesEveryNameAndGivesThemBack()
    {
        if (!m_whyNoResolved.isEmpty())
            QSKIP(qPrintable(m_whyNoResolved));
        Files files(kStubText);
        EnterNamespace inside(m_world->clientNs());
        QVERIFY(inside.ok());
        SystemDNS dns(links(), files.resolvConf(), files.runDir(), kAdapter);
        runTask(dns.set({{"10.8.0.1", "2001:db8::53"}, {"corp.example"}}));
        QCOMPARE(linkSetting("dns"), QStringLiteral("10.8.0.1 2001:db8::53"));
        QCOMPARE(linkSetting("domain"), QStringLiteral("~. corp.example"));
        QCOMPARE(linkSetting("default-route"), QStringLiteral("yes"));
        // The resolver file is resolved's business here: untouched.
        QCOMPARE(readFileBytes(files.resolvConf()), kStubText);
        QVERIFY(QFile::exists(files.state()));

        // resolved restarts (a package upgrade does): it has forgotten the
        // link, and gets it set again.
        m_resolved.reset();
        m_resolved = std::make_unique<ResolvedDaemon>(*m_world, m_world->clientNs(), *m_bus);
        QVERIFY2(m_resolved->waitReady(), qPrintable(m_resolved->error()));
        QVERIFY2(lumaris::testing::waitUntil([&] { return linkSetting("domain") == QStringLiteral("~. corp.example"); }, 5000),
                 qPrintable(linkSetting("domain")));
        QCOMPARE(linkSetting("dns"), QStringLiteral("10.8.0.1 2001:db8::53"));

        runTask(dns.clear());
        QCOMPARE(linkSetting("dns"), QString());
        QCOMPARE(linkSetting("domain"), QString());
        QVERIFY(!QFile::exists(files.state()));
    }

    // A setting resolved refuses halfway leaves nothing behind: servers
    // without "~." would answer some names and leave the rest to the uplink.
    void aRefusedSettingIsTakenBackWhole()
    {
        if (!m_whyNoResolved.isEmpty())
            QSKIP(qPrintable(m_whyNoResolved));
        Files files(kStubText);
        EnterNamespace inside(m_world->clientNs());
        SystemDNS dns(links(), files.resolvConf(), files.runDir(), kAdapter);
        QVERIFY_THROWS_EXCEPTION(Error, runTask(dns.set({{"10.8.0.1"}, {"bad..domain"}})));
        QCOMPARE(linkSetting("dns"), QString());
        QVERIFY(!QFile::exists(files.state()));
    }

    // kill -9 with the tunnel's DNS on resolved: the next start reverts the
    // link; a note of a link that went in the meantime is dropped.
    void theNextStartRevertsWhatACrashLeftOnResolved()
    {
        if (!m_whyNoResolved.isEmpty())
            QSKIP(qPrintable(m_whyNoResolved));
        Files files(kStubText);
        EnterNamespace inside(m_world->clientNs());
        {
            SystemDNS crashed(links(), files.resolvConf(), files.runDir(), kAdapter);
            runTask(crashed.set({{"10.8.0.1"}, {}}));
        }
        QCOMPARE(linkSetting("domain"), QStringLiteral("~."));
        QStringList lines;
        auto log = std::make_shared<StructuredLog>([&](const QByteArray &l) { lines << QString::fromUtf8(l); });
        SystemDNS next(links(), files.resolvConf(), files.runDir(), kAdapter);
        runTask(cmd::recoverAfterUncleanEnd(files.runDir(), next, m_routes, *log));
        QCOMPARE(linkSetting("dns"), QString());
        QCOMPARE(linkSetting("domain"), QString());
        QVERIFY2(lines.join("").contains("msg=\"tunnel DNS of an earlier run put back\" found=\"[systemd-resolved settings of link"),
                 qPrintable(lines.join("")));
        QVERIFY(!QFile::exists(files.state()));

        writeFileBytes(files.state(), "99999\n");
        QCOMPARE(runTask(next.recover()), QStringList{"link 99999 is gone, and its systemd-resolved settings with it"});
        QVERIFY(!QFile::exists(files.state()));
    }

    // Without resolved on the bus: the resolver file, never through a link,
    // put back at the next start after a crash, and the run folder's
    // left-overs removed.
    void withoutResolvedTheFileIsWrittenAndPutBack()
    {
        Files files;
        // The test's bus without resolved on it; no bus at all without one
        // (the machine's bus may have a resolved of its own).
        std::shared_ptr<ResolvedLinks> absent;
        if (m_bus) {
            absent = links();
            if (m_resolved)
                m_resolved->stop();
        }
        auto restart = qScopeGuard([this] {
            if (m_resolved && m_whyNoResolved.isEmpty()) {
                m_resolved = std::make_unique<ResolvedDaemon>(*m_world, m_world->clientNs(), *m_bus);
                if (!m_resolved->waitReady())
                    m_whyNoResolved = m_resolved->error();
            }
        });
        {
            SystemDNS crashed(absent, files.resolvConf(), files.runDir(), kAdapter);
            runTask(crashed.set({{"10.8.0.1"}, {"corp.example"}}));
        }
        QCOMPARE(readFileBytes(files.resolvConf()), QByteArray("# Lumaris tunnel DNS\nnameserver 10.8.0.1\nsearch corp.example\n"));
        writeFileBytes(QDir(files.runDir()).filePath("profile-0123456789abcdef.ovpn"), "client\n");

        QStringList lines;
        auto log = std::make_shared<StructuredLog>([&](const QByteArray &l) { lines << QString::fromUtf8(l); });
        SystemDNS next(absent, files.resolvConf(), files.runDir(), kAdapter);
        runTask(cmd::recoverAfterUncleanEnd(files.runDir(), next, m_routes, *log));
        QCOMPARE(readFileBytes(files.resolvConf()), QByteArray("nameserver 192.0.2.53\n"));
        QCOMPARE(QDir(files.runDir()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System), QStringList{});
        const QString logged = lines.join("");
        QVERIFY2(logged.contains("msg=\"tunnel DNS of an earlier run put back\" found=\"[resolver file put back from the saved copy]\""),
                 qPrintable(logged));
        QVERIFY2(logged.contains("msg=\"run folder left-overs removed\" files=[profile-0123456789abcdef.ovpn]"), qPrintable(logged));

        // A resolver file that is a link (resolvconf, or resolved's own when
        // resolved is not running) is never written through.
        const QString elsewhere = files.dir.filePath("elsewhere");
        writeFileBytes(elsewhere, "keep\n");
        QVERIFY(QFile::remove(files.resolvConf()));
        QVERIFY(QFile::link(elsewhere, files.resolvConf()));
        QVERIFY_THROWS_EXCEPTION(Error, runTask(next.set({{"10.8.0.1"}, {}})));
        QCOMPARE(readFileBytes(elsewhere), QByteArray("keep\n"));
    }

    // resolved on the bus, the resolver file a plain file of the system's
    // own (resolved's "foreign" mode): programs read the file, so the file
    // gets the servers (as many as the C library reads) and resolved's
    // link stays as it is.
    void foreignModeWritesTheFile()
    {
        if (!m_whyNoResolved.isEmpty())
            QSKIP(qPrintable(m_whyNoResolved));
        Files files;
        EnterNamespace inside(m_world->clientNs());
        SystemDNS dns(links(), files.resolvConf(), files.runDir(), kAdapter);
        runTask(dns.set({{"10.8.0.1", "10.8.0.2", "10.8.0.3", "10.8.0.4"}, {}}));
        QCOMPARE(readFileBytes(files.resolvConf()),
                 QByteArray("# Lumaris tunnel DNS\nnameserver 10.8.0.1\nnameserver 10.8.0.2\nnameserver 10.8.0.3\n"));
        QCOMPARE(linkSetting("dns"), QString());
        runTask(dns.clear());
        QCOMPARE(readFileBytes(files.resolvConf()), kSystemText);
    }

    // The D-Bus client is loaded by the first call that needs the bus: a
    // resolver file of the system's own never does. A module that is not
    // the helper's own (a link, a file others may write) is never loaded,
    // and resolved then counts as absent.
    void theBusClientIsLoadedWhenNeeded_data()
    {
        QTest::addColumn<QString>("module");
        QTest::addColumn<bool>("loads");
        QTest::newRow("the built module") << "built" << true;
        QTest::newRow("a link to it") << "link" << false;
        QTest::newRow("a copy others may write") << "writable" << false;
        QTest::newRow("none") << "missing" << false;
    }
    void theBusClientIsLoadedWhenNeeded()
    {
        QFETCH(QString, module);
        QFETCH(bool, loads);
        QTemporaryDir dir;
        const QString built = builtProgram(QStringLiteral("winhelper/") + QLatin1String(kBusModuleFile));
        QString path = dir.filePath(QLatin1String(kBusModuleFile));
        if (module == "built")
            path = built;
        else if (module == "link")
            QVERIFY(QFile::link(built, path));
        else if (module == "writable")
            QVERIFY(QFile::copy(built, path) && QFile::setPermissions(path, QFile::Permissions(0x7775)));
        Files files;
        auto links = std::make_shared<SystemBusResolvedLinks>(path);
        SystemDNS dns(links, files.resolvConf(), files.runDir(), kAdapter);
        runTask(dns.set({{"10.8.0.1"}, {}}));
        runTask(dns.clear());
        QVERIFY(!links->loaded());

        runTask(links->present());
        QCOMPARE(links->loaded(), loads);
        if (!loads) {
            QVERIFY(!runTask(links->present()));
            try {
                runTask(links->revertLink(1));
                QFAIL("reverted without a D-Bus client");
            } catch (const Error &e) {
                QVERIFY2(e.toString().startsWith("systemd-resolved RevertLink: no D-Bus client: "), qPrintable(e.toString()));
            }
        }
    }

    // What the resolver file is decides how the tunnel's DNS is set.
    void resolverFileKinds_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<QString>("link"); // "": a plain file; else the link's target below the test folder
        QTest::addColumn<int>("kind");
        QTest::newRow("plain") << kSystemText << QString() << int(ResolverFile::Kind::plain);
        QTest::newRow("stub file") << kStubText << QString() << int(ResolverFile::Kind::resolvedStub);
        QTest::newRow("link to a stub") << kStubText << QStringLiteral("stub-resolv.conf") << int(ResolverFile::Kind::resolvedStub);
        QTest::newRow("link to another program's file") << kSystemText << QStringLiteral("resolvconf/resolv.conf")
                                                        << int(ResolverFile::Kind::otherLink);
    }
    void resolverFileKinds()
    {
        QFETCH(QByteArray, text);
        QFETCH(QString, link);
        QFETCH(int, kind);
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("resolv.conf"));
        if (link.isEmpty()) {
            writeFileBytes(path, text);
        } else {
            QDir().mkpath(QFileInfo(dir.filePath(link)).absolutePath());
            writeFileBytes(dir.filePath(link), text);
            QVERIFY(QFile::link(dir.filePath(link), path));
        }
        QCOMPARE(int(classifyResolverFile(path).kind), kind);
        QCOMPARE(int(classifyResolverFile(dir.filePath(QStringLiteral("none"))).kind), int(ResolverFile::Kind::missing));
    }

    // The system rewrites the resolver file mid-session (a DHCP renewal):
    // the tunnel's servers are back at once, and the system's new text is
    // what remains at the end. A copy whose file the system changed since,
    // or made a link, is never put back over it.
    void aRewrittenResolverFileIsFollowed()
    {
        Files files;
        SystemDNS dns(nullptr, files.resolvConf(), files.runDir(), kAdapter);
        runTask(dns.set({{"10.8.0.1"}, {}}));
        const QByteArray ours = "# Lumaris tunnel DNS\nnameserver 10.8.0.1\n";
        QCOMPARE(readFileBytes(files.resolvConf()), ours);
        writeFileBytes(files.resolvConf(), "nameserver 192.0.2.54\n");
        QVERIFY2(lumaris::testing::waitUntil([&] { return readFileBytes(files.resolvConf()) == ours; }, 2000),
                 qPrintable(QString::fromUtf8(readFileBytes(files.resolvConf()))));
        runTask(dns.clear());
        QCOMPARE(readFileBytes(files.resolvConf()), QByteArray("nameserver 192.0.2.54\n"));

        // A crash leaves the copy; the system writes the file meanwhile.
        {
            SystemDNS crashed(nullptr, files.resolvConf(), files.runDir(), kAdapter);
            runTask(crashed.set({{"10.8.0.1"}, {}}));
        }
        writeFileBytes(files.resolvConf(), "nameserver 192.0.2.55\n");
        SystemDNS next(nullptr, files.resolvConf(), files.runDir(), kAdapter);
        QCOMPARE(runTask(next.recover()), QStringList{"resolver file changed by the system since; its saved copy dropped"});
        QCOMPARE(readFileBytes(files.resolvConf()), QByteArray("nameserver 192.0.2.55\n"));

        // ...or makes it a link.
        {
            SystemDNS crashed(nullptr, files.resolvConf(), files.runDir(), kAdapter);
            runTask(crashed.set({{"10.8.0.1"}, {}}));
        }
        const QString elsewhere = files.dir.filePath("elsewhere");
        writeFileBytes(elsewhere, "nameserver 192.0.2.56\n");
        QVERIFY(QFile::remove(files.resolvConf()));
        QVERIFY(QFile::link(elsewhere, files.resolvConf()));
        runTask(next.recover());
        QVERIFY(QFileInfo(files.resolvConf()).isSymLink());
        QCOMPARE(readFileBytes(elsewhere), QByteArray("nameserver 192.0.2.56\n"));
        QVERIFY(!QFile::exists(QDir(files.runDir()).filePath(QString::fromLatin1(kSavedResolvConf))));
    }
};

QTEST_GUILESS_MAIN(TstSystemDns)
#include "tst_system_dns.moc"
