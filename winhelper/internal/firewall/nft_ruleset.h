#pragma once
// The nftables form of a filter set: one table "inet lumaris_<set>" with a
// base chain on the output hook, one on the input hook and one on the
// forward hook (traffic routed for containers and virtual machines, matched
// as it leaves: destination, out interface, arrival interface), one rule per
// filter in evaluation order (descending weight, adding order within a
// weight) with the filter's display name as its comment. In the output
// chain the remote end is the destination, in the input chain the source;
// interfaces are matched by name, so a device that is made again still
// matches. The helper's OpenVPN is recognised by its firewall mark: the
// packet's mark on the way out, its socket's mark on the way in. Outbound
// blocks reject (a TCP reset, else ICMP administratively prohibited) so that
// a blocked connect fails at once (forwarded blocks too); inbound blocks
// drop.

#include "firewall/filter.h"

#include <QString>

namespace lumaris::helper::firewall {

inline constexpr char kNftFamily[] = "inet";
inline constexpr char kNftTablePrefix[] = "lumaris_";

// "lumaris_<set name>".
QString nftTableName(const QString &setName);

// One rule (without indentation or line end). Raises a FirewallError for a
// name or interface that cannot be written safely.
QString nftRule(const Filter &filter);

// The table definition. `owner`: the table belongs to the netlink socket
// that makes it, and the kernel removes it when that socket closes (the
// helper's end, however it comes).
QString nftTable(const FilterSet &set, bool owner);

// The one batch that installs the set whole, replacing the table of that
// name if there is one: add (a no-op when it exists), delete, define.
QString nftReplaceBatch(const FilterSet &set, bool owner);

// The batch that removes a table whether or not it exists.
QString nftRemoveBatch(const QString &setName, bool owner);

} // namespace lumaris::helper::firewall
