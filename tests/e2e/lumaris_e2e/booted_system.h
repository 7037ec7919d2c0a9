#pragma once
// A Debian system booted with systemd-nspawn for the tests of the installed
// package: a copy of a prepared root (packaging/tests/booted_root.sh), booted
// in a network namespace of the test's world, with CAP_NET_ADMIN, and driven
// from outside with nsenter (the host may run no systemd, so machinectl
// cannot reach it). The destructor stops what the test started (the nspawn
// process it keeps: SIGTERM, then SIGKILL after 30 s) and removes the copy.

#include "netns_world.h"

#include <QProcess>
#include <QString>
#include <QStringList>

#include <memory>

namespace lumaris::helper::e2e {

// Runs a program to its end (at most `timeoutMs`) with `input` on its
// standard input, running the event loop meanwhile: the world's services in
// this process keep answering.
Ran runWhileServing(const QString &program, const QStringList &args, const QByteArray &input = {},
                    int timeoutMs = 60000);

class BootedSystem {
public:
    // `folder` receives the root and the console's log; `netns` names the
    // network namespace to boot in (ip netns).
    BootedSystem(QString nspawn, QString rootTarball, QString folder, QString netns);
    ~BootedSystem();
    BootedSystem(const BootedSystem &) = delete;
    BootedSystem &operator=(const BootedSystem &) = delete;

    // Unpacks the root and boots it; empty when systemd says it runs, else
    // why not (with the console's last lines).
    QString boot(int limitMs = 90000);

    // A path of the booted system, as seen from here.
    QString path(const QString &inside) const { return m_root + inside; }

    // Runs a command inside, as root (or as `user` with their groups), with
    // a bare environment (PATH, and `env` as "NAME=value").
    Ran run(const QStringList &command, int timeoutMs = 60000, const QString &user = {}, const QStringList &env = {},
            const QByteArray &input = {}) const;
    // Starts a command inside that runs on (its output to `log`); it is
    // ended with the system, or earlier by killing its pid inside.
    std::unique_ptr<QProcess> start(const QStringList &command, const QString &user, const QStringList &env,
                                    const QString &log) const;

    qint64 initPid() const { return m_init; }
    QString console() const;

private:
    QStringList enter(const QString &user, const QStringList &env, const QStringList &command) const;

    QString m_nspawn;
    QString m_tarball;
    QString m_folder;
    QString m_root;
    QString m_netns;
    QString m_machine;
    std::unique_ptr<QProcess> m_process; // systemd-nspawn
    qint64 m_pid = 0;
    qint64 m_init = 0; // the booted system's init, as this machine sees it
};

} // namespace lumaris::helper::e2e
