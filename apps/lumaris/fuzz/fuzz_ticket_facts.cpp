// The ticket's session-end facts, read from the runs of the metrics file (a
// file on disk, which may be damaged or edited by hand): any body gives at
// most the five newest ends, "end_1" onwards in order, each one short line
// of plain text, and nothing in them overflows (numbers beyond any 64-bit
// integer, reals such as 1e30, count as absent).

#include <fuzz_support.h>

#include "support/support_tickets.h"

#include <lumaris_base/errors.h>
#include <lumaris_base/json.h>

#include <algorithm>

using namespace lumaris;
using namespace lumaris::app;
using lumaris::fuzzing::require;

namespace {

const Instant kNow = Instant::fromMillis(1'767'225'600'000); // 2026-01-01T00:00:00Z
constexpr int kMostEnds = 5;
constexpr qsizetype kLongestLine = 200;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    Json runs;
    try {
        runs = parseJson(lumaris::fuzzing::bytesOf(data, size));
    } catch (const FormatError &) {
        return 0;
    }
    const TicketFacts facts = ticketExtraFacts(QString(), runs, kNow);
    require(facts.size() <= kMostEnds, "at most five session ends");
    for (qsizetype i = 0; i < facts.size(); ++i) {
        require(facts[i].first == QStringLiteral("end_%1").arg(i + 1), "the ends are numbered in order", facts[i].first);
        const QString &line = facts[i].second;
        require(!line.isEmpty() && line.size() <= kLongestLine, "each end is one short line", line);
        require(std::none_of(line.cbegin(), line.cend(), [](QChar c) { return c.unicode() < 0x20; }),
                "an end line holds no control character", line);
    }
    return 0;
}
