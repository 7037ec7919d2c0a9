#pragma once
// The HTTP layer under the sealed API transport. While no tunnel is up every
// envelope goes through the normal client. While one is up, each request
// goes around it over the uplink, and falls back through the tunnel when the
// bypass is impossible or failed before sending; a host whose bypass failed
// goes through the tunnel until the route state changes. Each route change
// gives new clients: requests under way finish on the old ones, which then
// go away, and no connection made under the old routing serves a new request.

#include "bypass_connector.h"

#include <lumaris_api/hpke_transport.h>
#include <lumaris_base/http_client.h>

#include <QSet>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

namespace lumaris::app {

// How one API request went while a tunnel was up.
enum class BypassRoute { bypass, fallback, tunnel };
QString bypassRouteName(BypassRoute route);

// The VPN state the route depends on: the controller's phase and tunnel
// (none before the controller exists), and whether the bypass is wanted.
struct RouteState {
    std::optional<QString> key;
    bool up = false;
    bool operator==(const RouteState &) const = default;
    // "(<key or none>, <true or false>)"
    QString toString() const;
};

class ApiHttpTransport final : public api::EnvelopePoster {
public:
    static constexpr int kKnownBlockedLimit = 64;
    static constexpr Duration kBypassBudget = std::chrono::seconds(3);

    using RouteKey = std::function<std::optional<QString>()>;
    using TunnelUp = std::function<bool()>;
    using OnBypass = std::function<void(BypassRoute route, const QString &reason)>;

    struct Options {
        BypassConnector *connector = nullptr; // none: always the normal client
        RouteKey routeKey;
        TunnelUp tunnelUp;
        OnBypass onBypass;
        // The connect limit of the normal client (none: the request's own),
        // and the bypass budget min(this, 3 s).
        std::optional<Duration> connectionTimeout;
        // Sees every rejected server certificate; none: rejected silently.
        std::function<bool(const CertificateInfo &)> certificateHook;
        // Extra trust anchors (PEM file); the tests' own CA, empty in the product.
        QString caFile;
    };

    explicit ApiHttpTransport(Options options);

    // One envelope POST (the HPKE transport's poster).
    QCoro::Task<api::PostResult> post(QUrl url, QByteArray envelope, Duration timeout, qint64 maxResponseBytes,
                                      bool repeatable) override;
    // One request, by the route the tunnel state asks for.
    QCoro::Task<HttpResponse> send(HttpRequest request);

    // Ends every request under way with CancelledException and refuses the
    // ones that follow; the app calls it when it quits, before its services
    // are freed, so that no request resumes inside a freed caller.
    void close();
    bool closed() const { return m_closing.isCancelled(); }

    const QSet<QString> &knownBlocked() const { return m_knownBlocked; }

private:
    void onRoute(const RouteState &state);
    void count(BypassRoute route, const QString &reason) const;
    Duration bypassBudget() const;

    Options m_options;
    std::optional<RouteState> m_route;
    std::shared_ptr<HttpClient> m_normal;
    std::shared_ptr<BypassClient> m_bypass;
    QSet<QString> m_knownBlocked;
    CancelToken m_closing;
};

} // namespace lumaris::app
