/*
 * Applies setLowDelay to each connection of the QSslServer children present at the call, as soon
 * as its TLS handshake starts.
 */
#include "low_delay_server.h"

#include <lumaris_base/low_delay.h>

#include <QSslServer>
#include <QSslSocket>

namespace lumaris::testing {

void serveWithLowDelay(QAbstractHttpServer &server)
{
    for (QSslServer *listener : server.findChildren<QSslServer *>()) {
        QObject::connect(listener, &QSslServer::startedEncryptionHandshake, listener,
                         [](QSslSocket *socket) { setLowDelay(*socket); });
    }
}

} // namespace lumaris::testing
