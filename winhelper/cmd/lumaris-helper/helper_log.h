#pragma once
// Where the helper's key=value log goes: appended to a log file, or to
// standard error when there is no path or the file cannot be used.

#include "helperlog/structured_log.h"

#include <functional>
#include <memory>

namespace lumaris::helper::cmd {

struct OpenedLog {
    std::shared_ptr<StructuredLog> log;
    std::function<void()> close; // closes the file; does nothing on standard error
    bool toFile = false;
};

// The file's folder is made root-only (0700); the file is opened for
// appending without following a link and never truncated or rotated.
OpenedLog newLogger(const QString &logFile);

} // namespace lumaris::helper::cmd
