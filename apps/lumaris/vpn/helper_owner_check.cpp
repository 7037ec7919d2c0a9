#include "helper_owner_check.h"

#include <lumaris_base/socket_owner.h>
#include <lumaris_build_settings.h>

#include <QDir>

#include <algorithm>

#include <unistd.h>

namespace lumaris::app {

namespace {

constexpr quint32 kRootUid = 0;

bool allowedUid(const HelperOwnerPolicy &policy, quint32 uid)
{
    return std::find(policy.uids.begin(), policy.uids.end(), uid) != policy.uids.end();
}

} // namespace

HelperOwnerPolicy HelperOwnerPolicy::forMode(AppMode mode)
{
    if (mode == AppMode::release)
        return {QString::fromUtf8(LUMARIS_HELPER_PROGRAM_PATH), {kRootUid}};
    return {std::nullopt, {static_cast<quint32>(::geteuid()), kRootUid}};
}

std::optional<QString> checkHelperOwner(const HelperOwnerPolicy &policy, const QAbstractSocket &connection)
{
    const auto listeners = listeningSockets({connection.peerAddress(), connection.peerPort()});
    if (listeners.empty())
        return QStringLiteral("no listener found for %1:%2")
            .arg(connection.peerAddress().toString())
            .arg(connection.peerPort());
    // Several listeners can share the port (SO_REUSEPORT): the kernel may hand
    // us to any of them, so every one has to pass.
    for (const ListeningSocket &listener : listeners) {
        if (!allowedUid(policy, listener.uid))
            return QStringLiteral("listener owned by uid %1").arg(listener.uid);
        if (listener.owners.empty()) {
            // An unprivileged app cannot see into root's processes; a socket
            // that root created is then as far as the check can go, and only
            // root could have made it.
            if (listener.uid == kRootUid && ::geteuid() != kRootUid)
                continue;
            return QStringLiteral("listening process not found");
        }
        for (const qint64 pid : listener.owners) {
            const auto uid = processUid(pid);
            if (!uid || !allowedUid(policy, *uid))
                return QStringLiteral("pid %1 runs as uid %2")
                    .arg(pid)
                    .arg(uid ? QString::number(*uid) : QStringLiteral("?"));
            if (!policy.program)
                continue;
            const auto image = processImagePath(pid);
            if (!image || QDir::cleanPath(*image) != QDir::cleanPath(*policy.program))
                return QStringLiteral("pid %1 (%2) is not the Lumaris helper")
                    .arg(pid)
                    .arg(image.value_or(QStringLiteral("?")));
        }
    }
    return std::nullopt;
}

} // namespace lumaris::app
