// The profile files of the app's tests, each also with lines in spellings
// openvpn reads, through both gates: every profile the app's import check
// accepts, sent the way the engine sends own profiles (as they are stored),
// is run by the helper's sanitiser, and what the check calls unsupported the
// helper refuses. The refusals first show that the helper's sanitiser does
// refuse here, so a pass is not a sanitiser that takes all. (The corpus with
// one expected verdict per profile is tests/e2e's tst_profile_corpus.)

#include <profiles/import_check.h>

#include <ovpnconf/profile_sanitizer.h>

#include <QDir>
#include <QFile>
#include <QTest>

using namespace lumaris;
using namespace lumaris::app;
namespace ovpnconf = lumaris::helper::ovpnconf;

namespace {

struct Offered {
    QString name;
    QByteArray bytes;
};

// The corpus files, and each with lines appended that a profile may carry in
// any spelling openvpn reads.
QList<Offered> corpus()
{
    QList<Offered> out;
    const QDir dir(qEnvironmentVariable("LUMARIS_SOURCE_DIR") + QStringLiteral("/apps/lumaris/tests/data/profiles"));
    const QStringList extras = {
        QStringLiteral("--up /x"),
        QStringLiteral("\"up\" /x"),
        QStringLiteral("setenv opt up /x"),
        QStringLiteral("setenv opt --management 127.0.0.1 1"),
        QStringLiteral("auth-user-pass \"my creds.txt\""),
        QStringLiteral("verb 11"),
        QStringLiteral("mark 7"),
        QStringLiteral("http-proxy proxy.example 8080 auto-nct"),
        QStringLiteral("socks-proxy 192.0.2.9 1080"),
        QStringLiteral("cipher ") + QString(190, QLatin1Char('C')),
        QStringLiteral("<connection>\nremote 192.0.2.8 443 tcp\nup /x\n</connection>"),
        QStringLiteral("ca [[inline]]"),
        QStringLiteral("ca [inline]"),
        QStringLiteral("<auth-user-pass>\nme\nsecret\n</auth-user-pass>"),
        QStringLiteral("<tunables>\nx\n</tunables>"),
        QStringLiteral("socks-proxy 192.0.2.9 1080 /tmp/proxy-auth"),
        QStringLiteral("remote-cert-tls ") + QString(250, QLatin1Char('s')),
    };
    for (const QString &file : dir.entryList(QDir::Files, QDir::Name)) {
        QFile f(dir.filePath(file));
        if (!f.open(QIODevice::ReadOnly))
            qFatal("corpus file %s unreadable", qPrintable(file));
        const QByteArray bytes = f.readAll();
        out << Offered{file, bytes};
        for (const QString &extra : extras)
            out << Offered{file + QStringLiteral(" + ") + extra.left(40), bytes + '\n' + extra.toUtf8() + '\n'};
    }
    return out;
}

} // namespace

class TestProfileCrossCheck : public QObject {
    Q_OBJECT
private slots:
    void everyAcceptedProfileRuns()
    {
        const QList<Offered> offered = corpus();
        QVERIFY(offered.size() > 100);
        int accepted = 0, refusedByBoth = 0;
        for (const Offered &o : offered) {
            const ImportCheck check = checkImportBytes(o.bytes, 0, {}, o.name);
            if (!check.accepted()) {
                // What the check calls unsupported, the helper refuses as it is.
                if (check.error == ImportError::unsupported) {
                    const auto direct = ovpnconf::sanitize(QString::fromUtf8(o.bytes));
                    QVERIFY2(!direct.ok(), qPrintable(o.name));
                    ++refusedByBoth;
                }
                continue;
            }
            ++accepted;
            const auto helper = ovpnconf::sanitize(*check.text);
            QVERIFY2(helper.ok(), qPrintable(o.name + QStringLiteral(": ") + helper.error.value_or(QString())));
            QCOMPARE(helper.needsCredentials, check.profile->needsLogin());
            // What the app removed never reaches openvpn.
            for (const QString &line : check.removedLines)
                QVERIFY2(!helper.text.contains(line), qPrintable(o.name + QStringLiteral(": ") + line));
        }
        QVERIFY2(accepted >= 60, qPrintable(QString::number(accepted)));
        QVERIFY2(refusedByBoth >= 10, qPrintable(QString::number(refusedByBoth)));
    }
};

QTEST_GUILESS_MAIN(TestProfileCrossCheck)
#include "tst_profile_cross_check.moc"
