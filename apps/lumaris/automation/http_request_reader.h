#pragma once
// A small HTTP/1.1 request reader for the automation server: one request per
// connection, fed with bytes as they arrive. Its limits are decided before
// anything large is held: the head at most 16 KiB, a body only with
// Content-Length (no Transfer-Encoding) and at most 64 KiB, judged from the
// header before the body is read.

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QString>

#include <optional>
#include <utility>

namespace lumaris::app {

struct IncomingRequest {
    QByteArray method;
    QByteArray target; // as sent: path and query
    QByteArray path;   // the target without its query, still percent-encoded
    QByteArray query;  // the text after "?", empty when there is none
    QList<std::pair<QByteArray, QByteArray>> headers; // names lower-cased, values trimmed
    QByteArray body;

    // The values of every header of that (lower-case) name, in order.
    QList<QByteArray> headerValues(QByteArrayView name) const;
    bool hasHeader(QByteArrayView name) const { return !headerValues(name).isEmpty(); }
};

class HttpRequestReader {
public:
    static constexpr qsizetype kMaxHeadBytes = 16 * 1024;
    static constexpr qsizetype kMaxBodyBytes = 64 * 1024;

    enum class State { reading, complete, failed };
    // Why a request is refused before it is complete: the status to answer
    // (400, 411, 413, 431) and a short text.
    struct Refusal {
        int status = 400;
        QString message;
    };

    // Takes the next bytes; bytes after a complete request are ignored (one
    // request per connection).
    State feed(QByteArrayView bytes);
    State state() const { return m_state; }
    const IncomingRequest &request() const { return m_request; }
    const std::optional<Refusal> &refusal() const { return m_refusal; }

private:
    State fail(int status, QString message);
    State readHead();

    State m_state = State::reading;
    QByteArray m_buffer;
    bool m_headDone = false;
    qsizetype m_bodyLength = 0;
    IncomingRequest m_request;
    std::optional<Refusal> m_refusal;
};

} // namespace lumaris::app
