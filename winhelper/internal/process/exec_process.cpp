/*
 * Starts child programs through QProcess and reports their end through futures. launchOpenVPN and
 * runHidden both set up a QProcess and wait in started(); the first then hands the running process
 * to an ExecProcess, the second waits for the exit itself and returns the output. endOf turns an
 * exit into an exception for both. The waits are completed by queued signals, so the thread's
 * event loop has to run.
 */
#include "exec_process.h"

#include <QFileInfo>

#include <csignal>
#include <cstring>
#include <sys/prctl.h>
#include <unistd.h>

namespace lumaris::helper::process {

namespace {

// The setting survives exec. The kernel ties it to the thread that forked, so that thread must
// live as long as the child should.
void dieWithParent()
{
    // Runs in the child between fork and exec: only async-signal-safe calls.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
}

// A signal not listed uses its abbreviation, so SIGHUP gives "signal: HUP"; one without a name
// gives its number.
QString signalText(int sig)
{
    const char *name = ::sigabbrev_np(sig);
    switch (sig) {
    case SIGKILL: return QStringLiteral("signal: killed");
    case SIGTERM: return QStringLiteral("signal: terminated");
    case SIGINT: return QStringLiteral("signal: interrupt");
    case SIGSEGV: return QStringLiteral("signal: segmentation fault");
    case SIGABRT: return QStringLiteral("signal: aborted");
    default: return QStringLiteral("signal: ") + (name ? QString::fromLatin1(name) : QString::number(sig));
    }
}

// The crash check comes first because exitCode() then holds the signal number: a SIGKILL would
// otherwise read as exit code 9. Null means a normal exit with code 0.
std::exception_ptr endOf(const QProcess &p)
{
    if (p.exitStatus() == QProcess::CrashExit)
        return std::make_exception_ptr(Error(signalText(p.exitCode())));
    if (p.exitCode() != 0)
        return std::make_exception_ptr(tunnel::ExitError(p.exitCode()));
    return nullptr;
}

// Every wait on a QProcess resumes from the event loop (queued), never
// inside the QProcess's own signal: the resumed coroutine may destroy the
// QProcess, and control would return into it.
QCoro::Task<> started(QProcess &p)
{
    Promise<void> ready;
    // Lives in the coroutine frame, so both connections end with this wait and the reference to p
    // is not used afterwards.
    auto context = std::make_unique<QObject>();
    QObject::connect(&p, &QProcess::started, context.get(), [ready]() mutable { ready.trySetValue(); }, Qt::QueuedConnection);
    QObject::connect(&p, &QProcess::errorOccurred, context.get(), [ready, &p](QProcess::ProcessError err) mutable {
        // Other errors, such as a crash, also arrive here but do not mean that the start failed.
        if (err == QProcess::FailedToStart)
            ready.trySetError(Error(QStringLiteral("exec: ") + p.errorString()));
    }, Qt::QueuedConnection);
    p.start();
    co_await ready.future();
}

} // namespace

// Expects a process that has already been started, since the pid is read once here and QProcess
// drops it when the program ends.
ExecProcess::ExecProcess(std::unique_ptr<QProcess> process, tunnel::OutputSink output) : m_process(std::move(process))
{
    m_pid = m_process->processId();
    Promise<void> finished = m_finished;
    QProcess *p = m_process.get();
    QObject::connect(p, &QProcess::finished, p, [finished, p, output]() mutable {
        // Whoever waits for the end may close what the output goes to.
        if (output) {
            if (const QByteArray rest = p->readAllStandardOutput(); !rest.isEmpty())
                output(rest);
        }
        if (auto e = endOf(*p))
            finished.trySetException(e);
        else
            finished.trySetValue();
    }, Qt::QueuedConnection);
    // A program may end before the connection above is made; its finished signal is then gone and
    // waiters would hang. Even exit code 0 is reported as an error in this case.
    if (m_process->state() == QProcess::NotRunning)
        m_finished.trySetException(endOf(*p) ? endOf(*p) : std::make_exception_ptr(Error(QStringLiteral("process not running"))));
}

ExecProcess::~ExecProcess()
{
    // Blocks for up to one second so that the killed child can be reaped before the QProcess goes.
    if (m_process && m_process->state() != QProcess::NotRunning) {
        m_process->kill();
        m_process->waitForFinished(1000);
    }
}

// Does not wait: the end arrives through finished(), as "signal: killed".
void ExecProcess::kill()
{
    if (m_process->state() != QProcess::NotRunning)
        m_process->kill();
}

QCoro::Task<std::shared_ptr<tunnel::Process>> launchOpenVPN(const QString &program, const QStringList &args,
                                                            tunnel::OutputSink output)
{
    auto p = std::make_unique<QProcess>();
    p->setProgram(program);
    p->setArguments(args);
    p->setWorkingDirectory(QFileInfo(program).absolutePath());
    p->setStandardInputFile(QProcess::nullDevice());
    if (output) {
        p->setProcessChannelMode(QProcess::MergedChannels);
        // The lambda needs a plain pointer because p is moved into the ExecProcess below; the
        // QProcess itself stays at the same address.
        QProcess *raw = p.get();
        QObject::connect(raw, &QProcess::readyReadStandardOutput, raw,
                         [raw, output]() { output(raw->readAllStandardOutput()); });
    } else {
        // Without a sink nobody reads the pipes, and QProcess would buffer the output in memory.
        p->setStandardOutputFile(QProcess::nullDevice());
        p->setStandardErrorFile(QProcess::nullDevice());
    }
    p->setChildProcessModifier(&dieWithParent);
    co_await started(*p);
    co_return std::make_shared<ExecProcess>(std::move(p), std::move(output));
}

QCoro::Task<QString> runHidden(const QString &program, const QStringList &args)
{
    QProcess p;
    p.setProgram(program);
    p.setArguments(args);
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.setStandardInputFile(QProcess::nullDevice());
    p.setChildProcessModifier(&dieWithParent);
    Promise<void> done;
    // Connected before the start, so a tool that exits at once is still noticed: the promise keeps
    // the result until it is awaited.
    QObject::connect(&p, &QProcess::finished, &p, [done]() mutable { done.trySetValue(); }, Qt::QueuedConnection);
    co_await started(p);
    co_await done.future();
    const QString output = QString::fromUtf8(p.readAll()).trimmed();
    if (auto e = endOf(p))
        throw Error(describeError(e) + QStringLiteral(": ") + output);
    co_return output;
}

} // namespace lumaris::helper::process
