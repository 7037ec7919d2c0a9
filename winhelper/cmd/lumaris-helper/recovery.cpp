#include "recovery.h"

#include "rundir/secure_dir.h"

#include <QDir>
#include <QFileInfo>

namespace lumaris::helper::cmd {

QCoro::Task<> recoverAfterUncleanEnd(const QString &runDir, adapter::SystemDNS &dns, const StructuredLog &log)
{
    // 1. The resolver state goes back first: the system resolves names
    // through a tunnel that is no more until then.
    std::exception_ptr failure;
    QStringList found;
    try {
        found = co_await dns.recover();
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure)
        log.warn(QStringLiteral("tunnel DNS of an earlier run not put back"), {{QStringLiteral("error"), failure}});
    else if (!found.isEmpty())
        log.info(QStringLiteral("tunnel DNS of an earlier run put back"), {{QStringLiteral("found"), found}});

    // 2. Everything else in the run folder belonged to sessions that are
    // gone (profile copies). A note of DNS state that could not be acted on
    // stays for the next start.
    const QStringList keep{QString::fromLatin1(adapter::kResolvedLinkState), QString::fromLatin1(adapter::kSavedResolvConf)};
    QStringList removed, failures;
    const QDir dir(runDir);
    for (const QFileInfo &fi : dir.entryInfoList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System, QDir::Name)) {
        if (keep.contains(fi.fileName()) || (fi.isDir() && !fi.isSymLink()))
            continue;
        try {
            removeFile(fi.absoluteFilePath());
            removed << fi.fileName();
        } catch (const std::exception &e) {
            failures << describeError(e);
        }
    }
    if (!removed.isEmpty())
        log.info(QStringLiteral("run folder left-overs removed"), {{QStringLiteral("files"), removed}});
    for (const QString &f : std::as_const(failures))
        log.warn(QStringLiteral("run folder left-over not removed"), {{QStringLiteral("error"), f}});
}

} // namespace lumaris::helper::cmd
