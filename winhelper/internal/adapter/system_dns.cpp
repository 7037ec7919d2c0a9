#include "system_dns.h"

#include "rundir/secure_dir.h"

#include <lumaris_base/errors.h>
#include <lumaris_base/log.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFileSystemWatcher>
#include <QTimer>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace lumaris::helper::adapter {

namespace {

const Logger kSystemDnsLog(QStringLiteral("helper.dns"));

// Every name goes to the tunnel link: the root domain, routing only, which
// resolvectl shows as "~." (the "~" is its mark for routing only; on the bus
// it is the flag, and a "~" in the name would be taken as a label).
const LinkDomain kEveryName{QStringLiteral("."), true};

// resolved's stub listens on these; a resolver file naming one sends every
// program's lookups to resolved.
const QStringList kStubAddresses{QStringLiteral("127.0.0.53"), QStringLiteral("127.0.0.54")};
const QString kResolvedFolder = QStringLiteral("/run/systemd/resolve/");
constexpr int kSetAgainAttempts = 3;
constexpr Duration kSetAgainPause = std::chrono::milliseconds(300);

QByteArray readSmallFile(const QString &path, int flags = O_NOFOLLOW)
{
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC | flags);
    if (fd < 0)
        return {};
    QByteArray out(64 * 1024, Qt::Uninitialized);
    const ssize_t n = ::read(fd, out.data(), out.size());
    ::close(fd);
    return n > 0 ? out.left(int(n)) : QByteArray();
}

bool namesStub(const QByteArray &text)
{
    for (const QByteArray &raw : text.split('\n')) {
        const QList<QByteArray> f = raw.simplified().split(' ');
        if (f.size() >= 2 && f[0] == "nameserver" && kStubAddresses.contains(QString::fromLatin1(f[1])))
            return true;
    }
    return false;
}

tunnel::TunnelDNS capped(tunnel::TunnelDNS dns, int servers)
{
    dns.servers = dns.servers.mid(0, servers);
    return dns;
}

} // namespace

ResolverFile classifyResolverFile(const QString &path)
{
    struct stat st{};
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0)
        return {};
    if (S_ISLNK(st.st_mode)) {
        char buffer[4096];
        const ssize_t n = ::readlink(QFile::encodeName(path).constData(), buffer, sizeof buffer - 1);
        QString target = n > 0 ? QFile::decodeName(QByteArray(buffer, int(n))) : QString();
        if (!target.isEmpty() && !target.startsWith(QLatin1Char('/')))
            target = QDir::cleanPath(QFileInfo(path).absolutePath() + QLatin1Char('/') + target);
        // resolved's folder holds its stub file and its list of the uplinks'
        // servers, which it writes itself from its links: both are its own.
        const bool stub = target.startsWith(kResolvedFolder) || namesStub(readSmallFile(path, 0));
        return {stub ? ResolverFile::Kind::resolvedStub : ResolverFile::Kind::otherLink, target};
    }
    return {namesStub(readSmallFile(path)) ? ResolverFile::Kind::resolvedStub : ResolverFile::Kind::plain, {}};
}

SystemDNS::SystemDNS(std::shared_ptr<ResolvedLinks> resolved, QString resolvConf, QString runDir, QString adapter,
                     std::shared_ptr<StructuredLog> log)
    : m_resolved(std::move(resolved)), m_resolvConf(resolvConf),
      m_file(std::move(resolvConf), QDir(runDir).filePath(QString::fromLatin1(kSavedResolvConf))),
      m_runDir(std::move(runDir)), m_adapter(std::move(adapter)), m_log(log ? std::move(log) : StructuredLog::discard())
{
}

SystemDNS::~SystemDNS()
{
    *m_alive = false;
    unfollow();
}

std::optional<int> SystemDNS::savedLink() const
{
    bool ok = false;
    const int index = readSmallFile(QDir(m_runDir).filePath(QString::fromLatin1(kResolvedLinkState))).trimmed().toInt(&ok);
    return ok && index > 0 ? std::optional<int>(index) : std::nullopt;
}

QCoro::Task<> SystemDNS::set(const tunnel::TunnelDNS &dns)
{
    auto lock = co_await m_mu.lock();
    co_await setLocked(dns);
}

QCoro::Task<> SystemDNS::setLocked(tunnel::TunnelDNS dns)
{
    const ResolverFile file = classifyResolverFile(m_resolvConf);
    switch (file.kind) {
    case ResolverFile::Kind::resolvedStub: {
        if (!m_resolved || !co_await m_resolved->present())
            throw Error(QStringLiteral("the resolver file is systemd-resolved's stub, and systemd-resolved is not on the system bus"));
        const int index = co_await adapterIndex(m_adapter);
        // A resolver file of an earlier setting is put back first.
        if (m_file.hasSavedCopy()) {
            try {
                m_file.putBack();
            } catch (const std::exception &) {
            }
        }
        if (dns.servers.size() > kMaxResolvedServers)
            m_log->warn(QStringLiteral("tunnel DNS servers left out"), {{QStringLiteral("servers"), dns.servers.mid(kMaxResolvedServers)}});
        dns = capped(std::move(dns), kMaxResolvedServers);
        co_await setOnResolved(index, dns);
        m_applied = dns;
        follow(Mode::resolved);
        co_return;
    }
    case ResolverFile::Kind::otherLink:
        throw Error(QStringLiteral("the resolver file is a link to %1, another program's: not written").arg(file.target));
    case ResolverFile::Kind::missing:
    case ResolverFile::Kind::plain:
        break;
    }
    // A plain file is what the C library reads, even while resolved runs
    // beside it: resolved's own links would not be asked.
    co_await revertResolvedIfNoted();
    if (dns.servers.size() > kMaxResolvConfServers)
        m_log->warn(QStringLiteral("tunnel DNS servers left out"), {{QStringLiteral("servers"), dns.servers.mid(kMaxResolvConfServers)}});
    dns = capped(std::move(dns), kMaxResolvConfServers);
    co_await m_file.set(dns);
    m_applied = dns;
    follow(Mode::file);
}

QCoro::Task<> SystemDNS::setOnResolved(int index, const tunnel::TunnelDNS &dns)
{
    // Noted before anything is set, so that a crash halfway is put back too.
    const QString state = QDir(m_runDir).filePath(QString::fromLatin1(kResolvedLinkState));
    if (savedLink() != index) {
        removeFile(state);
        writeNewFile(state, QByteArray::number(index) + '\n');
    }
    QList<LinkDomain> domains{kEveryName};
    for (const QString &d : dns.domains)
        domains << LinkDomain{d, false};
    std::exception_ptr failure;
    try {
        co_await m_resolved->setLinkDNS(index, dns.servers);
        co_await m_resolved->setLinkDomains(index, domains);
        co_await m_resolved->setLinkDefaultRoute(index, true);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure)
        co_return;
    // Half a setting is worse than none: names would go to the uplink's
    // resolver as if the tunnel had none, or to servers without the route.
    try {
        co_await m_resolved->revertLink(index);
        removeFile(state);
    } catch (...) {
    }
    std::rethrow_exception(failure);
}

QCoro::Task<QString> SystemDNS::revertSavedLink(int index)
{
    std::optional<int> current;
    try {
        current = co_await adapterIndex(m_adapter);
    } catch (const std::exception &) {
    }
    QString done;
    if (current == index) {
        co_await m_resolved->revertLink(index);
        done = QStringLiteral("systemd-resolved settings of link %1 reverted").arg(index);
    } else {
        done = QStringLiteral("link %1 is gone, and its systemd-resolved settings with it").arg(index);
    }
    removeFile(QDir(m_runDir).filePath(QString::fromLatin1(kResolvedLinkState)));
    co_return done;
}

QCoro::Task<> SystemDNS::revertResolvedIfNoted()
{
    // A note whose resolved is not on the bus stays: resolved keeps link
    // settings across its own restarts, and the next clear or start acts on it.
    if (const auto index = savedLink(); index && m_resolved && co_await m_resolved->present())
        co_await revertSavedLink(*index);
}

QCoro::Task<> SystemDNS::clear()
{
    auto lock = co_await m_mu.lock();
    co_await clearLocked();
}

QCoro::Task<> SystemDNS::clearLocked()
{
    unfollow();
    m_applied.reset();
    m_mode = Mode::none;
    co_await revertResolvedIfNoted();
    if (m_file.hasSavedCopy()) {
        if (const QString done = m_file.putBack(); done.startsWith(QStringLiteral("resolver file changed")))
            m_log->info(QStringLiteral("resolver file left as the system wrote it"), {{QStringLiteral("file"), m_resolvConf}});
    }
}

QCoro::Task<QStringList> SystemDNS::recover()
{
    auto lock = co_await m_mu.lock();
    QStringList found;
    if (const auto index = savedLink()) {
        if (m_resolved && co_await m_resolved->present())
            found << co_await revertSavedLink(*index);
        else
            found << QStringLiteral("systemd-resolved settings of link %1 left: systemd-resolved is not on the system bus").arg(*index);
    }
    if (m_file.hasSavedCopy())
        found << m_file.putBack();
    co_return found;
}

// ---- following the desktop while a setting is in place

void SystemDNS::follow(Mode mode)
{
    if (m_mode == mode && (mode != Mode::file || m_watcher))
        return;
    unfollow();
    m_mode = mode;
    std::weak_ptr<bool> alive = m_alive;
    if (mode == Mode::resolved) {
        m_resolved->watchOwner([this, alive](bool present) {
            if (!alive.lock() || !present)
                return;
            spawn(setAgain(QStringLiteral("systemd-resolved restarted")), kSystemDnsLog, QStringLiteral("tunnel DNS set again"));
        });
        return;
    }
    // The file itself, and its folder for a file replaced by a rename.
    m_watcher = std::make_unique<QFileSystemWatcher>();
    m_watcher->addPath(m_resolvConf);
    m_watcher->addPath(QFileInfo(m_resolvConf).absolutePath());
    const auto changed = [this]() { onResolverFileChanged(); };
    QObject::connect(m_watcher.get(), &QFileSystemWatcher::fileChanged, m_watcher.get(), changed);
    QObject::connect(m_watcher.get(), &QFileSystemWatcher::directoryChanged, m_watcher.get(), changed);
}

void SystemDNS::unfollow()
{
    if (m_mode == Mode::resolved && m_resolved)
        m_resolved->unwatchOwner();
    m_watcher.reset();
    m_settle.reset();
}

void SystemDNS::onResolverFileChanged()
{
    // Writers come in bursts (truncate, write, rename): one look once the
    // file has been quiet for a moment, so that no half-written text is
    // taken for the system's.
    if (!m_settle) {
        m_settle = std::make_unique<QTimer>();
        m_settle->setSingleShot(true);
        m_settle->setInterval(kResolverFileSettle);
        QObject::connect(m_settle.get(), &QTimer::timeout, m_settle.get(), [this]() { checkResolverFile(); });
    }
    m_settle->start();
}

void SystemDNS::checkResolverFile()
{
    // A file renamed over the old one is a new file to watch.
    if (m_watcher && !m_watcher->files().contains(m_resolvConf) && QFileInfo::exists(m_resolvConf))
        m_watcher->addPath(m_resolvConf);
    if (m_mode != Mode::file || !m_applied || m_file.holdsOurText())
        return;
    spawn(setAgain(QStringLiteral("the system rewrote the resolver file")), kSystemDnsLog, QStringLiteral("tunnel DNS set again"));
}

QCoro::Task<> SystemDNS::setAgain(QString why)
{
    auto lock = co_await m_mu.lock();
    if (!m_applied)
        co_return;
    const tunnel::TunnelDNS dns = *m_applied;
    std::exception_ptr failure;
    try {
        // The system's newest text is what goes back at the end.
        if (m_mode == Mode::file && classifyResolverFile(m_resolvConf).kind == ResolverFile::Kind::plain)
            m_file.keepSystemText();
    } catch (...) {
        failure = std::current_exception();
    }
    // A resolved that has just taken its name may not know the link yet.
    std::weak_ptr<bool> alive = m_alive;
    for (int attempt = 0; !failure && attempt < kSetAgainAttempts; ++attempt) {
        if (attempt > 0) {
            co_await systemClock().sleep(kSetAgainPause);
            if (!alive.lock() || !m_applied)
                co_return;
        }
        try {
            co_await setLocked(dns);
            break;
        } catch (...) {
            if (attempt + 1 == kSetAgainAttempts)
                failure = std::current_exception();
        }
    }
    if (failure) {
        m_log->error(QStringLiteral("tunnel DNS not set again"), {{QStringLiteral("why"), why}, {QStringLiteral("error"), failure}});
        co_return;
    }
    m_log->info(QStringLiteral("tunnel DNS set again"), {{QStringLiteral("why"), why}, {QStringLiteral("servers"), dns.servers}});
}

} // namespace lumaris::helper::adapter
