#pragma once
// Child processes of the helper: OpenVPN (which must die with the helper, so
// a tunnel never outlives the service that controls it) and the short system
// tools of the adapter layer (`ip`), always with an argument list, never
// through a shell.

#include "tunnel/config.h"

#include <QCoro/QCoroTask>
#include <QProcess>
#include <QString>
#include <QStringList>

#include <memory>

namespace lumaris::helper::process {

// A started program: the tunnel manager's Process over QProcess.
class ExecProcess final : public tunnel::Process {
public:
    // The output sink, when set, gets what is left of the output before the
    // end is reported.
    explicit ExecProcess(std::unique_ptr<QProcess> process, tunnel::OutputSink output = {});
    ~ExecProcess() override;
    void kill() override;
    SharedFuture<void> finished() const override { return m_finished.future(); }
    qint64 pid() const override { return m_pid; }

private:
    std::unique_ptr<QProcess> m_process;
    Promise<void> m_finished;
    qint64 m_pid = 0;
};

// The tunnel manager's Launcher: starts the program in its own folder with
// standard input on the null device and its output and error merged into
// the sink (on the null device without one); the child gets SIGKILL when the
// helper ends. A start failure raises.
QCoro::Task<std::shared_ptr<tunnel::Process>> launchOpenVPN(const QString &program, const QStringList &args,
                                                            tunnel::OutputSink output);

// Runs a program to its end with output captured. Raises when it cannot be
// started, ends by a signal or exits with a non-zero code: "<error>: <output>".
QCoro::Task<QString> runHidden(const QString &program, const QStringList &args);

} // namespace lumaris::helper::process
