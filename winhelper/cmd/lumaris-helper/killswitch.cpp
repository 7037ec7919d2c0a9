/*
 * Turns the tunnel manager's requests into firewall filters. Engaging gathers the tunnel name, DNS
 * servers and program marks into one plan before enabling it, so a failed tunnel lookup leaves the
 * filters as they were.
 */
#include "killswitch.h"

namespace lumaris::helper::cmd {

QStringList addrStrings(const QList<QHostAddress> &servers)
{
    QStringList out;
    for (const QHostAddress &s : servers) {
        bool v4 = false;
        const quint32 ip = s.toIPv4Address(&v4);
        out << (v4 ? QHostAddress(ip).toString() : s.toString().toLower());
    }
    return out;
}

// A program that raises is noted in `permits` and the rest go on; one that resolves to no mark
// lands in neither list. Programs sharing a mark add it once, but each path is reported.
QList<firewall::ProgramMark> programMarks(firewall::ProgramResolver &programs, const QStringList &permitted,
                                          tunnel::ProgramPermits &permits)
{
    QList<firewall::ProgramMark> marks;
    for (const QString &path : permitted) {
        try {
            if (auto mark = programs.resolve(path)) {
                if (!marks.contains(*mark))
                    marks << *mark;
                permits.permitted << path;
            }
        } catch (const std::exception &e) {
            permits.unresolved << describeError(e);
        }
    }
    return marks;
}

// `context` is moved from, so m_filters reads m_ctx, which must stay declared before it.
FirewallKillSwitch::FirewallKillSwitch(FirewallContext context) : m_ctx(std::move(context)), m_filters(*m_ctx.firewall) {}

QCoro::Task<tunnel::ProgramPermits> FirewallKillSwitch::engage(const QStringList &permittedPrograms, bool allowLAN)
{
    firewall::KillSwitchPlan plan;
    plan.tunnel = co_await m_ctx.tunnel();
    plan.policyServers = m_ctx.policyServers();
    plan.allowLAN = allowLAN;
    tunnel::ProgramPermits permits;
    plan.programs = programMarks(*m_ctx.programs, permittedPrograms, permits);
    m_filters.enable(plan);
    co_return permits;
}

QCoro::Task<> FirewallKillSwitch::release()
{
    m_filters.disable();
    co_return;
}

// Leaves the tunnel, servers and marks of the last engage as they are.
QCoro::Task<> FirewallKillSwitch::setAllowLAN(bool allow)
{
    m_filters.setAllowLAN(allow);
    co_return;
}

} // namespace lumaris::helper::cmd
