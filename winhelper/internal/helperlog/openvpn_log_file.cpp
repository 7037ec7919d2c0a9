/*
 * Turns output that arrives in chunks into filtered lines in a file. write() cuts at line ends and
 * keeps the unfinished rest in m_pending, append() filters and writes one piece, and finish()
 * writes the rest. A negative m_fd means closed, by finish() or by a failed write, and later calls
 * then do nothing.
 */
#include "openvpn_log_file.h"

#include "common/helper_error.h"
#include "rundir/secure_dir.h"

#include <cerrno>
#include <unistd.h>

namespace lumaris::helper {

OpenVPNLogFile::OpenVPNLogFile(const QString &path, Filter filter, std::shared_ptr<StructuredLog> log)
    : m_path(path), m_fd(openAppendFile(path)), m_filter(std::move(filter)),
      m_log(log ? std::move(log) : StructuredLog::discard())
{
}

OpenVPNLogFile::~OpenVPNLogFile() { finish(); }

void OpenVPNLogFile::write(QByteArrayView output)
{
    if (m_fd < 0)
        return;
    QByteArray data = std::exchange(m_pending, {});
    data.append(output);
    qsizetype from = 0;
    // m_fd is tested each round because append() closes it on failure. "ab" followed by "c\nd"
    // writes "abc" and leaves "d" pending.
    for (qsizetype nl; m_fd >= 0 && (nl = data.indexOf('\n', from)) >= 0; from = nl + 1)
        append(data.sliced(from, nl - from));
    // 70000 bytes without a line end give one piece of 65536, with a line end added, and leave
    // 4464 pending.
    for (; m_fd >= 0 && data.size() - from > kMaxLine; from += kMaxLine)
        append(data.sliced(from, kMaxLine));
    if (m_fd >= 0)
        m_pending = data.sliced(from);
}

void OpenVPNLogFile::finish()
{
    if (m_fd < 0)
        return;
    if (!m_pending.isEmpty())
        append(std::exchange(m_pending, {}));
    if (m_fd >= 0)
        ::close(std::exchange(m_fd, -1));
}

void OpenVPNLogFile::append(QByteArray line)
{
    if (m_fd < 0)
        return;
    const QByteArray out = (m_filter ? m_filter(std::move(line)) : std::move(line)) + '\n';
    qsizetype done = 0;
    while (done < out.size()) {
        const ssize_t n = ::write(m_fd, out.constData() + done, size_t(out.size() - done));
        if (n < 0 && errno == EINTR)
            continue;
        // A return of 0 sets no errno, so EIO is reported for it.
        if (n <= 0) {
            // A full disk or a failing one: the tunnel goes on without its log.
            m_log->warn(QStringLiteral("writing the openvpn log failed; no more lines go to it"),
                        {{QStringLiteral("error"), SystemError(QStringLiteral("write"), m_path, n < 0 ? errno : EIO)}});
            ::close(std::exchange(m_fd, -1));
            return;
        }
        done += n;
    }
}

} // namespace lumaris::helper
