/*
 * Decides whether this start becomes the user's one running app or passes its arguments to the one
 * already there. claimInstance prepares the folder, takes the file lock and then tries the socket;
 * it returns either a guard that still owns the lock, or the result of sending one JSON line and
 * reading one back. The guard's listen has to follow: it opens the server on the same path and
 * only then frees the lock, so a waiting start finds a listener. Each incoming connection runs
 * from onConnection through readMessage to deliver.
 */
#include "single_instance.h"

#include <lumaris_base/errors.h>
#include <lumaris_base/json.h>
#include <lumaris_base/log.h>

#include <QDir>
#include <QFile>
#include <QLocalServer>
#include <QLocalSocket>
#include <QStandardPaths>
#include <QTimer>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace lumaris::app {
namespace {

const Logger kSingleInstanceLog(QStringLiteral("app.links"));

constexpr auto kLockName = "instance.lock";
constexpr auto kSocketName = "instance.sock";
// Tested before each read of up to 512 bytes, so an answer can grow to at most 4095 + 512 = 4607
// bytes.
constexpr qint64 kMaxAnswerBytes = 4096;

QByteArray encodedPath(const QString &path)
{
    return QFile::encodeName(path);
}

// Closes a descriptor when it goes out of scope.
struct Fd {
    int fd = -1;
    explicit Fd(int f) : fd(f) {}
    ~Fd()
    {
        if (fd >= 0)
            ::close(fd);
    }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    // Passes ownership to the caller, who must close the descriptor; the destructor then sees -1
    // and does nothing.
    int release() { return std::exchange(fd, -1); }
};

// Asks the kernel who is at the other end of the socket, so the answer does not depend on anything
// the peer sends. A failed query counts as another user.
bool peerIsThisUser(int fd)
{
    ucred cred{};
    socklen_t size = sizeof cred;
    return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &size) == 0 && cred.uid == ::geteuid();
}

// Takes the lock, waiting at most `wait`: true when it is ours.
bool takeLock(int fd, Duration wait)
{
    const auto deadline = std::chrono::steady_clock::now() + wait;
    // A blocking flock has no time limit, so the lock is polled every 20 ms. The first try comes
    // before the deadline check, so even a wait of zero takes a free lock.
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno != EWOULDBLOCK && errno != EINTR)
            return false;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// Only "nobody" lets the caller become the first app; "failed" comes with a reason in `why`.
enum class Reach { connected, nobody, failed };

// Connects to the socket of a running app.
Reach connectTo(const QString &socketPath, Fd &socket, QString &why)
{
    const QByteArray path = encodedPath(socketPath);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The path needs room for its closing zero byte, which the zeroed address supplies. With the
    // 108 bytes Linux gives sun_path, a path of 107 bytes is the longest accepted.
    if (size_t(path.size()) >= sizeof address.sun_path) {
        why = QStringLiteral("socket path too long: ") + socketPath;
        return Reach::failed;
    }
    std::memcpy(address.sun_path, path.constData(), size_t(path.size()));
    socket.fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (socket.fd < 0) {
        why = QString::fromLocal8Bit(std::strerror(errno));
        return Reach::failed;
    }
    if (::connect(socket.fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0)
        return Reach::connected;
    // No socket, or one that nobody listens on any more: an app that ended.
    if (errno == ENOENT || errno == ECONNREFUSED)
        return Reach::nobody;
    why = QString::fromLocal8Bit(std::strerror(errno));
    return Reach::failed;
}

// send may take only part of the data, so the loop goes on from what was sent. MSG_NOSIGNAL turns
// a peer that has closed into an error return; without it SIGPIPE would end the process.
bool sendAll(int fd, const QByteArray &data)
{
    qsizetype sent = 0;
    while (sent < data.size()) {
        const ssize_t n = ::send(fd, data.constData() + sent, size_t(data.size() - sent), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        sent += n;
    }
    return true;
}

// The running app's one-line answer, or none when it gives none in time.
std::optional<QByteArray> readAnswer(int fd, Duration wait)
{
    // One fixed deadline covers the whole answer, so interrupted calls and an answer arriving in
    // pieces do not extend the wait.
    const auto deadline = std::chrono::steady_clock::now() + wait;
    QByteArray answer;
    while (!answer.contains('\n') && answer.size() < kMaxAnswerBytes) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return std::nullopt;
        pollfd p{fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, int(left.count()));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            return std::nullopt;
        char buffer[512];
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR)
            continue;
        // A closed connection or an error ends the loop without a line feed, so the result is none
        // even if some bytes arrived.
        if (n <= 0)
            break;
        answer.append(buffer, n);
    }
    if (!answer.contains('\n'))
        return std::nullopt;
    return answer.left(answer.indexOf('\n'));
}

// The arguments of a hand-over message, or none when it is not one.
std::optional<QStringList> readHandOver(const QByteArray &line)
{
    // All or nothing: a single argument that is not a string rejects the whole message. An empty
    // "args" array is valid and gives an empty list, which is not the same as none.
    try {
        const Json message = parseJson(line);
        if (!message.is_object() || !message.contains("args") || !message["args"].is_array())
            return std::nullopt;
        QStringList arguments;
        for (const Json &argument : message["args"]) {
            if (!argument.is_string())
                return std::nullopt;
            arguments << jsonString(argument);
        }
        return arguments;
    } catch (const std::exception &) {
        return std::nullopt;
    }
}

} // namespace

// The line feed marks the end of the message, which the receiver waits for. One inside an argument
// is escaped by JSON and cannot end the line early.
QByteArray handOverMessage(const QStringList &arguments)
{
    Json args = Json::array();
    for (const QString &argument : arguments)
        args.push_back(argument.toStdString());
    return toJsonBytes(Json{{"args", args}}) + '\n';
}

QString instanceFolder(std::optional<QString> folder)
{
    QString path;
    if (folder) {
        path = *folder;
    } else {
        const QString runtime = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
        if (runtime.isEmpty())
            throw FileSystemError(QStringLiteral("no runtime folder"), {}, ENOENT);
        path = runtime + QStringLiteral("/lumaris");
    }
    const QByteArray native = encodedPath(path);
    // Only the last part of the path is created, so its parent must exist. A folder that is
    // already there is accepted here and has to pass the same checks below as a new one.
    if (::mkdir(native.constData(), 0700) != 0 && errno != EEXIST)
        throw FileSystemError(QStringLiteral("cannot create folder"), path, errno);
    // lstat describes a symbolic link itself, not its target, so a link fails the folder test even
    // when it leads to a folder of this user.
    struct stat info {};
    if (::lstat(native.constData(), &info) != 0)
        throw FileSystemError(QStringLiteral("cannot read folder"), path, errno);
    // Another user's folder (or a link to one) could hand our links to a
    // program of theirs: only our own real folder will do.
    if (!S_ISDIR(info.st_mode) || info.st_uid != ::geteuid())
        throw FileSystemError(QStringLiteral("not a folder of this user"), path, EPERM);
    // Any right for group or others triggers the change: 0755 & 0077 is 0055, so the mode is
    // reset, while 0700 gives 0 and is left alone.
    if ((info.st_mode & 0077) != 0 && ::chmod(native.constData(), 0700) != 0)
        throw FileSystemError(QStringLiteral("cannot restrict folder"), path, errno);
    return path;
}

InstanceClaim claimInstance(const QStringList &arguments, InstanceOptions options)
{
    // The outcome starts as `alone`, so the early returns for a missing folder, an unopened lock
    // file or a failed connection only fill in the detail.
    InstanceClaim claim;
    QString folder;
    try {
        folder = instanceFolder(options.folder);
    } catch (const std::exception &e) {
        claim.detail = QStringLiteral("no single-instance guard: ") + describeError(e);
        return claim;
    }
    const QString lockPath = folder + QLatin1Char('/') + QString::fromLatin1(kLockName);
    const QString socketPath = folder + QLatin1Char('/') + QString::fromLatin1(kSocketName);

    // The lock on this file counts, not its existence, so the file may stay behind. O_CLOEXEC
    // matters because a program started with a copy of the descriptor would keep the lock held.
    Fd lock(::open(encodedPath(lockPath).constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (lock.fd < 0) {
        claim.detail = QStringLiteral("no single-instance guard: cannot open %1: %2")
                           .arg(lockPath, QString::fromLocal8Bit(std::strerror(errno)));
        return claim;
    }
    // Two starts at the same moment: the one that waits finds the other
    // listening once it has the lock.
    if (!takeLock(lock.fd, options.lockWait)) {
        claim.outcome = InstanceClaim::Outcome::noAnswer;
        claim.detail = QStringLiteral("another start of Lumaris holds %1").arg(lockPath);
        return claim;
    }

    Fd socket(-1);
    QString why;
    switch (connectTo(socketPath, socket, why)) {
    case Reach::nobody:
        claim.outcome = InstanceClaim::Outcome::first;
        // The guard takes over the descriptor, so the lock outlives this function. Were it freed
        // here, another start could find nobody listening yet and become first as well.
        claim.guard.reset(new InstanceGuard(socketPath, lock.release(), options));
        return claim;
    case Reach::failed:
        claim.detail = QStringLiteral("no single-instance guard: ") + why;
        return claim;
    case Reach::connected:
        break;
    }
    // Checked before anything is sent, so the arguments never go to another user's program. The
    // lock is freed by its Fd on return.
    if (!peerIsThisUser(socket.fd)) {
        claim.outcome = InstanceClaim::Outcome::noAnswer;
        claim.detail = QStringLiteral("the running app's socket %1 belongs to another user").arg(socketPath);
        return claim;
    }
    const QByteArray message = handOverMessage(arguments);
    // A message over the limit is not sent at all; the wait for an answer is then skipped and the
    // outcome is noAnswer.
    const bool sent = message.size() <= InstanceOptions::kMaxMessageBytes && sendAll(socket.fd, message);
    // The running app has what it needs; a start waiting for the lock may go on.
    ::close(lock.release());
    const std::optional<QByteArray> answer = sent ? readAnswer(socket.fd, options.answerWait) : std::nullopt;
    bool taken = false;
    // Only a JSON object whose "ok" is true counts as taken. No answer, unreadable JSON or a
    // missing "ok" leaves `taken` false.
    if (answer) {
        try {
            const Json reply = parseJson(*answer);
            taken = reply.is_object() && reply.value("ok", false) == true;
        } catch (const std::exception &) {
        }
    }
    claim.outcome = taken ? InstanceClaim::Outcome::handedOver : InstanceClaim::Outcome::noAnswer;
    claim.detail = taken ? QStringLiteral("Lumaris is already running; handed it %1 argument(s)").arg(arguments.size())
                         : QStringLiteral("Lumaris is already running but did not take the arguments");
    return claim;
}

InstanceGuard::InstanceGuard(QString socketPath, int lockFd, InstanceOptions options)
    : m_socketPath(std::move(socketPath)), m_lockFd(lockFd), m_options(options)
{
}

InstanceGuard::~InstanceGuard()
{
    if (m_server)
        m_server->close();
    releaseLock();
}

// Closing the descriptor frees the lock. The exchange leaves -1 behind, so the destructor may call
// this again after listen.
void InstanceGuard::releaseLock()
{
    if (m_lockFd >= 0)
        ::close(std::exchange(m_lockFd, -1));
}

bool InstanceGuard::listening() const
{
    return m_server && m_server->isListening();
}

bool InstanceGuard::listen()
{
    m_server = std::make_unique<QLocalServer>();
    m_server->setSocketOptions(QLocalServer::UserAccessOption);
    // We hold the lock and nothing answered on the socket: whatever is left
    // of it belongs to an app that ended.
    QLocalServer::removeServer(m_socketPath);
    const bool ok = m_server->listen(m_socketPath);
    if (ok)
        connect(m_server.get(), &QLocalServer::newConnection, this, &InstanceGuard::onConnection);
    else
        kSingleInstanceLog.warning(QStringLiteral("single-instance guard not listening on %1: %2")
                         .arg(m_socketPath, m_server->errorString()));
    // Freed on failure too; otherwise later starts would wait out their full lockWait and end with
    // noAnswer.
    releaseLock();
    return ok;
}

// The queue is emptied before delivery. If the new handler is itself empty, deliver puts the
// arguments back in the same order.
void InstanceGuard::setHandler(Handler handler)
{
    m_handler = std::move(handler);
    const QList<QStringList> waiting = std::exchange(m_waiting, {});
    for (const QStringList &arguments : waiting)
        deliver(arguments);
}

void InstanceGuard::onConnection()
{
    while (QLocalSocket *socket = m_server->nextPendingConnection()) {
        // A pending socket belongs to the server; from here on the guard is its parent.
        socket->setParent(this);
        if (!peerIsThisUser(int(socket->socketDescriptor()))) {
            kSingleInstanceLog.warning(QStringLiteral("a hand-over from another user was refused"));
            socket->abort();
            // The disconnected signal is not connected yet at this point, so the refused socket
            // has to be deleted explicitly.
            socket->deleteLater();
            continue;
        }
        connect(socket, &QLocalSocket::readyRead, this, [this, socket] { readMessage(socket); });
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        // A start that connects and then says nothing is not waited for.
        QTimer::singleShot(std::chrono::duration_cast<std::chrono::milliseconds>(m_options.answerWait), socket,
                           [socket] { socket->abort(); });
        // The message may have arrived before readyRead was connected, so the first read is made
        // by hand.
        readMessage(socket);
    }
}

// Runs again on each readyRead until a full line is there. Without a line feed, up to 65536 bytes
// are kept waiting; more than that ends the connection.
void InstanceGuard::readMessage(QLocalSocket *socket)
{
    if (!socket->canReadLine()) {
        if (socket->bytesAvailable() > InstanceOptions::kMaxMessageBytes) {
            kSingleInstanceLog.warning(QStringLiteral("a hand-over message was too long; ignored"));
            socket->abort();
        }
        return;
    }
    const QByteArray line = socket->readLine(InstanceOptions::kMaxMessageBytes + 1).trimmed();
    const std::optional<QStringList> arguments = readHandOver(line);
    // The reply goes out before the handler runs, so a slow handler does not hold up the other
    // start. "ok" therefore means that the message was understood, not that its link was handled.
    socket->write(arguments ? QByteArrayLiteral("{\"ok\":true}\n") : QByteArrayLiteral("{\"ok\":false}\n"));
    socket->flush();
    socket->disconnectFromServer();
    if (!arguments) {
        kSingleInstanceLog.warning(QStringLiteral("a hand-over message could not be read; ignored"));
        return;
    }
    kSingleInstanceLog.info(QStringLiteral("another start handed over %1 argument(s)").arg(arguments->size()));
    deliver(*arguments);
}

void InstanceGuard::deliver(const QStringList &arguments)
{
    if (m_handler)
        m_handler(arguments);
    else
        m_waiting << arguments;
}

} // namespace lumaris::app
