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

QList<firewall::ProgramMark> programMarks(firewall::ProgramResolver &programs, const QStringList &permitted,
                                          QStringList &unresolved)
{
    QList<firewall::ProgramMark> marks;
    for (const QString &path : permitted) {
        try {
            if (auto mark = programs.resolve(path); mark && !marks.contains(*mark))
                marks << *mark;
        } catch (const std::exception &e) {
            unresolved << describeError(e);
        }
    }
    return marks;
}

FirewallKillSwitch::FirewallKillSwitch(FirewallContext context) : m_ctx(std::move(context)), m_filters(*m_ctx.firewall) {}

QCoro::Task<QStringList> FirewallKillSwitch::engage(const QStringList &permittedPrograms, bool allowLAN)
{
    firewall::KillSwitchPlan plan;
    plan.tunnel = co_await m_ctx.tunnel();
    plan.policyServers = m_ctx.policyServers();
    plan.allowLAN = allowLAN;
    QStringList unresolved;
    plan.programs = programMarks(*m_ctx.programs, permittedPrograms, unresolved);
    m_filters.enable(plan);
    co_return unresolved;
}

QCoro::Task<> FirewallKillSwitch::release()
{
    m_filters.disable();
    co_return;
}

QCoro::Task<> FirewallKillSwitch::setAllowLAN(bool allow)
{
    m_filters.setAllowLAN(allow);
    co_return;
}

} // namespace lumaris::helper::cmd
