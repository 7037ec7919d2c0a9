// The Linux adapter layer: the tun device found and made by exact name, the
// routes a flush removes (and those it must leave to other programs), the
// resolver file and the system DNS policy folder. The device and route
// cases run in a network namespace of their own (root only).

#include <lumaris_e2e/netns_world.h>

#include "adapter/route_netlink.h"
#include "adapter/tun_adapter.h"

#include <lumaris_base/json.h>

#include <test_support.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace lumaris;
using namespace lumaris::helper;
using namespace lumaris::helper::adapter;
using lumaris::testing::readFileBytes;
using lumaris::testing::writeFileBytes;

namespace {

// Attaches to a tun device as the caller and lets go again: 0, or the errno
// of the refusal (EBUSY while someone else holds it).
int attachOnce(const char *name)
{
    const int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    if (fd < 0)
        return errno;
    ifreq ifr{};
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
    std::strncpy(ifr.ifr_name, name, IFNAMSIZ - 1);
    const int result = ::ioctl(fd, TUNSETIFF, &ifr) == 0 ? 0 : errno;
    ::close(fd);
    return result;
}

// Another user holding a tun device: uid and gid 65534 in user and mount
// namespaces of their own, attached to the device until killed. The device
// file is opened first, as on machines where everyone may open it.
class HeldByNobody {
public:
    explicit HeldByNobody(const char *name)
    {
        int ready[2];
        if (::pipe2(ready, O_CLOEXEC) != 0)
            return;
        m_pid = ::fork();
        if (m_pid == 0) {
            ::close(ready[0]);
            const int fd = ::open("/dev/net/tun", O_RDWR);
            ifreq ifr{};
            ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
            std::strncpy(ifr.ifr_name, name, IFNAMSIZ - 1);
            const gid_t nobody = 65534;
            char result = 'x';
            if (fd >= 0 && ::setgroups(0, nullptr) == 0 && ::setgid(nobody) == 0 && ::setuid(nobody) == 0
                && ::unshare(CLONE_NEWUSER | CLONE_NEWNS) == 0)
                result = ::ioctl(fd, TUNSETIFF, &ifr) == 0 ? 'y' : 'n';
            (void)!::write(ready[1], &result, 1);
            for (;;)
                ::pause();
        }
        ::close(ready[1]);
        pollfd p{ready[0], POLLIN, 0};
        char result = 0;
        if (m_pid > 0 && ::poll(&p, 1, 5000) == 1 && ::read(ready[0], &result, 1) == 1)
            m_attached = result == 'y';
        ::close(ready[0]);
    }
    ~HeldByNobody()
    {
        if (m_pid > 0) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
    }
    bool attached() const { return m_attached; }

private:
    pid_t m_pid = -1;
    bool m_attached = false;
};

std::optional<NetLink> linkNamed(const QString &name)
{
    for (const NetLink &l : readLinks())
        if (l.name == name)
            return l;
    return std::nullopt;
}

QString routes(e2e::NetnsWorld &world)
{
    return QString::fromUtf8(world.execIn(world.clientNs(), kIpProgram, {"route", "show", "table", "all"}).output);
}

} // namespace

class TstTunAdapter : public QObject {
    Q_OBJECT

private slots:
    void adapterIsMadeOnceAndRoutesFlushedOnlyWhenOurs()
    {
        if (const QString why = e2e::whyNoWorld(); !why.isEmpty())
            QSKIP(qPrintable(why));
        e2e::NetnsWorld world;
        QVERIFY(world.ok());
        auto ip = [&](const QStringList &args) { return world.execIn(world.clientNs(), kIpProgram, args).code == 0; };
        QVERIFY(ip({"route", "add", "10.231.9.9", "via", "10.231.0.1"})); // another program's host route

        e2e::EnterNamespace inside(world.clientNs());
        QVERIFY(inside.ok());
        const auto prepare = ensureAdapter();
        lumaris::testing::runTask(prepare());
        lumaris::testing::runTask(prepare()); // found by name the second time
        const int index = lumaris::testing::runTask(adapterIndex());
        QVERIFY(index > 0);
        QVERIFY(QString::fromUtf8(world.execIn(world.clientNs(), kIpProgram, {"-d", "link", "show", "Lumaris"}).output).contains("tun"));
        QVERIFY_THROWS_EXCEPTION(Error, lumaris::testing::runTask(adapterIndex("lumaris")));

        IpRouteFlusher flusher;
        lumaris::testing::runTask(flusher.noteExistingRoutes());
        // What a session leaves: a host route to its server, a wider route,
        // and routes on the tunnel adapter.
        QVERIFY(ip({"addr", "add", "10.232.0.2/24", "dev", "Lumaris"}));
        QVERIFY(ip({"link", "set", "Lumaris", "up"}));
        QVERIFY(ip({"route", "add", "10.240.0.0/16", "dev", "Lumaris"}));
        QVERIFY(ip({"route", "add", "10.231.8.8", "via", "10.231.0.1"}));
        QVERIFY(ip({"route", "add", "10.231.7.0/24", "via", "10.231.0.1"}));
        lumaris::testing::runTask(flusher.flush({"10.231.9.9", "10.231.8.8", "10.231.7.0", "not an ip"}));
        const QString after = routes(world);
        QVERIFY2(!after.contains("10.240.0.0/16"), qPrintable(after));
        QVERIFY2(!after.contains("10.231.8.8"), qPrintable(after));
        QVERIFY2(after.contains("10.231.9.9 via"), qPrintable(after));
        QVERIFY2(after.contains("10.231.7.0/24"), qPrintable(after));
        // Flushing again finds nothing to do and does not fail.
        lumaris::testing::runTask(flusher.flush({"10.231.8.8"}));
    }

    // What "mktun" with "user nobody" leaves: a device that user may hold,
    // and while they do every tunnel fails. The helper makes it again at its
    // start and before a tunnel, which also takes it from whoever holds it.
    void deviceWithAnOwnerIsMadeAgain()
    {
        if (const QString why = e2e::whyNoWorld(); !why.isEmpty())
            QSKIP(qPrintable(why));
        e2e::NetnsWorld world;
        QVERIFY(world.ok());
        const QStringList owned{"tuntap", "add", "dev", "Lumaris", "mode", "tun", "user", "65534", "group", "65534"};
        QCOMPARE(world.execIn(world.clientNs(), kIpProgram, owned).code, 0);
        e2e::EnterNamespace inside(world.clientNs());
        QVERIFY(inside.ok());
        auto link = linkNamed(QStringLiteral("Lumaris"));
        QVERIFY(link && hasOwner(*link));
        QCOMPARE(link->tunOwner, std::optional<quint32>(65534));
        QCOMPARE(link->tunGroup, std::optional<quint32>(65534));

        {
            HeldByNobody holder("Lumaris");
            QVERIFY(holder.attached());
            QCOMPARE(attachOnce("Lumaris"), EBUSY); // the fault: root's OpenVPN cannot have it
            QVERIFY(lumaris::testing::runTask(remakeOwnedAdapter()));
            link = linkNamed(QStringLiteral("Lumaris"));
            QVERIFY(link && link->kind == QStringLiteral("tun") && !hasOwner(*link));
            QCOMPARE(attachOnce("Lumaris"), 0);
            QVERIFY(!lumaris::testing::runTask(remakeOwnedAdapter())); // nothing more to do
        }

        // The hook before each tunnel does the same.
        QCOMPARE(world.execIn(world.clientNs(), kIpProgram, {"link", "delete", "Lumaris"}).code, 0);
        QCOMPARE(world.execIn(world.clientNs(), kIpProgram, owned).code, 0);
        lumaris::testing::runTask(ensureAdapter()());
        link = linkNamed(QStringLiteral("Lumaris"));
        QVERIFY(link && !hasOwner(*link));
    }

    // The route table read from the kernel is the table `ip` prints, field
    // for field, for every kind of row a flush looks at.
    void routeTableReadsAsIpPrintsIt()
    {
        if (const QString why = e2e::whyNoWorld(); !why.isEmpty())
            QSKIP(qPrintable(why));
        e2e::NetnsWorld world;
        QVERIFY(world.ok());
        auto ip = [&](const QStringList &args) {
            const auto ran = world.execIn(world.clientNs(), kIpProgram, args);
            QVERIFY2(ran.code == 0, qPrintable(args.join(' ') + ": " + QString::fromUtf8(ran.output)));
        };
        ip({"tuntap", "add", "dev", "Lumaris", "mode", "tun"});
        ip({"addr", "add", "10.232.0.2/24", "dev", "Lumaris"});
        ip({"link", "set", "Lumaris", "up"});
        ip({"route", "add", "10.240.0.0/16", "dev", "Lumaris"});
        ip({"route", "add", "10.231.8.8", "via", "10.231.0.1", "proto", "static"});
        ip({"route", "add", "default", "dev", "Lumaris", "table", "100"});
        ip({"route", "add", "blackhole", "10.250.0.0/24"});
        ip({"-6", "addr", "add", "2001:db8:232::2/64", "dev", "Lumaris", "nodad"});
        ip({"-6", "route", "add", "2001:db8:99::/48", "dev", "Lumaris", "proto", "dhcp"});

        auto field = [](const Json &o, const char *key) {
            const auto it = o.find(key);
            return it != o.end() && it->is_string() ? jsonString(*it) : QString();
        };
        e2e::EnterNamespace inside(world.clientNs());
        QVERIFY(inside.ok());
        for (int family : {4, 6}) {
            const auto printed = world.execIn(world.clientNs(), kIpProgram,
                                              {family == 4 ? "-4" : "-6", "-j", "route", "show", "table", "all"});
            QStringList expected;
            for (const Json &o : parseJson(printed.output)) {
                const QString type = field(o, "type");
                expected << QStringList{type.isEmpty() ? QStringLiteral("unicast") : type, field(o, "dst"),
                                        field(o, "gateway"), field(o, "dev"), field(o, "table"), field(o, "protocol")}
                                .join('|');
            }
            QStringList read;
            for (const NetRoute &r : readRoutes(family))
                read << QStringList{r.type, r.dst, r.gateway, r.dev, r.table, r.protocol}.join('|');
            expected.sort();
            read.sort();
            QCOMPARE(read, expected);
            if (family == 4) {
                QVERIFY(read.contains("unicast|10.231.8.8|10.231.0.1|" + world.tag() + "vc" + "||static"));
                QVERIFY(read.contains("unicast|default||Lumaris|100|"));
            }
        }
        const auto links = readLinks();
        const auto tun = std::find_if(links.begin(), links.end(), [](const NetLink &l) { return l.name == "Lumaris"; });
        QVERIFY(tun != links.end());
        QCOMPARE(tun->kind, QStringLiteral("tun"));
        QCOMPARE(lumaris::testing::runTask(adapterIndex()), tun->index);
    }

    void hostRoutes_data()
    {
        QTest::addColumn<int>("family");
        QTest::addColumn<QString>("dst");
        QTest::addColumn<bool>("host");
        QTest::newRow("ipv4 host") << 4 << "203.0.113.5" << true;
        QTest::newRow("ipv4 /32") << 4 << "203.0.113.5/32" << true;
        QTest::newRow("ipv4 /24") << 4 << "203.0.113.0/24" << false;
        QTest::newRow("other ipv4") << 4 << "203.0.113.6" << false;
        QTest::newRow("default") << 4 << "default" << false;
        QTest::newRow("ipv6 host") << 6 << "2001:db8::5" << true;
        QTest::newRow("ipv6 /64") << 6 << "2001:db8::/64" << false;
    }
    void hostRoutes()
    {
        QFETCH(int, family);
        QFETCH(QString, dst);
        QFETCH(bool, host);
        IpRouteFlusher::Route r;
        r.family = family;
        r.dst = dst;
        const QSet<QString> ips{*canonicalIp("203.0.113.5"), *canonicalIp("2001:DB8:0::5"), *canonicalIp("::ffff:203.0.113.0")};
        QCOMPARE(IpRouteFlusher::isHostRouteTo(r, ips), host);
        QVERIFY(!IpRouteFlusher::isHostRouteTo(r, {}));
    }

    void resolverFileIsSetAndPutBack()
    {
        QTemporaryDir dir;
        const QString resolv = dir.filePath("resolv.conf");
        writeFileBytes(resolv, "nameserver 192.0.2.53\nsearch example\n");
        QVERIFY(QDir().mkpath(dir.filePath("run")));
        ResolvConfDNS dns(resolv, dir.filePath("run/resolv.conf.saved"));
        lumaris::testing::runTask(setAdapterDNS(dns, "10.8.0.1,::ffff:10.8.0.2"));
        QCOMPARE(readFileBytes(resolv), QByteArray("# Lumaris tunnel DNS\nnameserver 10.8.0.1\nnameserver 10.8.0.2\n"));
        lumaris::testing::runTask(dns.set({{"10.8.0.3"}})); // set again keeps the system's copy
        QCOMPARE(readFileBytes(resolv), QByteArray("# Lumaris tunnel DNS\nnameserver 10.8.0.3\n")); // nothing of the longer text left
        lumaris::testing::runTask(setAdapterDNS(dns, ""));
        QCOMPARE(readFileBytes(resolv), QByteArray("nameserver 192.0.2.53\nsearch example\n"));

        // The tunnel's search domains go with its servers; a domain that is
        // no host name (it could carry another line) changes nothing.
        lumaris::testing::runTask(dns.set({{"10.8.0.1"}, {"corp.example", "vpn.example"}}));
        QCOMPARE(readFileBytes(resolv), QByteArray("# Lumaris tunnel DNS\nnameserver 10.8.0.1\nsearch corp.example vpn.example\n"));
        QVERIFY_THROWS_EXCEPTION(Error, lumaris::testing::runTask(dns.set({{"10.8.0.2"}, {"x\nnameserver 192.0.2.66"}})));
        QCOMPARE(readFileBytes(resolv), QByteArray("# Lumaris tunnel DNS\nnameserver 10.8.0.1\nsearch corp.example vpn.example\n"));
        lumaris::testing::runTask(dns.clear());
        QCOMPARE(readFileBytes(resolv), QByteArray("nameserver 192.0.2.53\nsearch example\n"));

        // Never through a link.
        const QString elsewhere = dir.filePath("elsewhere");
        writeFileBytes(elsewhere, "keep\n");
        QVERIFY(QFile::remove(resolv));
        QVERIFY(QFile::link(elsewhere, resolv));
        QVERIFY_THROWS_EXCEPTION(Error, lumaris::testing::runTask(dns.set({{"10.8.0.1"}})));
        QCOMPARE(readFileBytes(elsewhere), QByteArray("keep\n"));
    }

    void readersNeverFindTheResolverFileEmpty()
    {
        // OpenVPN's CONNECTED sets the tunnel's servers again just as the
        // app makes its first lookups; a lookup that finds the file empty
        // fails at once.
        QTemporaryDir dir;
        const QString resolv = dir.filePath("resolv.conf");
        writeFileBytes(resolv, "nameserver 192.0.2.53\n");
        QVERIFY(QDir().mkpath(dir.filePath("run")));
        ResolvConfDNS dns(resolv, dir.filePath("run/resolv.conf.saved"));
        lumaris::testing::runTask(dns.set({{"10.8.0.1"}}));
        struct stat before {};
        QCOMPARE(::stat(QFile::encodeName(resolv).constData(), &before), 0);

        // The same servers again: the file is not touched at all.
        const timespec old[2] = {{1000, 0}, {1000, 0}};
        QCOMPARE(::utimensat(AT_FDCWD, QFile::encodeName(resolv).constData(), old, 0), 0);
        lumaris::testing::runTask(dns.set({{"10.8.0.1"}}));
        struct stat same {};
        QCOMPARE(::stat(QFile::encodeName(resolv).constData(), &same), 0);
        QCOMPARE(same.st_mtim.tv_sec, time_t(1000));

        // Other servers: rewritten in place (a bind mount keeps seeing it),
        // and a reader at any moment finds one text or the other's start.
        std::atomic<bool> done = false;
        std::atomic<int> empty = 0, reads = 0;
        std::thread reader([&]() {
            const QByteArray path = QFile::encodeName(resolv);
            char buffer[256];
            while (!done) {
                const int fd = ::open(path.constData(), O_RDONLY | O_CLOEXEC);
                const ssize_t n = fd >= 0 ? ::read(fd, buffer, sizeof buffer) : -1;
                if (fd >= 0)
                    ::close(fd);
                if (n == 0)
                    ++empty;
                ++reads;
            }
        });
        for (int i = 0; i < 3000; ++i)
            lumaris::testing::runTask(dns.set({{i % 2 ? QStringLiteral("10.8.0.1") : QStringLiteral("10.8.0.2")}}));
        done = true;
        reader.join();
        QVERIFY(reads > 100);
        QCOMPARE(empty.load(), 0);
        struct stat after {};
        QCOMPARE(::stat(QFile::encodeName(resolv).constData(), &after), 0);
        QCOMPARE(after.st_ino, before.st_ino);
    }

    void policyFolderCatchAllRule()
    {
        QTemporaryDir dir;
        QVERIFY(QDir().mkpath(dir.filePath("service")));
        QVERIFY(QDir().mkpath(dir.filePath("group")));
        PolicyFolder policy(dir.path());
        QVERIFY(!policy.catchAllNRPT());
        writeFileBytes(dir.filePath("service/a.rule"), "Name=.corp.example\nGenericDNSServers=192.0.2.1\n");
        QVERIFY(policy.systemDNS().isEmpty());
        writeFileBytes(dir.filePath("group/b.rule"), "Name=.\nGenericDNSServers=100.100.100.100; fd7a:115c:a1e0::53,junk\n");
        QCOMPARE(policy.systemDNS(), (QStringList{"100.100.100.100", "fd7a:115c:a1e0::53"}));
    }
};

QTEST_GUILESS_MAIN(TstTunAdapter)
#include "tst_tun_adapter.moc"
