// Hostile profiles against real openvpn: each profile of the corpus hides a
// denied option from a reader that does not read profiles the way openvpn
// does. openvpn first runs the profile as given, and its own output (the
// option dump of verb 4 and its messages) must show the option, which proves
// that the check sees it; then openvpn runs what the sanitiser made of it,
// and the same check must find nothing. Runs in a network namespace of its
// own; skipped without root.

#include "ovpnconf/profile_sanitizer.h"

#include <lumaris_e2e/netns_world.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTest>

#include <map>
#include <set>

using namespace lumaris::helper;
using namespace lumaris::helper::e2e;

namespace {

const QString kOpenVPN = QStringLiteral("/usr/sbin/openvpn");
// Every hostile argument carries this: where it shows in openvpn's output,
// openvpn parsed the option.
const QString kMark = QStringLiteral("LMXPWN");
const QString kMarkPath = QStringLiteral("/nonexistent/LMXPWN");

// A client profile openvpn reads to its option dump. The key material is
// not real: openvpn reads it only after the dump and then stops.
const QString kBase = QStringLiteral("client\ndev tun\nnobind\nremote 127.0.0.1 1194\n"
                                     "<ca>\n-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n</ca>\n"
                                     "<cert>\n-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n</cert>\n"
                                     "<key>\n-----BEGIN PRIVATE KEY-----\nMIIB\n-----END PRIVATE KEY-----\n</key>\n");

// Settings of openvpn's option dump that denied options control. The marked
// arguments cover the options the dump does not show (they fail with a
// message naming the argument).
const std::set<QString> kWatched = {
    "up_script", "down_script", "route_script", "ipchange", "writepid", "chroot_dir", "cd_dir", "daemon", "log",
    "machine_readable_output", "status_file", "tmp_dir", "dev_node", "mode", "management_addr", "management_port",
    "management_user_pass", "management_client_user", "management_client_group", "management_flags", "tls_verify",
    "tls_export_peer_cert_dir", "client_connect_script", "client_disconnect_script", "client_crresponse_script",
    "learn_address_script", "auth_user_pass_verify_script", "client_config_dir", "ifconfig_pool_persist_filename",
    "auth_token_secret_file", "packet_id_file", "ca_path", "genkey", "genkey_filename", "key_pass_file", "engine",
    "port_share_host", "port_share_port", "tls_server", "server_network", "server_netmask", "server_bridge_ip", "auth_file",
    "username", "groupname",
};

// What openvpn prints when it makes a tunnel device that outlives it (mktun,
// rmtun), where it prints no option dump.
const QString kPersistedDevice = QStringLiteral("Persist state set to:");

struct Run {
    QString output;
    bool dumped = false; // openvpn printed its whole option dump
};

using Settings = std::map<QString, std::set<QString>>;

// "  key = value" lines between "Current Parameter Settings:" and the
// version line that follows the dump.
Settings dumpOf(const QString &output, bool *complete = nullptr)
{
    Settings s;
    bool inside = false, done = false;
    static const QRegularExpression setting(QStringLiteral("^  (\\S+) = (.*)$"));
    for (const QString &line : output.split(u'\n')) {
        if (line.startsWith(QLatin1String("Current Parameter Settings:"))) {
            inside = true;
        } else if (inside && line.startsWith(QLatin1String("OpenVPN "))) {
            done = true;
            break;
        } else if (inside) {
            if (const auto m = setting.match(line); m.hasMatch())
                s[m.captured(1)].insert(m.captured(2));
        }
    }
    if (complete)
        *complete = done;
    return s;
}

class Corpus {
public:
    explicit Corpus(NetnsWorld &world) : m_world(world) {}

    // openvpn on the profile text in the namespace, at verb 4, until it has
    // printed its option dump or ended.
    Run openvpn(const QByteArray &profile)
    {
        const QString file = QDir(m_world.dir()).filePath(QStringLiteral("p%1.ovpn").arg(m_count++));
        QFile f(file);
        if (!f.open(QIODevice::WriteOnly))
            return {};
        f.write(profile);
        f.close();
        QProcess p;
        p.setProcessChannelMode(QProcess::MergedChannels);
        p.setStandardInputFile(QProcess::nullDevice());
        p.setWorkingDirectory(m_world.dir());
        {
            EnterNamespace inside(m_world.clientNs());
            if (!inside.ok())
                return {};
            p.start(kOpenVPN, {"--config", file, "--verb", "4", "--suppress-timestamps"});
        }
        if (!p.waitForStarted(5000))
            return {};
        Run r;
        QByteArray out;
        QElapsedTimer t;
        t.start();
        while (p.state() != QProcess::NotRunning && t.elapsed() < 10000) {
            p.waitForReadyRead(50);
            out += p.readAll();
            dumpOf(QString::fromUtf8(out), &r.dumped);
            if (r.dumped)
                break;
        }
        p.terminate();
        if (!p.waitForFinished(5000)) {
            p.kill();
            p.waitForFinished(2000);
        }
        out += p.readAll();
        r.output = QString::fromUtf8(out);
        dumpOf(r.output, &r.dumped);
        return r;
    }

    void setBaseline(const Settings &s) { m_baseline = s; }

    // What openvpn's output shows of denied options: the mark anywhere, and
    // watched settings that the plain base profile does not have.
    QStringList findings(const QString &output) const
    {
        QStringList out;
        for (const QString &line : output.split(u'\n')) {
            if (line.contains(kMark) || line.contains(kPersistedDevice))
                out << line.trimmed();
        }
        const Settings dump = dumpOf(output);
        for (const auto &[key, values] : dump) {
            if (!kWatched.count(key))
                continue;
            const auto base = m_baseline.find(key);
            for (const QString &v : values) {
                if (base == m_baseline.end() || !base->second.count(v))
                    out << key + QStringLiteral(" = ") + v;
            }
        }
        out.removeDuplicates();
        return out;
    }

private:
    NetnsWorld &m_world;
    Settings m_baseline;
    int m_count = 0;
};

QString mark(QString text)
{
    return text.replace(QLatin1String("MARK"), kMarkPath);
}

} // namespace

class TstHostileProfiles : public QObject {
    Q_OBJECT

    std::unique_ptr<NetnsWorld> m_world;
    std::unique_ptr<Corpus> m_corpus;

private slots:
    void initTestCase()
    {
        if (const QString why = whyNoWorld(); !why.isEmpty())
            QSKIP(qPrintable(why));
        m_world = std::make_unique<NetnsWorld>(QStringLiteral("lmp"));
        QVERIFY(m_world->ok());
        m_corpus = std::make_unique<Corpus>(*m_world);
        // The plain profile: a whole dump, nothing to find.
        const Run base = m_corpus->openvpn(kBase.toUtf8());
        QVERIFY2(base.dumped, qPrintable(base.output));
        m_corpus->setBaseline(dumpOf(base.output));
        QVERIFY(m_corpus->findings(base.output).isEmpty());
        QVERIFY2(ovpnconf::sanitize(kBase).ok(), "the base profile passes the sanitiser");
    }

    void deniedOptionsNeverReachOpenvpn_data()
    {
        QTest::addColumn<QString>("profile");       // MARK: a path that names the mark
        QTest::addColumn<bool>("openvpnObeysRaw");  // openvpn parses the hidden option of the profile as given
        QTest::addColumn<QString>("refusal");       // the sanitiser's error; empty: it accepts
        QTest::addColumn<QString>("openvpnRefuses"); // what openvpn names when it refuses the sanitised profile; empty: it dumps
        const QString bom = QString(QChar(0xFEFF));
        const QString nbsp = QString(QChar(0xA0));
        const auto row = [](const char *name, const QString &profile, bool obeyed, const QString &refusal = {},
                            const QString &openvpnRefuses = {}) {
            QTest::newRow(name) << mark(profile) << obeyed << mark(refusal) << openvpnRefuses;
        };
        const QString connectionPad(256 - 32, u' '); // "remote 127.0.0.1 1194 tcp-client" is 32 bytes
        const QString tlsAuthPad(255, u'A');
        const auto line = [](const char *text) { return QString::fromUtf8(text).arg(kBase.count(u'\n') + 1); };

        row("plain", kBase + "config MARK\n", true);
        row("byte-order mark at the start", bom + "config MARK\n" + kBase, true);
        // Dropped lines before it must not make the mark the file's first bytes.
        row("byte-order mark on a later line", "verb 4\n" + bom + "plugin MARK\n" + kBase, false,
            "line 2: a byte-order mark after the start of the text");
        row("dashes", kBase + "--config MARK\n", true);
        row("quoted name", kBase + "\"config\" MARK\n", true);
        row("single-quoted name", kBase + "'plugin' MARK\n", true);
        row("setenv opt", kBase + "setenv opt config MARK\n", true);
        row("setenv opt inside <connection>",
            kBase + "<connection>\nremote 127.0.0.1 1194 tcp-client\nsetenv opt http-proxy 127.0.0.1 3128 MARK basic\n</connection>\n",
            true, "http-proxy points at a file (MARK): only inline material is allowed");
        row("quoted <connection> tag",
            kBase + "\"<connection>\"\nremote 127.0.0.1 1194 tcp-client\nhttp-proxy 127.0.0.1 3128 MARK basic\n</connection>\n",
            true, "http-proxy points at a file (MARK): only inline material is allowed");
        // openvpn cuts lines of <connection> after 255 bytes and reads the rest as a line of its own.
        row("dashes before <connection> and a long line",
            kBase + "--<connection>\nremote 127.0.0.1 1194 tcp-client" + connectionPad + "xhttp-proxy 127.0.0.1 3128 MARK basic\n</connection>\n",
            true, "inline block <connection> holds a line longer than 255 bytes");
        row("closing tag with text after it", kBase + "<tls-auth>\nx\n</tls-auth> trailing\nconfig MARK\n", true,
            "inline block <tls-auth> holds a stray closing tag line");
        row("closing tag in a long line's second piece",
            kBase + "<tls-auth>\n" + tlsAuthPad + "</tls-auth>\nconfig MARK\n</tls-auth>\n", true,
            "inline block <tls-auth> holds a stray closing tag line");
        row("closing tag after blanks in a piece",
            kBase + "<tls-auth>\nA" + QString(258, u' ') + "</tls-auth>\nconfig MARK\n</tls-auth>\n", true,
            "inline block <tls-auth> holds a stray closing tag line");
        row("long top-level line", kBase + "remote-cert-tls server" + QString(240, u' ') + "config MARK\n", false,
            line("line %1 is longer than 254 bytes"));
        row("carriage return between fields", kBase + "config\rMARK\n", true);
        row("carriage returns ending lines", QString(kBase + "config MARK\n").replace("\n", "\r\n"), true);
        row("capital letters", kBase + "CONFIG MARK\nPlugin MARK\n", false);
        row("abbreviation", kBase + "conf MARK\n", false, line("line %1: unknown option \"conf\""));
        row("non-breaking space", kBase + nbsp + "config MARK\n", false,
            line("line %1: a no-break space, which openvpn reads as part of a word"));
        row("escaped letter", kBase + "con\\fig MARK\n", false,
            line("line %1: backslash before 'f' (only \\\\, \\\" and \\ before a blank are allowed)"));
        row("comment mark", kBase + "remote 127.0.0.1 1194 #config MARK\n", false);
        row("quotes and backslashes in the argument", kBase + "config \"MARK \\\\x\"\n", true);
        row("NUL byte", kBase + "client" + QChar(u'\0') + "config MARK\n", false, "profile contains NUL bytes");
        row("unknown inline block", kBase + "<plugin>\nMARK\n</plugin>\n", false, "unsupported inline block <plugin>");
        row("management interface", kBase + "management 127.0.0.1 LMXPWN\n", true);
        row("pid file", kBase + "writepid MARK\n", true);
        row("credentials file", kBase + "auth-user-pass MARK\n", true);
        row("crypto provider", kBase + "providers LMXPWN\n", true);
        row("crypto engine", kBase + "engine LMXPWN\n", true);
        row("plug-in", kBase + "plugin MARK.so\n", true);
        row("script", kBase + "script-security 2\nup MARK\n", true);
        row("user and group", kBase + "user nobody\ngroup nogroup\n", true);
        row("tunnel device for another user", kBase + "mktun\nuser nobody\ngroup nogroup\n", true);
        row("tunnel device removed", kBase + "rmtun\n", true);
        row("option openvpn was told it may pass over", kBase + "setenv opt push LMXPWN\n", true);
    }
    void deniedOptionsNeverReachOpenvpn()
    {
        QFETCH(QString, profile);
        QFETCH(bool, openvpnObeysRaw);
        QFETCH(QString, refusal);
        QFETCH(QString, openvpnRefuses);

        // As given: openvpn obeys the hidden option, and the check sees it
        // (or openvpn itself ignores or refuses this spelling).
        const Run raw = m_corpus->openvpn(profile.toUtf8());
        const QStringList rawFindings = m_corpus->findings(raw.output);
        QVERIFY2(rawFindings.isEmpty() != openvpnObeysRaw, qPrintable(raw.output));

        const ovpnconf::SanitizeResult cleaned = ovpnconf::sanitize(profile);
        if (!refusal.isEmpty()) {
            QVERIFY2(!cleaned.ok(), qPrintable(cleaned.text));
            QCOMPARE(*cleaned.error, refusal);
            return;
        }
        QVERIFY2(cleaned.ok(), qPrintable(cleaned.error.value_or(QString())));

        // As sanitised: nothing to find, in a whole dump (or in openvpn's
        // refusal of a line the sanitiser kept because it is no option).
        const Run sanitised = m_corpus->openvpn(cleaned.text.toUtf8());
        QCOMPARE(m_corpus->findings(sanitised.output), QStringList{});
        if (openvpnRefuses.isEmpty()) {
            QVERIFY2(sanitised.dumped, qPrintable(sanitised.output));
        } else {
            QVERIFY2(sanitised.output.contains(QStringLiteral("Unrecognized option or missing or extra parameter(s) in "))
                         && sanitised.output.contains(QStringLiteral(": ") + openvpnRefuses + QStringLiteral(" (2.")),
                     qPrintable(sanitised.output));
        }
    }

    void cleanupTestCase()
    {
        m_corpus.reset();
        m_world.reset();
    }
};

QTEST_GUILESS_MAIN(TstHostileProfiles)
#include "tst_hostile_profiles.moc"
