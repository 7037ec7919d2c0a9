/*
 * Evaluates filter sets against packets in memory and holds the address range arithmetic behind
 * them. decide sorts a set by weight and returns the action of the first filter whose layer and
 * conditions fit. An empty condition list puts no limit on its field, so a filter without
 * conditions matches every packet of its layer.
 */
#include "filter.h"

#include <algorithm>

namespace lumaris::helper::firewall {

namespace {

int fullLength(const QHostAddress &a) { return a.protocol() == QAbstractSocket::IPv4Protocol ? 32 : 128; }

bool anyRange(const QList<AddressRange> &ranges, const QHostAddress &a)
{
    return ranges.isEmpty() || std::any_of(ranges.begin(), ranges.end(), [&](const AddressRange &r) { return r.contains(a); });
}

template <class T> bool anyOf(const QList<T> &alternatives, const T &value)
{
    return alternatives.isEmpty() || alternatives.contains(value);
}

// Cuts the build directory off, so messages don't depend on where the source was compiled:
// "/src/winhelper/a.cpp" becomes "winhelper/a.cpp". A path without that folder stays whole.
QString fileName(const char *path)
{
    const QString p = QString::fromUtf8(path);
    const qsizetype at = p.indexOf(QStringLiteral("winhelper/"));
    return at >= 0 ? p.mid(at) : p;
}

} // namespace

AddressRange AddressRange::single(const QHostAddress &address) { return {address, fullLength(address)}; }

AddressRange AddressRange::parse(const QString &text)
{
    const auto [address, prefix] = QHostAddress::parseSubnet(text);
    if (address.isNull() || prefix < 0)
        throw Error(QStringLiteral("not an address range: %1").arg(text));
    if (!text.contains(QLatin1Char('/')))
        return single(address);
    return {address, prefix};
}

bool AddressRange::contains(const QHostAddress &a) const
{
    // An IPv4-mapped IPv6 address is of the IPv6 protocol and so lies in no IPv4 range; whoever
    // builds ranges has to unmap first.
    if (a.protocol() != address.protocol())
        return false;
    return a.isInSubnet(address, prefix);
}

QString AddressRange::toString() const
{
    const QString text = address.toString().toLower();
    return prefix == fullLength(address) ? text : text + QLatin1Char('/') + QString::number(prefix);
}

QList<Filter> evaluationOrder(const QList<Filter> &filters)
{
    QList<Filter> out = filters;
    // The sort has to be stable: when a permit and a block share a weight, the one added first
    // decides.
    std::stable_sort(out.begin(), out.end(), [](const Filter &a, const Filter &b) { return a.weight > b.weight; });
    return out;
}

bool matches(const Conditions &c, const Packet &p)
{
    // A packet without a mark never meets a program condition.
    if (!c.programs.isEmpty() && !(p.mark && c.programs.contains(*p.mark)))
        return false;
    if (!c.interfaces.isEmpty() && !c.interfaces.contains(p.interface))
        return false;
    if (!c.arrivalInterfaces.isEmpty() && !c.arrivalInterfaces.contains(p.arrivalInterface))
        return false;
    // For loopback and replies, false means no limit, not the opposite: such a filter still
    // matches loopback packets and replies.
    if (c.loopback && !p.loopback)
        return false;
    if (c.replies && !p.reply)
        return false;
    return anyOf(c.protocols, p.protocol) && anyOf(c.icmpTypes, p.icmpType) && anyOf(c.icmpCodes, p.icmpCode)
        && anyOf(c.localPorts, p.localPort) && anyOf(c.remotePorts, p.remotePort) && anyRange(c.localAddresses, p.local)
        && anyRange(c.remoteAddresses, p.remote);
}

std::optional<Action> decide(const FilterSet &set, const Packet &p)
{
    for (const Filter &f : evaluationOrder(set.filters))
        if (f.layer == p.layer && matches(f.conditions, p))
            return f.action;
    return std::nullopt;
}

// The location is a default argument, so it names the place that raises the error. The text is
// filled in last, so a percent sign followed by a digit in it is not taken for a placeholder.
FirewallError::FirewallError(const QString &text, std::source_location where)
    : Error(where.file_name() && *where.file_name()
                ? QStringLiteral("Firewall error at %1:%2: %3").arg(fileName(where.file_name())).arg(where.line()).arg(text)
                : QStringLiteral("Firewall error at unknown location: %1").arg(text))
{
}

} // namespace lumaris::helper::firewall
