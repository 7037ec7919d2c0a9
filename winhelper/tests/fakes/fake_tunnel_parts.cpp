/*
 * Stands in for OpenVPN and the tunnel manager's collaborators in unit tests. The launcher creates
 * a FakeOpenVPNProcess, which connects to the management port named in its arguments, records
 * newline-ended commands and ends through kill or exit, whichever completes m_finished first. The
 * other fakes record calls and arguments and return or throw what the test has set in their public
 * fields. Their coroutines finish without suspending, except a stalled FakeDNSSetter::set.
 */
#include "fake_tunnel_parts.h"

#include <lumaris_base/errors.h>

#include <unistd.h>

namespace lumaris::helper::fakes {

FakeOpenVPNProcess::FakeOpenVPNProcess(QStringList args, bool attach, bool ignoreSigterm, std::optional<int> exitAtOnce,
                                       tunnel::OutputSink output)
    : m_args(std::move(args)), m_ignoreSigterm(ignoreSigterm), m_output(std::move(output))
{
    // m_finished completes before the launcher returns the process, and no socket is opened even
    // when attach is set.
    if (exitAtOnce) {
        exit(*exitAtOnce);
        return;
    }
    // Host and port follow the flag: with it at index 4, they are read from 5 and 6. If they are
    // missing, the process stays running with a null m_socket, hence the null checks elsewhere.
    const qsizetype i = m_args.indexOf(QStringLiteral("--management"));
    if (!attach || i < 0 || i + 2 >= m_args.size())
        return;
    m_socket = std::make_unique<QTcpSocket>();
    QObject::connect(m_socket.get(), &QTcpSocket::readyRead, m_socket.get(), [this]() { onReadable(); });
    // Returns before the connection is up; attached() turns true later, once the event loop has
    // run.
    m_socket->connectToHost(m_args[i + 1], quint16(m_args[i + 2].toUInt()));
}

FakeOpenVPNProcess::~FakeOpenVPNProcess() = default;

qint64 FakeOpenVPNProcess::pid() const { return ::getpid(); }

void FakeOpenVPNProcess::kill()
{
    // Counted before the completion check, so a kill that comes after the end still shows in
    // killCount().
    ++m_kills;
    if (m_finished.isCompleted())
        return;
    if (m_socket)
        m_socket->abort();
    // A plain Error carries no exit code, so exitCodeOf reports -1, whereas exit(3) gives 3.
    m_finished.trySetError(Error(QStringLiteral("signal: killed")));
}

void FakeOpenVPNProcess::exit(int code)
{
    if (m_finished.isCompleted())
        return;
    // Unlike abort() in kill, this lets bytes already written go out first, so the SIGTERM answer
    // still reaches the manager.
    if (m_socket)
        m_socket->disconnectFromHost();
    if (code == 0)
        m_finished.trySetValue();
    else
        m_finished.trySetError(tunnel::ExitError(code));
}

void FakeOpenVPNProcess::sendLine(const QByteArray &line) { sendRaw(line + "\n"); }

void FakeOpenVPNProcess::sendRaw(const QByteArray &bytes)
{
    if (m_socket)
        m_socket->write(bytes);
}

void FakeOpenVPNProcess::print(const QByteArray &bytes)
{
    if (m_output && !m_finished.isCompleted())
        m_output(bytes);
}

bool FakeOpenVPNProcess::attached() const { return m_socket && m_socket->state() == QAbstractSocket::ConnectedState; }

void FakeOpenVPNProcess::onReadable()
{
    // A read may stop in the middle of a line; the unfinished tail waits in m_buffer for the next
    // one.
    m_buffer += m_socket->readAll();
    qsizetype nl;
    while ((nl = m_buffer.indexOf('\n')) >= 0) {
        const QString cmd = QString::fromUtf8(m_buffer.left(nl));
        m_buffer.remove(0, nl + 1);
        m_commands << cmd;
        if (cmd == QStringLiteral("signal SIGTERM") && !m_ignoreSigterm) {
            // Answer first, as OpenVPN does, then end a moment later.
            m_socket->write("SUCCESS: signal SIGTERM thrown\n");
            exit(0);
        }
    }
}

tunnel::Launcher FakeOpenVPN::launcher()
{
    return [this](const QString &, const QStringList &args,
                  tunnel::OutputSink output) -> QCoro::Task<std::shared_ptr<tunnel::Process>> {
        // The inner lambda captures nothing: its parameters are copied or moved into the coroutine
        // frame, while captures would live in a lambda object that can be gone before the task
        // ends. self stays a raw pointer, so the FakeOpenVPN must outlive its launcher's use.
        return [](FakeOpenVPN *self, QStringList args,
                  tunnel::OutputSink output) -> QCoro::Task<std::shared_ptr<tunnel::Process>> {
            // The throw is stored in the task and surfaces when it is awaited; launches() does not
            // grow.
            if (self->failLaunch)
                throw Error(QStringLiteral("fork/exec: no such file"));
            auto p = std::make_shared<FakeOpenVPNProcess>(args, self->attach, self->ignoreSigterm, self->exitAtOnce,
                                                          std::move(output));
            // This shared reference keeps last() valid after the session has let go, and is the
            // one lastHeldElsewhere() subtracts.
            self->m_launched.push_back(p);
            co_return p;
        }(this, args, std::move(output));
    };
}

namespace {

// Asked for a and b with b refused, it permits a and says nothing of b; unresolved is passed on
// whatever was asked.
tunnel::ProgramPermits permitsOf(const QStringList &asked, const QStringList &refused, const QStringList &unresolved)
{
    tunnel::ProgramPermits permits;
    for (const QString &p : asked)
        if (!refused.contains(p))
            permits.permitted << p;
    permits.unresolved = unresolved;
    return permits;
}

} // namespace

QCoro::Task<tunnel::ProgramPermits> FakeKillSwitch::engage(const QStringList &permitted, bool allowLAN)
{
    // Recorded before the failure check, so a refused engage still counts and shows its arguments,
    // while m_active keeps its earlier value.
    ++engages;
    lastPermitted = permitted;
    lastAllowLAN = allowLAN;
    if (failEngage)
        throw Error(QStringLiteral("filters refused"));
    m_active = true;
    co_return permitsOf(permitted, refused, unresolved);
}

QCoro::Task<> FakeKillSwitch::release()
{
    ++releases;
    // A failed release leaves m_active as it was, so an engaged switch still reports active.
    if (failRelease)
        throw Error(QStringLiteral("filters stay"));
    m_active = false;
    co_return;
}

QCoro::Task<> FakeKillSwitch::setAllowLAN(bool allow)
{
    lastAllowLAN = allow;
    co_return;
}

QCoro::Task<QStringList> FakeDNSGuard::engage()
{
    ++engages;
    co_return resolvers;
}

QCoro::Task<> FakeDNSGuard::release()
{
    ++releases;
    co_return;
}

QCoro::Task<tunnel::ProgramPermits> FakeIPv6Guard::engage(const QStringList &permitted)
{
    ++engages;
    co_return permitsOf(permitted, refused, unresolved);
}

QCoro::Task<> FakeIPv6Guard::release()
{
    ++releases;
    co_return;
}

QCoro::Task<> FakeDNSSetter::set(const tunnel::TunnelDNS &dns)
{
    // A stalled set has recorded nothing yet. failSet is read after the wait, so a test can still
    // change the outcome while the call hangs.
    if (stall)
        co_await stall->future();
    if (failSet)
        throw Error(QStringLiteral("resolver file refused"));
    sets << dns.servers;
    settings << dns;
    co_return;
}

QCoro::Task<> FakeDNSSetter::clear()
{
    ++clears;
    co_return;
}

QCoro::Task<> FakeRouteFlusher::noteExistingRoutes()
{
    ++notes;
    co_return;
}

QCoro::Task<> FakeRouteFlusher::clearAdapter()
{
    ++clears;
    co_return;
}

QCoro::Task<> FakeRouteFlusher::flush(const QStringList &ips)
{
    // Adds one entry per call, even for an empty list, so the size of flushes is the number of
    // calls.
    flushes << ips;
    co_return;
}

} // namespace lumaris::helper::fakes
