/*
 * Decides whether a connection may drive the helper by tracing its TCP socket to a user and then
 * to the processes that hold it. allow() runs the checks and reports a refusal by throwing
 * PeerRefusal. It suspends while the holders are looked up: connections queue in m_waiting,
 * lookUp() answers the whole batch, and checkProcess() then judges each holder. The user checks
 * before and after that wait share the answers remembered by admission(). No lock guards this
 * state, so everything has to run on the thread whose event loop fires the timer.
 */
#include "process_authorizer.h"

#include <lumaris_base/socket_owner.h>

#include <QTimer>

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

namespace lumaris::helper::server {

namespace {

using namespace std::chrono_literals;

// How long a user's admission is remembered.
constexpr Duration kAdmissionMemory = 5s;
// Past this many remembered users, those whose time is up are forgotten: a
// user with many subordinate ids must not make the helper grow.
constexpr qsizetype kAdmissionsKept = 1024;
// Room for the strings of one user or group record. A record that does not fit makes the lookup
// fail, which counts as not found.
constexpr size_t kUserBuffer = 16384;
// A user in more groups than this fails the list lookup and is admitted only if the wanted group
// is their primary one.
constexpr int kMaxGroups = 1024;

struct UserRecord {
    QString name;
    gid_t group = 0;
};

std::optional<UserRecord> userRecord(uid_t uid)
{
    passwd pw{};
    passwd *found = nullptr;
    std::vector<char> buffer(kUserBuffer);
    // A uid without an entry is no error to getpwuid_r: it returns 0 and leaves found null, so
    // both are tested.
    if (::getpwuid_r(uid, &pw, buffer.data(), buffer.size(), &found) != 0 || !found)
        return std::nullopt;
    // The name is copied here because pw.pw_name points into the buffer, which ends with this
    // function.
    return UserRecord{QString::fromLocal8Bit(pw.pw_name), pw.pw_gid};
}

std::optional<gid_t> groupId(const QString &name)
{
    group gr{};
    group *found = nullptr;
    std::vector<char> buffer(kUserBuffer);
    const QByteArray n = name.toLocal8Bit();
    if (n.isEmpty() || ::getgrnam_r(n.constData(), &gr, buffer.data(), buffer.size(), &found) != 0 || !found)
        return std::nullopt;
    return gr.gr_gid;
}

// The user's groups as the user database gives them (the primary one and
// every group that lists the user), not those of any process of theirs: a
// user added to the group need not log in again.
bool isMember(const UserRecord &user, gid_t wanted)
{
    if (user.group == wanted)
        return true;
    std::vector<gid_t> groups(kMaxGroups);
    int count = kMaxGroups;
    const QByteArray name = user.name.toLocal8Bit();
    // count goes in as the capacity and comes back as the number of groups filled in; only that
    // many entries are searched below.
    if (::getgrouplist(name.constData(), user.group, groups.data(), &count) < 0)
        return false;
    return std::find(groups.begin(), groups.begin() + count, wanted) != groups.begin() + count;
}

} // namespace

// The clock is read from m_opt, not from the moved-from parameter; this relies on m_opt being
// declared before m_clock.
ProcessAuthorizer::ProcessAuthorizer(Options options)
    : m_opt(std::move(options)),
      m_clock(m_opt.clock ? *m_opt.clock : systemClock()),
      m_context(std::make_unique<QObject>()),
      m_ownUserNamespace(ownUserNamespace())
{
}

ProcessAuthorizer::~ProcessAuthorizer()
{
    // Fails the lookups still queued, so that no allow() is left waiting for a timer that goes
    // away with m_context.
    for (auto &w : std::exchange(m_waiting, {}))
        w.holders.trySetError(Error(QStringLiteral("the helper is shutting down")));
}

bool ProcessAuthorizer::groupExists() const { return groupId(m_opt.group).has_value(); }

void ProcessAuthorizer::lookUp()
{
    // Taking the whole queue leaves it empty, so the next connection to arrive is again the first
    // and schedules a new pass.
    auto waiting = std::exchange(m_waiting, {});
    std::vector<quint64> inodes;
    for (const auto &w : waiting)
        inodes.push_back(w.inode);
    ++m_lookups;
    const auto holders = lumaris::inodeHolders(inodes);
    // Answers are matched by position: holders[i] belongs to inodes[i], and so to waiting[i].
    for (size_t i = 0; i < waiting.size(); ++i)
        waiting[i].holders.trySetValue(holders[i]);
}

// The reference points into m_admissions and may dangle after the next call, which can insert or
// remove entries; use it at once or copy from it.
const ProcessAuthorizer::Admission &ProcessAuthorizer::admission(uid_t uid)
{
    const MonotonicTime now = m_clock.monotonicNow();
    auto it = m_admissions.find(uid);
    // Refusals are remembered as well as admissions. An answer given at 100 s serves until just
    // before 105 s, so a change of group membership can take that long to show.
    if (it != m_admissions.end() && now < it->until)
        return *it;
    if (m_admissions.size() >= kAdmissionsKept)
        m_admissions.removeIf([now](QHash<uid_t, Admission>::iterator entry) { return now >= entry->until; });
    Admission a;
    a.until = now + kAdmissionMemory;
    const auto user = userRecord(uid);
    a.name = user ? user->name : QString();
    // Root passes without a user record or an existing group. Any other uid needs both, so a
    // missing group admits root alone.
    if (uid == 0) {
        a.admitted = true;
    } else if (user) {
        const auto group = groupId(m_opt.group);
        a.admitted = group && isMember(*user, *group);
    }
    return *m_admissions.insert(uid, a);
}

QString ProcessAuthorizer::userText(uid_t uid)
{
    const QString name = admission(uid).name;
    return name.isEmpty() ? QStringLiteral("uid %1").arg(uid) : QStringLiteral("%1 (uid %2)").arg(name).arg(uid);
}

// Returning normally means the process passed; every failure throws, and an answer that cannot be
// read counts as a failure.
void ProcessAuthorizer::checkProcess(const PeerProcess &process, quint64 inode, uid_t socketUser, const QString &image)
{
    const qint64 pid = process.pid();
    // Asked through the handle of the process that holds the socket: its pid
    // cannot have gone to another process meanwhile.
    if (!process.holdsSocket(inode))
        throw PeerRefusal(QStringLiteral("pid %1: the process no longer holds the connection").arg(pid), socketUser);
    const auto ns = process.userNamespace();
    if (!ns || !m_ownUserNamespace || *ns != *m_ownUserNamespace)
        throw PeerRefusal(QStringLiteral("pid %1 (%2) is in another user namespace").arg(pid).arg(image), socketUser);
    const auto users = process.users();
    if (!users)
        throw PeerRefusal(QStringLiteral("pid %1: process users unreadable").arg(pid), socketUser);
    // Both ids must pass: a set-uid root program started by uid 1000 has the ids 1000 and 0, and
    // is refused unless 1000 is admitted too. The refusal carries the failing uid, not the
    // socket's user.
    for (const uid_t uid : {users->first, users->second}) {
        if (!admission(uid).admitted)
            throw PeerRefusal(QStringLiteral("pid %1 (%2): user %3 is not root and not in the group %4")
                                  .arg(pid)
                                  .arg(image, userText(uid), m_opt.group),
                              uid);
    }
    const auto running = process.image();
    if (!running)
        throw PeerRefusal(QStringLiteral("pid %1: process image unreadable").arg(pid), socketUser);
    QStringList problems;
    for (const QString &app : m_opt.apps) {
        const InstalledApp installed = installedApp(app);
        // One matching path is enough. Problems with the other paths matter only for the refusal
        // text, when none matches.
        if (installed.identity && *installed.identity == *running)
            return;
        if (!installed.identity)
            problems << installed.problem;
    }
    QString text = QStringLiteral("pid %1 (%2) is not the Lumaris app").arg(pid).arg(image);
    if (!problems.isEmpty())
        text += QStringLiteral(" (the installed app is not root's alone: %1)").arg(problems.join(QStringLiteral("; ")));
    throw PeerRefusal(text, socketUser);
}

QCoro::Task<AppPeer> ProcessAuthorizer::allow(const AppSocket &connection)
{
    // 1.
    const QHostAddress peer = connection.peerAddress();
    if (peer.isNull() || !peer.isLoopback() || connection.localAddress().isNull())
        throw PeerRefusal(QStringLiteral("not a loopback TCP peer"));

    // 2-3. The user behind the socket, before anything costs.
    const auto socket = lumaris::peerSocket({connection.localAddress(), connection.localPort()},
                                            {peer, connection.peerPort()});
    if (!socket)
        throw PeerRefusal(QStringLiteral("connection not found in the TCP table"));
    const uid_t socketUser = socket->uid;
    if (!m_opt.dev && !admission(socketUser).admitted)
        throw PeerRefusal(QStringLiteral("user %1 is not root and not in the group %2").arg(userText(socketUser), m_opt.group),
                          socketUser);

    // 4. Who holds it.
    Waiting w{socket->inode, {}};
    // The future is taken before w is moved into the queue, as w must not be used afterwards.
    const auto holders = w.holders.future();
    m_waiting.push_back(std::move(w));
    // Only the first in the queue starts the timer. Three connections queued before it fires share
    // one pass, and m_lookups rises by one.
    if (m_waiting.size() == 1)
        QTimer::singleShot(0, m_context.get(), [this]() { lookUp(); });
    const std::vector<qint64> pids = co_await holders;
    if (pids.empty())
        throw PeerRefusal(QStringLiteral("connection not found among the processes' sockets"), socketUser);

    // 5. A socket shared by several processes is only as trusted as the
    // least trusted of them.
    QString image;
    // The first holder that fails refuses the whole connection.
    for (const qint64 pid : pids) {
        const PeerProcess process(pid);
        const auto path = process.imagePath();
        if (!process.found() || !path)
            throw PeerRefusal(QStringLiteral("pid %1: process image unreadable").arg(pid), socketUser);
        if (!m_opt.dev)
            checkProcess(process, socket->inode, socketUser, *path);
        // With several holders, the path of the first one listed is reported as the app's image.
        if (image.isEmpty())
            image = *path;
    }
    co_return AppPeer{image, quint32(socketUser)};
}

} // namespace lumaris::helper::server
