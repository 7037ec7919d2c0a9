#pragma once
// The automation server's connection file: where a script finds the server
// and its per-run token. It lives in a folder of the user's runtime folder
// that only the user may enter, is readable by the user alone, and is
// written without following links. Scripts check that its pid still runs.

#include <lumaris_base/json.h>

#include <QString>

namespace lumaris::app {

struct AutomationConnection {
    static constexpr auto kFileName = "automation.json";

    QString url;     // "http://127.0.0.1:<port>"
    QString token;   // the bearer token, 64 hex digits
    qint64 pid = 0;
    QString version;

    // {"url", "token", "pid", "version"}
    Json toJson() const;
    // Raises FormatError on a file that is not one.
    static AutomationConnection fromJson(const Json &value);
};

// "<the user's runtime folder>/lumaris": XDG_RUNTIME_DIR, or the platform's
// fallback when it is not set.
QString automationFolder();

// Creates the folder (0700) when needed, refusing one that is a link or
// belongs to another user, and replaces the file in it (0600). Raises
// FileSystemError.
void writeConnectionFile(const QString &folder, const AutomationConnection &connection);

// Removes the file when it still names this process.
void removeConnectionFile(const QString &folder);

} // namespace lumaris::app
