#pragma once
// Reads the app's requests from its connection, one per line.

#include "line_reader.h"
#include "request.h"

namespace lumaris::helper::proto {

class RequestReader {
public:
    enum class Status {
        request,    // `request` holds the next request
        end,        // plain end of stream (not logged)
        readError,  // read error or a line over the limit; `error` has the text
        notJson,    // `error` is "request is not JSON"
    };
    struct Result {
        Status status = Status::end;
        Request request;
        QString error;
    };

    explicit RequestReader(QIODevice *device);

    // After any result but a request the server stops reading the connection.
    QCoro::Task<Result> next();

private:
    LineReader m_lines;
};

} // namespace lumaris::helper::proto
