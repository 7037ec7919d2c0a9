// OpenVPN profiles read as openvpn 2.6 reads them (fields, blocks, the
// byte-order mark, "--", <connection>), written back so that reading the
// text gives the same entries, and the one directive table.

#include <lumaris_base/ovpn/directive_table.h>
#include <lumaris_base/ovpn/openvpn_crypto.h>
#include <lumaris_base/ovpn/profile_judgement.h>
#include <lumaris_base/ovpn/profile_reader.h>

#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QSet>
#include <QTemporaryDir>
#include <QTest>

using namespace lumaris::ovpn;

namespace {

using Bytes = QList<QByteArray>;

// One line per entry: "<line> <directive as written>", "<line> <tag>" for a
// block, and for <connection> its directives indented below it.
QStringList describe(const ReadProfile &r)
{
    QStringList out;
    for (const Entry &e : r.entries) {
        if (e.kind == Entry::Kind::directive) {
            out << QStringLiteral("%1 %2").arg(e.directive.line).arg(QString::fromUtf8(writeDirective(e.directive.fields)));
            continue;
        }
        out << QStringLiteral("%1 <%2>").arg(e.block.line).arg(QString::fromUtf8(e.block.tag));
        for (const Directive &d : e.block.directives)
            out << QStringLiteral("  %1 %2").arg(d.line).arg(QString::fromUtf8(writeDirective(d.fields)));
    }
    return out;
}

// What a profile holds, without line numbers: the judge of a round trip.
QList<std::pair<QByteArray, Bytes>> shape(const ReadProfile &r)
{
    QList<std::pair<QByteArray, Bytes>> out;
    for (const Entry &e : r.entries) {
        if (e.kind == Entry::Kind::directive) {
            out.append({QByteArray(), e.directive.fields});
            continue;
        }
        // <connection> is written from its directives, other blocks from their content.
        Bytes inner;
        if (e.block.directives.isEmpty())
            inner << e.block.content;
        for (const Directive &d : e.block.directives)
            inner += d.fields + Bytes{"\n"};
        out.append({e.block.tag, inner});
    }
    return out;
}

const QByteArray kBom = "\xEF\xBB\xBF";

const QString kOpenvpn = QStringLiteral("/usr/sbin/openvpn");

// One option with so many dummy arguments, and whether the table says
// openvpn takes that many.
struct CountProbe {
    QByteArray name;
    int n = 0;
    bool fits = false;
    std::optional<bool> taken; // what openvpn said
};

// Asks this machine's openvpn which probes it takes, by their number of
// arguments alone. Each is written "setenv opt <name> a1 ...": openvpn then
// only warns about a line it does not take ("Unrecognized option or missing
// or extra parameter(s) in <file>:<line>") and reads on. A marker line (an
// option nobody knows) before each probe shows how far it read: a probe it
// took but whose dummy value it refused stops it, and the next run starts
// after that probe. Answers the error, or an empty text.
QString askOpenvpn(QList<CountProbe> &probes, const QString &dir)
{
    static const QRegularExpression warned(QStringLiteral("Unrecognized option or missing or extra parameter\\(s\\) in [^\\n]*:(\\d+): "));
    qsizetype from = 0;
    while (from < probes.size()) {
        QByteArray config;
        for (qsizetype i = from; i < probes.size(); ++i) {
            config += "setenv opt lumaris-marker-" + QByteArray::number(i) + '\n';
            config += "setenv opt " + probes[i].name;
            for (int k = 1; k <= probes[i].n; ++k)
                config += " a" + QByteArray::number(k);
            config += '\n';
        }
        const QString path = dir + QStringLiteral("/probe.conf");
        QFile f(path);
        if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate) || f.write(config) != config.size())
            return QStringLiteral("cannot write %1").arg(path);
        f.close();
        QProcess openvpn;
        openvpn.setWorkingDirectory(dir);
        openvpn.setProcessChannelMode(QProcess::MergedChannels);
        openvpn.start(kOpenvpn, {"--show-digests", "--config", path});
        if (!openvpn.waitForFinished(30000))
            return QStringLiteral("openvpn did not finish");
        const QString output = QString::fromUtf8(openvpn.readAll());
        QSet<int> lines;
        for (auto it = warned.globalMatch(output); it.hasNext();)
            lines.insert(it.next().captured(1).toInt());
        // Line 2j+1 is probe from+j's marker, line 2j+2 the probe.
        qsizetype reached = from;
        while (reached + 1 < probes.size() && lines.contains(int(2 * (reached + 1 - from) + 1)))
            ++reached;
        for (qsizetype i = from; i < reached; ++i)
            probes[i].taken = !lines.contains(int(2 * (i - from) + 2));
        // The last probe read: taken unless warned about (when it stopped
        // openvpn, openvpn knew it).
        probes[reached].taken = !lines.contains(int(2 * (reached - from) + 2));
        from = reached + 1;
    }
    return {};
}

} // namespace

class TstOvpnProfileReader : public QObject {
    Q_OBJECT

private slots:
    void readsFieldsLikeOpenvpn_data()
    {
        QTest::addColumn<QByteArray>("line");
        QTest::addColumn<Bytes>("fields");
        QTest::addColumn<QString>("error");
        const auto row = [](const char *name, const QByteArray &line, const Bytes &fields) {
            QTest::newRow(name) << line << fields << QString();
        };
        const auto refused = [](const char *name, const QByteArray &line, const char *error) {
            QTest::newRow(name) << line << Bytes{} << QString::fromUtf8(error);
        };
        row("blanks and tabs", "remote  host\t1194", {"remote", "host", "1194"});
        row("closing quote ends the field", "\"u\"p /x", {"u", "p", "/x"});
        row("quoted blank", "setenv \"a b\" c", {"setenv", "a b", "c"});
        row("single quotes keep backslashes", "x 'a\\b'", {"x", "a\\b"});
        row("escapes outside quotes", "\\\"x\\ y \\\\z", {"\"x y", "\\z"});
        row("escapes inside quotes", "x \"a\\\\b\\\"c\"", {"x", "a\\b\"c"});
        row("empty quoted field", "x \"\"", {"x", ""});
        row("comment at a field's start", "remote h # up /x", {"remote", "h"});
        row("comment mark inside a field", "remote h#x", {"remote", "h#x"});
        row("escaped comment mark is still a comment", "\\#up /x", {});
        row("semicolon comment", "  ;up /x", {});
        row("quote inside a field", "a\"b c\"", {"a\"b", "c\""});
        row("carriage return separates", "up\r/x", {"up", "/x"});
        // openvpn reads them as part of a word, where a reader sees a blank or nothing.
        refused("non-breaking space", "\xC2\xA0up /x", "a no-break space, which openvpn reads as part of a word");
        refused("non-breaking space between words", "remote h\xC2\xA0" "1194", "a no-break space, which openvpn reads as part of a word");
        refused("byte-order mark in a field", "remote h\xEF\xBB\xBF", "a byte-order mark after the start of the text");
        row("non-breaking space in a comment", "remote h # Z\xC3\xBCrich\xC2\xA0office", {"remote", "h"});
        refused("byte-order mark in the sixteenth field", "a b c d e f g h i j k l m n o p\xEF\xBB\xBF q",
                "a byte-order mark after the start of the text");
        row("sixteen fields at most", "a b c d e f g h i j k l m n o p q \"r", {"a", "b", "c", "d", "e", "f", "g", "h", "i", "j", "k", "l", "m", "n", "o", "p"});
        refused("unclosed quote", "up \"/x y", "no closing quotation (\")");
        refused("unclosed single quote", "up '/x y", "no closing single quotation (')");
        refused("backslash before a letter", "u\\p /x", "backslash before 'p' (only \\\\, \\\" and \\ before a blank are allowed)");
        refused("backslash at the end", "up /x\\", "backslash at the end of the line");
    }
    void readsFieldsLikeOpenvpn()
    {
        QFETCH(QByteArray, line);
        const Fields f = readFields(line);
        QTEST(f.fields, "fields");
        QTEST(f.error, "error");
    }

    void readsProfiles_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<QStringList>("entries");
        QTest::addColumn<int>("failure"); // ReadProfile::Failure
        QTest::addColumn<QString>("error");
        const auto row = [](const char *name, const QByteArray &text, const QStringList &entries) {
            QTest::newRow(name) << text << entries << int(ReadProfile::Failure::none) << QString();
        };
        const auto refused = [](const char *name, const QByteArray &text, ReadProfile::Failure failure, const QString &error) {
            QTest::newRow(name) << text << QStringList{} << int(failure) << error;
        };
        using F = ReadProfile::Failure;
        row("comments and blank lines are not kept", "# up /x\n\n;down\nclient\r\n  dev   tun  \n", {"4 client", "5 dev tun"});
        row("one dash pair taken off", "--client\n---up /x\n--\n----up /x\n", {"1 client", "2 -up /x", "3 --", "4 ----up /x"});
        row("byte-order mark at the start", kBom + "up /x\n", {"1 up /x"});
        refused("byte-order mark on a later line", kBom + "up /x\n" + kBom + "plugin p\n", F::badLine,
                "line 2: a byte-order mark after the start of the text");
        row("no-break space inside a block is content", "<ca>\n\xC2\xA0x\n</ca>\n", {"1 <ca>"});
        row("block tag after dashes", "--<connection>\nremote h 1194\n--Up /x\n</connection>\nclient",
            {"1 <connection>", "  2 remote h 1194", "  3 Up /x", "5 client"});
        row("quoted tag and tag with comment", "\"<ca>\"\nup /x\n</ca>\n<key> # k\nk\n</key>", {"1 <ca>", "4 <key>"});
        row("tags are read in lower case and closed in any case", "<CA>\nx\n</ca>\n<Key>\ny\n</KEY>", {"1 <ca>", "4 <key>"});
        row("indented closing tag", "<ca>\nx\n  </ca>  \nclient", {"1 <ca>", "4 client"});
        row("long block lines are content", "<ca>\n" + QByteArray(600, 'A') + "\n</ca>", {"1 <ca>"});
        row("a closing tag in a quoted field is content of <connection>",
            "<connection>\n\"</connection>\" x\nremote h\n</connection>",
            {"1 <connection>", "  2 \"</connection>\" x", "  3 remote h"});
        row("setenv opt stays one directive", "setenv opt up /x", {"1 setenv opt up /x"});
        row("line of 254 bytes", "up /" + QByteArray(250, 'a'), {"1 up /" + QString(250, u'a')});
        refused("line of 255 bytes", "up /" + QByteArray(251, 'a'), F::badLine, "line 1 is longer than 254 bytes");
        refused("a field openvpn refuses", "client\nremote \"h", F::badLine, "line 2: no closing quotation (\")");
        refused("unclosed block", "<key>\nx\n", F::unclosedBlock, "inline block <key> is not closed");
        refused("a closing tag line opens a block of its own", "</ca>\nclient", F::unclosedBlock, "inline block </ca> is not closed");
        refused("closing tag with trailing text", "<ca>\n</ca> up /x\nup /x\n</ca>\n", F::strayClosingTag,
                "inline block <ca> holds a stray closing tag line");
        refused("another block's closing tag", "<ca>\n</key>\n</ca>\n", F::strayClosingTag, "inline block <ca> holds a stray closing tag line");
        refused("closing tag in a long line's second piece", "<ca>\n" + QByteArray(255, 'A') + "</ca>\nup /x\n</ca>\n",
                F::strayClosingTag, "inline block <ca> holds a stray closing tag line");
        refused("closing tag after blanks in the second piece", "<ca>\nA" + QByteArray(258, ' ') + "</ca>\n</ca>\n",
                F::strayClosingTag, "inline block <ca> holds a stray closing tag line");
        refused("long line in <connection>", "<connection>\nremote h 1194" + QByteArray(250, ' ') + "up /x\n</connection>\n",
                F::badLine, "inline block <connection> holds a line longer than 255 bytes");
        refused("block inside <connection>", "<connection>\n<ca>\nx\n</ca>\n</connection>\n", F::nestedBlock,
                "inline block <ca> inside <connection>");
    }
    void readsProfiles()
    {
        QFETCH(QByteArray, text);
        QFETCH(int, failure);
        const ReadProfile r = readProfile(text);
        QCOMPARE(int(r.failure), failure);
        QTEST(r.error, "error");
        QTEST(describe(r), "entries");
        if (!r.ok())
            return;
        // What is written reads back the same, and writing it again changes nothing.
        const QByteArray written = writeProfile(r.entries);
        const ReadProfile again = readProfile(written);
        QVERIFY2(again.ok(), qPrintable(again.error));
        QCOMPARE(shape(again), shape(r));
        QCOMPARE(writeProfile(again.entries), written);
        QVERIFY(!written.startsWith(kBom));
    }

    void appliedOptionOfADirective_data()
    {
        QTest::addColumn<QByteArray>("line");
        QTest::addColumn<QByteArray>("option");
        QTest::addColumn<Bytes>("arguments");
        QTest::newRow("plain, in lower case") << QByteArray("Remote h 1") << QByteArray("remote") << Bytes{"h", "1"};
        QTest::newRow("setenv opt") << QByteArray("setenv opt up /x") << QByteArray("up") << Bytes{"/x"};
        QTest::newRow("setenv opt in capitals, with dashes") << QByteArray("SETENV OPT --Up /x") << QByteArray("up") << Bytes{"/x"};
        QTest::newRow("setenv opt twice") << QByteArray("setenv opt setenv opt plugin p") << QByteArray("plugin") << Bytes{"p"};
        QTest::newRow("setenv of another variable") << QByteArray("setenv opt2 up") << QByteArray("setenv") << Bytes{"opt2", "up"};
        QTest::newRow("setenv opt alone") << QByteArray("setenv opt") << QByteArray("setenv") << Bytes{"opt"};
    }
    void appliedOptionOfADirective()
    {
        QFETCH(QByteArray, line);
        const ReadProfile r = readProfile(line);
        QVERIFY(r.ok() && r.entries.size() == 1);
        QTEST(r.entries[0].directive.option(), "option");
        QTEST(r.entries[0].directive.arguments(), "arguments");
    }

    // Whatever a field holds, the written line reads back as the same fields.
    void writtenFieldsReadBack_data()
    {
        QTest::addColumn<Bytes>("fields");
        QTest::newRow("plain") << Bytes{"remote", "vpn.example", "1194"};
        QTest::newRow("blanks, quotes, backslashes") << Bytes{"x", "a b", "\"q\"", "c:\\dir\\f", "it's"};
        QTest::newRow("comment marks and tags first") << Bytes{"x", "#no", ";no", "<ca>", "</ca>"};
        QTest::newRow("empty and control characters") << Bytes{"x", "", "\t\r\v\f"};
        QTest::newRow("non-ASCII first") << Bytes{"\xC3\xA9t\xC3\xA9", "\xE2\x80\x83"};
        QTest::newRow("dashes kept on the name") << Bytes{"--up", "--x"};
        QTest::newRow("two dashes alone") << Bytes{"--", "-"};
    }
    void writtenFieldsReadBack()
    {
        QFETCH(Bytes, fields);
        const QByteArray line = writeDirective(fields);
        QVERIFY(!line.startsWith('#') && !line.startsWith(';') && !line.startsWith("</") && !line.startsWith(kBom));
        // As the first line of a file (where a mark would be skipped) and in <connection>.
        const ReadProfile top = readProfile(line);
        QVERIFY2(top.ok(), qPrintable(top.error));
        QCOMPARE(top.entries.size(), 1);
        QCOMPARE(top.entries[0].directive.fields, fields);
        const ReadProfile inner = readProfile("<connection>\n" + line + "\n</connection>\n");
        QVERIFY2(inner.ok(), qPrintable(inner.error));
        QCOMPARE(inner.entries[0].block.directives.value(0).fields, fields);
    }

    void directiveTable()
    {
        // Exact names first, then prefixes; an option the table does not know has no rule.
        QCOMPARE(directiveRule("management")->app, DirectiveAction::deny);
        QCOMPARE(directiveRule("management-client-pf")->helper, DirectiveAction::deny);
        QCOMPARE(directiveRule("management-client-pf")->app, DirectiveAction::keep);
        QCOMPARE(directiveRule("remote")->helper, DirectiveAction::keep);
        QVERIFY(directiveRule("remote")->inConnection);
        QVERIFY(!directiveRule("auth-user-pass")->inConnection);
        QCOMPARE(directiveRule("block-outside-dns"), nullptr);
        QCOMPARE(directiveRule("Remote"), nullptr);
        QCOMPARE(directiveRule("http-proxy-user-pass")->app, DirectiveAction::inlineOnly);
        QCOMPARE(directiveRule("http-proxy-user-pass")->helper, DirectiveAction::deny);
        for (const char *name : {"user", "group", "mktun", "rmtun"}) {
            QCOMPARE(directiveRule(name)->app, DirectiveAction::deny);
            QCOMPARE(directiveRule(name)->helper, DirectiveAction::deny);
        }
        // Whatever the app removes, the helper denies.
        for (const DirectiveRule &rule : directiveRules()) {
            if (rule.app == DirectiveAction::deny)
                QVERIFY2(rule.helper == DirectiveAction::deny, rule.name.data());
        }
        QStringList blocks;
        for (const DirectiveRule &rule : directiveRules()) {
            if (isInlineBlock(QByteArrayView(rule.name.data(), rule.name.size())))
                blocks << rule.name;
        }
        blocks.sort();
        QCOMPARE(blocks, (QStringList{"auth-user-pass", "ca", "cert", "connection", "crl-verify", "dh", "extra-certs", "key",
                                      "peer-fingerprint", "pkcs12", "secret", "tls-auth", "tls-crypt", "tls-crypt-v2",
                                      "verify-hash"}));
        QVERIFY(!isInlineBlock("management-"));
        QCOMPARE(namedFile("ca", {}), std::nullopt);
        QCOMPARE(namedFile("ca", {"[[inline]]"}), std::optional<QByteArray>("[[inline]]"));
        QCOMPARE(namedFile("dh", {"none"}), std::nullopt);
        QCOMPARE(namedFile("ca", {"none"}), std::optional<QByteArray>("none"));
        QCOMPARE(proxyCredentialsSource("http-proxy", {"p", "8080", "auto-nct"}), std::nullopt);
        QCOMPARE(proxyCredentialsSource("http-proxy", {"p", "8080", "/etc/pw", "basic"}), std::optional<QByteArray>("/etc/pw"));
        QCOMPARE(proxyCredentialsSource("http-proxy", {"p", "8080", "stdin"}), std::optional<QByteArray>("stdin"));
        QCOMPARE(proxyCredentialsSource("socks-proxy", {"p", "1080", "auto"}), std::optional<QByteArray>("auto"));
    }

    // Cipher names as openvpn 2.6 on OpenSSL 3 takes them for data
    // ("cipher", "data-ciphers"): what its library has, in a mode it runs.
    void cipherNames_data()
    {
        QTest::addColumn<QByteArray>("name");
        QTest::addColumn<QString>("problem");
        for (const char *name : {"AES-256-GCM", "aes-256-gcm", "CHACHA20-POLY1305", "ChaCha20-Poly1305", "AES-256-CBC",
                                 "CAMELLIA-256-CBC", "AES-128-CFB8", "AES-256-OFB", "id-aes256-GCM", "none"})
            QTest::newRow(name) << QByteArray(name) << QString();
        QTest::newRow("a quotation mark") << QByteArray("\"AES-256-GCM") << "not supported";
        QTest::newRow("unknown") << QByteArray("FOO-BAR") << "not supported";
        QTest::newRow("only in the legacy provider") << QByteArray("DES-CBC") << "not supported";
        QTest::newRow("counter mode") << QByteArray("AES-256-CTR") << "mode";
        QTest::newRow("XTS") << QByteArray("AES-256-XTS") << "mode";
        QTest::newRow("CBC with HMAC in one") << QByteArray("AES-128-CBC-HMAC-SHA1") << "mode";
    }
    void cipherNames()
    {
        QFETCH(QByteArray, name);
        QFETCH(QString, problem);
        const auto found = cipherProblem(name);
        QVERIFY2(found.has_value() == !problem.isEmpty(), qPrintable(found.value_or(QStringLiteral("none"))));
        if (found)
            QVERIFY2(found->contains(problem), qPrintable(*found));
    }

    // Options openvpn takes only with one of a few words: the gates refuse
    // a line exactly when this machine's openvpn stops at it.
    void wordsAreOpenvpns_data()
    {
        QTest::addColumn<QByteArray>("line");
        QTest::addColumn<bool>("refused");
        const auto row = [](const char *line, bool refused) { QTest::newRow(line) << QByteArray(line) << refused; };
        row("remote-cert-tls server", false);
        row("remote-cert-tls Server", true);
        row("key-direction 1", false);
        row("key-direction 3", true);
        row("tls-version-min 1.2 or-highest", false);
        row("tls-version-min 1.4", true);
        row("tls-version-min 1.2 or-lowest", false); // openvpn reads only "or-highest" there
        row("tls-version-max 1.3", false);
        row("tls-version-max 9", true);
        row("comp-lzo", false);
        row("comp-lzo adaptive", false);
        row("comp-lzo maybe", true);
        row("compress", false);
        row("compress lz4-v2", false);
        row("compress migrate", false);
        row("compress foo", true);
        row("allow-compression asym", false);
        row("allow-compression bogus", true);
        row("auth-retry nointeract", false);
        row("auth-retry bogus", true);
        row("topology subnet", false);
        row("topology bogus", true);
        row("verify-x509-name server name-prefix", false);
        row("verify-x509-name server", false);
        row("verify-x509-name server bogus", true);
        row("pull-filter ignore route", false);
        row("pull-filter bogus route", true);
        row("redirect-gateway def1 bypass-dhcp !ipv4 ipv6 block-local", false);
        row("redirect-gateway autolocal bypass-dns local", false);
        row("redirect-gateway def1 bogus", true);
        row("setenv opt topology bogus", true);
    }
    void wordsAreOpenvpns()
    {
        QFETCH(QByteArray, line);
        QFETCH(bool, refused);
        const QByteArray profile = "client\ndev null\nremote 127.0.0.1 1194\n" + line + '\n';
        const Judgement j = judgeProfile(readProfile(profile), Gate::app);
        const bool gateRefuses = j.refusal && j.refusal->key == QLatin1String("badWord");
        QVERIFY2(gateRefuses == refused, qPrintable(j.refusal ? j.refusal->text() : QStringLiteral("accepted")));
        if (refused)
            QCOMPARE(j.refusal->line, 4);
        if (!QFile::exists(kOpenvpn))
            QSKIP("openvpn is not installed");
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("words.conf"));
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly) && f.write(profile) == profile.size());
        f.close();
        QProcess openvpn;
        openvpn.setProcessChannelMode(QProcess::MergedChannels);
        openvpn.start(kOpenvpn, {"--show-digests", "--config", path});
        QVERIFY(openvpn.waitForFinished(30000));
        const QString output = QString::fromUtf8(openvpn.readAll());
        QVERIFY2(output.contains(QLatin1String("Options error")) == refused, qPrintable(output.left(2000)));
    }

    // openvpn refuses an option with one argument more or less than it
    // takes, and both gates must too: every count the table gives for what
    // reaches openvpn, and one either side of it, as this machine's openvpn
    // sees them.
    void argumentCountsAreOpenvpns()
    {
        if (!QFile::exists(kOpenvpn))
            QSKIP("openvpn is not installed");
        QList<CountProbe> probes;
        for (const DirectiveRule &rule : directiveRules()) {
            // What a gate takes out, or refuses whatever it holds, never reaches openvpn;
            // <connection> is only a block.
            if (rule.prefix || rule.helper == DirectiveAction::deny || rule.helper == DirectiveAction::refuse
                || rule.name == QLatin1String("connection"))
                continue;
            const QByteArray name(rule.name.data(), rule.name.size());
            QList<int> counts{rule.args.min - 1, rule.args.min};
            if (rule.args.max < ArgumentCount{}.max)
                counts << rule.args.max << rule.args.max + 1;
            for (const int n : counts) {
                if (n >= 0)
                    probes.append({name, n, rule.args.fits(n), std::nullopt});
            }
        }
        QTemporaryDir dir;
        const QString failed = askOpenvpn(probes, dir.path());
        QVERIFY2(failed.isEmpty(), qPrintable(failed));
        // The way of asking tells both answers apart.
        QVERIFY(std::any_of(probes.begin(), probes.end(), [](const CountProbe &p) { return p.taken == true; }));
        QVERIFY(std::any_of(probes.begin(), probes.end(), [](const CountProbe &p) { return p.taken == false; }));
        // Two options openvpn takes one argument short of what they need,
        // only to stop on it: "http-proxy port number not defined",
        // "replay-window option is missing window size parameter".
        const QList<std::pair<QByteArray, int>> shortButStopping{{"http-proxy", 1}, {"replay-window", 0}};
        QStringList differ;
        for (const CountProbe &p : std::as_const(probes)) {
            QVERIFY(p.taken.has_value());
            if (*p.taken != p.fits && !(shortButStopping.contains({p.name, p.n}) && !p.fits))
                differ << QStringLiteral("%1 with %2 (table: %3)").arg(QString::fromUtf8(p.name)).arg(p.n).arg(p.fits ? "takes" : "refuses");
        }
        QVERIFY2(differ.isEmpty(), qPrintable(differ.join(QStringLiteral("; "))));
    }

    // A name in the table that openvpn does not know would let a misspelt
    // option through one gate and fail in openvpn: every name is one that
    // this machine's openvpn 2.6 lists in its help or its manual.
    void everyNameIsAnOpenvpnOption()
    {
        const QString openvpn = QStringLiteral("/usr/sbin/openvpn");
        const QString manual = QStringLiteral("/usr/share/man/man8/openvpn.8.gz");
        if (!QFile::exists(openvpn) || !QFile::exists(manual))
            QSKIP("openvpn or its manual is not installed");
        QProcess help;
        help.setProcessChannelMode(QProcess::MergedChannels);
        help.start(openvpn, {"--help"});
        QVERIFY(help.waitForFinished(10000));
        QProcess zcat;
        zcat.start(QStringLiteral("zcat"), {manual});
        QVERIFY(zcat.waitForFinished(10000));
        // The manual writes "-" as "\-" and each option as ".B --name" or ".BI --name".
        const QString known = QString::fromUtf8(help.readAll()) + QString::fromUtf8(zcat.readAll()).replace(QStringLiteral("\\-"), QStringLiteral("-"));
        QSet<QString> names;
        static const QRegularExpression option(QStringLiteral("(?:^|\\n|\\s)--([a-z0-9][a-z0-9-]*)"));
        for (auto it = option.globalMatch(known); it.hasNext();)
            names.insert(it.next().captured(1));
        QVERIFY2(names.size() > 250, qPrintable(QString::number(names.size())));
        for (const DirectiveRule &rule : directiveRules()) {
            if (rule.prefix)
                continue;
            // <connection> is only a block. Older profiles carry names that
            // openvpn 2.6 still reads, though its manual no longer lists
            // them: "tun-ipv6", "http-proxy-retry", "max-routes" (ignored)
            // and "ncp-ciphers" (data-ciphers).
            static const QSet<QString> older{QStringLiteral("tun-ipv6"), QStringLiteral("http-proxy-retry"),
                                             QStringLiteral("max-routes"), QStringLiteral("ncp-ciphers")};
            const bool listed = rule.name == QLatin1String("connection") ? known.contains(QStringLiteral("<connection>"))
                                                                         : names.contains(QString(rule.name)) || older.contains(QString(rule.name));
            QVERIFY2(listed, rule.name.data());
        }
    }
};

QTEST_GUILESS_MAIN(TstOvpnProfileReader)
#include "tst_ovpn_profile_reader.moc"
