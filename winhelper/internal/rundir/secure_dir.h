#pragma once
// Folders and files that only the helper's user may touch. Every operation
// works on open folder handles and refuses symbolic links where the helper
// writes, so that nobody can steer a write, an append or a delete elsewhere.

#include <QByteArray>
#include <QString>

namespace lumaris::helper {

// Makes `path` (absolute) a folder owned by the helper's user with mode 0700,
// creating it and its missing parents (0700 too). The folder itself must not be
// a link; a parent may be one only when root owns the link. Parents must not
// be writable by others unless the sticky bit protects them. An existing
// folder is re-secured (mode 0700); one owned by another user is refused.
// Raises SystemError or Error.
void secureDir(const QString &path);

// Creates a new file (mode 0600) with the contents; an existing file or a
// link at the path is refused.
void writeNewFile(const QString &path, const QByteArray &data);

// Opens a file for appending (created with mode 0600 when missing): a link,
// a hard-linked file or anything but a regular file is refused. Returns the
// open descriptor.
int openAppendFile(const QString &path);

// Removes a file without following a link (a link is removed itself, never
// its target). A missing file is no error.
void removeFile(const QString &path);

// Size of the file at path, without following a link; -1 when missing; a
// link or a non-regular file raises.
qint64 regularFileSize(const QString &path);

} // namespace lumaris::helper
