/*
 * Turns the lines of a connection into requests, passing a plain end and a read error through
 * under their own status, so that only a complete line reaches the decoder.
 */
#include "request_reader.h"

namespace lumaris::helper::proto {

RequestReader::RequestReader(QIODevice *device) : m_lines(device, splitLines, kMaxRequestLine) {}

QCoro::Task<RequestReader::Result> RequestReader::next()
{
    const LineReader::Result r = co_await m_lines.next();
    switch (r.status) {
    case LineReader::Status::end:
        co_return Result{Status::end, {}, {}};
    case LineReader::Status::error:
        // An over-long line arrives here too, with its text in r.error.
        co_return Result{Status::readError, {}, r.error};
    case LineReader::Status::line:
        break;
    }
    if (auto request = decodeRequest(r.line))
        co_return Result{Status::request, std::move(*request), {}};
    co_return Result{Status::notJson, {}, QString::fromLatin1(kNotJson)};
}

} // namespace lumaris::helper::proto
