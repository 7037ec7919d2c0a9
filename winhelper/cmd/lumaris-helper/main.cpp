// lumaris-helper: the privileged service that runs OpenVPN for the app.

#include "commands.h"

#include <QCoreApplication>
#include <QTextStream>

#include <cstdio>
#include <malloc.h>

int main(int argc, char **argv)
{
    // Blocks of 128 KiB and more (each firewall change's message batch, a
    // few MiB in all) are mapped apart and unmapped when freed. The C
    // library would otherwise raise that bound at the first such free and
    // keep the heap they took until the firewall has been quiet a moment.
    mallopt(M_MMAP_THRESHOLD, 128 * 1024);
    QCoreApplication app(argc, argv);
    QTextStream out(stdout);
    QTextStream err(stderr);
    return lumaris::helper::cmd::runCommand(app.arguments().mid(1), out, err);
}
