#pragma once
// The app's connection at the socket level: a stream socket (it keeps
// answering after the app has ended its side, and closes only once its
// answers are out) that the line reader knows as a stream with an end.

#include "proto/line_reader.h"

#include <lumaris_base/stream_socket.h>

namespace lumaris::helper::server {

class AppSocket final : public lumaris::StreamSocket, public proto::StreamEnd {
public:
    using StreamSocket::StreamSocket;

    // StreamEnd: the app ended its side (or the connection failed or closed).
    bool readEnded() const override { return peerEnded(); }
    QString readError() const override { return failure(); }
};

// The app's listener: keeps the descriptors of accepted connections until
// the server takes them, and stops accepting while as many wait as it allows.
class AppListener final : public lumaris::StreamListener {
public:
    using StreamListener::StreamListener;
    // The next accepted connection, or nullptr.
    AppSocket *nextAppConnection()
    {
        const qintptr descriptor = takeDescriptor();
        return descriptor < 0 ? nullptr : new AppSocket(descriptor);
    }
};

} // namespace lumaris::helper::server
