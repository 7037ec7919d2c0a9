#pragma once
// Who subordinate user ids belong to. Every user may own ranges of ids
// (/etc/subuid: one "<user>:<first id>:<count>" per line, the user by name or
// by number) and map them into a user namespace of her own, where she can
// connect as each of them; to the helper such a peer is still her.

#include <lumaris_base/clock.h>

#include <QString>

#include <optional>
#include <sys/types.h>
#include <vector>

namespace lumaris::helper::server {

inline constexpr char kSubordinateUidFile[] = "/etc/subuid";

class SubordinateIds {
public:
    explicit SubordinateIds(QString file = QString::fromLatin1(kSubordinateUidFile));

    // The user whose range holds `uid`, or none (an id of no range, or one
    // whose owner is not a user of this machine). The file is read again
    // when it has changed.
    std::optional<uid_t> ownerOf(uid_t uid);

private:
    struct Range {
        quint64 first = 0;
        quint64 end = 0; // one past the last id
        uid_t owner = 0;
    };
    void reloadIfChanged();

    QString m_file;
    std::vector<Range> m_ranges; // by first id
    struct Stamp {
        quint64 device = 0, inode = 0;
        qint64 size = -1, modified = 0, changed = 0;
        bool operator==(const Stamp &) const = default;
    };
    std::optional<Stamp> m_stamp;
};

} // namespace lumaris::helper::server
