// The date-time parser: any text gives an instant or none; an instant it
// gives, written in either UTC form, reads back as the same instant.

#include <fuzz_support.h>

#include <lumaris_base/time.h>

using namespace lumaris;
using lumaris::fuzzing::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const QString text = QString::fromUtf8(lumaris::fuzzing::bytesOf(data, size));
    const std::optional<Instant> t = parseIso8601(text);
    if (!t)
        return 0;
    const QString iso = toIso8601(*t);
    require(parseIso8601(iso) == t, "an instant written as ISO 8601 reads back", iso);
    const QString plain = toPlainTime(*t, true);
    require(parseIso8601(plain) == t, "an instant written in the plain UTC form reads back", plain);
    return 0;
}
