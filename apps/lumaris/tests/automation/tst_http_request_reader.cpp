// The automation server's request reader fed in pieces of every size: the
// same request reads the same however it arrives, and the limits are
// decided from what has arrived, never from what is still to come.

#include "automation/http_request_reader.h"

#include <QtTest>

using namespace lumaris::app;

// Qt calls pieces() once for each row that pieces_data() adds, and each call starts with a fresh
// reader. fields() takes one request in a single feed and checks how its parts are split out.
class TestHttpRequestReader : public QObject {
    Q_OBJECT

private slots:
    void pieces_data()
    {
        QTest::addColumn<QByteArray>("request");
        QTest::addColumn<int>("status"); // 0: complete
        QTest::addColumn<QByteArray>("body");
        // The declared 13 counts the 12 characters of {"action":1} plus the newline. The "extra"
        // after it lies beyond the body and must not show up in it.
        const QByteArray post = "POST /action?x=1 HTTP/1.1\r\nHost: a\r\nContent-Length: 13\r\n\r\n";
        for (const int piece : {1, 7, 4096}) {
            QTest::addRow("post by %d", piece) << post + R"({"action":1})" "\n" "extra" << 0 << QByteArray(R"({"action":1})" "\n");
            QTest::addRow("get by %d", piece) << QByteArray("GET /state HTTP/1.1\r\nHost: a\r\n\r\nGET /again") << 0 << QByteArray();
            // The fixed text around the filler is 23 bytes: 16 for the request line with its CRLF,
            // 3 for "X: " and 4 for the closing CRLFs. The head is thus exactly kMaxHeadBytes
            // long, blank line included, and the next row is one byte longer.
            QTest::addRow("head at the limit by %d", piece)
                << "GET / HTTP/1.1\r\nX: " + QByteArray(HttpRequestReader::kMaxHeadBytes - 23, 'x') + "\r\n\r\n" << 0
                << QByteArray();
            QTest::addRow("head over the limit by %d", piece)
                << "GET / HTTP/1.1\r\nX: " + QByteArray(HttpRequestReader::kMaxHeadBytes - 22, 'x') + "\r\n\r\n" << 431
                << QByteArray();
        }
        // No line ever ends here, so the refusal has to come from the byte count alone.
        QTest::newRow("endless head") << QByteArray(HttpRequestReader::kMaxHeadBytes * 4, 'x') << 431 << QByteArray();
        // No body follows, so 413 must be decided from the declared length.
        QTest::newRow("length over the limit") << QByteArray("POST / HTTP/1.1\r\nContent-Length: 65537\r\n\r\n") << 413
                                               << QByteArray();
        // Twenty nines do not fit in 64 bits, and the expected answer is 400 as for a malformed
        // number, not the 413 of a readable but too large one.
        QTest::newRow("huge length") << QByteArray("POST / HTTP/1.1\r\nContent-Length: 99999999999999999999\r\n\r\n")
                                     << 400 << QByteArray();
        QTest::newRow("signed length") << QByteArray("POST / HTTP/1.1\r\nContent-Length: -1\r\n\r\n") << 400 << QByteArray();
        QTest::newRow("no length") << QByteArray("POST / HTTP/1.1\r\n\r\n") << 411 << QByteArray();
        QTest::newRow("transfer encoding") << QByteArray("GET / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n") << 411
                                           << QByteArray();
        QTest::newRow("folded header") << QByteArray("GET / HTTP/1.1\r\nA: b\r\n c\r\n\r\n") << 400 << QByteArray();
        QTest::newRow("bare LF") << QByteArray("GET / HTTP/1.1\nA: b\r\n\r\n") << 400 << QByteArray();
        QTest::newRow("other version") << QByteArray("GET / HTTP/2.0\r\n\r\n") << 400 << QByteArray();
        QTest::newRow("control in value") << QByteArray("GET / HTTP/1.1\r\nA: b\x01\r\n\r\n") << 400 << QByteArray();
    }

    void pieces()
    {
        QFETCH(QByteArray, request);
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        const QString tag = QString::fromLatin1(QTest::currentDataTag());
        // The piece size is read back from the row name: "post by 7" gives 7. Rows without " by "
        // use 4096, so a new row name containing it must end in a number.
        const qsizetype piece = tag.contains(QLatin1String(" by ")) ? tag.section(QLatin1Char(' '), -1).toInt() : 4096;
        HttpRequestReader reader;
        // Feeding stops once the reader leaves the reading state, so with small pieces the
        // trailing bytes are never handed over, while a 4096-byte piece brings them along with the
        // request.
        for (qsizetype at = 0; at < request.size() && reader.state() == HttpRequestReader::State::reading; at += piece)
            reader.feed(QByteArrayView(request).sliced(at, std::min(piece, request.size() - at)));
        if (status == 0) {
            QCOMPARE(reader.state(), HttpRequestReader::State::complete);
            QCOMPARE(reader.request().body, body);
        } else {
            // A failed QCOMPARE returns from the test, so refusal() is dereferenced only for a
            // reader that did fail.
            QCOMPARE(reader.state(), HttpRequestReader::State::failed);
            QCOMPARE(reader.refusal()->status, status);
        }
    }

    void fields()
    {
        HttpRequestReader reader;
        // The path must stay percent-encoded, the query loses its question mark, and the host is
        // found whatever its case, with the surrounding spaces trimmed.
        reader.feed("POST /a%20b?tail=3&x HTTP/1.1\r\nHOST:  127.0.0.1:1 \r\nContent-Length: 0\r\n\r\n");
        QCOMPARE(reader.state(), HttpRequestReader::State::complete);
        const IncomingRequest &r = reader.request();
        QCOMPARE(r.method, QByteArray("POST"));
        QCOMPARE(r.path, QByteArray("/a%20b"));
        QCOMPARE(r.query, QByteArray("tail=3&x"));
        QCOMPARE(r.headerValues("host"), QList<QByteArray>{"127.0.0.1:1"});
    }
};

QTEST_GUILESS_MAIN(TestHttpRequestReader)
#include "tst_http_request_reader.moc"
