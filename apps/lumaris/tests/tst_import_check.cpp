// The import check over profiles in the layouts people bring from their
// providers and routers, every refusal, and the spellings under which
// openvpn would obey a line the check removes.

#include <profiles/import_check.h>

#include <QFile>
#include <QTest>

using namespace lumaris;
using namespace lumaris::app;

namespace {

// What a client presents and checks the server by: openvpn refuses a client without them.
const QString kKeys = QStringLiteral("<cert>\nMIIB\n</cert>\n<key>\nMIIB\n</key>\n");
const QString kBase = QStringLiteral("client\nremote 192.0.2.1 1194\n<ca>\nMIIB\n</ca>\n") + kKeys;

QByteArray corpusFile(const QString &name)
{
    QFile f(qEnvironmentVariable("LUMARIS_SOURCE_DIR") + QStringLiteral("/apps/lumaris/tests/data/profiles/") + name);
    if (!f.open(QIODevice::ReadOnly))
        qFatal("corpus file %s missing", qPrintable(name));
    return f.readAll();
}

QString resultOf(const ImportCheck &c) { return c.error ? importErrorName(*c.error) : QStringLiteral("ok"); }

ImportCheck check(const QString &text, int count = 0, const StoredProfileTexts &stored = {})
{
    return checkImportBytes(text.toUtf8(), count, stored);
}

} // namespace

class TestImportCheck : public QObject {
    Q_OBJECT
private slots:
    void corpus_data()
    {
        QTest::addColumn<QString>("file");
        QTest::addColumn<QString>("result");
        QTest::addColumn<QStringList>("removed");
        QTest::addColumn<QStringList>("missing");
        QTest::addColumn<QString>("name");

        QTest::newRow("inline ca and tls-auth, login") << "inline_tls_auth.ovpn" << "ok" << QStringList{} << QStringList{}
                                                       << "inline tls auth";
        QTest::newRow("several remotes, tls-crypt, CRLF") << "tls_crypt_remotes.ovpn" << "ok" << QStringList{}
                                                          << QStringList{} << "tls crypt remotes";
        // What openvpn may pass over where it does not know it goes.
        QTest::newRow("connection blocks") << "connection_blocks.ovpn" << "ok" << QStringList{"setenv opt block-outside-dns"}
                                           << QStringList{} << "connection blocks";
        QTest::newRow("pkcs12, tls-client with pull") << "pkcs12_tls_client.ovpn" << "ok" << QStringList{}
                                                      << QStringList{} << "pkcs12 tls client";
        QTest::newRow("proxy asking itself") << "proxy_auto.ovpn" << "ok" << QStringList{} << QStringList{} << "proxy auto";
        QTest::newRow("scripts, credentials file, logs")
            << "scripts_and_credentials.ovpn" << "ok"
            << QStringList{"script-security 2",
                           "up /etc/openvpn/update-resolv-conf",
                           "down /etc/openvpn/update-resolv-conf",
                           "--route-up \"/usr/local/bin/notify connected\"",
                           "setenv opt ipchange /usr/local/bin/ipchange",
                           "auth-user-pass /etc/openvpn/credentials.txt",
                           "log-append /var/log/openvpn-client.log",
                           "status /run/openvpn/status.log 10"}
            << QStringList{} << "scripts and credentials";
        QTest::newRow("key material in files") << "separate_files.ovpn" << "missingFiles" << QStringList{}
                                               << QStringList{"ca.crt", "client.crt", "client.key", "ta.key"}
                                               << "separate files";
        // openvpn connects to the remotes of its <connection> blocks.
        QTest::newRow("remotes only in connection blocks") << "connection_blocks_only.ovpn" << "ok" << QStringList{}
                                                           << QStringList{} << "connection blocks only";
        QTest::newRow("server configuration") << "server.conf" << "notClient" << QStringList{} << QStringList{} << "server";
        QTest::newRow("proxy password in a file") << "proxy_credentials.ovpn" << "unsupported" << QStringList{}
                                                  << QStringList{} << "proxy credentials";
    }
    void corpus()
    {
        QFETCH(QString, file);
        QFETCH(QString, result);
        QFETCH(QStringList, removed);
        QFETCH(QStringList, missing);
        QFETCH(QString, name);

        const ImportCheck c = checkImportBytes(corpusFile(file), 3, {}, QStringLiteral("C:\\Users\\me\\Downloads\\") + file);
        QCOMPARE(resultOf(c), result);
        QCOMPARE(c.removedLines, removed);
        QCOMPARE(c.missingFiles, missing);
        QCOMPARE(c.suggestedName, name);
        QCOMPARE(c.text.has_value(), result == QLatin1String("ok"));
        QCOMPARE(c.profile.has_value(), result == QLatin1String("ok") || result == QLatin1String("missingFiles"));
        if (!c.text)
            return;
        QVERIFY(!c.text->contains(QLatin1Char('\r')));
        for (const QString &line : removed)
            QVERIFY2(!c.text->contains(line), qPrintable(line));
        // A login asked for at connect time takes the credentials file's place.
        QCOMPARE(c.text->contains(QStringLiteral("\nauth-user-pass\n")), c.profile->needsLogin());
    }

    // Every refusal, in the order the check tests them.
    void refusals_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<int>("stored");
        QTest::addColumn<QString>("result");

        const QByteArray base = kBase.toUtf8();
        QTest::newRow("one byte above the limit") << QByteArray(kMaxImportBytes + 1, '#') << 0 << "tooLarge";
        QTest::newRow("too large comes before the limit") << QByteArray(kMaxImportBytes + 1, '#') << 20 << "tooLarge";
        QTest::newRow("NUL byte") << base + QByteArray(1, '\0') << 0 << "binary";
        QTest::newRow("UTF-16") << QByteArray("\xff\xfe" "c\0l\0i\0e\0n\0t\0", 14) << 0 << "binary";
        QTest::newRow("Latin-1") << base + "# caf\xe9\n" << 0 << "binary";
        QTest::newRow("encoded surrogate") << base + "# \xed\xa0\x80\n" << 0 << "binary";
        QTest::newRow("limit") << base << 20 << "limitReached";
        QTest::newRow("byte-order mark and blanks") << QByteArray("\xef\xbb\xbf\r\n  \n\t\n") << 0 << "empty";
        QTest::newRow("limit before empty") << QByteArray("\xef\xbb\xbf\n") << 20 << "limitReached";
        QTest::newRow("client and server") << base + "server 10.8.0.0 255.255.255.0\n" << 0 << "notClient";
        QTest::newRow("mode server") << QByteArray("tls-client\npull\nmode server\nremote h\n") << 0 << "notClient";
        QTest::newRow("tls-client without pull") << QByteArray("tls-client\nremote h\n") << 0 << "notClient";
        QTest::newRow("client only in a block") << QByteArray("<connection>\nremote h\n</connection>\nremote h\n") << 0
                                                << "notClient";
        QTest::newRow("remote without host") << QByteArray("client\nremote\n") << 0 << "noRemote";
        QTest::newRow("file reference") << QByteArray("client\nremote h\nauth-user-pass\nca ca.crt\n") << 0 << "missingFiles";
        // After its block: openvpn would read a file named "[inline]".
        QTest::newRow("one-bracket inline marker") << base + "ca [inline]\n" << 0 << "unsupported";
        QTest::newRow("file inside a connection block")
            << QByteArray("client\nremote h\n<connection>\nremote h\nca /etc/ca.crt\n</connection>\n") << 0 << "unsupported";
        QTest::newRow("control character") << base + "# a\x01 b\n" << 0 << "binary";
        QTest::newRow("escape character") << base + "<tls-auth>\n\x1b[0m\n</tls-auth>\n" << 0 << "binary";
        QTest::newRow("unknown block") << base + "<tunables>\nx\n</tunables>\n" << 0 << "unsupported";
        QTest::newRow("unclosed block") << QByteArray("client\nremote h\n<ca>\nMIIB\n") << 0 << "unsupported";
        QTest::newRow("block inside connection") << QByteArray("client\nremote h\n<connection>\n<ca>\n</ca>\n</connection>\n")
                                                 << 0 << "unsupported";
        QTest::newRow("socks proxy credentials file") << base + "socks-proxy 10.0.0.1 1080 /tmp/auth\n" << 0 << "unsupported";
        QTest::newRow("unclosed quote") << base + "verify-x509-name \"gw name\n" << 0 << "unsupported";
        QTest::newRow("line openvpn does not read") << base + "remote-cert-tls " + QByteArray(250, 's') + "\n" << 0
                                                    << "unsupported";
        // Own profiles are sent as they are stored, without the engine's
        // attempt settings: a line as long as openvpn reads is no reason to refuse.
        QTest::newRow("long line the helper runs as stored") << base + "verify-x509-name " + QByteArray(220, 'C') + "\n" << 0
                                                             << "ok";
        // A name openvpn's library does not know stops it at every connect.
        QTest::newRow("cipher openvpn does not know") << base + "cipher " + QByteArray(220, 'C') + "\n" << 0 << "unsupported";
        QTest::newRow("unknown option") << base + "block-outside-dns\n" << 0 << "unsupported";
        QTest::newRow("option in capitals") << base + "Remote h 1194\n" << 0 << "unsupported";
        QTest::newRow("no-break space between words") << base + "remote-cert-tls\xC2\xA0server\n" << 0 << "unsupported";
        QTest::newRow("byte-order mark on a later line") << base + "\xEF\xBB\xBFverb 3\n" << 0 << "unsupported";
        QTest::newRow("login inside connection") << base + "<connection>\nremote h\nauth-user-pass\n</connection>\n" << 0
                                                 << "unsupported";
        QTest::newRow("proxy credentials from a console") << base + "http-proxy p 8080 stdin\n" << 0 << "unsupported";
        // The helper drops it, however it is spelt and wherever it stands.
        QTest::newRow("what the helper drops, in capitals inside <connection>")
            << base + "<connection>\nremote h\nVERB 3\n</connection>\n" << 0 << "ok";
        // A quotation mark inside a field is literal for openvpn: the helper
        // writes each one escaped, and the line no longer fits.
        QTest::newRow("quotes that double once written")
            << base + "verify-x509-name A" + QByteArray(120, '"') << 0 << "unsupported";
        QTest::newRow("a retry setting that does not fit once written")
            << base + "resolv-retry 5" + QByteArray(125, '"') << 0 << "unsupported";
        QTest::newRow("quotes that still fit once written")
            << base + "verify-x509-name A" + QByteArray(116, '"') << 0 << "ok";
        QTest::newRow("accepted") << base << 19 << "ok";
    }
    void refusals()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(int, stored);
        QFETCH(QString, result);
        const ImportCheck c = checkImportBytes(bytes, stored, {}, QStringLiteral("offered.ovpn"));
        QCOMPARE(resultOf(c), result);
        QCOMPARE(c.suggestedName, QStringLiteral("offered"));
        QCOMPARE(c.text.has_value(), c.accepted());
        if (!c.accepted()) {
            QVERIFY(c.removedLines.isEmpty());
            QCOMPARE(c.missingFiles.isEmpty(), result != QLatin1String("missingFiles"));
        }
    }

    // Whatever the spelling openvpn would obey, the line is removed and listed as written.
    void spellings_data()
    {
        QTest::addColumn<QString>("line");
        QTest::newRow("plain") << "up /x";
        QTest::newRow("upper case") << "UP x";
        QTest::newRow("dashes") << "--up /x";
        QTest::newRow("quoted") << "\"up\" /x";
        QTest::newRow("single-quoted") << "'up' /x";
        QTest::newRow("setenv opt") << "setenv opt up /x";
        QTest::newRow("setenv opt with dashes") << "SETENV opt --up /x";
        QTest::newRow("setenv opt twice") << "setenv opt setenv opt up /x";
        QTest::newRow("indented") << "   management 127.0.0.1 7505";
        QTest::newRow("tab after") << "plugin\t/usr/lib/x.so";
        QTest::newRow("config") << "config /etc/other.conf";
    }
    void spellings()
    {
        QFETCH(QString, line);
        const ImportCheck c = check(kBase + line + QStringLiteral("\nverb 3\n"));
        QVERIFY2(c.accepted(), qPrintable(resultOf(c)));
        QCOMPARE(c.removedLines, QStringList{line.trimmed()});
        QCOMPARE(*c.text, kBase + QStringLiteral("verb 3"));
    }

    // Lines that look removable but that openvpn would not obey stay.
    void notDirectives_data()
    {
        QTest::addColumn<QString>("line");
        QTest::newRow("comment") << "# up /x";
        QTest::newRow("semicolon comment") << "; up /x";
        QTest::newRow("other option's argument") << "setenv UP /x";
        QTest::newRow("setenv without opt") << "setenv up /x";
    }
    void notDirectives()
    {
        QFETCH(QString, line);
        const ImportCheck c = check(kBase + line);
        QVERIFY(c.accepted());
        QVERIFY(c.removedLines.isEmpty());
        QVERIFY(c.text->endsWith(line));
    }

    void inlineMaterial_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("result");
        // openvpn refuses the bare line; the last of an option's lines and
        // blocks wins.
        QTest::newRow("bare option and block") << "client\nremote h\nca\n<ca>\nx\n</ca>\n" << "unsupported";
        QTest::newRow("inline marker") << "client\nremote h\nca [[inline]]\n<ca>\nx\n</ca>\n" + kKeys << "ok";
        QTest::newRow("one-bracket marker") << "client\nremote h\nca [inline]\n<ca>\nx\n</ca>\n" + kKeys << "ok";
        QTest::newRow("marker without a block") << "client\nremote h\nca [[inline]]\n" << "unsupported";
        QTest::newRow("file line before its block") << "client\nremote h\nca ca.crt\n<ca>\nx\n</ca>\n" + kKeys << "ok";
        QTest::newRow("dh none") << "client\nremote h\ndh none\n<ca>\nx\n</ca>\n" + kKeys << "ok";
        QTest::newRow("peer fingerprints") << "client\nremote h\n<peer-fingerprint>\nAA:BB\n</peer-fingerprint>\n" + kKeys << "ok";
        QTest::newRow("tls-auth file with direction") << "client\nremote h\ntls-auth ta.key 1\n<ca>\nx\n</ca>\n" + kKeys << "missingFiles";
        // Key material is never looked at.
        QTest::newRow("option lines inside a block") << "client\nremote h\n<cert>\nup /x\nca ca.crt\n</cert>\n<key>\nx\n</key>\n<ca>\nx\n</ca>\n" << "ok";
    }
    void inlineMaterial()
    {
        QFETCH(QString, text);
        QFETCH(QString, result);
        const ImportCheck c = check(text);
        QCOMPARE(resultOf(c), result);
        if (c.accepted())
            QCOMPARE(*c.text, text.trimmed());
    }

    void reducedLogin_data()
    {
        QTest::addColumn<QString>("line");
        QTest::addColumn<bool>("listed");
        QTest::newRow("with a file") << "auth-user-pass creds.txt" << true;
        QTest::newRow("dashes and file") << "--auth-user-pass \"my creds.txt\"" << true;
        QTest::newRow("bare") << "auth-user-pass" << false;
    }
    void reducedLogin()
    {
        QFETCH(QString, line);
        QFETCH(bool, listed);
        const ImportCheck c = check(kBase + line + QStringLiteral("\nverb 3"));
        QVERIFY(c.accepted());
        QCOMPARE(c.removedLines, listed ? QStringList{line} : QStringList{});
        QCOMPARE(*c.text, kBase + QStringLiteral("auth-user-pass\nverb 3"));
        QVERIFY(c.profile->needsLogin());
    }

    // Normalisation comes first: the same file with other line ends or a
    // byte-order mark is the stored one.
    void duplicates_data()
    {
        QTest::addColumn<QByteArray>("again");
        const QByteArray file = corpusFile(QStringLiteral("inline_tls_auth.ovpn"));
        QTest::newRow("same bytes") << file;
        QTest::newRow("CRLF") << QByteArray(file).replace("\n", "\r\n");
        QTest::newRow("byte-order mark and trailing blanks") << "\xef\xbb\xbf" + file + "\n\n  ";
        QTest::newRow("old Mac line ends") << QByteArray(file).replace("\n", "\r");
    }
    void duplicates()
    {
        QFETCH(QByteArray, again);
        const ImportCheck first = checkImportBytes(corpusFile(QStringLiteral("inline_tls_auth.ovpn")), 0, {});
        QVERIFY(first.accepted());
        const StoredProfileTexts stored{{*first.text, QStringLiteral("Work")}};
        const ImportCheck second = checkImportBytes(again, 1, stored, QStringLiteral("inline_tls_auth.ovpn"));
        QCOMPARE(resultOf(second), QStringLiteral("duplicate"));
        QCOMPARE(second.duplicateOf, std::optional<QString>(QStringLiteral("Work")));
        QVERIFY(second.profile);
        QVERIFY(!second.text);
    }

    // What is refused as unsupported names the line of the offered text,
    // also where blank lines led and removed lines went before it.
    void problemNamesTheOfferedLine_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QString>("problem");
        QTest::newRow("unknown option") << QByteArray("\r\n\nclient\nup /x\nremote h\nfoo bar\n") << "line 6: unknown option \"foo\"";
        QTest::newRow("marker without a block") << QByteArray("client\nremote h\nca [inline]\n")
                                                << "line 3: ca [inline] has no <ca> block after it, so openvpn would read "
                                                   "a file of that name";
        QTest::newRow("read failure") << QByteArray("\n\nclient\nremote \"h\n") << "line 4: no closing quotation (\")";
        // openvpn skips one mark at the start of the file: a second one, also
        // behind a blank, is part of the first word.
        QTest::newRow("second byte-order mark at the start")
            << QByteArray("\xEF\xBB\xBF\xEF\xBB\xBF" "client\nremote h\n") << "line 1: a byte-order mark after the start of the text";
        QTest::newRow("byte-order mark behind a blank")
            << QByteArray("\xEF\xBB\xBF \xEF\xBB\xBF" "client\nremote h\n") << "line 1: a byte-order mark after the start of the text";
        QTest::newRow("judged as the helper receives it")
            << QByteArray("client\nup /x\nremote 192.0.2.1 1194\nverify-x509-name A") + QByteArray(120, '"') + '\n'
                   + kKeys.toUtf8() + "<ca>\nx\n</ca>\n"
            << "line 4: longer than 254 bytes once written for openvpn";
        QTest::newRow("unknown block") << QByteArray("client\nremote h\n<tunables>\nx\n</tunables>\n")
                                       << "unsupported inline block <tunables>";
    }
    void problemNamesTheOfferedLine()
    {
        QFETCH(QByteArray, bytes);
        const ImportCheck c = checkImportBytes(bytes, 0, {});
        QCOMPARE(resultOf(c), QStringLiteral("unsupported"));
        QTEST(c.problem.value_or(QString()), "problem");
    }

    // What the user can act on comes with a name of its own, said in their
    // language ("profiles.problem.<name>" in both shipped files), and the
    // line of the offered text.
    void reasonsTheUserCanActOn_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QString>("key");
        QTest::addColumn<int>("line");
        const QByteArray base = kBase.toUtf8();
        QTest::newRow("key with a passphrase")
            << QByteArray("client\nremote h\n<ca>\nx\n</ca>\n<cert>\nx\n</cert>\n<key>\n-----BEGIN ENCRYPTED PRIVATE KEY-----\nx\n</key>\n")
            << "encryptedKey" << 9;
        QTest::newRow("older key with a passphrase")
            << QByteArray("client\nremote h\n<ca>\nx\n</ca>\n<cert>\nx\n</cert>\n<key>\n-----BEGIN RSA PRIVATE KEY-----\n"
                          "Proc-Type: 4,ENCRYPTED\nDEK-Info: AES-256-CBC,00\n\nx\n</key>\n")
            << "encryptedKey" << 9;
        QTest::newRow("one-time code") << "\n" + base + "auth-user-pass\nstatic-challenge \"Code\" 1\n" << "oneTimeCode" << 14;
        QTest::newRow("a server protocol") << base + "proto tcp-server\n" << "listens" << 12;
        QTest::newRow("a protocol openvpn does not know") << base + "proto UDP\n" << "badProtocol" << 12;
        QTest::newRow("tcp without client")
            << QByteArray("tls-client\npull\nremote h\nproto tcp\n") + kKeys.toUtf8() + "<ca>\nx\n</ca>\n" << "ambiguousTcp" << 4;
        QTest::newRow("lport on UDP") << QByteArray("client\nremote h\nlport 5000\n") + kKeys.toUtf8() + "<ca>\nx\n</ca>\n"
                                      << "listens" << 3;
        QTest::newRow("only a CA") << QByteArray("client\nremote h\n<ca>\nx\n</ca>\n") << "noClientAuthentication" << 0;
        QTest::newRow("no CA") << QByteArray("client\nremote h\n") + kKeys.toUtf8() << "noCa" << 0;
        QTest::newRow("proxy over UDP") << base + "http-proxy p 8080\n" << "proxyNeedsTcp" << 12;
        QTest::newRow("cipher") << base + "cipher AES-256-CTR\n" << "unsupportedCipher" << 12;
        QTest::newRow("digest") << base + "auth SHA-7\n" << "unsupportedDigest" << 12;
        QTest::newRow("too many arguments") << base + "setenv A 1 2\n" << "argumentCount" << 12;
        QTest::newRow("setenv name") << base + "setenv X 1\n" << "setenvName" << 12;
    }
    void reasonsTheUserCanActOn()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(QString, key);
        QFETCH(int, line);
        const ImportCheck c = checkImportBytes(bytes, 0, {});
        QCOMPARE(resultOf(c), QStringLiteral("unsupported"));
        QCOMPARE(c.problemKey.value_or(QString()), key);
        QCOMPARE(c.problemArgs.value(QStringLiteral("line")).toInt(), line);
        for (const char *language : {"en", "de"}) {
            QFile f(qEnvironmentVariable("LUMARIS_SOURCE_DIR") + QStringLiteral("/assets/i18n/%1.json").arg(QLatin1String(language)));
            QVERIFY(f.open(QIODevice::ReadOnly));
            QVERIFY2(f.readAll().contains("\"profiles.problem." + key.toUtf8() + "\""), language);
        }
    }

    void sizeBoundary()
    {
        QByteArray atLimit = kBase.toUtf8();
        atLimit += '#' + QByteArray(kMaxImportBytes - atLimit.size() - 1, 'x');
        QCOMPARE(atLimit.size(), kMaxImportBytes);
        // Past the size test; the comment line is then too long for openvpn.
        QCOMPARE(resultOf(checkImportBytes(atLimit, 0, {})), QStringLiteral("unsupported"));
        QByteArray lines = kBase.toUtf8();
        while (lines.size() + 100 <= kMaxImportBytes)
            lines += "# " + QByteArray(97, 'x') + '\n';
        lines += QByteArray(kMaxImportBytes - lines.size(), ' ');
        QCOMPARE(lines.size(), kMaxImportBytes);
        QCOMPARE(resultOf(checkImportBytes(lines, 0, {})), QStringLiteral("ok"));
        QCOMPARE(resultOf(checkImportBytes(lines + '\n', 0, {})), QStringLiteral("tooLarge"));
    }

    // Kept lines keep their blanks; removed ones are listed trimmed.
    void keptLinesKeepTheirText()
    {
        const SanitizedProfile s = sanitizeProfile(QStringLiteral("client\n  remote h 1  \n\tup /x  \n# c\nauth-user-pass\n<ca>\nx\n</ca>\n"));
        QCOMPARE(s.text, QStringLiteral("client\n  remote h 1  \n# c\nauth-user-pass\n<ca>\nx\n</ca>"));
        QCOMPARE(s.removedLines, QStringList{QStringLiteral("up /x")});
        QVERIFY(s.isClient);
    }

    void suggestedNames_data()
    {
        QTest::addColumn<QString>("file");
        QTest::addColumn<QString>("host");
        QTest::addColumn<QStringList>("stored");
        QTest::addColumn<QString>("name");
        QTest::newRow("underscores and ending") << "My_Office__VPN.OVPN" << "" << QStringList{} << "My Office VPN";
        QTest::newRow("taken in another case") << "My_Office__VPN.OVPN" << "" << QStringList{"my office vpn"}
                                               << "My Office VPN (2)";
        QTest::newRow("next free number") << "a.conf" << "" << QStringList{"A", "a (2)", "A (3)"} << "a (4)";
        QTest::newRow("folders of both kinds") << "C:\\x/y\\work.txt" << "" << QStringList{} << "work";
        QTest::newRow("one ending only") << "x.ovpn.ovpn" << "" << QStringList{} << "x.ovpn";
        QTest::newRow("host for pasted text") << "" << "203.0.113.5" << QStringList{} << "203.0.113.5";
        QTest::newRow("nothing") << "" << "" << QStringList{} << "Profile";
        QTest::newRow("only an ending") << ".ovpn" << "" << QStringList{} << "Profile";
        QTest::newRow("cut to 40") << QString(45, QLatin1Char('n')) + ".ovpn" << "" << QStringList{} << QString(40, QLatin1Char('n'));
        QTest::newRow("cut, then trimmed") << QString(39, QLatin1Char('n')) + "  tail" << "" << QStringList{}
                                           << QString(39, QLatin1Char('n'));
    }
    void suggestedNames()
    {
        QFETCH(QString, file);
        QFETCH(QString, host);
        QFETCH(QStringList, stored);
        QFETCH(QString, name);
        const auto f = file.isEmpty() ? std::nullopt : std::optional<QString>(file);
        const auto h = host.isEmpty() ? std::nullopt : std::optional<QString>(host);
        QCOMPARE(suggestProfileName(f, h, stored), name);
    }

    // The host fallback applies from the digest on; earlier refusals say "Profile".
    void pastedNames()
    {
        QCOMPARE(check(QStringLiteral("client\nremote 203.0.113.5 1194\n") + kBase).suggestedName, QStringLiteral("203.0.113.5"));
        QCOMPARE(check(QStringLiteral("server 10.8.0.0 255.255.255.0\nremote 203.0.113.5\n")).suggestedName,
                 QStringLiteral("Profile"));
    }
};

QTEST_GUILESS_MAIN(TestImportCheck)
#include "tst_import_check.moc"
