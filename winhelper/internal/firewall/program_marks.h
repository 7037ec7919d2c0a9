#pragma once
// How the firewall recognises a program it lets through. The helper starts
// its own OpenVPN with a firewall mark, which the kernel puts on every packet
// of its sockets and which no other program carries. Permits by address and
// port, by user or by control group would let other programs through too or
// pass to every child; a program the helper did not start with the mark
// (the app among them: the browser it opens would inherit a permit) is not
// let through.

#include "firewall/filter.h"
#include "helperlog/structured_log.h"

#include <QMap>
#include <QSet>

#include <memory>
#include <optional>

namespace lumaris::helper::firewall {

// Decimal on OpenVPN's command line: OpenVPN 2.6 reads a hex mark as 0.
inline constexpr ProgramMark kOpenVPNMark{19541};

// OpenVPN's arguments that mark its traffic. They go after "--config" (the
// later one wins), and the profile sanitiser refuses a "mark" of its own.
QStringList openVPNMarkArgs();

class ProgramResolver {
public:
    virtual ~ProgramResolver() = default;
    // The program's mark; none when the program cannot be let through
    // safely; raises when the program cannot be resolved.
    virtual std::optional<ProgramMark> resolve(const QString &programPath) = 0;
};

// The programs the helper starts with a mark. Any other program is not let
// through; that is logged once per program. A marked program whose file is
// gone cannot be resolved.
class MarkedPrograms final : public ProgramResolver {
public:
    MarkedPrograms(QMap<QString, ProgramMark> programs, std::shared_ptr<StructuredLog> log);
    std::optional<ProgramMark> resolve(const QString &programPath) override;

private:
    QMap<QString, ProgramMark> m_programs; // by cleaned path
    std::shared_ptr<StructuredLog> m_log;
    QSet<QString> m_told;
};

} // namespace lumaris::helper::firewall
