#pragma once
// A line reader over a socket on the event loop, in the manner of a scanner
// with a split function: the split function decides where a line ends, the
// reader enforces the line limit and tells a plain end from a read error.

#include <QByteArray>
#include <QByteArrayView>
#include <QCoro/QCoroTask>
#include <QIODevice>
#include <QPointer>
#include <QString>

#include <functional>
#include <optional>

namespace lumaris::helper::proto {

// One step of a split function: consume `advance` bytes and, when a line is
// complete, give it (without its line end).
struct SplitStep {
    qsizetype advance = 0;
    std::optional<QByteArray> line;
};
// data: the unread bytes; atEnd: the stream has ended and no more will come.
using SplitFunction = std::function<SplitStep(QByteArrayView data, bool atEnd)>;

// Lines end at "\n"; a "\r" right before it is dropped; a last line without
// "\n" is given at the end of the stream.
SplitStep splitLines(QByteArrayView data, bool atEnd);

// A device that is no QAbstractSocket but knows when its stream has ended
// (a socket that may still be written after the peer's end of stream): the
// reader ends once it has ended and every byte was taken.
class StreamEnd {
public:
    virtual ~StreamEnd() = default;
    virtual bool readEnded() const = 0;
    // Why the stream failed; empty after a plain end.
    virtual QString readError() const = 0;
};

class LineReader {
public:
    enum class Status { line, end, error };
    struct Result {
        Status status = Status::end;
        QByteArray line; // for Status::line
        QString error;   // for Status::error: the read error or the over-long line
        bool tooLong = false; // for Status::error: a line over the limit
    };

    // maxLine: the most bytes a line may take in the buffer, line end included.
    // The device must outlive the reader's pending next() or be destroyed
    // (which ends the stream).
    LineReader(QIODevice *device, SplitFunction split, qsizetype maxLine);

    // The next line, the end of the stream, or an error; after anything but a
    // line every further call gives the same result again.
    QCoro::Task<Result> next();

private:
    std::optional<Result> takeBuffered(bool atEnd);

    QPointer<QIODevice> m_device;
    SplitFunction m_split;
    qsizetype m_maxLine;
    QByteArray m_buffer;
    std::optional<Result> m_final;
};

} // namespace lumaris::helper::proto
