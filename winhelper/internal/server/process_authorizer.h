#pragma once
// The authoriser of the installed helper: the peer must be the installed app
// itself, run by root or a member of the app group, in the helper's own user
// namespace.

#include "server/peer_process.h"
#include "server/server.h"

#include <lumaris_base/async.h>
#include <lumaris_base/clock.h>

#include <QHash>
#include <QStringList>

#include <memory>
#include <vector>

namespace lumaris::helper::server {

inline constexpr char kDefaultAppGroup[] = "lumaris";

// Each connection is checked in this order, the cheap checks first, so that
// a flood from another user costs one lookup in the kernel per connection:
//   1. a loopback peer;
//   2. its socket, asked of the kernel by the connection's exact 4-tuple;
//   3. the socket's user: root, or a member of the app group (otherwise any
//      local user could run the real app with a library of their own
//      preloaded and drive the helper through it);
//   4. the processes that hold the socket (one pass over /proc for the
//      connections that got this far in one turn of the event loop);
//   5. each of them: in the helper's user namespace (where a user's own
//      namespace could mount any program over the app's path), run by
//      admitted users only, and running the installed app file itself, by
//      device and inode, not by the path its mount namespace shows.
// In development mode steps 3 and 5 are skipped: any local program may
// connect.
class ProcessAuthorizer final : public Authorizer {
public:
    struct Options {
        QStringList apps;                             // the installed app's paths
        QString group = QString::fromLatin1(kDefaultAppGroup); // whose members may use the helper
        bool dev = false;
        Clock *clock = nullptr; // none: the system clock
    };

    explicit ProcessAuthorizer(Options options);
    ~ProcessAuthorizer() override;
    QCoro::Task<AppPeer> allow(const AppSocket &connection) override;
    // Passes over the processes' descriptors so far.
    int lookups() const { return m_lookups; }

    // Whether the group exists (without it only root may use the helper).
    bool groupExists() const;

private:
    struct Waiting {
        quint64 inode = 0;
        Promise<std::vector<qint64>> holders;
    };
    struct Admission {
        bool admitted = false;
        QString name;
        MonotonicTime until;
    };
    void lookUp();
    // Root or a member of the group (remembered for a few seconds: a flood
    // from one user asks the user database once).
    const Admission &admission(uid_t uid);
    QString userText(uid_t uid);
    void checkProcess(const PeerProcess &process, quint64 inode, uid_t socketUser, const QString &image);

    Options m_opt;
    Clock &m_clock;
    std::vector<Waiting> m_waiting;
    std::unique_ptr<QObject> m_context; // receives the batch's timer; gone with the authoriser
    QHash<uid_t, Admission> m_admissions;
    std::optional<FileIdentity> m_ownUserNamespace;
    int m_lookups = 0;
};

} // namespace lumaris::helper::server
