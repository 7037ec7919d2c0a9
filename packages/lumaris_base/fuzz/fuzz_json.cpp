// The JSON decoder every component reads with: any bytes decode or raise
// FormatError; nothing nested deeper than the limit and no NUL byte gets
// through; what is decoded, written, reads back equal.

#include <fuzz_support.h>

#include <lumaris_base/errors.h>
#include <lumaris_base/json.h>

#include <utility>
#include <vector>

using namespace lumaris;
using lumaris::fuzzing::require;

namespace {

// The deepest nesting of arrays and objects, without recursion.
int depthOf(const Json &root)
{
    int deepest = 0;
    std::vector<std::pair<const Json *, int>> todo{{&root, 0}};
    while (!todo.empty()) {
        const auto [value, depth] = todo.back();
        todo.pop_back();
        if (!value->is_structured())
            continue;
        deepest = std::max(deepest, depth + 1);
        for (const Json &child : *value)
            todo.emplace_back(&child, depth + 1);
    }
    return deepest;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const QByteArray text = lumaris::fuzzing::bytesOf(data, size);
    Json value;
    try {
        value = parseJson(text);
    } catch (const FormatError &) {
        return 0;
    }
    require(!text.contains('\0'), "no text with a NUL byte is accepted");
    require(depthOf(value) <= kMaxJsonDepth, "nothing nested deeper than the limit is accepted");
    const QByteArray written = toJsonBytes(value);
    Json again;
    try {
        again = parseJson(written);
    } catch (const FormatError &e) {
        lumaris::fuzzing::fail("what is written reads back", e.message());
    }
    require(again == value, "what is written reads back equal", QString::fromUtf8(written));
    require(toJsonBytes(again) == written, "writing it again gives the same text");
    return 0;
}
