#pragma once
// The fuzz targets of a fuzz/ folder replayed in one program
// (cmake/LumarisFuzz.cmake): each target file is included with its
// LLVMFuzzerTestOneInput renamed to lumarisReplayed_<file>, and registered
// under the file's name after it. The program's main() (replay_main.cpp)
// replays the inputs its command line names through the target it names:
//
//     build/packages/lumaris_base/fuzz_json <corpus folder or files>
//     build/packages/lumaris_base/packages_lumaris_base_fuzz fuzz_json <corpus ...>

#include <cstddef>
#include <cstdint>

namespace lumaris::fuzzing {

using ReplayedTarget = int (*)(const std::uint8_t *data, std::size_t size);

// Registers a target at start-up; a second target of the same name stops the program.
bool registerReplayedTarget(const char *name, ReplayedTarget target);

} // namespace lumaris::fuzzing

#define LUMARIS_REPLAYED_TARGET(name)                                                                                  \
    namespace {                                                                                                        \
    [[maybe_unused]] const bool registeredReplayed_##name =                                                            \
        lumaris::fuzzing::registerReplayedTarget(#name, &lumarisReplayed_##name);                                      \
    }
