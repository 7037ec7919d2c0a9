// How decoding a request line grows with its number of keys. A program to
// run by hand, not a test:
//
//   bench_request_decode [keys]
//
// Decodes lines of n, 2n and 4n keys (unknown keys, then "op") and prints
// each time against the time for n keys: about 2 and 4 for a decoder that
// reads a line in one pass, 4 and 16 for one whose cost grows with the
// square of the keys.

#include "proto/request.h"

#include <QElapsedTimer>

#include <cstdio>
#include <cstdlib>

using namespace lumaris::helper;

namespace {

QByteArray lineWithKeys(int keys)
{
    QByteArray line = "{";
    for (int i = 0; i < keys; ++i)
        line += "\"k" + QByteArray::number(i) + "\":0,";
    return line + "\"op\":\"hello\"}";
}

// The best of five decodes, in milliseconds.
double decodeMs(const QByteArray &line)
{
    double best = 1e18;
    for (int run = 0; run < 5; ++run) {
        QElapsedTimer t;
        t.start();
        const auto request = proto::decodeRequest(line);
        const double ms = double(t.nsecsElapsed()) / 1e6;
        if (!request || request->op != QLatin1String("hello")) {
            std::fprintf(stderr, "decoding failed\n");
            std::exit(1);
        }
        best = std::min(best, ms);
    }
    return best;
}

} // namespace

int main(int argc, char **argv)
{
    const int keys = argc > 1 ? std::atoi(argv[1]) : 12000;
    const double base = decodeMs(lineWithKeys(keys));
    std::printf("%7d keys: %8.2f ms (reference)\n", keys, base);
    for (int factor : {2, 4}) {
        const double ms = decodeMs(lineWithKeys(keys * factor));
        std::printf("%7d keys: %8.2f ms, %5.2f x the reference (one pass: %d)\n", keys * factor, ms, ms / base, factor);
    }
    return 0;
}
