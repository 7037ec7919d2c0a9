#pragma once
// Where the helper's key=value log goes: appended to a log file, or to
// standard error when there is no path or the file cannot be used.

#include "helperlog/structured_log.h"

#include <functional>
#include <memory>

namespace lumaris::helper::cmd {

// When the log file would pass this size it is moved to the same name with
// ".1" (one backup, replaced) and a new one is started: whatever floods the
// helper's log, it takes at most twice this on disk.
constexpr qint64 kHelperLogLimit = 2 * 1024 * 1024;

struct OpenedLog {
    std::shared_ptr<StructuredLog> log;
    std::function<void()> close; // closes the file; does nothing on standard error
    bool toFile = false;
};

// The file's folder is made root-only (0700); the file is opened for
// appending without following a link, and rotated at `limit`. With
// `warningsToStandardError` (the service under systemd), warnings and errors
// also go to standard error, each with its syslog priority for the journal.
OpenedLog newLogger(const QString &logFile, qint64 limit = kHelperLogLimit, bool warningsToStandardError = false);

} // namespace lumaris::helper::cmd
