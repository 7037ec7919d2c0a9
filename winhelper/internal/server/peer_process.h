#pragma once
// What the helper asks of a process at the far end of an app connection,
// through one open handle on its /proc folder: a process that ends while it
// is asked cannot be swapped for a newer one that got its pid, because every
// question goes through the handle of the one that was found. Also the
// checks of the installed app file, which must be root's alone.

#include <QString>

#include <optional>
#include <sys/types.h>

namespace lumaris::helper::server {

// A file as the kernel knows it, whatever name it is reached by.
struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    friend bool operator==(const FileIdentity &, const FileIdentity &) = default;
};

class PeerProcess {
public:
    explicit PeerProcess(qint64 pid);
    ~PeerProcess();
    PeerProcess(const PeerProcess &) = delete;
    PeerProcess &operator=(const PeerProcess &) = delete;

    qint64 pid() const { return m_pid; }
    // The process was there when asked for.
    bool found() const { return m_dir >= 0; }
    // Whether it holds the socket with that inode.
    bool holdsSocket(quint64 inode) const;
    // The text of its program image's path (as its own mount namespace names it).
    std::optional<QString> imagePath() const;
    // The program file it runs, opened through the kernel's own link (which
    // leads to the file itself, whatever is mounted over its path since).
    std::optional<FileIdentity> image() const;
    // Its user namespace.
    std::optional<FileIdentity> userNamespace() const;
    // Its real and effective user ids.
    std::optional<std::pair<uid_t, uid_t>> users() const;

private:
    qint64 m_pid;
    int m_dir = -1;
};

// The user namespace this process runs in.
std::optional<FileIdentity> ownUserNamespace();

// The identity of the installed app file at `path`, or why it cannot be
// trusted: it must be a regular file that root owns and nobody else may
// write, reached through folders (and links) that root owns and nobody else
// may change (a world-writable folder passes only with its sticky bit, which
// keeps others from replacing root's entries).
struct InstalledApp {
    std::optional<FileIdentity> identity;
    QString problem; // when there is no identity
};
InstalledApp installedApp(const QString &path);

} // namespace lumaris::helper::server
