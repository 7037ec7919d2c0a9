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

} // namespace

class TestProfileSanitizer : public QObject {
    Q_OBJECT

private slots:
    void tokenizesLikeOpenvpn_data()
    {
        QTest::addColumn<QString>("line");
        QTest::addColumn<QStringList>("tokens");
        QTest::newRow("plain") << "remote  host\t1194" << QStringList{"remote", "host", "1194"};
        QTest::newRow("closing quote ends the field") << "\"u\"p /x" << QStringList{"u", "p", "/x"};
        QTest::newRow("quoted blank") << "setenv \"a b\" c" << QStringList{"setenv", "a b", "c"};
        QTest::newRow("single quotes keep backslash") << "x 'a\\b'" << QStringList{"x", "a\\b"};
        QTest::newRow("backslash escapes") << "u\\p \\\"x\\ y" << QStringList{"up", "\"x y"};
        QTest::newRow("comment field") << "remote h # up /x" << QStringList{"remote", "h"};
        QTest::newRow("semicolon comment") << "  ;up /x" << QStringList{};
        QTest::newRow("quote inside a field") << "a\"b c" << QStringList{"a\"b", "c"};
        QTest::newRow("unclosed quote keeps what was read") << "up \"/x y" << QStringList{"up", "/x y"};
        QTest::newRow("carriage return separates") << "up\r/x" << QStringList{"up", "/x"};
    }
    void tokenizesLikeOpenvpn()
    {
        QFETCH(QString, line);
        QTEST(tokenize(line), "tokens");
    }

    void sanitizes_data()
    {
        QTest::addColumn<QString>("profile");
        QTest::addColumn<QString>("error");   // empty: accepted
        QTest::addColumn<QString>("text");    // cleaned text when accepted
        QTest::addColumn<QStringList>("removed");
        QTest::addColumn<bool>("needsCredentials");

        const auto ok = [](const char *name, const QString &in, const QString &out, QStringList removed = {},
                           bool creds = false) {
            QTest::newRow(name) << in << QString() << out << removed << creds;
        };
        const auto refused = [](const char *name, const QString &in, const QString &error) {
            QTest::newRow(name) << in << error << QString() << QStringList{} << false;
        };

        ok("plain client kept, crlf becomes lf", "client\r\ndev tun\r\nremote 1.2.3.4 1194\r\n",
           "client\ndev tun\nremote 1.2.3.4 1194\n");
        ok("comments and spacing kept", "# up /x\n;down /y\n  proto   udp  \n", "# up /x\n;down /y\n  proto   udp  \n");
        ok("up with dashes and capital", "client\n--Up /etc/evil.sh\nscript-security 2\n", "client\n",
           {"script-security", "up"});
        ok("denied options sorted once", "verb 4\nlog /x\nverb 3\nplugin /x.so\n", "", {"log", "plugin", "verb"});
        ok("inline ca kept", "ca [[inline]]\nca\n" + kCa, "ca [[inline]]\nca\n" + kCa);
        refused("ca names a file", "ca /etc/ssl/ca.pem\n", "ca points at a file (/etc/ssl/ca.pem): only inline material is allowed");
        refused("inline marker is case sensitive", "ca [[INLINE]]\n", "ca points at a file ([[INLINE]]): only inline material is allowed");
        ok("auth-user-pass file becomes bare", "auth-user-pass /etc/creds.txt\n", "auth-user-pass\n",
           {"auth-user-pass <file>"}, true);
        ok("bare auth-user-pass needs credentials", "auth-user-pass\n", "auth-user-pass\n", {}, true);
        ok("inline credentials anywhere", "auth-user-pass\n<auth-user-pass>\nu\np\n</auth-user-pass>\n",
           "auth-user-pass\n<auth-user-pass>\nu\np\n</auth-user-pass>\n", {}, false);
        ok("capital tag closed by lower case", "<CA>\nx\n</ca>\n", "<CA>\nx\n</ca>\n");
        refused("unknown block", "<script>\nx\n</script>\n", "unsupported inline block <script>");
        refused("unclosed block", "<key>\nx\n", "inline block <key> is not closed");
        ok("denied option inside a key block is content", "<key>\nup /x\n</key>", "<key>\nup /x\n</key>");
        refused("too large", QString(kMaxProfileBytes + 1, u'#'), "profile is 262145 bytes, at most 262144");
        ok("exactly the limit", QString(kMaxProfileBytes, u'#'), QString(kMaxProfileBytes, u'#'));
        refused("bytes count, not characters", QString(kMaxProfileBytes / 2 + 1, QChar(0xe9)),
                "profile is 262146 bytes, at most 262144");
        refused("nul byte", QString("client\n") + QChar(u'\0'), "profile contains NUL bytes");

        // Spellings that openvpn reads as a denied option.
        ok("quoted option name", "\"up\" /x\n'down' /y\n", "", {"down", "up"});
        ok("escaped option name", "u\\p /x\n", "", {"up"});
        ok("setenv opt applies the option", "setenv opt script-security 2\nsetenv opt up /x\nsetenv FOO bar\n",
           "setenv FOO bar\n", {"script-security", "up"});
        refused("setenv opt file option", "setenv opt ca /etc/ca.pem\n",
                "ca points at a file (/etc/ca.pem): only inline material is allowed");
        ok("byte order mark", QChar(0xFEFF) + QString("up /x\nclient"), "client", {"up"});
        // A quoted or commented tag line is a tag line for openvpn too.
        ok("quoted tag line opens the block", "\"<ca>\"\nup /x\n</ca>\n", "\"<ca>\"\nup /x\n</ca>\n");
        refused("quoted unknown tag", "'<script>'\nx\n</script>\n", "unsupported inline block <script>");
        ok("tag line with comment", "<ca> # the CA\nx\n</ca>\n", "<ca> # the CA\nx\n</ca>\n");

        // openvpn ends a block at the first line that starts with the closing
        // tag; such lines must not hide directives after them.
        refused("closing tag with trailing text", "<ca>\n</ca> up /x\nscript-security 2\nup /x\n</ca>\n",
                "inline block <ca> holds a stray closing tag line");
        refused("other closing tag inside", "<ca>\n</key>\n</ca>\n", "inline block <ca> holds a stray closing tag line");
        refused("closing tag in a long line's second piece",
                "<ca>\n" + QString(255, u'A') + "</ca>\nup /x\n</ca>\n", "inline block <ca> holds a stray closing tag line");
        ok("long content line without tag", "<ca>\n" + QString(600, u'A') + "\n</ca>", "<ca>\n" + QString(600, u'A') + "\n</ca>");
        ok("indented closing tag", "<ca>\nx\n  </ca>  \nclient", "<ca>\nx\n  </ca>  \nclient");

        // <connection> holds directives.
        ok("connection block kept", "<connection>\nremote 1.2.3.4 1194 udp\n</connection>\n",
           "<connection>\nremote 1.2.3.4 1194 udp\n</connection>\n");
        ok("denied option inside connection", "<connection>\nremote h\nup /x\n</connection>\n",
           "<connection>\nremote h\n</connection>\n", {"up"});
        refused("proxy auth file inside connection", "<connection>\nhttp-proxy p 8080 /etc/shadow\n</connection>\n",
                "http-proxy points at a file (/etc/shadow): only inline material is allowed");
        refused("nested block inside connection", "<connection>\n<ca>\nx\n</ca>\n</connection>\n",
                "unsupported inline block <ca>");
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
        refused("http-proxy auth file", "http-proxy p 8080 /root/pass\n",
                "http-proxy points at a file (/root/pass): only inline material is allowed");
        ok("http-proxy auto", "http-proxy p 8080 auto basic\nhttp-proxy p 8080\n",
           "http-proxy p 8080 auto basic\nhttp-proxy p 8080\n");
        refused("socks-proxy auth file", "socks-proxy p 1080 /root/pass\n",
                "socks-proxy points at a file (/root/pass): only inline material is allowed");
    }
    void sanitizes()
    {
        QFETCH(QString, profile);
        QFETCH(QString, error);
        const SanitizeResult r = sanitize(profile);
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
        QTest::newRow("rest of a long connection line")
            << "<connection>\nremote 127.0.0.1 1194" + QString(256 - 21, u' ') + "x%1 %2\n</connection>\n";
    }
    void catchesWhatOpenvpnSees()
    {
        QFETCH(QString, profile);
        const QString openvpn = QStringLiteral("/usr/sbin/openvpn");
        if (!QFile::exists(openvpn))
            QSKIP("openvpn is not installed");

        QTemporaryDir dir;
        QFile f(dir.filePath("probe.ovpn"));
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(profile.arg("lumaris-probe-option", "1").toUtf8());
        f.close();
        QProcess p;
        p.setProcessChannelMode(QProcess::MergedChannels);
        p.start(openvpn, {"--config", f.fileName(), "--verb", "3"});
        QVERIFY(p.waitForStarted());
        const bool ended = p.waitForFinished(10000);
        if (!ended) {
            p.kill();
            p.waitForFinished();
        }
        const QString output = QString::fromUtf8(p.readAll());
        QVERIFY2(output.contains("lumaris-probe-option"), qPrintable(output));

        const SanitizeResult r = sanitize(profile.arg("up", "/bin/sh"));
        QVERIFY2(!r.ok() || (r.removed.contains("up") && !r.text.contains("/bin/sh")), qPrintable(r.text));
    }

    void takesDnsServers_data()
    {
        QTest::addColumn<QString>("profile");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QStringList>("servers");
        QTest::newRow("one server") << "client\ndhcp-option DNS 10.0.0.1\nverb 1" << "client\nverb 1" << QStringList{"10.0.0.1"};
        QTest::newRow("case and duplicates") << "dhcp-option dns 10.0.0.1\n--dhcp-option DNS 10.0.0.1\ndhcp-option DNS 2001:DB8::1"
                                             << "" << QStringList{"10.0.0.1", "10.0.0.1", "2001:db8::1"};
        QTest::newRow("fourth field stays") << "dhcp-option DNS 10.0.0.1 x\n" << "dhcp-option DNS 10.0.0.1 x\n" << QStringList{};
        QTest::newRow("other word stays") << "dhcp-option DOMAIN 10.0.0.1\n" << "dhcp-option DOMAIN 10.0.0.1\n" << QStringList{};
        QTest::newRow("not an ip stays") << "dhcp-option DNS dns.example\n" << "dhcp-option DNS dns.example\n" << QStringList{};
        QTest::newRow("inside a block stays") << "<connection>\ndhcp-option DNS 10.0.0.1\n</connection>"
                                              << "<connection>\ndhcp-option DNS 10.0.0.1\n</connection>" << QStringList{};
    }
    void takesDnsServers()
    {
        QFETCH(QString, profile);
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
        QTest::newRow("host name gives none") << "remote vpn.example 1194" << QStringList{} << QStringList{};
        QTest::newRow("ipv6 and mapped forms") << "remote ::ffff:5.6.7.8\nremote 2001:DB8:0:0::2 1194" << QStringList{"5.6.7.8", "2001:db8::2"} << QStringList{};
        QTest::newRow("leading zeros are no ip") << "remote 01.2.3.4" << QStringList{} << QStringList{};
        QTest::newRow("remote in a ca block") << "<ca>\nremote 9.9.9.9\n</ca>" << QStringList{} << QStringList{};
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
