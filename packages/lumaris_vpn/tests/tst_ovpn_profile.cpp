// The OpenVPN profile digest and the rewrite that makes attempts fail fast.

#include <lumaris_vpn/ovpn_profile.h>

#include <lumaris_base/errors.h>

#include <QTest>

using namespace lumaris;
using namespace lumaris::vpn;

namespace {

// Builds the settings that the rewrite rows share. 10, 20 and 1 turn up again in kBlock as
// server-poll-timeout, hand-window and connect-retry-max, so a number changed here must be changed
// there too.
ProfileSettings settings(QStringList dns = {}, QStringList routes = {})
{
    // The braces take routes before DNS, the reverse of the parameter order. Both are QStringList,
    // so the compiler would accept a swap without a word.
    return ProfileSettings{10, 20, 1, std::move(routes), std::move(dns), true};
}

// There is no final line feed, so rows add one where text follows the block. Rows that expect
// extra lines patch a copy with QString::replace, which leaves the string as it is when nothing
// matches: the text "CHACHA20-POLY1305\n" and the end marker on its own line must stay findable.
const char *kBlock = "# --- lumaris: scripted attempt settings (see packages/lumaris_vpn/lib/src/profile)\n"
                     "resolv-retry 2\n"
                     "connect-retry-max 1\n"
                     "server-poll-timeout 10\n"
                     "hand-window 20\n"
                     "data-ciphers AES-256-GCM:AES-128-GCM:CHACHA20-POLY1305\n"
                     "# --- lumaris end";

} // namespace

// Qt Test runs a slot once per row of the slot with the same name plus _data, and QFETCH finds a
// column by its name, so column names and the local variables in the test slots have to agree.
class TstOvpnProfile : public QObject {
    Q_OBJECT
private slots:
    void remotes_data()
    {
        QTest::addColumn<QString>("profile");
        QTest::addColumn<QStringList>("remotes");
        // The remote's own third argument beats the proto line, and tcp-client is reported as
        // plain tcp.
        QTest::newRow("proto on the remote line wins")
            << "proto udp\nremote 192.0.2.10 443 tcp-client\n" << QStringList{"tcp://192.0.2.10:443"};
        // The proto line comes after the remote and still decides it, so a top-level remote can be
        // settled only once the whole text has been read.
        QTest::newRow("later proto applies to open remotes")
            << "remote 10.0.0.1\nproto tcp\n" << QStringList{"tcp://10.0.0.1:1194"};
        QTest::newRow("last proto wins") << "proto tcp\nremote a 1\nproto udp6\n" << QStringList{"udp://a:1"};
        // A port that is no number falls back to 1194; the remote is neither dropped nor reported
        // as an error.
        QTest::newRow("bad port") << "remote 10.0.0.1 abc" << QStringList{"udp://10.0.0.1:1194"};
        QTest::newRow("tcp6 counts as tcp") << "proto tcp6\nremote h 1194" << QStringList{"tcp://h:1194"};
        QTest::newRow("comments are not remotes")
            << "  # remote 1.1.1.1 1\n ; remote 2.2.2.2 2\nremote 3.3.3.3 3" << QStringList{"udp://3.3.3.3:3"};
        // openvpn connects to the <connection> blocks' remotes when there are any.
        QTest::newRow("connection block remotes replace top-level ones")
            << "remote a 1\n<connection>\nremote b 2\n</connection>\n<connection>\nremote c 3 tcp\n</connection>\n"
            << QStringList{"udp://b:2", "tcp://c:3"};
        // Unlike a top-level remote, a block is not touched by what follows it. The first block is
        // settled with 443 and tcp, and the later port 555 and proto udp leave it alone. The
        // second starts from 555 and udp, then its own tcp-client replaces the protocol.
        QTest::newRow("a block takes the port and protocol in force where it stands")
            << "port 443\nproto tcp\n<connection>\nremote a\n</connection>\nport 555\nproto udp\n"
               "<connection>\nremote b\nproto tcp-client\n</connection>\n"
            << QStringList{"tcp://a:443", "tcp://b:555"};
        QTest::newRow("port") << "remote h\nport 443\n" << QStringList{"udp://h:443"};
        QTest::newRow("rport, the last wins") << "port 443\nrport 8443\nremote h\n" << QStringList{"udp://h:8443"};
        // If the comment were split into arguments, "#" would land in the protocol's place. The
        // remote has to count as open and take tcp from the proto line.
        QTest::newRow("trailing comment is no protocol") << "proto tcp\nremote h 1194 # udp backup\n" << QStringList{"tcp://h:1194"};
        QTest::newRow("quoted host") << "remote \"vpn.example\" '443' \"tcp\"\n" << QStringList{"tcp://vpn.example:443"};
        // A leading "--", quotes around the name and a "setenv opt" prefix all lead to the same
        // directive. The flags and rewrite rows repeat these spellings, since a check on the raw
        // start of a line would miss them.
        QTest::newRow("other spellings of remote") << "--remote a 1\n\"remote\" b 2\nsetenv opt remote c 3\n"
                                                   << QStringList{"udp://a:1", "udp://b:2", "udp://c:3"};
        // Runs of spaces and tabs separate arguments, and the CR must not stick to the last one,
        // or the protocol would read as "tcp" plus a CR.
        QTest::newRow("crlf") << "client\r\nremote  a\t 1194  udp \r\nremote b 443 tcp\r\n"
                              << QStringList{"udp://a:1194", "tcp://b:443"};
        QTest::newRow("case matters") << "Remote x 1\nremote y 2" << QStringList{"udp://y:2"};
    }
    void remotes()
    {
        QFETCH(QString, profile);
        QFETCH(QStringList, remotes);
        QStringList got;
        // The parsed profile gets a name so that it outlives the loop. Called on a temporary in
        // the loop header, remotes() could leave the loop reading a destroyed object if it returns
        // a reference.
        const auto parsed = parseOpenVpnProfile(profile);
        for (const auto &r : parsed.remotes())
            got << r.toString();
        // Comparing whole lists also checks the order of the remotes and that there are no extra
        // ones.
        QCOMPARE(got, remotes);
    }

    void flags_data()
    {
        QTest::addColumn<QString>("profile");
        QTest::addColumn<bool>("needsLogin");
        QTest::addColumn<bool>("usesTlsAuth");
        QTest::addColumn<QString>("cipher");
        // Parsing throws when a profile has no remote, so rows start with this line unless they
        // bring a remote of their own.
        const QString r = QStringLiteral("remote a 1\n");
        QTest::newRow("plain") << r << false << false << QString();
        QTest::newRow("auth-user-pass file") << r + "auth-user-pass creds.txt\n" << true << false << QString();
        QTest::newRow("auth-user-pass bare") << r + "auth-user-pass\n" << true << false << QString();
        QTest::newRow("tls-auth") << r + "tls-auth ta.key 1\n" << false << true << QString();
        QTest::newRow("tls-crypt-v2 file") << r + "tls-crypt-v2 client.key\n" << false << true << QString();
        QTest::newRow("inline tls-crypt") << r + "<tls-crypt>\nkey\n</tls-crypt>\n" << false << true << QString();
        // Servers with a tls-crypt-v2 key drop a plain probe like the others.
        QTest::newRow("inline tls-crypt-v2") << r + "<tls-crypt-v2>\nkey\n</tls-crypt-v2>\n" << false << true << QString();
        // The remote comes from the block itself here, and a directive inside the block sets the
        // flag for the profile as a whole.
        QTest::newRow("tls-auth inside a connection block")
            << "<connection>\nremote a 1\ntls-auth x\n</connection>\n" << false << true << QString();
        QTest::newRow("auth-user-pass spelt otherwise") << r + "--auth-user-pass\n" << true << false << QString();
        QTest::newRow("auth-user-pass behind setenv opt") << r + "setenv opt auth-user-pass\n" << true << false << QString();
        QTest::newRow("quoted auth-user-pass") << r + "\"auth-user-pass\" creds.txt\n" << true << false << QString();
        // The block answers the directive: openvpn asks for nothing.
        QTest::newRow("inline credentials") << r + "auth-user-pass\n<auth-user-pass>\nme\nsecret\n</auth-user-pass>\n"
                                            << false << false << QString();
        QTest::newRow("quoted cipher") << r + "cipher \"AES-256-CBC\"\n" << false << false << "AES-256-CBC";
        QTest::newRow("last cipher") << r + "cipher AES-128-CBC\ncipher AES-256-CBC\n" << false << false << "AES-256-CBC";
        QTest::newRow("directive without argument") << r + "cipher\n" << false << false << QString();
    }
    void flags()
    {
        QFETCH(QString, profile);
        QFETCH(bool, needsLogin);
        QFETCH(bool, usesTlsAuth);
        QFETCH(QString, cipher);
        const auto p = parseOpenVpnProfile(profile);
        QCOMPARE(p.needsLogin(), needsLogin);
        QCOMPARE(p.usesTlsAuth(), usesTlsAuth);
        // A missing cipher and an empty one look the same after value_or, so these rows do not
        // tell them apart.
        QCOMPARE(p.cipher().value_or(QString()), cipher);
        // The parsed profile hands back its source text unchanged, whatever quotes or comments the
        // parser looked through.
        QCOMPARE(p.text(), profile);
    }

    void noRemote()
    {
        // Four ways to end up without a remote: empty text, a remote line without a host, a
        // connection block without a remote, and remotes that appear only in a comment or inside
        // an inline block, where they are content and not directives.
        for (const QString &text : {QStringLiteral(""), QStringLiteral("client\nremote\n"),
                                   QStringLiteral("<connection>\nproto tcp\n</connection>\n"),
                                   QStringLiteral("# remote a 1\n<ca>\nremote b 2\n</ca>\n")}) {
            try {
                parseOpenVpnProfile(text);
                // Reached only if nothing was thrown. QFAIL records the failure and leaves the
                // slot.
                QFAIL("parsed");
            } catch (const FormatError &e) {
                QCOMPARE(e.message(), QStringLiteral("profile has no remote"));
            }
        }
    }

    void unreadableProfile()
    {
        try {
            parseOpenVpnProfile(QStringLiteral("client\nremote \"a 1\n"));
            QFAIL("parsed");
        } catch (const FormatError &e) {
            QCOMPARE(e.message(), QStringLiteral("profile unreadable: line 2: no closing quotation (\")"));
        }
    }

    void rewrite_data()
    {
        QTest::addColumn<QString>("profile");
        QTest::addColumn<ProfileSettings>("settings");
        QTest::addColumn<QString>("expected");
        // As a QString the block can be joined with + to the literals below; + binds tighter than
        // <<, so a joined text arrives as one column value.
        const QString block = QString::fromLatin1(kBlock);

        // The result is what splitting at LF and joining again gives: "client", "remote a 1", an
        // empty last piece, then the block. That empty piece is why two line feeds stand before
        // the block.
        QTest::newRow("ends with LF: empty line then block, no final LF")
            << "client\nremote a 1\n" << settings() << "client\nremote a 1\n\n" + block;
        QTest::newRow("CRLF comes back LF")
            << "client\r\nremote a 1" << settings() << "client\nremote a 1\n" + block;
        // Names decide, not arguments: connect-retry goes with two values and resolv-retry with a
        // word, while verb stays. Left in place, such lines would stand beside the block's own
        // values for the same directives.
        QTest::newRow("retry and timeout directives dropped, any arguments")
            << "remote a 1\n  connect-retry 5 300\nhand-window 90\nresolv-retry infinite\nconnect-timeout 4\n"
               "server-poll-timeout 4\ndata-ciphers X\ndata-ciphers-fallback Y\nconnect-retry-max 9\nverb 3"
            << settings() << "remote a 1\nverb 3\n" + block;
        // hand-window 5 survives because it is content of the ca block, while connect-retry after
        // the last inline block is still a directive and goes. The block has to stand on a line of
        // its own before the opening tag.
        QTest::newRow("block goes before the first inline block; its contents are kept")
            << "remote a 1\n<ca>\nhand-window 5\n</ca>\n<tls-crypt>\nk\n</tls-crypt>\nconnect-retry 1"
            << settings() << "remote a 1\n" + block + "\n<ca>\nhand-window 5\n</ca>\n<tls-crypt>\nk\n</tls-crypt>";
        // The profile's cipher line stays where it was. The block gains the name at the end of
        // data-ciphers and a fallback line straight after it.
        QTest::newRow("CBC cipher appended and fallback written")
            << "remote a 1\ncipher AES-256-CBC" << settings()
            << "remote a 1\ncipher AES-256-CBC\n" + QString(block).replace(
                   "CHACHA20-POLY1305\n", "CHACHA20-POLY1305:AES-256-CBC\ndata-ciphers-fallback AES-256-CBC\n");
        QTest::newRow("GCM cipher not repeated, fallback still written")
            << "remote a 1\ncipher AES-128-GCM" << settings()
            << "remote a 1\ncipher AES-128-GCM\n" + QString(block).replace(
                   "CHACHA20-POLY1305\n", "CHACHA20-POLY1305\ndata-ciphers-fallback AES-128-GCM\n");
        QTest::newRow("routes and DNS, non-literals skipped")
            << "remote a 1" << settings({"9.9.9.9", "dns.example", "1.2.3"}, {"10.1.2.3", "api.example", "::1"})
            << "remote a 1\n" + QString(block).replace(
                   "\n# --- lumaris end",
                   "\nroute 10.1.2.3 255.255.255.255 net_gateway\npull-filter ignore \"dhcp-option DNS\"\n"
                   "dhcp-option DNS 9.9.9.9\n# --- lumaris end");
        // A final line feed is no literal: it would split the line it is written into.
        QTest::newRow("literals with a line feed skipped")
            << "remote a 1" << settings({"9.9.9.9\n"}, {"10.1.2.3\n"})
            << "remote a 1\n" + QString(block).replace("\n# --- lumaris end",
                                                       "\npull-filter ignore \"dhcp-option DNS\"\n# --- lumaris end");
        // The pull-filter line depends on the DNS list having entries, not on one of them being
        // usable. With the empty list of a plain settings() call the line is absent.
        QTest::newRow("host name only: pull-filter without DNS lines")
            << "remote a 1" << settings({"dns.example"})
            << "remote a 1\n" + QString(block).replace("\n# --- lumaris end",
                                                       "\npull-filter ignore \"dhcp-option DNS\"\n# --- lumaris end");
        // The list takes only what openvpn can use for data: anything else
        // would make openvpn refuse the whole list.
        QTest::newRow("a cipher with a quotation mark stays out of the list")
            << "remote a 1\ncipher \"\\\"AES-256-GCM\"" << settings() << "remote a 1\ncipher \"\\\"AES-256-GCM\"\n" + block;
        // No fallback line is written for it either: the expected block is the unchanged one.
        QTest::newRow("the old default BF-CBC stays out of the list")
            << "remote a 1\ncipher BF-CBC" << settings() << "remote a 1\ncipher BF-CBC\n" + block;
        // Without its CR the backslash would end the line: openvpn would refuse it.
        QTest::newRow("a CR after a backslash stays")
            << "client\r\nremote a 1 \\\r\n" << settings() << "client\nremote a 1 \\\r\n\n" + block;
        QTest::newRow("replaced directives go however they are spelt")
            << "remote a 1\n\"hand-window\" 9\n--connect-timeout 4\nsetenv opt server-poll-timeout 4" << settings()
            << "remote a 1\n" + block;
        // The CR before the line feed goes, but indentation and trailing spaces stay. The
        // commented hand-window is no directive and so is not dropped.
        QTest::newRow("kept lines keep their text")
            << "  remote a 1  \r\n\t# hand-window 9" << settings() << "  remote a 1  \n\t# hand-window 9\n" + block;
    }
    void rewrite()
    {
        QFETCH(QString, profile);
        QFETCH(ProfileSettings, settings);
        QFETCH(QString, expected);
        QCOMPARE(parseOpenVpnProfile(profile).rewrite(settings), expected);
    }

    // The most the rewrite adds stays within the room the import check keeps.
    void rewriteFitsItsReserve()
    {
        // The longest cipher name openvpn takes for data.
        const QString cipher = QStringLiteral("CAMELLIA-256-CBC");
        // This name is not in the standard list, so it costs room twice: once at the end of
        // data-ciphers and once in the fallback line.
        const QString text = QStringLiteral("client\nremote a 1\ncipher ") + cipher + QStringLiteral("\n");
        QStringList routes, dns;
        for (int i = 0; i < 50; ++i)
            routes << QStringLiteral("255.255.255.%1").arg(200 + i);
        for (int i = 0; i < 32; ++i)
            dns << QStringLiteral("255.255.255.%1").arg(200 + i);
        const QString rewritten = parseOpenVpnProfile(text).rewrite(settings(dns, routes));
        // .249 is the last route (200 + 49) and .231 the last DNS server (200 + 31). Finding both
        // shows that neither list was cut short, which would make the size check below
        // meaningless.
        QVERIFY(rewritten.contains(QStringLiteral("route 255.255.255.249 255.255.255.255 net_gateway")));
        QVERIFY(rewritten.contains(QStringLiteral("dhcp-option DNS 255.255.255.231")));
        // Counted in UTF-8 bytes, to match a reserve that is given in bytes. The profile's own
        // cipher line is part of both sizes and cancels out.
        const qsizetype added = rewritten.toUtf8().size() - text.toUtf8().size();
        QVERIFY(rewritten.contains(QStringLiteral("data-ciphers-fallback CAMELLIA-256-CBC")));
        // The upper bound is the promise itself. The lower one fails if the reserve grows to three
        // times what is needed or more, or if the rewrite stops adding most of its lines.
        QVERIFY2(added > kRewriteReserveBytes / 3 && added <= kRewriteReserveBytes, qPrintable(QString::number(added)));
    }

    void rewriteOffIsByteForByte()
    {
        // The text holds what a rewrite would change: CRLF line ends and a hand-window line. The
        // DNS server in the settings must leave no trace either.
        const QString text = QStringLiteral("client\r\nremote a 1\r\nhand-window 9\r\n");
        ProfileSettings s = settings({"9.9.9.9"});
        s.rewrite = false;
        QCOMPARE(parseOpenVpnProfile(text).rewrite(s), text);
    }
};

// Runs the slots under a QCoreApplication, so no display is needed. The moc include below is
// required because the Q_OBJECT class is defined in this .cpp file.
QTEST_GUILESS_MAIN(TstOvpnProfile)
#include "tst_ovpn_profile.moc"
