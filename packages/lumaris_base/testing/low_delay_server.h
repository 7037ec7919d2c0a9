#pragma once
// Test servers answer like the real ones: each response leaves at once.
// A QHttpServer writes a response in several small pieces; with Nagle on,
// every piece after the first waits for the client's delayed ACK (about
// 40 ms on loopback), which public services do not make their clients wait.

#include <QAbstractHttpServer>

namespace lumaris::testing {

// Call once, after listen(): the TLS connections of the server's own listeners
// send without Nagle and acknowledge at once.
void serveWithLowDelay(QAbstractHttpServer &server);

} // namespace lumaris::testing
