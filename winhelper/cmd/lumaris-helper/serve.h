#pragma once
// Assembles and runs the helper: log, locked run folder, app authoriser,
// tunnel manager with the Linux collaborators, and the loopback server.

#include "firewall/firewall.h"
#include "helperlog/structured_log.h"
#include "options.h"

#include <QCoro/QCoroTask>

#include <functional>

namespace lumaris::helper::cmd {

// Runs until the listener fails or `onListening`'s stop function is called.
// `onListening` receives the stop function once the helper listens: it closes
// the listener and stops the current tunnel session (not asked for).
// Removes the helper's firewall tables, also those an earlier run left, and
// logs which (and which it could not remove).
void sweepFirewall(firewall::Firewall &fw, const StructuredLog &log);

QCoro::Task<> serve(Options options, std::function<void(std::function<QCoro::Task<>()>)> onListening = {});

} // namespace lumaris::helper::cmd
