/*
 * Takes the loosely typed values of the platform's import channel, checks them and queues what
 * passes for the home screen. Calls the platform makes on its own and the answers connectChannel
 * asks for meet in onOpen and onLink, which hand on to addOpenedFile and addLink. Those two append
 * to the queue and emit changed; takeFile and takeLink remove from its front, so entries leave in
 * the order they came.
 */
#include "incoming_imports.h"

#include <lumaris_base/log.h>

#include <QVariantMap>

namespace lumaris::app {

namespace {

const Logger kIncomingImportsLog(QStringLiteral("app.profiles.incoming"));

// The bytes of a platform's list of byte values; none when an entry is not
// a whole number in 0..255. At most kMaxDownloadBytes are kept, as for a
// download: a longer file still reaches the import check, which refuses it.
std::optional<QByteArray> bytesOf(const QVariant &value)
{
    if (value.typeId() != QMetaType::QVariantList)
        return std::nullopt;
    const QVariantList list = value.toList();
    QByteArray bytes;
    // Capped, so that a very long list does not decide how much memory is set aside.
    bytes.reserve(qMin(list.size(), kMaxDownloadBytes));
    for (const QVariant &entry : list) {
        // The type is tested before the conversion because QVariant would also turn a bool, a
        // fraction or a text such as "12" into a number.
        switch (entry.typeId()) {
        case QMetaType::Int:
        case QMetaType::UInt:
        case QMetaType::LongLong:
        case QMetaType::ULongLong:
        case QMetaType::Short:
        case QMetaType::UShort:
        case QMetaType::UChar:
            break;
        default:
            return std::nullopt;
        }
        bool ok = false;
        const qlonglong b = entry.toLongLong(&ok);
        // An unsigned 64-bit entry above the signed range comes out of the conversion negative, so
        // the lower bound refuses it too.
        if (!ok || b < 0 || b > 255)
            return std::nullopt;
        // The loop goes on past the cap without appending, so a bad entry further back still
        // rejects the whole list.
        if (bytes.size() < kMaxDownloadBytes)
            bytes.append(char(b));
    }
    return bytes;
}

} // namespace

IncomingImports::IncomingImports(CountLink countLink, std::shared_ptr<ImportChannel> channel, QObject *parent)
    : QObject(parent), m_countLink(std::move(countLink)), m_channel(std::move(channel))
{
}

void IncomingImports::addLink(const QUrl &link)
{
    // A repeated link keeps its old place in the queue, and changed is not emitted because nothing
    // did.
    if (m_links.contains(link)) {
        kIncomingImportsLog.info(QStringLiteral("import link opened with the app again (already waiting)"));
        return;
    }
    kIncomingImportsLog.info(QStringLiteral("import link opened with the app"));
    m_links << link;
    // Links come in one at a time, so dropping one is enough: with A, B and C waiting, D leaves B,
    // C and D.
    if (m_links.size() > kMaxLinks) {
        m_links.removeFirst();
        kIncomingImportsLog.warning(QStringLiteral("import links: more than %1 waiting, oldest dropped").arg(kMaxLinks));
    }
    emit changed();
}

void IncomingImports::addOpenedFile(OfferedFile file)
{
    // The size is read before the file is moved into the queue.
    kIncomingImportsLog.info(QStringLiteral("file opened with the app (%1 B)").arg(file.bytes.size()));
    m_files << std::move(file);
    emit changed();
}

void IncomingImports::onOpen(const QVariant &value)
{
    if (value.typeId() != QMetaType::QVariantMap)
        return; // "pending" answers null when nothing waits
    const QVariantMap map = value.toMap();
    const QVariant name = map.value(QStringLiteral("name"));
    const auto bytes = bytesOf(map.value(QStringLiteral("bytes")));
    // A missing key gives an invalid QVariant, which fails here as a wrong type does. An empty
    // byte list is well formed, so an empty file is queued.
    if (name.typeId() != QMetaType::QString || !bytes) {
        kIncomingImportsLog.warning(QStringLiteral("malformed import from the platform"));
        return;
    }
    addOpenedFile(OfferedFile{*bytes, name.toString()});
}

void IncomingImports::onLink(const QVariant &value)
{
    if (value.typeId() != QMetaType::QString || value.toString().isEmpty())
        return;
    const QString text = value.toString();
    // Counting comes before the import test, so links of other kinds are counted too. A counter
    // that throws must not cost the user the link.
    try {
        if (m_countLink)
            m_countLink(text);
    } catch (const std::exception &e) {
        kIncomingImportsLog.warning(QStringLiteral("counting a link failed"), e);
    }
    const QUrl url(text, QUrl::TolerantMode);
    if (url.isValid() && isImportLink(url))
        addLink(url);
}

void IncomingImports::handleChannelCall(const QString &method, const QVariant &argument)
{
    if (method == QLatin1String("open"))
        onOpen(argument);
    else if (method == QLatin1String("link"))
        onLink(argument);
}

QCoro::Task<> IncomingImports::connectChannel()
{
    if (!m_channel) {
        kIncomingImportsLog.fine(QStringLiteral("no native import channel on this platform"));
        co_return;
    }
    auto channel = m_channel;
    // Installed before the first question, so a call that arrives while an answer is awaited is
    // handled.
    channel->setHandler([this](const QString &method, const QVariant &argument) { handleChannelCall(method, argument); });
    try {
        auto asking = channel->ask(QStringLiteral("pending"));
        const QVariant pending = co_await std::move(asking);
        onOpen(pending);
    } catch (const ImportChannel::MissingHandler &) {
        // Without a handler the second question is pointless, so this ends the coroutine; after a
        // PlatformError the link is still asked for.
        kIncomingImportsLog.fine(QStringLiteral("no native import channel on this platform"));
        co_return;
    } catch (const ImportChannel::PlatformError &e) {
        kIncomingImportsLog.warning(QStringLiteral("pending import failed: %1").arg(e.toString()));
    }
    try {
        auto asking = channel->ask(QStringLiteral("pendingLink"));
        const QVariant pendingLink = co_await std::move(asking);
        onLink(pendingLink);
    } catch (const ImportChannel::MissingHandler &) {
    } catch (const ImportChannel::PlatformError &e) {
        kIncomingImportsLog.warning(QStringLiteral("pending link failed: %1").arg(e.code()));
    }
}

std::optional<OfferedFile> IncomingImports::takeFile()
{
    if (m_files.isEmpty())
        return std::nullopt;
    return m_files.takeFirst();
}

std::optional<QUrl> IncomingImports::takeLink()
{
    if (m_links.isEmpty())
        return std::nullopt;
    return m_links.takeFirst();
}

} // namespace lumaris::app
