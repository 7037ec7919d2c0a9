// helper_unit_file <helper program> <unit file>: writes the systemd unit that
// `lumaris-helper install` writes for that program, so that the package
// ships the very same unit as a file of its own.

#include "cmd/lumaris-helper/service_control.h"

#include <QFile>

#include <cstdio>

int main(int argc, char **argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: helper_unit_file <helper program> <unit file>\n");
        return 2;
    }
    lumaris::helper::cmd::ServiceControl service;
    service.executable = QFile::decodeName(argv[1]);
    QFile unit(QFile::decodeName(argv[2]));
    const QByteArray text = service.unitText().toUtf8();
    if (!unit.open(QIODevice::WriteOnly | QIODevice::Truncate) || unit.write(text) != text.size()) {
        std::fprintf(stderr, "helper_unit_file: cannot write %s\n", argv[2]);
        return 1;
    }
    return 0;
}
