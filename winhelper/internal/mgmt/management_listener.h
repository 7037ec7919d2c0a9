#pragma once
// The loopback listener that OpenVPN's management interface connects out to
// ("--management 127.0.0.1 <port> --management-client"). Only the OpenVPN
// process that the helper launched may attach: any other local program that
// connects is closed and logged (another user's without asking more than the
// kernel's word about its socket), and the wait goes on until its deadline.

#include "helperlog/structured_log.h"

#include <lumaris_base/async.h>
#include <lumaris_base/clock.h>

#include <QTcpServer>
#include <QTcpSocket>

#include <functional>
#include <memory>
#include <optional>

namespace lumaris::helper::mgmt {

inline constexpr char kAttachTimedOut[] = "openvpn did not connect to management in time";
inline constexpr char kExitedBeforeAttach[] = "openvpn exited before connecting to management";

// Refused peers are logged once per user in this time, with a count.
constexpr Duration kRefusalLogWindow = std::chrono::seconds(10);

// Decides whether a connected peer is the OpenVPN we launched.
using PeerCheck = std::function<bool(const QTcpSocket &peer)>;

// Accepts a peer whose socket is held by the process `pid` (checked through
// lumaris::peerProcesses).
PeerCheck onlyProcess(qint64 pid);

class ManagementListener {
public:
    struct Accepted {
        std::unique_ptr<QTcpSocket> connection; // set on success
        bool exited = false;                    // the wait ended because OpenVPN ended
        QString error;                          // set on failure
        bool ok() const { return connection != nullptr; }
    };

    explicit ManagementListener(std::shared_ptr<StructuredLog> log);
    ~ManagementListener(); // closes the listener

    // Listens on 127.0.0.1 on an ephemeral port; the error text on failure.
    std::optional<QString> listen();
    quint16 port() const;

    // Waits for OpenVPN to attach: the first peer that passes `check` wins.
    // Ends early with kExitedBeforeAttach (exited = true) when `done` fires,
    // with kAttachTimedOut after `timeout`, or with the listener's error.
    // Peers that fail the check are closed, logged WARN "management peer
    // refused" and the wait goes on.
    QCoro::Task<Accepted> accept(SharedFuture<void> done, Duration timeout, PeerCheck check,
                                 Clock &clock = systemClock());

    void close();

private:
    std::shared_ptr<StructuredLog> m_log;
    std::unique_ptr<QTcpServer> m_server;
};

} // namespace lumaris::helper::mgmt
