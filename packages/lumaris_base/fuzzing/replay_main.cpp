// Replays fuzz inputs without a fuzzer: every file in the folders (and every
// file) named on the command line goes once through the target, in name
// order. A failed property aborts, and the input's name is the last line
// printed. An empty corpus is a failure, not a pass. The target is the one
// the program was started as (a link named fuzz_<parser>, replay.h), or the
// one its first argument names.

#include "replay.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

namespace lumaris::fuzzing {
namespace {

std::map<std::string, ReplayedTarget> &replayedTargets()
{
    static std::map<std::string, ReplayedTarget> targets;
    return targets;
}

} // namespace

bool registerReplayedTarget(const char *name, ReplayedTarget target)
{
    if (!replayedTargets().emplace(name, target).second) {
        std::fprintf(stderr, "replay: two fuzz targets are named %s\n", name);
        std::abort();
    }
    return true;
}

} // namespace lumaris::fuzzing

int main(int argc, char **argv)
{
    namespace fs = std::filesystem;
    const auto &targets = lumaris::fuzzing::replayedTargets();
    auto target = targets.find(fs::path(argv[0]).filename().string());
    int first = 1;
    if (target == targets.end() && argc >= 2) {
        target = targets.find(argv[1]);
        first = 2;
    }
    if (target == targets.end()) {
        std::fprintf(stderr, "usage: %s <fuzz target> <inputs...>\ntargets:", argv[0]);
        for (const auto &[name, run] : targets)
            std::fprintf(stderr, " %s", name.c_str());
        std::fprintf(stderr, "\n");
        return 2;
    }
    std::vector<fs::path> inputs;
    for (int i = first; i < argc; ++i) {
        const fs::path given(argv[i]);
        if (fs::is_directory(given)) {
            for (const auto &entry : fs::directory_iterator(given))
                if (entry.is_regular_file())
                    inputs.push_back(entry.path());
        } else if (fs::is_regular_file(given)) {
            inputs.push_back(given);
        } else {
            std::fprintf(stderr, "no such input: %s\n", argv[i]);
            return 2;
        }
    }
    if (inputs.empty()) {
        std::fprintf(stderr, "no inputs to replay\n");
        return 2;
    }
    std::sort(inputs.begin(), inputs.end());
    for (const auto &path : inputs) {
        std::ifstream in(path, std::ios::binary);
        const std::vector<char> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        std::fprintf(stderr, "%s (%zu bytes)\n", path.filename().c_str(), bytes.size());
        std::fflush(stderr);
        target->second(reinterpret_cast<const std::uint8_t *>(bytes.data()), bytes.size());
    }
    std::printf("%zu inputs replayed\n", inputs.size());
    return 0;
}
