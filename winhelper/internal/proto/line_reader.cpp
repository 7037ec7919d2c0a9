#include "line_reader.h"

#include <utility>

#include <lumaris_base/async.h>

#include <QAbstractSocket>

#include <memory>

namespace lumaris::helper::proto {

SplitStep splitLines(QByteArrayView data, bool atEnd)
{
    const qsizetype nl = data.indexOf('\n');
    if (nl >= 0) {
        QByteArrayView line = data.first(nl);
        if (line.endsWith('\r'))
            line.chop(1);
        return {nl + 1, line.toByteArray()};
    }
    if (atEnd && !data.isEmpty()) {
        QByteArrayView line = data;
        if (line.endsWith('\r'))
            line.chop(1);
        return {data.size(), line.toByteArray()};
    }
    return {};
}

namespace {

// Completes on the next sign of life of the device: data, end of stream,
// error, close or destruction. Queued, so that the waiting coroutine never
// resumes inside the device's own signal emission or destructor.
QCoro::Task<> waitForActivity(QIODevice *device)
{
    Promise<void> woken;
    auto context = std::make_unique<QObject>();
    const auto wake = [woken]() mutable { woken.trySetValue(); };
    const auto queued = Qt::QueuedConnection;
    QObject::connect(device, &QIODevice::readyRead, context.get(), wake, queued);
    QObject::connect(device, &QIODevice::readChannelFinished, context.get(), wake, queued);
    QObject::connect(device, &QIODevice::aboutToClose, context.get(), wake, queued);
    QObject::connect(device, &QObject::destroyed, context.get(), wake, queued);
    if (auto *socket = qobject_cast<QAbstractSocket *>(device)) {
        QObject::connect(socket, &QAbstractSocket::disconnected, context.get(), wake, queued);
        QObject::connect(socket, &QAbstractSocket::errorOccurred, context.get(), wake, queued);
        QObject::connect(socket, &QAbstractSocket::stateChanged, context.get(), wake, queued);
    }
    co_await woken.future();
}

} // namespace

LineReader::LineReader(QIODevice *device, SplitFunction split, qsizetype maxLine)
    : m_device(device), m_split(std::move(split)), m_maxLine(maxLine)
{
}

std::optional<LineReader::Result> LineReader::takeBuffered(bool atEnd)
{
    const SplitStep step = m_split(QByteArrayView(m_buffer), atEnd);
    const QString tooLong = QStringLiteral("line too long (more than %1 bytes)").arg(m_maxLine);
    if (step.line) {
        // The line with its end must have fitted into the largest buffer.
        if (step.advance > m_maxLine) {
            m_final = Result{Status::error, {}, tooLong, true};
            return m_final;
        }
        m_buffer.remove(0, step.advance);
        return Result{Status::line, *step.line, {}};
    }
    m_buffer.remove(0, step.advance);
    if (m_buffer.size() >= m_maxLine) {
        m_final = Result{Status::error, {}, tooLong, true};
        return m_final;
    }
    if (atEnd) {
        m_final = Result{Status::end, {}, {}};
        return m_final;
    }
    return std::nullopt;
}

QCoro::Task<LineReader::Result> LineReader::next()
{
    // QCoro moves a returned lvalue away: the kept final result is returned
    // through a const view so that every later call sees it again.
    if (m_final)
        co_return std::as_const(*m_final);
    for (;;) {
        if (auto r = takeBuffered(false))
            co_return *r;
        QIODevice *device = m_device.data();
        if (device && device->isOpen() && device->bytesAvailable() > 0) {
            const QByteArray read = device->readAll();
            if (!read.isEmpty()) {
                m_buffer.append(read);
                continue;
            }
        }
        bool ended = !device || !device->isOpen();
        if (auto *socket = qobject_cast<QAbstractSocket *>(device); socket && !ended) {
            ended = socket->state() != QAbstractSocket::ConnectedState;
            const auto error = socket->error();
            if (ended && error != QAbstractSocket::UnknownSocketError
                && error != QAbstractSocket::RemoteHostClosedError) {
                m_final = Result{Status::error, {}, socket->errorString()};
                co_return std::as_const(*m_final);
            }
        } else if (auto *stream = dynamic_cast<StreamEnd *>(device)) {
            if (const QString error = stream->readError(); !error.isEmpty()) {
                m_final = Result{Status::error, {}, error};
                co_return std::as_const(*m_final);
            }
            ended = ended || stream->readEnded();
        } else if (device && !ended && !device->isSequential()) {
            ended = device->atEnd();
        }
        if (ended) {
            // The rest of the buffer, line by line, then the end.
            auto r = takeBuffered(true);
            co_return *r;
        }
        co_await waitForActivity(device);
    }
}

} // namespace lumaris::helper::proto
