// The helper's request reader and decoder. The app's byte stream arrives in
// pieces of growing size and is read the way the server reads it, up to the
// first result that is no request; the reader always ends, and every
// request, written the way the app writes it, decodes as the same request.

#include <fuzz_support.h>

#include "proto/request_reader.h"

#include <lumaris_base/async.h>

#include <QTimer>

using namespace lumaris;
using namespace lumaris::helper::proto;
using lumaris::fuzzing::require;

namespace {

// A stream that hands out its bytes in pieces of 1, 2, 3, ... bytes, one
// piece per turn of the event loop, and then ends.
class PieceStream : public QIODevice, public StreamEnd {
public:
    explicit PieceStream(QByteArray bytes) : m_rest(std::move(bytes))
    {
        open(QIODevice::ReadOnly | QIODevice::Unbuffered);
        QObject::connect(&m_timer, &QTimer::timeout, this, [this] { deliver(); });
        m_timer.start(0);
    }
    bool isSequential() const override { return true; }
    qint64 bytesAvailable() const override { return m_ready.size() + QIODevice::bytesAvailable(); }
    bool readEnded() const override { return m_rest.isEmpty(); }
    QString readError() const override { return {}; }

protected:
    qint64 readData(char *data, qint64 max) override
    {
        const qint64 n = std::min<qint64>(max, m_ready.size());
        std::memcpy(data, m_ready.constData(), size_t(n));
        m_ready.remove(0, n);
        return n;
    }
    qint64 writeData(const char *, qint64) override { return -1; }

private:
    void deliver()
    {
        const qsizetype n = std::min(m_piece++, m_rest.size());
        m_ready += m_rest.first(n);
        m_rest.remove(0, n);
        if (m_rest.isEmpty())
            m_timer.stop();
        emit readyRead();
        if (m_rest.isEmpty())
            emit readChannelFinished();
    }

    QByteArray m_rest;
    QByteArray m_ready;
    qsizetype m_piece = 1;
    QTimer m_timer;
};

bool sameRequest(const Request &a, const Request &b)
{
    return a.op == b.op && a.profile == b.profile && a.name == b.name && a.username == b.username
        && a.password == b.password && a.noKillSwitch == b.noKillSwitch && a.keepKillSwitch == b.keepKillSwitch
        && a.allowLan == b.allowLan;
}

QCoro::Task<int> readAll(RequestReader &reader, qsizetype mostLines)
{
    for (int served = 0;; ++served) {
        require(served <= mostLines, "the reader gives no more requests than the stream has lines");
        const RequestReader::Result r = co_await reader.next();
        if (r.status != RequestReader::Status::request)
            co_return served;
        const Request &request = r.request;
        const std::optional<Request> again = decodeRequest(encodeRequest(request));
        require(again && sameRequest(*again, request), "a request written as the app writes it decodes as itself",
                QString::fromUtf8(encodeRequest(request)));
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    lumaris::fuzzing::application();
    const QByteArray bytes = lumaris::fuzzing::bytesOf(data, size);
    PieceStream stream(bytes);
    RequestReader reader(&stream);
    auto done = SharedFuture<int>::fromTask(readAll(reader, bytes.count('\n') + 1));
    lumaris::fuzzing::runUntil([&] { return done.isReady(); }, "the reader ends");
    if (done.hasError())
        std::rethrow_exception(done.error());
    return 0;
}
