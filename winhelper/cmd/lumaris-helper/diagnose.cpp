/*
 * Builds the diagnosis in two independent steps, first the DNS policy, then the adapters listed by
 * the ip program, so trouble with the second still leaves the first in the result.
 */
#include "diagnose.h"

#include "diag/diagnosis.h"
#include "process/exec_process.h"

namespace lumaris::helper::cmd {

namespace {

const Logger kDiagnoseLog(QStringLiteral("helper.diagnose"));

} // namespace

QCoro::Task<proto::Diagnosis> diagnose(adapter::PolicyFolder policy, QString ipProgram)
{
    proto::Diagnosis d;
    // With no policy servers dnsPolicy stays unset, so a reader can tell "no policy" from a policy
    // with an owner.
    if (const QStringList servers = policy.systemDNS(); !servers.isEmpty())
        d.dnsPolicy = proto::DNSPolicy{servers, diag::policyOwner(servers)};
    const QStringList args{QStringLiteral("-j"), QStringLiteral("-d"), QStringLiteral("link"), QStringLiteral("show")};
    QList<diag::Link> links;
    try {
        const QString out = co_await process::runHidden(ipProgram, args);
        links = diag::parseLinks(out.toUtf8());
    } catch (const std::exception &e) {
        // links is still empty here, so the loop below adds no adapters.
        kDiagnoseLog.warning(QStringLiteral("adapters unreadable"), e);
    }
    for (const diag::OtherAdapter &a : diag::otherVPNAdapters(links, QString::fromLatin1(adapter::kAdapterName)))
        d.vpnAdapters << proto::VPNAdapter{a.name, a.kind};
    co_return d;
}

} // namespace lumaris::helper::cmd
