/*
 * Answers which firewall mark a program carries, from a table fixed at construction; the set of
 * programs already logged is the only state that changes later.
 */
#include "program_marks.h"

#include <QDir>
#include <QFileInfo>

namespace lumaris::helper::firewall {

QStringList openVPNMarkArgs() { return {QStringLiteral("--mark"), QString::number(kOpenVPNMark.value)}; }

MarkedPrograms::MarkedPrograms(QMap<QString, ProgramMark> programs, std::shared_ptr<StructuredLog> log)
    : m_log(log ? std::move(log) : StructuredLog::discard())
{
    // cleanPath works on the text alone: "/usr//sbin/../sbin/openvpn" becomes "/usr/sbin/openvpn",
    // but links are not followed. Of two keys that clean to the same path, the later in key order
    // wins.
    for (auto it = programs.begin(); it != programs.end(); ++it)
        m_programs.insert(QDir::cleanPath(it.key()), it.value());
}

std::optional<ProgramMark> MarkedPrograms::resolve(const QString &programPath)
{
    const QString path = QDir::cleanPath(programPath);
    if (auto it = m_programs.find(path); it != m_programs.end()) {
        if (!QFileInfo(path).isFile())
            throw Error(QStringLiteral("program %1 not found").arg(programPath));
        return *it;
    }
    if (!m_told.contains(path)) {
        m_told.insert(path);
        m_log->info(QStringLiteral("not let through the firewall: programs it starts would inherit the permit"),
                    {{QStringLiteral("program"), programPath}});
    }
    return std::nullopt;
}

} // namespace lumaris::helper::firewall
