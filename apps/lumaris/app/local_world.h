#pragma once
// A development build can run in a local world (`make run`): a stand-in API,
// the helper and OpenVPN servers in network namespaces, and echo services
// that answer the exit checks. The world writes a small file that names its
// services; the program is started with "--world <file>". Release builds
// ignore the argument.
//
//   {"api": "http://localhost:18080", "helper_port": 47811,
//    "ip_check": {"literal": ["https://10.240.0.80/cdn-cgi/trace"],
//                 "hostname": ["https://echo-a.lumaris.test/"], "ca_file": "/run/.../ca.pem"},
//    "tunnel_dns": ["10.240.0.53"], "automation_port": 18181}

#include "app/composition_root.h"

#include <QString>
#include <QStringList>

#include <optional>

namespace lumaris::app {

// The file after "--world", or none. A "--world" without a file raises
// ArgumentError.
std::optional<QString> localWorldFile(const QStringList &args);
// The arguments without "--world <file>".
QStringList withoutLocalWorld(QStringList args);

// Reads the world's file into the options the composition root takes.
// Raises FileSystemError when it cannot be read and ApiParseException (with
// the path of the bad value) when a value is missing or of the wrong kind;
// only "api" is required.
ComposeOptions readLocalWorld(const QString &file);

} // namespace lumaris::app
