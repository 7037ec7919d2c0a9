#pragma once
// Fakes of the tunnel manager's collaborators for unit tests: an OpenVPN
// stand-in that attaches to the manager's management port from this process
// and is driven line by line by the test, and recording fakes of the kill
// switch, guards, adapter DNS and route flusher.

#include "tunnel/config.h"

#include <lumaris_base/async.h>

#include <QPointer>
#include <QStringList>
#include <QTcpSocket>

#include <memory>
#include <vector>

namespace lumaris::helper::fakes {

class FakeOpenVPN;

// One launched "OpenVPN": connects to the management port (unless told not
// to), records the commands it receives, answers "signal SIGTERM" by exiting
// with code 0 unless it is set to ignore it, and prints what the test makes
// it print to the launcher's output sink.
class FakeOpenVPNProcess final : public tunnel::Process {
public:
    FakeOpenVPNProcess(QStringList args, bool attach, bool ignoreSigterm, std::optional<int> exitAtOnce,
                       tunnel::OutputSink output = {});
    ~FakeOpenVPNProcess() override;
    void kill() override;
    SharedFuture<void> finished() const override { return m_finished.future(); }
    qint64 pid() const override;

    // Ends the process with the exit code (0: a clean end).
    void exit(int code);
    // Sends a management line (with "\n").
    void sendLine(const QByteArray &line);
    void sendRaw(const QByteArray &bytes);
    // Writes to the program's output, as OpenVPN's log lines go there.
    void print(const QByteArray &bytes);
    bool attached() const;
    // Commands received so far, in order.
    const QStringList &commands() const { return m_commands; }
    const QStringList &args() const { return m_args; }
    int killCount() const { return m_kills; }

private:
    void onReadable();

    QStringList m_args;
    bool m_ignoreSigterm;
    tunnel::OutputSink m_output;
    std::unique_ptr<QTcpSocket> m_socket;
    QByteArray m_buffer;
    QStringList m_commands;
    Promise<void> m_finished;
    int m_kills = 0;
};

// The launcher: hands out FakeOpenVPNProcess objects and keeps them for the
// test. Its options apply to the next launches.
class FakeOpenVPN {
public:
    tunnel::Launcher launcher();
    FakeOpenVPNProcess *last() const { return m_launched.empty() ? nullptr : m_launched.back().get(); }
    int launches() const { return int(m_launched.size()); }
    // Who else holds the last launched process: the session that runs it,
    // and nobody once that session has ended.
    long lastHeldElsewhere() const { return m_launched.empty() ? 0 : m_launched.back().use_count() - 1; }

    bool attach = true;
    bool ignoreSigterm = false;
    std::optional<int> exitAtOnce; // ends right after the launch with this code
    bool failLaunch = false;

private:
    std::vector<std::shared_ptr<FakeOpenVPNProcess>> m_launched;
};

class FakeKillSwitch final : public tunnel::KillSwitch {
public:
    bool active() const override { return m_active; }
    QCoro::Task<tunnel::ProgramPermits> engage(const QStringList &permitted, bool allowLAN) override;
    QCoro::Task<> release() override;
    QCoro::Task<> setAllowLAN(bool allow) override;

    bool m_active = false;
    int engages = 0;
    int releases = 0;
    QStringList lastPermitted;
    bool lastAllowLAN = false;
    bool failEngage = false;
    bool failRelease = false;
    QStringList unresolved; // what engage reports it could not permit
    QStringList refused;    // programs it leaves out without an error
};

class FakeDNSGuard final : public tunnel::DNSGuard {
public:
    QCoro::Task<QStringList> engage() override;
    QCoro::Task<> release() override;
    int engages = 0;
    int releases = 0;
    QStringList resolvers;
};

class FakeIPv6Guard final : public tunnel::IPv6Guard {
public:
    QCoro::Task<tunnel::ProgramPermits> engage(const QStringList &permitted) override;
    QCoro::Task<> release() override;
    int engages = 0;
    int releases = 0;
    QStringList unresolved;
    QStringList refused;
};

class FakeDNSSetter final : public tunnel::DNSSetter {
public:
    QCoro::Task<> set(const tunnel::TunnelDNS &dns) override;
    QCoro::Task<> clear() override;
    QList<QStringList> sets; // the servers of each set
    QList<tunnel::TunnelDNS> settings;
    int clears = 0;
    bool failSet = false;
    // While set, every set waits for it (a resolver that does not answer).
    std::optional<Promise<void>> stall;
};

class FakeRouteFlusher final : public tunnel::RouteFlusher {
public:
    QCoro::Task<> noteExistingRoutes() override;
    QCoro::Task<> flush(const QStringList &ips) override;
    QCoro::Task<> clearAdapter() override;
    QList<QStringList> flushes;
    int notes = 0;
    int clears = 0;
};

} // namespace lumaris::helper::fakes
