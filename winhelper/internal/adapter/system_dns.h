#pragma once
// The tunnel's DNS where this machine resolves names. What /etc/resolv.conf
// is decides how, at every setting:
//   - systemd-resolved's stub (a file naming 127.0.0.53, or a link to one or
//     into resolved's own folder): the tunnel link on resolved gets the
//     servers, "~." (every name goes to it) and the default route, and
//     RevertLink undoes it; resolved must be on the system bus;
//   - a plain file of the system's own (also while resolved runs beside it,
//     its "foreign" mode): the file is written, and the system's text put
//     back at the end;
//   - a link to anything else (resolvconf, a network manager's own file):
//     nothing is written through it, and the setting fails.
// While a setting is in place the helper follows the desktop: a resolver
// file the system rewrites becomes the text to put back and gets the
// tunnel's servers again, and a resolved that restarts (and so forgets its
// links) gets the tunnel link set again. What is in place is noted in the
// run folder before it is set, so that a helper that ended without clearing
// it (a crash, kill -9) puts it back at its next start.

#include "adapter/resolved_links.h"
#include "adapter/tun_adapter.h"
#include "helperlog/structured_log.h"

#include <lumaris_base/async.h>

#include <memory>
#include <optional>

class QFileSystemWatcher;
class QTimer;

namespace lumaris::helper::adapter {

// In the run folder: the index of the link whose resolved settings are ours.
inline constexpr char kResolvedLinkState[] = "resolved.link";
inline constexpr char kSavedResolvConf[] = "resolv.conf.saved";
// What the C library reads of a resolver file; what resolved is given.
constexpr int kMaxResolvConfServers = 3;
constexpr int kMaxResolvedServers = 8;
// A rewritten resolver file is looked at once it has been quiet this long.
constexpr std::chrono::milliseconds kResolverFileSettle{150};

// What the resolver file is.
struct ResolverFile {
    enum class Kind { missing, plain, resolvedStub, otherLink };
    Kind kind = Kind::missing;
    QString target; // a link's target
};
ResolverFile classifyResolverFile(const QString &path);

class SystemDNS final : public tunnel::DNSSetter {
public:
    // `resolved` may be null (no bus): the resolver file alone.
    SystemDNS(std::shared_ptr<ResolvedLinks> resolved, QString resolvConf, QString runDir,
              QString adapter = QString::fromLatin1(kAdapterName),
              std::shared_ptr<StructuredLog> log = StructuredLog::discard());
    ~SystemDNS() override;
    QCoro::Task<> set(const tunnel::TunnelDNS &dns) override;
    QCoro::Task<> clear() override;
    // Puts back what an earlier run left in place. Gives what it found and
    // did, one text each (empty: nothing was left).
    QCoro::Task<QStringList> recover();

private:
    enum class Mode { none, file, resolved };
    QCoro::Task<> setLocked(tunnel::TunnelDNS dns);
    QCoro::Task<> clearLocked();
    std::optional<int> savedLink() const;
    QCoro::Task<> setOnResolved(int index, const tunnel::TunnelDNS &dns);
    // Reverts the noted link when it is still the adapter (an index of a
    // link that went may since belong to another); gives what it did.
    QCoro::Task<QString> revertSavedLink(int index);
    QCoro::Task<> revertResolvedIfNoted();
    void follow(Mode mode);
    void unfollow();
    void onResolverFileChanged();
    void checkResolverFile();
    QCoro::Task<> setAgain(QString why);

    std::shared_ptr<ResolvedLinks> m_resolved;
    QString m_resolvConf;
    ResolvConfDNS m_file;
    QString m_runDir;
    QString m_adapter;
    std::shared_ptr<StructuredLog> m_log;
    AsyncMutex m_mu; // one setting, clearing or recovery at a time
    Mode m_mode = Mode::none;
    std::optional<tunnel::TunnelDNS> m_applied; // what is in place, to set again
    std::unique_ptr<QFileSystemWatcher> m_watcher;
    std::unique_ptr<QTimer> m_settle;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

} // namespace lumaris::helper::adapter
