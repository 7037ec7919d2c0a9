/*
 * Turns a broken property into a process abort and helps fuzz targets split input and drive Qt's
 * event loop. Failed checks and timeouts both end in fail(), which never returns, so code after
 * require() can rely on its condition.
 */
#include "fuzz_support.h"

#include <lumaris_base/log.h>

#include <QElapsedTimer>

#include <cstdio>
#include <cstdlib>

namespace lumaris::fuzzing {

void fail(const char *property, const QString &detail)
{
    std::fprintf(stderr, "property failed: %s\n", property);
    if (!detail.isEmpty())
        std::fprintf(stderr, "  %s\n", detail.toUtf8().constData());
    // abort() need not flush stdio, so the message is pushed out first.
    std::fflush(stderr);
    std::abort();
}

void require(bool holds, const char *property, const QString &detail)
{
    if (!holds)
        fail(property, detail);
}

QCoreApplication &application()
{
    // QCoreApplication keeps references to argc and argv, so they must live as long as it does.
    static int argc = 1;
    static char name[] = "fuzz";
    static char *argv[] = {name, nullptr};
    static QCoreApplication *app = [] {
        auto *a = new QCoreApplication(argc, argv);
        LogRoot::setLevel(LogLevel::fine);
        LogRoot::addListener([](const LogRecord &) {}, false);
        return a;
    }();
    return *app;
}

std::pair<QByteArray, QByteArray> takeLine(QByteArrayView input)
{
    // "a\nb\nc" gives "a" and "b\nc"; without a newline the whole input is the line and the rest
    // is empty.
    const qsizetype nl = input.indexOf('\n');
    if (nl < 0)
        return {input.toByteArray(), {}};
    return {input.first(nl).toByteArray(), input.sliced(nl + 1).toByteArray()};
}

void runUntil(const std::function<bool()> &done, const char *what, std::chrono::milliseconds limit)
{
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > limit.count())
            fail(what, QStringLiteral("still busy after %1 ms").arg(limit.count()));
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 5);
    }
}

} // namespace lumaris::fuzzing
