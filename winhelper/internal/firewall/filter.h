#pragma once
// The firewall's own terms, the same for every backend. A filter set is a
// named group of filters that is installed, replaced and removed as one
// change. A filter has a layer (direction and IP version), a weight (0-15),
// conditions and an action. Conditions on the same field are alternatives;
// conditions on different fields must all match. Within a set the matching
// filter of highest weight decides (adding order within a weight); a block
// in any set is final, so a permit in one set never overrides a block in
// another.
//
// Forwarded traffic (a container or a virtual machine that routes through
// this machine) has a layer of its own: it is no program's and never on
// loopback; its "local" end is the source, its "remote" end the destination,
// `interfaces` the interface it leaves by and `arrivalInterfaces` the one it
// came in by.

#include <lumaris_base/errors.h>

#include <QHostAddress>
#include <QList>
#include <QString>
#include <QStringList>

#include <optional>
#include <source_location>

namespace lumaris::helper::firewall {

enum class Direction { outbound, inbound, forward };
enum class IpVersion { v4, v6 };
enum class Action { permit, block };

struct Layer {
    Direction direction;
    IpVersion version;
    bool operator==(const Layer &) const = default;
};

// Outbound connections and sends, inbound accepts and receives.
inline constexpr Layer kConnectV4{Direction::outbound, IpVersion::v4};
inline constexpr Layer kRecvAcceptV4{Direction::inbound, IpVersion::v4};
inline constexpr Layer kConnectV6{Direction::outbound, IpVersion::v6};
inline constexpr Layer kRecvAcceptV6{Direction::inbound, IpVersion::v6};
// Traffic this machine routes for others.
inline constexpr Layer kForwardV4{Direction::forward, IpVersion::v4};
inline constexpr Layer kForwardV6{Direction::forward, IpVersion::v6};

constexpr quint8 kMaxWeight = 15;
constexpr quint8 kProtoTcp = 6;
constexpr quint8 kProtoUdp = 17;
constexpr quint8 kProtoIcmpV6 = 58;

// An address with a prefix length; a single address has the full length.
struct AddressRange {
    QHostAddress address;
    int prefix = 0;

    static AddressRange single(const QHostAddress &address);
    // "10.0.0.0/8"; raises on a text that is no address range.
    static AddressRange parse(const QString &text);
    bool isV4() const { return address.protocol() == QAbstractSocket::IPv4Protocol; }
    bool contains(const QHostAddress &a) const;
    // "10.0.0.0/8", or the bare address for a single one.
    QString toString() const;
    bool operator==(const AddressRange &) const = default;
};

// The firewall mark a program's traffic carries; the helper starts its own
// OpenVPN with one, which is how the firewall recognises it.
struct ProgramMark {
    quint32 value = 0;
    bool operator==(const ProgramMark &) const = default;
};

struct Conditions {
    QList<ProgramMark> programs;
    QStringList interfaces;   // the local interface, by name (forwarded: the one it leaves by)
    QStringList arrivalInterfaces; // forwarded traffic: the interface it came in by
    bool replies = false;     // forwarded traffic: only packets of flows already under way
    bool loopback = false;    // traffic on the loopback interface
    QList<quint8> protocols;
    QList<quint8> icmpTypes;
    QList<quint8> icmpCodes;
    QList<quint16> localPorts;
    QList<quint16> remotePorts;
    QList<AddressRange> localAddresses;
    QList<AddressRange> remoteAddresses;
    bool operator==(const Conditions &) const = default;
};

struct Filter {
    QString name; // the display name; also the rule's comment
    Layer layer;
    quint8 weight = 0;
    Action action = Action::block;
    Conditions conditions;
    bool operator==(const Filter &) const = default;
};

struct FilterSet {
    QString name; // "killswitch", "dnsguard", "ipv6guard"
    QList<Filter> filters; // in adding order
    bool operator==(const FilterSet &) const = default;
};

// The filters in the order they are evaluated: descending weight, adding
// order within a weight.
QList<Filter> evaluationOrder(const QList<Filter> &filters);

// A packet as the filters see it, from this machine's side.
struct Packet {
    Layer layer = kConnectV4;
    QHostAddress remote;
    QHostAddress local;
    quint8 protocol = kProtoTcp;
    quint16 remotePort = 0;
    quint16 localPort = 0;
    QString interface;        // forwarded: the interface it leaves by
    QString arrivalInterface; // forwarded: the interface it came in by
    bool reply = false;       // forwarded: part of a flow already under way
    bool loopback = false;
    std::optional<ProgramMark> mark;
    quint8 icmpType = 0;
    quint8 icmpCode = 0;
};

bool matches(const Conditions &c, const Packet &p);
// The action of the deciding filter of one set, or none when no filter matches.
std::optional<Action> decide(const FilterSet &set, const Packet &p);

// A failure of the firewall layer, wrapped once where it happened:
// "Firewall error at <file>:<line>: <text>".
class FirewallError : public Error {
public:
    explicit FirewallError(const QString &text, std::source_location where = std::source_location::current());
};

} // namespace lumaris::helper::firewall
