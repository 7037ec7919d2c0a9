// The link download against a local HTTPS server: redirects followed by
// hand up to five, https only, the size cap (also on what a redirect
// carries), wrong answers, the 20 s limit, and what the import check then
// makes of what came down.

#include <profiles/import_check.h>
#include <profiles/profile_download.h>

#include <fake_clock.h>
#include <test_certificates.h>
#include <test_support.h>

#include <QHttpServer>
#include <QHttpServerResponse>
#include <QSslServer>
#include <QSslSocket>
#include <QTcpServer>
#include <QTest>

// Makes the error kind usable in a QVariant. The macro has to stand at global scope, hence the
// full name and its place above the namespace.
Q_DECLARE_METATYPE(lumaris::app::ProfileDownloadError)

using namespace lumaris;
using namespace lumaris::app;
using namespace lumaris::testing;

namespace {

// The content that successful downloads must return byte for byte.
const QByteArray kProfile = "client\nremote 192.0.2.1 1194\n<ca>\nMIIB\n</ca>\n<cert>\nMIIB\n</cert>\n<key>\nMIIB\n</key>\n";

// Answers one redirect whose body never ends, over TLS.
class EndlessRedirect : public QSslServer {
public:
    // Port 0 lets the system pick a free one, which the test reads from serverPort(). A failed
    // listen shows up only through isListening().
    EndlessRedirect(const QSslConfiguration &tls, QByteArray location) : m_location(std::move(location))
    {
        setSslConfiguration(tls);
        listen(QHostAddress::LocalHost, 0);
        // This signal comes once a socket is in the pending queue. newConnection can come earlier
        // on a TLS server, while the handshake still runs and there is nothing to fetch.
        connect(this, &QTcpServer::pendingConnectionAvailable, this, [this] {
            while (QTcpSocket *socket = nextPendingConnection())
                serve(socket);
        });
    }
    // Counts body bytes handed to the sockets, not bytes the client has taken.
    int sentBytes = 0;

private:
    void serve(QTcpSocket *socket)
    {
        // Shared with the lambda, so it lives as long as the connection and can collect a request
        // that arrives in pieces.
        auto buffer = std::make_shared<QByteArray>();
        connect(socket, &QIODevice::readyRead, socket, [this, socket, buffer] {
            buffer->append(socket->readAll());
            if (!buffer->contains("\r\n\r\n"))
                return;
            // Later data on the same connection must contain a complete request header of its own
            // before it is answered again.
            buffer->clear();
            socket->write("HTTP/1.1 302 Found\r\nLocation: " + m_location + "\r\nTransfer-Encoding: chunked\r\n\r\n");
            const QByteArray chunk(64 * 1024, 'r');
            // 64 chunks of 65,536 bytes are 4,194,304 in all, each announced by its size in hex,
            // 10000. Without a chunk of size zero the client never learns that the body is over.
            for (int i = 0; i < 64; ++i) { // 4 MiB and no last chunk
                socket->write(QByteArray::number(chunk.size(), 16) + "\r\n" + chunk + "\r\n");
                sentBytes += chunk.size();
            }
        });
    }
    QByteArray m_location;
};

// Takes connections and never answers; notes when the client goes.
class SilentServer : public QTcpServer {
public:
    // This is plain TCP, so a client that asks for https gets no reply even to its TLS handshake.
    SilentServer()
    {
        listen(QHostAddress::LocalHost, 0);
        connect(this, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket *s = nextPendingConnection()) {
                ++connections;
                connect(s, &QTcpSocket::disconnected, this, [this] { ++closed; });
            }
        });
    }
    int connections = 0;
    int closed = 0;
};

// Turns the outcome into a text a table can hold: the error's name, "none" if nothing was thrown,
// or "other: " with the message, so that a foreign exception shows up in the failed comparison.
QString errorOf(const std::function<void()> &f)
{
    try {
        f();
    } catch (const ProfileDownloadException &e) {
        return profileDownloadErrorName(e.kind());
    } catch (const std::exception &e) {
        return QStringLiteral("other: ") + QString::fromUtf8(e.what());
    }
    return QStringLiteral("none");
}

} // namespace

// One HTTPS server, set up once, serves most cases; the endless and the silent server are made
// inside the cases that need them. Since the request counter is shared as well, a case that reads
// it must reset it first.
class TestProfileDownload : public QObject {
    Q_OBJECT

    TestCertificates m_pki;
    QSslConfiguration m_tls;
    QHttpServer m_http;
    quint16 m_port = 0;
    int m_requests = 0;

    // Holds a usable port only after the server listens. The routes may use it earlier in the code
    // because their handlers run per request.
    QString base() const { return QStringLiteral("https://127.0.0.1:%1").arg(m_port); }
    OfferedFile download(const QString &url, Clock *clock = nullptr)
    {
        // The test authority's file is what makes the local server acceptable to the client. The
        // clock is replaced only on request; otherwise the default of the options stays.
        ProfileDownloadOptions o;
        o.caFile = m_pki.caFile();
        if (clock)
            o.clock = clock;
        return runTask(downloadProfile(QUrl(url), o));
    }

private slots:
    void initTestCase()
    {
        QVERIFY2(m_pki.isValid(), qPrintable(m_pki.error()));
        const IssuedCertificate server = m_pki.issueServer(QStringLiteral("localhost"), {"localhost", "127.0.0.1"});
        QVERIFY2(server.isValid(), qPrintable(m_pki.error()));
        m_tls = QSslConfiguration::defaultConfiguration();
        m_tls.setLocalCertificate(server.certificate());
        m_tls.setPrivateKey(server.privateKey());
        // On the server side this means that no certificate is asked of the client. The client's
        // own check of the server is not affected.
        m_tls.setPeerVerifyMode(QSslSocket::VerifyNone);

        m_http.sslSetup(m_tls);
        // Runs for each response, redirects included, so m_requests counts every hop.
        m_http.afterRequest([this](QHttpServerResponse &&r) {
            ++m_requests;
            return std::move(r);
        });
        m_http.route("/profile/<arg>", [](const QString &) { return QHttpServerResponse("text/plain", kProfile); });
        // /chain/<n>/<name> redirects n times (alternating absolute and relative
        // locations, each with a body), then answers the profile as <name>.
        m_http.route("/chain/<arg>/<arg>", [this](int n, const QString &name) {
            if (n == 0)
                return QHttpServerResponse("text/plain", kProfile);
            // The redirect carries 2000 bytes of its own, which must not turn up in the profile.
            QHttpServerResponse r("text/html", QByteArray(2000, 'b'), QHttpServerResponder::StatusCode::Found);
            const QString next = QStringLiteral("/chain/%1/%2").arg(n - 1).arg(name);
            r.addHeader("Location", (n % 2 ? base() + next : next).toUtf8());
            return r;
        });
        const auto redirectTo = [](QByteArray location) {
            QHttpServerResponse r(QHttpServerResponder::StatusCode::TemporaryRedirect);
            // An empty argument leaves the header out altogether, which is what /no-location
            // needs.
            if (!location.isEmpty())
                r.addHeader("Location", location);
            return r;
        };
        m_http.route("/to-http", [this, redirectTo] {
            return redirectTo(QStringLiteral("http://127.0.0.1:%1/profile/x").arg(m_port).toUtf8());
        });
        m_http.route("/to-user", [this, redirectTo] {
            return redirectTo(QStringLiteral("https://me:pw@127.0.0.1:%1/profile/x").arg(m_port).toUtf8());
        });
        m_http.route("/no-location", [redirectTo] { return redirectTo({}); });
        // The text after the colon is not a port number, so this cannot be read as an address.
        m_http.route("/to-no-address", [redirectTo] { return redirectTo("https://cdn.example:.ovpn"); });
        m_http.route("/gone", [] { return QHttpServerResponse(QHttpServerResponder::StatusCode::NotFound); });
        m_http.route("/big", [] { return QHttpServerResponse("text/plain", QByteArray(600000, '#')); });
        // The length of 16 is given because the bytes contain zeros: 8 of signature, 4 of length
        // and the 4 letters IHDR.
        m_http.route("/image.png", [] {
            return QHttpServerResponse("image/png", QByteArray("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16));
        });
        m_http.route("/page", [] { return QHttpServerResponse("text/html", QByteArray("<html><body>Sign in</body></html>")); });
        // Comes last, after TLS and all routes are in place. It returns the port the system chose,
        // or 0 on failure.
        m_port = m_http.listen(QHostAddress::LocalHost, 0);
        QVERIFY(m_port != 0);
    }

    void downloads_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("name");
        QTest::addColumn<int>("requests");
        QTest::newRow("direct") << "/profile/dl" << "dl.ovpn" << 1;
        // Five redirects and the final answer make six requests. The name comes from the last
        // address, with %20 decoded to a blank.
        QTest::newRow("five redirects") << "/chain/5/My%20Office.conf" << "My Office.conf" << 6;
        // The query is not part of the name, and a name without an extension gets .ovpn. A name
        // that starts with a dot, as in the next row, is replaced by the default.
        QTest::newRow("query after the name") << "/profile/get?token=abc" << "get.ovpn" << 1;
        QTest::newRow("hidden name") << "/profile/.hidden" << "profile.ovpn" << 1;
    }
    void downloads()
    {
        QFETCH(QString, path);
        QFETCH(QString, name);
        QFETCH(int, requests);
        m_requests = 0;
        const OfferedFile file = download(base() + path);
        QCOMPARE(file.bytes, kProfile);
        QCOMPARE(file.name, name);
        QCOMPARE(m_requests, requests);
    }

    void failures_data()
    {
        QTest::addColumn<QString>("url");
        QTest::addColumn<QString>("error");
        // One redirect more than the five that are followed; the row above in downloads_data shows
        // that five still work.
        QTest::newRow("sixth redirect") << "/chain/6/x" << "tooManyRedirects";
        QTest::newRow("redirect to http") << "/to-http" << "notHttps";
        QTest::newRow("redirect with a user name") << "/to-user" << "badLink";
        QTest::newRow("redirect without location") << "/no-location" << "httpStatus";
        QTest::newRow("redirect to no address") << "/to-no-address" << "badLink";
        QTest::newRow("not found") << "/gone" << "httpStatus";
        QTest::newRow("nothing listening") << "https://127.0.0.1:1/x" << "unreachable";
    }
    void failures()
    {
        QFETCH(QString, url);
        QFETCH(QString, error);
        // Rows that start with a slash are put on the local server; the last row brings a full
        // address of its own.
        const QString full = url.startsWith(QLatin1Char('/')) ? base() + url : url;
        QCOMPARE(errorOf([&] { download(full); }), error);
    }

    void untrustedServerIsUnreachable()
    {
        // Called without the test authority's file, so the certificate is not accepted. The result
        // has the same name as for a port where nothing listens.
        QCOMPARE(errorOf([&] { runTask(downloadProfile(QUrl(base() + QStringLiteral("/profile/x")))); }),
                 QStringLiteral("unreachable"));
    }

    // The cap keeps one byte more than the import check takes: the check
    // then refuses the profile as too large. Other kinds of file come down
    // and are refused by the check.
    void whatComesDownIsChecked_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<int>("size");
        QTest::addColumn<QString>("result");
        // The server sends 600,000 bytes and exactly kMaxDownloadBytes arrive: the download cuts
        // without an error and leaves the refusal to the check.
        QTest::newRow("600,000 bytes") << "/big" << int(kMaxDownloadBytes) << "tooLarge";
        QTest::newRow("an image") << "/image.png" << 16 << "binary";
        QTest::newRow("a sign-in page") << "/page" << 33 << "notClient";
    }
    void whatComesDownIsChecked()
    {
        QFETCH(QString, path);
        QFETCH(int, size);
        QFETCH(QString, result);
        const OfferedFile file = download(base() + path);
        QCOMPARE(file.bytes.size(), size);
        const ImportCheck c = checkImportBytes(file.bytes, 0, {}, file.name);
        // value() throws if the check found no error, so a file that is wrongly accepted fails the
        // case too.
        QCOMPARE(importErrorName(c.error.value()), result);
    }

    // A redirect's body is read no further than the cap and dropped.
    void endlessRedirectBodyIsCut()
    {
        // The redirect leads to a working profile, so the download can succeed only by giving up
        // on the endless body and following the address.
        EndlessRedirect endless(m_tls, (base() + QStringLiteral("/profile/after.ovpn")).toUtf8());
        QVERIFY(endless.isListening());
        const OfferedFile file = download(QStringLiteral("https://127.0.0.1:%1/start").arg(endless.serverPort()));
        QCOMPARE(file.bytes, kProfile);
        QCOMPARE(file.name, QStringLiteral("after.ovpn"));
        // Shows that the server really offered more than four times the cap, so the body was not
        // simply short.
        QVERIFY(endless.sentBytes > 4 * int(kMaxDownloadBytes));
    }

    // The whole download has 20 s; then the client is closed.
    void slowServerTimesOut()
    {
        SilentServer silent;
        FakeClock clock;
        ProfileDownloadOptions o;
        o.clock = &clock;
        o.caFile = m_pki.caFile();
        // Started without waiting, unlike in download(): the test has to go on running to move the
        // clock while the download is pending.
        auto f = SharedFuture<OfferedFile>::fromTask(
            downloadProfile(QUrl(QStringLiteral("https://127.0.0.1:%1/x").arg(silent.serverPort())), o));
        QVERIFY(waitUntil([&] { return silent.connections == 1; }));
        // 19 s must leave it running and one more brings it to exactly 20 s, where it must end.
        clock.advance(19s);
        QVERIFY(!f.isReady());
        clock.advance(1s);
        QVERIFY(f.isReady());
        QCOMPARE(errorOf([&] { f.value(); }), QStringLiteral("timeout"));
        // The socket is real and does not follow the fake clock, so its closing has to be waited
        // for.
        QVERIFY(waitUntil([&] { return silent.closed == 1; }));
    }

    void importLinks_data()
    {
        QTest::addColumn<QString>("link");
        QTest::addColumn<QString>("result");
        // The result column holds either the decoded address or the name of an error. Here
        // %3A%2F%2F becomes :// and %3Fid%3D7 becomes ?id=7, which stays part of the inner
        // address.
        QTest::newRow("encoded https address") << "lumaris://import?url=https%3A%2F%2Fvpn.example.com%2Fp%3Fid%3D7"
                                               << "https://vpn.example.com/p?id=7";
        QTest::newRow("plain https address") << "lumaris://import?url=https://vpn.example.com/a.ovpn"
                                             << "https://vpn.example.com/a.ovpn";
        QTest::newRow("blanks around") << "lumaris://import?url=%20https://vpn.example.com/a%20" << "https://vpn.example.com/a";
        QTest::newRow("no url") << "lumaris://import" << "badLink";
        QTest::newRow("empty url") << "lumaris://import?url=" << "badLink";
        QTest::newRow("http") << "lumaris://import?url=http://vpn.example.com/a" << "notHttps";
        // Both faults are present and the scheme decides: ftp with a user is notHttps, while https
        // with a user is badLink.
        QTest::newRow("ftp with a user") << "lumaris://import?url=ftp://me@vpn.example.com/a" << "notHttps";
        QTest::newRow("https with a user") << "lumaris://import?url=https://me@vpn.example.com/a" << "badLink";
        QTest::newRow("https without host") << "lumaris://import?url=https:///a" << "badLink";
        // Without any scheme the text is no address at all, hence badLink and not notHttps.
        QTest::newRow("not an address") << "lumaris://import?url=vpn.example.com" << "badLink";
        // FF FE is not valid UTF-8, so no text can be made of it.
        QTest::newRow("undecodable") << "lumaris://import?url=%FF%FE" << "badLink";
        QTest::newRow("other host") << "lumaris://reconnect?url=https://vpn.example.com/a" << "badLink";
        QTest::newRow("other scheme") << "https://import?url=https://vpn.example.com/a" << "badLink";
    }
    void importLinks()
    {
        QFETCH(QString, link);
        QFETCH(QString, result);
        QString got;
        try {
            got = parseImportLink(QUrl(link)).toString();
        } catch (const ProfileDownloadException &e) {
            got = profileDownloadErrorName(e.kind());
        }
        QCOMPARE(got, result);
    }

    void hostLabels_data()
    {
        QTest::addColumn<QString>("url");
        QTest::addColumn<QString>("label");
        QTest::newRow("plain") << "https://vpn.example.com/a" << "vpn.example.com";
        QTest::newRow("port 443 not shown") << "https://vpn.example.com:443/a" << "vpn.example.com";
        QTest::newRow("IPv6 with port") << "https://[2001:db8::1]:8443/a" << "[2001:db8::1]:8443";
        // Cyrillic look-alikes of a well-known name: the ASCII form leads.
        QTest::newRow("look-alike in ASCII form") << "https://xn--80ak6aa92e.com/x"
                                                  << QStringLiteral("xn--80ak6aa92e.com (%1)")
                                                         .arg(QUrl::fromAce("xn--80ak6aa92e.com", QUrl::IgnoreIDNWhitelist));
        // The Unicode spelling must give the same label as the ASCII one, with the port right
        // after the ASCII name and before the bracket. IgnoreIDNWhitelist makes fromAce return the
        // Unicode letters whatever the top-level domain.
        QTest::newRow("look-alike in Unicode form") << QStringLiteral("https://%1:8443/x")
                                                           .arg(QUrl::fromAce("xn--80ak6aa92e.com", QUrl::IgnoreIDNWhitelist))
                                                    << QStringLiteral("xn--80ak6aa92e.com:8443 (%1)")
                                                           .arg(QUrl::fromAce("xn--80ak6aa92e.com", QUrl::IgnoreIDNWhitelist));
    }
    void hostLabels()
    {
        QFETCH(QString, url);
        QFETCH(QString, label);
        QCOMPARE(linkHostLabel(QUrl(url)), label);
    }

    void fileNames_data()
    {
        QTest::addColumn<QString>("url");
        QTest::addColumn<QString>("name");
        QTest::newRow("no path") << "https://h" << "profile.ovpn";
        QTest::newRow("trailing slash") << "https://h/a/dl/" << "dl.ovpn";
        // The euro sign and the semicolon each become an underscore, the blank stays, and .OVPN
        // counts as an extension in capitals too.
        QTest::newRow("odd characters") << "https://h/%E2%82%AC%20vpn%3Bx.OVPN" << "_ vpn_x.OVPN";
        // 70 letters and .conf are 75 characters; the result has 55 and .conf, 60 in all. The cut
        // comes out of the stem, so the extension survives.
        QTest::newRow("long name keeps its end") << "https://h/" + QString(70, QLatin1Char('a')) + ".conf"
                                                 << QString(55, QLatin1Char('a')) + ".conf";
    }
    void fileNames()
    {
        QFETCH(QString, url);
        QFETCH(QString, name);
        QCOMPARE(safeProfileFileName(QUrl(url)), name);
    }
};

// Provides the event loop that the sockets need, without a GUI application.
QTEST_GUILESS_MAIN(TestProfileDownload)
#include "tst_profile_download.moc"
