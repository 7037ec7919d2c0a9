#pragma once
// The narrow interface every firewall backend offers: filter sets installed
// and replaced whole, each change one transaction (all of it or nothing),
// and a sweep of what an earlier run of the helper left behind.

#include "firewall/filter.h"

#include <QStringList>

namespace lumaris::helper::firewall {

class Firewall {
public:
    virtual ~Firewall() = default;
    // Installs the set, replacing an installed set of the same name, in one
    // transaction. Raises a FirewallError; the previous state then stays.
    virtual void replace(const FilterSet &set) = 0;
    // Removes the set when it is installed. Raises a FirewallError.
    virtual void remove(const QString &setName) = 0;
    // Removes whatever is installed under the given set names, also what an
    // earlier run of the helper left behind. One set that cannot be removed
    // (another process owns it) does not keep the others.
    struct Swept {
        QStringList removed;  // what was removed, as the backend names it
        QStringList failures; // one text per set that could not be removed
    };
    virtual Swept sweep(const QStringList &setNames) = 0;
};

// The three sets of the helper, in the order they are engaged.
inline constexpr char kKillSwitchSet[] = "killswitch";
inline constexpr char kDNSGuardSet[] = "dnsguard";
inline constexpr char kIPv6GuardSet[] = "ipv6guard";
QStringList helperSetNames();

} // namespace lumaris::helper::firewall
