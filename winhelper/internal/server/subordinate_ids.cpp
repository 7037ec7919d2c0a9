#include "subordinate_ids.h"

#include <QFile>

#include <algorithm>
#include <limits>
#include <pwd.h>
#include <sys/stat.h>

namespace lumaris::helper::server {

namespace {

// The file is the administrator's; more than this is not a list of users.
constexpr qint64 kMaxSubordinateFileBytes = 4 * 1024 * 1024;
constexpr size_t kOwnerBuffer = 16384;

std::optional<uid_t> ownerIdOf(const QByteArray &user)
{
    bool number = false;
    const quint64 id = user.toULongLong(&number);
    if (number)
        return id <= quint64(std::numeric_limits<uid_t>::max() - 1) ? std::optional<uid_t>(uid_t(id)) : std::nullopt;
    passwd pw{};
    passwd *found = nullptr;
    std::vector<char> buffer(kOwnerBuffer);
    if (::getpwnam_r(user.constData(), &pw, buffer.data(), buffer.size(), &found) != 0 || !found)
        return std::nullopt;
    return pw.pw_uid;
}

} // namespace

SubordinateIds::SubordinateIds(QString file) : m_file(std::move(file)) {}

void SubordinateIds::reloadIfChanged()
{
    struct stat st{};
    Stamp stamp;
    if (::stat(QFile::encodeName(m_file).constData(), &st) == 0)
        stamp = {quint64(st.st_dev), quint64(st.st_ino), qint64(st.st_size),
                 qint64(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec,
                 qint64(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec};
    if (m_stamp && *m_stamp == stamp)
        return;
    m_stamp = stamp;
    m_ranges.clear();
    QFile f(m_file);
    if (stamp.size < 0 || stamp.size > kMaxSubordinateFileBytes || !f.open(QIODevice::ReadOnly))
        return;
    // Lines that do not read as a range are passed over, as the tools that
    // map the ranges do.
    for (const QByteArray &raw : f.readAll().split('\n')) {
        const QList<QByteArray> fields = raw.trimmed().split(':');
        if (fields.size() != 3 || fields[0].isEmpty() || fields[0].startsWith('#'))
            continue;
        bool okFirst = false, okCount = false;
        const quint64 first = fields[1].toULongLong(&okFirst);
        const quint64 count = fields[2].toULongLong(&okCount);
        if (!okFirst || !okCount || count == 0 || first > std::numeric_limits<uid_t>::max())
            continue;
        if (const auto owner = ownerIdOf(fields[0]))
            m_ranges.push_back({first, first + count, *owner});
    }
    std::sort(m_ranges.begin(), m_ranges.end(), [](const Range &a, const Range &b) { return a.first < b.first; });
}

std::optional<uid_t> SubordinateIds::ownerOf(uid_t uid)
{
    reloadIfChanged();
    // The last range that starts at or below the id; ranges may overlap, so
    // the ones before it are asked too while they can still hold it.
    auto it = std::upper_bound(m_ranges.begin(), m_ranges.end(), quint64(uid),
                               [](quint64 id, const Range &r) { return id < r.first; });
    while (it != m_ranges.begin()) {
        --it;
        if (quint64(uid) < it->end)
            return it->owner;
    }
    return std::nullopt;
}

} // namespace lumaris::helper::server
