#pragma once
// What a helper that ended without cleaning up (a crash, kill -9, a power
// cut) left behind: the tunnel's DNS still set where the system resolves
// names, OpenVPN's routes on the adapter (OpenVPN dies with the helper and
// has no time to remove them; they lead into a tunnel that is no more), and
// its profile copies in the run folder. Put back and removed at start,
// before the helper serves, and logged.

#include "adapter/system_dns.h"
#include "helperlog/structured_log.h"
#include "tunnel/config.h"

#include <QCoro/QCoroTask>

namespace lumaris::helper::cmd {

// `routes` removes the adapter's static routes when flushed with no
// address; `adapter` names the adapter whose routes are listed.
QCoro::Task<> recoverAfterUncleanEnd(const QString &runDir, adapter::SystemDNS &dns, tunnel::RouteFlusher &routes,
                                     const StructuredLog &log, QString adapter = QString::fromLatin1(adapter::kAdapterName));

} // namespace lumaris::helper::cmd
