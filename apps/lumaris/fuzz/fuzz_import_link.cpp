// Import links handed to the app, and the redirects of their download. The
// first line is a link's text as the platform or a later start hands it
// over; every further line is the "location" of one redirect answer.
// Whichever way the link comes in (the link observer, the import channel),
// only an import link waits, and once only. Read, it leads to an https
// address with a host and no user information, or fails with the download's
// own error; so does every redirect. The host the confirmation shows starts
// with its ASCII form, and the file name made from the final address is
// plain and ends in .ovpn or .conf.

#include <fuzz_support.h>

#include "links/links.h"
#include "profiles/incoming_imports.h"
#include "profiles/profile_download.h"

using namespace lumaris;
using namespace lumaris::app;
using lumaris::fuzzing::require;

namespace {

bool isPlainAscii(const QString &text)
{
    return std::all_of(text.cbegin(), text.cend(), [](QChar c) { return c.unicode() > 0x20 && c.unicode() < 0x7f; });
}

void requireFetchable(const QUrl &url, const char *property)
{
    require(url.isValid() && url.scheme() == QLatin1String("https") && !url.host().isEmpty() && url.userInfo().isEmpty(),
            property, url.toString());
}

void checkShown(const QUrl &url)
{
    const QString label = linkHostLabel(url);
    const qsizetype unicode = label.indexOf(QLatin1String(" ("));
    const QString ascii = unicode < 0 ? label : label.left(unicode);
    require(!ascii.isEmpty() && isPlainAscii(ascii), "the confirmation leads with the host's ASCII form", label);

    const QString name = safeProfileFileName(url);
    require(!name.isEmpty() && !name.startsWith(u'.'), "a file name is not hidden", name);
    require(name.endsWith(QLatin1String(".ovpn"), Qt::CaseInsensitive) || name.endsWith(QLatin1String(".conf"), Qt::CaseInsensitive),
            "a file name ends in .ovpn or .conf", name);
    require(std::all_of(name.cbegin(), name.cend(),
                        [](QChar c) {
                            return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z') || (c >= u'0' && c <= u'9')
                                || c == u'.' || c == u'_' || c == u' ' || c == u'-';
                        }),
            "a file name holds plain characters only", name);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    lumaris::fuzzing::application();
    auto [first, rest] = lumaris::fuzzing::takeLine(lumaris::fuzzing::bytesOf(data, size));
    const QString text = QString::fromUtf8(first);

    // The two ways in, each twice.
    IncomingImports fromObserver(nullptr);
    AppLinkObserver observer(AppLinkObserver::Hooks{{}, [&](const QUrl &link) { fromObserver.addLink(link); }});
    observer.pushRoute(text);
    observer.pushRoute(text);
    int counted = 0;
    IncomingImports fromChannel([&counted](const QString &) { ++counted; });
    fromChannel.handleChannelCall(QStringLiteral("link"), text);
    fromChannel.handleChannelCall(QStringLiteral("link"), text);
    require(counted == (text.isEmpty() ? 0 : 2), "every link the channel brings is counted");

    QList<QUrl> waiting;
    for (IncomingImports *incoming : {&fromObserver, &fromChannel}) {
        if (const auto link = incoming->takeLink()) {
            require(isImportLink(*link), "only import links wait", link->toString());
            waiting << *link;
        }
        require(!incoming->takeLink(), "a link handed over twice waits once");
    }

    for (const QUrl &link : std::as_const(waiting)) {
        QUrl url;
        try {
            url = parseImportLink(link);
        } catch (const ProfileDownloadException &e) {
            require(e.kind() == ProfileDownloadError::badLink || e.kind() == ProfileDownloadError::notHttps,
                    "a link is refused as bad or not https", e.toString());
            continue;
        }
        require(parseImportLink(link) == url, "a link reads the same twice", url.toString());
        requireFetchable(url, "a link leads to an https address with a host and no user");
        checkShown(url);

        QByteArray redirects = rest;
        for (int request = 1; !redirects.isEmpty(); ++request) {
            auto [location, more] = lumaris::fuzzing::takeLine(redirects);
            redirects = more;
            try {
                url = redirectTarget(url, location, request);
            } catch (const ProfileDownloadException &e) {
                require(e.kind() != ProfileDownloadError::tooManyRedirects || request >= kMaxDownloadRequests,
                        "five redirects are followed");
                break;
            }
            require(request < kMaxDownloadRequests, "no sixth redirect is followed");
            requireFetchable(url, "a redirect leads to an https address with a host and no user");
            checkShown(url);
        }
    }
    return 0;
}
