/*
 * Turns a byte stream, cut at arbitrary points, into one parsed request or one refusal. feed
 * collects bytes until the blank line that ends the head, then readHead checks the head once and
 * sets m_bodyLength, and from there feed only fills the body up to that length. m_buffer serves
 * both phases: first the head, then the body. Every refusal goes through fail, and once the state
 * is complete or failed further input changes nothing.
 */
#include "http_request_reader.h"

#include <algorithm>
#include <cstring>

namespace lumaris::app {
namespace {

constexpr QByteArrayView kHeadEnd("\r\n\r\n");

bool isToken(QByteArrayView text)
{
    if (text.isEmpty())
        return false;
    for (const char c : text) {
        const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (!alnum && !std::strchr("!#$%&'*+-.^_`|~", c))
            return false;
    }
    return true;
}

// No control characters but tab in a request line or a header value.
bool isFieldText(QByteArrayView text)
{
    for (const char c : text) {
        // Where char is signed, bytes from 0x80 up are negative and would count as control
        // characters without this cast; with it they pass.
        const auto u = static_cast<unsigned char>(c);
        if ((u < 0x20 && c != '\t') || u == 0x7f)
            return false;
    }
    return true;
}

} // namespace

QList<QByteArray> IncomingRequest::headerValues(QByteArrayView name) const
{
    // The comparison is exact and stored names are lower-case, so a name asked for with capitals
    // finds nothing.
    QList<QByteArray> values;
    for (const auto &[key, value] : headers) {
        if (key == name)
            values << value;
    }
    return values;
}

HttpRequestReader::State HttpRequestReader::fail(int status, QString message)
{
    m_refusal = Refusal{status, std::move(message)};
    m_buffer.clear();
    return m_state = State::failed;
}

HttpRequestReader::State HttpRequestReader::feed(QByteArrayView bytes)
{
    if (m_state != State::reading)
        return m_state;
    if (!m_headDone) {
        // Never more than the head's limit (and its end marker) is kept
        // before the head is complete.
        const qsizetype take = std::min(kMaxHeadBytes + kHeadEnd.size() - m_buffer.size(), bytes.size());
        m_buffer.append(bytes.first(take));
        bytes = bytes.sliced(take);
        // The whole buffer is searched again on each call, so an end marker split between two
        // calls is still found.
        const qsizetype end = m_buffer.indexOf(kHeadEnd);
        if (end < 0) {
            if (m_buffer.size() >= kMaxHeadBytes + kHeadEnd.size())
                return fail(431, QStringLiteral("request header fields too large"));
            return m_state;
        }
        // The marker counts towards the limit: a head of 16380 bytes plus 4 makes 16384 and
        // passes, while 16381 is refused although the buffer had room for it.
        if (end + kHeadEnd.size() > kMaxHeadBytes)
            return fail(431, QStringLiteral("request header fields too large"));
        QByteArray rest = m_buffer.mid(end + kHeadEnd.size());
        m_buffer.truncate(end);
        if (readHead() == State::failed)
            return m_state;
        // Body bytes that came along with the head are kept first; the part of the input not yet
        // buffered follows them below, which keeps the order.
        m_buffer = rest.left(m_bodyLength);
    }
    m_buffer.append(bytes.first(std::min(bytes.size(), m_bodyLength - m_buffer.size())));
    // With a body length of 0 this holds at once, so a request without a body completes in the
    // call that ends its head.
    if (m_buffer.size() >= m_bodyLength) {
        m_request.body = std::exchange(m_buffer, {});
        m_state = State::complete;
    }
    return m_state;
}

HttpRequestReader::State HttpRequestReader::readHead()
{
    m_headDone = true;
    const QList<QByteArray> lines = m_buffer.split('\n');
    for (const QByteArray &line : lines) {
        // The last line has no CR because the truncation in feed removed it with the end marker;
        // any other line without one was ended by a bare LF.
        if (!line.endsWith('\r') && &line != &lines.last())
            return fail(400, QStringLiteral("bad request: lines must end with CRLF"));
    }
    auto lineAt = [&lines](qsizetype i) { return i + 1 < lines.size() ? lines[i].chopped(1) : lines[i]; };

    // "METHOD SP target SP HTTP/1.x"
    const QByteArray requestLine = lineAt(0);
    const QList<QByteArray> parts = requestLine.split(' ');
    // Two spaces in a row give an empty fourth part and are refused by the count. A target must
    // start with a slash, so a full URL or "*" is refused.
    if (parts.size() != 3 || !isToken(parts[0]) || !parts[1].startsWith('/') || !isFieldText(parts[1])
        || parts[1].contains(' ') || (parts[2] != "HTTP/1.1" && parts[2] != "HTTP/1.0"))
        return fail(400, QStringLiteral("bad request: malformed request line"));
    m_request.method = parts[0];
    m_request.target = parts[1];
    const qsizetype question = parts[1].indexOf('?');
    m_request.path = question < 0 ? parts[1] : parts[1].left(question);
    m_request.query = question < 0 ? QByteArray() : parts[1].mid(question + 1);

    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QByteArray line = lineAt(i);
        const qsizetype colon = line.indexOf(':');
        // A folded line (starting with blank space) is refused like any
        // other line without a name.
        if (colon <= 0 || !isToken(QByteArrayView(line).first(colon)))
            return fail(400, QStringLiteral("bad request: malformed header line"));
        const QByteArray value = line.mid(colon + 1).trimmed();
        if (!isFieldText(value))
            return fail(400, QStringLiteral("bad request: malformed header value"));
        m_request.headers.append({line.left(colon).toLower(), value});
    }

    // Checked before Content-Length, so a request carrying both headers is refused and the body's
    // end is never open to two readings.
    if (m_request.hasHeader("transfer-encoding"))
        return fail(411, QStringLiteral("length required: Transfer-Encoding is not accepted"));
    const QList<QByteArray> lengths = m_request.headerValues("content-length");
    if (lengths.isEmpty()) {
        if (m_request.method == "POST")
            return fail(411, QStringLiteral("length required"));
        m_bodyLength = 0;
        return m_state;
    }
    // One length, digits only; a repeated header must say the same.
    for (const QByteArray &length : lengths) {
        // Eighteen digits always fit in a qint64, so the conversion below cannot overflow. Repeats
        // are compared as text: "10" and "010" count as different.
        if (length != lengths.first() || length.isEmpty() || length.size() > 18
            || !std::all_of(length.cbegin(), length.cend(), [](char c) { return c >= '0' && c <= '9'; }))
            return fail(400, QStringLiteral("bad request: invalid Content-Length"));
    }
    const qint64 length = lengths.first().toLongLong();
    // 65536 passes and 65537 is refused, before any body byte is kept for it.
    if (length > kMaxBodyBytes)
        return fail(413, QStringLiteral("content too large: at most %1 bytes").arg(kMaxBodyBytes));
    m_bodyLength = qsizetype(length);
    return m_state;
}

} // namespace lumaris::app
