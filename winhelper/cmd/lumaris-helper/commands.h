#pragma once
// The helper's command line: the first argument picks the sub-command.

#include <QStringList>
#include <QTextStream>

namespace lumaris::helper::cmd {

// Runs the sub-command named by args[0] (args without the program name).
// Writes "error: <text>" to err and gives 1 on failure, 0 on success.
// "run" and the service run the event loop until they end.
int runCommand(const QStringList &args, QTextStream &out, QTextStream &err);

} // namespace lumaris::helper::cmd
