#include "profile_judgement.h"

#include "connection_entries.h"
#include "directive_table.h"
#include "openvpn_crypto.h"

#include <QHash>
#include <QSet>

namespace lumaris::ovpn {

namespace {

using A = DirectiveAction;

constexpr QByteArrayView kAuthUserPass = "auth-user-pass";
constexpr QByteArrayView kConnectionBlock = "connection";
constexpr QByteArrayView kIgnoreUnknown = "ignore-unknown-option";

QString text(QByteArrayView bytes) { return QString::fromUtf8(bytes); }

// A name in a refusal, written the way it would read back.
QString quotedName(const QByteArray &name)
{
    return QLatin1Char('"') + text(name.left(64)) + (name.size() > 64 ? QStringLiteral("...\"") : QStringLiteral("\""));
}

Refusal unsupportedBlock(int line, const QByteArray &tag)
{
    return {line, QStringLiteral("unsupported inline block <%1>").arg(text(tag)), false};
}

Refusal pointsAtFile(int line, const QByteArray &option, const QByteArray &file)
{
    return {line, QStringLiteral("%1 points at a file (%2): only inline material is allowed").arg(text(option), text(file)),
            false};
}

// A reason with a name of its own (see Refusal::key).
Refusal named(int line, const QString &reason, const char *key, QMap<QString, QString> args = {}, bool numbered = true)
{
    return Refusal{line, reason, numbered, QString::fromLatin1(key), std::move(args)};
}

// Options whose argument openvpn takes only as one of a few words (compared
// exactly), and which argument that is; openvpn stops at any other word.
struct WordChoice {
    QByteArrayView option;
    int index;
    QList<QByteArrayView> words;
    bool everyArgument = false; // each argument from `index` on
};

const QList<WordChoice> &wordChoices()
{
    static const QList<WordChoice> table{
        {"remote-cert-tls", 0, {"client", "server"}},
        {"key-direction", 0, {"0", "1"}},
        {"tls-version-min", 0, {"1.0", "1.1", "1.2", "1.3"}},
        {"tls-version-max", 0, {"1.0", "1.1", "1.2", "1.3"}},
        {"comp-lzo", 0, {"yes", "no", "adaptive"}},
        {"compress", 0, {"stub", "stub-v2", "migrate", "lzo", "lz4", "lz4-v2"}},
        {"allow-compression", 0, {"yes", "no", "asym"}},
        {"auth-retry", 0, {"interact", "nointeract", "none"}},
        {"topology", 0, {"net30", "p2p", "subnet"}},
        {"verify-x509-name", 1, {"subject", "name", "name-prefix"}},
        {"pull-filter", 0, {"accept", "ignore", "reject"}},
        {"redirect-gateway", 0, {"local", "autolocal", "def1", "bypass-dhcp", "bypass-dns", "block-local", "ipv6", "!ipv4"}, true},
    };
    return table;
}

std::optional<Refusal> wordProblem(const Directive &d, const QByteArray &option, const QList<QByteArray> &args)
{
    for (const WordChoice &choice : wordChoices()) {
        if (choice.option != option)
            continue;
        const qsizetype last = choice.everyArgument ? args.size() - 1 : std::min<qsizetype>(choice.index, args.size() - 1);
        for (qsizetype i = choice.index; i <= last; ++i) {
            if (choice.words.contains(QByteArrayView(args[i])))
                continue;
            QStringList words;
            for (const QByteArrayView w : choice.words)
                words << text(w);
            const QString choices = words.join(QStringLiteral(", "));
            return named(d.line,
                         QStringLiteral("openvpn takes %1 only with one of %2, not %3").arg(text(option), choices, quotedName(args[i])),
                         "badWord",
                         {{QStringLiteral("option"), text(option)}, {QStringLiteral("value"), text(args[i].left(64))},
                          {QStringLiteral("choices"), choices}});
        }
    }
    return std::nullopt;
}

// Why openvpn refuses a value of a kept directive, or none.
std::optional<Refusal> valueProblem(const Directive &d, const QByteArray &option, const QList<QByteArray> &args)
{
    const auto protocol = [&d](const QByteArray &proto) -> std::optional<Refusal> {
        if (isClientProtocol(proto))
            return std::nullopt;
        if (proto.endsWith("-server"))
            return named(d.line,
                         QStringLiteral("proto %1 would make openvpn listen for connections from others").arg(text(proto)),
                         "listens", {{QStringLiteral("option"), text(proto)}});
        return named(d.line, QStringLiteral("openvpn knows no protocol %1").arg(quotedName(proto)), "badProtocol",
                     {{QStringLiteral("proto"), text(proto.left(64))}});
    };
    const auto cipher = [&d](const QByteArray &name) -> std::optional<Refusal> {
        if (const auto problem = cipherProblem(name))
            return named(d.line, *problem, "unsupportedCipher", {{QStringLiteral("name"), text(name.left(64))}});
        return std::nullopt;
    };
    if (option == "proto")
        return protocol(args[0]);
    if (option == "remote" && args.size() > 2)
        return protocol(args[2]);
    if (option == "setenv" && args[0].size() < 2)
        // openvpn 2.6 stops with an assertion on such a name.
        return named(d.line, QStringLiteral("setenv with a name of less than two characters stops openvpn"), "setenvName");
    if (option == "cipher" && args[0] != kOldDefaultCipher)
        return cipher(args[0]);
    if (option == "data-ciphers-fallback")
        return cipher(args[0]);
    if (option == "data-ciphers" || option == "ncp-ciphers") {
        if (args[0].size() > kMaxDataCiphers)
            return named(d.line, QStringLiteral("%1 is longer than %2 characters").arg(text(option)).arg(kMaxDataCiphers),
                         "longCipherList", {{QStringLiteral("n"), QString::number(kMaxDataCiphers)}});
        for (const QByteArray &name : args[0].split(':')) {
            // "?" marks a cipher openvpn may leave out when it lacks it.
            if (!name.startsWith('?'))
                if (auto r = cipher(name))
                    return r;
        }
        return std::nullopt;
    }
    if (auto r = wordProblem(d, option, args))
        return r;
    if (option == "auth" && !digestKnown(args[0]))
        return named(d.line, QStringLiteral("openvpn knows no digest %1").arg(quotedName(args[0])), "unsupportedDigest",
                     {{QStringLiteral("name"), text(args[0].left(64))}});
    return std::nullopt;
}

class Walk {
public:
    Walk(const ReadProfile &read, Gate gate) : m_read(read), m_gate(gate)
    {
        // openvpn keeps the last of an option's lines and blocks: a file line
        // with a block of its name after it names no file in the end.
        m_blocksAfter.resize(read.entries.size());
        QSet<QByteArray> seen;
        for (qsizetype i = read.entries.size() - 1; i >= 0; --i) {
            m_blocksAfter[i] = seen;
            if (read.entries[i].kind == Entry::Kind::block)
                seen.insert(read.entries[i].block.tag);
        }
    }

    Judgement run()
    {
        for (qsizetype i = 0; i < m_read.entries.size() && !m_j.refusal; ++i) {
            const Entry &entry = m_read.entries[i];
            if (entry.kind == Entry::Kind::directive) {
                QList<Directive> out;
                judge(entry.directive, i, false, out);
                for (const Directive &d : out) {
                    Entry e;
                    e.directive = d;
                    m_j.kept.append(e);
                }
                continue;
            }
            const Block &b = entry.block;
            if (!isInlineBlock(b.tag)) {
                m_j.refusal = unsupportedBlock(b.line, b.tag);
                break;
            }
            if (b.tag == kAuthUserPass)
                m_j.inlineCredentials = true;
            noteMaterial(b.tag, b.line);
            if (const auto locked = lockedKey(b)) {
                m_j.refusal = *locked;
                break;
            }
            if (b.tag == "pkcs12" && pkcs12LacksAuthority(b.content) && !m_pkcs12WithoutAuthority)
                m_pkcs12WithoutAuthority = b.line;
            Entry e = entry;
            if (b.tag == kConnectionBlock) {
                // Its lines are directives that openvpn applies like top-level ones.
                e.block.directives.clear();
                for (const Directive &d : b.directives) {
                    judge(d, i, true, e.block.directives);
                    if (m_j.refusal)
                        break;
                }
            }
            m_j.kept.append(e);
        }
        if (!m_j.refusal)
            m_j.refusal = connectionProblem();
        if (!m_j.refusal)
            m_j.refusal = clientAuthenticationProblem();
        if (m_j.refusal) {
            m_j.kept.clear();
        }
        return m_j;
    }

private:
    void refuse(int line, const QString &reason) { m_j.refusal = Refusal{line, reason, true}; }

    // A private key openvpn would ask a passphrase for, at every connect.
    static std::optional<Refusal> lockedKey(const Block &b)
    {
        const bool locked =
            (b.tag == "key" && pemKeyEncrypted(b.content)) || (b.tag == "pkcs12" && pkcs12NeedsPassword(b.content));
        if (!locked)
            return std::nullopt;
        return named(b.line,
                     QStringLiteral("the private key in <%1> is protected by a passphrase, which openvpn would ask for "
                                    "at every connect")
                         .arg(text(b.tag)),
                     "encryptedKey", {{QStringLiteral("block"), text(b.tag)}});
    }

    // What openvpn does with each server it would try: a protocol that
    // listens or that a proxy cannot carry, a socket bound where a client
    // needs none.
    std::optional<Refusal> connectionProblem() const
    {
        ReadProfile kept;
        kept.entries = m_j.kept;
        // Without "client" openvpn is a peer: it binds its port (1194 unless
        // told otherwise) for the other side to reach it, unless "nobind".
        const bool client = m_applied.contains("client");
        const QList<ConnectionEntry> entries = connectionEntries(kept);
        if (entries.isEmpty() && !client)
            return named(0, QStringLiteral("without a remote openvpn would wait for a peer to connect to it"), "peerListens",
                         {}, false);
        for (const ConnectionEntry &c : entries) {
            // The protocol itself was judged on its line.
            if (!isClientProtocol(c.proto))
                continue;
            const int protoLine = c.protoLine > 0 ? c.protoLine : c.line;
            if ((c.proto == "tcp" || c.proto == "tcp4" || c.proto == "tcp6") && !client)
                return named(protoLine,
                             QStringLiteral("proto %1 is a client's only with \"client\"; openvpn calls it ambiguous")
                                 .arg(text(c.proto)),
                             "ambiguousTcp", {{QStringLiteral("proto"), text(c.proto)}});
            // The earliest of the options that bind.
            std::optional<std::pair<Setting, QByteArrayView>> binding;
            for (const auto &[setting, name] : {std::pair{c.bind, QByteArrayView("bind")},
                                                std::pair{c.lport, QByteArrayView("lport")},
                                                std::pair{c.local, QByteArrayView("local")}}) {
                if (setting && (!binding || setting->line < binding->first.line))
                    binding = std::pair{*setting, name};
            }
            if (binding && c.nobind)
                return named(std::max(binding->first.line, c.nobind->line),
                             QStringLiteral("%1 and nobind cannot be used together").arg(text(binding->second)),
                             "bindWithNobind", {{QStringLiteral("option"), text(binding->second)}});
            if (binding && !isTcpProtocol(c.proto))
                return named(binding->first.line,
                             QStringLiteral("%1 with %2 would make openvpn listen for others on a port of its own")
                                 .arg(text(binding->second), text(c.proto)),
                             "listens", {{QStringLiteral("option"), text(binding->second)}});
            if (!client && !c.nobind && !isTcpProtocol(c.proto))
                return named(c.line, QStringLiteral("without \"client\" or \"nobind\" openvpn would also wait for others to "
                                                    "connect to it"),
                             "peerListens");
            if (c.httpProxy && !isTcpProtocol(c.proto))
                return named(c.httpProxy->line,
                             QStringLiteral("http-proxy needs a TCP client (proto tcp-client), not %1").arg(text(c.proto)),
                             "proxyNeedsTcp", {{QStringLiteral("proto"), text(c.proto)}});
        }
        return std::nullopt;
    }

    // A TLS client needs a certificate and key, a PKCS#12, or a login to
    // present, and an authority to check the server by.
    std::optional<Refusal> clientAuthenticationProblem() const
    {
        const bool tlsClient = m_applied.contains("client") || m_applied.contains("tls-client");
        if (!tlsClient)
            return std::nullopt;
        const auto has = [this](const char *name) { return m_material.contains(name); };
        const int certLine = m_materialLine.value("cert"), keyLine = m_materialLine.value("key");
        if (has("pkcs12") && (has("cert") || has("key")))
            return named(has("cert") ? certLine : keyLine,
                         QStringLiteral("%1 cannot be used together with pkcs12").arg(has("cert") ? u"cert" : u"key"),
                         "certKeyPair");
        if (!has("pkcs12") && has("cert") != has("key"))
            return named(has("cert") ? certLine : keyLine, QStringLiteral("cert and key go together; only one is given"),
                         "certKeyPair");
        if (!has("pkcs12") && !has("cert") && !m_j.credentialsLine)
            return named(0,
                         QStringLiteral("no client-side authentication: openvpn needs cert and key, pkcs12, or "
                                        "auth-user-pass"),
                         "noClientAuthentication", {}, false);
        if (!has("pkcs12") && !has("ca") && !has("peer-fingerprint"))
            return named(0, QStringLiteral("no certificate authority: openvpn needs ca or peer-fingerprint"), "noCa", {},
                         false);
        if (m_pkcs12WithoutAuthority && !has("ca") && !has("peer-fingerprint"))
            return named(*m_pkcs12WithoutAuthority,
                         QStringLiteral("no certificate authority: the <pkcs12> holds none, and openvpn needs ca or "
                                        "peer-fingerprint"),
                         "pkcs12WithoutCa");
        return std::nullopt;
    }

    void remove(const Directive &d, bool reduced = false) { m_j.removed.append({d.line, d.option(), reduced}); }

    // Judges one directive (top level, or inside <connection>); appends what
    // openvpn may see of it to `out`.
    void judge(const Directive &d, qsizetype at, bool inConnection, QList<Directive> &out)
    {
        const QByteArray option = d.option();
        const QByteArray spelled = d.spelledOption();
        const DirectiveRule *rule = directiveRule(option);
        const A action = rule ? (m_gate == Gate::app ? rule->app : rule->helper) : A::keep;

        // What a gate takes out goes however it is spelt.
        if (rule && action == A::deny) {
            remove(d);
            return;
        }
        // What the helper drops in any spelling and wherever it stands, the
        // app keeps as written: nothing of it reaches openvpn. Only a file
        // it names matters, as one the profile does not carry.
        if (rule && rule->helper == A::deny) {
            if (action == A::inlineOnly) {
                if (const auto file = namedFile(option, d.arguments());
                    file && *file != kInlineMarker && *file != kOldInlineMarker)
                    addFile(d, option, *file);
            }
            out.append(d);
            return;
        }
        const bool known = rule && d.spelledExactly()
            && (rule->prefix ? spelled.startsWith(QByteArrayView(rule->name.data(), rule->name.size()))
                             : spelled == QByteArrayView(rule->name.data(), rule->name.size()));
        if (!known) {
            // openvpn passes over an option it does not know when the
            // profile says it may; what openvpn does know but this table
            // does not allow must not reach it either way.
            if ((d.optional() && d.spelledExactly()) || (!inConnection && m_ignorable.contains(spelled))) {
                remove(d);
                return;
            }
            refuse(d.line, QStringLiteral("unknown option %1").arg(quotedName(spelled)));
            return;
        }
        if (inConnection && !rule->inConnection) {
            refuse(d.line, QStringLiteral("%1 cannot be used inside <connection>").arg(quotedName(spelled)));
            return;
        }
        if (option == kConnectionBlock) {
            refuse(d.line, QStringLiteral("\"connection\" is read only as a <connection> block"));
            return;
        }
        const QList<QByteArray> args = d.arguments();
        // openvpn takes each option with so many arguments. A line it may
        // pass over goes; any other would stop it.
        if (!(action == A::inlineOnly && args.isEmpty()) && !rule->args.fits(args.size())) {
            if (d.optional() || (!inConnection && m_ignorable.contains(spelled))) {
                remove(d);
                return;
            }
            m_j.refusal = named(d.line,
                                QStringLiteral("openvpn does not take %1 with %2 arguments").arg(quotedName(spelled)).arg(args.size()),
                                "argumentCount",
                                {{QStringLiteral("option"), text(spelled.left(64))}, {QStringLiteral("n"), QString::number(args.size())}});
            return;
        }
        if (option == kIgnoreUnknown) {
            for (const QByteArray &name : args)
                m_ignorable.insert(name);
        }
        if (!inConnection)
            m_applied.insert(option);
        if (rule->inlineBlock)
            noteMaterial(option, d.line);

        switch (action) {
        case A::keep:
        case A::deny:
            break;
        case A::refuse:
            m_j.refusal = named(d.line,
                                QStringLiteral("%1: the server asks for a one-time code at every connect, which nobody "
                                               "can type in here")
                                    .arg(text(option)),
                                "oneTimeCode");
            return;
        case A::inlineOnly:
            if (args.isEmpty()) {
                // openvpn refuses the bare line.
                refuse(d.line, QStringLiteral("%1 without an argument (its <%2> block alone is enough)")
                                   .arg(quotedName(spelled), text(option)));
                return;
            }
            if (!inConnection && m_blocksAfter[at].contains(option))
                return; // the block after it wins
            if (const auto file = namedFile(option, args)) {
                if (*file == kInlineMarker || *file == kOldInlineMarker) {
                    refuse(d.line, QStringLiteral("%1 %2 has no <%3> block after it, so openvpn would read a file "
                                                  "of that name")
                                       .arg(text(spelled), text(*file), text(option)));
                    return;
                }
                if (m_gate == Gate::helper) {
                    m_j.refusal = pointsAtFile(d.line, option, *file);
                    return;
                }
                addFile(d, option, *file);
                return;
            }
            break;
        case A::proxyCredentials:
            if (const auto source = proxyCredentialsSource(option, args)) {
                if (*source == kConsoleSource)
                    refuse(d.line, QStringLiteral("%1 asks for the proxy's user name and password on a console, "
                                                  "which no one answers here")
                                       .arg(text(option)));
                else
                    m_j.refusal = pointsAtFile(d.line, option, *source);
                return;
            }
            break;
        case A::credentials:
            // OpenVPN, started with --management-query-passwords, asks for
            // them through the management interface; a file goes.
            if (!args.isEmpty())
                remove(d, true);
            out.append(Directive{d.line, {kAuthUserPass.toByteArray()}});
            m_j.credentialsLine = true;
            return;
        }
        if (const auto problem = valueProblem(d, option, args)) {
            m_j.refusal = *problem;
            return;
        }
        out.append(d);
    }

    // Key material (and fingerprints) the profile gives, inline or by a file
    // the app lists as missing: present for openvpn either way.
    void noteMaterial(const QByteArray &option, int line)
    {
        m_material.insert(option);
        if (!m_materialLine.contains(option))
            m_materialLine.insert(option, line);
    }

    void addFile(const Directive &d, const QByteArray &option, const QByteArray &file)
    {
        m_j.files.append({d.line, option, file});
        noteMaterial(option, d.line);
    }

    const ReadProfile &m_read;
    Gate m_gate;
    Judgement m_j;
    QList<QSet<QByteArray>> m_blocksAfter;
    QSet<QByteArray> m_ignorable; // named by an "ignore-unknown-option" line so far
    QSet<QByteArray> m_applied;   // top-level options that reach openvpn
    QSet<QByteArray> m_material;  // tags of blocks, and options of key material lines
    QHash<QByteArray, int> m_materialLine;
    std::optional<int> m_pkcs12WithoutAuthority; // the line of an inline <pkcs12> without one
};

} // namespace

QString Refusal::text() const { return numbered ? QStringLiteral("line %1: %2").arg(line).arg(reason) : reason; }

Judgement judgeProfile(const ReadProfile &read, Gate gate) { return Walk(read, gate).run(); }

ProfileRole profileRole(const ReadProfile &read)
{
    bool client = false, tlsClient = false, pull = false, server = false;
    for (const Entry &e : read.entries) {
        if (e.kind != Entry::Kind::directive)
            continue;
        const QByteArray option = e.directive.option();
        const QList<QByteArray> args = e.directive.arguments();
        client = client || option == "client";
        tlsClient = tlsClient || option == "tls-client";
        pull = pull || option == "pull";
        server = server || option == "server" || option == "server-bridge" || (option == "mode" && args.value(0) == "server");
    }
    return ProfileRole{client || (tlsClient && pull), server};
}

Refusal readRefusal(const ReadProfile &read)
{
    switch (read.failure) {
    case ReadProfile::Failure::nestedBlock:
        return unsupportedBlock(read.failedLine, read.failedTag);
    case ReadProfile::Failure::unclosedBlock:
    case ReadProfile::Failure::strayClosingTag:
        if (!isInlineBlock(read.failedTag))
            return unsupportedBlock(read.failedLine, read.failedTag);
        break;
    case ReadProfile::Failure::badLine:
    case ReadProfile::Failure::none:
        break;
    }
    // The reader's texts name their line themselves.
    return Refusal{read.failedLine, read.error, false};
}

} // namespace lumaris::ovpn
