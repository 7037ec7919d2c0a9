#pragma once
// Who may stand behind the helper's port. Anything listening on the loopback
// port receives the profile and the VPN login, so before its first request the
// engine makes sure that the listener is the real service.

#include "core/flavor.h"

#include <QAbstractSocket>
#include <QString>

#include <optional>
#include <vector>

namespace lumaris::app {

struct HelperOwnerPolicy {
    // The program image the listener must run, or none (development builds).
    std::optional<QString> program;
    // The effective users the listener may run as.
    std::vector<quint32> uids;

    // Release: the installed helper (LUMARIS_HELPER_PROGRAM_PATH) running as
    // root. Development: any helper started by this user or by root.
    static HelperOwnerPolicy forMode(AppMode mode);
};

// Checks the processes that listen where `connection` is connected. Gives the
// reason for a refusal, or none when the listener passes.
std::optional<QString> checkHelperOwner(const HelperOwnerPolicy &policy, const QAbstractSocket &connection);

} // namespace lumaris::app
