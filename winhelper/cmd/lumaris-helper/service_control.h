#pragma once
// Installing the helper as a system service: a systemd unit named after the
// service, enabled and started at once; and removing it again.

#include <QString>
#include <QTextStream>

namespace lumaris::helper::cmd {

struct ServiceControl {
    QString unitDir = QStringLiteral("/etc/systemd/system");
    QString systemctl = QStringLiteral("/usr/bin/systemctl");
    QString executable; // the helper program the unit runs

    QString unitPath() const;
    QString unitText() const;
};

// Writes the unit (removing an existing one first), reloads systemd, enables
// and starts the service; prints "LumarisHelper installed and started".
// Errors: "service manager (run as administrator): <err>", "installed but
// not started: <err>".
void installService(const ServiceControl &sc, QTextStream &out);

// Stops, disables and removes the unit; prints "LumarisHelper removed".
// Silent success only when no unit exists; any other failure raises.
void uninstallService(const ServiceControl &sc, QTextStream &out);

// Whether systemd started this process as a service.
bool startedByServiceManager();

} // namespace lumaris::helper::cmd
