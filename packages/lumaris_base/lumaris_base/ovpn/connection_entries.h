#pragma once
// The servers openvpn tries, read the way it builds its list of connections:
// each "remote" becomes one, with the port, protocol, local binding and proxy
// in force where it stands. The top level's remotes take what the whole text
// sets; a <connection> block takes what the top level set before it, then its
// own lines. When any <connection> block names a remote, openvpn tries only
// those. Options count as openvpn applies them: spelt exactly, also behind
// "setenv opt", and with a number of arguments it takes. The profile's
// digest, the gates' rules on protocols and listening, and the helper's host
// routes all read remotes from here.

#include "profile_reader.h"

#include <QByteArray>
#include <QList>

#include <optional>

namespace lumaris::ovpn {

// An option in force, and the line that set it.
struct Setting {
    int line = 0;
    QList<QByteArray> args;
};

struct ConnectionEntry {
    int line = 0;                        // the "remote" line
    bool inConnectionBlock = false;
    QByteArray host;
    std::optional<QByteArray> port;      // the remote's own, else "port" or "rport"; none: openvpn's 1194
    QByteArray proto = "udp";            // the remote's own, else "proto"; as written
    int protoLine = 0;                   // where `proto` was given (0: openvpn's default)
    std::optional<Setting> bind, lport, local, nobind, httpProxy;

    // openvpn binds a socket of the profile's own choosing (an address, a
    // port, or both) instead of letting the system pick one.
    bool binds() const { return !nobind && (bind || lport || local); }
};

QList<ConnectionEntry> connectionEntries(const ReadProfile &read);

// Whether openvpn applies `d` as `option` (lower case, as the table names
// it): spelt so, also behind "setenv opt", with a number of arguments the
// table gives for it.
bool applies(const Directive &d, QByteArrayView option);

// The protocols of a client that connects out; every other ("tcp-server",
// a misspelling) openvpn either listens with or refuses.
bool isClientProtocol(QByteArrayView proto);
// A TCP protocol: openvpn connects out over TCP ("tcp" is a client's only
// with "client").
bool isTcpProtocol(QByteArrayView proto);

} // namespace lumaris::ovpn
