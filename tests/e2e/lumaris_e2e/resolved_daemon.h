#pragma once
// systemd-resolved for tests, never installed: installing Debian's package
// would repoint this machine's /etc/resolv.conf. The package is fetched with
// `apt-get download` and unpacked with `dpkg-deb -x` into a folder of the
// build, once; the daemon then runs inside a test's network namespace, in a
// mount namespace of its own (a tmpfs on /run/systemd, a systemd-resolve
// user in copies of /etc/passwd and /etc/group), on a private system bus
// that the test's own dbus-daemon serves.
//
// The daemon starts without resolver settings of its own: no fallback
// servers, no LLMNR or mDNS, no cache, so that every lookup goes where the
// link settings send it and the test can count it there.

#include "netns_world.h"

#include <QProcess>
#include <QProcessEnvironment>
#include <QString>

#include <memory>

namespace lumaris::helper::e2e {

// The folder the package is unpacked into (below the build folder).
QString resolvedRoot();
// Fetches and unpacks the package when it is not there yet. Empty when the
// daemon and resolvectl are there; else why not (offline, no apt-get...).
QString fetchResolved();

// A dbus-daemon of the test's own with the system bus's type and an
// allow-all policy, on a socket in a folder every user can reach (the
// daemon drops to its own user before it connects), and with a user
// database that knows that user (the bus looks up every client's user and
// leaves unanswered one it cannot find).
class PrivateSystemBus {
public:
    PrivateSystemBus();
    ~PrivateSystemBus();
    PrivateSystemBus(const PrivateSystemBus &) = delete;
    PrivateSystemBus &operator=(const PrivateSystemBus &) = delete;

    bool ok() const { return m_error.isEmpty(); }
    const QString &error() const { return m_error; }
    // "unix:path=...", for DBUS_SYSTEM_BUS_ADDRESS.
    QString address() const;
    // A folder that lives as long as the bus, readable by every user.
    const QString &folder() const { return m_folder; }
    // The test's environment with this bus as the system bus.
    QProcessEnvironment environment() const;
    // Stops the bus daemon where it stands (SIGSTOP): connections are taken
    // into its backlog and never answered, as with a bus daemon that hangs;
    // and lets it go on (SIGCONT).
    void pause(bool paused);
    // Copies of /etc/passwd and /etc/group with a systemd-resolve user, which
    // the bus and the daemon both see.
    QString passwdFile() const;
    QString groupFile() const;

private:
    QString m_folder;
    std::unique_ptr<QProcess> m_daemon;
    QString m_error;
};

class ResolvedDaemon {
public:
    // Starts the daemon in `ns` on `bus`; fetchResolved() must have succeeded.
    ResolvedDaemon(NetnsWorld &world, const QString &ns, const PrivateSystemBus &bus);
    ~ResolvedDaemon();
    ResolvedDaemon(const ResolvedDaemon &) = delete;
    ResolvedDaemon &operator=(const ResolvedDaemon &) = delete;

    // Waits until the daemon has its name on the bus. False, with the
    // reason in error(), when it ended or did not get there.
    bool waitReady(int timeoutMs = 15000);
    const QString &error() const { return m_error; }
    QString log() const;
    // Stops the daemon (its link settings go with it).
    void stop();
    // Stops it where it stands (SIGSTOP), holding its name on the bus: a
    // resolver that does not answer; and lets it go on (SIGCONT).
    void pause(bool paused);

    // resolvectl in the namespace, on the bus. The event loop keeps running
    // meanwhile, so that DNS responders of this process answer.
    Ran resolvectl(const QStringList &args, int timeoutMs = 15000);

private:
    NetnsWorld &m_world;
    QString m_ns;
    QProcessEnvironment m_env;
    QString m_folder;
    QProcess *m_process = nullptr;
    mutable QByteArray m_log;
    QString m_error;
};

// Runs a program to its end inside a namespace with that environment, the
// event loop running meanwhile.
Ran runPumping(const QString &ns, const QString &program, const QStringList &args, const QProcessEnvironment &env,
               int timeoutMs = 15000);

} // namespace lumaris::helper::e2e
