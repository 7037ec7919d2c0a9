/*
 * Keeps a persistent tun device ready for OpenVPN, puts the tunnel's name servers in the resolver
 * file, removes routes a session left behind, and reads the system DNS policy from rule files.
 * Links and routes are read from the kernel's tables; `ip` runs only to change something. The
 * resolver code knows its own text by a marker line and holds the system's text in a separate copy
 * until it goes back. The route code compares the table with one noted earlier, so
 * noteExistingRoutes must run before OpenVPN adds its routes, and flush after.
 */
#include "tun_adapter.h"

#include "adapter/route_netlink.h"
#include "common/helper_error.h"
#include "process/exec_process.h"
#include "rundir/secure_dir.h"
#include "tunnel/pushed_dns.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace lumaris::helper::adapter {

namespace {

// First line of what we write, and the sole test of whose text the file holds. If it changes, text
// left by a helper with the old marker passes for the system's own and is saved as such.
const char kResolvMarker[] = "# Lumaris tunnel DNS";

QString quoted(const QString &s) { return QLatin1Char('"') + s + QLatin1Char('"'); }

// A missing file gives empty bytes with *missing set, which tells it apart from a file that is
// there but empty. A link, or any other failure to open, throws.
QByteArray readNoFollow(const QString &path, bool *missing)
{
    *missing = false;
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) {
            *missing = true;
            return {};
        }
        if (errno == ELOOP)
            throw Error(QStringLiteral("%1: a link; not writing through it").arg(path));
        throw SystemError(QStringLiteral("open"), path, errno);
    }
    QFile f;
    // The QFile owns the descriptor from here and closes it on the way out, also when something
    // throws.
    f.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle);
    return f.readAll();
}

// The resolver file may be a bind mount (a namespace's own file), so it is
// rewritten in place rather than replaced. Programs read it at any moment: a
// file that already says the same is left alone (OpenVPN's CONNECTED sets
// the same servers again just as the app starts its first lookups), and a
// new text is written over the old one before the rest is cut off, so no
// reader ever finds the file empty.
void rewriteNoFollow(const QString &path, const QByteArray &data)
{
    bool missing = false;
    // An empty text equals what a missing file reads as, so the flag is needed too: without it,
    // putting back an empty file would not create it.
    if (readNoFollow(path, &missing) == data && !missing)
        return;
    // There is no O_TRUNC here, as that would empty the file before the new text is in. The mode
    // counts only when the file is created.
    const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        if (errno == ELOOP)
            throw Error(QStringLiteral("%1: a link; not writing through it").arg(path));
        throw SystemError(QStringLiteral("open"), path, errno);
    }
    QFile f;
    f.open(fd, QIODevice::WriteOnly, QFileDevice::AutoCloseHandle);
    // The flush must come before the cut, or the text could still sit in QFile's buffer while the
    // file is already shortened.
    if (f.write(data) != data.size() || !f.flush())
        throw Error(QStringLiteral("write %1: %2").arg(path, f.errorString()));
    // Takes off the tail of a longer old text: 80 bytes written over 120 leave 40 old ones at the
    // end until this call.
    if (::ftruncate(fd, data.size()) != 0)
        throw SystemError(QStringLiteral("truncate"), path, errno);
}

} // namespace

bool isAdapterName(const QString &name, const QString &wanted) { return name == wanted; }

QStringList openVPNAdapterArgs()
{
    // With data channel offload OpenVPN would use a device of another kind than the plain tun
    // device made here, so it is turned off.
    return {QStringLiteral("--disable-dco"), QStringLiteral("--dev"), QString::fromLatin1(kAdapterName),
            QStringLiteral("--dev-type"), QStringLiteral("tun")};
}

std::optional<QString> canonicalIp(const QString &text)
{
    QHostAddress a;
    if (text.trimmed() != text || text.contains(QLatin1Char('%')) || !a.setAddress(text))
        return std::nullopt;
    bool ok = false;
    const quint32 v4 = a.toIPv4Address(&ok);
    if (ok)
        return QHostAddress(v4).toString();
    return a.toString().toLower();
}

namespace {

// Runs `ip` with the arguments; a failure is wrapped as "<what>: <err>".
QCoro::Task<> runIp(QString ipProgram, QStringList args, QString what)
{
    std::exception_ptr failure;
    try {
        co_await process::runHidden(ipProgram, args);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure)
        throw WrappedError(what, failure);
}

QCoro::Task<> addAdapter(QString ipProgram)
{
    // No "user" or "group" is given, so hasOwner is false for the new device and ensureAdapterStep
    // leaves it alone next time.
    const QStringList args{QStringLiteral("tuntap"), QStringLiteral("add"), QStringLiteral("dev"),
                           QString::fromLatin1(kAdapterName), QStringLiteral("mode"), QStringLiteral("tun")};
    co_await runIp(ipProgram, args, QStringLiteral("ip tuntap add"));
}

// Deleting the device also detaches whoever holds it; the new one is root's.
QCoro::Task<> remakeAdapter(QString ipProgram)
{
    const QStringList args{QStringLiteral("link"), QStringLiteral("delete"), QString::fromLatin1(kAdapterName)};
    // If the delete fails, the add is not tried. If the add fails, the device is gone, and the
    // next ensureAdapterStep creates it.
    co_await runIp(ipProgram, args, QStringLiteral("ip link delete"));
    co_await addAdapter(ipProgram);
}

QCoro::Task<> ensureAdapterStep(QString ipProgram)
{
    for (const NetLink &l : readLinks()) {
        if (!isAdapterName(l.name))
            continue;
        // A device of another kind under our name is somebody else's: it is reported, not deleted.
        if (l.kind != QStringLiteral("tun"))
            throw Error(QStringLiteral("adapter %1 exists but is not a tun device").arg(quoted(QString::fromLatin1(kAdapterName))));
        if (hasOwner(l))
            co_await remakeAdapter(ipProgram);
        co_return;
    }
    co_await addAdapter(ipProgram);
}

} // namespace

tunnel::Prepare ensureAdapter(QString ipProgram)
{
    // The lambda is no coroutine itself; it hands a copy of the path to one. A coroutine lambda
    // would read its capture after the lambda object may be gone.
    return [ipProgram]() { return ensureAdapterStep(ipProgram); };
}

bool hasOwner(const NetLink &link) { return link.tunOwner.has_value() || link.tunGroup.has_value(); }

QCoro::Task<bool> remakeOwnedAdapter(QString ipProgram)
{
    for (const NetLink &l : readLinks()) {
        if (isAdapterName(l.name) && l.kind == QStringLiteral("tun") && hasOwner(l)) {
            co_await remakeAdapter(ipProgram);
            co_return true;
        }
    }
    co_return false;
}

QCoro::Task<int> adapterIndex(QString name)
{
    // Read from the kernel at each call, since a device that was deleted and made again can have a
    // new index.
    for (const NetLink &l : readLinks()) {
        if (isAdapterName(l.name, name))
            co_return l.index;
    }
    throw Error(QStringLiteral("adapter %1 not found").arg(quoted(name)));
}

ResolvConfDNS::ResolvConfDNS(QString resolvConf, QString savedCopy)
    : m_resolvConf(std::move(resolvConf)), m_saved(std::move(savedCopy))
{
}

QCoro::Task<> ResolvConfDNS::set(const tunnel::TunnelDNS &dns)
{
    // The whole text first: nothing is touched for a setting that is refused.
    QByteArray text = QByteArray(kResolvMarker) + "\n";
    for (const QString &s : dns.servers) {
        const auto ip = canonicalIp(s.trimmed());
        if (!ip)
            throw Error(QStringLiteral("not an IP address: %1").arg(quoted(s)));
        text += "nameserver " + ip->toUtf8() + "\n";
    }
    if (!dns.domains.isEmpty()) {
        QByteArray search = "search";
        for (const QString &d : dns.domains) {
            const auto domain = tunnel::dnsDomain(d);
            if (!domain)
                throw Error(QStringLiteral("not a domain: %1").arg(quoted(d)));
            search += ' ' + domain->toUtf8();
        }
        text += search + "\n";
    }
    bool missing = false;
    const QByteArray current = readNoFollow(m_resolvConf, &missing);
    // Keep the system's own file once; our own contents are never saved.
    if (!current.startsWith(kResolvMarker) && !missing) {
        // The copy is made before our text goes in, so a helper that ends between the two steps
        // leaves the system's file as it was. On a second set() the file starts with the marker,
        // and the first copy stays.
        removeFile(m_saved);
        writeNewFile(m_saved, current);
    }
    rewriteNoFollow(m_resolvConf, text);
    co_return;
}

// A copy of zero bytes counts too: the system's file may have been empty.
bool ResolvConfDNS::hasSavedCopy() const { return regularFileSize(m_saved) >= 0; }

QCoro::Task<> ResolvConfDNS::clear()
{
    putBack();
    co_return;
}

bool ResolvConfDNS::holdsOurText() const
{
    bool missing = false;
    try {
        return readNoFollow(m_resolvConf, &missing).startsWith(kResolvMarker) && !missing;
    } catch (const std::exception &) {
        return false; // a link, or unreadable: not ours
    }
}

QString ResolvConfDNS::putBack()
{
    bool missing = false;
    const QByteArray saved = readNoFollow(m_saved, &missing);
    // Without a copy there is no system text to return to, as when set() found no file. Our
    // servers are then taken out and the marker line alone stays; a file without the marker is not
    // touched.
    if (missing) {
        const QByteArray current = readNoFollow(m_resolvConf, &missing);
        if (!missing && current.startsWith(kResolvMarker))
            rewriteNoFollow(m_resolvConf, QByteArray(kResolvMarker) + "\n");
        return {};
    }
    // Only over our own text (or none): a file the system wrote since the
    // copy was taken, or a link it put in its place, is newer than the copy.
    QByteArray current;
    bool gone = false;
    bool ours = false;
    try {
        current = readNoFollow(m_resolvConf, &gone);
        ours = gone || current.startsWith(kResolvMarker);
    } catch (const std::exception &) {
        ours = false;
    }
    QString done;
    if (ours) {
        // Written before the copy is removed: if this throws, the copy is still there for another
        // try.
        rewriteNoFollow(m_resolvConf, saved);
        done = QStringLiteral("resolver file put back from the saved copy");
    } else {
        done = QStringLiteral("resolver file changed by the system since; its saved copy dropped");
    }
    removeFile(m_saved);
    return done;
}

void ResolvConfDNS::keepSystemText()
{
    bool missing = false;
    const QByteArray current = readNoFollow(m_resolvConf, &missing);
    // Our own text, or no file at all, must not replace the copy, which may be the last trace of
    // the system's text.
    if (missing || current.startsWith(kResolvMarker))
        return;
    removeFile(m_saved);
    writeNewFile(m_saved, current);
}

QCoro::Task<> setAdapterDNS(tunnel::DNSSetter &dns, const QString &servers)
{
    // A named value, not a temporary inside the co_await: g++ 12 destroys
    // such temporaries twice.
    const tunnel::TunnelDNS wanted{servers.split(QLatin1Char(','), Qt::SkipEmptyParts), {}};
    // Text of commas alone has no parts and clears as well. Blanks around an address are left in
    // here, and ResolvConfDNS::set trims them.
    if (wanted.servers.isEmpty())
        co_await dns.clear();
    else
        co_await dns.set(wanted);
}

QString IpRouteFlusher::Route::key() const
{
    return QStringLiteral("%1|%2|%3|%4|%5").arg(family).arg(dst, gateway, dev, table);
}

bool IpRouteFlusher::isStatic(const Route &r)
{
    // `ip route add` marks its routes "boot" unless told otherwise. Routes with other protocols,
    // such as the kernel's own, are never deleted by flush.
    return r.protocol.isEmpty() || r.protocol == QStringLiteral("boot") || r.protocol == QStringLiteral("static");
}

bool IpRouteFlusher::isHostRouteTo(const Route &r, const QSet<QString> &ips)
{
    if (ips.isEmpty() || r.dst == QStringLiteral("default"))
        return false;
    QString dst = r.dst;
    if (dst.endsWith(r.family == 4 ? QStringLiteral("/32") : QStringLiteral("/128")))
        dst = dst.section(QLatin1Char('/'), 0, 0);
    if (dst.contains(QLatin1Char('/')))
        return false;
    const auto ip = canonicalIp(dst);
    if (!ip)
        return false;
    const bool v4 = !ip->contains(QLatin1Char(':'));
    // The family is checked as well, because an IPv4-mapped destination in the IPv6 table turns
    // into IPv4 text and would otherwise match an IPv4 address.
    return (v4 == (r.family == 4)) && ips.contains(*ip);
}

IpRouteFlusher::IpRouteFlusher(QString ipProgram, QString adapter) : m_ip(std::move(ipProgram)), m_adapter(std::move(adapter)) {}

namespace {

QList<IpRouteFlusher::Route> readFamily(int family)
{
    QList<IpRouteFlusher::Route> routes;
    for (const NetRoute &n : adapter::readRoutes(family)) {
        // Local, broadcast, blackhole and other special routes are dropped here, so flush never
        // considers them.
        if (n.type != QStringLiteral("unicast"))
            continue;
        IpRouteFlusher::Route r;
        r.family = family;
        r.dst = n.dst;
        r.gateway = n.gateway;
        r.dev = n.dev;
        r.table = n.table;
        r.protocol = n.protocol;
        routes << r;
    }
    return routes;
}

} // namespace

QCoro::Task<QList<IpRouteFlusher::Route>> IpRouteFlusher::readRoutes()
{
    co_return readFamily(4) + readFamily(6);
}

QCoro::Task<> IpRouteFlusher::noteExistingRoutes()
{
    // Right after a flush the table it left is the table of now.
    QList<Route> routes;
    if (m_afterFlush)
        routes = *std::exchange(m_afterFlush, std::nullopt);
    else
        routes = co_await readRoutes();
    // Cleared only after the read, so a read that throws leaves the earlier note whole.
    m_before.clear();
    for (const Route &r : routes)
        m_before.insert(r.key());
}

QCoro::Task<> IpRouteFlusher::flush(const QStringList &ips)
{
    // Dropped first, so that a flush that returns early or throws leaves no stale table for
    // noteExistingRoutes.
    m_afterFlush.reset();
    if (!ips.isEmpty()) {
        std::exception_ptr missing;
        try {
            co_await adapterIndex(m_adapter);
        } catch (...) {
            missing = std::current_exception();
        }
        if (missing)
            co_return; // no adapter: nothing of ours to remove
    }
    QSet<QString> wanted;
    for (const QString &t : ips)
        if (auto ip = canonicalIp(t))
            wanted.insert(*ip);
    QStringList failures;
    QList<Route> kept;
    const QList<Route> table = co_await readRoutes();
    for (const Route &r : table) {
        // Without the adapter no route names it, so an empty flush of a
        // missing adapter removes nothing.
        const bool onAdapter = isAdapterName(r.dev, m_adapter);
        const bool newHostRoute = isHostRouteTo(r, wanted) && !m_before.contains(r.key());
        if (!isStatic(r) || (!onAdapter && !newHostRoute)) {
            kept << r;
            continue;
        }
        QStringList args{r.family == 4 ? QStringLiteral("-4") : QStringLiteral("-6"), QStringLiteral("route"),
                         QStringLiteral("del"), r.dst};
        if (!r.gateway.isEmpty())
            args << QStringLiteral("via") << r.gateway;
        if (!r.dev.isEmpty())
            args << QStringLiteral("dev") << r.dev;
        args << QStringLiteral("table") << (r.table.isEmpty() ? QStringLiteral("main") : r.table);
        std::exception_ptr failure;
        try {
            co_await process::runHidden(m_ip, args);
        } catch (...) {
            failure = std::current_exception();
        }
        // A route that is already gone is what we wanted.
        if (failure && !describeError(failure).contains(QStringLiteral("No such process"))) {
            // One failed delete does not stop the others; the failures are thrown together after
            // the loop.
            failures << QStringLiteral("ip route del: ") + describeError(failure);
            kept << r;
        }
    }
    if (!failures.isEmpty())
        throw Error(failures.join(QLatin1Char('\n')));
    // Reached only when no delete failed, so the list matches what the flush left in the table.
    m_afterFlush = kept;
}

QCoro::Task<> IpRouteFlusher::clearAdapter()
{
    // An address shows as the kernel's own routes for it (its local route,
    // its network); asked of the kernel directly, as this runs before every
    // session, and `ip` runs only when there is something to take.
    bool addressed = false;
    for (const int family : {4, 6})
        for (const NetRoute &n : adapter::readRoutes(family))
            addressed = addressed
                || (isAdapterName(n.dev, m_adapter) && n.protocol == QStringLiteral("kernel")
                    && !n.dst.startsWith(QStringLiteral("fe80:")) && n.type != QStringLiteral("multicast"));
    if (addressed) {
        const QStringList args{QStringLiteral("address"), QStringLiteral("flush"), QStringLiteral("dev"), m_adapter};
        co_await runIp(m_ip, args, QStringLiteral("ip address flush"));
    }
    // With no addresses given, flush takes only static routes on the adapter and skips the lookup
    // of its index.
    co_await flush({});
}

PolicyFolder::PolicyFolder(QString root) : m_root(std::move(root)) {}

std::optional<QString> PolicyFolder::catchAllNRPT() const
{
    // The order decides: "service" goes before "group", and files go by name within each. The
    // first catch-all rule ends the search. A file that cannot be opened is passed over.
    for (const char *key : {"service", "group"}) {
        QDir dir(QDir(m_root).filePath(QString::fromLatin1(key)));
        const auto files = dir.entryInfoList({QStringLiteral("*.rule")}, QDir::Files | QDir::NoSymLinks, QDir::Name);
        for (const QFileInfo &fi : files) {
            QFile f(fi.filePath());
            if (!f.open(QIODevice::ReadOnly))
                continue;
            bool catchAll = false;
            QString servers;
            for (const QByteArray &raw : f.readAll().split('\n')) {
                const QString line = QString::fromUtf8(raw).trimmed();
                const qsizetype eq = line.indexOf(QLatin1Char('='));
                if (eq < 0)
                    continue;
                const QString k = line.left(eq).trimmed();
                const QString v = line.mid(eq + 1).trimmed();
                if (k == QStringLiteral("Name") && v == QStringLiteral("."))
                    catchAll = true;
                else if (k == QStringLiteral("GenericDNSServers"))
                    servers = v;
            }
            // Checked after the whole file is read, so "Name=." may stand before or after the
            // servers line. A catch-all without servers gives an empty text, not none, and later
            // rules are still not looked at.
            if (catchAll)
                return servers;
        }
    }
    return std::nullopt;
}

QStringList PolicyFolder::systemDNS() const
{
    const auto text = catchAllNRPT();
    if (!text)
        return {};
    QStringList out;
    static const QRegularExpression sep(QStringLiteral("[;, ]"));
    for (const QString &field : text->split(sep, Qt::SkipEmptyParts))
        if (auto ip = canonicalIp(field))
            out << *ip;
    return out;
}

} // namespace lumaris::helper::adapter
