#pragma once
// One app per user. The first start listens on a local socket in the user's
// runtime folder; a later start hands its arguments over as one JSON line
// and ends without a window and without touching the helper, and the first
// raises its window and handles the link. A lock file keeps two starts at
// the same moment from both becoming the first.
//
// The claim is made before the application object exists (plain POSIX), so
// that a second start builds nothing; the first one's server is a
// QLocalServer once the event loop runs.

#include <lumaris_base/time.h>

#include <QObject>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>

class QLocalServer;
class QLocalSocket;

namespace lumaris::app {

struct InstanceClaim;

struct InstanceOptions {
    static constexpr Duration kLockWait = std::chrono::seconds(10);
    static constexpr Duration kAnswerWait = std::chrono::seconds(5);
    static constexpr qint64 kMaxMessageBytes = 64 * 1024;

    // Where the socket and the lock live; none: "<user's runtime folder>/lumaris".
    std::optional<QString> folder;
    Duration lockWait = kLockWait;
    Duration answerWait = kAnswerWait;
};

// The first start's side: the server that takes the arguments of later
// starts. Arguments that arrive before a handler is set wait for it.
class InstanceGuard : public QObject {
    Q_OBJECT
public:
    using Handler = std::function<void(const QStringList &arguments)>;

    ~InstanceGuard() override;

    // Listens on the socket and lets the lock go. Needs the application
    // object. False (with a warning on "app.links") when it cannot listen:
    // the app then runs alone without taking hand-overs.
    bool listen();
    void setHandler(Handler handler);
    const QString &socketPath() const { return m_socketPath; }
    bool listening() const;

private:
    friend InstanceClaim claimInstance(const QStringList &, InstanceOptions);
    InstanceGuard(QString socketPath, int lockFd, InstanceOptions options);

    void onConnection();
    void readMessage(QLocalSocket *socket);
    void deliver(const QStringList &arguments);
    void releaseLock();

    QString m_socketPath;
    int m_lockFd;
    InstanceOptions m_options;
    std::unique_ptr<QLocalServer> m_server;
    Handler m_handler;
    QList<QStringList> m_waiting;
};

struct InstanceClaim {
    enum class Outcome {
        first,      // this start is the app; `guard` is set
        handedOver, // a running app took the arguments: end with code 0
        noAnswer,   // a running app did not confirm them: end with code 1
        alone,      // no guard can be had here: run without one
    };
    Outcome outcome = Outcome::alone;
    // What happened, for the console and the log.
    QString detail;
    std::unique_ptr<InstanceGuard> guard;
};

// "<runtime folder>/lumaris", made for its owner only; raises FileSystemError
// when the runtime folder is missing or the folder is not the user's own.
QString instanceFolder(std::optional<QString> folder = std::nullopt);

// Claims this user's one app: hands `arguments` to a running app, or becomes
// the first (holding the lock until InstanceGuard::listen).
InstanceClaim claimInstance(const QStringList &arguments, InstanceOptions options = {});

// The message a later start sends: {"args": [...]} and a line feed.
QByteArray handOverMessage(const QStringList &arguments);

} // namespace lumaris::app
