// lumaris-helper: the privileged service that runs OpenVPN for the app.

#include "commands.h"

#include <QCoreApplication>
#include <QTextStream>

#include <cstdio>

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QTextStream out(stdout);
    QTextStream err(stderr);
    return lumaris::helper::cmd::runCommand(app.arguments().mid(1), out, err);
}
