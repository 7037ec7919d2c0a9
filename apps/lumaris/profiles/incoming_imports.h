#pragma once
// Profiles that reach the app from outside wait here until the home screen
// can show them: files opened with the app and "lumaris://import" links.
// They come from the platform's import channel ("lumaris/import"; this
// platform has none), from the app's link handling (addLink) and from the
// debug tools (addOpenedFile). Entries live in memory only.

#include "profiles/profile_download.h"

#include <lumaris_base/errors.h>

#include <QCoro/QCoroTask>
#include <QList>
#include <QObject>
#include <QUrl>
#include <QVariant>

#include <functional>
#include <memory>
#include <optional>

namespace lumaris::app {

// The platform's import channel, as far as the app uses it. A platform that
// has it wraps its native calls; this platform has none.
class ImportChannel {
public:
    // The platform has no handler for the channel.
    class MissingHandler : public Error {
    public:
        MissingHandler() : Error(QStringLiteral("no handler for the import channel")) {}
    };
    // The platform answered with an error.
    class PlatformError : public Error {
    public:
        explicit PlatformError(QString code, QString message = {})
            : Error(QStringLiteral("PlatformException(%1, %2)").arg(code, message)), m_code(std::move(code))
        {
        }
        const QString &code() const { return m_code; }

    private:
        QString m_code;
    };

    using Handler = std::function<void(const QString &method, const QVariant &argument)>;

    virtual ~ImportChannel() = default;
    // Calls from the platform ("open", "link") go to the handler.
    virtual void setHandler(Handler handler) = 0;
    // Asks the platform ("pending", "pendingLink"); raises MissingHandler or PlatformError.
    virtual QCoro::Task<QVariant> ask(QString method) = 0;
};

class IncomingImports : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool hasFiles READ hasFiles NOTIFY changed)
    Q_PROPERTY(bool hasLinks READ hasLinks NOTIFY changed)
public:
    static constexpr int kMaxLinks = 3;

    // Told the text of every link the channel brings, to be counted by its
    // kind ("link" {kind}); none counts nothing.
    using CountLink = std::function<void(const QString &linkText)>;

    // `channel` none: the platform has no import channel.
    explicit IncomingImports(CountLink countLink, std::shared_ptr<ImportChannel> channel = nullptr,
                             QObject *parent = nullptr);

    // Queues an import link; one already waiting is only logged; above
    // three the oldest is dropped.
    void addLink(const QUrl &link);
    void addOpenedFile(OfferedFile file);

    // The channel's calls: "open" with {"name", "bytes"}, "link" with a text.
    void onOpen(const QVariant &value);
    void onLink(const QVariant &value);
    void handleChannelCall(const QString &method, const QVariant &argument);
    // Installs the handler and asks the platform for a file and a link the
    // app was started with.
    QCoro::Task<> connectChannel();

    // The oldest waiting entry, removed; none when nothing waits. No notification.
    std::optional<OfferedFile> takeFile();
    std::optional<QUrl> takeLink();
    bool hasFiles() const { return !m_files.isEmpty(); }
    bool hasLinks() const { return !m_links.isEmpty(); }

signals:
    void changed();

private:
    CountLink m_countLink;
    std::shared_ptr<ImportChannel> m_channel;
    QList<OfferedFile> m_files;
    QList<QUrl> m_links;
};

} // namespace lumaris::app
