#pragma once
// Request/reply conversations over TCP (the helper's JSON lines, OpenVPN's
// management interface, small HTTP answers) send many small segments. With
// Nagle's algorithm on the sending side and delayed acknowledgements on the
// receiving side, every second small write waits for the peer's delayed ACK:
// about 40 ms a time on loopback. Our ends therefore send at once (no Nagle)
// and acknowledge at once (so a peer that keeps Nagle, such as OpenVPN's
// management client, is not held back either).

#include <QAbstractSocket>

namespace lumaris {

// Turns Nagle off on the socket and acknowledges every read at once from
// now on. Call it on a connected socket; it is harmless on one that is not.
void setLowDelay(QAbstractSocket &socket);

// The same for a raw descriptor that is about to become a socket object
// (a server's incoming connection); acknowledging at once holds only for the
// reads that follow, as the kernel leaves quick-ACK mode on its own.
void setLowDelay(qintptr descriptor);

// Sends a pending acknowledgement now and stays in quick-ACK mode for a
// while; to be repeated after each read.
void acknowledgeAtOnce(qintptr descriptor);

} // namespace lumaris
