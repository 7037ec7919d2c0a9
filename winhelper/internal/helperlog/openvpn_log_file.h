#pragma once
// OpenVPN's own log file, written by the helper from OpenVPN's output rather
// than by OpenVPN itself: OpenVPN logs every management command it receives,
// the user name among them, so each line passes a filter on its way to disk.

#include "helperlog/structured_log.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <functional>
#include <memory>

namespace lumaris::helper {

class OpenVPNLogFile {
public:
    // Gets one line without its line end and gives what is written of it.
    using Filter = std::function<QByteArray(QByteArray line)>;

    // OpenVPN's lines stay far below this; a longer run without a line end
    // is written in pieces of this size, so memory stays bounded.
    static constexpr qsizetype kMaxLine = 65536;

    // Opens path for appending (created with mode 0600; a link or a file
    // with other names is refused). Raises on failure.
    OpenVPNLogFile(const QString &path, Filter filter, std::shared_ptr<StructuredLog> log);
    ~OpenVPNLogFile();
    OpenVPNLogFile(const OpenVPNLogFile &) = delete;
    OpenVPNLogFile &operator=(const OpenVPNLogFile &) = delete;

    // Takes output as it comes; each complete line is filtered and appended.
    void write(QByteArrayView output);
    // Appends an unfinished last line and closes the file; later output is
    // dropped.
    void finish();

private:
    void append(QByteArray line);

    QString m_path;
    int m_fd = -1;
    Filter m_filter;
    std::shared_ptr<StructuredLog> m_log;
    QByteArray m_pending;
};

} // namespace lumaris::helper
