// bench_protection: what the kill switch and the guards cost, measured in
// one run of the basic end-to-end world (two namespaces, one OpenVPN server,
// `lumaris-helper run`):
//
//   - through the helper: from the CONNECTED stage to the kill switch being
//     reported on (the DNS guard, the IPv6 guard and the kill switch, each
//     with its adapter lookup and its nftables transaction), and from a
//     "release" request to the kill switch being reported off;
//   - the firewall layer alone, in a namespace of its own: installing the
//     three sets and removing them, next to an empty table as reference;
//   - "start" to CONNECTED through the helper with protection on, against a
//     bare `openvpn` with the same profile on the same adapter;
//   - the engagement again with a profile whose DNS goes to the real
//     systemd-resolved (unpacked, on a private bus), first answering, then
//     stopped where it stands (SIGSTOP): a resolver that does not answer
//     must not hold the protection up.
//
//   bench_protection [--runs <n>]      (needs root)

#include <lumaris_e2e/netns_world.h>
#include <lumaris_e2e/resolved_daemon.h>

#include "firewall/filter_sets.h"
#include "firewall/nft_firewall.h"
#include "firewall/program_marks.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>

#include <algorithm>
#include <cstdio>

using namespace lumaris;
using namespace lumaris::helper;
using namespace lumaris::helper::e2e;

namespace {

double median(std::vector<double> v)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

QString runsText(const std::vector<double> &v)
{
    QStringList out;
    for (double x : v)
        out << QString::number(x, 'f', 1);
    return out.join(QLatin1Char(' '));
}

void say(const QString &text)
{
    std::printf("%s\n", qPrintable(text));
    std::fflush(stdout);
}

double msSince(const QElapsedTimer &t) { return double(t.nsecsElapsed()) / 1e6; }

// A bare OpenVPN with the profile, on the helper's adapter, until it says
// the tunnel is up; -1 when it did not get there.
double bareRun(NetnsWorld &world, const QString &profilePath)
{
    QElapsedTimer t;
    t.start();
    QProcess *p = world.startIn(world.clientNs(), QStringLiteral("/usr/sbin/openvpn"),
                                {"--config", profilePath, "--disable-dco", "--dev", "Lumaris", "--dev-type", "tun", "--verb", "3"});
    QByteArray out;
    double ms = -1;
    while (t.elapsed() < 30000 && p->state() != QProcess::NotRunning) {
        p->waitForReadyRead(20);
        out += p->readAll();
        if (out.contains("Initialization Sequence Completed")) {
            ms = msSince(t);
            break;
        }
    }
    p->terminate();
    p->waitForFinished(5000);
    return ms;
}

// The time of a helper log line ("time=<RFC 3339 with milliseconds> ...").
std::optional<QDateTime> lineTime(const QString &line)
{
    if (!line.startsWith(QStringLiteral("time=")))
        return std::nullopt;
    const QDateTime t = QDateTime::fromString(line.mid(5).section(QLatin1Char(' '), 0, 0), Qt::ISODateWithMs);
    return t.isValid() ? std::optional<QDateTime>(t) : std::nullopt;
}

// In the helper's own log (management trace on): from the CONNECTED state
// line to "kill switch on", the connected actions in between. Both land in
// the app's socket in one read, so only the helper's clock can tell.
double engageMs(const QString &log)
{
    const QStringList lines = log.split(QLatin1Char('\n'));
    for (qsizetype i = lines.size() - 1; i >= 0; --i) {
        if (!lines[i].contains(QStringLiteral("msg=\"kill switch on\"")))
            continue;
        for (qsizetype j = i - 1; j >= 0; --j)
            if (lines[j].contains(QStringLiteral("msg=\"mgmt <<\"")) && lines[j].contains(QStringLiteral(",CONNECTED,"))) {
                const auto a = lineTime(lines[j]), b = lineTime(lines[i]);
                return a && b ? double(a->msecsTo(*b)) : -1;
            }
    }
    return -1;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication qapp(argc, argv);
    const QStringList args = qapp.arguments();
    const int at = int(args.indexOf(QStringLiteral("--runs")));
    const int runs = std::max(1, at > 0 ? args.value(at + 1).toInt() : 5);
    if (const QString why = whyNoWorld(); !why.isEmpty()) {
        std::fprintf(stderr, "bench_protection: %s\n", qPrintable(why));
        return 1;
    }

    NetnsWorld world(QStringLiteral("lmp"));
    TestPki pki(world.dir());
    ServerOptions so;
    OpenVPNServer server(world, pki, so);
    if (!world.ok() || !pki.ok || !server.waitReady()) {
        std::fprintf(stderr, "bench_protection: the world did not come up\n%s\n", qPrintable(server.log()));
        return 1;
    }
    const QString profile = clientProfile(world, pki, so);
    const QString profilePath = QDir(world.dir()).filePath(QStringLiteral("client.ovpn"));
    {
        QFile f(profilePath);
        f.open(QIODevice::WriteOnly);
        f.write(profile.toUtf8());
    }
    auto isStage = [](const char *name) {
        return [name](const proto::Event &e) { return e.type == QStringLiteral("stage") && e.stage == QLatin1String(name); };
    };
    auto isKillSwitch = [](bool on) {
        return [on](const proto::Event &e) { return e.type == QStringLiteral("killswitch") && e.ok == on && e.error.isEmpty(); };
    };

    // One session through the helper: start to CONNECTED, the kill switch
    // on, a stop that keeps it, and "release" to the kill switch off.
    struct Session {
        double connected = -1;
        double released = -1;
    };
    auto session = [&](HelperProcess &helper, AppClient &app, const QString &text) -> std::optional<Session> {
        Session out;
        const size_t from = app.events().size();
        QElapsedTimer t;
        t.start();
        app.send(startRequest(text, QStringLiteral("bench")));
        const bool connected = bool(app.waitFor(isStage("CONNECTED"), 30000));
        out.connected = msSince(t);
        // The kill switch is on before CONNECTED is told.
        const auto &events = app.events();
        if (!connected || std::none_of(events.begin() + qsizetype(from), events.end(), isKillSwitch(true))) {
            std::fprintf(stderr, "bench_protection: not connected and protected\n%s\n", qPrintable(helper.log().right(3000)));
            return std::nullopt;
        }
        proto::Request stop = opRequest(QStringLiteral("stop"));
        stop.keepKillSwitch = true;
        app.send(stop);
        app.waitFor(isStage("STOPPED"), 40000);
        app.waitForResult();
        t.restart();
        app.send(opRequest(QStringLiteral("release")));
        if (!app.waitFor(isKillSwitch(false), 10000))
            return std::nullopt;
        out.released = msSince(t);
        app.waitForResult();
        return out;
    };

    std::vector<double> bare, viaHelper, engage, release;
    {
        HelperProcess helper(world);
        if (!helper.waitListening()) {
            std::fprintf(stderr, "bench_protection: the helper did not start\n%s\n", qPrintable(helper.log()));
            return 1;
        }
        AppClient app(world.clientNs(), helper.port());
        for (int i = 0; i < runs; ++i) {
            bare.push_back(bareRun(world, profilePath));
            const auto s = session(helper, app, profile);
            if (!s)
                return 1;
            viaHelper.push_back(s->connected);
            release.push_back(s->released);
        }
        app.close();
        helper.kill();
    }
    // The engagement, timed by the helper's own clock: the kill switch event
    // reaches the app in the same read as CONNECTED. The management trace
    // that dates CONNECTED slows the helper down, so it runs apart.
    {
        HelperProcess helper(world, {QStringLiteral("-trace")});
        if (!helper.waitListening())
            return 1;
        AppClient app(world.clientNs(), helper.port());
        for (int i = 0; i < runs; ++i) {
            if (!session(helper, app, profile))
                return 1;
            engage.push_back(engageMs(helper.log()));
        }
        app.close();
        helper.kill();
    }

    // The firewall layer alone, in a namespace of its own.
    std::vector<double> layerOn, layerOff, reference;
    {
        const QString ns = world.addNamespace(QLatin1Char('f'));
        EnterNamespace inside(ns);
        firewall::NftFirewall fw;
        const QList<QHostAddress> policy{QHostAddress(QStringLiteral("100.100.100.100"))};
        const auto dns = firewall::dnsGuardSet(QStringLiteral("Lumaris"), firewall::kOpenVPNMark, policy);
        const auto v6 = firewall::ipv6GuardSet(QStringLiteral("Lumaris"), {firewall::kOpenVPNMark}, policy);
        const auto ks = firewall::killSwitchSet({QStringLiteral("Lumaris"), {firewall::kOpenVPNMark}, false, policy});
        const firewall::FilterSet empty{QStringLiteral("reference"), {}};
        for (int i = 0; i < std::max(runs, 20); ++i) {
            QElapsedTimer t;
            t.start();
            fw.replace(empty);
            fw.remove(empty.name);
            reference.push_back(msSince(t));
            t.restart();
            fw.replace(dns);
            fw.replace(v6);
            fw.replace(ks);
            layerOn.push_back(msSince(t));
            t.restart();
            fw.remove(dns.name);
            fw.remove(v6.name);
            fw.remove(ks.name);
            layerOff.push_back(msSince(t));
        }
    }

    // The same engagement with the tunnel's DNS going to systemd-resolved
    // (the resolver file its stub), healthy and then stalled.
    std::vector<double> healthy, stalled;
    QString noResolved = fetchResolved();
    if (noResolved.isEmpty()) {
        PrivateSystemBus bus;
        ResolvedDaemon resolved(world, world.clientNs(), bus);
        const QString stub = QDir(bus.folder()).filePath(QStringLiteral("stub-resolv.conf"));
        QFile::remove(stub);
        QFile f(stub);
        if (!bus.ok() || !resolved.waitReady() || !f.open(QIODevice::WriteOnly) || f.write("nameserver 127.0.0.53\n") <= 0) {
            noResolved = QStringLiteral("systemd-resolved does not run here: ") + resolved.error() + bus.error();
        } else {
            f.close();
            f.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::ReadOther);
            const QString resolvConf = world.clientResolvConf();
            const QByteArray before = readWholeFile(resolvConf);
            QFile::remove(resolvConf);
            QFile::link(stub, resolvConf);
            const QString withDns = profile + QStringLiteral("dhcp-option DNS 10.232.0.1\n");
            {
                HelperProcess helper(world, {QStringLiteral("-trace")}, 47811, true, bus.address());
                if (!helper.waitListening())
                    return 1;
                AppClient app(world.clientNs(), helper.port());
                for (auto *into : {&healthy, &stalled}) {
                    resolved.pause(into == &stalled);
                    for (int i = 0; i < runs; ++i) {
                        if (!session(helper, app, withDns))
                            return 1;
                        into->push_back(engageMs(helper.log()));
                    }
                }
                resolved.pause(false);
                app.close();
                helper.kill();
            }
            QFile::remove(resolvConf);
            writeWholeFile(resolvConf, before, QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::ReadOther);
        }
    }

    const double b = median(bare), h = median(viaHelper);
    say(QStringLiteral("protection, %1 runs (medians, ms)").arg(runs));
    say(QStringLiteral("  at CONNECTED, guards and kill switch on (helper's log, 1 ms steps) %1   (runs: %2)")
            .arg(median(engage), 6, 'f', 1).arg(runsText(engage)));
    if (noResolved.isEmpty())
        say(QStringLiteral("  at CONNECTED, DNS on systemd-resolved: answering %1, stalled %2, ratio %3   (runs: %4 | %5)")
                .arg(median(healthy), 0, 'f', 1).arg(median(stalled), 0, 'f', 1)
                .arg(median(stalled) / std::max(1.0, median(healthy)), 0, 'f', 2).arg(runsText(healthy), runsText(stalled)));
    else
        say(QStringLiteral("  at CONNECTED with systemd-resolved: not measured (%1)").arg(noResolved));
    say(QStringLiteral("  \"release\" to the kill switch off (through the helper)         %1   (runs: %2)")
            .arg(median(release), 6, 'f', 1).arg(runsText(release)));
    say(QStringLiteral("  firewall layer: three sets installed %1, removed %2; an empty table in and out %3 (ratio %4)")
            .arg(median(layerOn), 0, 'f', 1).arg(median(layerOff), 0, 'f', 1).arg(median(reference), 0, 'f', 1)
            .arg(median(layerOn) / std::max(0.001, median(reference)), 0, 'f', 1));
    say(QStringLiteral("  bare openvpn  start->CONNECTED  %1   (runs: %2)").arg(b, 6, 'f', 1).arg(runsText(bare)));
    say(QStringLiteral("  via helper    start->CONNECTED  %1   (runs: %2)").arg(h, 6, 'f', 1).arg(runsText(viaHelper)));
    say(QStringLiteral("  helper overhead %1 ms, ratio %2 (goal: at most +20 ms: %3)")
            .arg(h - b, 0, 'f', 1).arg(h / b, 0, 'f', 3).arg(h - b <= 20 ? QStringLiteral("met") : QStringLiteral("NOT met")));
    return 0;
}
