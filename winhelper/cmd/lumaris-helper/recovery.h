#pragma once
// What a helper that ended without cleaning up (a crash, kill -9, a power
// cut) left behind: the tunnel's DNS still set where the system resolves
// names, and its profile copies in the run folder. Put back and removed at
// start, before the helper serves, and logged.

#include "adapter/system_dns.h"
#include "helperlog/structured_log.h"

#include <QCoro/QCoroTask>

namespace lumaris::helper::cmd {

QCoro::Task<> recoverAfterUncleanEnd(const QString &runDir, adapter::SystemDNS &dns, const StructuredLog &log);

} // namespace lumaris::helper::cmd
