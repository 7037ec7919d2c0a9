// The profile sanitiser: what it keeps, drops and refuses, including profiles
// written to slip an option past it, and the three readers of a cleaned
// profile.

#include "ovpnconf/profile_sanitizer.h"

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

using namespace lumaris::helper::ovpnconf;

namespace {

const QString kCa = QStringLiteral("<ca>\n-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n</ca>");

// What makes the rest a client profile openvpn runs: a server to connect
// to, no port of its own, key material to present and a CA; as the
// sanitiser writes it back.
const QString kClientTail =
    QStringLiteral("client\nnobind\nremote 192.0.2.1 1194\n<ca>\nx\n</ca>\n<cert>\nx\n</cert>\n<key>\nx\n</key>\n");

// The rows' profiles are the lines they are about; those the sanitiser
// keeps get the tail that makes them whole.
QString asProfile(const QString &lines, bool whole) { return whole ? lines : lines + u'\n' + kClientTail; }

} // namespace

// Qt Test runs each slot once per row of the slot named like it with _data, and QFETCH and QTEST
// find columns by name, so a renamed column must change in both. sanitizes_data feeds two tests: a
// row added there is checked against its expected result and, when accepted, also has to come
// through a second pass unchanged. The last two tables exercise takeDns, remoteIps and
// gatewayRouteIps on raw text that has not been through sanitize.
class TestProfileSanitizer : public QObject {
    Q_OBJECT

private slots:
    // The two lambdas keep the six columns in step. An accepted row states the cleaned text and
    // what was removed, a refused row the exact message, so rewording an error in the sanitiser
    // breaks rows here.
    void sanitizes_data()
    {
        QTest::addColumn<QString>("profile");
        QTest::addColumn<QString>("error");   // empty: accepted
        QTest::addColumn<QString>("text");    // cleaned text when accepted
        QTest::addColumn<QStringList>("removed");
        QTest::addColumn<bool>("needsCredentials");
        QTest::addColumn<bool>("whole"); // the profile as given, without the client tail

        // The last column is false, so asProfile puts a newline and the client tail after the
        // input; the same tail is added to the expected text. A row may therefore leave off its
        // final newline, and the expected text still ends its last line with one.
        const auto ok = [](const char *name, const QString &in, const QString &out, QStringList removed = {},
                           bool creds = false) {
            QTest::newRow(name) << in << QString() << out + kClientTail << removed << creds << false;
        };
        // Refused rows go in whole, without the tail. The tail holds a <ca> block, which would
        // supply the very block that a row such as "marker without a block" must lack.
        const auto refused = [](const char *name, const QString &in, const QString &error) {
            QTest::newRow(name) << in << error << QString() << QStringList{} << false << true;
        };

        // With the tail added the sanitiser sees mixed line ends, CRLF from the row and LF from
        // the tail, and has to write LF throughout.
        ok("plain client kept, crlf becomes lf", "client\r\ndev tun\r\nremote 1.2.3.4 1194\r\n",
           "client\ndev tun\nremote 1.2.3.4 1194\n");
        // Both comment signs, # and ;, drop their line. Leading and trailing blanks go too, and a
        // run of blanks between fields becomes one space.
        ok("comments go, spacing is openvpn's", "# up /x\n;down /y\n  proto   udp  \n", "proto udp\n");
        // A denied name is matched after its leading dashes are stripped and without regard to
        // case, and is reported in lower case. The removed list is sorted, so script-security
        // precedes up although it stands later in the profile.
        ok("up with dashes and capital", "client\n--Up /etc/evil.sh\nscript-security 2\n", "client\n",
           {"script-security", "up"});
        // verb is dropped from two lines but listed once, since the list names options and not
        // lines.
        ok("denied options sorted once", "verb 4\nlog /x\nverb 3\nplugin /x.so\n", "", {"log", "plugin", "verb"});
        ok("inline ca kept", kCa, kCa + "\n");
        refused("ca names a file", "ca /etc/ssl/ca.pem\n", "ca points at a file (/etc/ssl/ca.pem): only inline material is allowed");
        // Only the lower-case spelling counts as a marker; in capitals it is an ordinary file name
        // and gets the file error.
        refused("inline marker is case sensitive", "ca [[INLINE]]\n", "ca points at a file ([[INLINE]]): only inline material is allowed");
        // openvpn keeps the last of an option's lines and blocks; written in
        // a profile, an inline marker is the name of a file.
        ok("marker line before its block", "ca [[inline]]\n" + kCa, kCa + "\n");
        // The block comes later and wins, so the path is never used. The line is dropped silently:
        // it is not in the removed list, which the row expects to be empty.
        ok("file line before its block", "ca /etc/ssl/ca.pem\n" + kCa, kCa + "\n");
        // Compare the accepted row above, where a block follows: the marker is only a harmless
        // leftover when a later <ca> block replaces it.
        refused("marker without a block", "client\nca [[inline]]\n",
                "line 2: ca [[inline]] has no <ca> block after it, so openvpn would read a file of that name");
        // Order decides here. The block exists, but the marker after it would be the last word on
        // ca and so a file name again.
        refused("old marker after its block", kCa + "\nca [inline]\n",
                "line 6: ca [inline] has no <ca> block after it, so openvpn would read a file of that name");
        // The block after it does not rescue a ca line that has no argument, unlike one that names
        // a file.
        refused("bare file option", "ca\n" + kCa, "line 1: \"ca\" without an argument (its <ca> block alone is enough)");
        // dh takes a file name, but the word none is a value of its own and must not run into the
        // file check.
        ok("dh none is no file", "dh none\n", "dh none\n");
        ok("peer fingerprints as a block", "<peer-fingerprint>\nAA:BB\nCC:DD\n</peer-fingerprint>\n",
           "<peer-fingerprint>\nAA:BB\nCC:DD\n</peer-fingerprint>\n");
        ok("auth-user-pass file becomes bare", "auth-user-pass /etc/creds.txt\n", "auth-user-pass\n",
           {"auth-user-pass <file>"}, true);
        ok("bare auth-user-pass needs credentials", "auth-user-pass\n", "auth-user-pass\n", {}, true);
        // The bare line comes first and the block later, yet needsCredentials is false, so the
        // answer can only be settled after the whole profile has been read.
        ok("inline credentials anywhere", "auth-user-pass\n<auth-user-pass>\nu\np\n</auth-user-pass>\n",
           "auth-user-pass\n<auth-user-pass>\nu\np\n</auth-user-pass>\n", {}, false);
        // Tag names are compared without case and written back in lower case, on the opening line
        // as well.
        ok("capital tag closed by lower case", "<CA>\nx\n</ca>\n", "<ca>\nx\n</ca>\n");
        refused("unknown block", "<script>\nx\n</script>\n", "unsupported inline block <script>");
        refused("unclosed block", "<key>\nx\n", "inline block <key> is not closed");
        // Content of a key block is data, not directives, so the up line is kept and not listed as
        // removed. The missing final newline is supplied by asProfile.
        ok("denied option inside a key block is content", "<key>\nup /x\n</key>", "<key>\nup /x\n</key>\n");
        // One byte over the limit. The text is a single comment that would otherwise vanish, so
        // the size has to be judged on the input and not on the cleaned result.
        refused("too large", QString(kMaxProfileBytes + 1, u'#'), "profile is 262145 bytes, at most 262144");
        {
            // Fills up to the limit exactly. The tail takes 81 bytes, leaving 262063; that holds
            // 2047 comment lines of 128 bytes (262016), and the last 47 bytes are blanks. The
            // filler lines stay well below the line length limit, so nothing but the total size is
            // tested, and the cleaned text is the tail alone.
            QString atLimit = kClientTail;
            atLimit += ("#" + QString(126, u'x') + "\n").repeated((kMaxProfileBytes - atLimit.size()) / 128);
            atLimit += QString(kMaxProfileBytes - atLimit.size(), u' ');
            QTest::newRow("exactly the limit") << atLimit << QString() << kClientTail << QStringList{} << false << true;
        }
        // 131073 characters are about half the limit, but each takes two bytes in UTF-8, which
        // gives 262146.
        refused("bytes count, not characters", QString(kMaxProfileBytes / 2 + 1, QChar(0xe9)),
                "profile is 262146 bytes, at most 262144");
        refused("nul byte", QString("client\n") + QChar(u'\0'), "profile contains NUL bytes");

        // Spellings that openvpn reads as a denied option.
        ok("quoted option name", "\"up\" /x\n'down' /y\n", "", {"down", "up"});
        // The profile holds u\p with one backslash; the doubling belongs to the C++ literal. It is
        // an error and not a removal, because there is no valid reading of the word to compare
        // with the denied names.
        refused("escaped letter, which openvpn refuses", "u\\p /x\n",
                "line 1: backslash before 'p' (only \\\\, \\\" and \\ before a blank are allowed)");
        // What follows "setenv opt" is treated as a directive of its own and reported under its
        // own name. A plain setenv only sets a variable and stays.
        ok("setenv opt applies the option", "setenv opt script-security 2\nsetenv opt up /x\nsetenv FOO bar\n",
           "setenv FOO bar\n", {"script-security", "up"});
        refused("setenv opt file option", "setenv opt ca /etc/ca.pem\n",
                "ca points at a file (/etc/ca.pem): only inline material is allowed");
        // A mark at the very start is skipped, so the first word is still recognised as up. On a
        // later line the mark is an error, see the row below.
        ok("byte order mark", QChar(0xFEFF) + QString("up /x\nclient"), "client\n", {"up"});
        // A quoted or commented tag line is a tag line for openvpn too.
        ok("quoted tag line opens the block", "\"<ca>\"\nup /x\n</ca>\n", "<ca>\nup /x\n</ca>\n");
        // Single quotes count as well as double ones, so the quoted line reaches the check for
        // unknown blocks instead of the one for unknown options.
        refused("quoted unknown tag", "'<script>'\nx\n</script>\n", "unsupported inline block <script>");
        ok("tag line with comment", "<ca> # the CA\nx\n</ca>\n", "<ca>\nx\n</ca>\n");

        // openvpn ends a block at the first line that starts with the closing
        // tag; such lines must not hide directives after them.
        refused("closing tag with trailing text", "<ca>\n</ca> up /x\nscript-security 2\nup /x\n</ca>\n",
                "inline block <ca> holds a stray closing tag line");
        // The stray tag need not be that of the open block: the closing tag of another block is
        // refused too.
        refused("other closing tag inside", "<ca>\n</key>\n</ca>\n", "inline block <ca> holds a stray closing tag line");
        // The 255 letters fill one piece of the line, so the closing tag begins the next piece. A
        // check that looks only at the start of whole lines would miss it and take the up line for
        // block content.
        refused("closing tag in a long line's second piece",
                "<ca>\n" + QString(255, u'A') + "</ca>\nup /x\n</ca>\n", "inline block <ca> holds a stray closing tag line");
        // Length alone is no reason to refuse a content line: 600 letters span several pieces, but
        // none starts with a closing tag. The line is written back unsplit.
        ok("long content line without tag", "<ca>\n" + QString(600, u'A') + "\n</ca>", "<ca>\n" + QString(600, u'A') + "\n</ca>\n");
        // Blanks around the closing tag are allowed and not written back; client after it is a
        // directive again.
        ok("indented closing tag", "<ca>\nx\n  </ca>  \nclient", "<ca>\nx\n</ca>\nclient\n");

        // <connection> holds directives.
        ok("connection block kept", "<connection>\nremote 1.2.3.4 1194 udp\n</connection>\n",
           "<connection>\nremote 1.2.3.4 1194 udp\n</connection>\n");
        // Denied options are removed inside the block as they are outside, and share the one
        // removed list.
        ok("denied option inside connection", "<connection>\nremote h\nup /x\n</connection>\n",
           "<connection>\nremote h\n</connection>\n", {"up"});
        refused("proxy auth file inside connection", "<connection>\nhttp-proxy p 8080 /etc/shadow\n</connection>\n",
                "http-proxy points at a file (/etc/shadow): only inline material is allowed");
        // ca is a supported block at top level, but within <connection> no block may open.
        refused("nested block inside connection", "<connection>\n<ca>\nx\n</ca>\n</connection>\n",
                "unsupported inline block <ca>");
        // "remote h 1194" is 13 bytes and 250 blanks follow, so up starts at byte 264, past the
        // 255 that are allowed. Refusing the line keeps the overhang from being read as a
        // directive of its own.
        refused("long connection line", "<connection>\nremote h 1194" + QString(250, u' ') + "up /x\n</connection>\n",
                "inline block <connection> holds a line longer than 255 bytes");

        // Options that load code or write files.
        ok("code loaders and file writers", "providers legacy default\nengine dynamic\npkcs11-providers /x.so\n"
                                            "genkey secret /etc/k\nmemstats /tmp/m\nclient\n",
           "client\n", {"engine", "genkey", "memstats", "pkcs11-providers", "providers"});
        // The helper owns the management interface.
        ok("management options", "management-query-proxy\nmanagement-query-remote\nmanagement-client-user nobody\n"
                                  "management-client-group nogroup\n--Management-Client-PF /etc/pf\nclient\n"
                                  "<connection>\nremote h\nmanagement-query-remote\n</connection>\n",
           "client\n<connection>\nremote h\n</connection>\n",
           {"management-client-group", "management-client-pf", "management-client-user", "management-query-proxy",
            "management-query-remote"});
        // The firewall knows the helper's OpenVPN by its mark alone.
        ok("firewall mark", "client\nmark 0x4c55\n", "client\n", {"mark"});
        // The third argument is where a file with the proxy login may stand, so it is checked like
        // any other file name.
        refused("http-proxy auth file", "http-proxy p 8080 /root/pass\n",
                "http-proxy points at a file (/root/pass): only inline material is allowed");
        // auto in that same place is a keyword and not a file, and with no third argument there is
        // nothing to check.
        ok("http-proxy auto", "proto tcp-client\nhttp-proxy p 8080 auto basic\nhttp-proxy p 8080\n",
           "proto tcp-client\nhttp-proxy p 8080 auto basic\nhttp-proxy p 8080\n");
        refused("socks-proxy auth file", "socks-proxy p 1080 /root/pass\n",
                "socks-proxy points at a file (/root/pass): only inline material is allowed");

        // What openvpn gets is written from this reading: a mark, dashes, quotes
        // or a moved line can no longer make it read something else.
        refused("mark on a later line", "verb 4\n" + QString(QChar(0xFEFF)) + "plugin /p.so \"rm -rf /\"\n",
                "line 2: a byte-order mark after the start of the text");
        // If the no-break space were taken for a blank, this would read as a removable up line. It
        // is part of the word, so the line is refused rather than guessed at.
        refused("non-breaking space", QString(QChar(0xA0)) + "up /x\n",
                "line 1: a no-break space, which openvpn reads as part of a word");
        refused("non-breaking space between arguments", "client\nremote h" + QString(QChar(0xA0)) + "1194\n",
                "line 2: a no-break space, which openvpn reads as part of a word");
        // The dashes have to be stripped before the line is tested for a tag; otherwise the block
        // would not open and its lines would be read as top-level ones. The tag is written back
        // without them.
        ok("dashes before a block tag open the block", "--<connection>\nremote h 1194\n--up /x\n</connection>\n",
           "<connection>\nremote h 1194\n</connection>\n", {"up"});
        // The dashed tag must lead to the same length check as the plain one. Here the part past
        // the limit would carry a proxy login file.
        refused("long line of a dashed <connection>",
                "--<connection>\nremote h 1194" + QString(250, u' ') + "http-proxy 127.0.0.1 3128 /etc/shadow basic\n</connection>\n",
                "inline block <connection> holds a line longer than 255 bytes");
        // The limit at top level is 254 bytes, one less than inside <connection>. This line has
        // 268: 13 of text, 250 blanks and 5 for "up /x".
        refused("long top-level line", "remote h 1194" + QString(250, u' ') + "up /x\n", "line 1 is longer than 254 bytes");
        // Case is ignored for denied names and for the words "setenv opt". Allowed names get no
        // such leniency, as the row with "Remote" further down shows.
        ok("case changes", "SCRIPT-SECURITY 3\nPlugin /p.so\nSetEnv OPT Up /x\n", "", {"plugin", "script-security", "up"});
        // A carriage return within a line works as a blank, so this is up with the argument /x and
        // not one unknown word.
        ok("carriage return inside a line separates", "up\r/x\nclient\n", "client\n", {"up"});
        // Only the first two dashes are stripped. What is left, "-up", is not the denied option,
        // so the line fails as unknown instead of being removed.
        refused("one dash pair only", "---up /x\n", "line 1: unknown option \"-up\"");
        // Fields are parsed and then quoted afresh: a field with a blank gets double quotes
        // whatever it had before, h loses quotes it does not need, and backslashes and quotation
        // marks inside a field are escaped again.
        ok("quotes written as openvpn reads them", "verify-x509-name 'CN=a b' name\nremote \"h\" 1194 # c\nsetenv XY \"a\\\\b\\\"c\"\n",
           "verify-x509-name \"CN=a b\" name\nremote h 1194\nsetenv XY \"a\\\\b\\\"c\"\n");
        ok("nested configuration", "config /etc/other.conf\nclient\n", "client\n", {"config"});
        // The name and fifteen arguments make sixteen fields. The field after them opens a quote
        // that never closes, which must cause no error since reading has already stopped.
        ok("fields past the sixteenth are not read", "ignore-unknown-option 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 \"16\n",
           "ignore-unknown-option 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15\n");
        // A quotation mark inside a field is literal for openvpn; written
        // back quoted, each one takes two bytes.
        refused("quotes that double once written", "client\nremote 192.0.2.1 1194\nverify-x509-name A" + QString(120, u'"') + "\n" + kClientTail,
                "line 3: longer than 254 bytes once written for openvpn");
        // Every carriage return at the end of a block line goes, not just one, while the empty
        // line itself stays as content.
        ok("carriage returns ending a block line", "<ca>\n\r\r\n</ca>\n", "<ca>\n\n</ca>\n");

        // An allow-list: what the table does not know is refused, with its
        // line, unless the profile says openvpn may pass over it.
        refused("unknown option", "client\nblock-outside-dns\n", "line 2: unknown option \"block-outside-dns\"");
        refused("allowed option spelt otherwise", "client\nRemote h 1194\n", "line 2: unknown option \"Remote\"");
        // Behind "setenv opt" an unknown option is dropped and listed, where the same line written
        // plainly is refused.
        ok("unknown option behind setenv opt", "client\nsetenv opt block-outside-dns\n", "client\n", {"block-outside-dns"});
        // The list itself is kept, and only names that really occur as options are reported:
        // register-dns is listed but never used, so it is not among the removed.
        ok("unknown option openvpn was told to pass over",
           "ignore-unknown-option block-outside-dns register-dns\nblock-outside-dns\nclient\n",
           "ignore-unknown-option block-outside-dns register-dns\nclient\n", {"block-outside-dns"});
        // The permission works only for lines after it, so the profile has to be read in order.
        refused("pass over told too late", "block-outside-dns\nignore-unknown-option block-outside-dns\n",
                "line 1: unknown option \"block-outside-dns\"");
        // Unlike the denied options, which are removed from the block, a login there refuses the
        // whole profile.
        refused("login inside connection", "<connection>\nremote h\nauth-user-pass\n</connection>\n",
                "line 3: \"auth-user-pass\" cannot be used inside <connection>");
        // stdin stands where the login file would and gets an error of its own, so this word has
        // to be recognised before the file check.
        refused("http-proxy asking a console", "http-proxy p 8080 stdin basic\n",
                "line 1: http-proxy asks for the proxy's user name and password on a console, which no one answers here");
        ok("tunnel devices and users", "client\nmktun\nrmtun\nuser nobody\ngroup nogroup\n", "client\n",
           {"group", "mktun", "rmtun", "user"});
    }
    // An empty error column means the row must be accepted. For a refused row the other result
    // columns hold fillers, so the test returns before comparing them.
    void sanitizes()
    {
        QFETCH(QString, profile);
        QFETCH(QString, error);
        QFETCH(bool, whole);
        const SanitizeResult r = sanitize(asProfile(profile, whole));
        if (!error.isEmpty()) {
            QVERIFY2(!r.ok(), qPrintable(r.text));
            QCOMPARE(*r.error, error);
            return;
        }
        QVERIFY2(r.ok(), qPrintable(r.error.value_or(QString())));
        QTEST(r.text, "text");
        QTEST(r.removed, "removed");
        QTEST(r.needsCredentials, "needsCredentials");
    }

    // Every option the helper has ever denied stays denied, written plainly,
    // behind "setenv opt" and inside <connection>.
    void deniesEveryOptionItDenied_data()
    {
        // Each name is also the exact entry expected in the removed list, so it must be in lower
        // case. "management-of-a-later-openvpn" has to be removed like the rest and not refused as
        // an unknown option.
        QTest::addColumn<QString>("option");
        for (const char *name :
             {"script-security", "up", "down", "route-up", "route-pre-down", "ipchange", "client-connect", "client-disconnect",
              "learn-address", "auth-user-pass-verify", "tls-verify", "plugin", "iproute", "win-sys", "auth-gen-token-secret",
              "log", "log-append", "status", "writepid", "replay-persist", "cd", "chroot", "config", "tmp-dir", "askpass",
              "tls-export-cert", "tls-crypt-v2-verify", "capath", "http-proxy-user-pass", "client-config-dir",
              "ifconfig-pool-persist", "management", "management-hold", "management-query-passwords", "management-client",
              "management-client-auth", "management-signal", "management-forget-disconnect", "management-up-down",
              "management-log-cache", "management-external-key", "management-external-cert", "windows-driver", "dev-node",
              "daemon", "service", "syslog", "verb", "echo", "machine-readable-output", "server", "mode", "providers", "engine",
              "pkcs11-providers", "show-pkcs11-ids", "genkey", "memstats", "port-share", "management-query-proxy",
              "management-query-remote", "management-client-user", "management-client-group", "mark", "management-of-a-later-openvpn",
              "user", "group", "mktun", "rmtun"})
            QTest::newRow(name) << QString::fromLatin1(name);
    }
    void deniesEveryOptionItDenied()
    {
        QFETCH(QString, option);
        // arg() fills in the name at all three places, and the tail is appended afterwards. The
        // dashed form stands in the block, so one run covers the plain, the "setenv opt" and the
        // <connection> path.
        const SanitizeResult r = sanitize(
            QStringLiteral("client\n%1 a\nsetenv opt %1 b\n<connection>\nremote h\n--%1 c\n</connection>\n").arg(option) + kClientTail);
        QVERIFY2(r.ok(), qPrintable(r.error.value_or(QString())));
        // The block and its remote survive; only the denied line inside it goes.
        QCOMPARE(r.text, QStringLiteral("client\n<connection>\nremote h\n</connection>\n") + kClientTail);
        // Three occurrences make one entry.
        QCOMPARE(r.removed, QStringList{option});
    }

    // A second pass over what the sanitiser wrote finds nothing more to do.
    void secondPassChangesNothing_data() { sanitizes_data(); }
    void secondPassChangesNothing()
    {
        QFETCH(QString, profile);
        QFETCH(bool, whole);
        // The tail is added for the first pass only; first.text already contains it, and adding it
        // again would change the text under comparison.
        const SanitizeResult first = sanitize(asProfile(profile, whole));
        if (!first.ok())
            return;
        const SanitizeResult second = sanitize(first.text);
        QVERIFY2(second.ok(), qPrintable(second.error.value_or(QString())));
        QCOMPARE(second.text, first.text);
        QCOMPARE(second.removed, QStringList{});
        QCOMPARE(second.needsCredentials, first.needsCredentials);
    }

    // Each spelling below hides a directive from a reader that does not read
    // profiles the way openvpn does. openvpn itself must see the directive
    // (shown with an option it does not know, which it names in its error),
    // and the sanitiser must drop or refuse it when it is "up".
    void catchesWhatOpenvpnSees_data()
    {
        QTest::addColumn<QString>("profile"); // %1: option name, %2: its argument

        QTest::newRow("quoted name") << "\"%1\" %2\n";
        QTest::newRow("byte order mark") << QChar(0xFEFF) + QString("%1 %2\n");
        QTest::newRow("setenv opt") << "setenv opt %1 %2\n";
        QTest::newRow("closing tag with trailing text") << "<ca>\n</ca> x\n%1 %2\n</ca>\n";
        QTest::newRow("closing tag in a long line") << "<ca>\n" + QString(255, u'A') + "</ca>\n%1 %2\n</ca>\n";
        QTest::newRow("inside connection") << "<connection>\nremote 127.0.0.1\n%1 %2\n</connection>\n";
        // The remote line is 21 characters and 235 blanks bring it to 256, so the option lies
        // beyond the 255 bytes a <connection> line may have.
        QTest::newRow("rest of a long connection line")
            << "<connection>\nremote 127.0.0.1 1194" + QString(256 - 21, u' ') + "x%1 %2\n</connection>\n";
    }
    // Runs the same spelling twice: through openvpn with a harmless made-up option, to prove that
    // the directive is seen at all, then through the sanitiser with up.
    void catchesWhatOpenvpnSees()
    {
        QFETCH(QString, profile);
        const QString openvpn = QStringLiteral("/usr/sbin/openvpn");
        if (!QFile::exists(openvpn))
            QSKIP("openvpn is not installed");

        QTemporaryDir dir;
        QFile f(dir.filePath("probe.ovpn"));
        QVERIFY(f.open(QIODevice::WriteOnly));
        // The two-argument arg() replaces both places in one step, giving for the first row
        // "lumaris-probe-option" 1 with the name in quotes.
        f.write(profile.arg("lumaris-probe-option", "1").toUtf8());
        f.close();
        QProcess p;
        p.setProcessChannelMode(QProcess::MergedChannels);
        p.start(openvpn, {"--config", f.fileName(), "--verb", "3"});
        QVERIFY(p.waitForStarted());
        // A timeout is not a failure by itself. The process is killed so that none outlives the
        // test, and the output gathered so far is judged below.
        const bool ended = p.waitForFinished(10000);
        if (!ended) {
            p.kill();
            p.waitForFinished();
        }
        const QString output = QString::fromUtf8(p.readAll());
        // Checks the premise of the row: were the name not in the output, the spelling would hide
        // the option from openvpn too and the sanitiser check would prove nothing.
        QVERIFY2(output.contains("lumaris-probe-option"), qPrintable(output));

        const SanitizeResult r = sanitize(profile.arg("up", "/bin/sh"));
        // Refusing is enough. If the profile is accepted, up must be reported and its command must
        // be gone from the text, so a reported line that is still written fails.
        QVERIFY2(!r.ok() || (r.removed.contains("up") && !r.text.contains("/bin/sh")), qPrintable(r.text));
    }

    void takesDnsServers_data()
    {
        QTest::addColumn<QString>("profile");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QStringList>("servers");
        QTest::newRow("one server") << "client\ndhcp-option DNS 10.0.0.1\nverb 1\n" << "client\nverb 1\n" << QStringList{"10.0.0.1"};
        // The option may have dashes and the word DNS any case. Repeated servers are kept in
        // order, and addresses come back in normal form, so 2001:DB8::1 turns lower case.
        QTest::newRow("case and duplicates") << "dhcp-option dns 10.0.0.1\n--dhcp-option DNS 10.0.0.1\ndhcp-option DNS 2001:DB8::1"
                                             << "" << QStringList{"10.0.0.1", "10.0.0.1", "2001:db8::1"};
        // Only a line of exactly three fields is taken; with a fourth it is left in the text and
        // yields no server.
        QTest::newRow("fourth field stays") << "dhcp-option DNS 10.0.0.1 x\n" << "dhcp-option DNS 10.0.0.1 x\n" << QStringList{};
        QTest::newRow("other word stays") << "dhcp-option DOMAIN 10.0.0.1\n" << "dhcp-option DOMAIN 10.0.0.1\n" << QStringList{};
        QTest::newRow("not an ip stays") << "dhcp-option DNS dns.example\n" << "dhcp-option DNS dns.example\n" << QStringList{};
        // Lines in a block are passed over even when the block holds directives, and the text
        // comes back without a newline being added at its end.
        QTest::newRow("inside a block stays") << "<connection>\ndhcp-option DNS 10.0.0.1\n</connection>"
                                              << "<connection>\ndhcp-option DNS 10.0.0.1\n</connection>" << QStringList{};
    }
    void takesDnsServers()
    {
        QFETCH(QString, profile);
        // Taking is a move: a line that yields a server disappears from the text, and a line that
        // yields none stays there.
        const TakenDns t = takeDns(profile);
        QTEST(t.text, "text");
        QTEST(t.servers, "servers");
    }

    void readsRemoteAndRouteIps_data()
    {
        QTest::addColumn<QString>("profile");
        QTest::addColumn<QStringList>("remotes");
        QTest::addColumn<QStringList>("routes");
        QTest::newRow("ipv4 remote, also in connection") << "remote 1.2.3.4 1194\n<connection>\nremote 1.2.3.4 443 tcp\n</connection>"
                                                        << QStringList{"1.2.3.4"} << QStringList{};
        // Names are not looked up, so a profile with only host names gives an empty list.
        QTest::newRow("host name gives none") << "remote vpn.example 1194" << QStringList{} << QStringList{};
        // An IPv4 address in its mapped IPv6 form is returned as plain IPv4, and IPv6 is shortened
        // and put in lower case.
        QTest::newRow("ipv6 and mapped forms") << "remote ::ffff:5.6.7.8\nremote 2001:DB8:0:0::2 1194" << QStringList{"5.6.7.8", "2001:db8::2"} << QStringList{};
        QTest::newRow("leading zeros are no ip") << "remote 01.2.3.4" << QStringList{} << QStringList{};
        // The content of a ca block is data, so a line there that looks like a remote must not
        // count.
        QTest::newRow("remote in a ca block") << "<ca>\nremote 9.9.9.9\n</ca>" << QStringList{} << QStringList{};
        // The remotes openvpn connects to, read as the digest reads them.
        QTest::newRow("remote behind setenv opt") << "setenv opt remote 5.6.7.8 1194" << QStringList{"5.6.7.8"} << QStringList{};
        QTest::newRow("connection blocks hide top-level remotes")
            << "remote 1.2.3.4\n<connection>\nremote 5.6.7.8\n</connection>" << QStringList{"5.6.7.8"} << QStringList{};
        QTest::newRow("gateway host route") << "route 8.8.8.8 255.255.255.255 NET_GATEWAY\nroute 8.8.8.8 255.255.255.255 net_gateway\nroute 9.9.9.9 255.255.255.0 net_gateway\nroute 7.7.7.7 255.255.255.255 vpn_gateway"
                                            << QStringList{} << QStringList{"8.8.8.8"};
    }
    void readsRemoteAndRouteIps()
    {
        QFETCH(QString, profile);
        QTEST(remoteIps(profile), "remotes");
        QTEST(gatewayRouteIps(profile), "routes");
    }
};

QTEST_GUILESS_MAIN(TestProfileSanitizer)
#include "tst_profile_sanitizer.moc"
