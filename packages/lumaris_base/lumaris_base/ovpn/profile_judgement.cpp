#include "profile_judgement.h"

#include "directive_table.h"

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
        if (m_j.refusal) {
            m_j.kept.clear();
        }
        return m_j;
    }

private:
    void refuse(int line, const QString &reason) { m_j.refusal = Refusal{line, reason, true}; }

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
                    m_j.files.append({d.line, option, *file});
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
        if (option == kIgnoreUnknown) {
            for (const QByteArray &name : args)
                m_ignorable.insert(name);
        }

        switch (action) {
        case A::keep:
        case A::deny:
            break;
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
                m_j.files.append({d.line, option, *file});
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
        out.append(d);
    }

    const ReadProfile &m_read;
    Gate m_gate;
    Judgement m_j;
    QList<QSet<QByteArray>> m_blocksAfter;
    QSet<QByteArray> m_ignorable; // named by an "ignore-unknown-option" line so far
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
