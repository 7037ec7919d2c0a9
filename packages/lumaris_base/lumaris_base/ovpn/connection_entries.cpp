/*
 * Walks the profile's entries in order, gathering the options in force into a scope and the
 * "remote" lines into a list, then joins the two into connection entries. The join waits until a
 * scope has been read to its end, which is why an option below a "remote" still counts for it.
 * Blocks work on a copy of the top scope, so nothing they set leaks out.
 */
#include "connection_entries.h"

#include "directive_table.h"

#include <algorithm>
#include <array>

namespace lumaris::ovpn {

namespace {

constexpr std::array<QByteArrayView, 9> kClientProtocols = {"udp", "udp4", "udp6", "tcp", "tcp4", "tcp6",
                                                            "tcp-client", "tcp4-client", "tcp6-client"};

// What a scope (the top level, or a <connection> block over what the top
// level set before it) has in force.
struct Scope {
    std::optional<QByteArray> port;
    QByteArray proto = "udp";
    int protoLine = 0;
    std::optional<Setting> bind, lport, local, nobind, httpProxy;
};

// Port and protocol stay empty when the line leaves them out, so that entryOf can tell them from
// given ones and fill them from the scope.
struct WrittenRemote {
    int line = 0;
    QByteArray host;
    std::optional<QByteArray> port;
    std::optional<QByteArray> proto;
};

// A repeated option replaces the earlier one, while each "remote" adds to the list. Reading
// args[0] relies on applies(), which has checked the count against a table minimum of one for
// these options.
void apply(const Directive &d, Scope &scope, QList<WrittenRemote> &remotes)
{
    const QList<QByteArray> args = d.arguments();
    const Setting setting{d.line, args};
    if (applies(d, "proto")) {
        scope.proto = args[0];
        scope.protoLine = d.line;
    } else if (applies(d, "port") || applies(d, "rport")) {
        scope.port = args[0];
    } else if (applies(d, "remote")) {
        remotes.append({d.line, args[0], args.size() > 1 ? std::optional(args[1]) : std::nullopt,
                        args.size() > 2 ? std::optional(args[2]) : std::nullopt});
    } else if (applies(d, "bind")) {
        scope.bind = setting;
    } else if (applies(d, "lport")) {
        scope.lport = setting;
    } else if (applies(d, "local")) {
        scope.local = setting;
    } else if (applies(d, "nobind")) {
        scope.nobind = setting;
    } else if (applies(d, "http-proxy")) {
        scope.httpProxy = setting;
    }
}

ConnectionEntry entryOf(const WrittenRemote &r, const Scope &s, bool inBlock)
{
    ConnectionEntry e;
    e.line = r.line;
    e.inConnectionBlock = inBlock;
    e.host = r.host;
    e.port = r.port ? r.port : s.port;
    e.proto = r.proto.value_or(s.proto);
    e.protoLine = r.proto ? r.line : s.protoLine;
    e.bind = s.bind;
    e.lport = s.lport;
    e.local = s.local;
    e.nobind = s.nobind;
    e.httpProxy = s.httpProxy;
    return e;
}

} // namespace

bool applies(const Directive &d, QByteArrayView option)
{
    if (!d.spelledExactly() || d.spelledOption() != option)
        return false;
    const DirectiveRule *rule = directiveRule(option);
    return rule && rule->args.fits(d.arguments().size());
}

bool isClientProtocol(QByteArrayView proto)
{
    return std::find(kClientProtocols.begin(), kClientProtocols.end(), proto) != kClientProtocols.end();
}

// The list is checked first because "tcp-server" also starts with "tcp" but is no client protocol.
bool isTcpProtocol(QByteArrayView proto) { return isClientProtocol(proto) && proto.startsWith("tcp"); }

QList<ConnectionEntry> connectionEntries(const ReadProfile &read)
{
    Scope top;
    QList<WrittenRemote> topRemotes;
    QList<ConnectionEntry> fromBlocks;
    for (const Entry &e : read.entries) {
        if (e.kind == Entry::Kind::directive) {
            apply(e.directive, top, topRemotes);
            continue;
        }
        if (e.block.tag != "connection")
            continue;
        // Options after a block do not reach it: it copies what is in force now.
        Scope inBlock = top;
        // Starts empty: a block inherits the top level's options but not its remotes. With "port
        // 1000", a block holding "remote a", then "port 2000", the block's entry gets 1000 and a
        // top-level remote 2000.
        QList<WrittenRemote> remotes;
        for (const Directive &d : e.block.directives)
            apply(d, inBlock, remotes);
        for (const WrittenRemote &r : std::as_const(remotes))
            fromBlocks.append(entryOf(r, inBlock, true));
    }
    // Blocks that name no remote add nothing here, so the top level's remotes still count.
    if (!fromBlocks.isEmpty())
        return fromBlocks;
    QList<ConnectionEntry> out;
    for (const WrittenRemote &r : std::as_const(topRemotes))
        out.append(entryOf(r, top, false));
    return out;
}

} // namespace lumaris::ovpn
