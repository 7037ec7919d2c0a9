#pragma once
// What the kill switch and the two guards share: the firewall, how programs
// are recognised, the system DNS policy, and the tunnel adapter's name
// (found afresh at every engage, so a missing adapter is an error there).

#include "firewall/firewall.h"
#include "firewall/program_marks.h"
#include "tunnel/config.h"

#include <QCoro/QCoroTask>
#include <QHostAddress>

#include <functional>
#include <memory>

namespace lumaris::helper::cmd {

struct FirewallContext {
    std::shared_ptr<firewall::Firewall> firewall;
    std::shared_ptr<firewall::ProgramResolver> programs;
    // The resolvers of the system DNS policy, in order.
    std::function<QList<QHostAddress>()> policyServers;
    // The tunnel adapter's name; raises "adapter \"Lumaris\" not found".
    std::function<QCoro::Task<QString>()> tunnel;
};

// The policy servers as the app is told them: IPv4 dotted, IPv6 compressed
// in lower case, in order.
QStringList addrStrings(const QList<QHostAddress> &servers);

// The permitted programs' marks, in order and without repeats; a program
// that cannot be let through safely is left out, one that cannot be
// resolved too, with its error text added to `permits.unresolved`. The
// programs that are let through go to `permits.permitted`.
QList<firewall::ProgramMark> programMarks(firewall::ProgramResolver &programs, const QStringList &permitted,
                                          tunnel::ProgramPermits &permits);

} // namespace lumaris::helper::cmd
