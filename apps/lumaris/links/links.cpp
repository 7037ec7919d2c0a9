/*
 * Sorts the links the app receives and opens its own web pages outside. An incoming link goes
 * through AppLinkObserver, whose start and pushRoute both end in handleLink: the link is parsed,
 * given a LinkKind, logged, counted and, if it is a parsed import link, queued through a hook. The
 * outgoing path is separate: openExternalLink uses the process-wide replacement opener if one is
 * set and otherwise the platform one, which first checks the URL against the app's own pages.
 */
#include "links.h"

#include "core/own_pages.h"

#include <lumaris_base/errors.h>
#include <lumaris_base/log.h>

#include <QDesktopServices>

namespace lumaris::app {
namespace {

const Logger kLinksLog(QStringLiteral("app.links"));
const Logger kOpenLog(QStringLiteral("app.link"));

const QString kScheme = QStringLiteral("lumaris");

// Holds the one process-wide opener, built empty on first use. It is returned by reference because
// setExternalLinkOpener assigns through it; an empty function means the platform path is used.
ExternalLinkOpener &replacedOpener()
{
    static ExternalLinkOpener opener;
    return opener;
}

QCoro::Task<bool> openWithPlatform(QUrl url)
{
    if (!isAppExternalLink(url)) {
        kOpenLog.warning(QStringLiteral("refused to open %1: not one of the app's links").arg(url.toDisplayString()));
        co_return false;
    }
    const QString text = url.toString();
    bool opened = false;
    try {
        // 1.
        opened = QDesktopServices::openUrl(url);
    } catch (const std::exception &e) {
        // 3.
        kOpenLog.warning(QStringLiteral("could not open %1: %2").arg(text, describeError(e)));
        co_return false;
    }
    // 2.
    if (!opened) {
        kOpenLog.warning(QStringLiteral("no app opened ") + text);
        co_return false;
    }
    // 4.
    co_return true;
}

} // namespace

QString linkKindName(LinkKind kind)
{
    switch (kind) {
    case LinkKind::file:
        return QStringLiteral("file");
    case LinkKind::import:
        return QStringLiteral("import");
    case LinkKind::reconnect:
        return QStringLiteral("reconnect");
    case LinkKind::other:
        return QStringLiteral("other");
    }
    // Reached only for a value outside the enum, which gets a null string. The switch has no
    // default, so a compiler can warn when a new kind is not handled.
    return {};
}

QString linkKindText(LinkKind kind)
{
    return QStringLiteral("LinkKind.") + linkKindName(kind);
}

LinkKind classifyLink(const QUrl &uri)
{
    const QString scheme = uri.scheme().toLower();
    if (scheme == QStringLiteral("content") || scheme == QStringLiteral("file"))
        return LinkKind::file;
    if (scheme == kScheme) {
        const QString host = uri.host().toLower();
        if (host == QStringLiteral("import"))
            return LinkKind::import;
        if (host == QStringLiteral("reconnect"))
            return LinkKind::reconnect;
    }
    return LinkKind::other;
}

std::optional<QUrl> parseLink(const QString &text)
{
    const QUrl uri(text, QUrl::StrictMode);
    if (!uri.isValid())
        return std::nullopt;
    return uri;
}

LinkKind classifyLinkText(const QString &text)
{
    if (const std::optional<QUrl> uri = parseLink(text))
        return classifyLink(*uri);
    const QString lower = text.toLower();
    if (lower.startsWith(QStringLiteral("content:")) || lower.startsWith(QStringLiteral("file:")))
        return LinkKind::file;
    if (lower.startsWith(QStringLiteral("lumaris://import")))
        return LinkKind::import;
    if (lower.startsWith(QStringLiteral("lumaris://reconnect")))
        return LinkKind::reconnect;
    return LinkKind::other;
}

QString launchRouteOf(const QStringList &arguments)
{
    for (const QString &argument : arguments)
        if (!argument.startsWith(QLatin1Char('-')))
            return argument;
    return QStringLiteral("/");
}

AppLinkObserver::AppLinkObserver(Hooks hooks) : m_hooks(std::move(hooks)) {}

void AppLinkObserver::start(const QString &launchRoute)
{
    if (launchRoute == QStringLiteral("/"))
        return;
    handleLink(parseLink(launchRoute), classifyLinkText(launchRoute), true);
}

// Unlike start, this does not skip "/".
void AppLinkObserver::pushRoute(const QString &routeText)
{
    const std::optional<QUrl> uri = parseLink(routeText);
    handleLink(uri, uri ? classifyLink(*uri) : classifyLinkText(routeText), false);
}

// Only the scheme and the kind are logged, not the link itself. The two hooks are guarded
// separately, so a failed count does not stop the import link from being queued. An import link
// known only by its prefix has no URI and is therefore counted but not queued.
void AppLinkObserver::handleLink(const std::optional<QUrl> &uri, LinkKind kind, bool atLaunch)
{
    // 1.
    const QString scheme = !uri ? QStringLiteral("unparsable")
                                : (uri->scheme().isEmpty() ? QStringLiteral("no scheme") : uri->scheme());
    // 2.
    kLinksLog.info(QStringLiteral("link %1: %2 \u2192 %3")
                       .arg(atLaunch ? QStringLiteral("at launch") : QStringLiteral("while running"), scheme,
                            linkKindName(kind)));
    // 3.
    try {
        if (m_hooks.countLink)
            m_hooks.countLink(kind);
    } catch (const std::exception &e) {
        kLinksLog.log(LogLevel::warning, QStringLiteral("counting a link failed"), errorObjectOf(e), currentStackTrace());
    }
    // 4. and 6.: reconnect, file and other links are only logged and counted.
    if (kind != LinkKind::import || !uri)
        return;
    // 5.
    try {
        if (m_hooks.addImportLink)
            m_hooks.addImportLink(*uri);
    } catch (const std::exception &e) {
        kLinksLog.log(LogLevel::warning, QStringLiteral("queueing an import link failed"), errorObjectOf(e),
                      currentStackTrace());
    }
}

// The whole URL is compared, so a listed page with an added query or fragment does not match.
bool isAppExternalLink(const QUrl &url)
{
    // Exactly a page a screen names: a link from anywhere else (a server's
    // answer, a profile) never reaches the browser through the app.
    if (!url.isValid())
        return false;
    for (const char *page : own_pages::kAll)
        if (url == QUrl(QString::fromLatin1(page)))
            return true;
    return false;
}

void setExternalLinkOpener(ExternalLinkOpener opener)
{
    replacedOpener() = std::move(opener);
}

// The check against the app's pages is part of openWithPlatform; a replacement receives the URL as
// given.
QCoro::Task<bool> openExternalLink(QUrl url)
{
    if (replacedOpener())
        co_return co_await replacedOpener()(std::move(url));
    co_return co_await openWithPlatform(std::move(url));
}

} // namespace lumaris::app
