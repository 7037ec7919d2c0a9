#pragma once
// The server's diagnosis source: the system DNS policy with its owner, and
// the other VPN adapters that are up. It never fails: what cannot be read
// is left out.

#include "adapter/tun_adapter.h"
#include "proto/event.h"

#include <QCoro/QCoroTask>

namespace lumaris::helper::cmd {

QCoro::Task<proto::Diagnosis> diagnose(adapter::PolicyFolder policy,
                                       QString ipProgram = QString::fromLatin1(adapter::kIpProgram));

} // namespace lumaris::helper::cmd
