#pragma once
// Links the app is opened or reached with (the "lumaris" scheme, and the
// "content:" and "file:" references a platform may hand over): their
// classification, the observer that logs, counts and queues them, and the
// one function through which the app opens its own web pages outside.

#include <QCoro/QCoroTask>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <functional>
#include <optional>

namespace lumaris::app {

enum class LinkKind { file, import, reconnect, other };

// The bare value name ("import"), the telemetry tag.
QString linkKindName(LinkKind kind);
// "LinkKind.import".
QString linkKindText(LinkKind kind);

// "content"/"file" -> file; "lumaris" with host "import" -> import, with host
// "reconnect" -> reconnect; anything else other.
LinkKind classifyLink(const QUrl &uri);
// A text that parses as a URI is classified by classifyLink; otherwise its
// lower-cased prefix decides.
LinkKind classifyLinkText(const QString &text);
// The text as a URI, or none when it does not parse (strictly).
std::optional<QUrl> parseLink(const QString &text);

// The route the app was started with: its first argument that is not an
// option ("-..."), or "/" when there is none.
QString launchRouteOf(const QStringList &arguments);

// Logs, counts and queues incoming links: the one the app was started with
// and those handed over by later starts while it runs.
class AppLinkObserver {
public:
    struct Hooks {
        // Counts "link" {"kind"}; may raise, which is only logged.
        std::function<void(LinkKind)> countLink;
        // Queues an import link for the home screen; may raise, which is only
        // logged. None: import links are logged and counted only.
        std::function<void(const QUrl &)> addImportLink;
    };

    explicit AppLinkObserver(Hooks hooks);

    // Handles the launch route unless it is "/".
    void start(const QString &launchRoute);
    // A link pushed while the app runs; always handled (never a page route).
    void pushRoute(const QString &routeText);
    void handleLink(const std::optional<QUrl> &uri, LinkKind kind, bool atLaunch);

private:
    Hooks m_hooks;
};

// Opens a link in an external application (the default browser for web
// pages) and answers whether one did. Only the pages the app's screens link
// to are opened (core/own_pages.h), exactly as they are named there; anything
// else is refused with a warning and answers false. Never raises.
QCoro::Task<bool> openExternalLink(QUrl url);

// Whether openExternalLink's default would open the link at all.
bool isAppExternalLink(const QUrl &url);

// The process-wide replacement of openExternalLink (tests, other platforms);
// none restores the default.
using ExternalLinkOpener = std::function<QCoro::Task<bool>(QUrl)>;
void setExternalLinkOpener(ExternalLinkOpener opener);

} // namespace lumaris::app
