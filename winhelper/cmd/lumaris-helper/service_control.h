#pragma once
// Installing the helper as a system service: a systemd unit named after the
// service, enabled and started at once; and removing it again.

#include <QString>
#include <QStringList>
#include <QTextStream>

namespace lumaris::helper::cmd {

struct ServiceControl {
    QString unitDir = QStringLiteral("/etc/systemd/system");
    QString systemctl = QStringLiteral("/usr/bin/systemctl");
    QString executable; // the helper program the unit runs
    // Where a package puts its units: a unit there is the package's.
    QStringList packageUnitDirs = {QStringLiteral("/usr/lib/systemd/system"), QStringLiteral("/lib/systemd/system")};

    QString unitPath() const;
    QString unitText() const;
    // The package's unit of the service, or an empty text.
    QString packagedUnit() const;
};

// Writes the unit (removing an existing one first), reloads systemd, enables
// and starts the service; prints "LumarisHelper installed and started".
// Errors: "service manager (run as administrator): <err>", "installed but
// not started: <err>"; where a package owns the unit, that it does (and
// nothing is changed).
void installService(const ServiceControl &sc, QTextStream &out);

// Stops, disables and removes the unit; prints "LumarisHelper removed".
// Silent success only when no unit exists; any other failure raises, also
// where a package owns the unit (nothing is changed then).
void uninstallService(const ServiceControl &sc, QTextStream &out);

// Whether systemd started this process as a service.
bool startedByServiceManager();

} // namespace lumaris::helper::cmd
