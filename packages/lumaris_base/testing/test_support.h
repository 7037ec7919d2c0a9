#pragma once
// Small helpers for tests that drive coroutines and capture log records.

#include <lumaris_base/async.h>
#include <lumaris_base/log.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QTest>

#include <optional>
#include <vector>

namespace lumaris::testing {

// Runs the task on the event loop until it finishes (at most `limit`);
// rethrows what it throws. QFAILs when it does not finish in time.
template <class T> T runTask(QCoro::Task<T> task, int limitMs = 30000)
{
    auto f = SharedFuture<T>::fromTask(std::move(task));
    QElapsedTimer t;
    t.start();
    while (!f.isReady() && t.elapsed() < limitMs)
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 10);
    if (!f.isReady())
        throw std::runtime_error("task did not finish in time");
    if (f.hasError())
        std::rethrow_exception(f.error());
    if constexpr (!std::is_void_v<T>)
        return f.value();
}

// Runs the event loop until the condition holds or the limit passes.
template <class Pred> bool waitUntil(Pred pred, int limitMs = 10000)
{
    QElapsedTimer t;
    t.start();
    while (!pred()) {
        if (t.elapsed() >= limitMs)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 10);
    }
    return true;
}

// The permission bits (0777) of a file or folder; -1 when it does not exist.
int fileMode(const QString &path);

// A file's bytes; empty when it cannot be read.
QByteArray readFileBytes(const QString &path);
// Writes the file anew with `data`; a file that cannot be opened fails the test.
void writeFileBytes(const QString &path, const QByteArray &data);

// Collects the log records published while it lives.
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    const std::vector<LogRecord> &records() const { return m_records; }
    // The records' messages, optionally only of one logger.
    QStringList messages(const QString &logger = {}) const;
    bool contains(const QString &message) const;
    // The first record whose message or error text holds one of `needles`
    // (message and error text joined), for tests that check no secret is logged.
    std::optional<QString> recordContaining(const QStringList &needles) const;
    void clear() { m_records.clear(); }

private:
    int m_id;
    std::vector<LogRecord> m_records;
};

} // namespace lumaris::testing

// The main() of a test that needs one of its own (a child mode it restarts
// itself in): the test defines `int run(int argc, char **argv)` and ends with
// LUMARIS_TEST_MAIN(run), with a name unique within its tests/ folder. A test
// batch registers it under the file's name instead (batch/test_batch.h). A
// test that restarts itself starts QCoreApplication::arguments().constFirst(),
// its own name, not the batch's program file.
#ifndef LUMARIS_TEST_MAIN
#define LUMARIS_TEST_MAIN(run)                                                                                         \
    int main(int argc, char **argv)                                                                                    \
    {                                                                                                                  \
        return run(argc, argv);                                                                                        \
    }
#endif
