#pragma once
// What the fuzz targets share. A property that does not hold ends the run at
// once with its name, so libFuzzer keeps the input and the corpus replay
// fails on it. Targets that need the event loop get one Qt application for
// the whole run.

#include <QByteArray>
#include <QByteArrayView>
#include <QCoreApplication>
#include <QString>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <utility>

namespace lumaris::fuzzing {

// Aborts with "property failed: <property>" and the detail when `holds` is false.
void require(bool holds, const char *property, const QString &detail = {});
[[noreturn]] void fail(const char *property, const QString &detail = {});

// The process's Qt application, made at the first call. Log records are
// built and dropped, as in a program whose log goes nowhere.
QCoreApplication &application();

// The input as bytes of its own.
inline QByteArray bytesOf(const std::uint8_t *data, std::size_t size)
{
    return QByteArray(reinterpret_cast<const char *>(data), qsizetype(size));
}

// The first line of an input (without its "\n") and the rest after it.
std::pair<QByteArray, QByteArray> takeLine(QByteArrayView input);

// Runs the event loop until `done` holds; a parser that is still busy after
// `limit` has hung, which is a failed property.
void runUntil(const std::function<bool()> &done, const char *what,
              std::chrono::milliseconds limit = std::chrono::seconds(10));

} // namespace lumaris::fuzzing
