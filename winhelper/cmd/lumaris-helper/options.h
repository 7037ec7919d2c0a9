#pragma once
// The helper's settings, their defaults and the flags of "run".

#include <lumaris_base/errors.h>

#include <QString>
#include <QStringList>
#include <QTextStream>

namespace lumaris::helper::cmd {

inline constexpr char kServiceName[] = "LumarisHelper";
inline constexpr char kDisplayName[] = "Lumaris Helper";
inline constexpr char kServiceDescription[] = "Runs Lumaris's VPN tunnel (OpenVPN, tun) for the Lumaris app.";
// The data folder: the service's run folder, logs and DNS policy live here.
inline constexpr char kDefaultDataDir[] = "/var/lib/lumaris";
inline constexpr char kDefaultOpenVPN[] = "/usr/sbin/openvpn";
inline constexpr char kDefaultResolvConf[] = "/etc/resolv.conf";
constexpr int kDefaultPort = 47811;

// "0.1.12+617461d": release number, "+", seven hex digits of the revision.
QString versionText();

struct Options {
    int port = kDefaultPort;
    QString openvpn;
    QString runDir;
    QString logFile; // empty: standard error
    QStringList apps;   // the installed app program; "app" replaces it
    QString appGroup;   // besides root, its members may use the helper
    bool dev = false;
    bool trace = false;
    QString dataDir;
    QString resolvConf;

    QString openVPNLog() const;
    QString policyDir() const;
};

// The service's settings (the log file is used).
Options defaults();

// A flag error; the usage has already gone to standard error.
class FlagError : public Error {
public:
    using Error::Error;
};

// Parses the flags after "run" (one or two leading dashes, "-flag value" or
// "-flag=value"); the log file stays empty. Writes the parser's message and
// the usage to `err` on failure and raises FlagError.
Options parseRunFlags(const QStringList &args, QTextStream &err);

} // namespace lumaris::helper::cmd
