#pragma once
// How much memory this process holds, as the kernel counts it in
// /proc/self/status: the resident set now (VmRSS) and its peak (VmHWM).
// The diagnostics, the state samples and the benchmarks read it here.

#include <QByteArrayView>
#include <QtGlobal>

#include <optional>

namespace lumaris {

struct ProcessMemory {
    qint64 residentBytes = 0;     // VmRSS
    qint64 peakResidentBytes = 0; // VmHWM

    // The resident set in MiB (bytes / 1,048,576), unrounded.
    double residentMib() const { return double(residentBytes) / (1024.0 * 1024.0); }
};

// Reads the two figures out of a status text ("VmRSS:\t  1234 kB" lines);
// none when either is missing or unreadable.
std::optional<ProcessMemory> parseProcessStatus(QByteArrayView status);

// This process's figures; none when /proc/self/status cannot be read.
std::optional<ProcessMemory> readProcessMemory();

} // namespace lumaris
