/*
 * Turns filter sets into nftables text and sends nothing itself. The batch functions write an add
 * and a delete command; a replacement then appends the table definition, which puts the filters in
 * evaluation order, writes each as one rule and files it under the chain of its direction. Set,
 * interface and filter names are checked before they enter the text, and one that fails raises a
 * FirewallError, so the caller never gets half a batch.
 */
#include "nft_ruleset.h"

#include <QRegularExpression>

namespace lumaris::helper::firewall {

namespace {

constexpr char kRejectChain[] = "reject_outbound";
constexpr char kLoopbackInterface[] = "lo";

// Names the kernel accepts for an interface; nothing that could end the
// quoted text it is written in.
bool safeInterface(const QString &name)
{
    // Linux interface names hold at most 15 characters. The asterisk stays out because nftables
    // reads a trailing one as a wildcard, even inside quotes.
    static const QRegularExpression re(QRegularExpression::anchoredPattern(QStringLiteral("[A-Za-z0-9_.:@+-]{1,15}")));
    return re.match(name).hasMatch();
}

bool safeComment(const QString &text)
{
    if (text.isEmpty() || text.size() > 128)
        return false;
    // A quote would end the comment early and let the rest of the name be read as rule text;
    // control characters include the line break, which ends a command.
    for (QChar c : text)
        if (c == QLatin1Char('"') || c == QLatin1Char('\\') || c.unicode() < 0x20 || c.unicode() == 0x7f)
            return false;
    return true;
}

QString valueOrSet(const QStringList &values)
{
    // One value stands bare and several become an anonymous set: 53 gives "53", while 53 and 853
    // give "{ 53, 853 }". Callers test for an empty list first, since that would give braces with
    // nothing in them.
    if (values.size() == 1)
        return values.front();
    return QStringLiteral("{ ") + values.join(QStringLiteral(", ")) + QStringLiteral(" }");
}

template <class T> QStringList numbers(const QList<T> &values)
{
    QStringList out;
    for (T v : values)
        out << QString::number(v);
    return out;
}

QString protocolName(quint8 p)
{
    switch (p) {
    case kProtoTcp:
        return QStringLiteral("tcp");
    case kProtoUdp:
        return QStringLiteral("udp");
    case kProtoIcmpV6:
        return QStringLiteral("ipv6-icmp");
    case 1:
        return QStringLiteral("icmp");
    default:
        return QString::number(p);
    }
}

QStringList interfaceNames(const QStringList &names)
{
    QStringList out;
    for (const QString &n : names) {
        if (!safeInterface(n))
            throw FirewallError(QStringLiteral("interface name %1 cannot be written in a rule").arg(n));
        out << QLatin1Char('"') + n + QLatin1Char('"');
    }
    return out;
}

QStringList ranges(const QList<AddressRange> &list, IpVersion version)
{
    QStringList out;
    for (const AddressRange &r : list) {
        // The rule names either ip or ip6 addresses, so a range of the other version could not be
        // compared there.
        if (r.isV4() != (version == IpVersion::v4))
            throw FirewallError(QStringLiteral("address %1 in a rule of the other IP version").arg(r.toString()));
        out << r.toString();
    }
    return out;
}

} // namespace

QString nftTableName(const QString &setName)
{
    // The name is written unquoted into commands, so spaces, braces and semicolons must not get
    // in.
    static const QRegularExpression re(QRegularExpression::anchoredPattern(QStringLiteral("[a-z0-9_]{1,32}")));
    if (!re.match(setName).hasMatch())
        throw FirewallError(QStringLiteral("filter set name %1 cannot be a table name").arg(setName));
    return QString::fromLatin1(kNftTablePrefix) + setName;
}

// Conditions are joined on one line and must all hold, while the values inside one condition are
// alternatives. An outbound IPv4 permit named "dns" for UDP to remote port 53 becomes: meta
// nfproto ipv4 meta l4proto udp th dport 53 accept comment "dns".
QString nftRule(const Filter &f)
{
    if (!safeComment(f.name))
        throw FirewallError(QStringLiteral("filter name %1 cannot be written as a comment").arg(f.name));
    const Conditions &c = f.conditions;
    const bool forward = f.layer.direction == Direction::forward;
    // Forwarded packets are matched as they leave: the destination is the
    // remote end, the interface the one they leave by.
    const bool out = f.layer.direction != Direction::inbound;
    if (forward && (!c.programs.isEmpty() || c.loopback))
        throw FirewallError(QStringLiteral("filter %1: forwarded traffic is no program's and never on loopback").arg(f.name));
    if (!forward && (!c.arrivalInterfaces.isEmpty() || c.replies))
        throw FirewallError(QStringLiteral("filter %1: an arrival interface is for forwarded traffic only").arg(f.name));
    const bool v4 = f.layer.version == IpVersion::v4;
    const QString ip = v4 ? QStringLiteral("ip") : QStringLiteral("ip6");
    const QString localIf = out ? QStringLiteral("oifname") : QStringLiteral("iifname");
    // The th matches read the port fields at fixed places in whatever transport header follows, so
    // the protocol has to be settled first.
    if ((!c.localPorts.isEmpty() || !c.remotePorts.isEmpty()) && c.protocols.isEmpty())
        throw FirewallError(QStringLiteral("filter %1 names ports without a protocol").arg(f.name));

    // An inet table sees both IP versions, so even a filter without conditions must state its own,
    // or it would catch the other version's packets too.
    QStringList parts{v4 ? QStringLiteral("meta nfproto ipv4") : QStringLiteral("meta nfproto ipv6")};
    if (!c.programs.isEmpty()) {
        QStringList marks;
        for (const ProgramMark &m : c.programs)
            marks << QString::number(m.value);
        parts << (out ? QStringLiteral("meta mark ") : QStringLiteral("socket mark ")) + valueOrSet(marks);
    }
    if (!c.interfaces.isEmpty())
        parts << localIf + QLatin1Char(' ') + valueOrSet(interfaceNames(c.interfaces));
    if (!c.arrivalInterfaces.isEmpty())
        parts << QStringLiteral("iifname ") + valueOrSet(interfaceNames(c.arrivalInterfaces));
    // The packet that opens a new flow is in state new and does not match, so this lets answers
    // through without letting the far side start a connection.
    if (c.replies)
        parts << QStringLiteral("ct state established,related");
    if (c.loopback)
        parts << localIf + QStringLiteral(" \"") + QLatin1String(kLoopbackInterface) + QLatin1Char('"');
    if (!c.protocols.isEmpty()) {
        QStringList names;
        for (quint8 p : c.protocols)
            names << protocolName(p);
        parts << QStringLiteral("meta l4proto ") + valueOrSet(names);
    }
    const QString icmp = v4 ? QStringLiteral("icmp") : QStringLiteral("icmpv6");
    if (!c.icmpTypes.isEmpty())
        parts << icmp + QStringLiteral(" type ") + valueOrSet(numbers(c.icmpTypes));
    if (!c.icmpCodes.isEmpty())
        parts << icmp + QStringLiteral(" code ") + valueOrSet(numbers(c.icmpCodes));
    // Local and remote swap places with the direction: local port 68 is "th sport 68" on the way
    // out and "th dport 68" on the way in.
    if (!c.localPorts.isEmpty())
        parts << (out ? QStringLiteral("th sport ") : QStringLiteral("th dport ")) + valueOrSet(numbers(c.localPorts));
    if (!c.remotePorts.isEmpty())
        parts << (out ? QStringLiteral("th dport ") : QStringLiteral("th sport ")) + valueOrSet(numbers(c.remotePorts));
    if (!c.localAddresses.isEmpty())
        parts << ip + (out ? QStringLiteral(" saddr ") : QStringLiteral(" daddr ")) + valueOrSet(ranges(c.localAddresses, f.layer.version));
    if (!c.remoteAddresses.isEmpty())
        parts << ip + (out ? QStringLiteral(" daddr ") : QStringLiteral(" saddr ")) + valueOrSet(ranges(c.remoteAddresses, f.layer.version));
    // Forwarded blocks take the goto as well, because out is true for them. A goto does not return
    // to the rule after it, so the reject chain has the last word on the packet.
    if (f.action == Action::permit)
        parts << QStringLiteral("accept");
    else if (out)
        parts << QStringLiteral("goto ") + QLatin1String(kRejectChain);
    else
        parts << QStringLiteral("drop");
    parts << QStringLiteral("comment \"") + f.name + QLatin1Char('"');
    return parts.join(QLatin1Char(' '));
}

QString nftTable(const FilterSet &set, bool owner)
{
    QString outRules, inRules, forwardRules;
    // The first accept, goto or drop that matches settles the packet within its chain, so the
    // order of the lines decides which filter wins.
    for (const Filter &f : evaluationOrder(set.filters)) {
        QString &chain = f.layer.direction == Direction::outbound ? outRules
            : f.layer.direction == Direction::inbound            ? inRules
                                                                 : forwardRules;
        chain += QStringLiteral("\t\t") + nftRule(f) + QLatin1Char('\n');
    }
    QString text = QStringLiteral("table %1 %2 {\n").arg(QLatin1String(kNftFamily), nftTableName(set.name));
    if (owner)
        text += QStringLiteral("\tflags owner\n");
    // This chain has no hook and is entered only by goto. The TCP rule must come first, or the
    // second would answer TCP with an ICMP error too; icmpx picks ICMP or ICMPv6 to suit the
    // packet.
    text += QStringLiteral("\tchain %1 {\n"
                           "\t\tmeta l4proto tcp reject with tcp reset\n"
                           "\t\treject with icmpx type admin-prohibited\n"
                           "\t}\n")
                .arg(QLatin1String(kRejectChain));
    // A packet that no rule matches passes, so blocking comes from the set's own block filters. An
    // accept ends only this table's chain; other tables on the same hook still judge the packet.
    text += QStringLiteral("\tchain output {\n\t\ttype filter hook output priority filter; policy accept;\n") + outRules
        + QStringLiteral("\t}\n");
    text += QStringLiteral("\tchain input {\n\t\ttype filter hook input priority filter; policy accept;\n") + inRules
        + QStringLiteral("\t}\n");
    text += QStringLiteral("\tchain forward {\n\t\ttype filter hook forward priority filter; policy accept;\n") + forwardRules
        + QStringLiteral("\t}\n");
    return text + QStringLiteral("}\n");
}

namespace {

QString addAndDelete(const QString &setName, bool owner)
{
    const QString table = QStringLiteral("%1 %2").arg(QLatin1String(kNftFamily), nftTableName(setName));
    // Deleting a table that does not exist would fail the batch, so the add makes sure there is
    // one. With owner set, "dnsguard" gives "add table inet lumaris_dnsguard { flags owner; }" and
    // then "delete table inet lumaris_dnsguard".
    return QStringLiteral("add table %1%2\ndelete table %1\n").arg(table, owner ? QStringLiteral(" { flags owner; }") : QString());
}

} // namespace

QString nftReplaceBatch(const FilterSet &set, bool owner) { return addAndDelete(set.name, owner) + nftTable(set, owner); }

QString nftRemoveBatch(const QString &setName, bool owner) { return addAndDelete(setName, owner); }

} // namespace lumaris::helper::firewall
