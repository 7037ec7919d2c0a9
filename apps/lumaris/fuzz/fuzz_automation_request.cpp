// What the automation server reads of a local peer's request, without a
// socket: the request reader fed the bytes as they might arrive, the
// admission of a complete request and the tail of GET /logs. However the
// bytes are cut into pieces, the reader comes to the same end. A refusal is
// one of the reader's statuses; a complete request keeps to the limits, and
// written out again it reads back the same. An admitted request names this
// server as its Host, comes from no browser and (but for GET /health)
// carries the token in its one Authorization header.

#include <fuzz_support.h>

#include "automation/automation_server.h"
#include "automation/http_request_reader.h"

#include <lumaris_base/errors.h>

#include <algorithm>

using namespace lumaris;
using namespace lumaris::app;
using lumaris::fuzzing::require;

namespace {

// The two Host values that checkAdmission accepts spell this port out, so they have to change
// together with it.
constexpr quint16 kPort = 18181;
const QByteArray kToken = QByteArrayLiteral("0f1e2d3c4b5a69788796a5b4c3d2e1f00f1e2d3c4b5a69788796a5b4c3d2e1f0");

using Reader = HttpRequestReader;

// Cuts are offsets into bytes in ascending order. Zero, repeated, backward and past-the-end cuts
// are skipped, so callers may compute them without checking the size. With 2500 bytes and cuts
// 1000 and 2000, the reader is fed 1000, 1000 and 500 bytes.
Reader readInPieces(QByteArrayView bytes, const QList<qsizetype> &cuts)
{
    Reader reader;
    qsizetype at = 0;
    for (const qsizetype cut : cuts) {
        if (cut <= at || cut >= bytes.size())
            continue;
        reader.feed(bytes.sliced(at, cut - at));
        at = cut;
    }
    // The rest is always fed, so an empty input still gives the reader one empty piece.
    reader.feed(bytes.sliced(at));
    return reader;
}

// Method and target are printed as hex because they may hold arbitrary bytes.
QString describe(const Reader &r)
{
    const IncomingRequest &q = r.request();
    QString out = QStringLiteral("state %1").arg(int(r.state()));
    if (r.refusal())
        out += QStringLiteral(" refused %1 %2").arg(r.refusal()->status).arg(r.refusal()->message);
    out += QStringLiteral(" | %1 %2 | %3 headers | %4 body bytes")
               .arg(QString::fromLatin1(q.method.toHex()), QString::fromLatin1(q.target.toHex()))
               .arg(q.headers.size())
               .arg(q.body.size());
    return out;
}

bool sameRequest(const IncomingRequest &a, const IncomingRequest &b)
{
    return a.method == b.method && a.target == b.target && a.path == b.path && a.query == b.query
        && a.headers == b.headers && a.body == b.body;
}

// Compares the refusal in full, status and message. The requests are compared only when complete;
// for a reader still waiting or failed, the partly read fields do not count.
bool sameEnd(const Reader &a, const Reader &b)
{
    if (a.state() != b.state() || a.refusal().has_value() != b.refusal().has_value())
        return false;
    if (a.refusal() && (a.refusal()->status != b.refusal()->status || a.refusal()->message != b.refusal()->message))
        return false;
    return a.state() != Reader::State::complete || sameRequest(a.request(), b.request());
}

// The cast matters where char is signed: bytes from 0x80 up would be negative there and count as
// control characters. A tab is allowed.
bool isControl(char c) { return (static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7f; }

void checkComplete(const IncomingRequest &q)
{
    require(!q.method.isEmpty() && q.target.startsWith('/'), "a request has a method and a target");
    // The question mark decides, not the length of the query: "/logs?" has an empty query, yet its
    // target still ends in "?".
    require(q.path + (q.target.contains('?') ? "?" + q.query : QByteArray()) == q.target,
            "path and query make up the target", QString::fromLatin1(q.target.toHex()));
    require(q.body.size() <= Reader::kMaxBodyBytes, "a body is at most 64 KiB");
    require(!q.hasHeader("transfer-encoding"), "no request has Transfer-Encoding");
    const QList<QByteArray> lengths = q.headerValues("content-length");
    require(q.method != "POST" || !lengths.isEmpty(), "a POST has its Content-Length");
    // Without a Content-Length the body must be empty. With several, the first is the one
    // compared.
    require(lengths.isEmpty() ? q.body.isEmpty() : q.body.size() == lengths.first().toLongLong(),
            "the body is as long as Content-Length says");
    // Builds the request from the parsed fields alone. The round trip can only hold because names
    // are already lower case and values trimmed, which the loop checks before it adds each header.
    QByteArray written = q.method + ' ' + q.target + " HTTP/1.1\r\n";
    for (const auto &[name, value] : q.headers) {
        require(!name.isEmpty() && name == name.toLower(), "header names are lower case");
        require(std::none_of(value.cbegin(), value.cend(), isControl), "no header value holds a control character",
                QString::fromLatin1(value.toHex()));
        require(value == value.trimmed(), "header values are trimmed");
        written += name + ": " + value + "\r\n";
    }
    written += "\r\n" + q.body;
    Reader again;
    again.feed(written);
    require(again.state() == Reader::State::complete && sameRequest(again.request(), q),
            "a request written out again reads back the same", describe(again));
}

// Asks for admission with the fixed port and token, then checks the decision from the outside: a
// refusal by its form, an admission by the headers the request must have had.
void checkAdmission(const IncomingRequest &q)
{
    const std::optional<AdmissionRefusal> refused = admissionRefusal(q, kPort, kToken);
    if (refused) {
        require(refused->status == 401 || refused->status == 403, "a refusal is 401 or 403");
        require(refused->challenge == (refused->status == 401), "a 401 and only a 401 names its scheme");
        return;
    }
    const QList<QByteArray> hosts = q.headerValues("host");
    require(hosts.size() == 1, "an admitted request has one Host");
    // Host names are case-insensitive, so "LOCALHOST:18181" is a valid spelling.
    const QByteArray host = hosts.first().toLower();
    require(host == "127.0.0.1:18181" || host == "localhost:18181", "an admitted request is for this server",
            QString::fromLatin1(host.toHex()));
    require(!q.hasHeader("origin") && !q.hasHeader("sec-fetch-site"), "no browser request is admitted");
    // The health request is excused from the token only, so this return stands after the Host and
    // browser checks.
    if (q.method == "GET" && q.path == "/health")
        return;
    // Looks for the token at the end of the value and leaves the scheme in front of it open.
    const QList<QByteArray> authorizations = q.headerValues("authorization");
    require(authorizations.size() == 1 && authorizations.first().endsWith(kToken),
            "an admitted request carries the token in its header");
}

// An ArgumentError is an accepted answer to a bad query. Any other exception leaves the fuzz
// target and ends the run as a failure.
void checkTail(const IncomingRequest &q)
{
    try {
        require(logTail(q.query) >= 0, "a log tail is never negative");
    } catch (const ArgumentError &) {
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const QByteArray bytes = lumaris::fuzzing::bytesOf(data, size);
    // The reading in one piece is the yardstick for all the cut readings below.
    const Reader whole = readInPieces(bytes, {});
    if (whole.state() == Reader::State::failed) {
        const int status = whole.refusal()->status;
        require(status == 400 || status == 411 || status == 413 || status == 431, "a refusal is 400, 411, 413 or 431",
                describe(whole));
    }
    require(whole.state() != Reader::State::failed || whole.refusal(), "a failed request has its refusal");

    // The same bytes in pieces: cut around the end of the head, in the
    // middle, and in pieces of 1000 bytes.
    const qsizetype headEnd = bytes.indexOf("\r\n\r\n");
    // For inputs of zero or one byte these cuts are 0 or not below the size, and readInPieces
    // skips them.
    QList<QList<qsizetype>> cuttings{{bytes.size() / 2}, {1}};
    // The head ends with four bytes. The offsets 1 to 3 split them apart, 4 cuts exactly between
    // head and body, and 5 leaves one body byte on its own.
    if (headEnd >= 0)
        cuttings << QList<qsizetype>{headEnd + 1} << QList<qsizetype>{headEnd + 2, headEnd + 3}
                 << QList<qsizetype>{headEnd + 4, headEnd + 5};
    QList<qsizetype> thousands;
    // An input of 2500 bytes gets cuts at 1000 and 2000; one of up to 1000 bytes gets none and is
    // read whole again.
    for (qsizetype at = 1000; at < bytes.size(); at += 1000)
        thousands << at;
    cuttings << thousands;
    for (const QList<qsizetype> &cuts : std::as_const(cuttings)) {
        const Reader pieces = readInPieces(bytes, cuts);
        require(sameEnd(whole, pieces), "the reader ends the same however the bytes arrive",
                describe(whole) + u'\n' + describe(pieces));
    }

    // The remaining checks read the request's fields, which are settled only once the reader is
    // complete.
    if (whole.state() != Reader::State::complete)
        return 0;
    checkComplete(whole.request());
    checkAdmission(whole.request());
    checkTail(whole.request());
    return 0;
}
