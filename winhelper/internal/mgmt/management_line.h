#pragma once
// OpenVPN's management interface, line by line: how a received line is
// classified, how values are quoted in commands, and where a line ends.

#include <lumaris_base/time.h>

#include <QByteArray>
#include <QString>
#include <QStringList>

#include "proto/line_reader.h"

namespace lumaris::helper::mgmt {

// The reader's buffer starts at 64 KiB and may grow to this; a longer line
// ends the reader.
constexpr qsizetype kMaxManagementLine = 1048576;

// NeedOther: openvpn asks for something other than a plain login (a key's
// passphrase, a one-time code with the login, a proxy's login); the helper
// has nothing to answer it with.
enum class LineKind { Other, State, ByteCount, Log, NeedAuth, AuthFailed, Hold, Fatal, PasswordPrompt, Reply, NeedOther };

struct ManagementLine {
    LineKind kind = LineKind::Other;
    QString state;  // State: OpenVPN's state name
    QString detail; // State: description; Log: flags; Reply: the reply's text
    qint64 in = 0;  // ByteCount
    qint64 out = 0; // ByteCount
    QString text;   // Log: message; AuthFailed, NeedOther: text after ">PASSWORD:"; Hold, Fatal: text after the prefix; Other: the line
    bool ok = false; // Reply: "SUCCESS:"
};

// Classifies one line (CR and LF at its end are dropped first). Never fails.
ManagementLine parse(const QString &line);

// The value in double quotes with backslashes and double quotes escaped and
// every CR and LF removed, in one pass.
QString quote(const QString &value);

// "username \"Auth\" <quoted user>" and "password \"Auth\" <quoted password>".
// Secrets: these commands are never traced or logged.
QStringList authCommands(const QString &username, const QString &password);

// The management reader's split function: "ENTER PASSWORD:" at the start of
// the unread data is a line at once (no line end needed; CR and LF bytes right
// after it are consumed); otherwise ordinary lines.
proto::SplitStep splitManagement(QByteArrayView data, bool atEnd);

} // namespace lumaris::helper::mgmt
